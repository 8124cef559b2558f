#include "models/contacts/public_keys.h"

#include "base/codec.h"
#include "base/logs.h"
#include "ktl_api_sdk/api/contacts.h"
#include "lib/log_api_response.h"
#include "models/accounts/ktl_user_sync.h"
#include "models/keys/pgp_key.h"

namespace models {
namespace {

std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = base::codec::AsciiLower(c);
  return out;
}

std::string ErrorText(const ktl_api_sdk::error::CommonError* err) { return err ? err->ErrorDescription : ""; }

}  // namespace

std::string LocalPublicKey(const KtlUser& me, const std::string& address) {
  auto owner = LookupKtlUserByEmail(me, address);
  if (!owner.ok() || !owner.value) return "";
  auto key = GetPgpKeyById(owner.value->ActivePublicKeyId);
  return key.ok() ? key.value.Content : "";
}

PublicKeyLookup GetPublicKeyByEmail(const KtlUser& me, ServiceUser& as, const std::string& address) {
  if (std::string local = LocalPublicKey(me, address); !local.empty()) return {{}, local, false};
  const auto tokens = as.Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetPublicKeyByEmail(tokens.Access, tokens.Refresh, address, status);
  as.StoreRenewed(reply.NewAccessToken);
  const std::string path = "/contacts/base64(" + address + ")/public_key";
  const auto* key = reply.Get<ktl_api_sdk::models::PgpKey>();
  if (status == 200 && key) {
    lib::LogApiResponse("success", "GET", path, reply, status);
    return {{}, key->Content, false};
  }
  lib::LogApiResponse("error", "GET", path, reply, status);
  return {ktl::Error(status == 404 ? ktl::ErrorKind::NotFound : ktl::ErrorKind::Other,
                     ErrorText(reply.Get<ktl_api_sdk::error::CommonError>())),
          "", status != 404};
}

PublicKeys GetPublicKeysByEmails(const KtlUser& me, ServiceUser& as, const std::vector<std::string>& addresses) {
  PublicKeys out;
  std::vector<std::string> missing;
  std::map<std::string, std::vector<std::string>> asked;  // lower-cased -> as written
  for (const auto& a : addresses) {
    if (std::string local = LocalPublicKey(me, a); !local.empty()) {
      out.Keys[a] = local;
      continue;
    }
    missing.push_back(a);
    asked[Lower(a)].push_back(a);
  }
  std::string joined;
  for (const auto& a : missing) joined += (joined.empty() ? "" : ",") + a;
  const auto tokens = as.Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetPublicKeysByEmails(tokens.Access, tokens.Refresh, joined, status);
  as.StoreRenewed(reply.NewAccessToken);
  const std::string path = "/contacts/public_keys?emails=" + joined;
  const auto* keys = reply.Get<std::map<std::string, ktl_api_sdk::models::PgpKey>>();
  if (status != 200 || !keys) {
    lib::LogApiResponse("error", "GET", path, reply, status);
    out.Err = ktl::Error(ktl::ErrorKind::Other, ErrorText(reply.Get<ktl_api_sdk::error::CommonError>()));
    return out;
  }
  base::logs::Info("len(publicKeysHashFromAPI)", keys->size());
  for (const auto& [address, key] : *keys) {
    auto it = asked.find(Lower(address));
    if (it == asked.end() || key.Content.empty()) continue;  // never an address nobody asked for
    for (const auto& written : it->second) out.Keys[written] = key.Content;
  }
  lib::LogApiResponse("success", "GET", path, reply, status);
  return out;
}

}  // namespace models
