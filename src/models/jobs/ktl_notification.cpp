/*
 * Describes the notifications table to the orm layer and runs the store operations on it. The
 * column list is built once in ModelOf; inserting stamps the creation time. An update or a delete
 * reads the row first, so a missing id comes back as the read's error and nothing is written. The
 * counts for the interface go through the generic list query and are the sizes of the lists it
 * returns.
 */
#include "models/jobs/ktl_notification.h"

#include <chrono>
#include <ctime>

#include "base/logs.h"
#include "orm/json.h"

namespace models {
namespace {

// gmtime_r fills the local tm in UTC, which makes the literal Z in the format true. Precision is
// whole seconds.
std::string NowRfc3339() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

const orm::Model<KtlNotification>& ModelOf(orm::Tag<KtlNotification>) {
  using M = KtlNotification;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const orm::Model<M> model = [] {
    orm::Model<M> m("notifications");
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("Title", &M::Title, {orm::Size(128)})
        .Col("Content", &M::Content)
        .Col("NotificationType", &M::NotificationType, {orm::Size(128)})
        .Col("ResourceType", &M::ResourceType, {orm::Size(128)})
        .Col("ResourceId", &M::ResourceId)
        .Col("Params", &M::Params)
        .Col("KtlUserId", &M::KtlUserId)
        .Col("Status", &M::Status)
        .Col("CreatedAt", &M::CreatedAt)
        .Col("Icon", &M::Icon)
        .Col("Action", &M::Action, {orm::Size(128)});
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddKtlNotification(KtlNotification& m) {
  // Replaces whatever the caller had put there, and the caller sees the new value because the
  // record is passed by reference.
  m.CreatedAt = NowRfc3339();
  return orm::Insert(m);
}

ktl::Result<KtlNotification> GetKtlNotificationById(int64_t id) { return orm::GetById<KtlNotification>(id); }

ktl::Result<orm::List<KtlNotification>> GetAllKtlNotification(const std::map<std::string, std::string>& query,
                                                              const std::vector<std::string>& fields,
                                                              const std::vector<std::string>& sortby,
                                                              const std::vector<std::string>& order,
                                                              int64_t offset, int64_t limit) {
  return orm::GetAll<KtlNotification>(query, fields, sortby, order, offset, limit);
}

ktl::Result<int64_t> GetAllKtlNotificationTotal(const std::map<std::string, nlohmann::json>& query) {
  orm::ListArgs args;
  args.query = query;
  args.fields = {"Id"};
  // The total is the size of the returned list, so a limit here would cap it. Only Id is asked
  // for, since the contents are not used.
  args.limit = -1;
  auto rows = orm::GetAll<KtlNotification>(args);
  if (!rows.ok()) return rows.err;
  auto n = static_cast<int64_t>(rows.value.size());
  base::logs::Console("total " + std::to_string(n));
  return n;
}

// Since every column is written, pass a complete record, such as one read by id and then changed;
// a field left at its default overwrites the stored value.
ktl::Error UpdateKtlNotificationById(const KtlNotification& m) {
  auto stored = GetKtlNotificationById(m.Id);
  if (!stored.ok()) return stored.err;
  return orm::UpdateById(m);
}

ktl::Error DeleteKtlNotification(int64_t id) {
  auto stored = GetKtlNotificationById(id);
  if (!stored.ok()) return stored.err;
  return orm::DeleteAndReport<KtlNotification>(id);
}

NotificationCounts GetKtlNotificationCounts(int64_t ktlUserId) {
  const std::string user = std::to_string(ktlUserId);
  NotificationCounts c;
  // Rows with status 0, 0, 1 and -1 give a total of 3 and an unread count of 2.
  c.total = GetAllKtlNotificationTotal({{"Status__gt", "-1"}, {"KtlUserId", user}}).value;
  c.unread_count = GetAllKtlNotificationTotal({{"Status", "0"}, {"KtlUserId", user}}).value;
  return c;
}

void to_json(nlohmann::json& j, const KtlNotification& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, KtlNotification& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models
