/*
 * Maps the email_meta table to its struct and offers insert, update, lookup, delete and JSON
 * conversion, nearly all handed straight to the ORM with the column model built here; deletion
 * alone does more, because a row can name a file on disk.
 */
#include "models/store/ktl_email_meta.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/logs.h"
#include "orm/json.h"

namespace models {

const orm::Model<KtlEmailMeta>& ModelOf(orm::Tag<KtlEmailMeta>) {
  using M = KtlEmailMeta;
  // The lambda runs on the first call only, even when threads race to it, and later calls share
  // the same model, so the returned reference stays good until static destruction.
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("EmailId", &M::EmailId, {orm::Indexed()})
        .Col("EmailType", &M::EmailType, {orm::Size(128)})
        .Col("DraftEmailIdentifier", &M::DraftEmailIdentifier, {orm::Size(128)})
        .Col("Status", &M::Status, {orm::Size(128)})
        .Col("State", &M::State, {orm::Size(128)})
        .Col("RequestDataFilePath", &M::RequestDataFilePath, {orm::Size(128)})
        .Col("IsDraft", &M::IsDraft);
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddKtlEmailMeta(KtlEmailMeta& m) { return orm::Insert(m); }

ktl::Error UpdateKtlEmailMetaById(const KtlEmailMeta& m) { return orm::UpdateById(m); }

ktl::Result<KtlEmailMeta> GetKtlEmailMetaByEmailId(int64_t emailId) {
  return orm::GetOneBy<KtlEmailMeta>("email_id", orm::Value(emailId));
}

ktl::Error DeleteKtlEmailMeta(int64_t id) {
  base::logs::Info("DeleteKtlEmailMeta", id);
  // Read before anything is removed, since the request file's path comes from the row; a failed
  // read returns with file and row untouched.
  auto stored = orm::GetById<KtlEmailMeta>(id);
  if (!stored.ok()) return stored.err;
  const std::string& path = stored.value.RequestDataFilePath;
  // An empty path skips the unlink, and a failure such as ENOENT or EACCES does not stop the row's
  // deletion.
  if (!path.empty() && ::unlink(path.c_str()) != 0)
    base::logs::Error("file remove[" + path + "] error", std::strerror(errno));
  return orm::DeleteById<KtlEmailMeta>(id).err;
}

void to_json(nlohmann::json& j, const KtlEmailMeta& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, KtlEmailMeta& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models
