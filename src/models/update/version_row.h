#pragma once
// The first `version` row as the update check and the new-version
// notification change it. The start-up check, a recheck from the interface
// and the scheduled job may overlap: each read-and-write of the row happens
// under one lock (never held across the feed request), so overlapping checks
// make one row and tell the user once.
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "models/update/version.h"

namespace models::version_row {

std::mutex& RowMutex();

// The first row, or none (the lock must be held).
ktl::Result<std::optional<Version>> ReadFirstLocked();

// The first row with AppVersion set to the running version: created when
// there is none (LatestVersion the running version too), AppVersion stored
// when it differs.
ktl::Result<Version> TakeFirstRow(const std::string& running);

// Stores the row of a found version (updated when its Id is above 0, else
// inserted, which sets its Id) and answers the row as it was stored just
// before (none when there was no row). When the stored row already names the
// same newest version, its Notified is kept.
ktl::Result<std::optional<Version>> StoreFoundVersion(Version& next);

// The newest version whose notification could not be stored (empty: none),
// kept for this run: the next check that finds that version again tells the
// user then. Both need the lock held.
void SetUnstoredNotificationLocked(const std::string& latest);
const std::string& UnstoredNotificationLocked();
// Whether the user is still owed the notification of `latest`.
bool NotificationOwed(const std::string& latest);

}  // namespace models::version_row
