/*
 * Finds and deactivates keys, and runs the key pair that protects stored mail passwords.
 * Encrypting and decrypting both start by making sure the owner's pair exists; it is generated
 * under a lock per owner, with its private half locked by the installation's secret. Encryption
 * then uses the public row, decryption the private row and that secret. Decryption also upgrades a
 * pair that the secret does not open yet.
 */
#include "models/keys/pgp_key_ops.h"

#include <map>
#include <memory>
#include <mutex>

#include "base/logs.h"
#include "ktl_api_sdk/client.h"
#include "ktlpgp/crypto/key.h"
#include "ktlpgp/ktlpgp.h"
#include "ktlpgp/models/pgp_key_uid.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/unix_clock.h"
#include "orm/db.h"
#include "models/keys/sealed_secret.h"
#include "models/accounts/service_tokens.h"
#include "websocket_service/websocket_service.h"

namespace models {
namespace {

// Asks for a single row and turns an empty result into the missing-row error, so callers can tell
// "no such key" from a failed query.
ktl::Result<PgpKey> FirstKey(const std::map<std::string, std::string>& query) {
  auto rows = GetAllPgpKey(query, {}, {}, {}, 0, 1);
  if (!rows.ok()) return rows.err;
  if (rows.value.rows.empty()) return orm::ErrNoRows();
  return rows.value.rows.front();
}

// IsActive is not part of the query: DisableAllActivePgpKeys also marks these rows, yet passwords
// encrypted with the pair must remain readable.
ktl::Result<PgpKey> PasswordKey(int64_t owner, const std::string& type) {
  return FirstKey({{"PgpKeyKtlUserId", std::to_string(owner)}, {"Purpose", "password"}, {"KeyType", type}});
}

ktl::Result<std::string> PasswordKeySecret() { return InstallationSecret(kEmailPasswordKeySecret); }

// One lock per owner: the check and the generation of one owner's pair run
// alone, other owners are not held up.
std::shared_ptr<std::mutex> OwnerLock(int64_t owner) {
  static std::mutex mu;
  static std::map<int64_t, std::shared_ptr<std::mutex>> locks;
  // This mutex guards only the map and is released on return, so a slow key generation for one
  // owner does not block look-ups for others.
  std::lock_guard<std::mutex> lock(mu);
  // For a new owner operator[] inserts a null pointer, which the next line fills. Entries stay in
  // the map, so later callers get the same mutex.
  auto& slot = locks[owner];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// The armored key locked with `passphrase`; an error unless it was unprotected.
ktl::Result<std::string> LockUnprotectedKey(const std::string& armored, const std::string& passphrase) {
  auto key = ktlpgp::crypto::NewKeyFromArmored(armored);
  if (key.err) return key.err;
  auto locked = key.value.Lock(ktlpgp::crypto::Bytes(passphrase.begin(), passphrase.end()));
  if (locked.err) return locked.err;
  return locked.value.Armor();
}

}  // namespace

ktl::Result<PgpKey> GetKtlUserPgpKeyByKeyId(int64_t owner, const std::string& keyId) {
  return FirstKey({{"PgpKeyKtlUserId", std::to_string(owner)}, {"KeyId", keyId}});
}

// The public and private rows of a generated pair carry the same KeyId, so the type is what picks
// one of them.
ktl::Result<PgpKey> GetKtlUserPgpKeyByKeyIdAndType(int64_t owner, const std::string& keyId,
                                                   const std::string& keyType) {
  return FirstKey({{"PgpKeyKtlUserId", std::to_string(owner)}, {"KeyId", keyId}, {"KeyType", keyType}});
}

ktl::Error DisableAllActivePgpKeys(int64_t owner, const std::string& keyType) {
  const orm::Value now(NowUnix()), who(owner);
  // The match is exact: "Public" would fall through to the second statement and deactivate both
  // types.
  if (keyType == "public" || keyType == "private")
    return orm::Exec("UPDATE pgp_key SET is_active = 0, revoked_at = ? WHERE pgp_key_ktl_user_id = ? AND key_type = ?",
                     {now, who, orm::Value(keyType)});
  return orm::Exec("UPDATE pgp_key SET is_active = 0, revoked_at = ? WHERE pgp_key_ktl_user_id = ?", {now, who});
}

std::vector<PgpKey> GetAllPGPKeysByKtlUserId(int64_t owner, const std::string& keyType, const std::string& purpose) {
  std::map<std::string, std::string> query{{"PgpKeyKtlUserId", std::to_string(owner)}, {"KeyType", keyType}};
  if (!purpose.empty()) query["Purpose"] = purpose;
  // Descending order puts IsActive 1 before 0; limit -1 selects the default page of at most 1000
  // rows.
  auto rows = GetAllPgpKey(query, {}, {"IsActive"}, {"desc"}, 0, -1);
  if (!rows.ok()) return {};
  return rows.value.rows;
}

ktl::Error GeneratePgpKeyForPassword(int64_t owner) {
  auto ownerLock = OwnerLock(owner);
  // Declared after ownerLock, so it unlocks before the shared pointer to the mutex is released.
  std::lock_guard<std::mutex> lock(*ownerLock);
  // Checked under the lock: a second caller waits, then finds the first one's row and returns. The
  // public row can stand for the pair because both are inserted in one transaction.
  if (PasswordKey(owner, "public").ok()) return {};
  auto user = GetKtlUserByKtlId(owner);
  if (!user.ok()) return ktl::Error(ktl::ErrorKind::NotFound, "user not found in DB.");
  // InstallationSecret runs a transaction of its own, so it is called before the one below opens.
  auto secret = PasswordKeySecret();
  if (!secret.ok()) return secret.err;
  nlohmann::json uids = nlohmann::json::array(
      {ktlpgp::models::PGPKeyUid{user.value.FirstName + " " + user.value.LastName, "", user.value.PrimaryEmailAddress}});
  auto pair = ktlpgp::GenerateKeyPairWithUids(uids.dump(), secret.value);
  if (!pair.ok()) {
    base::logs::Error("openpgp keypair generation failed for password.");
    return ktl::Error("Password generation failed.");
  }
  // Both rows are stored or neither; a public row alone would pass the check above while
  // decryption found no private key.
  return orm::Transaction([&]() -> ktl::Error {
    for (const auto& [type, content] :
         {std::pair<std::string, std::string>{"public", pair.value.PublicKey}, {"private", pair.value.PrivateKey}}) {
      PgpKey row;
      row.PgpKeyKtlUserId = owner;
      row.Fingerprint = pair.value.Fingerprint;
      row.KeyId = pair.value.KeyId;
      row.Content = content;
      row.KeyType = type;
      row.Purpose = "password";
      row.IsActive = 1;
      if (auto err = AddPgpKey(row).err) return err;
    }
    return {};
  });
}

ktl::Result<std::string> EncryptEmailPassword(int64_t owner, const std::string& plainText) {
  if (auto err = GeneratePgpKeyForPassword(owner)) return err;
  auto key = PasswordKey(owner, "public");
  if (!key.ok()) return ktl::Error(ktl::ErrorKind::NotFound, "No pgp key found");
  // EncryptString takes its recipients as a JSON array of base64-encoded armored keys; here the
  // list has one entry.
  const std::string list = nlohmann::json::array({ktl_api_sdk::Base64Encode(key.value.Content)}).dump();
  auto message = ktlpgp::EncryptString(plainText, list);
  if (!message.ok()) return message.err;
  return message.value.Message;
}

ktl::Result<std::string> DecryptEmailPassword(int64_t owner, const std::string& armored) {
  if (auto err = GeneratePgpKeyForPassword(owner)) return err;
  auto key = PasswordKey(owner, "private");
  if (!key.ok()) return ktl::Error(ktl::ErrorKind::NotFound, "No pgp key found");
  auto secret = PasswordKeySecret();
  if (!secret.ok()) return secret.err;
  // The usual case: the private key is already locked with the installation's secret, and nothing
  // needs rewriting.
  auto plain = ktlpgp::DecryptString(armored, key.value.Content, secret.value);
  if (plain.ok()) return plain.value.Message;
  // A pair of an older version: locked with the empty passphrase (or left
  // without protection). It is locked with this installation's secret from
  // now on, and read.
  std::string relocked;
  auto legacy = ktlpgp::DecryptString(armored, key.value.Content, "");
  // The empty passphrase worked, so the message is already read. If changing the passphrase fails,
  // relocked stays empty and the row is left as it was.
  if (legacy.ok()) {
    auto changed = ktlpgp::ChangePassphrase(key.value.Content, "", secret.value);
    if (changed.ok()) relocked = changed.value.PrivateKey;
  } else {
    auto locked = LockUnprotectedKey(key.value.Content, secret.value);
    // A key that cannot be locked was not unprotected, so neither older form applies and the error
    // of the first attempt is the one reported.
    if (!locked.ok()) return plain.err;
    relocked = locked.value;
    // Reads through the newly locked copy before it is saved; if that fails, the function returns
    // with the stored row unchanged.
    legacy = ktlpgp::DecryptString(armored, relocked, secret.value);
    if (!legacy.ok()) return legacy.err;
  }
  if (!relocked.empty()) {
    PgpKey row = key.value;
    row.Content = relocked;
    // A failed save is only logged, since the password is already decrypted; the row keeps its old
    // form and the next call tries again.
    if (auto err = UpdatePgpKeyColumnsById(row, {"Content"}))
      base::logs::Error("e-mail password key not locked:", err.message());
  }
  return legacy.value.Message;
}

void NotifyNewPrivateKey(int64_t owner) {
  base::logs::Info("NotifyNewPrivateKey");
  auto user = GetKtlUserByKtlId(owner);
  if (!user.ok()) {
    base::logs::Error("NotifyNewPrivateKey: no local user", owner);
    return;
  }
  // Background work (a device notification): the signed-in user's tokens.
  auto [record, needed] = user.value.CheckPrivateKeySync(*SignedInServiceUser());
  if (needed) {
    base::logs::Info("need private key sync");
    // The message carries only a flag, not the key itself.
    websocket_service::PublishFor(owner, nlohmann::json{{"type", "SYNC_PRIVATE_KEY"}, {"data", {{"new_private_key", true}}}});
  } else {
    base::logs::Info("don't need private key sync ");
  }
}

}  // namespace models
