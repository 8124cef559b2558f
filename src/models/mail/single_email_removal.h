#pragma once
// Removes one copy of a message from the local store (never from a server):
// its send state, and when it is the account's last copy of its Message-ID
// the shared content row, its body files and its attachment folder; then the
// conversation is tidied and, when asked, EMAIL_REMOVE goes out.
#include <string>

#include <vector>

#include "base/error.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_data.h"

namespace models {

// The same removal in three steps, for a caller that removes several copies
// in a transaction of its own (the reconciliation of a folder): checks and
// reads first, the rows inside the caller's transaction, the files and the
// announcements once it committed.
struct EmailRemoval {
  KtlEmail copy;
  std::string emailDir;
  bool hasData = false;
  KtlEmailData data;
  std::vector<std::string> files;  // part files, each under the account's folder
  std::string requestFile;
  bool lastCopy = false;  // set by RemoveEmailRows
};
// The checks of DeleteSingleKtlEmail (BadInput, nothing removed).
ktl::Result<EmailRemoval> PrepareEmailRemoval(const KtlEmail& copy, const std::string& emailDir);
// The rows; in a transaction of its own unless one is open on this thread.
ktl::Error RemoveEmailRows(EmailRemoval& removal);
// After the commit: the files, the conversation, the events.
void FinishEmailRemoval(const EmailRemoval& removal, bool publish);

// The copy's identifier must be a well-formed xid and the account directory
// a plain name, and every file removed must lie under the account's folder
// in the mail directory; otherwise nothing is removed (BadInput). The count
// of other copies and the row deletions run in one transaction; files go
// after it committed. Failures after that are logged.
ktl::Error DeleteSingleKtlEmail(const KtlEmail& copy, const std::string& emailDir, bool publish);

}  // namespace models
