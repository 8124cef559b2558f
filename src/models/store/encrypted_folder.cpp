#include "models/store/encrypted_folder.h"

#include <algorithm>
#include <map>

#include "base/logs.h"
#include "models/store/store_ports.h"
#include "orm/db.h"
#include "orm/rows.h"

namespace models {

namespace {

using detail::QueryInt;
using detail::QueryText;

orm::Value IntOrNull(const std::optional<int64_t>& v) { return v ? orm::Value(*v) : orm::Value(); }

// The stored-encrypted copies of the account and user: content rows through
// their partial index, then their copies, outside drafts and trash, not deleted.
const char* const kEncryptedCopies =
    " FROM ktl_email_data CROSS JOIN email ON (email.message_id = ktl_email_data.message_id AND "
    "email.email_account_id = ?) CROSS JOIN folder ON (folder.id = email.folder_id) "
    "WHERE ktl_email_data.email_account_id = ? AND ktl_email_data.encrypted_data_file_name != '' "
    "AND ktl_email_data.message_id != '' AND email.ktl_user_id = ? AND email.is_deleted = 0 "
    "AND folder.folder_type NOT IN ('drafts', 'trash')";

std::string Described(const std::string& sql, const std::vector<orm::Value>& binds) {
  std::string out = sql + " [";
  for (size_t i = 0; i < binds.size(); ++i) out += (i ? " " : "") + orm::detail::ToText(binds[i]);
  return out + "]";
}

// Folder rows read once per call; a folder that cannot be read is remembered as missing.
class FolderCache {
 public:
  const EmailFolder* Get(int64_t id) {
    auto it = folders_.find(id);
    if (it == folders_.end()) {
      auto folder = GetEmailFolderById(id);
      if (!folder.ok()) base::logs::Error("GetEmailFolderById", id, folder.err.message());
      it = folders_.emplace(id, folder.ok() ? std::optional<EmailFolder>(folder.value) : std::nullopt).first;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  std::map<int64_t, std::optional<EmailFolder>> folders_;
};

}  // namespace

ktl::Result<std::vector<nlohmann::json>> GetAllFormattedEncryptedKtlEmail(const EmailQuery& query,
                                                                          const std::vector<std::string>& sortby,
                                                                          const std::vector<std::string>& order,
                                                                          int64_t offset, int64_t limit) {
  return detail::FormattedEncryptedKtlEmail(query, sortby, order, offset, limit, detail::EncryptedPagePlan::kChoose);
}

namespace detail {

namespace {

// Which way a page of the encrypted folder is read. Both give the same rows
// in the same order; they differ in what they visit. Grouping visits every
// encrypted copy of the account (a few table reads each), so it suits an
// account with few encrypted messages; newest first visits the account's
// copies in the time index until the page is full, about (offset + limit) x
// copies / encrypted messages index entries (times `fanout` for
// conversations, which are listed only when their newest message is
// encrypted), so it suits an account where they are common. The copies are
// bounded by the highest row id of the store (no count needed); a grouped
// row is taken to cost about eight index entries.
bool NewestFirst(EncryptedPagePlan plan, const orm::Value& account, int64_t offset, int64_t limit, double fanout) {
  if (plan != EncryptedPagePlan::kChoose) return plan == EncryptedPagePlan::kNewestFirst;
  if (limit < 0) return false;
  auto encrypted = orm::Query(
      "SELECT COUNT(*) FROM ktl_email_data WHERE email_account_id = ? AND encrypted_data_file_name != ''", {account});
  auto copies = orm::Query("SELECT MAX(id) FROM email");
  if (!encrypted.ok() || !copies.ok()) return false;
  double n = static_cast<double>(orm::detail::ToInt(encrypted.value.at(0).at(0)));
  double all = static_cast<double>(orm::detail::ToInt(copies.value.at(0).at(0)));
  if (n <= 0) return false;
  double scanned = std::min(all, static_cast<double>(std::max<int64_t>(offset, 0) + limit) * fanout * all / n);
  return scanned < 8 * n;
}

}  // namespace

ktl::Result<std::vector<nlohmann::json>> FormattedEncryptedKtlEmail(const EmailQuery& query,
                                                                    const std::vector<std::string>& sortby,
                                                                    const std::vector<std::string>& order,
                                                                    int64_t offset, int64_t limit,
                                                                    EncryptedPagePlan plan) {
  auto term = QueryText(query, "Subject__contains");
  if (!term.ok()) return term.err;
  auto account = IntOrNull(QueryInt(query, "EmailAccountId"));
  auto user = IntOrNull(QueryInt(query, "KtlUserId"));
  std::string sql;
  std::vector<orm::Value> binds;
  if (!NewestFirst(plan, account, offset, limit, 1)) {
    auto orderBy = detail::OrderBy(sortby, order, {{"time_sent", "email.time_sent"}, {"latest_time_sent", "email.time_sent"}},
                                   "email.id");
    if (!orderBy.ok()) return orderBy.err;
    sql = "SELECT " + detail::EmailColumns("email") + kEncryptedCopies;
    binds = {account, account, user};
    if (term.value) {
      sql += " AND email.subject LIKE ? ESCAPE '\\'";
      binds.emplace_back(detail::ContainsPattern(*term.value));
    }
    // Grouped by the content row's Message-ID (the copy's, by the join): the
    // content rows come in that order from their index, so no sort is needed
    // to group them; a message stands by its first copy in that index (the
    // lowest row id).
    sql += " GROUP BY ktl_email_data.message_id ORDER BY " + orderBy.value;
  } else {
    auto orderBy = detail::OrderBy(sortby, order, {{"time_sent", "k.time_sent"}, {"latest_time_sent", "k.time_sent"}}, "k.id");
    if (!orderBy.ok()) return orderBy.err;
    // The account's copies newest first (k, read in the time index of copies
    // with a Message-ID alone), their content row only when it names an
    // encrypted-data file, and only then the copy's row; each message is
    // listed by its first listed copy (the lowest row id among them), as the
    // grouping does. The scan stops after the page.
    std::string subject = term.value ? " AND email.subject LIKE ? ESCAPE '\\'" : "";
    std::string otherSubject = term.value ? " AND o.subject LIKE ? ESCAPE '\\'" : "";
    sql = "SELECT " + detail::EmailColumns("email") +
          " FROM email AS k CROSS JOIN ktl_email_data AS d ON (d.email_account_id = k.email_account_id "
          "AND d.message_id = k.message_id AND d.encrypted_data_file_name != '') "
          "CROSS JOIN email ON (email.id = k.id) CROSS JOIN folder ON (folder.id = email.folder_id) "
          "WHERE k.email_account_id = ? AND k.message_id != '' AND email.ktl_user_id = ? "
          "AND email.is_deleted = 0 AND folder.folder_type NOT IN ('drafts', 'trash')" + subject +
          " AND NOT EXISTS (SELECT 1 FROM email AS o CROSS JOIN folder AS f ON (f.id = o.folder_id) "
          "WHERE o.message_id = email.message_id AND o.email_account_id = email.email_account_id "
          "AND o.id < email.id AND o.ktl_user_id = email.ktl_user_id AND o.is_deleted = 0 "
          "AND f.folder_type NOT IN ('drafts', 'trash')" + otherSubject + ")";
    binds = {account, user};
    if (term.value) binds.emplace_back(detail::ContainsPattern(*term.value));
    if (term.value) binds.emplace_back(detail::ContainsPattern(*term.value));
    sql += " ORDER BY " + orderBy.value;
  }
  sql += " LIMIT ?, ?";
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

}  // namespace detail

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
  if (auto isRead = QueryInt(query, "IsRead")) {
    sql += " AND email.is_read = ?";
    binds.emplace_back(*isRead);
  }
  auto rows = orm::Query(sql, binds);
  if (!rows.ok()) return rows.err;
  return orm::detail::ToInt(rows.value.at(0).at(0));
}

ktl::Result<std::vector<KtlEmailConversationListItem>> GetAllEncryptedKtlEmailConversationItems(
    const EmailQuery& query, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit) {
  return detail::EncryptedConversationItems(query, sortby, order, offset, limit, detail::EncryptedPagePlan::kChoose);
}

ktl::Result<std::vector<KtlEmailConversationListItem>> detail::EncryptedConversationItems(
    const EmailQuery& query, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit, EncryptedPagePlan plan) {
  auto term = QueryText(query, "Subject__contains");
  if (!term.ok()) return term.err;
  auto identifier = QueryText(query, "ConversationId");
  if (!identifier.ok()) return identifier.err;
  auto account = IntOrNull(QueryInt(query, "EmailAccountId"));
  std::string sql;
  std::vector<orm::Value> binds;
  if (!NewestFirst(plan, account, offset, limit, 3)) {
    auto orderBy = detail::OrderBy(sortby, order, {{"latest_time_sent", "l.latest_time_sent"}, {"time_sent", "email.time_sent"}},
                                   "c.id");
    if (!orderBy.ok()) return orderBy.err;
    // From the account's encrypted content rows to their copies that are the
    // newest message of their conversation and lie in its newest link's folder.
    sql =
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
    binds = {account, account, account};
    if (identifier.value) {
      sql += " AND c.conversation_id = ?";
      binds.emplace_back(*identifier.value);
    }
    if (term.value) detail::AddConversationSearch(*term.value, sql, binds);
    sql += " GROUP BY c.id ORDER BY " + orderBy.value;
  } else {
    auto orderBy = detail::OrderBy(sortby, order, {{"latest_time_sent", "latest_time_sent"}, {"time_sent", "k.time_sent"}},
                                   "c.id");
    if (!orderBy.ok()) return orderBy.err;
    // The account's copies newest first (k, read in the time index of copies
    // with a Message-ID alone) that are stored encrypted (d), are the newest
    // message of their conversation and lie in the folder of one of its newest
    // links; a conversation stands by its first such copy (by Message-ID, then
    // row id), as the grouping does. The scan stops after the page.
    const std::string newestLink =
        "(SELECT MAX(cf.latest_time_sent) FROM ktl_email_conversation_folders AS cf WHERE cf.conversation_id = c.id)";
    sql =
        "SELECT c.id AS conversation_db_id, c.conversation_id AS conversation_identifier, c.num_messages, "
        "c.subject AS conversation_subject, " + newestLink + " AS latest_time_sent, " + detail::EmailColumns("email") +
        " FROM email AS k CROSS JOIN ktl_email_data AS d ON (d.email_account_id = k.email_account_id "
        "AND d.message_id = k.message_id AND d.encrypted_data_file_name != '') CROSS JOIN email ON (email.id = k.id) "
        "CROSS JOIN ktl_email_conversations AS c ON (c.id = email.conversation_id) "
        "WHERE k.email_account_id = ? AND k.message_id != '' AND c.email_account_id = ? "
        "AND email.time_sent = (SELECT MAX(e.time_sent) FROM email AS e WHERE e.conversation_id = c.id) "
        "AND EXISTS (SELECT 1 FROM ktl_email_conversation_folders AS l WHERE l.conversation_id = c.id "
        "AND l.folder_id = email.folder_id AND l.latest_time_sent = " + newestLink + ") "
        "AND NOT EXISTS (SELECT 1 FROM email AS o WHERE o.conversation_id = email.conversation_id "
        "AND o.email_account_id = email.email_account_id AND o.message_id != '' AND o.time_sent = email.time_sent "
        "AND (o.message_id < email.message_id OR (o.message_id = email.message_id AND o.id < email.id)) "
        "AND EXISTS (SELECT 1 FROM ktl_email_data AS od WHERE od.email_account_id = o.email_account_id "
        "AND od.message_id = o.message_id AND od.encrypted_data_file_name != '') "
        "AND EXISTS (SELECT 1 FROM ktl_email_conversation_folders AS ol WHERE ol.conversation_id = c.id "
        "AND ol.folder_id = o.folder_id AND ol.latest_time_sent = " + newestLink + "))";
    binds = {account, account};
    if (identifier.value) {
      sql += " AND c.conversation_id = ?";
      binds.emplace_back(*identifier.value);
    }
    if (term.value) {
      // The conversation search, over the copies of the carrying copy's folder.
      sql += " AND EXISTS (SELECT 1 FROM email AS s WHERE s.conversation_id = c.id AND s.folder_id = email.folder_id "
             "AND (c.subject LIKE ? ESCAPE '\\' OR s.from_personal_string LIKE ? ESCAPE '\\' "
             "OR s.from_email_address LIKE ? ESCAPE '\\'))";
      binds.emplace_back(detail::ContainsPattern(*term.value));
      binds.emplace_back(detail::PrefixPattern(*term.value));
      binds.emplace_back(detail::PrefixPattern(*term.value));
    }
    sql += " ORDER BY " + orderBy.value;
  }
  sql += " LIMIT ?, ?";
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
  if (!page.ok()) return out;
  FolderCache folders;
  std::map<int64_t, uint32_t> totals;
  for (const auto& row : page.value) {
    const EmailFolder* folder = folders.Get(row.FolderId);
    if (!folder) {
      base::logs::Error("GetAllFormattedEncryptedKtlEmailConversations: no folder for conversation", row.ConversationDbId);
      continue;
    }
    auto total = totals.find(row.FolderId);
    if (total == totals.end()) {
      auto n = GetAllKtlEmailConversationTotal({{"FolderId", row.FolderId}, {"EmailAccountId", row.EmailAccountId}});
      total = totals.emplace(row.FolderId, static_cast<uint32_t>(n.ok() ? n.value : 0)).first;
    }
    auto formatted = ports::FormatKtlEmailConversation(row, *folder, total->second);
    if (formatted.ok()) out.push_back(std::move(formatted.value));
    else base::logs::Error("FormatKtlEmailConversation error", row.ConversationDbId, formatted.err.message());
  }
  return out;
}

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
    sql += " AND c.subject LIKE ? ESCAPE '\\'";
    binds.emplace_back(detail::ContainsPattern(*term.value));
  }
  base::logs::Info("GetEncryptedKtlEmailConversationTotal", Described(sql, binds));
  auto rows = orm::Query(sql, binds);
  if (!rows.ok()) return rows.err;
  return orm::detail::ToInt(rows.value.at(0).at(0));
}

}  // namespace models
