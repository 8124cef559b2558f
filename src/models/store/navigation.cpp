#include "models/store/navigation.h"

#include "base/logs.h"
#include "models/store/conversation_list.h"
#include "orm/rows.h"

namespace models {

void to_json(nlohmann::json& j, const NextPreviousIds& m) {
  j = nlohmann::json{{"previous_id", m.Previous ? nlohmann::json(*m.Previous) : nlohmann::json(false)},
                     {"next_id", m.Next ? nlohmann::json(*m.Next) : nlohmann::json(false)}};
}

const orm::Model<KtlEmailId>& ModelOf(orm::Tag<KtlEmailId>) {
  static const orm::Model<KtlEmailId> model = [] {
    orm::Model<KtlEmailId> m("ktl_email_id");
    m.Col("Id", &KtlEmailId::Id).Col("Identifier", &KtlEmailId::Identifier).Col("Subject", &KtlEmailId::Subject);
    return m;
  }();
  return model;
}

namespace {

// Lists run newest first and break ties on time by a row id, as their pages
// do; a neighbour query must break them the same way, or rows of one time
// name each other back and forth and the others are never reached (every
// message whose date cannot be read has time 0). The previous neighbour lies
// before the current row in that order, the next one after it; nearest first.
struct Direction {
  const char* cmp;          // the neighbour's time against the current time
  const char* strict;       // the same without the tie
  const char* order;        // nearest first
  const char* reverseCmp;   // for a tie that runs against the time's direction
  const char* reverseOrder;
};
constexpr Direction kPrevious{">=", ">", "ASC", "<", "DESC"};
constexpr Direction kNext{"<=", "<", "DESC", ">", "ASC"};

// How ties on time are broken in the list: by the id in the time's own
// direction (conversation pages, the encrypted folder), or ascending while
// time descends (a folder's message page, the list query's default).
enum class Tie { WithTime, Ascending };

// " AND <time> <cmp> ? AND (<time> <strict> ? OR <id> <tie's cmp> ?)" with
// its binds (the range on time keeps the time index in use), and the ORDER BY
// that goes with it.
std::string Beyond(const Direction& d, Tie tie, const std::string& time, const std::string& id, int64_t currentTime,
                   int64_t currentId, std::vector<orm::Value>& binds) {
  const char* idCmp = tie == Tie::WithTime ? d.strict : d.reverseCmp;
  binds.emplace_back(currentTime);
  binds.emplace_back(currentTime);
  binds.emplace_back(currentId);
  return " AND " + time + " " + d.cmp + " ? AND (" + time + " " + d.strict + " ? OR " + id + " " + idCmp + " ?)";
}
std::string NearestFirst(const Direction& d, Tie tie, const std::string& time, const std::string& id) {
  return " ORDER BY " + time + " " + d.order + ", " + id + " " + (tie == Tie::WithTime ? d.order : d.reverseOrder) +
         " LIMIT 1";
}

// Runs one neighbour query built for a direction; a failure is logged when a
// text is given and leaves the value empty.
template <typename Build>
std::optional<KtlEmailId> NeighbourRow(const Direction& d, Build build, const char* failureText) {
  std::vector<orm::Value> binds;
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
        "WHERE l.folder_id = ? AND c.email_account_id = ? AND c.id != ?";
    binds = {orm::Value(link.FolderId), orm::Value(conversation.EmailAccountId), orm::Value(conversation.Id)};
    sql += Beyond(d, Tie::WithTime, "l.latest_time_sent", "l.conversation_id", link.LatestTimeSent, conversation.Id,
                  binds);
    if (!search.empty()) detail::AddConversationSearch(search, sql, binds);
    return sql + NearestFirst(d, Tie::WithTime, "l.latest_time_sent", "l.conversation_id");
  };
  NextPreviousIds out;
  out.Previous = Neighbour(kPrevious, build, "GetPreviousConversationId error");
  out.Next = Neighbour(kNext, build, "GetNextConversationId error");
  return out;
}

NextPreviousIds GetNextPreviousId(const KtlEmail& email, const std::string& search, const KtlEmailData& data) {
  auto build = [&](const Direction& d, std::vector<orm::Value>& binds) {
    std::string sql =
        "SELECT id, identifier, subject FROM email WHERE folder_id = ? AND id != ? AND ktl_user_id = ? AND is_deleted = 0";
    binds = {orm::Value(email.FolderId), orm::Value(email.Id), orm::Value(email.KtlUserId)};
    sql += Beyond(d, Tie::Ascending, "time_sent", "id", data.TimeSent, email.Id, binds);
    if (!search.empty()) {
      sql += " AND subject LIKE ? ESCAPE '\\'";
      binds.emplace_back(detail::ContainsPattern(search));
    }
    return sql + NearestFirst(d, Tie::Ascending, "time_sent", "id");
  };
  NextPreviousIds out;
  out.Previous = Neighbour(kPrevious, build, nullptr);
  out.Next = Neighbour(kNext, build, nullptr);
  return out;
}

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
        "AND folder.folder_type NOT IN ('drafts', 'trash') AND email.id != ? AND email.message_id != ?";
    binds = {orm::Value(emailAccountId), orm::Value(emailAccountId), orm::Value(email.KtlUserId),
             orm::Value(email.Id), orm::Value(email.MessageId)};
    sql += Beyond(d, Tie::WithTime, "email.time_sent", "email.id", data.TimeSent, email.Id, binds);
    if (!search.empty()) {
      sql += " AND email.subject LIKE ? ESCAPE '\\'";
      binds.emplace_back(detail::ContainsPattern(search));
    }
    // Grouped as the page groups them (content rows in index order).
    return sql + " GROUP BY ktl_email_data.message_id" + NearestFirst(d, Tie::WithTime, "email.time_sent", "email.id");
  };
  NextPreviousIds out;
  if (auto previous = NeighbourRow(kPrevious, build, nullptr)) {
    base::logs::Info("previous email", previous->Id, previous->Identifier, previous->Subject);
    out.Previous = previous->Identifier;
  }
  out.Next = Neighbour(kNext, build, "Fetching next encrypted email identifier error ");
  return out;
}

NextPreviousIds GetNextPreviousIdForEncryptedFolderConversation(const KtlEmailConversation& conversation,
                                                                const std::string& search, int64_t latestTimeSent) {
  auto build = [&](const Direction& d, std::vector<orm::Value>& binds) {
    // A conversation is in the encrypted folder at its newest link when its
    // newest message (over all folders) lies in that link's folder and is
    // stored encrypted.
    std::string sql =
        "SELECT c.id, c.conversation_id AS identifier, c.subject FROM ktl_email_conversation_folders AS l "
        "CROSS JOIN ktl_email_conversations AS c ON (c.id = l.conversation_id) "
        "WHERE l.email_account_id = ? AND c.email_account_id = ? AND c.id != ? "
        "AND l.latest_time_sent = (SELECT MAX(cf.latest_time_sent) FROM ktl_email_conversation_folders AS cf "
        "WHERE cf.conversation_id = c.id) "
        "AND EXISTS (SELECT 1 FROM email AS m CROSS JOIN ktl_email_data AS d ON (d.message_id = m.message_id AND "
        "d.email_account_id = ?) WHERE m.conversation_id = c.id AND m.folder_id = l.folder_id AND m.message_id != '' "
        "AND d.encrypted_data_file_name != '' AND m.time_sent = (SELECT MAX(e.time_sent) FROM email AS e "
        "WHERE e.conversation_id = c.id))";
    binds = {orm::Value(conversation.EmailAccountId), orm::Value(conversation.EmailAccountId),
             orm::Value(conversation.Id), orm::Value(conversation.EmailAccountId)};
    sql += Beyond(d, Tie::WithTime, "l.latest_time_sent", "c.id", latestTimeSent, conversation.Id, binds);
    if (!search.empty()) detail::AddConversationSearch(search, sql, binds);
    return sql + NearestFirst(d, Tie::WithTime, "l.latest_time_sent", "c.id");
  };
  NextPreviousIds out;
  out.Previous = Neighbour(kPrevious, build, "GetPreviousEncryptedConversationId error");
  out.Next = Neighbour(kNext, build, "GetNextConversationId error");
  return out;
}

}  // namespace models
