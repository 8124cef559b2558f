/*
 * Carries out a user's folder commands on the IMAP server and then repeats the result in the local
 * tables. Borrow supplies the connection, Checked looks at the outcome of the server commands, and
 * the lease lives until the function returns. Create and rename also build the full mailbox name
 * through JoinBelow and WithInboxSeparator, in that order. A server error ends an operation before
 * the matching rows are touched, whereas a local failure after the server has acted is mostly just
 * logged, because the server's state is what the rows must follow.
 */
#include "models/mail/folder_ops.h"

#include <memory>
#include <vector>

#include "base/logs.h"
#include "models/accounts/email_settings.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/mail/single_email_removal.h"
#include "orm/db.h"

namespace models {

namespace {

// A failed settings read and an account not marked as authenticated give the same error, so
// callers can't tell them apart. The prefix is handed on to the store pool together with the
// account id.
ktl::Result<std::unique_ptr<ImapStoreLease>> Borrow(const EmailAccount& account, const std::string& prefix) {
  auto settings = GetEmailSettingsByEmailAccountId(account.Id);
  if (settings.err || settings.value.IsAuthenticated != 1) return ktl::Error("Invalid Email Settings");
  return BorrowImapStore(account.Id, prefix);
}

// A transport failure: the store goes back closed rather than lent again.
ktl::Error Checked(ImapStoreLease& lease, ktl::Error err) {
  if (err.Is(ktl::ErrorKind::Transport)) lease.MarkBroken();
  return err;
}

// The separator rule: on a server whose inbox uses ".", a "/" typed by the
// user is the hierarchy separator too.
std::string WithInboxSeparator(const EmailAccount& account, std::string fullName, std::string* delimiter) {
  auto inboxes = GetEmailInboxFolders(account.Id);
  // With no inbox row there is nothing to learn the separator from: the name stays as typed and
  // the caller's delimiter keeps the value it came with.
  if (inboxes.empty()) return fullName;
  if (delimiter) *delimiter = inboxes.front().Delimeter;
  // The replacement covers the whole joined name, parent part included: "Work/2024" becomes
  // "Work.2024". With any other inbox delimiter the name is left alone.
  if (inboxes.front().Delimeter == ".") {
    for (auto& c : fullName)
      if (c == '/') c = '.';
  }
  return fullName;
}

std::string JoinBelow(const std::optional<EmailFolder>& parent, const std::string& name) {
  if (!parent) return name;
  // A parent "Work" without a delimiter and the name "Reports" give "Work/Reports"; if the inbox
  // uses ".", WithInboxSeparator later turns that into "Work.Reports".
  return parent->FullName + (parent->Delimeter.empty() ? "/" : parent->Delimeter) + name;
}

ktl::Error BadName() { return ktl::Error(ktl::ErrorKind::BadInput, "invalid folder name"); }

}  // namespace

bool IsAcceptableFolderName(const std::string& name) {
  if (name.empty()) return false;
  // IMAP commands are lines ended by CR LF, so a name holding either could be taken for the end of
  // its command. The loop walks the string by its stored length, so a NUL in the middle is seen as
  // well.
  for (char c : name)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

ktl::Result<EmailFolder> CreateFolder(const EmailAccount& account, const std::string& name,
                                      const std::optional<EmailFolder>& parent) {
  std::string prefix = "CreateFolder.Execute[email_account: " + account.EmailAccountEmail + ", folderName: " + name;
  if (parent) prefix += ", parentFolder: " + parent->FullName;
  prefix += "]";
  base::logs::Info(prefix, "Started");
  // The parent's stored name is checked too, since it becomes part of the mailbox name sent. This
  // comes before Borrow, so a bad name costs no connection.
  if (!IsAcceptableFolderName(name) || (parent && !IsAcceptableFolderName(parent->FullName))) return BadName();
  auto lease = Borrow(account, prefix);
  if (lease.err) return lease.err;
  // This is only the starting value: WithInboxSeparator overwrites it with the inbox's delimiter
  // when the account has an inbox row, and the result is stored in the new row.
  std::string delimiter = parent ? parent->Delimeter : "/";
  std::string fullName = WithInboxSeparator(account, JoinBelow(parent, name), &delimiter);
  base::logs::Info(prefix, "Creating new email folder", fullName);
  if (auto err = Checked(*lease.value, lease.value->Store().Create(fullName))) {
    base::logs::Error(prefix, "Folder Create error", err.message());
    return err;
  }
  base::logs::Info(prefix, "Folder Create success");
  EmailFolder row;
  row.Name = name;
  row.FullName = fullName;
  row.Identifier = FolderIdentifier(fullName);
  row.Visible = 1;
  row.FolderEmailAccountId = account.Id;
  row.EmailAccountServerId = account.EmailAccountKtlEmailAccountId;
  row.ParentId = parent ? parent->Id : 0;
  // Escaped twice: the C++ literal yields two backslashes, which a JSON reader turns into the
  // single one that starts an IMAP attribute.
  row.Extra = "[\"\\\\HasNoChildren\"]";
  row.KtlUserId = account.EmailAccountKtlUserId;
  // SaveEmailFoldersOrdering also starts counting at 6, so a new folder ties with the first one of
  // a saved order, and the display query then sorts the two by name.
  row.Ordering = 6;
  row.FolderType = "unknown";
  row.Delimeter = delimiter;
  row.Expanded = 0;
  auto id = AddEmailFolder(row);
  if (id.err) {
    // The mailbox exists; the next folder synchronisation writes its row.
    base::logs::Error(prefix, "AddEmailFolder error", id.err.message());
    return id.err;
  }
  return row;
}

// The parent decides where the folder ends up: without one it moves to the top level, so a caller
// that only wants a new name must pass the present parent.
ktl::Error RenameFolder(const EmailAccount& account, EmailFolder folder, const std::string& newName,
                        const std::optional<EmailFolder>& parent) {
  // Copied because folder.FullName is overwritten inside the transaction, while the loop over the
  // descendants still compares with the old name.
  const std::string old = folder.FullName;
  const std::string prefix = "RenameFolder.Execute[email_account: " + account.EmailAccountEmail +
                             ", folderName: " + old + ", newName: " + newName + "]";
  base::logs::Info(prefix, "Started");
  if (!IsAcceptableFolderName(newName) || (parent && !IsAcceptableFolderName(parent->FullName))) return BadName();
  auto lease = Borrow(account, prefix);
  if (lease.err) return lease.err;
  const std::string fullName = WithInboxSeparator(account, JoinBelow(parent, newName), nullptr);
  base::logs::Info(prefix, "renaming email folder from", old, "to", fullName);
  if (auto err = Checked(*lease.value, lease.value->Store().Rename(old, fullName))) {
    base::logs::Error(prefix, "Folder Rename imap error", err.message());
    return err;
  }
  // The server moved the folders below along; their rows follow in the same
  // transaction as the folder's own, so no reader sees half a rename.
  auto descendants = GetNestedEmailFolders(account.Id, folder.Id);
  base::logs::Info(prefix, "children folder of ", account.EmailAccountEmail, fullName, descendants.size());
  // The lambda works by reference, so folder and the descendants change in memory as well. The
  // first failed update leaves it with that error.
  auto err = orm::Transaction([&]() -> ktl::Error {
    folder.Name = newName;
    folder.FullName = fullName;
    folder.Identifier = FolderIdentifier(fullName);
    folder.ParentId = parent ? parent->Id : 0;
    // Only these four columns are written, so counts or ordering changed by others since the
    // record was read are kept.
    if (auto e = UpdateEmailFolderColumnsById(folder, {"Name", "FullName", "Identifier", "ParentId"})) return e;
    for (auto& d : descendants) {
      const std::string& c = d.FullName;
      // Named below: the old name, the row's own separator (any one
      // character when the row has none) and more.
      const size_t sepSize = d.Delimeter.empty() ? 1 : d.Delimeter.size();
      // The descendants were found by parent id, so their names must still be checked. With old
      // "Work" and separator "/", "Work/2024" passes, "Workshop/a" fails on the "s" after the
      // prefix, and "Work/" fails for having nothing after the separator. The length test comes
      // first and keeps the later offsets inside the string.
      if (c.size() <= old.size() + sepSize || c.compare(0, old.size(), old) != 0 ||
          (!d.Delimeter.empty() && c.compare(old.size(), sepSize, d.Delimeter) != 0)) {
        base::logs::Warning(prefix, "folder", d.Id, c, "is not named below", old, ": left to folder sync");
        continue;
      }
      // The server keeps the rest of the name as it was: only the part the
      // rename replaced changes (a "/" inside a name on a "." server stays).
      const std::string renamed = fullName + c.substr(old.size());
      // For example, old "Work" renamed to "Jobs" turns "Work/2024" into "Jobs" plus "/2024",
      // separator included.
      base::logs::Info(prefix, "folder", d.Id, "old name", c, "new name", renamed);
      d.FullName = renamed;
      d.Identifier = FolderIdentifier(renamed);
      // ParentId isn't written: the rows keep their ids, so the tree below the folder is
      // unchanged.
      if (auto e = UpdateEmailFolderColumnsById(d, {"FullName", "Identifier"})) return e;
    }
    return {};
  });
  if (err) {
    // The server has the new names; the folder synchronisation rewrites the rows.
    base::logs::Error(prefix, "folder rows not renamed", err.message());
  }
  base::logs::Info(prefix, "Folder Rename success");
  // Success means that the server renamed the mailbox; a failure to update the rows is found in
  // the log alone.
  return {};
}

ktl::Error RemoveFolder(const EmailAccount& account, const EmailFolder& folder) {
  const std::string prefix =
      "RemoveFolder.Execute[email_account: " + account.EmailAccountEmail + ", folderName: " + folder.FullName + "]";
  base::logs::Info(prefix, "Started");
  auto lease = Borrow(account, prefix);
  if (lease.err) return lease.err;
  // The whole list is read before anything is deleted, because the walk follows parent ids through
  // rows that the loop removes.
  auto descendants = GetNestedEmailFolders(account.Id, folder.Id);
  base::logs::Info(prefix, "children folders ", descendants.size());
  for (const auto& d : descendants) {
    if (auto err = Checked(*lease.value, lease.value->Store().Delete(d.FullName))) {
      base::logs::Error(prefix, "children folder[" + d.FullName + "] remove error from imap", err.message());
      return ktl::Error("sub folder deletion failed");
    }
    // A local failure is logged and the loop goes on, since the mailbox is already gone from the
    // server.
    if (auto err = DeleteEmailFolder(d)) base::logs::Error(prefix, "DeleteEmailFolder error", err.message());
    base::logs::Info(prefix, "delete sub folder", d.FullName);
  }
  if (!descendants.empty()) base::logs::Info(prefix, "children folders cleanup completed");
  base::logs::Info(prefix, "proceeding to delete the main folder");
  if (auto err = Checked(*lease.value, lease.value->Store().Delete(folder.FullName))) {
    base::logs::Error(prefix, "Folder Remove imap error", err.message());
    return err;
  }
  if (auto err = DeleteEmailFolder(folder)) base::logs::Error(prefix, "DeleteEmailFolder error", err.message());
  base::logs::Info(prefix, "Folder Remove success");
  return {};
}

// Nothing here tests the folder's type: whichever folder is passed gets emptied, so the caller
// must pick the trash.
ktl::Error EmptyTrashFolder(const EmailAccount& account, const EmailFolder& folder) {
  const std::string prefix = "EmptyTrashFolder.Execute[" + account.EmailAccountEmail + "]";
  base::logs::Info(prefix, folder.FullName);
  auto lease = Borrow(account, prefix);
  if (lease.err) return lease.err;
  imap::Store& store = lease.value->Store();
  // SELECT must come first, because the search, the flagging and the expunge all act on the
  // currently selected mailbox.
  auto status = store.Select(folder.FullName);
  if (status.err) {
    base::logs::Error(prefix, "trashFolder selection error ", status.err.message());
    return Checked(*lease.value, status.err);
  }
  base::logs::Info(prefix, "status ", status.value.Messages, status.value.UidValidity);
  auto uids = store.UidSearch(imap::SearchKey::All());
  if (uids.err) return Checked(*lease.value, uids.err);
  if (uids.value.empty()) return {};
  // IMAP expunging removes only messages that carry this flag, so a failure here ends the
  // operation with the local rows untouched.
  if (auto err = store.UidStoreFlag(uids.value, "\\Deleted", true)) {
    base::logs::Error(prefix, "Imap mark as deleted error ", err.message());
    return Checked(*lease.value, err);
  }
  // With UIDPLUS only what was found goes: a message that arrived since the
  // search is not expunged unseen.
  if (auto err = store.HasUidPlus() ? store.UidExpunge(uids.value) : store.Expunge()) {
    return Checked(*lease.value, err);
  }
  // The rows of the folder's owner, whoever is signed in.
  auto rows = GetAllKtlEmail({{"FolderId", folder.Id}, {"KtlUserId", account.EmailAccountKtlUserId}}, {}, {}, {}, {},
                             0, -1);
  // By now the server has dropped the messages, so this error means that the local rows are still
  // there.
  if (rows.err) return rows.err;
  base::logs::Info(prefix, "len(ktlEmails)", rows.value.rows.size());
  for (const auto& e : rows.value.rows) {
    if (auto err = DeleteSingleKtlEmail(e, account.GetEmailDir(), false)) {
      base::logs::Error(prefix, "DeleteSingleKtlEmail error", err.message());
    }
  }
  return {};
}

}  // namespace models
