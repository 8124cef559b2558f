#pragma once
// What every call to the service on a user's behalf shares: the user it acts
// for with the service token pair of that user's local token record, and the
// storing of a pair the client renewed during the call. A renewed pair is
// stored on every outcome, failures included: the service spends the old
// refresh token, so a dropped pair would sign the user out.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ktl_api_sdk/response/access_token.h"
#include "models/accounts/oauth_access_token.h"

namespace models {

struct ServiceTokens {
  std::string Access;
  std::string Refresh;
};

// The user a piece of work acts for: a request's own token record (handlers
// get it from rest_api_auth::RequestUser, never from the process-wide
// current record, which another request may replace at any time), or the
// signed-in record for background work (SignedInServiceUser). A pair renewed
// during a call replaces the pair held here, so the next call of the same
// work sends it, and goes into the token row this record came from.
class ServiceUser {
 public:
  ServiceUser() = default;  // nobody: user 0, no service tokens
  explicit ServiceUser(std::shared_ptr<const OauthAccessToken> record) : record_(std::move(record)) {}
  ServiceUser(const ServiceUser&) = delete;
  ServiceUser& operator=(const ServiceUser&) = delete;

  // The service's id of the user; 0 for nobody.
  int64_t KtlUserId() const;
  // The pair to send with the next call (the latest renewed one).
  ServiceTokens Tokens() const;
  // Stores a renewed pair (in the record's row, and in the current record
  // when that is the same row); nothing when none came back.
  void StoreRenewed(const std::optional<ktl_api_sdk::response::AccessToken>& renewed);

 private:
  std::shared_ptr<const OauthAccessToken> Record() const;

  mutable std::mutex mu_;
  std::shared_ptr<const OauthAccessToken> record_;
};

// Background work only (jobs, channel workers, device notifications): the
// signed-in user as the current record names them now; nobody when nobody
// is signed in.
std::shared_ptr<ServiceUser> SignedInServiceUser();
// Background work only: the signed-in user's service id; 0 when nobody is
// signed in.
int64_t CurrentKtlUserId();

}  // namespace models
