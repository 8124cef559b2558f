#include <nlohmann/json.hpp>

#include "base/logs.h"
#include "conf/config.h"
#include "lib/semver.h"
#include "models/jobs/broadcast.h"
#include "models/jobs/ktl_notification.h"
#include "models/update/update_check.h"
#include "models/update/version_row.h"
#include "orm/json.h"

namespace models {
namespace {

// The configured text with each "%s" replaced, in order, by the next value.
// The values are inserted as they are: a "%s" inside a version is not
// replaced again.
std::string FillPlaceholders(const std::string& format, const std::vector<std::string>& values) {
  std::string out;
  size_t next = 0, start = 0;
  while (true) {
    size_t at = format.find("%s", start);
    if (at == std::string::npos || next == values.size()) break;
    out.append(format, start, at - start);
    out += values[next++];
    start = at + 2;
  }
  out.append(format, start, std::string::npos);
  return out;
}

// The row as the notification's "event": its JSON keys in column order.
nlohmann::ordered_json RowInColumnOrder(const Version& row) {
  const auto& model = orm::ModelFor<Version>();
  const auto& cols = model.Def().columns;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (size_t i = 0; i < cols.size(); ++i) {
    out[cols[i].json] = nlohmann::ordered_json(orm::ValueToJson(cols[i], model.Access()[i].get(row)));
  }
  return out;
}

bool IsNewer(const std::string& latest, const std::string& running) {
  auto a = lib::ParseSemVer(running);
  auto b = lib::ParseSemVer(latest);
  return !a.err && !b.err && lib::CompareSemVer(a.value, b.value) < 0;
}

}  // namespace

void InsertVersionUpdateNotification(int64_t ktlUserId) {
  KtlNotification notification;
  {
    // One check at a time decides and marks, so overlapping checks notify once.
    std::lock_guard<std::mutex> lock(version_row::RowMutex());
    auto first = version_row::ReadFirstLocked();
    if (first.err) {
      base::logs::Error("InsertVersionUpdateNotification:", first.err.message());
      return;
    }
    if (!first.value) return;
    Version row = *first.value;
    if (row.Notified == 1) {
      base::logs::Info("Already Notified", row.Id);
      return;
    }
    if (!IsNewer(row.LatestVersion, row.AppVersion)) return;

    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    params["event"] = RowInColumnOrder(row);
    params["ktlUserId"] = ktlUserId;
    notification.Title = conf::Config.NewVersionAvailableHeader;
    notification.Content = FillPlaceholders(conf::Config.NewVersionAvailableContent, {row.AppVersion, row.LatestVersion});
    notification.NotificationType = "version_check";
    notification.ResourceType = "Version";
    notification.ResourceId = row.Id;
    notification.Params = params.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    notification.KtlUserId = ktlUserId;
    notification.Status = 0;
    notification.Icon = conf::Config.VersionUpdateIcon;
    notification.Action = "/settings/about";
    auto added = AddKtlNotification(notification);
    if (added.err) {
      // Left unmarked and remembered: the next check that finds this version
      // tells the user.
      base::logs::Error("InsertVersionUpdateNotification: the notification was not stored:", added.err.message());
      version_row::SetUnstoredNotificationLocked(row.LatestVersion);
      return;
    }
    if (version_row::UnstoredNotificationLocked() == row.LatestVersion) version_row::SetUnstoredNotificationLocked("");
    row.Notified = 1;
    if (auto err = UpdateVersionColumnsById(row, {"Notified"})) {
      base::logs::Error("InsertVersionUpdateNotification: the row was not marked notified:", err.message());
    }
  }
  BroadcastVersionUpdateNotification(notification);
}

}  // namespace models
