#include "models/store/email_user.h"

#include "orm/json.h"

namespace models {

const orm::Model<EmailUser>& ModelOf(orm::Tag<EmailUser>) {
  using M = EmailUser;
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("EmailUserEmailAddress", &M::EmailUserEmailAddress, {orm::Size(128)})
        .Col("EmailUserPersonalString", &M::EmailUserPersonalString, {orm::Size(128)});
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddEmailUser(EmailUser& m) { return orm::Insert(m); }

void to_json(nlohmann::json& j, const EmailUser& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, EmailUser& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models
