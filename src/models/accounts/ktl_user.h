#pragma once
// Table ktl_user: every person known from the Kestrelle service, the signed-in
// user and each contact alike; KtlId (the service's id) is the lookup key.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ktl_api_sdk/models/records.h"
#include "models/keys/pgp_key.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct KtlUser {
  int64_t Id = 0;
  int64_t KtlId = 0;
  std::string FirstName;
  std::string LastName;
  std::string PrimaryEmailAddress;
  std::string AvatarFileName;
  std::string AvatarUrl;
  std::string MediumAvatarUrl;
  int64_t IsKtlUser = 0;
  int64_t PrimaryEmailId = 0;
  int64_t ActivePublicKeyId = 0;
  int64_t ActivePrivateKeyId = 0;
  int64_t FullyTrustedBy = 0;
  int64_t PartiallyTrusts = 0;
  int64_t FullyTrusts = 0;
  std::string KtlUserStatus;
  bool Otp = false;

  // ----- the person's keys (ktl_user_keys.cpp)
  // Stores the listed service public keys not stored yet and makes the
  // active one the person's ActivePublicKeyId.
  void SyncPGPKeys(const std::vector<ktl_api_sdk::models::PgpKey>& keys);
  // The rows ActivePublicKeyId / ActivePrivateKeyId name; the missing-row
  // error when there is none.
  ktl::Result<PgpKey> GetActivePublicKey() const;
  ktl::Result<PgpKey> GetActivePrivateKey() const;
  // "First Last <address>" (the primary address when `address` is empty).
  std::string GetPGPUserIdString(const std::string& address) const;
  // The service calls below act for `as` (a request's user, or the signed-in
  // user in background work), whose service tokens they send and renew.
  //
  // Removes the user id of `address` from the active private key.
  ktl::Error DeleteUserIdFromKey(const std::string& address, const std::string& passphrase, ServiceUser& as);
  // Makes the private key carry one user id per e-mail account of the user,
  // stores it and uploads the new public key.
  ktl::Error SyncUidsToOpenPGPKey(const PgpKey& privateKey, const std::string& passphrase, ServiceUser& as);
  // Whether the active private key's user ids differ from the accounts; when
  // they do, syncs them with the remembered passphrase or asks the interface
  // for one ("SYNC_UID").
  bool CheckUidsNeedSync(ServiceUser& as);
  // The service's private-key record (none unless it answered 200), and
  // whether this device still has to store it.
  std::pair<std::optional<ktl_api_sdk::models::PgpKey>, bool> CheckPrivateKeySync(ServiceUser& as);
  // Whether the service gave a usable answer (200 or 204), and then
  // {"key_found", "synched"}.
  std::pair<bool, std::optional<std::map<std::string, bool>>> CheckPrivateKeySyncStatus(ServiceUser& as);

  // ----- synchronisation from the service (ktl_user_sync.cpp)
  // Copies the profile columns of the account record into this row and
  // writes them (addresses and keys are not touched).
  void SyncKtlUserData(const ktl_api_sdk::models::KtlUser& record);
  // Mirrors the person's addresses; for the signed-in user also the server
  // records of addresses that have no settings row yet.
  void SyncEmails(const std::vector<ktl_api_sdk::response::EmailAccount>& emails);
  // Creates the default settings row when the user has none.
  void CheckAccountSettings();
  // Whether the shown columns already equal the record's.
  bool Equal(const ktl_api_sdk::models::KtlUser& record) const;
};

const orm::Model<KtlUser>& ModelOf(orm::Tag<KtlUser>);

ktl::Result<int64_t> AddKtlUser(KtlUser& m);
// The missing-row error (orm::IsNoRows) when there is no such row.
ktl::Result<KtlUser> GetKtlUserById(int64_t id);
// The row of the service id; the missing-row error when there is none.
ktl::Result<KtlUser> GetKtlUserByKtlId(int64_t ktlId);
ktl::Error UpdateKtlUserById(const KtlUser& m);
// Writes only the named columns (field or column names): the writers of single
// columns (verification, primary address, active key ids) keep each other's changes.
ktl::Error UpdateKtlUserColumnsById(const KtlUser& m, const std::vector<std::string>& columns);
// Deletes the row and prints the count line. The caller runs the clean-up of
// what belonged to the person next.
ktl::Error DeleteKtlUser(int64_t id);

void to_json(nlohmann::json& j, const KtlUser& m);
void from_json(const nlohmann::json& j, KtlUser& m);

}  // namespace models
