#pragma once
// What the mailbox actions (actions.cpp, deletions.cpp) share: the frame of
// one action (settings check, one borrowed store), the collection of rows per
// folder, the checked read-write selection and the delayed work.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "imap/store.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/mail/folder.h"
#include "models/mail/folder_sync.h"
#include "models/store/ktl_email.h"

namespace models::actions {

// The rows of one folder an action works on, with the UIDs among them.
struct Batch {
  EmailFolder folder;
  std::vector<uint32_t> uids;
  std::vector<KtlEmail> emails;  // with a UID, in the order collected
};

struct Collection {
  std::vector<Batch> batches;        // folders in the order their first row came
  std::vector<KtlEmail> withoutUid;  // found rows that are not on the server
  size_t found = 0;                  // rows found, with or without a UID
  size_t WithUid() const;
};

// One action's frame: the account, its settings and the borrowed store,
// which goes back when the frame goes.
class Frame {
 public:
  // Checks the settings ("Invalid Email Settings" unless IsAuthenticated is
  // 1; nothing is borrowed then) and borrows the account's store.
  static ktl::Result<std::unique_ptr<Frame>> Open(const EmailAccount& account, const std::string& prefix);

  imap::Store& store() { return lease_->Store(); }
  const EmailAccount& account() const { return account_; }
  const EmailSettings& settings() const { return settings_; }
  const std::string& prefix() const { return prefix_; }
  // A transport failure: the store goes back closed.
  void Broken() { lease_->MarkBroken(); }

 private:
  EmailAccount account_;
  EmailSettings settings_;
  std::string prefix_;
  std::unique_ptr<ImapStoreLease> lease_;
};

// Whether the row is the account's and its owner's.
bool Owned(const EmailAccount& account, const KtlEmail& email);

// Collection by e-mail identifier, each named once, rows grouped by their
// own folder. `logMissing` logs an identifier that names no row;
// `conversationFallback` takes such an identifier as a conversation's.
Collection CollectByIdentifier(const Frame& frame, const std::vector<std::string>& identifiers, bool logMissing,
                               bool conversationFallback = false);
// Collection by conversation: one copy per Message-ID (the lowest row id),
// only of `onlyFolder` when given. "conversation does not exists" for an
// unknown (or another account's) conversation; "retrieving conversation
// email failed" when its rows cannot be read. `eachWithoutUid` sees every
// row without a UID as it is collected.
ktl::Result<Collection> CollectByConversation(const Frame& frame, const std::vector<std::string>& conversationIds,
                                              std::optional<int64_t> onlyFolder,
                                              const std::function<ktl::Error(KtlEmail&)>& eachWithoutUid,
                                              const std::function<void(int64_t conversationRowId)>& afterConversation);

// SELECT read-write with the UIDVALIDITY check. A mailbox the server does not
// select (deleted or renamed meanwhile) or whose UIDVALIDITY changed is a
// FolderFailure (the latter queues the folder's resynchronisation); a
// transport failure marks the store broken. `failText` is logged before the
// error.
ktl::Error SelectChecked(Frame& frame, const EmailFolder& folder, const std::string& failText);

// A command's failure, logged with `failText`; a transport failure marks the
// store broken. Answers the error unchanged.
ktl::Error Failed(Frame& frame, const std::string& failText, ktl::Error err);

// Runs `work` after the refresh delay on the actions' runner.
void Later(const std::string& name, std::function<void()> work);
// Runs `work` at once on the actions' runner (off the caller's thread).
void Soon(const std::string& name, std::function<void()> work);
// The delayed refresh of one folder of the account, for its owner.
void ScheduleReload(const EmailAccount& account, const std::string& fullName);
// The refresh at once, off the caller's thread.
void ReloadSoon(const EmailAccount& account, const std::string& fullName);

// Whether the UIDs a copy answered may be written to rows of `destination`:
// they must be of the UIDVALIDITY its stored UIDs are under (any, before its
// first synchronisation).
bool CopiedUidsApply(const imap::CopiedUids& copied, const EmailFolder& destination);
// After `e` (whose UID at its source was `was`) was re-homed into
// `destination` by a server copy: gives the row the UID the copy's answer
// named, unless `copied` is null (no usable answer) or another row of the
// destination holds that UID already (stale: the sync sorts it out). Answers
// false when the row is left without a UID: the destination must be re-read.
bool TakeCopiedUid(const Frame& frame, KtlEmail& e, uint32_t was, const imap::CopiedUids* copied,
                   const EmailFolder& destination);

// Folder failures are kept while the other folders go on; the first is
// answered at the end.
struct FolderErrors {
  ktl::Error first;
  // True when `err` is a folder failure (kept); false for any other error.
  bool Keep(const ktl::Error& err) {
    if (!err.Is(ktl::ErrorKind::FolderFailure)) return false;
    if (!first) first = err;
    return true;
  }
};

}  // namespace models::actions
