#pragma once
// Removes one copy of a message from the local store (never from a server):
// its send state, and when it is the account's last copy of its Message-ID
// the shared content row, its body files and its attachment folder; then the
// conversation is tidied and, when asked, EMAIL_REMOVE goes out.
//
// The part files are named after the content row, which the copies share,
// so they go with the content, once no copy names it. The content is held
// (ContentCompletionLock) from reading its row to removing its files: a
// completion of the same content meanwhile either stores its copy first,
// and the content stays for it, or starts after the files are gone and
// writes its own.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_data.h"

namespace models {

class ContentCompletionLock;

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
  // The content's hold, shared by the removals of copies of one Message-ID;
  // let go by FinishEmailRemoval once the files are gone.
  std::shared_ptr<ContentCompletionLock> hold;
};
// The checks of DeleteSingleKtlEmail (BadInput, nothing removed). Waits for
// the content's hold: never call it holding the account's threading lock, a
// transaction or another content's hold (PrepareEmailRemovals for several).
ktl::Result<EmailRemoval> PrepareEmailRemoval(const KtlEmail& copy, const std::string& emailDir);
// PrepareEmailRemoval for several copies: the holds are taken in the order of
// the Message-IDs, one per Message-ID, so that two callers never wait for
// each other's. A copy refused by the checks is logged and left out.
std::vector<EmailRemoval> PrepareEmailRemovals(std::vector<KtlEmail> copies, const std::string& emailDir);
// The rows; in a transaction of its own unless one is open on this thread.
ktl::Error RemoveEmailRows(EmailRemoval& removal);
// After the commit: the files, the conversation, the events.
void FinishEmailRemoval(EmailRemoval& removal, bool publish);

// The copy's identifier must be a well-formed xid and the account directory
// a plain name, and every file removed must lie under the account's folder
// in the mail directory; otherwise nothing is removed (BadInput). The count
// of other copies and the row deletions run in one transaction; files go
// after it committed, never through a link. Failures after that are logged.
ktl::Error DeleteSingleKtlEmail(const KtlEmail& copy, const std::string& emailDir, bool publish);

}  // namespace models
