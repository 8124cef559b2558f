/*
 * Keeps general_settings to a single row by looking for the first one and choosing between update
 * and insert.
 */
#include "models/contacts/general_settings_ops.h"

#include "base/logs.h"
#include "orm/db.h"

namespace models {

ktl::Result<std::optional<GeneralSettings>> GetGeneralSettings() {
  auto rows = GetAllGeneralSettings({}, {}, {}, {}, 0, 1);
  if (!rows.ok()) {
    base::logs::Error("GetAllGeneralSettings error", rows.err.message());
    return rows.err;
  }
  // An empty table is a success without a value, which callers can tell from a failed query.
  if (rows.value.rows.empty()) return std::optional<GeneralSettings>();
  return std::optional<GeneralSettings>(rows.value.rows.front());
}

ktl::Error CreateOrUpdateGeneralSettings(GeneralSettings record) {
  // One transaction, so two first writers cannot both insert.
  return orm::Transaction([&]() -> ktl::Error {
    auto existing = GetGeneralSettings();
    if (existing.ok() && existing.value) {
      // The record is the function's own copy, so the caller's Id stays unchanged.
      record.Id = existing.value->Id;
      return UpdateGeneralSettingsById(record);
    }
    return AddGeneralSettings(record).err;
  });
}

}  // namespace models
