#pragma once
// Table notifications: the in-app notifications the interface lists (a
// contact request or acceptance, a new version). Status: 0 unread (at
// creation), 1 read, -1 hidden (never listed again, still stored).
// KtlUserId is the service id of the user the row belongs to.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct KtlNotification {
  int64_t Id = 0;
  std::string Title;
  std::string Content;
  std::string NotificationType;  // "contact" or "version_check"
  std::string ResourceType;      // "KtlUser" or "Version"
  int64_t ResourceId = 0;
  std::string Params;            // a JSON object with the keys ktlUserId and event
  int64_t KtlUserId = 0;
  int64_t Status = 0;
  std::string CreatedAt;         // set on insert; RFC 3339 in UTC ("2026-01-02T15:04:05Z")
  std::string Icon;
  std::string Action;            // the interface route a click opens

  static std::string TableName() { return "notifications"; }
};

const orm::Model<KtlNotification>& ModelOf(orm::Tag<KtlNotification>);

// Inserts the record with CreatedAt set to now; sets and answers its new id.
ktl::Result<int64_t> AddKtlNotification(KtlNotification& m);
// The row, or the store's no-row error (orm::IsNoRows).
ktl::Result<KtlNotification> GetKtlNotificationById(int64_t id);
// The generic list query (orm/query.h).
ktl::Result<orm::List<KtlNotification>> GetAllKtlNotification(const std::map<std::string, std::string>& query,
                                                              const std::vector<std::string>& fields,
                                                              const std::vector<std::string>& sortby,
                                                              const std::vector<std::string>& order,
                                                              int64_t offset, int64_t limit);
// The number of rows matching the query map (list-query keys); also writes
// "total" and the count to standard output.
ktl::Result<int64_t> GetAllKtlNotificationTotal(const std::map<std::string, nlohmann::json>& query);
// Reads the row with the record's id (its error when missing), then writes
// every column of the record.
ktl::Error UpdateKtlNotificationById(const KtlNotification& m);
// Reads the row (its error when missing), deletes it and prints the count line.
ktl::Error DeleteKtlNotification(int64_t id);

// The counts the interface shows for a user: visible rows (status above -1)
// and unread rows (status 0).
struct NotificationCounts {
  int64_t total = 0;
  int64_t unread_count = 0;
};
NotificationCounts GetKtlNotificationCounts(int64_t ktlUserId);

void to_json(nlohmann::json& j, const KtlNotification& m);
void from_json(const nlohmann::json& j, KtlNotification& m);

}  // namespace models
