#include "models/mail/actions.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/codec.h"
#include "base/logs.h"
#include "lib/helpers.h"
#include "framework/delay_runner.h"
#include "models/jobs/broadcast.h"
#include "models/mail/action_frame.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync_state.h"
#include "models/mail/header_envelope.h"
#include "models/mail/imap_connection.h"
#include "models/mail/message_sync.h"
#include "models/store/conversation_list.h"
#include "models/store/email_group.h"
#include "models/store/ktl_email_conversation.h"
#include "websocket_service/websocket_service.h"

namespace models {

namespace {

std::mutex gMu;
MailboxReloader gReloader;
framework::DelayRunner* gRunner = nullptr;

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : " ") + i;
  return out;
}

}  // namespace

void SetMailboxReloader(MailboxReloader reloader) {
  std::lock_guard<std::mutex> lock(gMu);
  gReloader = std::move(reloader);
}

bool MailboxReloaderInstalled() {
  std::lock_guard<std::mutex> lock(gMu);
  return bool(gReloader);
}

void SetMailboxActionRunner(framework::DelayRunner* runner) {
  std::lock_guard<std::mutex> lock(gMu);
  gRunner = runner;
}

uint32_t EmailUid(const std::string& text) {
  if (text.empty() || text.size() > 10) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > 0xFFFFFFFFull) return 0;
  return static_cast<uint32_t>(v);
}

namespace actions {

size_t Collection::WithUid() const {
  size_t n = 0;
  for (const auto& b : batches) n += b.emails.size();
  return n;
}

ktl::Result<std::unique_ptr<Frame>> Frame::Open(const EmailAccount& account, const std::string& prefix) {
  auto settings = GetEmailSettingsByEmailAccountId(account.Id);
  if (settings.err || settings.value.IsAuthenticated != 1) return ktl::Error("Invalid Email Settings");
  auto lease = BorrowImapStore(account.Id, prefix);
  if (lease.err) return lease.err;
  auto frame = std::unique_ptr<Frame>(new Frame());
  frame->account_ = account;
  frame->settings_ = settings.value;
  frame->prefix_ = prefix;
  frame->lease_ = std::move(lease.value);
  return frame;
}

bool Owned(const EmailAccount& account, const KtlEmail& email) {
  return email.EmailAccountId == account.Id && email.KtlUserId == account.EmailAccountKtlUserId &&
         email.IsDeleted == 0;
}

namespace {

// Adds a row to its folder's batch (or to the rows without a UID); a row
// whose folder cannot be read, or is another account's, is left out.
void Add(const Frame& frame, Collection& c, std::map<int64_t, size_t>& index, KtlEmail email) {
  ++c.found;
  const uint32_t uid = EmailUid(email.UniqueIdentifier);
  if (uid == 0) {
    c.withoutUid.push_back(std::move(email));
    return;
  }
  auto at = index.find(email.FolderId);
  if (at == index.end()) {
    auto folder = GetEmailFolderById(email.FolderId);
    if (folder.err || folder.value.FolderEmailAccountId != frame.account().Id) {
      base::logs::Error(frame.prefix(), "folder of email not found", email.Identifier);
      --c.found;
      return;
    }
    at = index.emplace(email.FolderId, c.batches.size()).first;
    c.batches.push_back(Batch{folder.value, {}, {}});
  }
  Batch& b = c.batches[at->second];
  b.uids.push_back(uid);
  b.emails.push_back(std::move(email));
}

// One copy per Message-ID of the conversation's rows, the lowest row id; a
// row without a Message-ID stands alone.
ktl::Result<std::vector<KtlEmail>> ConversationEmails(const EmailAccount& account, int64_t conversationRowId,
                                                      std::optional<int64_t> onlyFolder) {
  EmailQuery q{{"KtlUserId", account.EmailAccountKtlUserId},
               {"EmailAccountId", account.Id},
               {"IsDeleted", 0},
               {"ConversationID", conversationRowId}};
  if (onlyFolder) q["FolderId"] = *onlyFolder;
  auto rows = GetAllKtlEmail(q, {}, {}, {"Id"}, {"asc"}, 0, -1);
  if (rows.err) return rows.err;
  std::set<std::string> seen;
  std::vector<KtlEmail> out;
  for (auto& r : rows.value.rows) {
    if (!r.MessageId.empty() && !seen.insert(r.MessageId).second) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Collection CollectByIdentifier(const Frame& frame, const std::vector<std::string>& identifiers, bool logMissing,
                               bool conversationFallback) {
  Collection c;
  std::map<int64_t, size_t> index;
  std::set<std::string> named;
  std::set<int64_t> taken;  // row ids, so a row named twice (or by its conversation) counts once
  for (const auto& id : identifiers) {
    if (id.empty() || !named.insert(id).second) continue;
    auto email = GetKtlEmailByIdentifier(id);
    if (!email.err && Owned(frame.account(), email.value)) {
      if (taken.insert(email.value.Id).second) Add(frame, c, index, std::move(email.value));
      continue;
    }
    if (conversationFallback) {
      auto conversation = GetKtlEmailConversationByConversationId(id);
      if (!conversation.err && conversation.value.EmailAccountId == frame.account().Id) {
        auto rows = ConversationEmails(frame.account(), conversation.value.Id, std::nullopt);
        if (rows.err) {
          base::logs::Error(frame.prefix(), "GetAllKtlEmail error", rows.err.message());
          continue;
        }
        for (auto& r : rows.value)
          if (taken.insert(r.Id).second) Add(frame, c, index, std::move(r));
        continue;
      }
    }
    if (logMissing) base::logs::Error(frame.prefix(), "Could not find the email in the db", id);
  }
  return c;
}

ktl::Result<Collection> CollectByConversation(const Frame& frame, const std::vector<std::string>& conversationIds,
                                              std::optional<int64_t> onlyFolder,
                                              const std::function<ktl::Error(KtlEmail&)>& eachWithoutUid,
                                              const std::function<void(int64_t)>& afterConversation) {
  Collection c;
  std::map<int64_t, size_t> index;
  std::set<int64_t> done;
  for (const auto& id : conversationIds) {
    auto conversation = GetKtlEmailConversationByConversationId(id);
    if (conversation.err || conversation.value.EmailAccountId != frame.account().Id) {
      base::logs::Error(frame.prefix(), "Could not find the email conversation in the db", id);
      return ktl::Error(ktl::ErrorKind::NotFound, "conversation does not exists");
    }
    if (!done.insert(conversation.value.Id).second) continue;
    auto rows = ConversationEmails(frame.account(), conversation.value.Id, onlyFolder);
    if (rows.err) {
      base::logs::Error(frame.prefix(), "GetAllKtlEmail error", rows.err.message());
      return ktl::Error("retrieving conversation email failed");
    }
    base::logs::Info(frame.prefix(), "conversation", id, "has ", rows.value.size(), "emails");
    for (auto& r : rows.value) {
      const size_t before = c.withoutUid.size();
      Add(frame, c, index, std::move(r));
      if (c.withoutUid.size() > before && eachWithoutUid) {
        if (auto err = eachWithoutUid(c.withoutUid.back())) return err;
      }
    }
    if (afterConversation) afterConversation(conversation.value.Id);
  }
  return c;
}

ktl::Error Failed(Frame& frame, const std::string& failText, ktl::Error err) {
  base::logs::Error(frame.prefix(), failText + err.message());
  if (err.Is(ktl::ErrorKind::Transport)) frame.Broken();
  return err;
}

ktl::Error SelectChecked(Frame& frame, const EmailFolder& folder, const std::string& failText) {
  auto status = frame.store().Select(folder.FullName);
  if (status.err) {
    if (status.err.Is(ktl::ErrorKind::Transport)) return Failed(frame, failText, status.err);
    // The server refused this mailbox (deleted or renamed by another client,
    // say): the folder fails alone.
    return Failed(frame, failText, ktl::Error::Wrap("folder " + folder.FullName, ktl::Error(ktl::ErrorKind::FolderFailure, status.err.message())));
  }
  base::logs::Info(frame.prefix(), "Folder status ", folder.FullName, "exists", status.value.Messages, "uidvalidity",
                   status.value.UidValidity);
  auto stored = GetFolderSyncState(folder.Id);
  if (stored.err) return Failed(frame, failText, stored.err);
  // A stored 0 is a folder never synchronised: no UID of it is known to be
  // stale.
  if (stored.value.UidValidity != 0 && stored.value.UidValidity != status.value.UidValidity) {
    FolderFetchRequest resync;
    resync.EmailAccountId = frame.account().Id;
    resync.EmailSettingsId = frame.settings().Id;
    resync.FolderId = folder.Id;
    if (auto start = GetFolderSyncHooks().StartFolderFetch) start(resync);
    return Failed(frame, failText,
                  ktl::Error(ktl::ErrorKind::FolderFailure,
                             "folder " + folder.FullName + ": UIDVALIDITY changed from " +
                                 std::to_string(stored.value.UidValidity) + " to " +
                                 std::to_string(status.value.UidValidity) + "; its UIDs are stale"));
  }
  return {};
}

namespace {
void RunAfter(std::chrono::milliseconds delay, const std::string& name, std::function<void()> work) {
  framework::DelayRunner* runner = nullptr;
  {
    std::lock_guard<std::mutex> lock(gMu);
    runner = gRunner;
  }
  if (!runner) runner = &framework::DefaultDelayRunner();
  if (!runner->After(delay, std::move(work), name)) {
    base::logs::Warning("mailbox action:", name, "not scheduled (the runner has stopped)");
  }
}
}  // namespace

void Later(const std::string& name, std::function<void()> work) {
  RunAfter(std::chrono::duration_cast<std::chrono::milliseconds>(kMailboxRefreshDelay), name, std::move(work));
}

void Soon(const std::string& name, std::function<void()> work) {
  RunAfter(std::chrono::milliseconds(0), name, std::move(work));
}

namespace {
void ReloadNow(int64_t ktlUserId, int64_t emailAccountId, const std::string& fullName) {
  MailboxReloader reloader;
  {
    std::lock_guard<std::mutex> lock(gMu);
    reloader = gReloader;
  }
  if (!reloader) {
    base::logs::Info("ReloadEmailbox is not built yet: folder", fullName, "is not re-read");
    return;
  }
  reloader(ktlUserId, emailAccountId, fullName);
}
}  // namespace

void ScheduleReload(const EmailAccount& account, const std::string& fullName) {
  Later("ReloadEmailbox", [user = account.EmailAccountKtlUserId, id = account.Id, fullName] {
    ReloadNow(user, id, fullName);
  });
}

void ReloadSoon(const EmailAccount& account, const std::string& fullName) {
  Soon("ReloadEmailbox", [user = account.EmailAccountKtlUserId, id = account.Id, fullName] {
    ReloadNow(user, id, fullName);
  });
}

bool CopiedUidsApply(const imap::CopiedUids& copied, const EmailFolder& destination) {
  if (copied.UidValidity == 0 || copied.Assigned.empty()) return false;
  auto stored = GetFolderSyncState(destination.Id);
  if (stored.err) return false;
  return stored.value.UidValidity == 0 || stored.value.UidValidity == copied.UidValidity;
}

bool TakeCopiedUid(const Frame& frame, KtlEmail& e, uint32_t was, const imap::CopiedUids* copied,
                   const EmailFolder& destination) {
  if (!copied || was == 0) return false;
  auto at = copied->Assigned.find(was);
  if (at == copied->Assigned.end() || at->second == 0) return false;
  const uint32_t assigned = at->second;
  auto holder = GetKtlEmailByUquieuId(frame.account().Id, std::to_string(assigned), destination.Id);
  if (!holder.err && holder.value.Id != e.Id) return false;
  e.UniqueIdentifier = std::to_string(assigned);
  if (auto err = UpdateKtlEmailColumnsById(e, {"UniqueIdentifier"})) {
    base::logs::Error(frame.prefix(), "UID of the moved copy not saved", err.message());
    e.UniqueIdentifier.clear();
    return false;
  }
  return true;
}

}  // namespace actions

using namespace actions;

namespace {

bool IsGmail(const EmailSettings& settings) {
  return settings.EmailProvider == GetImapDeploymentSettings().GoogleProviderId;
}

// Copy to `destination`, then \Deleted at the source, for each folder; after
// a folder's commands, `mirror` runs for its rows. Folder failures are kept.
ktl::Error CopyAndMarkDeleted(Frame& frame, std::vector<Batch>& batches, const std::string& destination,
                              const std::string& selectFail, const std::string& copyFail,
                              const std::string& storeFail, const std::function<void(Batch&)>& mirror,
                              FolderErrors& folderErrors, const std::string& alreadySelected = "") {
  for (auto& b : batches) {
    if (b.folder.FullName != alreadySelected) {
      if (auto err = SelectChecked(frame, b.folder, selectFail)) {
        if (folderErrors.Keep(err)) continue;
        return err;
      }
    }
    if (auto copied = frame.store().UidCopy(b.uids, destination); copied.err) return Failed(frame, copyFail, copied.err);
    if (auto err = frame.store().UidStoreFlag(b.uids, "\\Deleted", true)) return Failed(frame, storeFail, err);
    mirror(b);
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- archive

ktl::Error ArchiveEmails(const EmailAccount& account, const std::vector<std::string>& identifiers) {
  const std::string prefix = "ArchiveEmails.Execute[" + account.EmailAccountEmail + "]";
  base::logs::Info(prefix, Joined(identifiers));
  auto frame = Frame::Open(account, prefix);
  if (frame.err) return frame.err;
  Frame& f = *frame.value;
  EmailFolder archive = GetEmailArchiveFolder(account.Id);
  if (archive.Id == 0) {
    base::logs::Error(prefix, "Archive folder not found");
    return ktl::Error(ktl::ErrorKind::NotFound, "Archive folder not found");
  }
  Collection c = CollectByIdentifier(f, identifiers, false);
  if (c.batches.empty()) return {};
  if (IsGmail(f.settings())) {
    for (const auto& b : c.batches) {
      if (b.folder.FolderType != "inbox") {
        base::logs::Error(prefix, "Invalid folder error ", b.folder.FullName);
        return ktl::Error(ktl::ErrorKind::BadInput, "Not a valid source folder");
      }
    }
  }
  FolderErrors folderErrors;
  auto err = CopyAndMarkDeleted(
      f, c.batches, archive.FullName, "Imap folder selection error ", "Imap copy error ",
      "Imap mark as deleted error ",
      [&](Batch& b) {
        for (const auto& e : b.emails) {
          base::logs::Error(prefix, "Deleting email ", e.Identifier);
          if (auto del = DeleteKtlEmailWithoutCommonData(e.Id)) {
            // The server holds the archived copy; the refresh removes the row.
            base::logs::Warning(prefix, "DeleteKtlEmailWithoutCommonData error", del.message());
          }
        }
        ScheduleReload(account, b.folder.FullName);
      },
      folderErrors);
  if (err) return err;
  return folderErrors.first;
}

ktl::Error ArchiveConversations(const EmailAccount& account, const std::vector<std::string>& conversationIds) {
  const std::string prefix = "ArchiveConversations.Execute[" + account.EmailAccountEmail + "]";
  base::logs::Info(prefix, Joined(conversationIds));
  auto frame = Frame::Open(account, prefix);
  if (frame.err) return frame.err;
  Frame& f = *frame.value;
  auto c = CollectByConversation(f, conversationIds, std::nullopt, nullptr, nullptr);
  if (c.err) return c.err;
  base::logs::Info(prefix, "total email to archive", c.value.WithUid());
  EmailFolder archive = GetEmailArchiveFolder(account.Id);
  if (archive.Id == 0) {
    base::logs::Error(prefix, "Archive folder not found");
    return ktl::Error(ktl::ErrorKind::NotFound, "Archive folder not found");
  }
  if (c.value.batches.empty()) return {};
  FolderErrors folderErrors;
  ktl::Error mirrorErr;
  auto err = CopyAndMarkDeleted(
      f, c.value.batches, archive.FullName, "Imap seq error ", "Imap copy error ", "Imap mark as deleted error ",
      [&](Batch& b) {
        if (mirrorErr) return;
        for (const auto& e : b.emails) {
          base::logs::Error(prefix, "Deleting email ", e.Identifier);
          if (auto del = DeleteKtlEmailWithoutCommonData(e.Id)) {
            base::logs::Warning(prefix, "DeleteKtlEmailWithoutCommonData error", del.message());
          }
          if (auto links = DeleteEmptyConversationFolders(e.ConversationID)) {
            base::logs::Error(prefix, "DeleteEmptyConversationFolder error", links.message());
            mirrorErr = links;
            return;
          }
        }
        ScheduleReload(account, b.folder.FullName);
      },
      folderErrors);
  if (err) return err;
  if (mirrorErr) return mirrorErr;
  return folderErrors.first;
}

// ---------------------------------------------------------------- move

namespace {

// Candidates a Message-ID search may hand over that are looked at; a folder
// holding more live copies of one message than this is not worth guessing in.
constexpr size_t kMostCopiesLookedAt = 16;
// The search key is at most this much of the Message-ID: the identifier
// comes from someone else's message, and a server refuses a command line
// longer than its own limit. The search matches parts of the header, so the
// start of the identifier finds its copy; the candidates' headers are then
// compared whole.
constexpr size_t kSearchedIdBytes = 512;

bool HasFlag(const std::vector<std::string>& flags, const std::string& flag) {
  for (const auto& f : flags)
    if (base::codec::AsciiEqualFold(f, flag)) return true;
  return false;
}

// The start of `id`, at most kSearchedIdBytes, not cut inside a UTF-8 sequence.
std::string SearchedPart(const std::string& id) {
  if (id.size() <= kSearchedIdBytes) return id;
  size_t end = kSearchedIdBytes;
  while (end > 0 && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) --end;
  return id.substr(0, end);
}

// The UID of the row's copy in its own folder (selected), found by its
// Message-ID: a copy not marked \Deleted, with exactly that Message-ID, whose
// UID no other row of the folder holds and `taken` does not have. 0 when
// there is none, or more than one would fit equally well, or the server
// refused to search for it; an error only when the session failed.
ktl::Result<uint32_t> FindCopyByMessageId(Frame& f, const KtlEmail& e, const std::set<uint32_t>& taken) {
  const std::string& id = e.MessageId;
  if (id.empty() || id.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return uint32_t{0};
  auto found = f.store().UidSearchHeader("Message-ID", SearchedPart(id));
  if (found.err) {
    if (found.err.Is(ktl::ErrorKind::Transport)) return found.err;
    // The server would not search for this identifier (its characters, say):
    // this row is not found, the others of the action go on.
    base::logs::Warning(f.prefix(), "Message-ID search refused for", e.Identifier, found.err.message());
    return uint32_t{0};
  }
  std::vector<uint32_t> candidates;
  for (uint32_t uid : found.value)
    if (uid != 0 && !taken.count(uid)) candidates.push_back(uid);
  if (candidates.empty()) return uint32_t{0};
  std::sort(candidates.begin(), candidates.end());
  if (candidates.size() > kMostCopiesLookedAt) {
    base::logs::Warning(f.prefix(), "too many copies of", id, "to pick one:", candidates.size());
    return uint32_t{0};
  }
  std::vector<uint32_t> fits;
  // As much of each header as the sync reads: any identifier it stored is
  // seen whole.
  const size_t headerCap = std::max<size_t>(1, GetMessageSyncSettings().HeaderCap);
  auto fetched = f.store().FetchHeaders(candidates, 1, headerCap, [&](imap::FetchedHeader&& h) {
    if (HasFlag(h.Flags, "\\Deleted")) return;
    auto parsed = HeaderSection::Parse(h.Header);
    if (parsed.err || lib::CleanMessageId(parsed.value->Raw("Message-ID")) != id) return;
    // Another row of the folder stands for this copy already.
    auto holder = GetKtlEmailByUquieuId(e.EmailAccountId, std::to_string(h.Uid), e.FolderId);
    if (!holder.err && holder.value.Id != e.Id) return;
    fits.push_back(h.Uid);
  });
  if (fetched) return fetched;
  if (fits.size() != 1) {
    if (fits.size() > 1) base::logs::Warning(f.prefix(), "several live copies of", id, "in the folder: none picked");
    return uint32_t{0};
  }
  return fits.front();
}

// Moves on the server and re-homes locally; MoveEmails and MoveConversations
// differ only in their texts and events around these steps.
struct MoveSteps {
  std::string selectFail;
  std::string copyFail;
  std::string storeFail;
  bool logSelecting = false;  // "Selecting folder " before each SELECT
  // Before a row moved on the server is re-homed.
  std::function<void(const KtlEmail&)> beforeReHome;
  // After it was re-homed (or kept its row, the re-homing having failed);
  // `found`: its UID was found by Message-ID in this action.
  std::function<void(KtlEmail&, bool found)> afterReHome;
  // After a folder's commands and the re-homing of its rows.
  std::function<void(const Batch&)> folderDone;
};

// One move: the rows without a UID waiting for their copy to be looked for,
// and whether the destination is to be re-read at once.
//
// A row re-homed into the destination takes the UID the server named for
// its copy; a row left without one would be moved by the next action only
// locally, and that folder's next sync would bring the message back. So a
// row whose copy's UID is not known makes the destination be re-read at once
// (which gives it its UID), and a row without a UID is moved only once its
// copy in its own folder is known.
class Move {
 public:
  Move(Frame& f, const EmailFolder& destination, MoveSteps steps)
      : f_(f), destination_(destination), steps_(std::move(steps)) {}

  // A row without a UID that is not a local outbox record: its copy is
  // looked for by Message-ID when its folder's turn comes.
  void Hold(KtlEmail e) { held_[e.FolderId].push_back(std::move(e)); }

  // Re-homes one row into the destination, with the UID `copied` names for
  // its copy when there is one.
  void ReHome(KtlEmail& e, const imap::CopiedUids* copied, bool found) {
    if (steps_.beforeReHome) steps_.beforeReHome(e);
    const uint32_t was = EmailUid(e.UniqueIdentifier);
    if (auto err = CloneEmailToNewFolder(e, destination_)) {
      // The row stays where it was; the refresh puts it right.
      base::logs::Error(f_.prefix(), "CloneEmailToNewFolder error", err.message());
    } else if (was != 0 && !TakeCopiedUid(f_, e, was, copied, destination_)) {
      destinationNeedsReload_ = true;
    }
    if (steps_.afterReHome) steps_.afterReHome(e, found);
  }

  // Each folder in turn (`selected`, selected already, first): SELECT, the
  // held rows looked for, UID COPY and UID STORE of its UIDs, its rows
  // re-homed. Folder failures are kept while the others go on; any other
  // failure ends the run (Stopped()). A held row whose copy is not found
  // stays, its folder is re-read at once, and the answer is "email UID isn't
  // synced yet" once the rest moved.
  ktl::Error Run(std::vector<Batch>& batches, const EmailFolder* selected) {
    for (auto& [folderId, rows] : held_) {
      bool listed = false;
      for (const auto& b : batches) listed = listed || b.folder.Id == folderId;
      if (listed) continue;
      auto folder = GetEmailFolderById(folderId);
      if (folder.err || folder.value.FolderEmailAccountId != f_.account().Id) {
        base::logs::Error(f_.prefix(), "folder of email not found", rows.front().Identifier);
        continue;
      }
      batches.push_back(Batch{folder.value, {}, {}});
    }
    std::string current;
    if (selected) {
      std::stable_partition(batches.begin(), batches.end(),
                            [&](const Batch& b) { return b.folder.Id == selected->Id; });
      current = selected->FullName;
    }
    FolderErrors folderErrors;
    ktl::Error failed;
    for (auto& b : batches) {
      if (current.empty() || b.folder.FullName != current) {
        current.clear();
        if (steps_.logSelecting) base::logs::Info(f_.prefix(), "Selecting folder ", b.folder.FullName);
        if (auto err = SelectChecked(f_, b.folder, steps_.selectFail)) {
          if (folderErrors.Keep(err)) continue;
          failed = err;
          break;
        }
        current = b.folder.FullName;
      }
      if (auto err = Resolve(b)) {
        failed = err;
        break;
      }
      if (b.uids.empty()) continue;
      auto copied = f_.store().UidCopy(b.uids, destination_.FullName);
      if (copied.err) {
        failed = Failed(f_, steps_.copyFail, copied.err);
        break;
      }
      if (auto err = f_.store().UidStoreFlag(b.uids, "\\Deleted", true)) {
        failed = Failed(f_, steps_.storeFail, err);
        break;
      }
      const bool apply = CopiedUidsApply(copied.value, destination_);
      for (auto& e : b.emails) ReHome(e, apply ? &copied.value : nullptr, found_.count(e.Id) > 0);
      if (steps_.folderDone) steps_.folderDone(b);
    }
    // The server named no usable UIDs (no UIDPLUS, say): the destination's
    // new messages are read at once, which gives the moved rows theirs.
    if (destinationNeedsReload_) ReloadSoon(f_.account(), destination_.FullName);
    stopped_ = bool(failed);
    if (failed) return failed;
    if (folderErrors.first) return folderErrors.first;
    return unresolved_;
  }

  // Whether a command failed (rather than a folder alone, or a row unfound).
  bool Stopped() const { return stopped_; }

 private:
  // The held rows of the batch's folder (selected): each found copy joins the
  // batch; the folder of a copy not found is re-read at once.
  ktl::Error Resolve(Batch& b) {
    auto pending = held_.find(b.folder.Id);
    if (pending == held_.end()) return {};
    std::set<uint32_t> taken(b.uids.begin(), b.uids.end());
    bool reread = false;
    for (auto& e : pending->second) {
      auto uid = FindCopyByMessageId(f_, e, taken);
      if (uid.err) return Failed(f_, "Imap search error ", uid.err);
      if (uid.value == 0) {
        base::logs::Error(f_.prefix(), "email UID isn't synced yet", e.Identifier);
        if (!unresolved_) unresolved_ = ktl::Error(ktl::ErrorKind::Conflict, "email UID isn't synced yet");
        reread = true;
        continue;
      }
      taken.insert(uid.value);
      e.UniqueIdentifier = std::to_string(uid.value);
      found_.insert(e.Id);
      b.uids.push_back(uid.value);
      b.emails.push_back(std::move(e));
    }
    held_.erase(pending);
    // The copies not found may still come.
    if (reread) ReloadSoon(f_.account(), b.folder.FullName);
    return {};
  }

  Frame& f_;
  const EmailFolder& destination_;
  MoveSteps steps_;
  std::map<int64_t, std::vector<KtlEmail>> held_;  // by folder id
  std::set<int64_t> found_;                        // row ids whose UID was found by Message-ID
  ktl::Error unresolved_;
  bool destinationNeedsReload_ = false;
  bool stopped_ = false;
};

}  // namespace

ktl::Error MoveEmails(const EmailAccount& account, const std::vector<std::string>& identifiers,
                      const EmailFolder& source, const EmailFolder& destination) {
  const std::string prefix = "MoveEmail.Execute[" + account.EmailAccountEmail + "]";
  base::logs::Info(prefix, Joined(identifiers), source.FullName, destination.FullName);
  auto frame = Frame::Open(account, prefix);
  if (frame.err) return frame.err;
  Frame& f = *frame.value;
  if (source.FolderEmailAccountId != account.Id || destination.FolderEmailAccountId != account.Id) {
    return ktl::Error(ktl::ErrorKind::NotFound, "folder not found");
  }
  if (auto err = SelectChecked(f, source, "Imap folder selection error ")) return err;
  Collection c = CollectByIdentifier(f, identifiers, false);

  MoveSteps steps;
  steps.selectFail = "Imap folder selection error ";
  steps.copyFail = "Imap copy error ";
  steps.storeFail = "Imap mark as deleted error ";
  steps.beforeReHome = [&](const KtlEmail& e) {
    base::logs::Error(prefix, "Moving email ", e.Subject, "to", destination.Identifier);
    websocket_service::PublishFor(account.EmailAccountKtlUserId,
                                  nlohmann::json{{"type", "EMAIL_REMOVE"}, {"data", e.Identifier}});
  };
  steps.afterReHome = [](KtlEmail& e, bool) { BroadcastSingleEmail(e.Id); };
  steps.folderDone = [&](const Batch& b) { ScheduleReload(account, b.folder.FullName); };
  Move move(f, destination, std::move(steps));
  // An outbox record that never reached the server moves only here; any
  // other row without a UID moves on the server with the rest, or not at all.
  for (auto& e : c.withoutUid) {
    if (e.IsLocal) move.ReHome(e, nullptr, false);
    else move.Hold(std::move(e));
  }
  return move.Run(c.batches, &source);
}

ktl::Error MoveConversations(const EmailAccount& account, const std::vector<std::string>& conversationIds,
                             const EmailFolder& source, const EmailFolder& destination) {
  const std::string prefix = "MoveConversations.Execute[" + account.EmailAccountEmail + "]";
  base::logs::Info(prefix, "started", Joined(conversationIds), source.FullName, destination.FullName);
  auto frame = Frame::Open(account, prefix);
  if (frame.err) return frame.err;
  Frame& f = *frame.value;
  if (source.FolderEmailAccountId != account.Id || destination.FolderEmailAccountId != account.Id) {
    return ktl::Error(ktl::ErrorKind::NotFound, "folder not found");
  }
  auto c = CollectByConversation(
      f, conversationIds, std::nullopt,
      [&](KtlEmail& e) -> ktl::Error {
        // Only an outbox record that never reached the server moves here at
        // once; any other row without a UID waits for its copy on the server.
        if (!e.IsLocal) return {};
        if (auto err = CloneEmailToNewFolder(e, destination)) {
          base::logs::Error(prefix, "CloneEmailToNewFolder error", err.message());
        }
        if (!account.ConversationViewEnabled) BroadcastSingleEmail(e.Id);
        if (auto err = DeleteEmptyConversationFolders(e.ConversationID)) {
          base::logs::Error(prefix, "DeleteEmptyConversationFolder error", err.message());
          return err;
        }
        return {};
      },
      [&](int64_t conversationRowId) {
        if (account.ConversationViewEnabled) BroadcastSingleConversation(conversationRowId, destination.Id);
      });
  if (c.err) return c.err;
  base::logs::Info(prefix, "total email to move", c.value.WithUid());

  MoveSteps steps;
  steps.selectFail = "Imap folder selection error ";
  steps.copyFail = "Imap move email error ";
  steps.storeFail = "Imap remove emails error ";
  steps.logSelecting = true;
  steps.afterReHome = [&](KtlEmail& e, bool found) {
    // The source folder's link goes with its last row of the conversation.
    if (auto err = DeleteEmptyConversationFolders(e.ConversationID)) {
      base::logs::Error(prefix, "DeleteEmptyConversationFolder error", err.message());
    }
    // A row without a UID has always been announced on its move.
    if (found && !account.ConversationViewEnabled) BroadcastSingleEmail(e.Id);
  };
  Move move(f, destination, std::move(steps));
  for (auto& e : c.value.withoutUid) {
    if (!e.IsLocal) move.Hold(std::move(e));
  }
  auto err = move.Run(c.value.batches, nullptr);
  if (move.Stopped()) return err;
  ScheduleReload(account, source.FullName);
  return err;
}

// ---------------------------------------------------------------- read state and flags

namespace {

enum class Mark { Read, Flag };

struct MarkPlan {
  Mark what;
  bool on;
  std::string selectFail;
  bool byConversation = false;
  bool recount = false;  // recount each non-inbox folder later (read state by identifier)
};

void SetLocal(KtlEmail& e, Mark what, int value) {
  if (what == Mark::Read) e.IsRead = value;
  else e.IsFlagged = value;
}

void MarkGroup(const KtlEmail& e, Mark what, int value) {
  if (what == Mark::Read) MarkEmailGroupReadUnread(e.EmailAccountId, e.KtlUserId, e.MessageId, value);
  else MarkEmailGroupFlaggedUnflagged(e.EmailAccountId, e.KtlUserId, e.MessageId, value);
}

// A row alone (by identifier) or every copy of its message (by conversation).
void MarkWithoutUid(KtlEmail& e, const MarkPlan& plan, const std::string& prefix) {
  const int value = plan.on ? 1 : 0;
  SetLocal(e, plan.what, value);
  if (plan.byConversation) {
    MarkGroup(e, plan.what, value);
    return;
  }
  if (auto err = UpdateKtlEmailColumnsById(e, {plan.what == Mark::Read ? "IsRead" : "IsFlagged"})) {
    base::logs::Error(prefix, "UpdateKtlEmailById error", err.message());
  }
}

void ScheduleRecount(int64_t emailAccountId, const std::string& folderIdentifier) {
  Later("SyncFoldersStatusByImapSearch", [emailAccountId, folderIdentifier] {
    auto account = GetEmailAccountById(emailAccountId);
    if (account.err) return;
    auto settings = GetEmailSettingsByEmailAccountId(emailAccountId);
    if (settings.err || settings.value.IsAuthenticated != 1) return;
    if (auto err = SyncFoldersStatusByImapSearch(account.value, settings.value, folderIdentifier)) {
      base::logs::Error("SyncFoldersStatusByImapSearch error", err.message());
    }
  });
}

ktl::Error RunMark(Frame& f, Collection& c, const MarkPlan& plan) {
  const std::string flag = plan.what == Mark::Read ? "\\Seen" : "\\Flagged";
  const std::string storeFail = plan.what == Mark::Read ? "Imap mark as read error " : "Imap mark as flagged error ";
  const int value = plan.on ? 1 : 0;
  FolderErrors folderErrors;
  for (auto& b : c.batches) {
    if (plan.byConversation) base::logs::Info(f.prefix(), "Selecting folder ", b.folder.FullName);
    const std::string selectFail =
        plan.selectFail.empty() ? "Imap folder[" + b.folder.FullName + "] selection error " : plan.selectFail;
    if (auto err = SelectChecked(f, b.folder, selectFail)) {
      if (folderErrors.Keep(err)) continue;
      return err;
    }
    if (auto err = f.store().UidStoreFlag(b.uids, flag, plan.on)) return Failed(f, storeFail, err);
    for (auto& e : b.emails) {
      SetLocal(e, plan.what, value);
      MarkGroup(e, plan.what, value);
    }
    if (plan.recount && b.folder.FolderType != "inbox") ScheduleRecount(f.account().Id, b.folder.Identifier);
  }
  return folderErrors.first;
}

ktl::Error MarkByIdentifier(const EmailAccount& account, const std::vector<std::string>& identifiers,
                            const std::string& prefix, const MarkPlan& plan, bool conversationFallback = false) {
  base::logs::Info(prefix, Joined(identifiers));
  auto frame = Frame::Open(account, prefix);
  if (frame.err) return frame.err;
  Collection c = CollectByIdentifier(*frame.value, identifiers, true, conversationFallback);
  for (auto& e : c.withoutUid) MarkWithoutUid(e, plan, prefix);
  if (c.batches.empty()) {
    if (plan.what == Mark::Read && plan.recount) base::logs::Info(prefix, "existing email list is empty");
    return {};
  }
  return RunMark(*frame.value, c, plan);
}

ktl::Error MarkByConversation(const EmailAccount& account, const std::vector<std::string>& conversationIds,
                              const std::string& prefix, MarkPlan plan) {
  plan.byConversation = true;
  base::logs::Info(prefix, Joined(conversationIds));
  auto frame = Frame::Open(account, prefix);
  if (frame.err) return frame.err;
  auto c = CollectByConversation(
      *frame.value, conversationIds, std::nullopt,
      [&](KtlEmail& e) -> ktl::Error {
        MarkWithoutUid(e, plan, prefix);
        return {};
      },
      nullptr);
  if (c.err) return c.err;
  base::logs::Info(prefix, plan.what == Mark::Read ? "total email to unread" : "total emails to flag/unflag",
                   c.value.WithUid());
  if (c.value.batches.empty()) return {};
  return RunMark(*frame.value, c.value, plan);
}

}  // namespace

ktl::Error ReadUnreadEmails(const EmailAccount& account, const std::vector<std::string>& identifiers,
                            const std::string& mode) {
  return MarkByIdentifier(account, identifiers,
                          "ReadUnreadEmails.Execute[" + account.EmailAccountEmail + ", " + mode + "]",
                          {Mark::Read, mode == "read", "Imap folder selection error ", false, true});
}

ktl::Error ReadUnreadEncryptedEmails(const EmailAccount& account, const std::vector<std::string>& identifiers,
                                     const std::string& mode) {
  return MarkByIdentifier(account, identifiers, "ReadUnreadEncryptedEmails.Execute[" + account.EmailAccountEmail + "]",
                          {Mark::Read, mode == "read", "Imap folder selection error "});
}

ktl::Error ReadUnreadEncryptedConversations(const EmailAccount& account, const std::vector<std::string>& identifiers,
                                            const std::string& mode) {
  return MarkByIdentifier(account, identifiers,
                          "ReadUnreadEncryptedConversations.Execute[" + account.EmailAccountEmail + "]",
                          {Mark::Read, mode == "read", "Imap folder selection error "}, true);
}

ktl::Error ReadUnreadConversations(const EmailAccount& account, const std::vector<std::string>& conversationIds,
                                   const std::string& mode) {
  return MarkByConversation(account, conversationIds,
                            "ReadUnreadConversations.Execute[" + account.EmailAccountEmail + "]",
                            {Mark::Read, mode == "read", "Imap folder selection error "});
}

ktl::Error FlagUnflagEmails(const EmailAccount& account, const std::vector<std::string>& identifiers,
                            const std::string& mode) {
  return MarkByIdentifier(account, identifiers, "FlagUnflagEmails.Execute[" + account.EmailAccountEmail + "]",
                          {Mark::Flag, mode == "add", ""});
}

ktl::Error FlagUnflagEncryptedEmails(const EmailAccount& account, const std::vector<std::string>& identifiers,
                                     const std::string& mode) {
  return MarkByIdentifier(account, identifiers, "FlagUnflagEncryptedEmails.Execute[" + account.EmailAccountEmail + "]",
                          {Mark::Flag, mode == "add", ""});
}

ktl::Error FlagUnflagConversations(const EmailAccount& account, const std::vector<std::string>& conversationIds,
                                   const std::string& mode) {
  return MarkByConversation(account, conversationIds,
                            "FlagUnflagConversations.Execute[" + account.EmailAccountEmail + "]",
                            {Mark::Flag, mode == "add", "Imap seq error "});
}

}  // namespace models
