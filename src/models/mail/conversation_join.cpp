#include "models/mail/conversation_join.h"

#include <set>

#include "base/codec.h"
#include "base/logs.h"
#include "models/mail/header_envelope.h"
#include "models/store/threading.h"
#include "orm/db.h"

namespace models {

namespace {

constexpr size_t kBranchPerNamedId = 8;

// Adds the first column of every row to `out`.
ktl::Error CollectIds(const std::string& sql, const std::vector<orm::Value>& binds, std::set<int64_t>& out) {
  auto rows = orm::Query(sql, binds);
  if (!rows.ok()) return rows.err;
  for (const auto& row : rows.value)
    if (!row.empty()) out.insert(orm::detail::ToInt(row[0]));
  return {};
}

// Moves conversation `from` of the account into `into`: messages, folder
// links (a folder linked to both keeps the later time), count and encrypted
// mark; then `from` is gone.
ktl::Error Fold(int64_t account, int64_t into, int64_t from) {
  // By the conversation alone (its rows are the account's): the planner
  // takes the conversation's index rather than one over the account.
  // Row by row: an UPDATE of the column its WHERE reads through that
  // column's index collects the rows in a temporary table first, at each fold.
  auto moved = orm::Query("SELECT id FROM email WHERE conversation_id = ?", {orm::Value(from)});
  if (!moved.ok()) return moved.err;
  for (const auto& row : moved.value)
    if (auto err = orm::Exec("UPDATE email SET conversation_id = ? WHERE id = ?",
                             {orm::Value(into), row.empty() ? orm::Value() : row[0]}))
      return err;
  // Read first, then written row by row: an INSERT that reads its own table
  // copies what it reads into a temporary table first. The account is a
  // filter only ("+"): by its index the planner read every link of the
  // account.
  auto links = orm::Query(
      "SELECT folder_id, latest_time_sent FROM ktl_email_conversation_folders "
      "WHERE conversation_id = ? AND +email_account_id = ?",
      {orm::Value(from), orm::Value(account)});
  if (!links.ok()) return links.err;
  for (const auto& link : links.value) {
    if (link.size() < 2) continue;
    if (auto err = orm::Exec(
            "INSERT INTO ktl_email_conversation_folders (conversation_id, email_account_id, folder_id, latest_time_sent) "
            "VALUES (?, ?, ?, ?) ON CONFLICT (email_account_id, conversation_id, folder_id) "
            "DO UPDATE SET latest_time_sent = excluded.latest_time_sent "
            "WHERE excluded.latest_time_sent > latest_time_sent",
            {orm::Value(into), orm::Value(account), link[0], link[1]}))
      return err;
  }
  if (auto err = orm::Exec("DELETE FROM ktl_email_conversation_folders WHERE conversation_id = ? AND email_account_id = ?",
                           {orm::Value(from), orm::Value(account)}))
    return err;
  if (auto err = orm::Exec(
          "UPDATE ktl_email_conversations SET "
          "num_messages = num_messages + COALESCE((SELECT num_messages FROM ktl_email_conversations WHERE id = ?1), 0), "
          "has_encrypted_email = MAX(has_encrypted_email, "
          "COALESCE((SELECT has_encrypted_email FROM ktl_email_conversations WHERE id = ?1), 0)) "
          "WHERE id = ?2",
          {orm::Value(from), orm::Value(into)}))
    return err;
  return orm::Exec("DELETE FROM ktl_email_conversations WHERE id = ? AND email_account_id = ?",
                   {orm::Value(from), orm::Value(account)});
}

}  // namespace

std::vector<std::string> NamedMessageIds(const HeaderSection& header) {
  std::vector<std::string> ids = ThreadReferenceIds(header.Header("References"));
  for (auto& id : InReplyToIds(header.Header("In-Reply-To"))) ids.push_back(std::move(id));
  return ids;
}

ktl::Result<std::set<int64_t>> RelatedConversations(int64_t account, const std::string& messageId,
                                                    const std::vector<std::string>& references) {
  std::set<int64_t> related;
  // One statement for the three ways a stored message relates to this one:
  // this one names it (References, In-Reply-To); its References (kept
  // lower-cased) or its In-Reply-To name this one. Each branch reads its own
  // index; most messages of a first sync relate to none. UNION ALL: the set
  // below drops repeats, where UNION would build a temporary B-tree each time.
  std::string sql;
  std::vector<orm::Value> binds{orm::Value(account), orm::Value(base::codec::AsciiLower(messageId)),
                                orm::Value(messageId)};
  for (const auto& id : references)
    if (!id.empty()) binds.emplace_back(id);
  // The usual few named ids get a branch each: an IN list is sorted into a
  // temporary table first. A long References list (up to some 500 ids) takes
  // one IN branch rather than hundreds of statement variants.
  const size_t named = binds.size() - 3;
  if (named > 0 && named <= kBranchPerNamedId) {
    for (size_t i = 4; i <= binds.size(); ++i)
      sql += (i > 4 ? " UNION ALL " : "") +
             std::string("SELECT conversation_id FROM email WHERE email_account_id = ?1 AND message_id = ?") +
             std::to_string(i);
  } else if (named > 0) {
    sql = "SELECT conversation_id FROM email WHERE email_account_id = ?1 AND message_id IN (";
    for (size_t i = 4; i <= binds.size(); ++i) sql += (i > 4 ? ", ?" : "?") + std::to_string(i);
    sql += ")";
  }
  if (!messageId.empty()) {
    if (!sql.empty()) sql += " UNION ALL ";
    sql +=
        "SELECT email.conversation_id FROM ktl_email_data_reference AS ref "
        "CROSS JOIN ktl_email_data ON (ktl_email_data.id = ref.ktl_email_data_id) "
        "CROSS JOIN email ON (email.message_id = ktl_email_data.message_id AND email.email_account_id = ?1) "
        "WHERE ref.email_account_id = ?1 AND ref.reference = ?2 AND ktl_email_data.message_id != '' "
        "UNION ALL SELECT conversation_id FROM email WHERE email_account_id = ?1 AND in_reply_to_message_id = ?3 "
        "AND in_reply_to_message_id != ''";
  }
  if (sql.empty()) return related;
  if (auto err = CollectIds(sql, binds, related)) return err;
  related.erase(0);
  return related;
}

ktl::Result<int64_t> LargestConversation(int64_t account, const std::set<int64_t>& ids) {
  int64_t target = 0, most = -1;
  for (int64_t id : ids) {
    auto rows = orm::Query("SELECT num_messages FROM ktl_email_conversations WHERE id = ? AND email_account_id = ?",
                           {orm::Value(id), orm::Value(account)});
    if (!rows.ok()) return rows.err;
    if (rows.value.empty()) continue;  // not the account's, or gone: left alone
    const int64_t n = orm::detail::ToInt(rows.value[0][0]);
    if (n > most) {
      most = n;
      target = id;
    }
  }
  return target;
}

ktl::Result<int64_t> JoinRelatedConversations(int64_t account, int64_t into, const std::string& messageId,
                                    const std::vector<std::string>& references, std::map<int64_t, int64_t>& merged) {
  if (into <= 0) return into;
  auto found = RelatedConversations(account, messageId, references);
  if (!found.ok()) return found.err;
  return FoldRelatedConversations(account, into, std::move(found.value), merged);
}

ktl::Result<int64_t> FoldRelatedConversations(int64_t account, int64_t into, std::set<int64_t> related,
                                              std::map<int64_t, int64_t>& merged) {
  if (into <= 0) return into;
  related.insert(into);
  if (related.size() == 1) return into;
  // The largest conversation takes in the others: a long thread stored
  // newest first would otherwise move its whole length at every message.
  auto largest = LargestConversation(account, related);
  if (!largest.ok()) return largest.err;
  const int64_t target = largest.value > 0 ? largest.value : into;
  for (int64_t other : related) {
    if (other == target) continue;
    if (other != into) {
      auto rows = orm::Query("SELECT 1 FROM ktl_email_conversations WHERE id = ? AND email_account_id = ?",
                             {orm::Value(other), orm::Value(account)});
      if (!rows.ok()) return rows.err;
      if (rows.value.empty()) continue;
    }
    if (auto err = Fold(account, target, other)) return err;
    base::logs::Info("conversation", other, "joins conversation", target);
    merged[other] = target;
  }
  return target;
}

}  // namespace models
