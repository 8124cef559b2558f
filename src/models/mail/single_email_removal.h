#pragma once
// Removes one copy of a message from the local store (never from a server):
// its send state, and when it is the account's last copy of its Message-ID
// the shared content row, its body files and its attachment folder; then the
// conversation is tidied and, when asked, EMAIL_REMOVE goes out.
#include <string>

#include "base/error.h"
#include "models/store/ktl_email.h"

namespace models {

// The copy's identifier must be a well-formed xid and the account directory
// a plain name, and every file removed must lie under the account's folder
// in the mail directory; otherwise nothing is removed (BadInput). The count
// of other copies and the row deletions run in one transaction; files go
// after it committed. Failures after that are logged.
ktl::Error DeleteSingleKtlEmail(const KtlEmail& copy, const std::string& emailDir, bool publish);

}  // namespace models
