/*
 * Ties the EmailFolder struct to its table and offers typed reads and writes for the folder
 * lookups and operations. ModelOf holds the one list of columns; the functions after it hand
 * records to the generic orm calls and pass their errors back, except GetImapIdleFolders, which
 * logs a failed query and answers an empty list. JSON conversion goes through the orm layer too,
 * so no field is spelt out a second time.
 */
#include "models/mail/folder.h"

#include "base/logs.h"
#include "orm/json.h"

namespace models {

const orm::Model<EmailFolder>& ModelOf(orm::Tag<EmailFolder>) {
  using M = EmailFolder;
  // Built by the lambda on the first call and kept for the life of the program, so the returned
  // reference stays valid. C++ runs the initialiser once even when several threads arrive
  // together.
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("Name", &M::Name, {orm::Size(128)})
        .Col("FullName", &M::FullName, {orm::Size(128)})
        .Col("Identifier", &M::Identifier, {orm::Size(128)})
        .Col("Visible", &M::Visible)
        .Col("Restricted", &M::Restricted)
        .Col("FolderEmailAccountId", &M::FolderEmailAccountId)
        .Col("EmailAccountServerId", &M::EmailAccountServerId)
        .Col("ParentId", &M::ParentId)
        .Col("ParentName", &M::ParentName, {orm::Size(128)})
        .Col("FolderLevel", &M::FolderLevel)
        .Col("LastUid", &M::LastUid)
        .Col("MailCount", &M::MailCount)
        .Col("Unseen", &M::Unseen)
        .Col("Type", &M::Type)
        .Col("Extra", &M::Extra, {orm::Size(128)})
        .Col("KtlUserId", &M::KtlUserId)
        .Col("Ordering", &M::Ordering)
        .Col("FolderType", &M::FolderType, {orm::Size(255)})
        .Col("Delimeter", &M::Delimeter, {orm::Size(255)})
        .Col("Expanded", &M::Expanded, {orm::Default(orm::Value(int64_t(1)))});
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddEmailFolder(EmailFolder& m) { return orm::Insert(m); }
ktl::Result<EmailFolder> GetEmailFolderById(int64_t id) { return orm::GetById<EmailFolder>(id); }

ktl::Result<orm::List<EmailFolder>> GetAllEmailFolder(const std::map<std::string, std::string>& query,
                                                      const std::vector<std::string>& fields,
                                                      const std::vector<std::string>& sortby,
                                                      const std::vector<std::string>& order, int64_t offset,
                                                      int64_t limit) {
  if (limit == -1) offset = 0;  // every row, from the first
  return orm::GetAll<EmailFolder>(query, fields, sortby, order, offset, limit);
}

ktl::Error UpdateEmailFolderById(const EmailFolder& m) { return orm::UpdateById(m); }
ktl::Error UpdateEmailFolderColumnsById(const EmailFolder& m, const std::vector<std::string>& columns) {
  // Naming no column is answered with an error, so a caller that built an empty list learns that
  // nothing was written.
  if (columns.empty()) return ktl::Error("no column to update");
  return orm::UpdateColumnsById(m, columns);
}

std::vector<EmailFolder> GetImapIdleFolders(int64_t emailAccountId) {
  orm::ListArgs args;
  args.query["FolderEmailAccountId"] = emailAccountId;
  args.query["FolderType"] = "inbox";
  args.limit = -1;
  auto rows = orm::GetAll<EmailFolder>(args);
  if (!rows.ok()) {
    base::logs::Error("GetImapIdleFolders error", rows.err.message());
    return {};
  }
  // The vector is a member of a local, which a plain return would copy; the move hands it over.
  return std::move(rows.value.rows);
}

// nlohmann finds this pair by argument-dependent lookup, so both must stay in the namespace of
// EmailFolder.
void to_json(nlohmann::json& j, const EmailFolder& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, EmailFolder& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models
