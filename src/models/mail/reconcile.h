#pragma once
// Brings the rest of a folder in line with its server, beyond the window the
// message run looks at: the read and flagged state of every stored copy, and
// the removal of copies whose UID the server no longer lists. Also the
// drivers that run it for a user's accounts and the reload of one folder
// after a user's action changed it on the server.
//
// One folder costs one FETCH 1:* (UID FLAGS), streamed and compared with the
// stored copies as it comes; the flag changes and removals it finds are
// written in one transaction and announced after it committed, only for
// rows that changed: a folder in step writes and announces nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "imap/store.h"
#include "models/accounts/email_account.h"
#include "models/mail/folder.h"
#include "models/store/ktl_email.h"

namespace models {

// Reconciles each folder in order on one borrowed connection; a folder that
// fails is logged and skipped. Errors only for what stops it before the
// first folder ("Email account is not enabled.", the pool's).
ktl::Error SyncDeletedEmails(const EmailAccount& account, const std::vector<EmailFolder>& folders);

// SyncDeletedEmails for the user's enabled accounts (one when
// emailAccountId > 0), primary first, on the given folders or on all folders
// of each account; an account whose incoming server is not authenticated
// gets EMAIL_AUTHENTICATION_FAILED instead. Outcomes are logged.
ktl::Error SyncAllEmails(int64_t userId, int64_t emailAccountId, const std::vector<EmailFolder>& folders);

// The message run (first batch with bodies, nothing more) of the user's
// folder with that full name in that enabled account of the user, on the
// caller's thread; nothing when the account (of another user, say), the
// folder or its settings are not found; EMAIL_AUTHENTICATION_FAILED when the
// account is not authenticated. `ktlUserId` is the user the caller acts for
// (its request's or its job's), never whoever is signed in meanwhile.
void ReloadEmailbox(int64_t ktlUserId, int64_t emailAccountId, const std::string& fullName);

// Installs SyncAllEmails as the e-mail sync worker's reconciliation.
void InstallReconciliation();

// ---- the comparison, apart from the server

// What one folder's reconciliation changes: copies whose read or flagged
// state differs from the server's (already set to it), and copies with a UID
// the server no longer lists.
struct FolderReconciliation {
  std::vector<KtlEmail> flagChanges;
  std::vector<KtlEmail> removals;
};

// Compares the stored copies with what a FETCH 1:* (UID FLAGS) hands over.
// `Seen` takes each message as it comes; `Finish` answers the changes, with
// removals only when the fetch completed (a cut fetch removes nothing).
// Copies without a UID are never removed.
class FolderComparison {
 public:
  explicit FolderComparison(std::vector<KtlEmail> stored);
  void Seen(uint32_t uid, const std::vector<std::string>& flags);
  FolderReconciliation Finish(bool fetchComplete);

 private:
  std::vector<KtlEmail> stored_;
  std::vector<std::pair<uint32_t, size_t>> byUid_;  // sorted by UID: (uid, index in stored_)
  std::vector<bool> seen_;
  std::vector<bool> changed_;
};

// Writes the changes in one transaction (group flags by the copy rule of
// UpdateKtlEmailFlags, removals as DeleteSingleKtlEmail makes them), then
// removes files and announces: each changed message (or its conversation
// once) and EMAIL_REMOVE for each removed copy. A copy whose UID changed
// meanwhile is not removed. Nothing is written when there is nothing to do.
ktl::Error ApplyFolderReconciliation(const EmailAccount& account, const EmailFolder& folder,
                                     FolderReconciliation changes, const std::string& emailDir);

}  // namespace models
