// The four deletions of mailbox actions (declared in actions.h).
#include <map>
#include <optional>
#include <set>

#include "base/logs.h"
#include "models/jobs/broadcast.h"
#include "models/mail/action_frame.h"
#include "models/mail/actions.h"
#include "models/mail/folder_queries.h"
#include "models/mail/imap_connection.h"
#include "models/mail/imap_utils.h"
#include "models/mail/single_email_removal.h"
#include "models/store/conversation_list.h"
#include "models/store/email_group.h"

namespace models {

using namespace actions;

namespace {

// An exact comparison with the two configured host names. It matters only for messages copied to
// the trash: on other hosts the source stays marked \Deleted and is not expunged, while a direct
// deletion tries the expunge on every host.
bool OnExpungeHost(const EmailSettings& settings) {
  const auto hosts = GetImapDeploymentSettings();
  return settings.IncomingServerHost == hosts.Office365ImapHost || settings.IncomingServerHost == hosts.OutlookImapHost;
}

// Expunges the given UIDs only where the server can (UIDPLUS); otherwise
// every \Deleted message of the folder. A failure leaves the messages
// marked, which is what the other servers keep anyway: logged only.
void ExpungeUids(Frame& f, const std::vector<uint32_t>& uids) {
  ktl::Error err = f.store().HasUidPlus() ? f.store().UidExpunge(uids) : f.store().Expunge();
  if (err) {
    base::logs::Error(f.prefix(), "Imap expunge error ", err.message());
    // A refused expunge leaves the session usable for the next folder; only a transport failure
    // reports it as broken.
    if (err.Is(ktl::ErrorKind::Transport)) f.Broken();
  }
}

// The commands of one selected folder: for good in trash, drafts and junk,
// else a copy in the trash and \Deleted at the source. Answers whether the
// folder's mail went for good; `copied` gets the UIDs the server named for
// the trash copies, when it named usable ones.
ktl::Result<bool> DeleteOnServer(Frame& f, const Batch& b, const EmailFolder& trash,
                                 std::optional<imap::CopiedUids>* copied = nullptr) {
  // The UID commands below act on whichever mailbox is selected, so the caller must have run
  // SelectChecked on b.folder first.
  if (IsDirectDeletable(b.folder.FolderType)) {
    base::logs::Info(f.prefix(), "Trash to direct delete");
    if (auto err = f.store().UidStoreFlag(b.uids, "\\Deleted", true)) {
      return Failed(f, "Imap mark as deleted error ", err);
    }
    // The outcome of the expunge does not reach the caller: once the mark is set the answer is
    // true, and the local rows go even if the server still holds the marked messages.
    ExpungeUids(f, b.uids);
    return true;
  }
  // Tested only after the direct branch, so an account without a trash folder can still delete for
  // good from trash, drafts and junk.
  if (trash.Id == 0) return ktl::Error(ktl::ErrorKind::NotFound, "trash folder not found in DB.");
  base::logs::Info(f.prefix(), "Moving to trash folder.");
  // Copy before mark: if the copy fails, the source is still untouched. If the mark fails after
  // it, the error is returned with the copy already in the trash and the local rows unchanged.
  auto copy = f.store().UidCopy(b.uids, trash.FullName);
  if (copy.err) return Failed(f, "Imap copy error ", copy.err);
  if (auto err = f.store().UidStoreFlag(b.uids, "\\Deleted", true)) {
    return Failed(f, "Imap mark as deleted error ", err);
  }
  // Left unset when the server's UIDs do not fit this trash folder; the caller then passes a null
  // pointer to TakeCopiedUid. Callers that keep no local row for the trash copy pass no `copied`
  // at all.
  if (copied && CopiedUidsApply(copy.value, trash)) *copied = std::move(copy.value);
  if (OnExpungeHost(f.settings())) ExpungeUids(f, b.uids);
  return false;
}

// Returns nothing on purpose of its callers' loops: the server command has already run by then, so
// a row that cannot be deleted is logged and the remaining ones are still handled.
void RemoveLocally(const Frame& f, const KtlEmail& e) {
  if (auto err = DeleteSingleKtlEmail(e, f.account().GetEmailDir(), true)) {
    base::logs::Error(f.prefix(), "DeleteSingleKtlEmail error", err.message());
  }
}

// Re-reads the trash at once on the way out of a deletion that left a
// re-homed row without its copy's UID: that row could not be deleted from
// the trash ("email UID isn't synced yet") until the trash was read again.
struct TrashReload {
  // References, not copies: `needed` is read in the destructor, so the flag may be raised long
  // after the guard is built. The account, the folder and the flag must be declared before the
  // guard to outlive it.
  const EmailAccount& account;
  const EmailFolder& trash;
  const bool& needed;
  ~TrashReload() {
    if (needed) ReloadSoon(account, trash.FullName);
  }
};

// One message without a UID refuses the whole request. Callers ask before the first server
// command, so nothing has been deleted when this error is answered.
ktl::Error UidNotSynced(const Collection& c) {
  if (c.withoutUid.empty()) return {};
  return ktl::Error(ktl::ErrorKind::Conflict, "email UID isn't synced yet");
}

}  // namespace

// Works folder by folder: server commands first, then the local rows of that folder. Answers the
// identifiers of the messages moved to the trash; those deleted for good are not in the list, so a
// successful call can answer an empty one.
ktl::Result<std::vector<std::string>> RemoveEmails(const EmailAccount& account,
                                                   const std::vector<std::string>& identifiers) {
  const std::string prefix = "RemoveEmails.Execute[" + account.EmailAccountEmail + "]";
  std::string list;
  for (const auto& i : identifiers) list += (list.empty() ? "" : " ") + i;
  base::logs::Info(prefix, list);
  auto frame = Frame::Open(account, prefix);
  if (frame.err) return frame.err;
  Frame& f = *frame.value;
  Collection c = CollectByIdentifier(f, identifiers, true);
  if (auto err = UidNotSynced(c)) return err;
  std::vector<std::string> trashed;
  if (c.batches.empty()) {
    base::logs::Info(prefix, "No email found to delete.");
    return trashed;
  }
  const EmailFolder trash = GetEmailTrashFolder(account.Id);
  FolderErrors folderErrors;
  std::set<int64_t> conversations;
  std::set<int64_t> removedCopies;
  bool trashNeedsReload = false;
  TrashReload trashReload{account, trash, trashNeedsReload};
  for (auto& b : c.batches) {
    if (auto err = SelectChecked(f, b.folder, "Imap seq error ")) {
      // An error that Keep accepts skips this folder only; the first one kept is answered after
      // the other folders are done. Any other error ends the call at once.
      if (folderErrors.Keep(err)) continue;
      return err;
    }
    std::optional<imap::CopiedUids> copied;
    auto direct = DeleteOnServer(f, b, trash, &copied);
    if (direct.err) return direct.err;
    for (auto& e : b.emails) {
      // Named too, but already removed as another copy of a message handled
      // before: its server command has run, its row is gone.
      if (removedCopies.count(e.Id)) continue;
      base::logs::Info(prefix, "Deleting email from ", b.folder.Name, e.Identifier, e.MessageId, e.UniqueIdentifier);
      auto siblings = GetKtlEmailSiblings(e);
      if (siblings.err) {
        base::logs::Error(prefix, "GetKtlEmailSiblings error", siblings.err.message());
      } else {
        // If rows 10 and 11 are siblings and both were named, handling 10 removes 11 and records
        // it. When the loop reaches 11, its batch's server command still runs, but the row is
        // skipped instead of being cloned into the trash after its removal.
        for (const auto& s : siblings.value) {
          RemoveLocally(f, s);
          removedCopies.insert(s.Id);
        }
      }
      if (direct.value) {
        RemoveLocally(f, e);
      } else {
        // Taken before the clone, which gets `e` itself to re-home: TakeCopiedUid needs the UID
        // the message had in the source folder to find its counterpart among the copied ones.
        const uint32_t was = EmailUid(e.UniqueIdentifier);
        if (auto err = CloneEmailToNewFolder(e, trash)) {
          base::logs::Error(prefix, "CloneEmailToNewFolder error", err.message());
          return err;
        }
        if (!TakeCopiedUid(f, e, was, copied ? &*copied : nullptr, trash)) trashNeedsReload = true;
        trashed.push_back(e.Identifier);
      }
      // Must follow the removal or the move of the row, since until then the conversation still
      // has this message in the source folder.
      if (auto err = DeleteEmptyConversationFolders(e.ConversationID)) {
        base::logs::Error(prefix, "DeleteEmptyConversationFolder error", err.message());
        return err;
      }
      if (e.ConversationID != 0) conversations.insert(e.ConversationID);
    }
    // The count the list shows until the refresh recounts it.
    EmailFolder counted = b.folder;
    // Clamped before the cast, and floored at zero below: a stored count of 40 with 3 messages
    // removed becomes 37, while a count of 3 with 5 removed becomes 0. Only the MailCount column
    // is written, and a failure here is only logged.
    const uint32_t removed = static_cast<uint32_t>(std::min<size_t>(b.emails.size(), UINT32_MAX));
    counted.MailCount = counted.MailCount > removed ? counted.MailCount - removed : 0;
    if (auto err = UpdateEmailFolderColumnsById(counted, {"MailCount"})) {
      base::logs::Error(prefix, "email folder update db error", err.message());
    }
    base::logs::Info(prefix, "mail count after delete", counted.MailCount);
    // The folder whose server content matters next: the source after a direct deletion, otherwise
    // the trash that received the copies.
    ScheduleReload(account, direct.value ? b.folder.FullName : trash.FullName);
  }
  if (account.ConversationViewEnabled && !conversations.empty()) {
    // The set is captured by value because the task may run after this function has returned.
    // Being a set, it gives one broadcast per conversation however many of its messages were
    // deleted.
    Soon("BroadcastEmailConversationStatusNotification", [conversations] {
      for (int64_t id : conversations) BroadcastEmailConversationStatusNotification(id);
    });
  }
  // A skipped folder turns the answer into its error, even when messages of other folders were
  // moved; their broadcasts and reloads have been scheduled by now.
  if (folderErrors.first) return folderErrors.first;
  return trashed;
}

// Unlike RemoveEmails, this keeps no local row for a message moved to the trash: the rows are
// removed in both cases, so no copied UIDs are requested and nothing is cloned.
ktl::Error RemoveEncryptedEmails(const EmailAccount& account, const std::vector<std::string>& identifiers) {
  const std::string prefix = "RemoveEncryptedEmails.Execute[" + account.EmailAccountEmail + "]";
  auto frame = Frame::Open(account, prefix);
  if (frame.err) return frame.err;
  Frame& f = *frame.value;
  Collection c = CollectByIdentifier(f, identifiers, true);
  if (auto err = UidNotSynced(c)) return err;
  if (c.batches.empty()) return {};
  const EmailFolder trash = GetEmailTrashFolder(account.Id);
  FolderErrors folderErrors;
  std::string reload;
  for (auto& b : c.batches) {
    if (auto err = SelectChecked(f, b.folder, "Imap folder selection error ")) {
      if (folderErrors.Keep(err)) continue;
      return err;
    }
    auto direct = DeleteOnServer(f, b, trash);
    if (direct.err) return direct.err;
    for (const auto& e : b.emails) RemoveLocally(f, e);
    reload = direct.value ? b.folder.FullName : trash.FullName;
  }
  if (!reload.empty()) ScheduleReload(account, reload);
  return folderErrors.first;
}

ktl::Error RemoveConversations(const EmailAccount& account, const std::string& folderIdentifier,
                               const std::vector<std::string>& conversationIds) {
  const std::string prefix = "RemoveConversations.Execute[" + account.EmailAccountEmail + "]";
  auto frame = Frame::Open(account, prefix);
  if (frame.err) return frame.err;
  Frame& f = *frame.value;
  auto viewed = GetEmailFolderByIdentifier(folderIdentifier, account.Id, account.EmailAccountKtlUserId);
  std::optional<int64_t> only;
  // A folder that cannot be read is not an error here: `only` stays empty, as for any folder other
  // than the trash.
  if (!viewed.err && viewed.value.IsTrash()) only = viewed.value.Id;
  auto c = CollectByConversation(f, conversationIds, only, nullptr, nullptr);
  if (c.err) return c.err;
  base::logs::Info(prefix, "total email to remove", c.value.WithUid());
  const EmailFolder trash = GetEmailTrashFolder(account.Id);
  // Required up front, before any server command, even if every batch would turn out to be a
  // direct deletion.
  if (trash.Id == 0) return ktl::Error(ktl::ErrorKind::NotFound, "trash folder not found in DB.");
  if (c.value.batches.empty()) {
    // Nothing to delete still rereads the trash and counts as success.
    ScheduleReload(account, trash.FullName);
    return {};
  }
  FolderErrors folderErrors;
  bool trashNeedsReload = false;  // as in RemoveEmails
  TrashReload trashReload{account, trash, trashNeedsReload};
  for (auto& b : c.value.batches) {
    base::logs::Info(prefix, "Selecting folder ", b.folder.FullName);
    if (auto err = SelectChecked(f, b.folder, "Imap folder selection error ")) {
      if (folderErrors.Keep(err)) continue;
      return err;
    }
    std::optional<imap::CopiedUids> copied;
    auto direct = DeleteOnServer(f, b, trash, &copied);
    if (direct.err) return direct.err;
    for (auto& e : b.emails) {
      if (direct.value) {
        RemoveLocally(f, e);
        continue;
      }
      const uint32_t was = EmailUid(e.UniqueIdentifier);
      if (auto err = CloneEmailToNewFolder(e, trash)) {
        base::logs::Error(prefix, "CloneEmailToNewFolder error", err.message());
        return err;
      }
      if (!TakeCopiedUid(f, e, was, copied ? &*copied : nullptr, trash)) trashNeedsReload = true;
      if (auto err = DeleteEmptyConversationFolders(e.ConversationID)) {
        base::logs::Error(prefix, "DeleteEmptyConversationFolder error", err.message());
        return err;
      }
    }
  }
  ScheduleReload(account, trash.FullName);
  return folderErrors.first;
}

ktl::Error RemoveEmail(const EmailAccount& account, const KtlEmail& email) {
  const std::string prefix = "RemoveEmail.Execute[" + account.EmailAccountEmail + "]";
  base::logs::Info(prefix, email.Id);
  if (!Owned(account, email)) return ktl::Error(ktl::ErrorKind::NotFound, "email not found");
  const uint32_t uid = EmailUid(email.UniqueIdentifier);
  // Without a UID there is nothing to address on the server, so only the local row is removed and
  // no session is opened. A failure is logged and the call still succeeds.
  if (uid == 0) {
    if (auto err = DeleteSingleKtlEmail(email, account.GetEmailDir(), true)) {
      base::logs::Error(prefix, "DeleteSingleKtlEmail error", err.message());
    }
    return {};
  }
  auto frame = Frame::Open(account, prefix);
  if (frame.err) return frame.err;
  Frame& f = *frame.value;
  auto folder = GetEmailFolderById(email.FolderId);
  // The folder is looked up by id alone, so its account is compared here before any command runs
  // on it.
  if (folder.err || folder.value.FolderEmailAccountId != account.Id) {
    return ktl::Error(ktl::ErrorKind::NotFound, "folder of the email not found");
  }
  if (auto err = SelectChecked(f, folder.value, "Imap folder selection error ")) return err;
  Batch b{folder.value, {uid}, {email}};
  // The empty folder, with Id 0, never reaches the trash check in DeleteOnServer: the same
  // IsDirectDeletable test sends it down the direct branch first.
  const EmailFolder trash = IsDirectDeletable(folder.value.FolderType) ? EmailFolder{} : GetEmailTrashFolder(account.Id);
  auto direct = DeleteOnServer(f, b, trash);
  if (direct.err) return direct.err;
  // The row goes whether the message was deleted for good or copied to the trash, and no reload is
  // scheduled here.
  RemoveLocally(f, email);
  return {};
}

}  // namespace models
