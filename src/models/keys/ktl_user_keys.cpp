// The person row's operations on its OpenPGP keys: the public keys the
// service lists, the user ids of the signed-in user's private key, and the
// checks whether the service holds a private key this device lacks.
#include <algorithm>
#include <set>

#include "base/codec.h"
#include "base/logs.h"
#include "ktl_api_sdk/api/keys.h"
#include "ktlpgp/ktlpgp.h"
#include "ktlpgp/models/pgp_key_uid.h"
#include "lib/log_api_response.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/email_account.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/service_time.h"
#include "models/accounts/service_tokens.h"
#include "orm/db.h"
#include "websocket_service/websocket_service.h"

namespace models {
namespace {

// The addresses of the key's user ids (its uids column); a column that does
// not read as a JSON array of texts counts as none.
std::vector<std::string> KeyAddresses(const PgpKey& key) {
  // The parse runs without exceptions: bad text gives a discarded value, which is not an array and
  // so ends as an empty list.
  std::vector<std::string> out;
  if (key.Uids.empty()) return out;
  auto parsed = nlohmann::json::parse(key.Uids, nullptr, false);
  if (!parsed.is_array()) return out;
  for (const auto& item : parsed) {
    // One item that is not a text drops the whole list, including those already collected: ["a",
    // 5] yields none, not "a".
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> AccountAddresses(int64_t ktlId) {
  std::vector<std::string> out;
  for (const auto& a : GetAllEmailAccountWithSettings(ktlId, "")) out.push_back(a.EmailAccountEmail);
  return out;
}

// The match is exact, so two addresses that differ only in letter case count as different ones.
bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A JSON array of user ids, or the literal null for none.
std::string UidListJson(const std::vector<ktlpgp::models::PGPKeyUid>& uids) {
  if (uids.empty()) return "null";
  nlohmann::json out = nlohmann::json::array();
  for (const auto& u : uids) out.push_back(u);
  return out.dump();
}

// An empty fingerprint matches nothing, so two keys without one are not taken for the same key.
// Letter case is ignored because the same hexadecimal digits may be written either way.
bool SameFingerprint(const std::string& a, const std::string& b) {
  return !a.empty() && base::codec::AsciiEqualFold(a, b);
}

// Gives the active public row the changed key's public half and sends it to
// the service, when that row holds the same key. The active public key may
// be another one (imported by itself, or kept beside a private key fetched
// from the service): its row keeps its own key.
void ExportPublicHalf(const KtlUser& user, const ktlpgp::PGPKeyPair& pair, ServiceUser& as) {
  auto pub = user.GetActivePublicKey();
  if (!pub.ok()) return;
  // The fingerprint is worked out from the stored content, not read from the row's own column, so
  // the comparison is with the key really held there.
  auto held = ktlpgp::VerifyPublicKey(pub.value.Content);
  if (!held.ok() || !SameFingerprint(held.value.Fingerprint, pair.Fingerprint)) {
    base::logs::Info("the active public key is another key: left as it is");
    return;
  }
  pub.value.Content = pair.PublicKey;
  pub.value.ExportContent(as);
}

// CheckUidsNeedSync sends this when the addresses differ but it could not bring the key in line
// itself: no stored passphrase, or the sync failed.
void PublishSyncUid(int64_t ktlUserId) {
  websocket_service::PublishFor(ktlUserId, nlohmann::json{{"type", "SYNC_UID"}, {"data", nlohmann::json::object()}});
}

}  // namespace

// Takes each record through the same steps: known by service id, readable upload time, same
// content already stored, valid public key, insert. A record that fails a step is skipped and the
// rest still run. Rows absent from the list stay as they are. If several records are marked
// active, the last one handled wins.
void KtlUser::SyncPGPKeys(const std::vector<ktl_api_sdk::models::PgpKey>& keys) {
  // Takes the local row id, not the service id, because GetActivePublicKey looks the key up by row
  // id. Only this column is saved, so other columns of the stored person are not overwritten from
  // this object.
  auto makeActive = [this](int64_t keyRowId) {
    ActivePublicKeyId = keyRowId;
    if (auto err = UpdateKtlUserColumnsById(*this, {"ActivePublicKeyId"}))
      base::logs::Error("SyncPGPKeys: active key not saved", err.message());
  };
  for (const auto& record : keys) {
    // A row already known by its service id is used only when it is this
    // person's: another person's row must never become this person's key.
    if (record.Id > 0) {
      auto known = GetPgpKeyByServerId(record.Id);
      if (known.ok() && known.value.PgpKeyKtlUserId == KtlId) {
        if (record.Active) makeActive(known.value.Id);
        continue;
      }
    }
    // The time serves only as a check here; the new row does not store it.
    if (!ParseServiceTime(record.UploadedAt)) {
      base::logs::Console("parsing time \"" + record.UploadedAt + "\" as a service date-time: cannot parse");
      continue;
    }
    // Finds a key this person already has under another service id or none, which the lookup above
    // cannot match. Without it the same key would be inserted a second time. One match is enough,
    // hence the limit of 1.
    auto same = GetAllPgpKey(
        {{"PgpKeyKtlUserId", std::to_string(KtlId)}, {"Content", record.Content}, {"KeyType", "public"}}, {}, {}, {},
        0, 1);
    if (same.ok() && !same.value.rows.empty()) {
      base::logs::Info("key " + record.KeyId + " already exists in DB");
      if (record.Active) makeActive(same.value.rows.front().Id);
      continue;
    }
    auto verified = ktlpgp::VerifyPublicKey(record.Content);
    if (!verified.ok()) {
      base::logs::Error("public key sync error", verified.err.message());
      continue;
    }
    PgpKey row;
    row.PgpKeyKtlUserId = KtlId;
    row.ServerKeyId = record.Id;
    // The fingerprint comes from the verified content, while the key id, type and purpose are
    // taken as the service sent them.
    row.Fingerprint = verified.value.Fingerprint;
    row.Content = record.Content;
    row.KeyId = record.KeyId;
    row.KeyType = record.KeyType;
    row.Purpose = record.Purpose;
    row.IsActive = record.Active ? 1 : 0;
    auto added = AddPgpKey(row);
    if (!added.ok()) {
      base::logs::Error("public key sync: insert failed", added.err.message());
      continue;
    }
    // Relies on AddPgpKey having filled in row.Id.
    if (record.Active) makeActive(row.Id);
  }
}

// When the id leads to no row the lookup's error is returned; the callers in these key operations
// take it as "no active key" and stop quietly.
ktl::Result<PgpKey> KtlUser::GetActivePublicKey() const { return GetPgpKeyById(ActivePublicKeyId); }
ktl::Result<PgpKey> KtlUser::GetActivePrivateKey() const { return GetPgpKeyById(ActivePrivateKeyId); }

// With first name "A", last name "B" and address "m" the result is "A B <m>". Without an address
// argument the primary address is used; if only the name or only the mail is there, it stands
// alone.
std::string KtlUser::GetPGPUserIdString(const std::string& address) const {
  std::string name = FirstName;
  if (!LastName.empty()) name += " " + LastName;
  const std::string mail = address.empty() ? PrimaryEmailAddress : address;
  if (!name.empty() && !mail.empty()) return name + " <" + mail + ">";
  if (!name.empty()) return name;
  return mail;
}

// Makes the key's user ids follow the person's email accounts. With accounts {a, b} and a key
// listing {b, c}, a is added and c removed. The passphrase must open the given private key; on an
// error from the key library nothing is stored or sent.
ktl::Error KtlUser::SyncUidsToOpenPGPKey(const PgpKey& privateKey, const std::string& passphrase, ServiceUser& as) {
  base::logs::Info("SyncUidsToOpenPGPKey.Exec");
  const auto accounts = AccountAddresses(KtlId);
  const auto listed = KeyAddresses(privateKey);
  const std::string name = FirstName + " " + LastName;
  std::vector<ktlpgp::models::PGPKeyUid> add, remove;
  for (const auto& address : accounts)
    if (!Contains(listed, address)) add.push_back({name, "", address});
  for (const auto& address : listed)
    if (!Contains(accounts, address)) remove.push_back({name, "", address});

  auto pair = ktlpgp::SyncUids(privateKey.Content, passphrase, UidListJson(add), UidListJson(remove));
  if (!pair.ok()) return pair.err;

  PgpKey updated = privateKey;
  updated.Content = pair.value.PrivateKey;
  updated.Uids = pair.value.UidEmails;
  // The old content goes along as the condition of the write, so a key changed in the meantime is
  // not overwritten. An error returns before the export, so the service does not get a public half
  // whose private key was not stored here.
  if (auto err = UpdatePgpKeyColumnsIfContent(updated, {"Content", "Uids"}, privateKey.Content)) return err;
  ExportPublicHalf(*this, pair.value, as);
  return {};
}

// True means that a difference was found, not that it was repaired: it is also the answer when the
// passphrase is missing or the sync fails. Without an active private key there is nothing to
// compare and the answer is false.
bool KtlUser::CheckUidsNeedSync(ServiceUser& as) {
  base::logs::Info("CheckUidsNeedSync.Exec");
  auto privateKey = GetActivePrivateKey();
  if (!privateKey.ok()) return false;
  const auto accounts = AccountAddresses(KtlId);
  const auto listed = KeyAddresses(privateKey.value);
  bool needsSync = false;
  for (const auto& a : accounts)
    if (!Contains(listed, a)) {
      needsSync = true;
      break;
    }
  // The first pass sees only accounts missing from the key. With accounts {a} and a key listing
  // {a, b} it finds nothing, and this pass finds b, left over from an account that is gone.
  if (!needsSync) {
    for (const auto& l : listed)
      if (!Contains(accounts, l)) {
        needsSync = true;
        break;
      }
  }
  base::logs::Info("CheckUidsNeedSync :: needsSync", needsSync);
  if (!needsSync) return false;

  std::string passphrase;
  auto settings = GetAccountSettingsByKtlUserId(KtlId);
  if (settings.ok()) {
    base::logs::Info("CheckUidsNeedSync:: Reading passphrase from account settings");
    passphrase = settings.value.GetPassphraseValue();
  }
  // Covers both settings that could not be read and settings without a passphrase. The key is left
  // untouched.
  if (passphrase.empty()) {
    base::logs::Error("CheckUidsNeedSync :: empty passphrase");
    PublishSyncUid(KtlId);
    return true;
  }
  if (auto err = SyncUidsToOpenPGPKey(privateKey.value, passphrase, as)) {
    base::logs::Error("SyncUidsToOpenPGPKey error", err.message());
    PublishSyncUid(KtlId);
  }
  return true;
}

ktl::Error KtlUser::DeleteUserIdFromKey(const std::string& address, const std::string& passphrase, ServiceUser& as) {
  auto privateKey = GetActivePrivateKey();
  base::logs::Info("DeleteUserIdFromKey.Exe");
  // No active private key means there is no user id to remove, which counts as success.
  if (!privateKey.ok()) return {};
  nlohmann::json uids = nlohmann::json::array({ktlpgp::models::PGPKeyUid{FirstName + " " + LastName, "", address}});
  auto pair = ktlpgp::RemoveUids(privateKey.value.Content, passphrase, uids.dump());
  if (!pair.ok()) {
    base::logs::Error("ktlpgp.RemoveUids error", pair.err.message());
    return pair.err;
  }
  base::logs::Error("ktlpgp.RemoveUids success", pair.value.UidEmails);
  PgpKey updated = privateKey.value;
  updated.Content = pair.value.PrivateKey;
  updated.Uids = pair.value.UidEmails;
  if (auto err = UpdatePgpKeyColumnsIfContent(updated, {"Content", "Uids"}, privateKey.value.Content)) return err;
  ExportPublicHalf(*this, pair.value, as);
  return {};
}

// Answers the service's private key record and whether this device still has to fetch it, which is
// so when no local row is found under its service id. Any status but 200, or a reply without a key
// record, gives no record and false.
std::pair<std::optional<ktl_api_sdk::models::PgpKey>, bool> KtlUser::CheckPrivateKeySync(ServiceUser& as) {
  const auto tokens = as.Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetPrivatePGPKeys(tokens.Access, tokens.Refresh, status);
  // Done before the status is looked at, so a renewed access token is kept even if the request
  // itself failed.
  as.StoreRenewed(reply.NewAccessToken);
  const auto* record = reply.Get<ktl_api_sdk::models::PgpKey>();
  if (status != 200 || !record) {
    lib::LogApiResponse("error", "GET", "keys/private_key", reply, status);
    return {std::nullopt, false};
  }
  lib::LogApiResponse("success", "GET", "keys/private_key", reply, status);
  const bool download = !GetPgpKeyByServerId(record->Id).ok();
  return {*record, download};
}

// The first value tells whether the service gave a usable answer; without one there are no flags.
// Status 204 is an answer here, with both flags false. Status 200 sets key_found, and synched
// follows only if a local row has the record's service id.
std::pair<bool, std::optional<std::map<std::string, bool>>> KtlUser::CheckPrivateKeySyncStatus(ServiceUser& as) {
  const auto tokens = as.Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetPrivatePGPKeys(tokens.Access, tokens.Refresh, status);
  as.StoreRenewed(reply.NewAccessToken);
  if (status != 200 && status != 204) {
    lib::LogApiResponse("error", "GET", "keys/private_key", reply, status);
    return {false, std::nullopt};
  }
  lib::LogApiResponse("success", "GET", "keys/private_key", reply, status);
  std::map<std::string, bool> flags{{"key_found", false}, {"synched", false}};
  if (status == 200) {
    flags["key_found"] = true;
    if (const auto* record = reply.Get<ktl_api_sdk::models::PgpKey>())
      flags["synched"] = GetPgpKeyByServerId(record->Id).ok();
  }
  return {true, flags};
}

}  // namespace models
