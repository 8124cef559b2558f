/*
 * Reads the local access token record anew on each call for the service token pair and user id,
 * and writes a renewed pair back.
 */
#include "models/service_tokens.h"

#include "models/oauth_access_token_auth.h"

namespace models {

ServiceTokens CurrentServiceTokens() {
  auto current = CurrentAccessToken();
  if (!current) return {};
  return {current->ServerToken, current->ServerRefreshToken};
}

int64_t CurrentKtlUserId() {
  auto current = CurrentAccessToken();
  return current ? current->ResourceOwnerId : 0;
}

void StoreRenewedTokens(const std::optional<ktl_api_sdk::response::AccessToken>& renewed) {
  if (renewed) UpdateKtlAPIAccessToken(*renewed);
}

}  // namespace models
