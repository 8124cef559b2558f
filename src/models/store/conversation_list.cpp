/*
 * Builds the conversation list of a folder, with its totals, newest messages and summary flags. A
 * list runs in two steps: PageRows reads one page of folder links joined with their conversations,
 * then NewestByConversation fetches the newest messages for the whole page in one query, and
 * CopyKtlEmailData merges the two. Filters come as an EmailQuery; their values are bound, and sort
 * names are translated through a fixed list. SQL text and binds grow side by side, so a new
 * placeholder needs its bind at the same position.
 */
#include "models/store/conversation_list.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include "base/logs.h"
#include "models/store/store_ports.h"
#include "orm/db.h"
#include "orm/json.h"
#include "orm/query.h"
#include "orm/rows.h"

namespace models {

// Built once, on the first call. PageRows fills only six of these columns, the first five and the
// account id; the rest get their values from CopyKtlEmailData, so a message column added here
// needs a line there too.
const orm::Model<KtlEmailConversationListItem>& ModelOf(orm::Tag<KtlEmailConversationListItem>) {
  using M = KtlEmailConversationListItem;
  static const orm::Model<M> model = [] {
    orm::Model<M> m("ktl_email_conversation_list_item");
    m.Col("ConversationDbId", &M::ConversationDbId)
        .Col("ConversationIdentifier", &M::ConversationIdentifier)
        .Col("NumMessages", &M::NumMessages)
        .Col("ConversationSubject", &M::ConversationSubject)
        .Col("LatestTimeSent", &M::LatestTimeSent)
        .Col("Id", &M::Id)
        .Col("ConversationID", &M::ConversationID, {orm::ColumnName("conversation_id")})
        .Col("Identifier", &M::Identifier)
        .Col("UniqueIdentifier", &M::UniqueIdentifier)
        .Col("FolderId", &M::FolderId)
        .Col("EmailAccountId", &M::EmailAccountId)
        .Col("TimeSent", &M::TimeSent)
        .Col("ExpiresAt", &M::ExpiresAt)
        .Col("IsRead", &M::IsRead)
        .Col("IsFlagged", &M::IsFlagged)
        .Col("IsDeleted", &M::IsDeleted)
        .Col("IsDraft", &M::IsDraft)
        .Col("IsDownloaded", &M::IsDownloaded)
        .Col("Subject", &M::Subject)
        .Col("KtlUserId", &M::KtlUserId)
        .Col("MessageId", &M::MessageId)
        .Col("KtlMessageId", &M::KtlMessageId)
        .Col("ImapSynchId", &M::ImapSynchId)
        .Col("NonKtlStatus", &M::NonKtlStatus)
        .Col("SynchedWithApi", &M::SynchedWithApi)
        .Col("IsLocal", &M::IsLocal)
        .Col("InReplyToMessageId", &M::InReplyToMessageId);
    return m;
  }();
  return model;
}

void to_json(nlohmann::json& j, const KtlEmailConversationListItem& m) { j = orm::ToJson(m); }

void to_json(nlohmann::json& j, const KtlEmailConversationListItemMeta& m) {
  j = nlohmann::json{{"has_attachments", m.HasAttachments}, {"is_locked", m.IsLocked},
                     {"is_verified", m.IsVerified},         {"is_signed", m.IsSigned},
                     {"num_messages", m.NumMessages},       {"num_messages_trashed", m.NumMessagesTrashed},
                     {"is_read", m.IsRead},                 {"is_flagged", m.IsFlagged},
                     {"is_draft", m.IsDraft},               {"has_uid", m.HasUid}};
}

// Returns a merged copy and leaves this row unchanged: the conversation's database id, identifier,
// message count, subject and latest time stay, and the message's values replace everything else,
// the account id included.
KtlEmailConversationListItem KtlEmailConversationListItem::CopyKtlEmailData(const KtlEmail& e) const {
  KtlEmailConversationListItem out = *this;
  out.Id = e.Id;
  out.ConversationID = e.ConversationID;
  out.Identifier = e.Identifier;
  out.UniqueIdentifier = e.UniqueIdentifier;
  out.FolderId = e.FolderId;
  out.EmailAccountId = e.EmailAccountId;
  out.TimeSent = e.TimeSent;
  out.ExpiresAt = e.ExpiresAt;
  out.IsRead = e.IsRead;
  out.IsFlagged = e.IsFlagged;
  out.IsDeleted = e.IsDeleted;
  out.IsDraft = e.IsDraft;
  out.IsDownloaded = e.IsDownloaded;
  out.Subject = e.Subject;
  out.KtlUserId = e.KtlUserId;
  out.MessageId = e.MessageId;
  out.KtlMessageId = e.KtlMessageId;
  out.ImapSynchId = e.ImapSynchId;
  out.NonKtlStatus = e.NonKtlStatus;
  out.SynchedWithApi = e.SynchedWithApi;
  out.IsLocal = e.IsLocal;
  out.InReplyToMessageId = e.InReplyToMessageId;
  return out;
}

namespace detail {

std::optional<int64_t> QueryInt(const EmailQuery& query, const std::string& key) {
  auto it = query.find(key);
  if (it == query.end() || it->second.is_null()) return std::nullopt;
  const auto& v = it->second;
  // This test has to come first: is_number_integer is true for unsigned numbers as well, and
  // reading one above the signed range as int64_t would change its value.
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
    return std::numeric_limits<int64_t>::min();
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // Only a whole number in range names a row; 1.5 is no id (and no cast of
    // a number beyond the 64-bit range is made).
    double d = v.get<double>();
    // The bounds lie just inside the 64-bit limit of about 9.223e18, so the cast is defined; NaN
    // fails the equality and infinity fails the range.
    if (d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
    return std::numeric_limits<int64_t>::min();
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    orm::ColumnDef integer;
    integer.type = orm::ColumnType::Integer;
    auto bound = orm::ValueFromJson(integer, v, key);
    if (bound.ok()) return orm::detail::ToInt(bound.value);
  }
  // Present but not a number: it matches nothing.
  return std::numeric_limits<int64_t>::min();
}

// A wrong type is an error here, unlike in QueryInt. An empty string counts as given, so an empty
// search term still adds the search condition.
ktl::Result<std::optional<std::string>> QueryText(const EmailQuery& query, const std::string& key) {
  auto it = query.find(key);
  if (it == query.end() || it->second.is_null()) return std::optional<std::string>();
  if (!it->second.is_string()) return ktl::Error(ktl::ErrorKind::BadInput, "Error: invalid value for '" + key + "'");
  return std::optional<std::string>(it->second.get<std::string>());
}

// Field names cannot be bound, so each is looked up in keys and only the SQL text held there is
// used. For latest_time_sent with desc, PageRows gets "l.latest_time_sent DESC, l.conversation_id
// DESC"; with no sort fields it gets "l.conversation_id ASC".
ktl::Result<std::string> OrderBy(const std::vector<std::string>& sortby, const std::vector<std::string>& order,
                                 const std::vector<std::pair<std::string, std::string>>& keys,
                                 const std::string& tieBreak) {
  if (sortby.size() != order.size()) return ktl::Error(ktl::ErrorKind::BadInput, orm::kErrOrderSize);
  std::string out;
  std::string lastDir = "ASC";
  for (size_t i = 0; i < sortby.size(); ++i) {
    if (order[i] != "asc" && order[i] != "desc") return ktl::Error(ktl::ErrorKind::BadInput, orm::kErrInvalidOrder);
    auto key = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == sortby[i]; });
    if (key == keys.end())
      return ktl::Error(ktl::ErrorKind::BadInput, "Error: unknown sort field '" + sortby[i] + "'");
    lastDir = order[i] == "desc" ? "DESC" : "ASC";
    out += (out.empty() ? "" : ", ") + key->second + " " + lastDir;
  }
  // The tie-break gives rows with equal sort values a fixed order; without it, pages cut by offset
  // could repeat or miss such rows.
  return out + (out.empty() ? "" : ", ") + tieBreak + " " + lastDir;
}

// A search only reaches conversations that still have a message in the
// folder, whichever of the three patterns matches: a stale link is neither
// counted nor listed nor a neighbour under a search.
const char* const kConversationSearchSql =
    " AND EXISTS (SELECT 1 FROM email AS s WHERE s.conversation_id = l.conversation_id AND s.folder_id = l.folder_id "
    "AND (c.subject LIKE ? ESCAPE '\\' OR s.from_personal_string LIKE ? ESCAPE '\\' OR s.from_email_address LIKE ? "
    "ESCAPE '\\'))";

// Matches the term anywhere, as used for the subject; PrefixPattern matches only at the start, as
// used for sender name and address. The term is escaped first, so its own wildcards count as plain
// characters.
std::string ContainsPattern(const std::string& term) { return "%" + orm::EscapeLike(term) + "%"; }
std::string PrefixPattern(const std::string& term) { return orm::EscapeLike(term) + "%"; }

// Appends the condition with its three binds in the order of its marks: subject, sender name,
// sender address. The query must already use the aliases l and c, and the binds of all earlier
// marks must be in place.
void AddConversationSearch(const std::string& term, std::string& sql, std::vector<orm::Value>& binds) {
  sql += kConversationSearchSql;
  binds.emplace_back(ContainsPattern(term));
  binds.emplace_back(PrefixPattern(term));
  binds.emplace_back(PrefixPattern(term));
}

std::string EmailColumns(const std::string& alias) {
  std::string sql;
  const auto& cols = ModelOf(orm::Tag<KtlEmail>{}).Def().columns;
  for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + alias + "." + orm::QuoteIdent(cols[i].name);
  return sql;
}

}  // namespace detail

namespace {

using detail::QueryInt;
using detail::QueryText;
using Clock = std::chrono::steady_clock;

// NULL equals nothing in SQL, so a missing filter yields no rows rather than all rows.
orm::Value IntOrNull(const std::optional<int64_t>& v) { return v ? orm::Value(*v) : orm::Value(); }

// Cuts to a tenth without rounding: 12,387 microseconds give 12, then 387 / 100 = 3, so "12.3ms".
std::string Took(Clock::time_point since) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count();
  return std::to_string(us / 1000) + "." + std::to_string(us % 1000 / 100) + "ms";
}


// A page of links in the folder's time order (conversation fields only).
ktl::Result<std::vector<KtlEmailConversationListItem>> PageRows(const EmailQuery& query,
                                                                const std::vector<std::string>& sortby,
                                                                const std::vector<std::string>& order,
                                                                int64_t offset, int64_t limit, bool withMessage) {
  auto term = QueryText(query, "Subject__contains");
  if (!term.ok()) return term.err;
  // Here ConversationId is the conversation's text identifier, not its row id, so a number under
  // this key is refused as bad input.
  auto identifier = QueryText(query, "ConversationId");
  if (!identifier.ok()) return identifier.err;
  auto orderBy = detail::OrderBy(
      sortby, order,
      {{"latest_time_sent", "l.latest_time_sent"},
       {"time_sent",
        "(SELECT MAX(e.time_sent) FROM email AS e WHERE e.conversation_id = l.conversation_id AND e.folder_id = l.folder_id)"}},
      "l.conversation_id");
  if (!orderBy.ok()) return orderBy.err;

  std::string sql =
      "SELECT c.id AS conversation_db_id, c.conversation_id AS conversation_identifier, c.num_messages, "
      "c.subject AS conversation_subject, l.latest_time_sent, c.email_account_id "
      "FROM ktl_email_conversation_folders AS l CROSS JOIN ktl_email_conversations AS c ON (c.id = l.conversation_id) "
      "WHERE l.folder_id = ? AND c.email_account_id = ?";
  std::vector<orm::Value> binds{IntOrNull(QueryInt(query, "FolderId")), IntOrNull(QueryInt(query, "EmailAccountId"))};
  // Filtering in the query, before LIMIT, keeps a page full; dropping conversations without a
  // message afterwards would leave it short.
  if (withMessage)
    sql += " AND EXISTS (SELECT 1 FROM email AS m WHERE m.conversation_id = l.conversation_id AND m.folder_id = l.folder_id)";
  if (identifier.value) {
    sql += " AND c.conversation_id = ?";
    binds.emplace_back(*identifier.value);
  }
  if (term.value) detail::AddConversationSearch(*term.value, sql, binds);
  // With LIMIT ?, ? the offset comes first and the row count second, so the two binds below keep
  // that order; a negative offset becomes 0.
  sql += " ORDER BY " + orderBy.value + " LIMIT ?, ?";
  binds.emplace_back(offset > 0 ? offset : int64_t(0));
  binds.emplace_back(limit);
  auto rows = orm::QueryRecords<KtlEmailConversationListItem>(sql, binds);
  if (!rows.ok()) base::logs::Error("KtlEmailConversationListItem err", rows.err.message());
  return rows;
}

// The newest message of each conversation of the page, by conversation.
ktl::Result<std::map<int64_t, KtlEmail>> NewestByConversation(int64_t account, int64_t folder,
                                                               const std::vector<KtlEmailConversationListItem>& page) {
  std::vector<int64_t> ids;
  for (const auto& row : page) ids.push_back(row.ConversationDbId);
  auto newest = GetLatestConversationsKtlEmail(account, folder, ids);
  if (!newest.ok()) return newest.err;
  std::map<int64_t, KtlEmail> out;
  // Messages that share the newest time arrive in rising Id order, so the one with the highest Id
  // stays. A conversation without a message in the folder gets no entry, and callers must check
  // for that.
  for (auto& e : newest.value) out[e.ConversationID] = std::move(e);  // a later row replaces an earlier one
  return out;
}

}  // namespace

ktl::Result<int64_t> GetAllKtlEmailConversationTotal(const EmailQuery& query) {
  auto term = QueryText(query, "Subject__contains");
  if (!term.ok()) return term.err;
  std::vector<orm::Value> binds{IntOrNull(QueryInt(query, "FolderId")), IntOrNull(QueryInt(query, "EmailAccountId"))};
  // Without a search the links alone answer: a link carries its
  // conversation's account, and a conversation goes with its links. Counted
  // through the conversation rows, a folder of 10,000 conversations took one
  // row lookup each (an encrypted-folder page, which counts every folder it
  // shows, 31 ms at 100,000 messages).
  std::string sql =
      term.value ? "SELECT COUNT(*) AS total FROM ktl_email_conversation_folders AS l "
                   "CROSS JOIN ktl_email_conversations AS c ON (c.id = l.conversation_id) "
                   "WHERE l.folder_id = ? AND c.email_account_id = ?"
                 : "SELECT COUNT(*) AS total FROM ktl_email_conversation_folders AS l "
                   "WHERE l.folder_id = ? AND l.email_account_id = ?";
  if (term.value) detail::AddConversationSearch(*term.value, sql, binds);
  auto rows = orm::Query(sql, binds);
  if (!rows.ok()) return rows.err;
  // COUNT without GROUP BY gives exactly one row, even for an empty folder, so at(0) has something
  // to read.
  return orm::detail::ToInt(rows.value.at(0).at(0));
}

ktl::Result<std::vector<KtlEmailConversationListItem>> GetAllKtlEmailConversationItems(
    const EmailQuery& query, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit, bool withMessage) {
  auto page = PageRows(query, sortby, order, offset, limit, withMessage);
  if (!page.ok() || !withMessage || page.value.empty()) return page;
  // The fallback 0 is not reached: a missing folder or account is bound as NULL in PageRows, which
  // leaves the page empty and returns above.
  auto newest = NewestByConversation(QueryInt(query, "EmailAccountId").value_or(0),
                                     QueryInt(query, "FolderId").value_or(0), page.value);
  if (!newest.ok()) return newest.err;
  std::vector<KtlEmailConversationListItem> out;
  for (const auto& row : page.value) {
    auto it = newest.value.find(row.ConversationDbId);
    if (it != newest.value.end()) out.push_back(row.CopyKtlEmailData(it->second));
  }
  return out;
}

ktl::Result<std::vector<nlohmann::json>> GetAllFormattedKtlEmailConversation(
    const EmailQuery& query, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit, const EmailFolder& folder, uint32_t folderCount, bool withMessage) {
  auto start = Clock::now();
  auto page = PageRows(query, sortby, order, offset, limit, withMessage);
  base::logs::Info("GetAllKtlEmailConversationItems took", Took(start));
  std::vector<nlohmann::json> out;
  // An empty list answers both an empty page and a failed one, so callers cannot tell them apart;
  // a failure to read the newest messages is returned as an error.
  if (!page.ok() || page.value.empty()) return out;

  start = Clock::now();
  // Account and folder come from the folder argument here, not from the query, so the caller has
  // to pass the folder the query names.
  auto newest = NewestByConversation(folder.FolderEmailAccountId, folder.Id, page.value);
  if (!newest.ok()) {
    base::logs::Error("GetLatestConversationsKtlEmail error", newest.err.message());
    return newest.err;
  }
  base::logs::Info("GetLatestConversationsKtlEmail took", Took(start));
  for (const auto& row : page.value) {
    start = Clock::now();
    auto it = newest.value.find(row.ConversationDbId);
    if (it == newest.value.end() || it->second.Id <= 0) {
      base::logs::Error("GetLatestConversationKtlEmail error for", row.ConversationDbId);
      continue;
    }
    auto formatted = ports::FormatKtlEmailConversation(row.CopyKtlEmailData(it->second), folder, folderCount);
    if (formatted.ok()) out.push_back(std::move(formatted.value));
    else base::logs::Error("FormatKtlEmailConversation error", row.ConversationDbId, formatted.err.message());
    base::logs::Info("FormatKtlEmailConversation took", Took(start));
  }
  return out;
}

ktl::Result<std::vector<KtlEmail>> GetLatestConversationsKtlEmail(int64_t account, int64_t folder,
                                                                  const std::vector<int64_t>& conversationIds) {
  // With no ids the VALUES list below would be empty, which is not valid SQL.
  if (conversationIds.empty()) return std::vector<KtlEmail>{};
  std::string values;
  std::vector<orm::Value> binds;
  // Ids {4, 9} give "(?), (?)" and binds 4, 9; the folder twice and the account follow, in the
  // order their marks appear in the text.
  for (int64_t id : conversationIds) {
    values += values.empty() ? "(?)" : ", (?)";
    binds.emplace_back(id);
  }
  binds.emplace_back(folder);
  binds.emplace_back(folder);
  binds.emplace_back(account);
  // Per conversation: its newest time in the folder, the last entry of the
  // (conversation, folder, time) index, then the messages at that time. (A
  // conversation belongs to one account; the account is tested on the rows.)
  auto rows = orm::QueryRecords<KtlEmail>(
      "WITH ids(cid) AS (VALUES " + values + ") SELECT " + detail::EmailColumns("latest_email") +
          " FROM ids CROSS JOIN email AS latest_email ON (latest_email.conversation_id = ids.cid AND "
          "latest_email.folder_id = ? AND latest_email.time_sent = (SELECT MAX(e.time_sent) FROM email AS e "
          "WHERE e.conversation_id = ids.cid AND e.folder_id = ?)) WHERE latest_email.email_account_id = ?",
      binds);
  if (!rows.ok()) return rows.err;
  // Several messages can share a conversation's newest time. Rising Id order is what
  // NewestByConversation and GetLatestConversationKtlEmail rely on to settle on the highest Id.
  std::sort(rows.value.begin(), rows.value.end(), [](const KtlEmail& a, const KtlEmail& b) { return a.Id < b.Id; });
  return rows;
}

ktl::Result<KtlEmail> GetLatestConversationKtlEmail(int64_t account, int64_t conversation, int64_t folder) {
  base::logs::Info("GetLatestConversationKtlEmail..");
  auto rows = GetLatestConversationsKtlEmail(account, folder, {conversation});
  if (!rows.ok()) return rows.err;
  if (rows.value.empty()) return orm::ErrNoRows();
  return rows.value.back();
}

ktl::Result<KtlEmailConversationListItemMeta> GetKtlEmailConversationMeta(int64_t account, int64_t conversation) {
  // One copy per Message-ID of the conversation (any folder, deleted copies
  // included) with its content row's state and its folder's type; and each
  // copy without a Message-ID, a message of its own whose content row cannot
  // be told apart from the others', with its own state only.
  auto rows = orm::Query(
      "SELECT email.unique_identifier, email.is_read, email.is_flagged, email.is_draft, folder.folder_type, "
      "ktl_email_data.has_attachments, ktl_email_data.encrypted_data_file_name, ktl_email_data.is_verified, "
      "ktl_email_data.is_signed FROM email "
      "CROSS JOIN ktl_email_data ON (ktl_email_data.message_id = email.message_id AND ktl_email_data.email_account_id = ?) "
      "LEFT JOIN folder ON (folder.id = email.folder_id) "
      "WHERE email.conversation_id = ? AND email.email_account_id = ? AND email.message_id != '' "
      "GROUP BY email.message_id "
      "UNION ALL SELECT email.unique_identifier, email.is_read, email.is_flagged, email.is_draft, folder.folder_type, "
      "0, '', 0, 0 FROM email LEFT JOIN folder ON (folder.id = email.folder_id) "
      "WHERE email.conversation_id = ? AND email.email_account_id = ? AND email.message_id = ''",
      {orm::Value(account), orm::Value(conversation), orm::Value(account), orm::Value(conversation),
       orm::Value(account)});
  if (!rows.ok()) {
    base::logs::Error("GetKtlEmailConversationMeta(" + std::to_string(account) + ", " + std::to_string(conversation) + ")",
                      "err", rows.err.message());
    return rows.err;
  }
  using orm::detail::ToInt;
  using orm::detail::ToText;
  KtlEmailConversationListItemMeta meta;
  // Cells are read by position, so both halves of the UNION must keep the same nine columns.
  // HasUid and IsRead are only cleared here and the other flags only set: one unread copy makes
  // the conversation unread, one flagged copy makes it flagged. With no rows, the defaults of the
  // meta type stand.
  for (const auto& r : rows.value) {
    if (ToText(r[0]).empty()) meta.HasUid = 0;
    if (ToInt(r[1]) == 0) meta.IsRead = 0;
    if (ToInt(r[2]) == 1) meta.IsFlagged = 1;
    if (ToInt(r[3]) == 1) meta.IsDraft = 1;
    if (ToText(r[4]) == "trash") ++meta.NumMessagesTrashed;
    if (ToInt(r[5]) == 1) meta.HasAttachments = 1;
    if (!ToText(r[6]).empty()) meta.IsLocked = 1;
    if (ToInt(r[7]) == 1) meta.IsVerified = 1;
    if (ToInt(r[8]) == 1) meta.IsSigned = 1;
  }
  // Each row is one message. A message whose Message-ID has no content row drops out of the join,
  // so this count can be lower than that of GetConversationNumMessages.
  meta.NumMessages = static_cast<int64_t>(rows.value.size());
  return meta;
}

// Counts conversations at or before the given time that are not excluded. As <= takes in the time
// itself, conversations already shown at that time belong in excluded: with 4 and 9 shown, {4, 9}
// leaves only the others. Without LatestTimeSent the bound NULL matches nothing and the count is
// 0.
ktl::Result<int64_t> GetKtlEmailConversationsNextCount(const EmailQuery& query, const std::vector<int64_t>& excluded) {
  std::string sql =
      "SELECT COUNT(*) AS total FROM ktl_email_conversation_folders WHERE folder_id = ? AND email_account_id = ? "
      "AND latest_time_sent <= ?";  // the (folder, account, time) index, not the account's
  std::vector<orm::Value> binds{IntOrNull(QueryInt(query, "FolderId")), IntOrNull(QueryInt(query, "EmailAccountId")),
                                IntOrNull(QueryInt(query, "LatestTimeSent"))};
  if (!excluded.empty()) {
    std::string marks;
    for (int64_t id : excluded) {
      marks += marks.empty() ? "?" : ", ?";
      binds.emplace_back(id);
    }
    sql += " AND conversation_id NOT IN (" + marks + ")";
  }
  auto rows = orm::Query(sql, binds);
  if (!rows.ok()) return rows.err;
  return orm::detail::ToInt(rows.value.at(0).at(0));
}

// Copies that share a Message-ID count once and each message without one counts by itself, because
// NULLIF turns '' into NULL, which COUNT skips. For a, a, b, '', '' that is 2 + 2 = 4. A failed
// query also answers 0.
int64_t GetConversationNumMessages(int64_t conversationId) {
  auto rows = orm::Query(
      "SELECT COUNT(DISTINCT NULLIF(message_id, '')) + COUNT(*) FILTER (WHERE message_id = '') AS total "
      "FROM email WHERE conversation_id = ?",
      {orm::Value(conversationId)});
  if (!rows.ok() || rows.value.empty()) return 0;
  return orm::detail::ToInt(rows.value[0][0]);
}

// Removes the links to folders that no longer hold a message of the conversation, so it belongs
// after the messages have been moved or deleted. If none are left, the subquery is empty and all
// the conversation's links go.
ktl::Error DeleteEmptyConversationFolders(int64_t conversationId) {
  return orm::Exec(
      "DELETE FROM ktl_email_conversation_folders WHERE conversation_id = ? AND folder_id NOT IN "
      "(SELECT folder_id FROM email WHERE conversation_id = ?)",
      {orm::Value(conversationId), orm::Value(conversationId)});
}

}  // namespace models
