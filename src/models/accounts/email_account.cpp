#include "models/accounts/email_account.h"

#include "base/logs.h"
#include "lib/helpers.h"
#include "models/accounts/email_settings.h"
#include "orm/db.h"
#include "orm/json.h"

namespace models {

const orm::Model<EmailAccount>& ModelOf(orm::Tag<EmailAccount>) {
  using M = EmailAccount;
  static const orm::Model<M> model = [] {
    orm::Model<M> m("email_account");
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
  if (columns.empty()) return ktl::Error("no column to update");
  return orm::UpdateColumnsById(m, columns);
}

ktl::Error DeleteEmailAccount(int64_t id) {
  // A settings row must not outlive its account (it holds the server logins),
  // and the account must not disappear while its settings stay: one transaction.
  std::vector<int64_t> counts;
  auto err = orm::Transaction([&]() -> ktl::Error {
    counts.clear();
    auto n = orm::DeleteById<EmailAccount>(id);
    if (!n.ok()) return n.err;
    counts.push_back(n.value);
    // The program keeps one settings row per account; should there be more,
    // none of them is left behind.
    while (true) {
      auto settings = GetEmailSettingsByEmailAccountId(id);
      if (orm::IsNoRows(settings.err)) return {};
      if (!settings.ok()) return settings.err;
      auto gone = orm::DeleteById<EmailSettings>(settings.value.Id);
      if (!gone.ok()) return ktl::Error::Wrap("delete the account's server settings", gone.err);
      counts.push_back(gone.value);
    }
  });
  if (err) return err;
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
    static_cast<EmailAccount&>(item) = row;
    item.Domain = lib::GetDomainFromEmailAddress(row.EmailAccountEmail).value;
    auto settings = GetEmailSettingsByEmailAccountId(row.Id);
    if (settings.ok()) {
      item.IsAuthenticated = settings.value.IsAuthenticated;
      item.OauthServiceProvider = settings.value.OauthServiceProvider;
      item.EmailProvider = settings.value.EmailProvider;
    }
    out.push_back(std::move(item));
  }
  return out;
}

void to_json(nlohmann::json& j, const EmailAccount& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, EmailAccount& m) { orm::FromJsonOrThrow(j, m); }

void to_json(nlohmann::json& j, const EmailAccountWithSettings& m) {
  j = orm::ToJson(static_cast<const EmailAccount&>(m));
  j["domain"] = m.Domain;
  j["is_authenticated"] = m.IsAuthenticated;
  j["oauth_service_provider"] = m.OauthServiceProvider;
  j["email_provider"] = m.EmailProvider;
  j["signature_attachments"] = m.SignatureAttachments;
}

}  // namespace models
