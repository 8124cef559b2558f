#include "models/mail/conversation_join.h"

#include <set>

#include "base/codec.h"
#include "base/logs.h"
#include "models/mail/header_envelope.h"
#include "models/store/threading.h"
#include "orm/db.h"

namespace models {

namespace {

std::string Marks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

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
  if (auto err = orm::Exec("UPDATE email SET conversation_id = ? WHERE conversation_id = ?",
                           {orm::Value(into), orm::Value(from)}))
    return err;
  if (auto err = orm::Exec(
          "INSERT INTO ktl_email_conversation_folders (conversation_id, email_account_id, folder_id, latest_time_sent) "
          "SELECT ?, email_account_id, folder_id, latest_time_sent FROM ktl_email_conversation_folders "
          "WHERE conversation_id = ? AND email_account_id = ? AND true "
          "ON CONFLICT (email_account_id, conversation_id, folder_id) "
          "DO UPDATE SET latest_time_sent = MAX(latest_time_sent, excluded.latest_time_sent)",
          {orm::Value(into), orm::Value(from), orm::Value(account)}))
    return err;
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

ktl::Result<int64_t> JoinRelatedConversations(int64_t account, int64_t into, const std::string& messageId,
                                    const std::vector<std::string>& references, std::map<int64_t, int64_t>& merged) {
  if (into <= 0) return into;
  std::set<int64_t> related;
  // Stored messages this one names.
  std::vector<orm::Value> binds{orm::Value(account)};
  for (const auto& id : references)
    if (!id.empty()) binds.emplace_back(id);
  if (binds.size() > 1) {
    if (auto err = CollectIds("SELECT DISTINCT conversation_id FROM email WHERE email_account_id = ? AND message_id IN (" +
                                  Marks(binds.size() - 1) + ")",
                              binds, related))
      return err;
  }
  // Stored messages that name this one: their References (kept lower-cased)
  // or their In-Reply-To.
  if (!messageId.empty()) {
    if (auto err = CollectIds(
            "SELECT DISTINCT email.conversation_id FROM ktl_email_data_reference AS ref "
            "CROSS JOIN ktl_email_data ON (ktl_email_data.id = ref.ktl_email_data_id) "
            "CROSS JOIN email ON (email.message_id = ktl_email_data.message_id AND email.email_account_id = ?1) "
            "WHERE ref.email_account_id = ?1 AND ref.reference = ?2 AND ktl_email_data.message_id != ''",
            {orm::Value(account), orm::Value(base::codec::AsciiLower(messageId))}, related))
      return err;
    if (auto err = CollectIds(
            "SELECT DISTINCT conversation_id FROM email WHERE email_account_id = ? AND in_reply_to_message_id = ? "
            "AND in_reply_to_message_id != ''",
            {orm::Value(account), orm::Value(messageId)}, related))
      return err;
  }
  related.erase(0);
  related.insert(into);
  if (related.size() == 1) return into;
  // The largest conversation takes in the others: a long thread stored
  // newest first would otherwise move its whole length at every message.
  int64_t target = into, most = -1;
  for (int64_t id : related) {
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
