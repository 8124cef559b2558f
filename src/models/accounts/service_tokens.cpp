/*
 * Holds one user's token record as an immutable snapshot that is replaced whole, never edited.
 * Readers copy the pointer under the mutex and work on it unlocked, so a renewal can swap the
 * record while they run. Tokens prefers the pair from LatestServiceTokens over the held one.
 */
#include "models/accounts/service_tokens.h"

#include "models/accounts/oauth_access_token_auth.h"

namespace models {

std::shared_ptr<const OauthAccessToken> ServiceUser::Record() const {
  std::lock_guard<std::mutex> lock(mu_);
  return record_;
}

int64_t ServiceUser::KtlUserId() const {
  auto record = Record();
  return record ? record->ResourceOwnerId : 0;
}

ServiceTokens ServiceUser::Tokens() const {
  auto record = Record();
  if (!record) return {};
  // Another request (or a job) may have renewed this row's pair meanwhile,
  // spending the refresh token held here.
  OauthAccessToken latest = *record;
  if (LatestServiceTokens(latest)) return {latest.ServerToken, latest.ServerRefreshToken};
  return {record->ServerToken, record->ServerRefreshToken};
}

void ServiceUser::StoreRenewed(const std::optional<ktl_api_sdk::response::AccessToken>& renewed) {
  if (!renewed) return;
  auto record = Record();
  if (!record) return;
  // Done before locking, so readers don't wait for the update; the lock covers just the pointer
  // swap.
  auto next = UpdateKtlAPIAccessToken(*record, renewed->AccessToken, renewed->RefreshToken);
  std::lock_guard<std::mutex> lock(mu_);
  record_ = std::move(next);
}

std::shared_ptr<ServiceUser> SignedInServiceUser() { return std::make_shared<ServiceUser>(CurrentAccessToken()); }

int64_t CurrentKtlUserId() {
  auto current = CurrentAccessToken();
  return current ? current->ResourceOwnerId : 0;
}

}  // namespace models
