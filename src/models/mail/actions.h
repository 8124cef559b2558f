#pragma once
// Mailbox actions: what the user does to e-mails or whole conversations
// (archive, move, spam and not-spam, read state, flags, delete) reaches the
// account's server first and the local store after it.
//
// Every action borrows one connection of the account for its whole run and
// gives it back on every way out. The e-mails named are collected per folder
// (whatever the action: a UID means something only in its own mailbox), each
// folder is selected read-write once and gets its commands with the folder's
// whole UID set, then its rows are mirrored. A folder whose UIDVALIDITY is
// not the one its UIDs were stored under gets no UID command: it fails with
// a folder-level error, its resynchronisation is queued, and the other
// folders go on; so does a folder the server no longer selects. Any other
// failed command ends the action; folders done before stay done. Nothing is
// retried.
//
// Only rows of the account and of its owner are collected; any other
// identifier counts as not found.
//
//   auto err = models::FlagUnflagEmails(account, {"c9l...", "c9m..."}, "add");
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/accounts/email_account.h"
#include "models/mail/folder.h"
#include "models/store/ktl_email.h"

namespace framework {
class DelayRunner;
}

namespace models {

// ---- what other parts of the program provide ----

// Re-reads one folder of an account from the server: the refresh an action
// schedules after it changed the folder, for the user the action acted for
// (the account's owner). Until the program installs it, a refresh logs that
// it is not built yet and does nothing.
using MailboxReloader = std::function<void(int64_t ktlUserId, int64_t emailAccountId, const std::string& fullName)>;
void SetMailboxReloader(MailboxReloader reloader);  // nullptr: the stand-in
bool MailboxReloaderInstalled();

// How long after an action its refresh (or recount) runs.
inline constexpr std::chrono::seconds kMailboxRefreshDelay{5};
// The runner of refreshes and recounts; nullptr: the program's delay runner.
// Tests give one with a clock of their own.
void SetMailboxActionRunner(framework::DelayRunner* runner);

// ---- archive: copy to the archive folder, mark \Deleted at the source ----
// For a Gmail account every source folder must be the inbox ("Not a valid
// source folder"). Archived rows are deleted locally (their shared content
// stays); each source folder is refreshed later.
ktl::Error ArchiveEmails(const EmailAccount& account, const std::vector<std::string>& identifiers);
ktl::Error ArchiveConversations(const EmailAccount& account, const std::vector<std::string>& conversationIds);

// ---- move (also spam and not-spam, by the destination the caller picks) ----
// MoveEmails selects `source` first. Each moved row gets EMAIL_REMOVE with
// its old identifier, is re-homed in `destination` and announced again, with
// the UID the server gave its copy when the server names it (UIDPLUS);
// otherwise the destination is re-read at once. A row without a UID is
// looked for in its folder by Message-ID and moved on the server like the
// others; only a local outbox record moves just locally. A row whose copy
// cannot be found stays put, its folder is re-read, and the action answers
// "email UID isn't synced yet" (after moving the rest).
ktl::Error MoveEmails(const EmailAccount& account, const std::vector<std::string>& identifiers,
                      const EmailFolder& source, const EmailFolder& destination);
// One copy per message of each conversation, moved on the server folder by
// folder and then re-homed in `destination` under the UID the server gave
// its copy, as MoveEmails does (a row without a UID is looked for by
// Message-ID; a local outbox record moves at once, only locally; a row whose
// copy cannot be found stays, and the answer is "email UID isn't synced
// yet"). Events as before: EMAIL for a row that had no UID (conversation
// view off), CONVERSATION per conversation before any command (view on).
// `source` is refreshed later.
ktl::Error MoveConversations(const EmailAccount& account, const std::vector<std::string>& conversationIds,
                             const EmailFolder& source, const EmailFolder& destination);

// ---- read state ("read" marks read, anything else unread), every local copy ----
ktl::Error ReadUnreadEmails(const EmailAccount& account, const std::vector<std::string>& identifiers,
                            const std::string& mode);
ktl::Error ReadUnreadEncryptedEmails(const EmailAccount& account, const std::vector<std::string>& identifiers,
                                     const std::string& mode);
// The encrypted view may hand over conversation identifiers here: an
// identifier that names no e-mail is looked up as a conversation, whose
// e-mails are then taken.
ktl::Error ReadUnreadEncryptedConversations(const EmailAccount& account, const std::vector<std::string>& identifiers,
                                            const std::string& mode);
ktl::Error ReadUnreadConversations(const EmailAccount& account, const std::vector<std::string>& conversationIds,
                                   const std::string& mode);

// ---- flags ("add" flags, anything else unflags), every local copy ----
ktl::Error FlagUnflagEmails(const EmailAccount& account, const std::vector<std::string>& identifiers,
                            const std::string& mode);
ktl::Error FlagUnflagEncryptedEmails(const EmailAccount& account, const std::vector<std::string>& identifiers,
                                     const std::string& mode);
ktl::Error FlagUnflagConversations(const EmailAccount& account, const std::vector<std::string>& conversationIds,
                                   const std::string& mode);

// ---- deletion ----
// Mail in trash, drafts or junk goes for good (\Deleted, then UID EXPUNGE
// of just those UIDs when the server has UIDPLUS, else EXPUNGE); other mail
// is copied to the trash and marked \Deleted at its source, expunged there
// only on the deployment's expunge hosts. A found e-mail without a UID fails
// the whole call before any change ("email UID isn't synced yet"). A row
// re-homed into the trash takes the UID the server named for its copy
// (UIDPLUS); otherwise the trash is re-read at once.

// Answers the new identifiers of the rows re-homed into the trash. Other
// local copies of each message are removed; each folder's MailCount is
// lowered (never below 0).
ktl::Result<std::vector<std::string>> RemoveEmails(const EmailAccount& account,
                                                   const std::vector<std::string>& identifiers);
// Rows are removed locally; trash copies come back with the refresh.
ktl::Error RemoveEncryptedEmails(const EmailAccount& account, const std::vector<std::string>& identifiers);
// One copy per message of each conversation (the lowest row id); from a
// trash folder's list only its copies there. Rows without a UID stay.
ktl::Error RemoveConversations(const EmailAccount& account, const std::string& folderIdentifier,
                               const std::vector<std::string>& conversationIds);
// One row (an old draft, say): without a UID only the local row goes.
ktl::Error RemoveEmail(const EmailAccount& account, const KtlEmail& email);

// The UID of a row: its UniqueIdentifier as plain decimal text of 1 to
// 4294967295; 0 for anything else (no UID).
uint32_t EmailUid(const std::string& uniqueIdentifier);

}  // namespace models
