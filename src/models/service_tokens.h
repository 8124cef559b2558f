#pragma once
// What every call to the service on the user's behalf shares: the service
// token pair of the current local token record, and the storing of a pair
// the client renewed during the call. A renewed pair is stored on every
// outcome, failures included: the service spends the old refresh token, so a
// dropped pair would sign the user out.
#include <optional>
#include <string>

#include "ktl_api_sdk/response/access_token.h"

namespace models {

struct ServiceTokens {
  std::string Access;
  std::string Refresh;
};

// The current record's service tokens; two empty texts when nobody is signed in.
ServiceTokens CurrentServiceTokens();
// The signed-in user's service id; 0 when nobody is signed in.
int64_t CurrentKtlUserId();
// Stores a renewed pair (UpdateKtlAPIAccessToken); nothing when none came back.
void StoreRenewedTokens(const std::optional<ktl_api_sdk::response::AccessToken>& renewed);

}  // namespace models
