/*
 * Maps the email_account table and builds the JSON and list views of an account. Plain row
 * functions hand over to the generic orm layer. The views join the account with its email_settings
 * row, looked up by account id, and with the address class worked out from the address. A missing
 * settings row is no error there: the settings fields keep their defaults. Reading has one side
 * effect, in the full JSON view, which may record a provider it has just found. Deletion covers
 * both tables in one transaction.
 */
#include "models/accounts/email_account.h"

#include <botan/hash.h>
#include <botan/hex.h>

#include "base/logs.h"
#include "lib/helpers.h"
#include "models/accounts/email_provider.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/signature_attachment.h"
#include "orm/db.h"
#include "orm/json.h"

namespace models {

const orm::Model<EmailAccount>& ModelOf(orm::Tag<EmailAccount>) {
  using M = EmailAccount;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. C++ runs the initialiser of a local static once, even when several threads arrive
  // together.
  static const orm::Model<M> model = [] {
    orm::Model<M> m("email_account");
    // The hand-written conditions further down use the snake-case form of these names
    // (EmailAccountKtlUserId is email_account_ktl_user_id there), so a rename here has to be
    // carried over to them.
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("EmailAccountKtlEmailAccountId", &M::EmailAccountKtlEmailAccountId)
        .Col("EmailAccountEmail", &M::EmailAccountEmail, {orm::Size(128)})
        .Col("EmailAccountKtlUserId", &M::EmailAccountKtlUserId)
        .Col("EmailAccountPersonalString", &M::EmailAccountPersonalString, {orm::Size(128)})
        .Col("EmailAccountIsPrimary", &M::EmailAccountIsPrimary)
        .Col("EmailAccountEnabled", &M::EmailAccountEnabled)
        .Col("Signature", &M::Signature, {orm::Size(128)})
        .Col("ConversationViewEnabled", &M::ConversationViewEnabled, {orm::Default(orm::Value(int64_t(1)))});
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddEmailAccount(EmailAccount& m) { return orm::Insert(m); }
ktl::Result<EmailAccount> GetEmailAccountById(int64_t id) { return orm::GetById<EmailAccount>(id); }
ktl::Result<orm::List<EmailAccount>> GetAllEmailAccount(const std::map<std::string, std::string>& query,
                                                        const std::vector<std::string>& fields,
                                                        const std::vector<std::string>& sortby,
                                                        const std::vector<std::string>& order, int64_t offset,
                                                        int64_t limit) {
  return orm::GetAll<EmailAccount>(query, fields, sortby, order, offset, limit);
}
ktl::Error UpdateEmailAccountById(const EmailAccount& m) { return orm::UpdateById(m); }
ktl::Error UpdateEmailAccountColumnsById(const EmailAccount& m, const std::vector<std::string>& columns) {
  // Refused before the orm is asked, so an empty list can be taken neither for "all columns" nor
  // for success.
  if (columns.empty()) return ktl::Error("no column to update");
  return orm::UpdateColumnsById(m, columns);
}

ktl::Error DeleteEmailAccount(int64_t id) {
  // A settings row must not outlive its account (it holds the server logins),
  // and the account must not disappear while its settings stay: one transaction.
  std::vector<int64_t> counts;
  auto err = orm::Transaction([&]() -> ktl::Error {
    // The body starts from an empty list, so a repeated run could not report a row twice.
    counts.clear();
    auto n = orm::DeleteById<EmailAccount>(id);
    // An error here, the missing-row error included, ends the transaction before a settings row is
    // touched.
    if (!n.ok()) return n.err;
    counts.push_back(n.value);
    // The program keeps one settings row per account; should there be more,
    // none of them is left behind.
    while (true) {
      // Each pass reads one settings row and deletes it by its own id, and the missing-row error
      // is the normal way out. With one settings row, the first pass deletes it and the second
      // finds none and returns success.
      auto settings = GetEmailSettingsByEmailAccountId(id);
      if (orm::IsNoRows(settings.err)) return {};
      if (!settings.ok()) return settings.err;
      auto gone = orm::DeleteById<EmailSettings>(settings.value.Id);
      if (!gone.ok()) return ktl::Error::Wrap("delete the account's server settings", gone.err);
      counts.push_back(gone.value);
    }
  });
  if (err) return err;
  // Printed after the transaction has succeeded, so a deletion that was undone reports no counts.
  for (int64_t n : counts) base::logs::Console("Number of records deleted in database: " + std::to_string(n));
  return {};
}

std::vector<EmailAccountWithSettings> GetAllEmailAccountWithSettings(int64_t ktlUserId, const std::string& address) {
  orm::ListArgs args;
  args.query["EmailAccountKtlUserId"] = ktlUserId;
  if (!address.empty()) args.query["EmailAccountEmail"] = address;
  args.sortby = {"EmailAccountIsPrimary"};
  args.order = {"desc"};
  args.limit = -1;
  auto rows = orm::GetAll<EmailAccount>(args);
  std::vector<EmailAccountWithSettings> out;
  if (!rows.ok()) {
    base::logs::Error("GetAllEmailAccountWithSettings error", rows.err.message());
    return out;
  }
  out.reserve(rows.value.rows.size());
  for (const auto& row : rows.value.rows) {
    EmailAccountWithSettings item;
    // Assigning through the base reference fills the inherited account fields and leaves the added
    // members at their defaults.
    static_cast<EmailAccount&>(item) = row;
    item.Domain = lib::GetDomainFromEmailAddress(row.EmailAccountEmail).value;
    // Settings and attachments are read account by account: three accounts cost one list query and
    // three of each of these lookups, seven in all.
    auto settings = GetEmailSettingsByEmailAccountId(row.Id);
    // An account whose settings cannot be read stays in the list, with IsAuthenticated 0 and empty
    // provider names.
    if (settings.ok()) {
      item.IsAuthenticated = settings.value.IsAuthenticated;
      item.OauthServiceProvider = settings.value.OauthServiceProvider;
      item.EmailProvider = settings.value.EmailProvider;
    }
    auto attachments = GetAllSignatureAttachment(
        {{"EmailAccountId", std::to_string(row.Id)}, {"KtlUserId", std::to_string(ktlUserId)}}, {}, {}, {}, 0, -1);
    if (attachments.ok()) {
      for (const auto& a : attachments.value.rows) item.SignatureAttachments.push_back(a);
    } else {
      // The account is still listed, without its attachments.
      base::logs::Error("GetAllSignatureAttachment error", attachments.err.message());
    }
    out.push_back(std::move(item));
  }
  return out;
}

ktl::Result<EmailAccount> GetPrimaryEmailAccount(int64_t ktlUserId) {
  const auto& m = orm::ModelFor<EmailAccount>();
  // The owner id is bound as a parameter, and a row counts as primary with a flag of exactly 1.
  return orm::detail::SelectOne(m, "email_account_ktl_user_id = ? AND email_account_is_primary = 1",
                                {orm::Value(ktlUserId)});
}

std::vector<nlohmann::json> GetAllEmailAccountAddressesByKtlId(int64_t ktlId) {
  std::vector<nlohmann::json> out;
  auto user = GetKtlUserByKtlId(ktlId);
  // Without the user record the primary address is unknown, so the list stays empty even if
  // email_account has rows for this id.
  if (!user.ok()) return out;
  const std::string& primary = user.value.PrimaryEmailAddress;
  auto entry = [](const std::string& address) {
    return nlohmann::json{{"email_address", address},
                          {"domain", lib::GetDomainFromEmailAddress(address).value}};
  };
  if (!primary.empty()) out.push_back(entry(primary));
  const auto& m = orm::ModelFor<EmailAccount>();
  auto rows = orm::Query(orm::detail::SelectAll(m) +
                             " WHERE email_account_ktl_user_id = ? AND email_account_email != ? ORDER BY id",
                         {orm::Value(ktlId), orm::Value(primary)});
  if (!rows.ok()) {
    base::logs::Error("GetAllEmailAccountAddressesByKtlId error", rows.err.message());
    return out;
  }
  for (const auto& raw : rows.value) out.push_back(entry(orm::detail::FromRow(m, raw).EmailAccountEmail));
  return out;
}

// The hash serves as a fixed-length folder name: 16 bytes give 32 hex digits, and the second
// argument of hex_encode selects upper case. A change to the input, the algorithm or the letter
// case would point an existing account at a different folder. create_or_throw throws if the Botan
// build has no MD5.
std::string EmailAccount::GetEmailDir() const {
  auto md5 = Botan::HashFunction::create_or_throw("MD5");
  return Botan::hex_encode(md5->process(EmailAccountEmail), true);
}

namespace {

// The part shared by both JSON views. conversation_view_enabled is left to the callers because
// they send it differently: a boolean in the short view, 1 or 0 in the full one.
nlohmann::json RowKeys(const EmailAccount& a) {
  return nlohmann::json{{"id", a.Id},
                        {"email_account_ktl_email_account_id", a.EmailAccountKtlEmailAccountId},
                        {"email_account_email", a.EmailAccountEmail},
                        {"email_account_ktl_user_id", a.EmailAccountKtlUserId},
                        {"email_account_personal_string", a.EmailAccountPersonalString},
                        {"signature", a.Signature},
                        {"email_account_is_primary", a.EmailAccountIsPrimary},
                        {"email_account_enabled", a.EmailAccountEnabled},
                        {"domain", lib::GetDomainFromEmailAddress(a.EmailAccountEmail).value}};
}

}  // namespace

nlohmann::json EmailAccount::GetSimpleJson() const {
  auto j = RowKeys(*this);
  j["conversation_view_enabled"] = ConversationViewEnabled;
  // Set before the lookup so that both keys exist without a settings row; email_provider is added
  // only when a row was read.
  j["is_authenticated"] = 0;
  j["oauth_service_provider"] = "";
  auto settings = GetEmailSettingsByEmailAccountId(Id);
  if (settings.ok()) {
    j["is_authenticated"] = settings.value.IsAuthenticated;
    j["oauth_service_provider"] = settings.value.OauthServiceProvider;
    j["email_provider"] = settings.value.EmailProvider;
  }
  return j;
}

nlohmann::json EmailAccount::GetJson(ServiceUser& as) const {
  auto j = RowKeys(*this);
  j["conversation_view_enabled"] = ConversationViewEnabled ? 1 : 0;
  // All settings keys get a default first, so the set of keys is the same with and without a
  // settings row. The ports start as empty strings and become numbers once a row is read.
  nlohmann::json s = {{"id", "0"}};
  for (const char* key : {"incoming_username", "incoming_server_type", "incoming_server_host", "incoming_server_port",
                          "incoming_security_type", "outgoing_username", "outgoing_server_type", "outgoing_server_host",
                          "outgoing_server_port", "outgoing_security_type", "oauth_service_provider", "email_provider",
                          "incoming_server_type_info", "outgoing_server_type_info", "incoming_password",
                          "outgoing_password"})
    s[key] = "";
  s["use_oauth"] = 0;
  s["is_authenticated"] = 0;
  s["same_incoming_outgoing_password"] = 0;

  auto found = GetEmailSettingsByEmailAccountId(Id);
  if (found.ok()) {
    // A non-const reference, because the provider lookup below changes EmailProvider in this
    // record and writes it back.
    auto& row = found.value;
    s["incoming_username"] = row.IncomingUsername;
    s["incoming_server_type"] = row.IncomingServerType;
    s["incoming_server_host"] = row.IncomingServerHost;
    s["incoming_server_port"] = row.IncomingServerPort;
    s["incoming_security_type"] = row.IncomingSecurityType;
    s["outgoing_username"] = row.OutgoingUsername;
    s["outgoing_server_type"] = row.OutgoingServerType;
    s["outgoing_server_host"] = row.OutgoingServerHost;
    s["outgoing_server_port"] = row.OutgoingServerPort;
    s["outgoing_security_type"] = row.OutgoingSecurityType;
    s["use_oauth"] = row.UseOauth;
    s["is_authenticated"] = row.IsAuthenticated;
    s["oauth_service_provider"] = row.OauthServiceProvider;
    s["email_provider"] = row.EmailProvider;
    s["same_incoming_outgoing_password"] = row.SameIncomingOutgoingPassword;
    // The passwords stay empty: stored ciphertext never leaves the program.

    auto fillInstructions = [&](const EmailProviderProvider& provider) {
      auto [incoming, outgoing] = provider.GetInstructionsForWeb();
      s["incoming_server_type_info"] = incoming;
      s["outgoing_server_type_info"] = outgoing;
    };
    // A recorded provider is looked up by name and the service is not asked for the domain. The
    // other branch fills the name in, so once it is stored later calls come through here.
    if (!row.EmailProvider.empty()) {
      auto provider = GetEmailProviderProviderByName(row.EmailProvider);
      if (provider.ok()) fillInstructions(provider.value);
    } else {
      // The domain is what follows the last at sign; an address without one skips the lookup and
      // keeps the empty provider.
      const auto at = EmailAccountEmail.rfind('@');
      if (at != std::string::npos) {
        auto servers = GetEmailProviderConfigByKtlApi(as, EmailAccountEmail.substr(at + 1));
        if (servers.ok()) {
          EmailProviderServer incoming;
          // The provider is decided by the incoming server alone; the outgoing entry is not
          // consulted.
          if (auto it = servers.value.find("incoming"); it != servers.value.end()) incoming = it->second;
          auto provider = GetEmailProviderProviderByServerId(incoming.EmailProviderProviderServerId);
          if (provider.ok()) {
            row.EmailProvider = provider.value.Name;
            // Only this column: a login running meanwhile keeps its counters.
            if (auto err = UpdateEmailSettingsColumnsById(row, {"EmailProvider"}))
              base::logs::Error("GetJson: record the provider", err.message());
            // Reached after a failed write as well: the answer carries the provider found, and the
            // next call looks it up again.
            s["email_provider"] = row.EmailProvider;
            fillInstructions(provider.value);
          }
        }
      }
    }
  }
  j["settings"] = std::move(s);
  return j;
}

void to_json(nlohmann::json& j, const EmailAccount& m) { j = orm::ToJson(m); }
// The nlohmann hook has no return value for an error, so input that does not fit the record is
// reported by an exception.
void from_json(const nlohmann::json& j, EmailAccount& m) { orm::FromJsonOrThrow(j, m); }

void to_json(nlohmann::json& j, const EmailAccountWithSettings& m) {
  // The cast selects the mapped type: the derived record is not a table and has no model of its
  // own, so its extra members are added by hand.
  j = orm::ToJson(static_cast<const EmailAccount&>(m));
  j["domain"] = m.Domain;
  j["is_authenticated"] = m.IsAuthenticated;
  j["oauth_service_provider"] = m.OauthServiceProvider;
  j["email_provider"] = m.EmailProvider;
  j["signature_attachments"] = m.SignatureAttachments;
}

}  // namespace models
