#include "models/store/ktl_email_conversation.h"

#include <ctime>

#include "base/logs.h"
#include "lib/helpers.h"
#include "orm/db.h"
#include "orm/json.h"

namespace models {

const orm::Model<KtlEmailConversation>& ModelOf(orm::Tag<KtlEmailConversation>) {
  using M = KtlEmailConversation;
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("EmailAccountId", &M::EmailAccountId)
        .Col("ConversationID", &M::ConversationID,
             {orm::Size(128), orm::ColumnName("conversation_id"), orm::JsonKey("conversation_id"), orm::Indexed()})
        .Col("NumMessages", &M::NumMessages)
        .Col("Subject", &M::Subject, {orm::Size(128)})
        .Col("HasEncryptedEmail", &M::HasEncryptedEmail);
    return m;
  }();
  return model;
}

const orm::Model<KtlEmailConversationFolder>& ModelOf(orm::Tag<KtlEmailConversationFolder>) {
  using M = KtlEmailConversationFolder;
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("ConversationID", &M::ConversationID, {orm::ColumnName("conversation_id"), orm::JsonKey("conversation_id")})
        .Col("EmailAccountId", &M::EmailAccountId)
        .Col("FolderId", &M::FolderId)
        .Col("LatestTimeSent", &M::LatestTimeSent);
    // One link per (account, conversation, folder): the upsert's conflict
    // target; it also serves the links of one conversation.
    m.Unique({"ConversationID", "FolderId", "EmailAccountId"});
    // A folder's conversations in time order (pages, next count, neighbours).
    m.Index({"FolderId", "LatestTimeSent", "ConversationID"});
    // An account's conversations in time order (the virtual encrypted folder).
    m.Index({"EmailAccountId", "LatestTimeSent"});
    // A folder's conversation total, counted in the index alone (the folder
    // view, and once per folder on a page of the virtual encrypted folder).
    m.Index({"FolderId", "EmailAccountId"});
    // The conversations of a folder and account up to a time, counted in the
    // index alone (the count after every folder page): through the folder's
    // time index each link was a table lookup for its account.
    m.Index({"FolderId", "EmailAccountId", "LatestTimeSent", "ConversationID"});
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddKtlEmailConversation(KtlEmailConversation& m) { return orm::Insert(m); }
ktl::Result<KtlEmailConversation> GetKtlEmailConversationById(int64_t id) {
  return orm::GetById<KtlEmailConversation>(id);
}
ktl::Result<orm::List<KtlEmailConversation>> GetAllKtlEmailConversation(
    const std::map<std::string, std::string>& query, const std::vector<std::string>& fields,
    const std::vector<std::string>& sortby, const std::vector<std::string>& order, int64_t offset, int64_t limit) {
  return orm::GetAll<KtlEmailConversation>(query, fields, sortby, order, offset, limit);
}
ktl::Error UpdateKtlEmailConversationById(const KtlEmailConversation& m) { return orm::UpdateById(m); }

ktl::Result<int64_t> AddKtlEmailConversationFolder(KtlEmailConversationFolder& m) { return orm::Insert(m); }
ktl::Result<orm::List<KtlEmailConversationFolder>> GetAllKtlEmailConversationFolder(
    const std::map<std::string, std::string>& query, const std::vector<std::string>& fields,
    const std::vector<std::string>& sortby, const std::vector<std::string>& order, int64_t offset, int64_t limit) {
  return orm::GetAll<KtlEmailConversationFolder>(query, fields, sortby, order, offset, limit);
}
ktl::Error UpdateKtlEmailConversationFolderById(const KtlEmailConversationFolder& m) { return orm::UpdateById(m); }

KtlEmailConversation NewKtlEmailConversation(int64_t emailAccountId, const std::string& subject) {
  KtlEmailConversation c;
  c.EmailAccountId = emailAccountId;
  c.ConversationID = lib::NewXid() + "-" + std::to_string(static_cast<int64_t>(std::time(nullptr)));
  c.NumMessages = 1;
  c.Subject = lib::GetCleanConversationSubject(subject);
  c.HasEncryptedEmail = false;
  return c;
}

ktl::Result<KtlEmailConversation> GetKtlEmailConversationByConversationId(const std::string& conversationId) {
  return orm::GetOneBy<KtlEmailConversation>("conversation_id", orm::Value(conversationId));
}

ktl::Error DeleteKtlEmailConversation(int64_t id) {
  return orm::Transaction([&]() -> ktl::Error {
    if (auto err = orm::Exec("DELETE FROM ktl_email_conversations WHERE id = ?", {orm::Value(id)})) return err;
    return DeleteKtlEmailConversationFolderByConversationId(id);
  });
}

ktl::Result<KtlEmailConversationFolder> GetKtlEmailConversationFolderByConversationIdFolderId(int64_t emailAccountId,
                                                                                               int64_t conversationId,
                                                                                               int64_t folderId) {
  return orm::detail::SelectOne(ModelOf(orm::Tag<KtlEmailConversationFolder>{}),
                                "\"conversation_id\" = ? AND \"folder_id\" = ? AND \"email_account_id\" = ?",
                                {orm::Value(conversationId), orm::Value(folderId), orm::Value(emailAccountId)});
}

ktl::Error CreateOrUpdateKtlEmailConversationFolder(const KtlEmailConversationFolder& link) {
  auto err = orm::Exec(
      "INSERT INTO ktl_email_conversation_folders (conversation_id, email_account_id, folder_id, latest_time_sent) "
      "VALUES (?, ?, ?, ?) ON CONFLICT (email_account_id, conversation_id, folder_id) "
      // Only a later time is written: the time is a key of three indexes,
      // and a synchronisation stores a folder newest first.
      "DO UPDATE SET latest_time_sent = excluded.latest_time_sent WHERE excluded.latest_time_sent > latest_time_sent",
      {orm::Value(link.ConversationID), orm::Value(link.EmailAccountId), orm::Value(link.FolderId),
       orm::Value(link.LatestTimeSent)});
  if (err) base::logs::Error("KtlEmailConversationFolder creation failed", err.message());
  return err;
}

ktl::Error DeleteKtlEmailConversationFolderByConversationId(int64_t conversationId) {
  return orm::Exec("DELETE FROM ktl_email_conversation_folders WHERE conversation_id = ?", {orm::Value(conversationId)});
}

ktl::Error DeleteKtlEmailConversationFolderByFolderId(int64_t folderId) {
  const char* sql = "DELETE FROM ktl_email_conversation_folders WHERE folder_id = ?";
  base::logs::Info(sql);
  return orm::Exec(sql, {orm::Value(folderId)});
}

void to_json(nlohmann::json& j, const KtlEmailConversation& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, KtlEmailConversation& m) { orm::FromJsonOrThrow(j, m); }
void to_json(nlohmann::json& j, const KtlEmailConversationFolder& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, KtlEmailConversationFolder& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models
