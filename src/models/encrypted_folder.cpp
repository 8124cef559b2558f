/*
 * Lists, formats and counts the encrypted mail of one account, by message and by conversation. The
 * statements start from the ktl_email_data rows that name an encrypted file and join outwards to
 * the copies in email, then to folders or conversations. Each function checks its text filters
 * before any SQL runs, then grows the statement and its binds side by side, so the order of the
 * binds must follow the order of the question marks. The formatted lists pass each row with its
 * folder to a formatter port.
 */
#include "models/encrypted_folder.h"

#include <map>

#include "base/logs.h"
#include "models/store_ports.h"
#include "orm/db.h"
#include "orm/rows.h"

namespace models {

namespace {

using detail::QueryInt;
using detail::QueryText;

// An absent filter is bound as NULL, and in SQL a comparison with NULL is not true. A query
// without EmailAccountId therefore selects nothing instead of the mail of every account.
orm::Value IntOrNull(const std::optional<int64_t>& v) { return v ? orm::Value(*v) : orm::Value(); }

// The stored-encrypted copies of the account and user: content rows through
// their partial index, then their copies, outside drafts and trash, not deleted.
const char* const kEncryptedCopies =
    " FROM ktl_email_data CROSS JOIN email ON (email.message_id = ktl_email_data.message_id AND "
    "email.email_account_id = ?) CROSS JOIN folder ON (folder.id = email.folder_id) "
    "WHERE ktl_email_data.email_account_id = ? AND ktl_email_data.encrypted_data_file_name != '' "
    "AND ktl_email_data.message_id != '' AND email.ktl_user_id = ? AND email.is_deleted = 0 "
    "AND folder.folder_type NOT IN ('drafts', 'trash')";

// Text for the log only: the statement keeps its question marks and the values follow in brackets,
// so binds 5, 5 and 7 end the line with "[5 5 7]".
std::string Described(const std::string& sql, const std::vector<orm::Value>& binds) {
  std::string out = sql + " [";
  for (size_t i = 0; i < binds.size(); ++i) out += (i ? " " : "") + orm::detail::ToText(binds[i]);
  return out + "]";
}

// Folder rows read once per call; a folder that cannot be read is remembered as missing.
class FolderCache {
 public:
  // The pointer leads into the map and lives as long as the cache. Inserting into a std::map moves
  // no existing entry, so pointers handed out earlier stay valid. Null means the folder could not
  // be read.
  const EmailFolder* Get(int64_t id) {
    auto it = folders_.find(id);
    if (it == folders_.end()) {
      auto folder = GetEmailFolderById(id);
      if (!folder.ok()) base::logs::Error("GetEmailFolderById", id, folder.err.message());
      // A failure is stored as an empty optional, so a page with ten rows of one unreadable folder
      // runs the lookup and logs the error once, not ten times.
      it = folders_.emplace(id, folder.ok() ? std::optional<EmailFolder>(folder.value) : std::nullopt).first;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  // A missing key means the folder was not asked for yet; a key with an empty optional means that
  // the lookup failed.
  std::map<int64_t, std::optional<EmailFolder>> folders_;
};

}  // namespace

// Only a refused filter, a refused sort or a failed statement makes the call fail. A row whose
// folder or formatting fails is logged and left out, so with a limit of 20 and one such row the
// caller gets 19 entries; a short page does not prove that the list has ended.
ktl::Result<std::vector<nlohmann::json>> GetAllFormattedEncryptedKtlEmail(const EmailQuery& query,
                                                                          const std::vector<std::string>& sortby,
                                                                          const std::vector<std::string>& order,
                                                                          int64_t offset, int64_t limit) {
  // An error here is a filter that could not be read; an absent filter is a success with an empty
  // optional and adds no condition.
  auto term = QueryText(query, "Subject__contains");
  if (!term.ok()) return term.err;
  // The result is spliced into the SQL text, because a bound value in ORDER BY would be a constant
  // and not a column. Both sort names lead to the same column here.
  auto orderBy = detail::OrderBy(sortby, order, {{"time_sent", "email.time_sent"}, {"latest_time_sent", "email.time_sent"}},
                                 "email.id");
  if (!orderBy.ok()) return orderBy.err;
  auto account = IntOrNull(QueryInt(query, "EmailAccountId"));
  std::string sql = "SELECT " + detail::EmailColumns("email") + kEncryptedCopies;
  // The account is bound twice since kEncryptedCopies compares it in the email join and again on
  // the content row; the user comes third. Conditions added later append their values after these.
  std::vector<orm::Value> binds{account, account, IntOrNull(QueryInt(query, "KtlUserId"))};
  if (term.value) {
    // The C++ literal puts a single backslash into the SQL, so a backslash before % or _ in the
    // pattern makes that character match itself.
    sql += " AND email.subject LIKE ? ESCAPE '\\'";
    binds.emplace_back(detail::ContainsPattern(*term.value));
  }
  // Grouped by the content row's Message-ID (the copy's, by the join): the
  // content rows come in that order from their index, so no sort is needed
  // to group them.
  sql += " GROUP BY ktl_email_data.message_id ORDER BY " + orderBy.value + " LIMIT ?, ?";
  // The first number of LIMIT is the offset, the second the row count: 40 and 20 give rows 41 to
  // 60. A negative offset becomes 0.
  binds.emplace_back(offset > 0 ? offset : int64_t(0));
  binds.emplace_back(limit);
  base::logs::Info("GetAllFormattedEncryptedKtlEmail", Described(sql, binds));
  auto rows = orm::QueryRecords<KtlEmail>(sql, binds);
  if (!rows.ok()) {
    base::logs::Error("GetAllFormattedEncryptedKtlEmail.Error", rows.err.message());
    return rows.err;
  }
  std::vector<nlohmann::json> out;
  FolderCache folders;
  for (const auto& e : rows.value) {
    const EmailFolder* folder = folders.Get(e.FolderId);
    if (!folder) {
      base::logs::Error("GetAllFormattedEncryptedKtlEmail: no folder for", e.Identifier);
      continue;
    }
    auto formatted = ports::FormatKtlEmail(e, *folder);
    if (formatted.ok()) out.push_back(std::move(formatted.value));
    else base::logs::Error("FormatKtlEmail error", e.Identifier, formatted.err.message());
  }
  return out;
}

// Copies of one message in two folders share a message_id and count once, as the list groups them.
// With the IsRead filter, a message with one read and one unread copy counts under either value.
ktl::Result<int64_t> GetEncryptedKtlEmailTotal(const EmailQuery& query) {
  auto term = QueryText(query, "Subject__contains");
  if (!term.ok()) return term.err;
  auto account = IntOrNull(QueryInt(query, "EmailAccountId"));
  std::string sql = std::string("SELECT COUNT(DISTINCT email.message_id) AS total") + kEncryptedCopies;
  std::vector<orm::Value> binds{account, account, IntOrNull(QueryInt(query, "KtlUserId"))};
  if (term.value) {
    sql += " AND email.subject LIKE ? ESCAPE '\\'";
    binds.emplace_back(detail::ContainsPattern(*term.value));
  }
  // This tests whether the filter is present, not its value, so IsRead = 0 still adds the
  // condition and counts unread copies.
  if (auto isRead = QueryInt(query, "IsRead")) {
    sql += " AND email.is_read = ?";
    binds.emplace_back(*isRead);
  }
  auto rows = orm::Query(sql, binds);
  if (!rows.ok()) return rows.err;
  // COUNT without GROUP BY yields one row even when nothing matches, so both at(0) calls find a
  // value.
  return orm::detail::ToInt(rows.value.at(0).at(0));
}

// A conversation appears only when its newest message is an encrypted one, because MAX runs over
// all its messages. With an encrypted message sent at 100 and a plain one at 200, the maximum is
// 200, the encrypted row fails the test and the conversation is not listed.
ktl::Result<std::vector<KtlEmailConversationListItem>> GetAllEncryptedKtlEmailConversationItems(
    const EmailQuery& query, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit) {
  auto term = QueryText(query, "Subject__contains");
  if (!term.ok()) return term.err;
  auto identifier = QueryText(query, "ConversationId");
  if (!identifier.ok()) return identifier.err;
  // Unlike in the message list, the two names lead to different columns: the time kept on the
  // folder link and the time of the message itself.
  auto orderBy = detail::OrderBy(sortby, order, {{"latest_time_sent", "l.latest_time_sent"}, {"time_sent", "email.time_sent"}},
                                 "c.id");
  if (!orderBy.ok()) return orderBy.err;
  auto account = IntOrNull(QueryInt(query, "EmailAccountId"));
  // From the account's encrypted content rows to their copies that are the
  // newest message of their conversation and lie in its newest link's folder.
  std::string sql =
      "SELECT c.id AS conversation_db_id, c.conversation_id AS conversation_identifier, c.num_messages, "
      "c.subject AS conversation_subject, l.latest_time_sent, " + detail::EmailColumns("email") +
      " FROM ktl_email_data CROSS JOIN email ON (email.message_id = ktl_email_data.message_id AND email.email_account_id = ?) "
      "CROSS JOIN ktl_email_conversations AS c ON (c.id = email.conversation_id) "
      "CROSS JOIN ktl_email_conversation_folders AS l ON (l.conversation_id = c.id AND l.folder_id = email.folder_id) "
      "WHERE ktl_email_data.email_account_id = ? AND ktl_email_data.encrypted_data_file_name != '' "
      "AND ktl_email_data.message_id != '' AND c.email_account_id = ? "
      "AND email.time_sent = (SELECT MAX(e.time_sent) FROM email AS e WHERE e.conversation_id = c.id) "
      "AND l.latest_time_sent = (SELECT MAX(cf.latest_time_sent) FROM ktl_email_conversation_folders AS cf "
      "WHERE cf.conversation_id = c.id)";
  std::vector<orm::Value> binds{account, account, account};
  // This filter is the textual conversation_id, not the numeric c.id that the joins use.
  if (identifier.value) {
    sql += " AND c.conversation_id = ?";
    binds.emplace_back(*identifier.value);
  }
  // The search extends both the statement and the binds, so it has to run before GROUP BY and the
  // two paging values are appended.
  if (term.value) detail::AddConversationSearch(*term.value, sql, binds);
  // Grouping folds ties into one row, for instance when copies of the newest message lie in two
  // folders whose links carry the same latest time.
  sql += " GROUP BY c.id ORDER BY " + orderBy.value + " LIMIT ?, ?";
  binds.emplace_back(offset > 0 ? offset : int64_t(0));
  binds.emplace_back(limit);
  base::logs::Info("sql", Described(sql, binds));
  auto rows = orm::QueryRecords<KtlEmailConversationListItem>(sql, binds);
  if (!rows.ok()) {
    base::logs::Error("EncryptedKtlEmailConversationListItem err", rows.err.message());
    return rows.err;
  }
  base::logs::Info("total EncryptedKtlEmailConversationListItem", rows.value.size());
  return rows;
}

ktl::Result<std::vector<nlohmann::json>> GetAllFormattedEncryptedKtlEmailConversations(
    const EmailQuery& query, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit) {
  std::vector<nlohmann::json> out;
  auto page = GetAllEncryptedKtlEmailConversationItems(query, sortby, order, offset, limit);
  // Any error of the page query turns into an empty list without an error, so callers of this
  // function see no failure.
  if (!page.ok()) return out;
  FolderCache folders;
  // Conversation totals by folder id: a page of 20 rows from two folders counts twice, not 20
  // times. The folder id is enough as key because the page query holds all rows to one account.
  std::map<int64_t, uint32_t> totals;
  for (const auto& row : page.value) {
    const EmailFolder* folder = folders.Get(row.FolderId);
    if (!folder) {
      base::logs::Error("GetAllFormattedEncryptedKtlEmailConversations: no folder for conversation", row.ConversationDbId);
      continue;
    }
    auto total = totals.find(row.FolderId);
    if (total == totals.end()) {
      // The count is limited by folder and account only, so it covers the folder's plain
      // conversations too. A failed count is kept as 0 and not tried again for later rows.
      auto n = GetAllKtlEmailConversationTotal({{"FolderId", row.FolderId}, {"EmailAccountId", row.EmailAccountId}});
      total = totals.emplace(row.FolderId, static_cast<uint32_t>(n.ok() ? n.value : 0)).first;
    }
    auto formatted = ports::FormatKtlEmailConversation(row, *folder, total->second);
    if (formatted.ok()) out.push_back(std::move(formatted.value));
    else base::logs::Error("FormatKtlEmailConversation error", row.ConversationDbId, formatted.err.message());
  }
  return out;
}

// DISTINCT keeps the joins from inflating the number: a conversation with three matching encrypted
// copies adds 1.
ktl::Result<int64_t> GetEncryptedKtlEmailConversationTotal(const EmailQuery& query) {
  auto term = QueryText(query, "Subject__contains");
  if (!term.ok()) return term.err;
  auto account = IntOrNull(QueryInt(query, "EmailAccountId"));
  std::string sql =
      "SELECT COUNT(DISTINCT c.id) AS total FROM ktl_email_data "
      "CROSS JOIN email ON (email.message_id = ktl_email_data.message_id AND email.email_account_id = ?) "
      "CROSS JOIN ktl_email_conversations AS c ON (c.id = email.conversation_id) "
      "CROSS JOIN folder ON (folder.id = email.folder_id) "
      "WHERE ktl_email_data.email_account_id = ? AND ktl_email_data.encrypted_data_file_name != '' "
      "AND ktl_email_data.message_id != '' AND c.email_account_id = ? AND email.is_deleted = 0 "
      "AND folder.folder_type NOT IN ('drafts', 'trash')";
  std::vector<orm::Value> binds{account, account, account};
  if (term.value) {
    // The term is matched against the conversation's subject, not against the subjects of its
    // messages.
    sql += " AND c.subject LIKE ? ESCAPE '\\'";
    binds.emplace_back(detail::ContainsPattern(*term.value));
  }
  base::logs::Info("GetEncryptedKtlEmailConversationTotal", Described(sql, binds));
  auto rows = orm::Query(sql, binds);
  if (!rows.ok()) return rows.err;
  return orm::detail::ToInt(rows.value.at(0).at(0));
}

}  // namespace models
