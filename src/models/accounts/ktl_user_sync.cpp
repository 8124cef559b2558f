/*
 * Brings the local rows of a person into line with an account record from the service. Both sync
 * entry points first upsert the person row by service id, then pass that row to the address and
 * key steps, which work from it; the signed-in user's path also makes default settings, the
 * contact's path also syncs social links. Each address has a transaction of its own and its
 * failure is only logged, so a sync can end partly done and be repeated. The clean-up and the
 * address lookup rely on the same pair of ids: the local row id for friendships, the service id
 * for what a person owns.
 */
#include "models/accounts/ktl_user_sync.h"

#include <set>

#include "base/codec.h"
#include "base/logs.h"
#include "conf/config.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/service_tokens.h"
#include "models/accounts/social_media.h"
#include "orm/db.h"

namespace models {
namespace {

// Must name the same fields that CopyProfile sets: a field copied there but absent here would
// change in memory and never reach the table.
const std::vector<std::string>& ProfileColumns() {
  static const std::vector<std::string> columns = {"FirstName",      "LastName",        "PrimaryEmailAddress",
                                                   "AvatarUrl",      "MediumAvatarUrl", "FullyTrustedBy",
                                                   "PartiallyTrusts", "FullyTrusts",    "KtlUserStatus",
                                                   "IsKtlUser"};
  return columns;
}

std::vector<std::string> ProfileColumnsAndOtp() {
  // auto makes a copy, so adding Otp does not alter the shared static list.
  auto columns = ProfileColumns();
  columns.push_back("Otp");
  return columns;
}

void CopyProfile(const ktl_api_sdk::models::KtlUser& record, KtlUser& row, bool keepEmptyPrimary) {
  row.FirstName = record.FirstName;
  row.LastName = record.LastName;
  // Only an empty address in the record combined with keepEmptyPrimary leaves the row's address
  // alone; with the flag false an empty address clears it.
  if (!(keepEmptyPrimary && record.PrimaryEmailAddress.empty())) row.PrimaryEmailAddress = record.PrimaryEmailAddress;
  row.AvatarUrl = record.Avatar.Original;
  row.MediumAvatarUrl = record.Avatar.Medium;
  row.FullyTrustedBy = record.Trusted.FullyTrustedBy;
  row.PartiallyTrusts = record.Trusted.PartiallyTrusts;
  row.FullyTrusts = record.Trusted.FullyTrusts;
  row.KtlUserStatus = record.Status;
  row.IsKtlUser = record.KtlUser_ ? 1 : 0;
}

// Of the servers of one type, the one with the highest id (ties: the first
// listed; id 0 never chosen).
const ktl_api_sdk::response::EmailServer* Newest(const std::vector<ktl_api_sdk::response::EmailServer>& servers,
                                                 const std::string& type) {
  // The answer points into `servers`, so the caller's vector must outlive it and must not grow
  // meanwhile.
  const ktl_api_sdk::response::EmailServer* best = nullptr;
  int64_t bestId = 0;
  for (const auto& s : servers) {
    // Only the server's type is lowered, so `type` has to be passed in lower case: a stored
    // "Incoming" matches "incoming".
    if (base::codec::AsciiLower(s.ServerType) != type) continue;
    // The strict comparison from a start of 0 decides the edge cases: ids 4, 9, 9 give the first
    // 9, and a lone id 0 gives null.
    if (s.Id > bestId) {
      best = &s;
      bestId = s.Id;
    }
  }
  return best;
}

// Upserts the person row by its service id in one transaction, so two
// overlapping syncs leave one row.
// `changed` tells whether an existing row's shown columns differed.
ktl::Result<KtlUser> UpsertPerson(const ktl_api_sdk::models::KtlUser& record, bool signedInUser, bool* changed) {
  KtlUser row;
  auto err = orm::Transaction([&]() -> ktl::Error {
    auto stored = GetKtlUserByKtlId(record.Id);
    // Only a missing row may lead to the insert below. Any other read error ends the upsert, as a
    // person who could not be read might already be stored.
    if (!stored.ok() && !orm::IsNoRows(stored.err)) return stored.err;
    *changed = stored.ok() && !stored.value.Equal(record);
    if (stored.ok()) {
      // Starting from the stored row keeps its Id and the columns outside the profile, such as the
      // active key ids, in the row handed back.
      row = stored.value;
      // A contact's stored primary address survives an empty one in the record; the signed-in
      // user's does not.
      CopyProfile(record, row, !signedInUser);
      if (signedInUser) row.Otp = record.Otp;
      return UpdateKtlUserColumnsById(row, signedInUser ? ProfileColumnsAndOtp() : ProfileColumns());
    }
    row = KtlUser{};
    row.KtlId = record.Id;
    // A new row has no earlier address to keep, hence false for contacts too. `changed` is also
    // false here, since it speaks of existing rows only.
    CopyProfile(record, row, false);
    if (signedInUser) row.Otp = record.Otp;
    return AddKtlUser(row).err;
  });
  if (err) return err;
  return row;
}

}  // namespace

// Looks at five columns only: a new status, trust counter, original avatar or Otp does not count
// as a change. IsKtlUser is a number in the row, so the record's flag is turned into 1 or 0 before
// comparing.
bool KtlUser::Equal(const ktl_api_sdk::models::KtlUser& record) const {
  return FirstName == record.FirstName && LastName == record.LastName &&
         PrimaryEmailAddress == record.PrimaryEmailAddress && MediumAvatarUrl == record.Avatar.Medium &&
         IsKtlUser == (record.KtlUser_ ? 1 : 0);
}

// Needs a row already stored, as the update goes by this object's Id. An empty primary address in
// the record clears the stored one. When the write fails the object still holds the copied values,
// and the caller learns of it only through the log.
void KtlUser::SyncKtlUserData(const ktl_api_sdk::models::KtlUser& record) {
  CopyProfile(record, *this, false);
  if (auto err = UpdateKtlUserColumnsById(*this, ProfileColumns()))
    base::logs::Error("SyncKtlUserData: user not saved", err.message());
}

// Looks and inserts within one transaction, so that overlapping syncs do not both find nothing and
// add a row each. An existing row is left exactly as it is, and a read error other than the
// missing row stops before the insert.
void KtlUser::CheckAccountSettings() {
  auto err = orm::Transaction([&]() -> ktl::Error {
    auto stored = GetAccountSettingsByKtlUserId(KtlId);
    if (stored.ok()) return {};
    if (!orm::IsNoRows(stored.err)) return stored.err;
    AccountSettings row;
    // Settings belong to the service id, not to the local row id; AfterDeleteKtlUser deletes them
    // by the same id.
    row.KtlAccountId = KtlId;
    row.EncryptEmail = 1;
    row.VerifyEmail = 1;
    row.RememberPassphraseDuration = "reboot";
    row.CheckForNewEmailInterval = 15;
    row.Signature = conf::Config.DefaultSignatureText;
    row.InviteAcceptNotification = 1;
    row.InviteRequestNotification = 1;
    row.GlobalFont = conf::Config.DefaultGlobalFont;
    return AddAccountSettings(row).err;
  });
  if (err) base::logs::Error("CheckAccountSettings: settings not created", err.message());
}

void KtlUser::SyncEmails(const std::vector<ktl_api_sdk::response::EmailAccount>& emails) {
  // Address rows are owned by the service id, so this works even for a person whose own row has no
  // local Id.
  const int64_t owner = KtlId;
  // Both sets are filled before anything is deleted. With an empty `emails` they stay empty, and
  // every account the query below returns is then deleted.
  std::set<int64_t> listed;
  std::set<std::string> listedAddresses;
  for (const auto& e : emails) {
    listed.insert(e.Id);
    listedAddresses.insert(e.Address);
  }
  // An address the service lists again under a new id keeps its row (and its
  // server settings): only rows whose id and address are both gone are deleted.
  for (const auto& account : GetAllEmailAccountWithSettings(owner, "")) {
    // Example: the row holds id 7 for an address that the service now lists as id 9. Id 7 is gone
    // but the address is listed, so the row stays and the loop below gives it id 9.
    if (listed.count(account.EmailAccountKtlEmailAccountId) == 0 &&
        listedAddresses.count(account.EmailAccountEmail) == 0) {
      // The sync goes on with the accounts the service lists; the row is
      // tried again by the next sync.
      if (auto err = DeleteEmailAccount(account.Id))
        base::logs::Error("SyncEmails: email account", account.Id, "not deleted:", err.message());
    }
  }
  // Decided by who is signed in, not by which sync called, and a person without a service id never
  // counts as the signed-in user.
  const bool signedInUser = owner != 0 && CurrentKtlUserId() == owner;

  for (const auto& entry : emails) {
    // One transaction per address: overlapping syncs of the same person
    // cannot both insert it, nor both give it a settings row.
    auto err = orm::Transaction([&]() -> ktl::Error {
      // Searches by address and owner rather than by the service's address id, since that id may
      // have changed and another person may hold the same address.
      auto found = GetAllEmailAccount(
          {{"EmailAccountEmail", entry.Address}, {"EmailAccountKtlUserId", std::to_string(owner)}}, {}, {}, {}, 0, 1);
      if (!found.ok()) return found.err;
      int64_t accountId = 0;
      bool hasSettings = false;
      if (!found.value.rows.empty()) {
        base::logs::Info("updating email account", entry.Address);
        EmailAccount row = found.value.rows.front();
        row.EmailAccountKtlEmailAccountId = entry.Id;
        row.EmailAccountEmail = entry.Address;
        row.EmailAccountKtlUserId = owner;
        row.EmailAccountPersonalString = entry.Personal;
        row.EmailAccountIsPrimary = entry.Primary ? 1 : 0;
        // Names just the columns the service decides; EmailAccountEnabled and
        // ConversationViewEnabled, set when the row is inserted, keep their stored values.
        if (auto e = UpdateEmailAccountColumnsById(
                row, {"EmailAccountKtlEmailAccountId", "EmailAccountEmail", "EmailAccountKtlUserId",
                      "EmailAccountPersonalString", "EmailAccountIsPrimary"}))
          return e;
        accountId = row.Id;
        hasSettings = GetEmailSettingsByEmailAccountId(row.Id).ok();
      } else {
        base::logs::Info("inserting email account", entry.Address);
        EmailAccount row;
        row.EmailAccountKtlEmailAccountId = entry.Id;
        row.EmailAccountEmail = entry.Address;
        row.EmailAccountKtlUserId = owner;
        row.EmailAccountPersonalString = entry.Personal;
        row.EmailAccountIsPrimary = entry.Primary ? 1 : 0;
        row.EmailAccountEnabled = 1;
        row.ConversationViewEnabled = true;
        if (auto e = AddEmailAccount(row).err) return e;
        accountId = row.Id;
      }
      // Server records are the signed-in user's only, and only for an
      // address without settings: an existing settings row is never changed here.
      if (!signedInUser || accountId <= 0 || hasSettings || entry.Email_servers.empty()) return {};
      std::vector<ktl_api_sdk::response::EmailServer> servers;
      // The legacy fix runs before the choice, because Newest reads the type and id from these
      // copies. The copies live to the end of the lambda, which keeps `in` and `out` valid.
      for (const auto& s : entry.Email_servers) servers.push_back(FixEmailServerLegacyData(s));
      EmailSettings settings;
      settings.EmailAccountId = accountId;
      settings.EmailAddress = entry.Address;
      // A direction without a usable server leaves its fields at their defaults, and the row is
      // still added with the other direction.
      if (const auto* in = Newest(servers, "incoming")) {
        settings.IncomingServerType = in->ServerType;
        settings.IncomingUsername = in->Username;
        settings.IncomingServerHost = in->Hostname;
        settings.IncomingServerPort = in->Port;
        settings.IncomingSecurityType = in->SslLevel;
        settings.KtlIncomingId = in->Id;
      }
      if (const auto* out = Newest(servers, "outgoing")) {
        settings.OutgoingServerType = out->ServerType;
        settings.OutgoingUsername = out->Username;
        settings.OutgoingServerHost = out->Hostname;
        settings.OutgoingServerPort = out->Port;
        settings.OutgoingSecurityType = out->SslLevel;
        settings.KtlOutgoingId = out->Id;
      }
      // Logged only, and success is answered, so the account row written above is not given up for
      // it. With no settings row stored, the next sync tries again.
      if (AddEmailSettings(settings).err) base::logs::Info("settings insert failed");
      return {};
    });
    // An address that failed does not stop the loop; the following ones are still mirrored.
    if (err) base::logs::Error("SyncEmails:", entry.Address, err.message());
  }
}

int64_t SyncKtlUser(const ktl_api_sdk::models::KtlUser& record) {
  bool changed = false;
  auto row = UpsertPerson(record, true, &changed);
  if (!row.ok()) {
    base::logs::Error("SyncKtlUser: user not saved", record.Id, row.err.message());
    // Without a stored row, a person holding only the service id takes its place. Addresses and
    // settings hang on that id and can still be synced, while Id stays 0 and becomes the answer.
    row.value = KtlUser{};
    row.value.KtlId = record.Id;
  }
  KtlUser user = row.value;
  user.SyncEmails(record.Emails);
  user.CheckAccountSettings();
  user.SyncPGPKeys(record.PgpKeys);
  return user.Id;
}

ktl::Result<UpsertedKtlUser> InsertOrUpdateKtlUser(const ktl_api_sdk::models::KtlUser& record) {
  UpsertedKtlUser out;
  auto row = UpsertPerson(record, false, &out.Changed);
  // Unlike SyncKtlUser, a failed row write ends the contact's sync here, before addresses, keys or
  // links are touched.
  if (!row.ok()) return row.err;
  out.Row = row.value;
  out.Row.SyncEmails(record.Emails);
  out.Row.SyncPGPKeys(record.PgpKeys);
  SyncSocialMedias(out.Row.KtlId, record.VerificationLinks);
  // The key sync may have moved the active public key.
  if (auto fresh = GetKtlUserById(out.Row.Id); fresh.ok()) out.Row = fresh.value;
  return out;
}

void AfterDeleteKtlUser(int64_t localId, int64_t ktlId) {
  base::logs::Info("AfterDeleteKtlUser.Exec", localId, ktlId);
  const orm::Value local(localId), ktl(ktlId);
  // Order matters where a subquery reads another table: email_settings goes before email_account,
  // and recipient_email before email, or the subquery would find nothing. With localId 3 and ktlId
  // 120, friendship is cleared by 3 on either side and each other table by 120.
  const std::vector<std::pair<std::string, std::vector<orm::Value>>> statements = {
      {"DELETE FROM account_settings WHERE ktl_account_id = ?", {ktl}},
      {"DELETE FROM social_media WHERE ktl_user_id = ?", {ktl}},
      {"DELETE FROM pgp_key WHERE pgp_key_ktl_user_id = ?", {ktl}},
      {"DELETE FROM friendship WHERE user_id = ? OR friend_user_id = ?", {local, local}},
      {"DELETE FROM email_settings WHERE email_account_id IN(SELECT email_account.id FROM email_account WHERE "
       "email_account_ktl_user_id = ?)",
       {ktl}},
      {"DELETE FROM email_attachment WHERE ktl_user_id = ?", {ktl}},
      {"DELETE FROM recipient_email WHERE message_id IN(SELECT email.message_id FROM email WHERE email.ktl_user_id = "
       "?)",
       {ktl}},
      {"DELETE FROM email WHERE ktl_user_id = ?", {ktl}},
      {"DELETE FROM folder WHERE ktl_user_id = ?", {ktl}},
      {"DELETE FROM email_account WHERE email_account_ktl_user_id = ?", {ktl}},
      {"DELETE FROM notifications WHERE resource_type = ? AND resource_id = ?", {orm::Value(std::string("KtlUser")), ktl}},
  };
  for (const auto& [sql, binds] : statements) {
    if (auto err = orm::Exec(sql, binds)) base::logs::Error("AfterDeleteKtlUser:", sql, err.message());
  }
}

ktl::Result<std::optional<KtlUser>> LookupKtlUserByEmail(const KtlUser& current, const std::string& address) {
  size_t start = address.find_first_not_of(' ');
  size_t end = address.find_last_not_of(' ');
  const std::string trimmed = start == std::string::npos ? std::string() : address.substr(start, end - start + 1);
  const auto& model = orm::ModelFor<KtlUser>();
  std::string columns;
  // Each column carries its table name because the joined tables share names such as id.
  for (const auto& c : model.Def().columns) columns += (columns.empty() ? "" : ", ") + ("ktl_user." + orm::QuoteIdent(c.name));
  // The join goes through the service id, while the friendship test uses local row ids. Only rows
  // with the current user in user_id count, so a friendship stored solely the other way round does
  // not match.
  const std::string sql =
      "SELECT " + columns +
      " FROM email_account INNER JOIN ktl_user ON ktl_user.ktl_id = email_account.email_account_ktl_user_id"
      // Addresses are compared without regard to ASCII case, as mail does.
      " WHERE email_account_email = ? COLLATE NOCASE"
      " AND (ktl_user.id = ? OR (ktl_user.id IN (SELECT friend_user_id FROM friendship WHERE friendship.user_id = ?)))"
      " LIMIT 1";
  // The values follow the order of the question marks: address, the user's own id, then the same
  // id for the friends.
  auto rows = orm::Query(sql, {orm::Value(trimmed), orm::Value(current.Id), orm::Value(current.Id)});
  if (!rows.ok()) return rows.err;
  // No match is a successful answer holding nothing, so callers can tell it from a failed query.
  if (rows.value.empty()) return std::optional<KtlUser>();
  KtlUser found = orm::detail::FromRow(model, rows.value.front());
  if (found.Id <= 0) return std::optional<KtlUser>();
  return std::optional<KtlUser>(found);
}

}  // namespace models
