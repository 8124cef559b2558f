#pragma once
// The one machine-wide row of general_settings: every reader takes the first.
#include <optional>

#include "base/error.h"
#include "models/contacts/general_settings.h"

namespace models {

// The first row, or none when the table is empty; the list query's error
// (logged as "GetAllGeneralSettings error") when it fails.
ktl::Result<std::optional<GeneralSettings>> GetGeneralSettings();
// Updates the first row with the record's values (whatever Id the record
// carries), or inserts the record when there is no row.
ktl::Error CreateOrUpdateGeneralSettings(GeneralSettings record);

}  // namespace models
