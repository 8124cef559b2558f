/*
 * Finds the items just before and just after an opened conversation or message by running two
 * one-row queries, one per direction. Each GetNextPrevious function supplies a builder that writes
 * the SQL and its binds for a given Direction; NeighbourRow runs it and Neighbour reduces the row
 * to its identifier. The comparison and the sort order come from the Direction, so both queries of
 * a function share their filters. Placeholders are positional, so a change to a WHERE clause has
 * to be matched in the binds list below it.
 */
#include "models/navigation.h"

#include "base/logs.h"
#include "models/conversation_list.h"
#include "orm/rows.h"

namespace models {

// Both branches of each conditional are wrapped in nlohmann::json because a string and a bool have
// no common type. Previous "a1" without a Next gives previous_id "a1" and next_id false.
void to_json(nlohmann::json& j, const NextPreviousIds& m) {
  j = nlohmann::json{{"previous_id", m.Previous ? nlohmann::json(*m.Previous) : nlohmann::json(false)},
                     {"next_id", m.Next ? nlohmann::json(*m.Next) : nlohmann::json(false)}};
}

// Built once, on the first call; the function-local static makes that initialization thread-safe.
// The conversation queries alias conversation_id to identifier so that they can be read through
// this same row type.
const orm::Model<KtlEmailId>& ModelOf(orm::Tag<KtlEmailId>) {
  static const orm::Model<KtlEmailId> model = [] {
    orm::Model<KtlEmailId> m("ktl_email_id");
    m.Col("Id", &KtlEmailId::Id).Col("Identifier", &KtlEmailId::Identifier).Col("Subject", &KtlEmailId::Subject);
    return m;
  }();
  return model;
}

namespace {

// With items at times 100, 200 and 300 and the one at 200 open, kPrevious keeps times >= 200 and
// sorts upwards, so LIMIT 1 yields 300; kNext keeps times <= 200 and sorts downwards, yielding
// 100. Comparison and order must change together, or LIMIT 1 would pick the farthest item instead
// of the nearest.
struct Direction {
  const char* cmp;    // the neighbour's time against the current time
  const char* order;  // nearest first
};
constexpr Direction kPrevious{">=", "ASC"};
constexpr Direction kNext{"<=", "DESC"};

// Runs one neighbour query built for a direction; a failure is logged when a
// text is given and leaves the value empty.
template <typename Build>
std::optional<KtlEmailId> NeighbourRow(const Direction& d, Build build, const char* failureText) {
  std::vector<orm::Value> binds;
  // build fills binds while it returns the SQL, so it has to run before the query is made.
  std::string sql = build(d, binds);
  auto row = orm::QueryRecords<KtlEmailId>(sql, binds, 1);
  if (!row.ok()) {
    if (failureText) base::logs::Error(failureText, row.err.message());
    return std::nullopt;
  }
  if (row.value.empty()) return std::nullopt;
  return row.value.front();
}

template <typename Build>
std::optional<std::string> Neighbour(const Direction& d, Build build, const char* failureText) {
  auto row = NeighbourRow(d, build, failureText);
  if (!row) return std::nullopt;
  return row->Identifier;
}

}  // namespace

NextPreviousIds GetNextPreviousConversationId(const KtlEmailConversation& conversation, const std::string& search,
                                              const KtlEmailConversationFolder& link) {
  auto build = [&](const Direction& d, std::vector<orm::Value>& binds) {
    std::string sql =
        "SELECT c.id, c.conversation_id AS identifier, c.subject FROM ktl_email_conversation_folders AS l "
        "CROSS JOIN ktl_email_conversations AS c ON (c.id = l.conversation_id) "
        "WHERE l.folder_id = ? AND l.latest_time_sent " + std::string(d.cmp) + " ? AND c.email_account_id = ? AND c.id != ?";
    // This assignment replaces the whole vector, so the search's binds can be added only after it.
    // The search's SQL must go in before ORDER BY, while the WHERE clause is still open.
    binds = {orm::Value(link.FolderId), orm::Value(link.LatestTimeSent), orm::Value(conversation.EmailAccountId),
             orm::Value(conversation.Id)};
    if (!search.empty()) detail::AddConversationSearch(search, sql, binds);
    return sql + " ORDER BY l.latest_time_sent " + d.order + " LIMIT 1";
  };
  NextPreviousIds out;
  out.Previous = Neighbour(kPrevious, build, "GetPreviousConversationId error");
  out.Next = Neighbour(kNext, build, "GetNextConversationId error");
  return out;
}

// The reference time is data.TimeSent, compared with the time_sent column of email. A failed query
// is not logged here and counts as no neighbour.
NextPreviousIds GetNextPreviousId(const KtlEmail& email, const std::string& search, const KtlEmailData& data) {
  auto build = [&](const Direction& d, std::vector<orm::Value>& binds) {
    std::string sql = "SELECT id, identifier, subject FROM email WHERE folder_id = ? AND time_sent " + std::string(d.cmp) +
                      " ? AND id != ? AND ktl_user_id = ? AND is_deleted = 0";
    binds = {orm::Value(email.FolderId), orm::Value(data.TimeSent), orm::Value(email.Id), orm::Value(email.KtlUserId)};
    if (!search.empty()) {
      // Backslash is declared as the escape character for the pattern ContainsPattern builds; the
      // term itself travels as a bind, not inside the SQL text.
      sql += " AND subject LIKE ? ESCAPE '\\'";
      binds.emplace_back(detail::ContainsPattern(search));
    }
    return sql + " ORDER BY time_sent " + d.order + " LIMIT 1";
  };
  NextPreviousIds out;
  out.Previous = Neighbour(kPrevious, build, nullptr);
  out.Next = Neighbour(kNext, build, nullptr);
  return out;
}

// Starts from the content rows that name an encrypted file and joins them to their copies by
// Message-ID, because a virtual folder has no folder_id to filter on. Copies in drafts and trash
// are skipped.
NextPreviousIds GetNextPreviousIdForEncryptedFolder(const KtlEmail& email, const std::string& search,
                                                    int64_t emailAccountId, const KtlEmailData& data) {
  base::logs::Info("GetNextPreviousIdForEncryptedFolder");
  auto build = [&](const Direction& d, std::vector<orm::Value>& binds) {
    std::string sql =
        "SELECT email.id, email.identifier, email.subject FROM ktl_email_data "
        "CROSS JOIN email ON (email.message_id = ktl_email_data.message_id AND email.email_account_id = ?) "
        "CROSS JOIN folder ON (folder.id = email.folder_id) "
        "WHERE ktl_email_data.email_account_id = ? AND ktl_email_data.encrypted_data_file_name != '' "
        "AND ktl_email_data.message_id != '' AND email.ktl_user_id = ? AND email.is_deleted = 0 "
        "AND folder.folder_type NOT IN ('drafts', 'trash') AND email.time_sent " + std::string(d.cmp) +
        " ? AND email.id != ? AND email.message_id != ?";
    binds = {orm::Value(emailAccountId), orm::Value(emailAccountId), orm::Value(email.KtlUserId),
             orm::Value(data.TimeSent),  orm::Value(email.Id),       orm::Value(email.MessageId)};
    if (!search.empty()) {
      sql += " AND email.subject LIKE ? ESCAPE '\\'";
      binds.emplace_back(detail::ContainsPattern(search));
    }
    // Grouping leaves one row per Message-ID. The id sorts in the same direction as the time,
    // which settles ties: of ids 7 and 9 sent at one time, the previous query takes 7 and the next
    // query 9.
    return sql + " GROUP BY email.message_id ORDER BY email.time_sent " + d.order + ", email.id " + d.order +
           " LIMIT 1";
  };
  NextPreviousIds out;
  // NeighbourRow is called directly because the log line needs the Id and Subject that Neighbour
  // drops.
  if (auto previous = NeighbourRow(kPrevious, build, nullptr)) {
    base::logs::Info("previous email", previous->Id, previous->Identifier, previous->Subject);
    out.Previous = previous->Identifier;
  }
  out.Next = Neighbour(kNext, build, "Fetching next encrypted email identifier error ");
  return out;
}

NextPreviousIds GetNextPreviousIdForEncryptedFolderConversation(const KtlEmailConversation& conversation,
                                                                const std::string& search, int64_t latestTimeSent) {
  // Example: a conversation has links in folder 3 at time 100 and folder 7 at time 200. Only the
  // link at 200 passes the MAX test, and the conversation counts only if its message with the
  // greatest time_sent lies in folder 7 and its content row names an encrypted file.
  auto build = [&](const Direction& d, std::vector<orm::Value>& binds) {
    // A conversation is in the encrypted folder at its newest link when its
    // newest message (over all folders) lies in that link's folder and is
    // stored encrypted.
    std::string sql =
        "SELECT c.id, c.conversation_id AS identifier, c.subject FROM ktl_email_conversation_folders AS l "
        "CROSS JOIN ktl_email_conversations AS c ON (c.id = l.conversation_id) "
        "WHERE l.email_account_id = ? AND l.latest_time_sent " + std::string(d.cmp) +
        " ? AND c.email_account_id = ? AND c.id != ? "
        "AND l.latest_time_sent = (SELECT MAX(cf.latest_time_sent) FROM ktl_email_conversation_folders AS cf "
        "WHERE cf.conversation_id = c.id) "
        "AND EXISTS (SELECT 1 FROM email AS m CROSS JOIN ktl_email_data AS d ON (d.message_id = m.message_id AND "
        "d.email_account_id = ?) WHERE m.conversation_id = c.id AND m.folder_id = l.folder_id AND m.message_id != '' "
        "AND d.encrypted_data_file_name != '' AND m.time_sent = (SELECT MAX(e.time_sent) FROM email AS e "
        "WHERE e.conversation_id = c.id))";
    binds = {orm::Value(conversation.EmailAccountId), orm::Value(latestTimeSent),
             orm::Value(conversation.EmailAccountId), orm::Value(conversation.Id),
             orm::Value(conversation.EmailAccountId)};
    if (!search.empty()) detail::AddConversationSearch(search, sql, binds);
    return sql + " ORDER BY l.latest_time_sent " + d.order + " LIMIT 1";
  };
  NextPreviousIds out;
  out.Previous = Neighbour(kPrevious, build, "GetPreviousEncryptedConversationId error");
  out.Next = Neighbour(kNext, build, "GetNextConversationId error");
  return out;
}

}  // namespace models
