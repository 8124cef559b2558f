#include "models/store/ktl_email.h"

#include "base/logs.h"
#include "orm/db.h"
#include "orm/json.h"
#include "orm/query.h"

namespace models {

namespace {

// The rows that repeat a (folder, UID) pair, all but the one to keep. It runs
// at every start: the pairs are found over the (folder, UID) index alone, and
// only their rows are read.
const char* const kDuplicateUidRows =
    "SELECT e.id FROM email AS e JOIN (SELECT folder_id, unique_identifier FROM email WHERE unique_identifier != '' "
    "GROUP BY folder_id, unique_identifier HAVING COUNT(*) > 1) AS d "
    "ON e.folder_id = d.folder_id AND e.unique_identifier = d.unique_identifier "
    "WHERE e.id != (SELECT k.id FROM email AS k WHERE k.folder_id = e.folder_id AND "
    "k.unique_identifier = e.unique_identifier ORDER BY k.is_downloaded = 1 DESC, k.id LIMIT 1)";

}  // namespace

const orm::Model<KtlEmail>& ModelOf(orm::Tag<KtlEmail>) {
  using M = KtlEmail;
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("ConversationID", &M::ConversationID, {orm::ColumnName("conversation_id"), orm::JsonKey("conversation_id")})
        .Col("Identifier", &M::Identifier, {orm::Size(128), orm::Indexed()})
        .Col("UniqueIdentifier", &M::UniqueIdentifier, {orm::Size(128)})
        .Col("FromEmailAddress", &M::FromEmailAddress, {orm::Size(128)})
        .Col("FromPersonalString", &M::FromPersonalString, {orm::Size(128)})
        .Col("FolderId", &M::FolderId)
        .Col("EmailAccountId", &M::EmailAccountId)
        .Col("TimeSent", &M::TimeSent)
        .Col("ExpiresAt", &M::ExpiresAt)
        .Col("IsRead", &M::IsRead)
        .Col("IsFlagged", &M::IsFlagged)
        .Col("IsDeleted", &M::IsDeleted)
        .Col("IsDraft", &M::IsDraft)
        .Col("IsDownloaded", &M::IsDownloaded)
        .Col("Subject", &M::Subject, {orm::Size(128)})
        .Col("KtlUserId", &M::KtlUserId)
        .Col("MessageId", &M::MessageId, {orm::Size(128)})
        .Col("KtlMessageId", &M::KtlMessageId, {orm::Size(128), orm::Indexed()})
        .Col("ImapSynchId", &M::ImapSynchId)
        .Col("NonKtlStatus", &M::NonKtlStatus, {orm::Size(128)})
        .Col("SynchedWithApi", &M::SynchedWithApi)
        .Col("IsLocal", &M::IsLocal)
        .Col("InReplyToMessageId", &M::InReplyToMessageId, {orm::Size(128)});
    // The copies of a message (in an account, or anywhere), its group updates
    // and the content-row joins.
    m.Index({"MessageId", "EmailAccountId"});
    // UID lookups and the folder's copies.
    m.Index({"FolderId", "UniqueIdentifier"});
    // One row per server message: a folder holds a UID once. Copies the
    // program stored before the server gave them a UID (empty) are many.
    // Databases written before the key may hold a UID twice (runs of one
    // folder that raced); before the key is made, one row of each such pair
    // stays: the one holding the downloaded copy, else the oldest. The
    // others' attachment rows go with them; content, recipients and
    // conversations are shared by Message-ID and stay.
    m.BeforeIndexes(
        "DELETE FROM email_attachment WHERE email_id IN (" + std::string(kDuplicateUidRows) + ")");
    m.BeforeIndexes("DELETE FROM email WHERE id IN (" + std::string(kDuplicateUidRows) + ")");
    m.IndexWhere({"FolderId", "UniqueIdentifier"}, "unique_identifier != ''", true);
    // The stored replies of a message (synchronisation joins their
    // conversation to the message's own when the message lands after them).
    // Partial: a statement repeats its term to use it.
    m.IndexWhere({"EmailAccountId", "InReplyToMessageId"}, "in_reply_to_message_id != ''");
    // A conversation's messages, per folder, newest first.
    m.Index({"ConversationID", "FolderId", "TimeSent"});
    // A folder's messages in time order (lists and neighbours).
    m.Index({"FolderId", "TimeSent"});
    // The account's copies with a Message-ID in time order (the pages of the
    // virtual encrypted folder stop after their rows). Partial, so that only
    // statements repeating its term consider it.
    m.IndexWhere({"EmailAccountId", "TimeSent", "MessageId"}, "message_id != ''");
    // The threading rule's subject match. The subject leads: with the account
    // first, the planner would take this index for any account-wide filter.
    m.ExpressionIndex({"lower(subject)", "EmailAccountId"});
    // The unread, not deleted copies of a folder by account (the unread
    // counts every folder page answers). Partial: it holds the few unread
    // rows only, and a statement must repeat its term to use it; the two
    // marks among the keys let the count read the index alone.
    m.IndexWhere({"FolderId", "EmailAccountId", "MessageId", "IsRead", "IsDeleted"},
                 "is_read = 0 AND is_deleted = 0");
    // A folder's copies counted by user, account and deletion mark in the
    // index alone (the message total of every folder page): through the
    // folder's time index each copy was a table lookup. The user comes second
    // so that the unread count, which does not name the user, keeps the
    // partial index above.
    m.Index({"FolderId", "KtlUserId", "EmailAccountId", "IsDeleted"});
    return m;
  }();
  return model;
}

namespace {

const orm::Model<KtlEmail>& Model() { return ModelOf(orm::Tag<KtlEmail>{}); }

ktl::Result<std::vector<KtlEmail>> SelectEmails(const std::string& where, const std::vector<orm::Value>& binds,
                                                int64_t limit = -1) {
  std::string sql = orm::detail::SelectAll(Model()) + " WHERE " + where + " ORDER BY \"id\"";
  if (limit >= 0) sql += " LIMIT " + std::to_string(limit);
  auto rows = orm::Query(sql, binds);
  if (!rows.ok()) return rows.err;
  std::vector<KtlEmail> out;
  out.reserve(rows.value.size());
  for (auto& r : rows.value) out.push_back(orm::detail::FromRow(Model(), std::move(r)));
  return out;
}

ktl::Result<KtlEmail> FirstEmail(const std::string& where, const std::vector<orm::Value>& binds) {
  auto rows = SelectEmails(where, binds, 1);
  if (!rows.ok()) return rows.err;
  if (rows.value.empty()) return orm::ErrNoRows();
  return rows.value.front();
}

// Copies without a Message-ID are never grouped together: each forms its own
// group (a negative row id never equals a text).
const char* const kMessageIdGroup = "CASE WHEN \"message_id\" = '' THEN -\"id\" ELSE \"message_id\" END";

}  // namespace

ktl::Result<int64_t> AddKtlEmail(KtlEmail& m) { return orm::Insert(m); }

ktl::Result<KtlEmail> GetKtlEmailById(int64_t id) { return orm::GetById<KtlEmail>(id); }

ktl::Error UpdateKtlEmailById(const KtlEmail& m) { return orm::UpdateById(m); }

ktl::Error UpdateKtlEmailColumnsById(const KtlEmail& m, const std::vector<std::string>& columns) {
  if (columns.empty()) return ktl::Error("no column to update");
  return orm::UpdateColumnsById(m, columns);
}

ktl::Result<KtlEmail> GetKtlEmailByIdentifier(const std::string& identifier) {
  if (identifier.empty()) return orm::ErrNoRows();
  return FirstEmail("\"identifier\" = ?", {orm::Value(identifier)});
}

ktl::Result<KtlEmail> GetKtlEmailByKtlMessageId(const std::string& ktlMessageId) {
  if (ktlMessageId.empty()) return orm::ErrNoRows();
  return FirstEmail("\"ktl_message_id\" = ?", {orm::Value(ktlMessageId)});
}

ktl::Result<KtlEmail> GetKtlEmailByUquieuId(int64_t emailAccountId, const std::string& uid, int64_t folderId) {
  return FirstEmail("\"folder_id\" = ? AND \"unique_identifier\" = ? AND \"email_account_id\" = ?",
                    {orm::Value(folderId), orm::Value(uid), orm::Value(emailAccountId)});
}

ktl::Result<KtlEmail> GetKtlEmailByMessageId(int64_t emailAccountId, const std::string& messageId) {
  if (messageId.empty()) return orm::ErrNoRows();
  return FirstEmail("\"email_account_id\" = ? AND \"message_id\" = ?",
                    {orm::Value(emailAccountId), orm::Value(messageId)});
}

ktl::Result<orm::List<KtlEmail>> GetAllKtlEmail(const EmailQuery& query, const std::vector<std::string>& fields,
                                                const std::vector<std::string>& groupby,
                                                const std::vector<std::string>& sortby,
                                                const std::vector<std::string>& order, int64_t offset, int64_t limit,
                                                const std::optional<orm::Condition>& extra) {
  const auto& def = Model().Def();
  orm::ListArgs args;
  args.query = query;
  args.fields = fields;
  args.sortby = sortby;
  args.order = order;
  auto plan = orm::PlanList(def, args);
  if (!plan.ok()) return plan.err;

  std::vector<orm::Value> binds(plan.value.binds.begin(),
                                plan.value.binds.begin() + static_cast<long>(plan.value.whereBinds));
  std::string where = plan.value.where;
  if (extra) {
    // The extra condition narrows the filters; it never replaces them.
    auto cond = orm::CompileCondition(def, *extra);
    if (!cond.ok()) return cond.err;
    where = where.empty() ? cond.value.sql : "(" + where + ") AND " + cond.value.sql;
    binds.insert(binds.end(), cond.value.binds.begin(), cond.value.binds.end());
  }
  std::string group;
  for (const auto& g : groupby) {
    const orm::ColumnDef* c = def.Find(g);
    if (!c) return ktl::Error("Error: unknown group-by field '" + g + "'");
    group += (group.empty() ? "" : ", ") + (c->name == "message_id" ? std::string(kMessageIdGroup) : orm::QuoteIdent(c->name));
  }

  std::string sql = "SELECT ";
  for (size_t i = 0; i < plan.value.columns.size(); ++i)
    sql += (i ? ", " : "") + orm::QuoteIdent(def.columns[static_cast<size_t>(plan.value.columns[i])].name);
  sql += " FROM \"email\"";
  if (!where.empty()) sql += " WHERE " + where;
  if (!group.empty()) sql += " GROUP BY " + group;
  if (!plan.value.orderBy.empty()) sql += " ORDER BY " + plan.value.orderBy;
  sql += " LIMIT ? OFFSET ?";
  binds.push_back(orm::Value(limit == 0 ? orm::kDefaultRowLimit : (limit < 0 ? int64_t(-1) : limit)));
  // Exactly -1 means no window at all, so the offset does not apply either.
  binds.push_back(orm::Value(offset > 0 && limit != -1 ? offset : int64_t(0)));

  auto rows = orm::Query(sql, binds);
  if (!rows.ok()) return rows.err;
  orm::List<KtlEmail> out;
  out.projected = !plan.value.names.empty();
  for (const auto& row : rows.value) {
    if (out.projected) {
      nlohmann::json obj = nlohmann::json::object();
      for (size_t i = 0; i < row.size(); ++i)
        obj[plan.value.names[i]] = orm::ValueToJson(def.columns[static_cast<size_t>(plan.value.columns[i])], row[i]);
      out.maps.push_back(std::move(obj));
    } else {
      out.rows.push_back(orm::detail::FromRow(Model(), row));
    }
  }
  return out;
}

ktl::Result<int64_t> GetAllKtlEmailTotal(const EmailQuery& query) {
  orm::ListArgs args;
  args.query = query;
  auto plan = orm::PlanList(Model().Def(), args);
  if (!plan.ok()) return plan.err;
  std::vector<orm::Value> binds(plan.value.binds.begin(),
                                plan.value.binds.begin() + static_cast<long>(plan.value.whereBinds));
  std::string sql = "SELECT COUNT(*) FROM \"email\"";
  if (!plan.value.where.empty()) sql += " WHERE " + plan.value.where;
  auto rows = orm::Query(sql, binds);
  if (!rows.ok()) return rows.err;
  return orm::detail::ToInt(rows.value.at(0).at(0));
}

uint32_t GetKtlEmailMaxUid(int64_t emailAccountId, int64_t folderId) {
  // UIDs are 32-bit: a stored text outside that range is not a UID.
  auto rows = orm::Query(
      "SELECT MAX(CASE WHEN CAST(unique_identifier AS INT) BETWEEN 0 AND 4294967295 "
      "THEN CAST(unique_identifier AS INT) ELSE 0 END) AS max_uid FROM email WHERE folder_id = ? AND email_account_id = ?",
      {orm::Value(folderId), orm::Value(emailAccountId)});
  if (!rows.ok() || rows.value.empty()) return 0;
  return static_cast<uint32_t>(orm::detail::ToInt(rows.value[0][0]));
}

ktl::Result<std::vector<KtlEmail>> GetKtlEmailSiblings(const KtlEmail& copy) {
  if (copy.MessageId.empty()) return std::vector<KtlEmail>{};
  return SelectEmails("\"email_account_id\" = ? AND \"message_id\" = ? AND \"id\" != ?",
                      {orm::Value(copy.EmailAccountId), orm::Value(copy.MessageId), orm::Value(copy.Id)});
}

ktl::Error DeleteKtlEmail(const KtlEmail& copy) {
  return orm::Transaction([&]() -> ktl::Error {
    // The stored row decides, not the caller's possibly stale record.
    auto stored = GetKtlEmailById(copy.Id);
    if (!stored.ok()) return stored.err;
    const KtlEmail& e = stored.value;
    auto step = [](const char* what, ktl::Error err) {
      if (err) base::logs::Error("DeleteKtlEmail", what, err.message());
      return err;
    };
    if (e.MessageId.empty()) {
      if (auto err = step("email_attachment", orm::Exec("DELETE FROM email_attachment WHERE email_id = ?",
                                                        {orm::Value(e.Id)})))
        return err;
    } else {
      // The copy's rows, and the rows of its Message-ID that belong to no copy
      // in another account (that account still shows them).
      if (auto err = step("email_attachment",
                          orm::Exec("DELETE FROM email_attachment WHERE email_id = ? OR (message_id = ? AND NOT EXISTS "
                                    "(SELECT 1 FROM email AS holder WHERE holder.id = email_attachment.email_id AND "
                                    "holder.email_account_id != ?))",
                                    {orm::Value(e.Id), orm::Value(e.MessageId), orm::Value(e.EmailAccountId)})))
        return err;
      // Recipient rows carry no account: they go with the last copy anywhere.
      if (auto err = step("recipient_email",
                          orm::Exec("DELETE FROM recipient_email WHERE message_id = ? AND NOT EXISTS "
                                    "(SELECT 1 FROM email WHERE message_id = ? AND id != ?)",
                                    {orm::Value(e.MessageId), orm::Value(e.MessageId), orm::Value(e.Id)})))
        return err;
    }
    if (auto err = step("email_meta", orm::Exec("DELETE FROM email_meta WHERE email_id = ?", {orm::Value(e.Id)})))
      return err;
    auto n = orm::DeleteById<KtlEmail>(e.Id);
    return n.err;
  });
}

ktl::Error DeleteKtlEmailWithoutCommonData(int64_t id) {
  return orm::Transaction([&]() -> ktl::Error {
    auto stored = GetKtlEmailById(id);
    if (!stored.ok()) return stored.err;
    if (auto err = orm::Exec("DELETE FROM email_meta WHERE email_id = ?", {orm::Value(id)})) {
      base::logs::Error("DeleteKtlEmailWithoutCommonData email_meta", err.message());
      return err;
    }
    return orm::DeleteById<KtlEmail>(id).err;
  });
}

void to_json(nlohmann::json& j, const KtlEmail& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, KtlEmail& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models
