/*
 * Compares the copies stored for a folder with the UID and flag list of its IMAP server, then
 * stores and announces the differences. SyncAllEmails picks accounts and folders,
 * SyncDeletedEmails borrows a connection and carries it from folder to folder, and ReconcileFolder
 * feeds the server's list into a FolderComparison, whose result goes to ApplyFolderReconciliation.
 * The comparison itself touches neither server nor database. Writing needs a fixed order: content
 * holds, threading lock, transaction, then files and announcements once the commit is through.
 * ReloadEmailbox stands apart and starts a message run for one folder.
 */
#include "models/mail/reconcile.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "base/logs.h"
#include "models/accounts/email_settings.h"
#include "models/jobs/background_operations.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/mail/folder_sync_state.h"
#include "models/mail/imap_utils.h"
#include "models/mail/mail_drivers.h"
#include "models/mail/single_email_removal.h"
#include "models/store/email_group.h"
#include "models/store/ktl_email_data.h"
#include "models/store/store_ports.h"
#include "models/store/threading.h"
#include "orm/db.h"

namespace models {

namespace {

// Accepts the text only when all of it is a number that fits 32 bits: "4711" passes, while "47a"
// stops before its end, "-5" is no unsigned number and "4294967296" is out of range.
bool ParseUid(const std::string& text, uint32_t& uid) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  return ec == std::errc() && end == text.data() + text.size();
}

// One folder on the borrowed store. `broken`: the session is gone.
void ReconcileFolder(const EmailAccount& account, int64_t settingsId, imap::Store& store, const EmailFolder& folder,
                     const std::string& emailDir, const std::string& prefix, bool& broken) {
  const std::string tag = prefix + " folder: [" + folder.FullName + "]";
  // Read before the server is asked: a copy that another run stores while the list comes in is not
  // in `stored`, so it cannot be taken for a removed one.
  auto stored = GetFolderEmails(folder.KtlUserId, folder.Id);
  if (folder.Restricted == 1) {
    base::logs::Info(tag, "Folder Restricted");
    return;
  }
  auto status = store.Examine(folder.FullName);
  if (status.err) {
    base::logs::Error(tag, "Folder selection error", status.err.message());
    // Only a transport failure costs the session. A folder that the server merely refuses leaves
    // `broken` false, and the caller goes on with the same connection.
    broken = status.err.Is(ktl::ErrorKind::Transport);
    return;
  }
  // The stored UIDs are only comparable under the UIDVALIDITY they were
  // stored with: after a change the message run re-keys the folder first
  // (its end asks for this reconciliation again); no flag lands and no copy
  // goes through a UID of another UIDVALIDITY.
  auto state = GetFolderSyncState(folder.Id);
  if (state.err) {
    base::logs::Error(tag, "sync state not read", state.err.message());
    return;
  }
  // With 0 stored there is nothing to compare against and the reconciliation goes ahead. With 100
  // stored and 101 answered, a fetch is requested and the folder is left before any copy is
  // judged.
  if (state.value.UidValidity != 0 && state.value.UidValidity != status.value.UidValidity) {
    base::logs::Warning(tag, "UIDVALIDITY changed", state.value.UidValidity, "->", status.value.UidValidity,
                        ": the folder is synchronised again before it is reconciled");
    FolderFetchRequest request;
    request.EmailAccountId = account.Id;
    request.EmailSettingsId = settingsId;
    request.FolderId = folder.Id;
    request.FetchHeadersOnly = true;
    GetFolderSyncHooks().StartFolderFetch(request);
    return;
  }
  FolderReconciliation changes;
  // An empty mailbox needs no FETCH: without a single Seen call, Finish(true) lists each stored
  // copy that has a UID for removal.
  if (status.value.Messages == 0) {
    base::logs::Info(tag, "No Message in this folder");
    FolderComparison comparison(std::move(stored));
    changes = comparison.Finish(true);
  } else {
    if (status.value.UidNext == folder.LastUid) base::logs::Info(tag, "No new email. Last uid is ", folder.LastUid);
    FolderComparison comparison(std::move(stored));
    auto err = store.FetchUidFlags(
        [&](uint32_t uid, std::vector<std::string>&& flags) { comparison.Seen(uid, flags); });
    if (err) {
      // The flags that came stay applied; nothing is removed on a partial list.
      base::logs::Error(tag, "I am crashed.", err.message());
      broken = err.Is(ktl::ErrorKind::Transport);
    }
    changes = comparison.Finish(!err);
  }
  if (auto err = ApplyFolderReconciliation(account, folder, std::move(changes), emailDir))
    base::logs::Error(tag, "reconciliation not stored", err.message());
}

}  // namespace

// An index means the same copy in stored_, seen_ and changed_, so stored_ must keep its order;
// lookups by UID go through byUid_ instead. A copy without a UID gets no entry there.
FolderComparison::FolderComparison(std::vector<KtlEmail> stored) : stored_(std::move(stored)) {
  seen_.assign(stored_.size(), false);
  changed_.assign(stored_.size(), false);
  for (size_t i = 0; i < stored_.size(); ++i) {
    uint32_t uid = 0;
    if (ParseUid(stored_[i].UniqueIdentifier, uid)) byUid_.emplace_back(uid, i);
  }
  // Pairs sort by UID first and by index second, which the binary search in Seen relies on.
  std::sort(byUid_.begin(), byUid_.end());
}

// Brings the copies with this UID to the server's flags in place, so that Finish hands out copies
// already carrying the new state. A UID that is not stored matches nothing and is passed over.
void FolderComparison::Seen(uint32_t uid, const std::vector<std::string>& flags) {
  // Index 0 is the lowest possible, so the search lands on the first of several copies with one
  // UID: in {(5,2), (7,0), (7,3)} UID 7 starts at (7,0), and the loop covers copies 0 and 3.
  auto it = std::lower_bound(byUid_.begin(), byUid_.end(), std::make_pair(uid, size_t{0}));
  const int read = GetEmailReadStatus(flags);
  const int flagged = GetEmailFlaggedStatus(flags);
  for (; it != byUid_.end() && it->first == uid; ++it) {
    const size_t i = it->second;
    // Set before the flags are compared: an unchanged copy must still count as listed, or Finish
    // would remove it.
    seen_[i] = true;
    KtlEmail& copy = stored_[i];
    if (copy.IsRead == read && copy.IsFlagged == flagged) continue;
    copy.IsRead = read;
    copy.IsFlagged = flagged;
    changed_[i] = true;
  }
}

// Puts a copy in one list at most, since changed_ is only set together with seen_. Take A with new
// flags, B seen and equal, C with a UID but unseen, D without a UID: a complete fetch gives A as
// flag change and C as removal, a cut one gives A alone.
FolderReconciliation FolderComparison::Finish(bool fetchComplete) {
  FolderReconciliation out;
  for (size_t i = 0; i < stored_.size(); ++i) {
    if (changed_[i]) out.flagChanges.push_back(stored_[i]);
    // A copy without UID is one the server does not have yet.
    else if (fetchComplete && !seen_[i] && !stored_[i].UniqueIdentifier.empty()) out.removals.push_back(stored_[i]);
  }
  return out;
}

ktl::Error ApplyFolderReconciliation(const EmailAccount& account, const EmailFolder& folder,
                                     FolderReconciliation changes, const std::string& emailDir) {
  // Leaves before any hold, lock or transaction is taken, so a folder in step keeps no other
  // thread waiting.
  if (changes.flagChanges.empty() && changes.removals.empty()) return {};
  // The contents' holds before the threading lock, as a completion takes them.
  std::vector<EmailRemoval> removals = PrepareEmailRemovals(changes.removals, emailDir);
  // Points into `removals`, which must not grow or shrink from here on, or the pointers would
  // dangle.
  std::vector<EmailRemoval*> removed;
  auto lock = LockAccountThreading(account.Id);
  auto err = orm::Transaction([&]() -> ktl::Error {
    // Cleared at the start of the body, so that the list names only rows removed by this pass of
    // it.
    removed.clear();
    for (const auto& copy : changes.flagChanges)
      if (auto e = WriteEmailGroupFlags(copy)) return e;
    for (auto& removal : removals) {
      // A run of the folder may have given the row another UID (or moved
      // it) since it was read: it is not the message the server dropped.
      auto now = GetKtlEmailById(removal.copy.Id);
      // A row that is already gone needs no removal and is skipped. Another read error fails the
      // transaction, and with it the flag changes and removals made so far.
      if (now.err) {
        if (orm::IsNoRows(now.err)) continue;
        return now.err;
      }
      if (now.value.UniqueIdentifier != removal.copy.UniqueIdentifier || now.value.FolderId != folder.Id) continue;
      if (auto e = RemoveEmailRows(removal)) return e;
      removed.push_back(&removal);
    }
    return {};
  });
  // Released before the file work and the announcements, so the account's other threads wait for
  // the transaction only.
  lock.unlock();
  // No file has been touched at this point; the content holds end with `removals` on return.
  if (err) return err;
  for (auto* removal : removed) FinishEmailRemoval(*removal, true);
  // Collects each conversation once: three changed copies of conversation 12 make one
  // announcement.
  std::set<int64_t> conversations;
  for (const auto& copy : changes.flagChanges) {
    auto data = GetKtlEmailDataByMessageId(copy.EmailAccountId, copy.MessageId);
    if (data.err) continue;
    if (account.ConversationViewEnabled) conversations.insert(copy.ConversationID);
    else ports::BroadcastEmailStatusNotification(copy, data.value);
  }
  for (int64_t id : conversations) ports::BroadcastEmailConversationStatusNotification(id);
  return {};
}

ktl::Error SyncDeletedEmails(const EmailAccount& account, const std::vector<EmailFolder>& folders) {
  const std::string prefix = "SyncDeletedEmails.Execute[" + account.EmailAccountEmail + "]";
  base::logs::Info(prefix);
  // The enabled check and the reconciliation go by the row as stored now, since the caller's copy
  // may be out of date.
  auto current = GetEmailAccountById(account.Id);
  if (current.err || current.value.EmailAccountEnabled == 0) return ktl::Error("Email account is not enabled.");
  auto settings = GetEmailSettingsByEmailAccountId(account.Id);
  // The id is used only in the fetch request after a UIDVALIDITY change, so settings that cannot
  // be read give 0 and do not stop the run.
  const int64_t settingsId = settings.err ? 0 : settings.value.Id;
  auto lease = BorrowImapStore(account.Id, prefix);
  if (lease.err) return lease.err;
  const std::string emailDir = EmailDirOf(current.value.EmailAccountEmail);
  for (const auto& given : folders) {
    // The folder as stored now, and only a folder of this account: another
    // account's rows must never be compared with this server's mailbox.
    auto folder = GetEmailFolderById(given.Id);
    if (folder.err || folder.value.FolderEmailAccountId != account.Id) {
      base::logs::Info(prefix, "folder not of this account or gone", given.Id, given.FullName);
      continue;
    }
    bool broken = false;
    ReconcileFolder(current.value, settingsId, lease.value->Store(), folder.value, emailDir, prefix, broken);
    if (broken) {
      // The session is gone: the other folders get a connection of their own.
      lease.value->MarkBroken();
      // Given back before the next one is borrowed, so that this thread does not hold two leases
      // at once.
      lease.value.reset();
      auto again = BorrowImapStore(account.Id, prefix);
      if (again.err) {
        base::logs::Error(prefix, "account failed:", again.err.message());
        // Earlier folders have been dealt with by now, so the failure is logged rather than
        // returned; the remaining folders are left out of this run.
        return {};
      }
      lease = std::move(again);
    }
  }
  return {};
}

// An account's error is logged inside the callback, so the next account still gets its turn and
// the result is empty in every case.
ktl::Error SyncAllEmails(int64_t userId, int64_t emailAccountId, const std::vector<EmailFolder>& folders) {
  base::logs::Info("SyncAllEmails.Exec");
  ForEachEnabledEmailAccount(userId, emailAccountId, true, BroadcastEmailAuthenticationFailed,
                             [&](const EmailAccount& account, const EmailSettings& settings) {
                               base::logs::Info("Fetching email for ", account.EmailAccountEmail,
                                                settings.IncomingUsername, account.Id);
                               // A given list goes to each account as it is, and SyncDeletedEmails
                               // skips the folders of other accounts. An empty list means the
                               // account's own folders are looked up.
                               auto list = folders.empty()
                                               ? GetAllEmailFolders(account.EmailAccountKtlUserId, account.Id, "")
                                               : folders;
                               if (auto err = SyncDeletedEmails(account, list))
                                 base::logs::Info("SyncAllEmails", account.EmailAccountEmail, err.message());
                             });
  return {};
}

void ReloadEmailbox(int64_t ktlUserId, int64_t emailAccountId, const std::string& fullName) {
  base::logs::Info("ReloadEmailbox", emailAccountId, fullName);
  // The user the reload acts for is its caller's: whoever is signed in by
  // the time a delayed reload runs may be someone else.
  if (ktlUserId <= 0) return;
  const std::string user = std::to_string(ktlUserId);
  // The user id is part of this lookup and of the folder's, so an id belonging to another user
  // finds no row and the reload ends quietly.
  auto accounts = GetAllEmailAccount(
      {{"EmailAccountKtlUserId", user}, {"EmailAccountEnabled", "1"}, {"Id", std::to_string(emailAccountId)}}, {}, {},
      {}, 0, 1);
  if (accounts.err || accounts.value.rows.size() != 1) return;
  const EmailAccount& account = accounts.value.rows.front();
  auto folders = GetAllEmailFolder(
      {{"FullName", fullName}, {"FolderEmailAccountId", std::to_string(emailAccountId)}, {"KtlUserId", user}}, {}, {},
      {}, 0, 1);
  if (folders.err || folders.value.rows.empty()) return;
  auto settings = GetEmailSettingsByEmailAccountId(emailAccountId);
  if (settings.err) return;
  if (settings.value.IsAuthenticated != 1) {
    BroadcastEmailAuthenticationFailed(account);
    return;
  }
  base::logs::Info("Reloading ", fullName);
  if (auto err = GetFolderSyncHooks().SyncEmails(account, settings.value, {folders.value.rows.front()}, 0, 0, false,
                                                 false, false))
    base::logs::Info("ReloadEmailbox", fullName, err.message());
}

// Sets this one member and leaves the other background operations as they are.
void InstallReconciliation() {
  UpdateBackgroundOperations([](BackgroundOperations& ops) { ops.EmailSync.SyncAllEmails = SyncAllEmails; });
}

}  // namespace models
