/*
 * Answers from the stored key of the address's owner when there is one, and otherwise makes one
 * service call. Local failures are logged and never returned; an error in the result comes from
 * the service step.
 */
#include "models/contacts/public_key_lookup.h"

#include "base/logs.h"
#include "ktl_api_sdk/api/contacts.h"
#include "lib/log_api_response.h"
#include "models/accounts/ktl_user_sync.h"
#include "models/keys/pgp_key.h"

namespace models {

PublicKeyLookup GetPublicKeyByEmail(ServiceUser& as, const KtlUser& current, const std::string& address) {
  auto owner = LookupKtlUserByEmail(current, address);
  if (owner.err) {
    base::logs::Error("GetPublicKeyByEmail: local lookup failed:", owner.err.message());
  } else if (owner.value && owner.value->ActivePublicKeyId != 0) {
    auto key = GetPgpKeyById(owner.value->ActivePublicKeyId);
    if (key.ok()) return PublicKeyLookup{{}, key.value.Content, false};
    // A key id without a row is an expected miss and goes unlogged; either way the service is
    // asked next.
    if (!key.err.Is(ktl::ErrorKind::NotFound))
      base::logs::Error("GetPublicKeyByEmail: stored key unreadable:", key.err.message());
  }

  const ServiceTokens tokens = as.Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetPublicKeyByEmail(tokens.Access, tokens.Refresh, address, status);
  // A renewed pair is kept whatever the answer: the old refresh token is spent.
  as.StoreRenewed(reply.NewAccessToken);
  // Used for the log only; the address stands in it unencoded.
  const std::string path = "/contacts/base64(" + address + ")/public_key";
  const auto* key = reply.Get<ktl_api_sdk::models::PgpKey>();
  if (status == 200 && key) {
    lib::LogApiResponse("success", "GET", path, reply, status);
    return PublicKeyLookup{{}, key->Content, false};
  }
  lib::LogApiResponse("error", "GET", path, reply, status);
  std::string description;
  if (const auto* e = reply.Get<ktl_api_sdk::error::CommonError>()) description = e->ErrorDescription;
  // A 404 gives NotFound with retry false. Anything else that ends here, such as a 500 or a 200
  // whose body holds no key, gives Transport with retry true.
  const ktl::ErrorKind kind = status == 404 ? ktl::ErrorKind::NotFound : ktl::ErrorKind::Transport;
  return PublicKeyLookup{ktl::Error(kind, description), {}, status != 404};
}

}  // namespace models
