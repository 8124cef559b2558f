#pragma once
// Keeps an account's folder rows in step with the mailboxes its server lists:
// the full pass (special folders, inserts, refreshes, deletions, parent
// links, the FOLDER event, one background fetch per folder, then a status
// refresh), the light pass (the same without special folders and fetches),
// the parent links, the status refresh (message and unread counts), and the
// background fetch of one folder.
//
// The passes are written on imap::Store; the store of an account is borrowed
// through BorrowImapStore (the account's pool unless a test installed an
// opener of its own).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "imap/store.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/mail/folder.h"

namespace models {

// A store lent for the length of one pass; destroyed, it goes back.
class ImapStoreLease {
 public:
  virtual ~ImapStoreLease() = default;
  virtual imap::Store& Store() = 0;
  // The pool's counts line, when the lease came from a pool.
  virtual std::string PoolLine() const { return ""; }
  // The store lost sync with its server: close it rather than lend it again.
  virtual void MarkBroken() {}
};
using ImapStoreOpener = std::function<ktl::Result<std::unique_ptr<ImapStoreLease>>(int64_t emailAccountId)>;
// nullptr restores the account's pool.
void SetImapStoreOpener(ImapStoreOpener opener);
// Borrows the account's store, with the log lines of every IMAP operation
// under `prefix` ("Invoking GetImapConnection", "Invoking
// imapConnectionPool.Get()", the pool's counts); failures are logged
// ("GetImapConnection error", "imapConnectionPool.Get error") and returned.
ktl::Result<std::unique_ptr<ImapStoreLease>> BorrowImapStore(int64_t emailAccountId, const std::string& prefix);

// What a background fetch of one folder is asked to do.
struct FolderFetchRequest {
  int64_t EmailAccountId = 0;
  int64_t EmailSettingsId = 0;
  int64_t FolderId = 0;
  bool PrefetchNextEmails = false;
  bool FetchHeadersOnly = false;
  bool StartImapIdle = false;
};

// The operations the passes hand work to. The program's are installed by
// default; tests replace them to record or to run at once.
struct FolderSyncHooks {
  // The pause before the full pass lists again after nothing was listed.
  std::function<void(std::chrono::milliseconds)> Pause;
  // Queues FetchFolderInBackground (default: the account's background
  // executor, a folder queued once).
  std::function<void(const FolderFetchRequest&)> StartFolderFetch;
  // Message synchronisation of the given folders.
  std::function<ktl::Error(const EmailAccount&, const EmailSettings&, const std::vector<EmailFolder>&, uint32_t seqFrom,
                           uint32_t seqTo, bool prefetchNextEmails, bool fetchHeadersOnly,
                           bool startDownloadInBackground)>
      SyncEmails;
  // The IDLE listener of an inbox, and the restart of the account's listeners.
  std::function<void(const EmailSettings&, const EmailFolder&)> StartImapIdleFolder;
  std::function<void(int64_t emailAccountId)> RestartImapIdle;
};
// Replaces the members given; empty members keep the installed ones.
void SetFolderSyncHooks(FolderSyncHooks hooks);
// Back to the program's own.
void ResetFolderSyncHooks();
FolderSyncHooks GetFolderSyncHooks();
// Whether the IDLE listeners' hooks were installed (by the IDLE package or a
// test) rather than left as the stand-ins that only log.
bool ImapIdleHooksInstalled();

// The full pass. Acts only on a LIST that ended OK: a failed or empty one is
// nothing listed; after 3 more tries 2 s apart, the error "unable to fetch
// imap folders" and no row touched.
ktl::Error SyncFolders(const EmailAccount& account, const EmailSettings& settings, bool fetchEmails,
                       bool prefetchNextEmails, bool fetchHeadersOnly, bool startImaplIdle, int retry = 0);
// The light pass.
ktl::Error JustSyncFolders(const EmailAccount& account, const EmailSettings& settings);
// Parent links and levels of the account's rows, parents first (a chain
// Top, Top/Mid, Top/Mid/Low gets 0, 1, 2 in one call), and the full name as
// display name of untyped top-level rows; the new rows of the pass see the
// changes.
void AdjustFolderParents(const EmailAccount& account, const std::string& delimiter, std::vector<EmailFolder>& newRows);
// Message and unread counts of the account's folders (one with the
// identifier, or all); a changed row is saved and announced.
ktl::Error SyncFoldersStatusByImapSearch(const EmailAccount& account, const EmailSettings& settings,
                                         const std::string& identifier);
// The message fetch of one folder (runs on the caller's thread).
void FetchFolderInBackground(const FolderFetchRequest& request);

// The folder the interface shows for encrypted mail; never stored.
EmailFolder VirtualEncryptedFolder(int64_t emailAccountId);

// Queues background work of an account (fetches, prefetches) on its bounded
// executor; a key already waiting is not queued again.
void QueueAccountWork(int64_t emailAccountId, const std::string& key, std::function<void()> work);

// Tests: waits until the background fetches queued so far have run.
void WaitForFolderFetches();

}  // namespace models
