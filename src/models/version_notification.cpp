#include "models/update_check.h"

namespace models {

// The new-version notification is stored and pushed here once the
// notifications table is part of the build; until then nobody is told.
void InsertVersionUpdateNotification(int64_t) {}

}  // namespace models
