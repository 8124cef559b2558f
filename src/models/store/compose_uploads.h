#pragma once
// The files a user uploads while composing: they wait in one private folder
// (owner-only, 0700) until the message is sent or saved, when the outbox has
// its own copies and the uploads are cleaned away.
#include <cstddef>
#include <string>

#include "base/error.h"

namespace models {

// The private folder of compose uploads: "compose_uploads" in the cache
// folder (AppUserCacheDir), created 0700 when missing; refused when it is a
// link or not the user's own.
ktl::Result<std::string> ComposeUploadDir();

// At most this many ids of one list are cleaned; the rest are logged.
inline constexpr size_t kMaxCleanedAttachments = 1000;

// For each id of the comma-separated list (each piece read whole as a decimal
// number, anything else as 0): a compose upload row (EmailId 0) loses its
// file, when that file lies in the upload folder (a file elsewhere is kept
// and logged), and then the row; a missing row, and a row bound to a message,
// are left alone. A file that cannot be removed is logged and its row still
// deleted.
void CleanAttachmentsAfterSendingEmail(const std::string& ids);

}  // namespace models
