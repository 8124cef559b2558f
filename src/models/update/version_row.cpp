/*
 * Reads and writes the first version row under one mutex, and remembers in memory a version whose
 * notification failed to store. Functions ending in Locked expect the caller to hold that mutex;
 * the others take it themselves, and as it is not recursive they must not be called with it held.
 */
#include "models/update/version_row.h"

namespace models::version_row {

std::mutex& RowMutex() {
  static std::mutex mu;
  return mu;
}

ktl::Result<std::optional<Version>> ReadFirstLocked() {
  auto rows = GetAllVersion({}, {}, {}, {}, 0, 1);
  if (rows.err) return rows.err;
  if (rows.value.rows.empty()) return std::optional<Version>();
  return std::optional<Version>(rows.value.rows.front());
}

ktl::Result<Version> TakeFirstRow(const std::string& running) {
  std::lock_guard<std::mutex> lock(RowMutex());
  auto first = ReadFirstLocked();
  if (first.err) return first.err;
  // Reading and inserting under the same lock keeps two overlapping checks from each adding a row.
  if (!first.value) {
    Version row;
    row.AppVersion = running;
    row.LatestVersion = running;
    auto id = AddVersion(row);
    if (id.err) return id.err;
    row.Id = id.value;
    return row;
  }
  Version row = *first.value;
  if (row.AppVersion != running) {
    row.AppVersion = running;
    // Writes this one column, so the newest version and its Notified flag stay as stored.
    if (auto err = UpdateVersionColumnsById(row, {"AppVersion"})) return err;
  }
  return row;
}

ktl::Result<std::optional<Version>> StoreFoundVersion(Version& next) {
  std::lock_guard<std::mutex> lock(RowMutex());
  auto before = ReadFirstLocked();
  if (before.err) return before.err;
  // The flag says whether the user was told of this newest version: a check
  // that finds the same version again keeps it.
  if (before.value && before.value->Id == next.Id && before.value->LatestVersion == next.LatestVersion) {
    next.Notified = before.value->Notified;
  }
  if (next.Id > 0) {
    if (auto err = UpdateVersionById(next)) return err;
  } else {
    auto id = AddVersion(next);
    if (id.err) return id.err;
    next.Id = id.value;
  }
  // The row from before the write, which lets CheckForUpdate see whether the newest version
  // changed.
  return before.value;
}

namespace {
std::string g_unstored;  // guarded by RowMutex()
}  // namespace

void SetUnstoredNotificationLocked(const std::string& latest) { g_unstored = latest; }

const std::string& UnstoredNotificationLocked() { return g_unstored; }

bool NotificationOwed(const std::string& latest) {
  std::lock_guard<std::mutex> lock(RowMutex());
  return !g_unstored.empty() && g_unstored == latest;
}

}  // namespace models::version_row
