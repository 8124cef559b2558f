#pragma once
// Table device_notifications and the feed of notices the Kestrelle service
// keeps for this installation: somebody asked to become a secure contact, a
// contact accepted, the user's keys changed. The import polls the feed and
// keeps every new notice as a pending row (Status 0); the dispatcher hands
// pending rows to the single-contact and notification-process channels,
// whose workers apply them and mark them processed (Status 1) once their
// action succeeded. Nothing deletes a row.
//
// The sync point is the user's account-settings column
// last_notification_sync_time, exactly as the service sent it; empty means
// not initialised, and the import does nothing until
// InitializeLastNotificationSyncTime (after a full contact import) set it.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct DeviceNotification {
  int64_t Id = 0;
  int64_t KtlUserId = 0;  // the service id of the user the notice was fetched for
  int64_t ServerId = 0;   // the service's id of the notice
  int64_t SenderId = 0;
  int64_t ReceiverId = 0;
  std::string Channel;    // acted on: "invited", "accepted", "keys"
  std::string Alert;
  std::string Priority;
  std::string Data;       // {"type":...,"name":...,"friend_id":...}, compact
  int64_t Status = 0;     // 0 pending, 1 processed

  static std::string TableName() { return "device_notifications"; }
};

const orm::Model<DeviceNotification>& ModelOf(orm::Tag<DeviceNotification>);

ktl::Result<int64_t> AddDeviceNotification(DeviceNotification& m);
ktl::Result<DeviceNotification> GetDeviceNotificationById(int64_t id);
ktl::Result<DeviceNotification> GetDeviceNotificationBySeverId(int64_t serverId);
// Reads the row with the record's id (its error when missing), then writes every column.
ktl::Error UpdateDeviceNotificationById(const DeviceNotification& m);
ktl::Result<orm::List<DeviceNotification>> GetAllDeviceNotification(const std::map<std::string, std::string>& query,
                                                                    const std::vector<std::string>& fields,
                                                                    const std::vector<std::string>& sortby,
                                                                    const std::vector<std::string>& order,
                                                                    int64_t offset, int64_t limit);

// Fetches new notices for the signed-in user and stores each as a pending
// row. The sync point advances to the service's last_sync_time only when
// every notice of the answer was stored (or was stored before), and never to
// an empty value; only that column of the settings row is written.
void ImportAllNotifications();
// Sets the sync point once, from an answer to an empty sync time; the notices
// of that answer are not stored.
void InitializeLastNotificationSyncTime();
// Sends every pending row of the signed-in user to the worker that applies it.
void ProcessPendingNotifications();
// Applies a contact notice: "invited" re-imports the incoming requests,
// "accepted" fetches the contact, any other type needs nothing.
void ProcessContactDeviceNotification(int64_t deviceNotificationId, int64_t contactId);
// Applies a notice of the "keys" channel: "public_key_update" re-synchronises
// the user's public keys, "private_key_update" checks for a newer private key.
void ProcessPendingDeviceNotification(int64_t ktlUserId, int64_t deviceNotificationId);

void to_json(nlohmann::json& j, const DeviceNotification& m);
void from_json(const nlohmann::json& j, DeviceNotification& m);

}  // namespace models
