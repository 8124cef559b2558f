#include "models/store/email_user.h"

#include "orm/db.h"
#include "orm/json.h"

namespace models {

const orm::Model<EmailUser>& ModelOf(orm::Tag<EmailUser>) {
  using M = EmailUser;
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("EmailUserEmailAddress", &M::EmailUserEmailAddress, {orm::Size(128)})
        .Col("EmailUserPersonalString", &M::EmailUserPersonalString, {orm::Size(128)});
    // Sync threads of several folders meet the same address at once: one row.
    m.IndexWhere({"EmailUserEmailAddress"}, "", true);
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddEmailUser(EmailUser& m) { return orm::Insert(m); }

ktl::Result<EmailUser> GetEmailUserByEmail(const std::string& address) {
  return orm::GetOneBy<EmailUser>("EmailUserEmailAddress", orm::Value(address));
}

ktl::Result<EmailUser> FirstOrCreateEmailUser(const std::string& address, const std::string& personal) {
  // The unique index decides between racing inserts; the loser reads the
  // winner's row. The winner has its id from the insert itself (not through
  // RETURNING, which builds a temporary table, and a temporary file, each
  // time).
  if (auto err = orm::Exec("INSERT INTO email_user (email_user_email_address, email_user_personal_string) "
                           "VALUES (?, ?) ON CONFLICT DO NOTHING",
                           {orm::Value(address), orm::Value(personal)}))
    return err;
  if (orm::ChangesOnThisThread() == 1) {
    auto conn = orm::Connection();
    if (!conn.ok()) return conn.err;
    EmailUser user;
    user.Id = sqlite3_last_insert_rowid(conn.value);
    user.EmailUserEmailAddress = address;
    user.EmailUserPersonalString = personal;
    return user;
  }
  return GetEmailUserByEmail(address);
}

void to_json(nlohmann::json& j, const EmailUser& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, EmailUser& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models
