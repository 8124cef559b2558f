/*
 * Compares the mailboxes a mail server lists with the stored folder rows, then inserts, updates or
 * deletes rows until both sides agree. Each pass checks the account, borrows one IMAP store, works
 * through a snapshot of the rows keyed by trimmed full name, repairs parent links and publishes
 * the outcome over the websocket. The passes can hand over to one another when an account has no
 * rows, and a flag keeps that from going round without end. Message fetching is handed to
 * per-account background executors through replaceable hooks. The opener, the hooks and the
 * executor map are process-wide, each behind its own mutex, which is released before the slow work
 * starts.
 */
#include "models/mail/folder_sync.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/logs.h"
#include "framework/keyed_executor.h"
#include "models/jobs/broadcast.h"
#include "models/mail/folder_queries.h"
#include "models/mail/imap_connection.h"
#include "models/mail/imap_utils.h"
#include "models/mail/message_sync.h"
#include "models/store/ktl_email.h"
#include "websocket_service/websocket_service.h"

namespace models {

namespace {

// ---- borrowing a store

class PoolLease : public ImapStoreLease {
 public:
  PoolLease(std::shared_ptr<ImapPool> pool, ImapConnection conn)
      : pool_(std::move(pool)), conn_(std::move(conn)), store_(conn_.conn()) {}
  imap::Store& Store() override { return store_; }
  std::string PoolLine() const override { return ImapPoolCounts(*pool_); }
  void MarkBroken() override { conn_.SetState(1); }

 private:
  // The order of these members matters. The store is built from the connection already moved into
  // conn_, and destruction runs in reverse: the store goes first, then the connection, and the
  // pool reference last, so the pool is still held while its connection is given up.
  std::shared_ptr<ImapPool> pool_;
  ImapConnection conn_;
  imap::ClientStore store_;
};

std::mutex& OpenerMu() {
  static std::mutex mu;
  return mu;
}
// The opener is created on first use and must be read or replaced under OpenerMu. While it is
// empty, stores come from the account's pool.
ImapStoreOpener& Opener() {
  static ImapStoreOpener opener;
  return opener;
}

// ---- hooks

std::mutex& HooksMu() {
  static std::mutex mu;
  return mu;
}

std::mutex& ExecutorsMu() {
  static std::mutex mu;
  return mu;
}
// Callers hold ExecutorsMu. Entries are added but not erased, and the unique_ptr keeps each
// executor at a fixed address, so a raw pointer taken under the lock stays usable after it is
// released. The map is allocated and never freed, so no executor is destroyed during static
// teardown while work may still run.
std::map<int64_t, std::unique_ptr<framework::KeyedExecutor>>& Executors() {
  static auto* executors = new std::map<int64_t, std::unique_ptr<framework::KeyedExecutor>>();
  return *executors;
}

// As many fetches of one account run at once as its pool lends connections;
// the others would only wait there.
constexpr size_t kFetchesPerAccount = 5;
// Beyond this bound new work is refused rather than queued, so a huge account cannot grow the
// queue without limit.
constexpr size_t kQueuedFetchesPerAccount = 10000;

// The folder id is the key, so a second request for a folder that is still waiting is dropped,
// together with its flags. The request is captured by value because it runs after the caller's
// object is gone.
void QueueFolderFetch(const FolderFetchRequest& request) {
  QueueAccountWork(request.EmailAccountId, std::to_string(request.FolderId),
                   [request] { FetchFolderInBackground(request); });
}

// The working set of hooks before anything is installed. The two IDLE entries are callable
// placeholders that log a warning, so callers need no null check.
FolderSyncHooks DefaultHooks() {
  FolderSyncHooks h;
  h.Pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  h.StartFolderFetch = QueueFolderFetch;
  h.SyncEmails = SyncEmails;
  h.StartImapIdleFolder = [](const EmailSettings&, const EmailFolder&) {
    base::logs::Warning("StartImapIdleFolder not available in this build");
  };
  h.RestartImapIdle = [](int64_t) { base::logs::Warning("RestartImapIdle not available in this build"); };
  return h;
}

// Callers hold HooksMu; code outside this group takes a copy through GetFolderSyncHooks instead.
FolderSyncHooks& Hooks() {
  static FolderSyncHooks hooks = DefaultHooks();
  return hooks;
}
// Which IDLE hooks the program installed; under HooksMu.
struct IdleHooksInstalled {
  bool start = false;
  bool restart = false;
};
IdleHooksInstalled& IdleInstalled() {
  static IdleHooksInstalled installed;
  return installed;
}

// ---- pieces of the passes

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A mailbox with this attribute is a mere node of the hierarchy and cannot be selected, so its
// messages cannot be counted or fetched. The passes skip it and do not mark it as seen, which also
// removes a row left from when it was selectable.
bool HasNoselect(const imap::ListedMailbox& m) {
  for (const auto& a : m.Attributes)
    if (a == "\\Noselect") return true;
  return false;
}

std::string AttributesJson(const imap::ListedMailbox& m) { return nlohmann::json(m.Attributes).dump(); }

std::string AttributesText(const imap::ListedMailbox& m) {
  std::string out = "[";
  for (size_t i = 0; i < m.Attributes.size(); ++i) out += (i ? " " : "") + m.Attributes[i];
  return out + "]";
}

// emplace keeps the first row when two share a full name; the later one is absent from the map.
std::map<std::string, EmailFolder> ByFullName(const std::vector<EmailFolder>& rows) {
  std::map<std::string, EmailFolder> out;
  for (const auto& r : rows) out.emplace(r.FullName, r);
  return out;
}

// Both arrays are present in the event even when one is empty, so a receiver can read them without
// testing for the key.
void PublishFolderEvent(const EmailAccount& account, const std::vector<EmailFolder>& added,
                        const std::vector<EmailFolder>& deleted) {
  nlohmann::json folders = nlohmann::json::array(), gone = nlohmann::json::array();
  for (const auto& f : added) folders.push_back(f);
  for (const auto& f : deleted) gone.push_back(f);
  websocket_service::PublishFor(account.EmailAccountKtlUserId,
                                nlohmann::json{{"type", "FOLDER"},
                                               {"data", {{"folders", folders}, {"deleted_folders", gone}}}});
}

// With conversation view on, the event needs a conversation total that the row does not carry, so
// the broadcast helper sends it. Otherwise the row itself is published.
void AnnounceCounts(const EmailAccount& account, const EmailFolder& row) {
  if (account.ConversationViewEnabled) {
    BroadcastEmailFolderWithConversationTotal(row, account.Id);
    return;
  }
  websocket_service::PublishFor(account.EmailAccountKtlUserId,
                                nlohmann::json{{"type", "FOLDER_UPDATE"}, {"data", {{"folder", row}}}});
}

// Applies fresh counts to a row: saved (counts only) and announced when they changed.
void ApplyCounts(const EmailAccount& account, EmailFolder row, uint32_t mailCount, uint32_t unseen) {
  // Unchanged counts cost neither a write nor an event. A stored 10 and 3 against a fresh 10 and 3
  // ends here, while 10 and 2 goes on.
  if (row.MailCount == mailCount && row.Unseen == unseen) return;
  row.MailCount = mailCount;
  row.Unseen = unseen;
  // Just the two named columns are written, so other columns changed since this row was read are
  // not overwritten. A failed save is logged and the fresh counts are still announced.
  if (auto err = UpdateEmailFolderColumnsById(row, {"MailCount", "Unseen"}))
    base::logs::Error("folder counts not saved", row.FullName, err.message());
  AnnounceCounts(account, row);
}

struct Counts {
  uint32_t MailCount = 0;
  uint32_t Unseen = 0;
};

// The searches work on the mailbox opened just before them, so EXAMINE has to come first; it opens
// read-only and leaves the message flags alone. MailCount leaves out messages flagged deleted: 10
// messages with 2 so flagged give 8. The first failure is returned at once, so a caller never gets
// one count without the other.
ktl::Result<Counts> CountFolder(imap::Store& store, const std::string& fullName) {
  auto selected = store.Examine(fullName);
  if (selected.err) return selected.err;
  auto undeleted = store.UidSearch(imap::SearchKey::Undeleted());
  if (undeleted.err) return undeleted.err;
  auto unseen = store.UidSearch(imap::SearchKey::Unseen());
  if (unseen.err) return unseen.err;
  return Counts{static_cast<uint32_t>(undeleted.value.size()), static_cast<uint32_t>(unseen.value.size())};
}

// A store failure that leaves the session unusable (the peer went away or
// broke the exchange) ends the pass's use of it.
bool Broken(const ktl::Error& err) { return err.Is(ktl::ErrorKind::Transport); }

// Reads the account again because the caller's copy may be older than a change of the setting. A
// failed lookup is treated like a disabled account, so the pass stops before it borrows a
// connection.
ktl::Error CheckEnabled(const EmailAccount& account) {
  auto current = GetEmailAccountById(account.Id);
  if (current.err || current.value.EmailAccountEnabled == 0) return ktl::Error("Email account is not enabled.");
  return {};
}

// The LIST of a pass: every mailbox, or the error when the command did not
// end OK (what came before the error is not a complete list).
ktl::Result<std::vector<imap::ListedMailbox>> ListAll(ImapStoreLease& lease) {
  // Mailboxes are gathered aside and returned only on success. A partial list would make the
  // mailboxes missing from it look deleted, and their rows would go.
  std::vector<imap::ListedMailbox> listed;
  auto err = lease.Store().List("", "*", [&](const imap::ListedMailbox& m) { listed.push_back(m); });
  if (err) {
    if (Broken(err)) lease.MarkBroken();
    return err;
  }
  return listed;
}

// The passes call one another, hence the declarations ahead of the bodies. For an account with no
// rows, the status refresh calls the light pass, which calls the full pass, which ends with a
// status refresh that may not hand over, and the chain stops there.
ktl::Error StatusRefresh(const EmailAccount& account, const EmailSettings& settings, const std::string& identifier,
                         bool mayHandOver);
ktl::Error LightPass(const EmailAccount& account, const EmailSettings& settings, bool mayHandOver);

// One special folder the full pass wants present: the type to look for, a name test used when no
// listed mailbox has that type, the mailbox to create when the test fails too, and the property
// given to the mailbox found or created.
struct SpecialStep {
  const char* type;
  bool (*test)(const std::string& name);
  const char* createName;
  MailboxProperty property;
  const char* createError;
};

bool IsArchiveName(const std::string& name) { return base::codec::AsciiLower(name) == "archive"; }

// Worked through in this order, so missing mailboxes are created and appended in this order as
// well.
const SpecialStep kSpecialSteps[] = {
    {"drafts", ProbablyDraftsFolder, "Drafts", {"drafts", 2, 0}, "drafts folder create error"},
    {"sent", ProbablySentFolder, "Sent", {"sent", 1, 0}, "sent folder create error"},
    {"junk", ProbablySpamFolder, "Junk", {"junk", 4, 0}, "Junk folder create error"},
    {"trash", ProbablyTrashFolder, "Deleted Messages", {"trash", 5, 0}, "Deleted Messages folder create error"},
    {"all", IsArchiveName, "Archive", {"archive", 6, 0}, "Archive folder create error"},
};

// One round lists the mailboxes and, if there are any, carries the pass through to its end. A
// round that lists nothing pauses and starts over with a fresh account check, lease and snapshot.
// The retry argument is the number of the first round, so a higher value leaves fewer tries.
ktl::Error FullPass(const EmailAccount& account, const EmailSettings& settings, bool fetchEmails,
                    bool prefetchNextEmails, bool fetchHeadersOnly, bool startImaplIdle, int retry,
                    bool mayHandOver) {
  // The retries are a loop, not a call within a call.
  for (;; ++retry) {
    const std::string prefix =
        "SyncFolders for [" + account.EmailAccountEmail + "] " + std::to_string(static_cast<long long>(std::time(nullptr)));
    // Checked in each round, since the account may be disabled during a pause.
    if (auto err = CheckEnabled(account)) return err;
    auto lease = BorrowImapStore(account.Id, prefix);
    if (lease.err) return lease.err;

    // Taken before the LIST. Deletions below go through this snapshot, so a row that another pass
    // inserts in the meantime is not removed for being absent from this list.
    auto snapshotRows = GetAllEmailFolders(account.EmailAccountKtlUserId, account.Id, "");
    std::string names;
    for (const auto& r : snapshotRows) names += (names.empty() ? "" : ", ") + r.FullName;
    base::logs::Info(prefix, "existing folders", names);
    auto snapshot = ByFullName(snapshotRows);

    auto listed = ListAll(*lease.value);
    std::vector<imap::ListedMailbox> mailboxes;
    std::vector<MailboxProperty> properties;
    std::set<std::string> typesListed;
    std::string delimiter;
    // A failed LIST is not returned here. It leaves mailboxes empty and so takes the same retry
    // path as an empty list.
    if (listed.err) {
      base::logs::Error(prefix, "folder list fetch error", listed.err.message());
    } else {
      // properties runs parallel to mailboxes: index i in both means the same mailbox, and both
      // must grow together. The property is worked out before the mailbox is moved from.
      for (auto& m : listed.value) {
        delimiter = m.Delimiter;
        properties.push_back(GetFolderTypeAndOrderingVisibility(settings.IncomingServerHost, m));
        typesListed.insert(properties.back().FolderType);
        mailboxes.push_back(std::move(m));
      }
    }
    base::logs::Info(prefix, "total Mailboxes", mailboxes.size());
    // The last listed mailbox sets the delimiter; a server that reports none gets a slash, since
    // parent names cannot be split on an empty string.
    if (delimiter.empty()) delimiter = "/";

    if (mailboxes.empty()) {
      base::logs::Error(prefix, "unable to fetch imap folders");
      // Starting from 0, rounds 0, 1 and 2 pause and go on, and round 3 returns the error: four
      // lists and three pauses. No mailbox has been created and no row changed by then.
      if (retry > 2) return ktl::Error(ktl::ErrorKind::AccountFailure, "unable to fetch imap folders");
      lease.value.reset();  // the connection goes back during the pause
      GetFolderSyncHooks().Pause(std::chrono::seconds(2));
      continue;
    }

    // A type the classification already found needs nothing. Otherwise the first mailbox whose
    // name passes the test takes over the step's property, and failing that a mailbox is created.
    // If the list has Archive but nothing typed all, that Archive is retyped and no second one is
    // made. A failed creation is logged and the pass goes on without that folder.
    for (const auto& step : kSpecialSteps) {
      if (typesListed.count(step.type)) continue;
      bool found = false;
      for (size_t i = 0; i < mailboxes.size() && !found; ++i) {
        if (step.test(mailboxes[i].Name)) {
          properties[i] = step.property;
          found = true;
        }
      }
      if (found) continue;
      if (auto err = lease.value->Store().Create(step.createName)) {
        base::logs::Error(step.createError, err.message());
        if (Broken(err)) lease.value->MarkBroken();
        continue;
      }
      // The new mailbox joins the list as if the server had named it, so the loop below stores a
      // row for it without a second LIST.
      mailboxes.push_back(imap::ListedMailbox{{}, delimiter, step.createName});
      properties.push_back(step.property);
    }

    base::logs::Info(prefix, "Folders info:");
    base::logs::Info(prefix, "Name -- Full name -- Type -- Folder order -- Delimiter -- Attributes");
    // Stays true only while no mailbox matches a stored row; one match means the account was
    // synchronised before.
    bool firstSync = true;
    std::set<std::string> seen;
    std::vector<EmailFolder> newRows, deletedRows;
    std::string lastDelimiter = delimiter;
    for (size_t i = 0; i < mailboxes.size(); ++i) {
      const auto& m = mailboxes[i];
      const auto& p = properties[i];
      if (HasNoselect(m)) continue;
      std::string delim = m.Delimiter;
      const std::string name = GetNormalizedFolderName(settings.EmailProvider, m);
      // The trimmed name is the key for both the snapshot lookup and the seen set. Using the raw
      // name in either would make a stored folder look new or deleted.
      const std::string fullName = Trim(m.Name);
      const std::string extra = AttributesJson(m);
      const int64_t restricted = IsRestrictedFolder(fullName) ? 1 : 0;
      base::logs::Info(prefix, name, "--", fullName, "--", p.FolderType, "--", p.Ordering, "--", delim, "--",
                       AttributesText(m));
      if (delim.empty()) delim = "/";
      lastDelimiter = delim;
      auto stored = snapshot.find(fullName);
      if (stored == snapshot.end()) {
        base::logs::Info(prefix, fullName, "folder not found in db");
        EmailFolder row;
        row.Name = name;
        row.FullName = fullName;
        row.Identifier = FolderIdentifier(fullName);
        row.Visible = p.Visibility;
        row.Restricted = restricted;
        row.FolderEmailAccountId = account.Id;
        row.EmailAccountServerId = account.EmailAccountKtlEmailAccountId;
        row.Extra = extra;
        row.KtlUserId = account.EmailAccountKtlUserId;
        row.Ordering = p.Ordering;
        row.FolderType = p.FolderType;
        row.Delimeter = delim;
        auto id = AddEmailFolder(row);
        if (id.err) base::logs::Error(prefix, fullName, "insertion error", id.err.message());
        // Without an id the row can be neither announced nor fetched, so a failed insert ends here
        // for this mailbox. A restricted folder is stored but kept out of the event. Of the new
        // folders, the inbox alone is queued for fetching, and only when the caller asked for
        // emails.
        if (!id.err && id.value > 0) {
          row.Id = id.value;
          if (!restricted) newRows.push_back(row);
          if (fetchEmails && base::codec::AsciiLower(row.Name) == "inbox")
            GetFolderSyncHooks().StartFolderFetch(
                {account.Id, settings.Id, row.Id, prefetchNextEmails, fetchHeadersOnly, startImaplIdle});
        }
      } else {
        firstSync = false;
        // The row is read again so the update starts from its present state, not the snapshot.
        // Type, order and visibility are left as stored; only what the server reports, and the
        // restriction derived from the name, is refreshed.
        auto current = GetEmailFolderById(stored->second.Id);
        if (!current.err) {
          current.value.Extra = extra;
          current.value.Restricted = restricted;
          current.value.Delimeter = delim;
          if (auto err = UpdateEmailFolderColumnsById(current.value, {"Extra", "Restricted", "Delimeter"}))
            base::logs::Error(prefix, fullName, "update error", err.message());
          // A known folder is queued whatever fetchEmails says. The IDLE request is passed on for
          // the inbox alone, so the other folders do not start listeners.
          GetFolderSyncHooks().StartFolderFetch({account.Id, settings.Id, current.value.Id, prefetchNextEmails,
                                                 fetchHeadersOnly, startImaplIdle && IsInboxFolder(fullName)});
        }
      }
      seen.insert(fullName);
    }

    // What the snapshot has and the list lacks was removed or renamed on the server. A renamed
    // mailbox therefore shows up as one new row and one deleted row. An empty list never gets this
    // far, so it cannot wipe the account.
    for (const auto& [fullName, row] : snapshot) {
      if (seen.count(fullName)) continue;
      base::logs::Warning("deleting folder", fullName);
      if (auto err = DeleteEmailFolder(row)) base::logs::Error(prefix, fullName, "delete error", err.message());
      deletedRows.push_back(row);
    }
    // The closing status refresh borrows a store of its own; holding this one until then would tie
    // up two connections for one pass.
    lease.value.reset();  // nothing below needs this connection

    // Must come before the event, because it writes parent links, levels and names into newRows as
    // well as into the store.
    AdjustFolderParents(account, lastDelimiter, newRows);
    if (!newRows.empty()) {
      // Added after the parent links are set, since this folder has no stored row to link. It
      // reaches the interface on an account's first sync.
      if (firstSync) newRows.push_back(VirtualEncryptedFolder(account.Id));
      PublishFolderEvent(account, newRows, {});
    } else if (!deletedRows.empty()) {
      PublishFolderEvent(account, {}, deletedRows);
    }
    base::logs::Info(prefix, "sync completed.");
    (void)mayHandOver;
    // The closing refresh does not hand over to the light pass: an account
    // that still has no row would go round the passes without end.
    if (auto err = StatusRefresh(account, settings, "", false))
      base::logs::Info(prefix, "status refresh:", err.message());  // its outcome does not change the pass's
    return {};
  }
}

// Runs once, without retries, and neither creates special folders nor queues fetches. It counts
// messages itself, over the connection it already holds, and only when new folders appeared.
ktl::Error LightPass(const EmailAccount& account, const EmailSettings& settings, bool mayHandOver) {
  const std::string prefix = "JustSyncFolders for [" + account.EmailAccountEmail + "]";
  if (auto err = CheckEnabled(account)) return err;
  auto rows = GetAllEmailFolders(account.EmailAccountKtlUserId, account.Id, "");
  if (rows.empty()) {
    base::logs::Warning(prefix, "No folder was fetched initially");
    if (!mayHandOver) return {};
    // With no rows there is nothing to compare against, so the full pass builds them, with
    // fetching, prefetching and IDLE turned off.
    return FullPass(account, settings, false, false, false, false, 0, false);
  }
  auto snapshot = ByFullName(rows);
  auto lease = BorrowImapStore(account.Id, prefix);
  if (lease.err) return lease.err;
  auto listed = ListAll(*lease.value);
  // Ends before any row is written, as an unfinished list says nothing about which folders are
  // gone.
  if (listed.err) {
    base::logs::Error(prefix, "folder list fetch error", listed.err.message());
    return listed.err;
  }
  base::logs::Info("Mailboxes:");
  size_t count = 0;
  std::string lastDelimiter = "/";
  std::set<std::string> seen;
  std::vector<EmailFolder> newRows, deletedRows;
  for (const auto& m : listed.value) {
    ++count;
    if (HasNoselect(m)) continue;
    std::string delim = m.Delimiter.empty() ? "/" : m.Delimiter;
    lastDelimiter = delim;
    const std::string name = GetNormalizedFolderName(settings.EmailProvider, m);
    const std::string fullName = Trim(m.Name);
    const std::string extra = AttributesJson(m);
    const int64_t restricted = IsRestrictedFolder(fullName) ? 1 : 0;
    const int64_t visible = GetFolderVisibilityByName(settings.EmailProvider, fullName);
    auto stored = snapshot.find(fullName);
    if (stored == snapshot.end()) {
      EmailFolder row;
      row.Name = name;
      row.FullName = fullName;
      row.Identifier = FolderIdentifier(fullName);
      row.Visible = visible;
      row.Restricted = restricted;
      row.FolderEmailAccountId = account.Id;
      row.EmailAccountServerId = account.EmailAccountKtlEmailAccountId;
      row.Extra = extra;
      row.KtlUserId = account.EmailAccountKtlUserId;
      row.Ordering = GetFolderOrdering(settings.EmailProvider, fullName);
      auto id = AddEmailFolder(row);
      if (!id.err && id.value > 0) {
        row.Id = id.value;
        if (!restricted) newRows.push_back(row);
      }
      base::logs::Info(prefix, name, "--", fullName, "--", row.FolderType, "--", row.Ordering, "--", delim, "--",
                       AttributesText(m));
    } else {
      auto current = GetEmailFolderById(stored->second.Id);
      if (!current.err) {
        current.value.Extra = extra;
        current.value.Restricted = restricted;
        // Unlike the full pass, this one also rewrites visibility from the folder's name, so
        // stored rows follow the naming rules in force. The delimiter is not saved here.
        current.value.Visible = visible;
        if (auto err = UpdateEmailFolderColumnsById(current.value, {"Extra", "Restricted", "Visible"}))
          base::logs::Error(prefix, fullName, "update error", err.message());
      }
    }
    seen.insert(fullName);
  }
  base::logs::Info(prefix, "total Mailboxes", count);
  for (const auto& [fullName, row] : snapshot) {
    if (seen.count(fullName)) continue;
    if (auto err = DeleteEmailFolder(row)) base::logs::Error(prefix, fullName, "delete error", err.message());
    deletedRows.push_back(row);
  }
  AdjustFolderParents(account, lastDelimiter, newRows);
  if (!newRows.empty()) {
    PublishFolderEvent(account, newRows, deletedRows);
    // Read again so the loop covers the rows just inserted, with their ids and parent links, along
    // with the older ones.
    for (const auto& row : GetAllEmailFolders(account.EmailAccountKtlUserId, account.Id, "")) {
      if (row.Restricted == 1) continue;
      auto counts = CountFolder(lease.value->Store(), row.FullName);
      if (counts.err) {
        base::logs::Info(prefix, "unread error", counts.err.message());
        // A transport failure would hit each further folder too, so counting stops, yet the pass
        // still succeeds because the rows are already in step. Other errors, such as one mailbox
        // refusing to open, skip that folder.
        if (Broken(counts.err)) {
          lease.value->MarkBroken();
          break;
        }
        continue;
      }
      base::logs::Info(prefix, row.FullName, "unseen", counts.value.Unseen);
      base::logs::Info(prefix, row.FullName, "mailCount", counts.value.MailCount);
      ApplyCounts(account, row, counts.value.MailCount, counts.value.Unseen);
    }
    // Given back before the hook runs, so the listeners are not restarted while this pass still
    // holds a connection.
    lease.value.reset();
    GetFolderSyncHooks().RestartImapIdle(account.Id);
    return {};
  }
  if (!deletedRows.empty()) PublishFolderEvent(account, {}, deletedRows);
  return {};
}

ktl::Error StatusRefresh(const EmailAccount& account, const EmailSettings& settings, const std::string& identifier,
                         bool mayHandOver) {
  if (auto err = CheckEnabled(account)) return err;
  auto rows = GetAllEmailFolders(account.EmailAccountKtlUserId, account.Id, identifier);
  if (rows.empty()) {
    if (mayHandOver) {
      // Handing over is allowed one step further, so an account without rows can reach the full
      // pass from here. An identifier that matches no row takes this path as well.
      if (auto err = LightPass(account, settings, true))
        base::logs::Info("SyncFoldersStatusByImapSearch light pass:", err.message());  // not the refresh's outcome
    }
    return {};
  }
  auto lease = BorrowImapStore(account.Id, "SyncFoldersStatusByImapSearch for [" + account.EmailAccountEmail + "]");
  if (lease.err) return lease.err;
  for (const auto& row : rows) {
    if (row.Restricted == 1) continue;
    auto counts = CountFolder(lease.value->Store(), row.FullName);
    if (counts.err) {
      base::logs::Error("SyncFoldersStatusByImapSearch GrabFolderStatus error", counts.err.message());
      if (Broken(counts.err)) {
        lease.value->MarkBroken();
        // The error is returned as an account failure instead of a transport one. Counts already
        // applied to earlier folders stay saved.
        return ktl::Error(ktl::ErrorKind::AccountFailure, counts.err.message());
      }
      continue;
    }
    ApplyCounts(account, row, counts.value.MailCount, counts.value.Unseen);
  }
  return {};
}

// Counts delimiters: Top/Mid/Low with a slash has them at 3 and 7, giving 2. The delimiter must
// not be empty, because the search would then match at the same position forever;
// AdjustFolderParents substitutes a slash first.
size_t Depth(const std::string& fullName, const std::string& delimiter) {
  size_t n = 0;
  for (size_t at = fullName.find(delimiter); at != std::string::npos; at = fullName.find(delimiter, at + delimiter.size()))
    ++n;
  return n;
}

// Cuts at the last delimiter: Top/Mid/Low gives Top/Mid. A name without one, or with its only
// delimiter in front, gives an empty string, which means no parent.
std::string ParentName(const std::string& fullName, const std::string& delimiter) {
  size_t at = fullName.rfind(delimiter);
  return at == std::string::npos ? "" : fullName.substr(0, at);
}

}  // namespace

void SetImapStoreOpener(ImapStoreOpener opener) {
  std::lock_guard<std::mutex> lock(OpenerMu());
  Opener() = std::move(opener);
}

ktl::Result<std::unique_ptr<ImapStoreLease>> BorrowImapStore(int64_t emailAccountId, const std::string& prefix) {
  // Copied under the lock and called outside it, so a slow connection does not hold up other
  // borrowers or a change of opener.
  ImapStoreOpener opener;
  {
    std::lock_guard<std::mutex> lock(OpenerMu());
    opener = Opener();
  }
  base::logs::Info(prefix, "Invoking GetImapConnection");
  if (opener) {
    base::logs::Info(prefix, "Invoking imapConnectionPool.Get()");
    auto lease = opener(emailAccountId);
    if (lease.err) base::logs::Error(prefix, "imapConnectionPool.Get error", lease.err.message());
    return lease;
  }
  auto pool = GetImapConnection(emailAccountId);
  if (pool.err) {
    base::logs::Error(prefix, "GetImapConnection error", pool.err.message());
    return pool.err;
  }
  base::logs::Info(prefix, "Invoking imapConnectionPool.Get()");
  auto conn = pool.value->Get();
  if (conn.err) {
    base::logs::Error(prefix, "imapConnectionPool.Get error", conn.err.message());
    return conn.err;
  }
  auto lease = std::make_unique<PoolLease>(pool.value, std::move(conn.value));
  // Logged after the connection was taken, so the counts describe the pool with this lease out.
  base::logs::Info(prefix, lease->PoolLine());
  return std::unique_ptr<ImapStoreLease>(std::move(lease));
}

void SetFolderSyncHooks(FolderSyncHooks hooks) {
  std::lock_guard<std::mutex> lock(HooksMu());
  auto& h = Hooks();
  if (hooks.Pause) h.Pause = std::move(hooks.Pause);
  if (hooks.StartFolderFetch) h.StartFolderFetch = std::move(hooks.StartFolderFetch);
  if (hooks.SyncEmails) h.SyncEmails = std::move(hooks.SyncEmails);
  if (hooks.StartImapIdleFolder) {
    h.StartImapIdleFolder = std::move(hooks.StartImapIdleFolder);
    // Set only when a hook is really supplied, so the logging placeholders never count as
    // installed. Later calls that leave the member empty do not clear it.
    IdleInstalled().start = true;
  }
  if (hooks.RestartImapIdle) {
    h.RestartImapIdle = std::move(hooks.RestartImapIdle);
    IdleInstalled().restart = true;
  }
}

void ResetFolderSyncHooks() {
  std::lock_guard<std::mutex> lock(HooksMu());
  Hooks() = DefaultHooks();
  IdleInstalled() = {};
}

bool ImapIdleHooksInstalled() {
  std::lock_guard<std::mutex> lock(HooksMu());
  return IdleInstalled().start && IdleInstalled().restart;
}

// Returns a copy, so a hook runs without the lock held and may itself install other hooks. A pass
// asks again before each use and picks up a replacement midway.
FolderSyncHooks GetFolderSyncHooks() {
  std::lock_guard<std::mutex> lock(HooksMu());
  return Hooks();
}

// No id is set, as there is no row behind it.
EmailFolder VirtualEncryptedFolder(int64_t emailAccountId) {
  EmailFolder f;
  f.Name = "Encrypted";
  f.FullName = "Encrypted";
  f.Identifier = FolderIdentifier("Encrypted");
  f.FolderEmailAccountId = emailAccountId;
  f.Ordering = 6;
  f.FolderType = "encrypted";
  return f;
}

ktl::Error SyncFolders(const EmailAccount& account, const EmailSettings& settings, bool fetchEmails,
                       bool prefetchNextEmails, bool fetchHeadersOnly, bool startImaplIdle, int retry) {
  return FullPass(account, settings, fetchEmails, prefetchNextEmails, fetchHeadersOnly, startImaplIdle, retry, true);
}

ktl::Error JustSyncFolders(const EmailAccount& account, const EmailSettings& settings) {
  return LightPass(account, settings, true);
}

ktl::Error SyncFoldersStatusByImapSearch(const EmailAccount& account, const EmailSettings& settings,
                                         const std::string& identifier) {
  return StatusRefresh(account, settings, identifier, true);
}

// Works on freshly read rows, so folders inserted moments ago can be parents or children. A row
// that qualifies for no link keeps the parent and level it has.
void AdjustFolderParents(const EmailAccount& account, const std::string& delimiter, std::vector<EmailFolder>& newRows) {
  auto rows = GetAllEmailFolders(account.EmailAccountKtlUserId, account.Id, "");
  const std::string delim = delimiter.empty() ? "/" : delimiter;
  // Parents before their children, so a child's level reads its parent's
  // level as linked in this same call.
  std::stable_sort(rows.begin(), rows.end(), [&](const EmailFolder& a, const EmailFolder& b) {
    return Depth(a.FullName, delim) < Depth(b.FullName, delim);
  });
  // Holds pointers into rows, so it is built after the sort and rows must not be resized or
  // reordered from here on.
  std::map<std::string, EmailFolder*> byName;
  for (auto& r : rows) byName.emplace(r.FullName, &r);
  // Repeats a change on the caller's copy of the same row, matched by id, so the event published
  // afterwards shows what was stored. Rows that are not new in this pass are left unmatched.
  auto mirror = [&](const EmailFolder& row, auto apply) {
    for (auto& n : newRows)
      if (n.Id == row.Id) {
        apply(n);
        break;
      }
  };
  for (auto& row : rows) {
    auto parentName = ParentName(row.FullName, delim);
    if (parentName.empty()) continue;
    auto it = byName.find(parentName);
    // Only the direct parent counts. With rows A and A/B/C but none for A/B, the last stays
    // unlinked and is not attached to A.
    if (it == byName.end()) continue;
    const EmailFolder& parent = *it->second;
    // A parent must be stored, unrestricted and of the same visibility; otherwise a shown folder
    // could hang below one the interface does not show.
    if (parent.Id <= 0 || parent.Restricted != 0 || parent.Visible != row.Visible) continue;
    row.ParentId = parent.Id;
    row.FolderLevel = parent.FolderLevel + 1;
    if (auto err = UpdateEmailFolderColumnsById(row, {"ParentId", "FolderLevel"}))
      base::logs::Error("AdjustFolderParents", row.FullName, err.message());
    mirror(row, [&](EmailFolder& n) {
      n.ParentId = row.ParentId;
      n.FolderLevel = row.FolderLevel;
    });
  }
  // Runs after linking, since the query goes by the stored parents. A folder without one loses its
  // context when shown by its short name: an untyped row named Mid with full name Top/Mid is
  // renamed Top/Mid.
  for (auto& row : GetAllEmailFoldersWithoutParent(account.EmailAccountKtlUserId, account.Id)) {
    if (row.FolderType != "unknown" || row.Name == row.FullName) continue;
    row.Name = row.FullName;
    if (auto err = UpdateEmailFolderColumnsById(row, {"Name"}))
      base::logs::Error("AdjustFolderParents", row.FullName, err.message());
    mirror(row, [&](EmailFolder& n) { n.Name = row.Name; });
  }
}

// The request carries ids because it may wait in the queue for a while. Account, settings and
// folder are read when it runs, and if one is gone or the account is no longer enabled the work
// ends quietly.
void FetchFolderInBackground(const FolderFetchRequest& request) {
  auto account = GetEmailAccountById(request.EmailAccountId);
  auto settings = GetEmailSettingsById(request.EmailSettingsId);
  auto folder = GetEmailFolderById(request.FolderId);
  if (account.err || settings.err || folder.err || account.value.EmailAccountEnabled != 1) return;
  auto hooks = GetFolderSyncHooks();
  if (base::codec::AsciiLower(folder.value.Name) == "inbox") {
    if (auto err = hooks.SyncEmails(account.value, settings.value, {folder.value}, 0, 0, request.PrefetchNextEmails,
                                    request.FetchHeadersOnly, false))
      base::logs::Info("FetchFolderInBackground", folder.value.FullName, err.message());  // the run logged it
    // Reached even when the fetch failed, so new mail is still listened for after a passing error.
    if (request.StartImapIdle) {
      base::logs::Info("startImaplIdle after authorization.", settings.value.IncomingUsername);
      hooks.StartImapIdleFolder(settings.value, folder.value);
    }
    return;
  }
  // The folder's owner, never whoever is signed in now.
  auto stored = GetAllKtlEmailTotal({{"FolderId", folder.value.Id}, {"KtlUserId", account.value.EmailAccountKtlUserId}});
  if (stored.err) {
    base::logs::Error("FetchFolderInBackground", folder.value.FullName, stored.err.message());
    return;
  }
  // A folder other than the inbox is brought up to date only if some of its messages are stored
  // already; an empty one is left alone here.
  if (stored.value <= 0) return;
  // Prefetching is off for these folders whatever the request says.
  if (auto err = hooks.SyncEmails(account.value, settings.value, {folder.value}, 0, 0, false, request.FetchHeadersOnly,
                                  false))
    base::logs::Info("FetchFolderInBackground", folder.value.FullName, err.message());
}

// The lock covers finding or creating the account's executor, not the submission. Accounts do not
// share an executor, so a busy one does not use up another's slots. Work refused by a full queue
// is dropped with a warning and not retried here.
void QueueAccountWork(int64_t emailAccountId, const std::string& key, std::function<void()> work) {
  framework::KeyedExecutor* executor = nullptr;
  {
    std::lock_guard<std::mutex> lock(ExecutorsMu());
    auto& slot = Executors()[emailAccountId];
    if (!slot) slot = std::make_unique<framework::KeyedExecutor>(kFetchesPerAccount, kQueuedFetchesPerAccount);
    executor = slot.get();
  }
  if (executor->Submit(key, std::move(work)) == framework::KeyedExecutor::Submitted::Full)
    base::logs::Warning("background work of account", emailAccountId, "queue full:", key, "left for the next pass");
}

// The pointers are collected first and waited on without the lock. Running work may queue more
// through QueueAccountWork, which needs that mutex, and waiting while holding it would deadlock.
void WaitForFolderFetches() {
  std::vector<framework::KeyedExecutor*> executors;
  {
    std::lock_guard<std::mutex> lock(ExecutorsMu());
    for (auto& [id, e] : Executors()) executors.push_back(e.get());
  }
  for (auto* e : executors) e->WaitIdle();
}

}  // namespace models
