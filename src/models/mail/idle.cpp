/*
 * Keeps IDLE sessions alive on mail folders and turns what the server reports into local updates.
 * StartImapIdleFolder registers a stop signal under the folder's key, then loops over ListenOnce,
 * which borrows a connection, selects the folder and idles, handing each round of updates to
 * HandleUpdates. A stop raises the signal and drops its key under the registry lock; the listener
 * notices, leaves its loop and, if only its account was stopped, starts again through
 * RestartImapIdle. Threads made here are detached and merely counted, so the signal is the way to
 * end a listener.
 */
#include "models/mail/idle.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/logs.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/jobs/channels.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/mail/folder_sync_state.h"
#include "models/mail/imap_connection.h"
#include "models/mail/imap_utils.h"
#include "models/mail/mail_drivers.h"
#include "models/mail/reconcile.h"
#include "models/store/email_group.h"

namespace models {

namespace {

std::mutex& SettingsMu() {
  static std::mutex mu;
  return mu;
}
ImapIdleSettings& Installed() {
  static ImapIdleSettings s;
  return s;
}

// A listener's stop signal: an eventfd that stays readable once raised, so
// the IDLE wait (poll) and the back-off wait both see it.
class StopSignal {
 public:
  // The reason decides what follows the listener's end: Account makes StartImapIdleFolder restart
  // the account, All does not, and None means that no stop was raised.
  enum class Reason { None, Account, All };
  StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  bool ok() const { return bool(fd_); }
  int fd() const { return fd_.get(); }
  void Raise(Reason reason) {
    // The reason is set before the write. A thread woken by the descriptor must already find
    // Raised() true, or it would take the stop for a failure.
    reason_ = reason;
    const uint64_t one = 1;
    // The counter only grows; a full counter is readable all the same.
    (void)!::write(fd_.get(), &one, sizeof one);
  }
  bool Raised() const { return reason_.load() != Reason::None; }
  Reason reason() const { return reason_.load(); }
  // True when raised before `wait` passed.
  bool WaitFor(std::chrono::milliseconds wait) {
    // A steady clock fixes the deadline once, so interrupted or shortened polls do not lengthen
    // the wait.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!Raised()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_.get(), POLLIN, 0};
      // The cast above cuts fractions off, so one millisecond is added: 1999.6 ms left becomes
      // 1999, then 2000, and poll does not wake early. The cap of one hour keeps the value within
      // int; longer waits take further turns of the loop. EINTR also just loops again.
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 3600 * 1000))) < 0 && errno != EINTR) break;
    }
    return Raised();
  }

 private:
  base::Fd fd_;
  std::atomic<Reason> reason_{Reason::None};
};

// The registry: key -> the stop signal of the listener that holds it.
std::mutex& RegistryMu() {
  static std::mutex mu;
  return mu;
}
// Shared ownership lets a stop erase the entry while the listener still polls the signal's
// descriptor.
std::map<std::string, std::shared_ptr<StopSignal>>& Registry() {
  static std::map<std::string, std::shared_ptr<StopSignal>> r;
  return r;
}

std::string KeyOf(int64_t accountId, const std::string& fullName) {
  return std::to_string(accountId) + "_" + fullName;
}

// Takes the key for `signal` unless it is held.
bool InsertEmailAccountImapIdleConnection(int64_t accountId, const std::string& fullName,
                                          const std::shared_ptr<StopSignal>& signal) {
  const std::string key = KeyOf(accountId, fullName);
  // Look-up and insertion share one lock, so of two threads asking for the same key exactly one
  // gets true.
  std::lock_guard<std::mutex> lock(RegistryMu());
  if (Registry().count(key)) return false;
  base::logs::Info("InsertEmailAccountImapIdleConnection.Exec for ", key);
  Registry()[key] = signal;
  return true;
}

// Gives the key up, without raising, when it still holds `signal` (a stop
// removed it, or a newer listener took it since: left alone).
void ReleaseKey(const std::string& key, const std::shared_ptr<StopSignal>& signal) {
  std::lock_guard<std::mutex> lock(RegistryMu());
  auto it = Registry().find(key);
  // Comparing the pointers tells this listener's entry from a newer one under the same key.
  // Erasing by key alone would unregister a listener that is still running, and no stop could
  // reach it.
  if (it != Registry().end() && it->second == signal) Registry().erase(it);
}

// Listener threads, counted so that tests can wait for their end.
std::mutex& ThreadsMu() {
  static std::mutex mu;
  return mu;
}
std::condition_variable& ThreadsCv() {
  static std::condition_variable cv;
  return cv;
}
int& LiveThreads() {
  static int n = 0;
  return n;
}

// Runs work on a detached thread. An exception that left the thread function would end the
// process, so it is logged here and the count is lowered all the same.
void Spawn(std::function<void()> work) {
  {
    // Counted before the thread exists. If the thread counted itself, WaitForImapIdleListeners
    // could see 0 between the spawn and the thread's first step.
    std::lock_guard<std::mutex> lock(ThreadsMu());
    ++LiveThreads();
  }
  std::thread([work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      base::logs::Error("IMAP IDLE listener ended by an exception:", e.what());
    } catch (...) {
      base::logs::Error("IMAP IDLE listener ended by an exception");
    }
    std::lock_guard<std::mutex> lock(ThreadsMu());
    --LiveThreads();
    ThreadsCv().notify_all();
  }).detach();
}

// The service id of the signed-in user, 0 when nobody is (or the user row is gone).
int64_t SignedInUser() {
  auto token = CurrentAccessToken();
  const int64_t id = token ? token->ResourceOwnerId : 0;
  if (id == 0 || GetKtlUserByKtlId(id).err) return 0;
  return id;
}

// Compares with the deployment settings as they are at the time of the call, by exact host name.
bool NeverReused(const std::string& host) {
  const auto d = GetImapDeploymentSettings();
  return host == d.YahooImapHost || host == d.AolImapHost || host == d.KestrelleImapHost;
}

// The actions of one round's updates, on the listener's thread. Several
// updates of one kind in a round make one run of their action (one recount
// after the flag updates).
void HandleUpdates(const EmailAccount& account, const EmailSettings& settings, const EmailFolder& folder,
                   uint32_t uidValidity, const std::vector<imap::IdleUpdate>& updates, const std::string& tag,
                   const StopSignal& stop) {
  // The loop applies flag updates at once but only notes the costlier work. Three flag updates and
  // two expunges in one round give three UpdateKtlEmailFlags calls, one recount and one
  // SyncDeletedEmails.
  bool sync = false, reconcile = false, recount = false;
  for (const auto& u : updates) {
    base::logs::Warning(tag, "Imap idle triggered");
    switch (IdleActionFor(u)) {
      case IdleAction::SyncFolder:
        base::logs::Info(tag, "New mailbox status:", u.Exists);
        sync = true;
        break;
      case IdleAction::UpdateFlags: {
        base::logs::Info(tag, "New messageUpdate Uid:", u.Uid, "flags", u.Flags.size());
        // A UID names a message only under the UIDVALIDITY it was stored with.
        auto state = GetFolderSyncState(folder.Id);
        // If the state holds 7 and this session reports 9, UID 120 may now name another message,
        // so the flags are not written and the folder is reconciled. An unreadable state is
        // treated the same way; a stored 0 has nothing to contradict.
        if (state.err || (state.value.UidValidity != 0 && state.value.UidValidity != uidValidity)) {
          reconcile = true;
          break;
        }
        UpdateKtlEmailFlags(account.Id, folder.Id, folder.KtlUserId, GetEmailReadStatus(u.Flags),
                            GetEmailFlaggedStatus(u.Flags), u.Uid);
        recount = true;
        break;
      }
      case IdleAction::Reconcile:
        base::logs::Info(tag, u.kind == imap::IdleUpdate::Kind::Expunge ? "New expunge event:" : "New messageUpdate Uid:",
                         u.Number);
        reconcile = true;
        break;
      case IdleAction::Log:
        base::logs::Info(tag, "uncaught updateType", u.Text);
        break;
      case IdleAction::Ignore:
        break;
    }
  }
  // One recount for the round's flag updates (a burst of them costs one).
  if (recount) {
    if (auto err = FetchAllEmailFoldersStatus(folder.KtlUserId, folder.FolderEmailAccountId, folder.Identifier))
      base::logs::Error(tag, "folder recount", err.message());
  }
  // The flag changes and their recount are done by now. A raised stop skips only the network work
  // below.
  if (stop.Raised() || (!sync && !reconcile)) return;
  // Read again because a session can last long and the listener's copy of the account may be out
  // of date.
  auto current = GetEmailAccountById(account.Id);
  if (current.err) {
    base::logs::Error(tag, "emailAccount not found", account.Id, "on idle event");
    return;
  }
  if (sync) {
    base::logs::Info(tag, "Invoking SyncEmails for idle mailboxupdate event.");
    if (auto err = GetFolderSyncHooks().SyncEmails(current.value, settings, {folder}, 0, 0, false, false, false))
      base::logs::Info(tag, "SyncEmails", err.message());
    base::logs::Info(tag, "Invoking SynchEncryptedEmailsWithImap for idle mailboxupdate event.");
    // The account's owner: the process-wide sign-in record names whoever's
    // request came last, which need not be this listener's user.
    EncryptedEmailRequestEvent request{current.value.EmailAccountKtlUserId, "Imap idle triggered"};
    if (!SendWithin(PublishEncryptedEmailRequest(), std::move(request), std::chrono::seconds(10),
                    "PublishEncryptedEmailRequest"))
      base::logs::Error(tag, "encrypted e-mail request not sent");
  }
  if (reconcile) {
    if (auto err = SyncDeletedEmails(current.value, {folder})) base::logs::Info(tag, "SyncDeletedEmails", err.message());
  }
}

// Only Failed makes StartImapIdleFolder try again; Stopped and NoIdle both end the listener.
enum class Outcome { Stopped, NoIdle, Failed };

// One connection's life: borrow, select, IDLE until stopped or failed.
Outcome ListenOnce(const EmailAccount& account, const EmailSettings& settings, const EmailFolder& folder,
                   StopSignal& stop, const std::string& tag, const ImapIdleSettings& config) {
  base::logs::Info(tag, "Invoking GetImapConnection");
  auto lease = BorrowImapStore(account.Id, tag);
  if (lease.err) return Outcome::Failed;  // logged by the borrow
  auto& store = lease.value->Store();
  auto status = store.Examine(folder.FullName);
  if (status.err) {
    base::logs::Error(tag, "Mailbox select error ", folder.FullName, status.err.message());
    // Only a transport error condemns the connection. When the server merely refuses the folder,
    // the connection itself is still usable.
    if (status.err.Is(ktl::ErrorKind::Transport)) lease.value->MarkBroken();
    return Outcome::Failed;
  }
  auto has = store.HasIdle();
  if (has.err) {
    base::logs::Error(tag, "capability error", has.err.message());
    lease.value->MarkBroken();
    return Outcome::Failed;
  }
  // Trying again would not teach the server IDLE, so this ends the listener without a back-off.
  if (!has.value) return Outcome::NoIdle;
  base::logs::Info(tag, "Start idling...");
  // Taken from this very selection, since the UIDs reported during the session belong to it.
  // HandleUpdates compares it with the stored value.
  const uint32_t uidValidity = status.value.UidValidity;
  // The callback captures by reference, which holds because Idle blocks until the session is over.
  auto err = store.Idle(stop.fd(), config.Renewal, [&](std::vector<imap::IdleUpdate>&& updates) {
    HandleUpdates(account, settings, folder, uidValidity, updates, tag, stop);
  });
  if (err) {
    base::logs::Info(tag, "Imap Idle error ", err.message());
    // After a failed IDLE the state of the protocol exchange is unknown, so the connection must
    // not serve another borrower.
    lease.value->MarkBroken();
  }
  base::logs::Info(tag, "Not idling anymore");
  if (!err && NeverReused(settings.IncomingServerHost)) {
    // Such a host's connections are never lent again: end the session properly.
    if (auto e = store.Logout()) base::logs::Info(tag, "LOGOUT", e.message());
    lease.value->MarkBroken();
  }
  // IDLE that ends without an error and without a stop still counts as Failed, so the listener
  // comes back after the back-off.
  return stop.Raised() ? Outcome::Stopped : Outcome::Failed;
}

}  // namespace

// Gives a copy. A listener takes its copy once at the start, so later changes reach only listeners
// started after them.
ImapIdleSettings GetImapIdleSettings() {
  std::lock_guard<std::mutex> lock(SettingsMu());
  return Installed();
}

void SetImapIdleSettings(const ImapIdleSettings& settings) {
  std::lock_guard<std::mutex> lock(SettingsMu());
  Installed() = settings;
}

IdleAction IdleActionFor(const imap::IdleUpdate& update) {
  switch (update.kind) {
    case imap::IdleUpdate::Kind::Mailbox: return IdleAction::SyncFolder;
    case imap::IdleUpdate::Kind::Message:
      // A flag update needs both the UID and the new flags. Uid 42 with one flag is applied
      // directly; Uid 0, or an empty flag list, leads to a reconciliation of the folder.
      return update.Uid > 0 && !update.Flags.empty() ? IdleAction::UpdateFlags : IdleAction::Reconcile;
    case imap::IdleUpdate::Kind::Expunge: return IdleAction::Reconcile;
    case imap::IdleUpdate::Kind::Status: return IdleAction::Log;
  }
  // Reached only by a kind outside the cases above. The switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return IdleAction::Ignore;
}

void StartImapIdleFolder(const EmailAccount& account, const EmailSettings& settings, const EmailFolder& folder) {
  const std::string tag = "StartImapIdleFolder.Execute[" + settings.IncomingUsername + "]";
  base::logs::Info(tag, folder.FullName);
  auto current = GetEmailAccountById(account.Id);
  // A disabled or unreadable account ends here, before a key is taken, so there is nothing to
  // release.
  if (current.err || current.value.EmailAccountEnabled == 0) return;
  auto stop = std::make_shared<StopSignal>();
  if (!stop->ok()) {
    base::logs::Error(tag, "no stop signal:", std::strerror(errno));
    return;
  }
  // The key before any network work: two starts for one folder cannot both go on.
  if (!InsertEmailAccountImapIdleConnection(account.Id, folder.FullName, stop)) {
    base::logs::Info(tag, "Already have idle connection", account.Id);
    return;
  }
  const std::string key = KeyOf(account.Id, folder.FullName);
  const ImapIdleSettings config = GetImapIdleSettings();
  auto backoff = config.FirstBackoff;
  // Working copies, renewed after each back-off. The parameters stay as they were, to look up the
  // same rows and compare the folder's name.
  EmailSettings now = settings;
  EmailFolder watched = folder;
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = ListenOnce(current.value, now, watched, *stop, tag, config);
    // The signal is asked as well, because a stop may arrive after ListenOnce has chosen its
    // outcome.
    if (outcome != Outcome::Failed || stop->Raised()) break;
    // Measures the whole attempt, connecting included. With the defaults, a session that broke
    // after 25 minutes is retried after 2 s, however long the back-off had grown before.
    if (std::chrono::steady_clock::now() - started >= config.HealthyAfter) backoff = config.FirstBackoff;
    base::logs::Info(tag, "listening again in", backoff.count(), "ms");
    if (stop->WaitFor(backoff)) break;
    // Doubled after the wait, so the first retry uses FirstBackoff itself. With the defaults the
    // waits are 2, 4, 8 and so on up to 256 s, then 300 s, as 512 is cut to MaxBackoff.
    backoff = std::min(backoff * 2, config.MaxBackoff);
    // Only for a signed-in user, an enabled account, verified settings and
    // a folder still there, as they are now.
    if (SignedInUser() == 0) break;
    current = GetEmailAccountById(account.Id);
    if (current.err || current.value.EmailAccountEnabled == 0) break;
    auto fresh = GetEmailSettingsById(settings.Id);
    // Looked up by the id of the settings row, so a listener whose row was removed ends instead of
    // moving to another one.
    if (fresh.err || fresh.value.IsAuthenticated != 1) break;
    now = fresh.value;
    auto folderNow = GetEmailFolderById(folder.Id);
    // The registry key contains the full name. After a rename this listener would hold the key of
    // a folder that no longer has that name, so it ends.
    if (folderNow.err || folderNow.value.FullName != folder.FullName) break;
    watched = folderNow.value;
  }
  base::logs::Info("idleClient.Idle(stop)");
  base::logs::Info("DeleteEmailAccountImapIdleConnection.Exec for ", key);
  // Each way out of the loop comes through here. Without it a listener that gave up would keep its
  // key, and later starts for the folder would be turned away.
  ReleaseKey(key, stop);
  // Stopped for its account alone: back at once with the current settings.
  if (stop->reason() == StopSignal::Reason::Account) RestartImapIdle(account.Id);
}

void StartImapIdleForAccount(const EmailAccount& account, const EmailSettings& settings,
                             const std::vector<EmailFolder>& folders) {
  base::logs::Info("StartImapIdle.Execute for ", account.EmailAccountEmail, "imap username", settings.IncomingUsername);
  auto current = GetEmailAccountById(account.Id);
  if (current.err || current.value.EmailAccountEnabled == 0) return;
  // StartImapIdleFolder returns only when its listener ends or is refused, so a second folder
  // waits for the first.
  for (const auto& folder : folders) StartImapIdleFolder(current.value, settings, folder);
}

void RestartImapIdle(int64_t emailAccountId) {
  // The user is looked up at the time of the restart, not taken from the stopped listener, since
  // another user may have signed in meanwhile.
  const int64_t user = SignedInUser();
  if (user == 0) return;  // after sign-out nothing restarts
  base::logs::Info("RestartImapIdle.Exec for ", emailAccountId);
  auto account = GetEmailAccountById(emailAccountId);
  // Only the signed-in user's own accounts.
  if (account.err || account.value.EmailAccountKtlUserId != user) return;
  auto settings = GetEmailSettingsByEmailAccountId(emailAccountId);
  if (settings.err || settings.value.IsAuthenticated != 1) return;
  StartImapIdleForAccount(account.value, settings.value, GetImapIdleFolders(emailAccountId));
}

ktl::Error StartImapIdle(int64_t ktlUserId) {
  base::logs::Info("StartImapIdle.Exec for ", ktlUserId);
  auto accounts = GetAllEmailAccount({{"EmailAccountKtlUserId", std::to_string(ktlUserId)}, {"EmailAccountEnabled", "1"}},
                                     {}, {"EmailAccountIsPrimary"}, {"desc"}, 0, -1);
  if (accounts.err) return accounts.err;
  // Gathered first and started afterwards, so the primary-first order decides which unverified
  // account is reported before any listener runs.
  std::vector<std::pair<EmailAccount, EmailSettings>> verified;
  bool reported = false;
  for (const auto& account : accounts.value.rows) {
    auto settings = GetEmailSettingsByEmailAccountId(account.Id);
    // One account without readable settings does not keep the others from starting, and the caller
    // is not told of it.
    if (settings.err) continue;
    if (settings.value.IsAuthenticated == 0 && !reported) {
      reported = true;
      BroadcastEmailAuthenticationFailed(account);
    }
    // An IsAuthenticated value other than 0 or 1 is neither reported nor started.
    if (settings.value.IsAuthenticated == 1) verified.emplace_back(account, settings.value);
  }
  for (const auto& [account, settings] : verified) {
    base::logs::Info("Starting imap idle for ", account.EmailAccountEmail, settings.IncomingUsername, settings.Id);
    const int64_t accountId = account.Id, settingsId = settings.Id;
    // Only the ids go to the thread, which outlives this call. It reads both rows anew and so
    // starts from what is stored when it runs.
    Spawn([accountId, settingsId] {
      auto s = GetEmailSettingsById(settingsId);
      if (s.err) return;
      auto a = GetEmailAccountById(accountId);
      if (a.err) return;
      StartImapIdleForAccount(a.value, s.value, GetImapIdleFolders(accountId));
    });
  }
  return {};
}

void DeleteAllEmailAccountImapIdleConnection() {
  base::logs::Info("DeleteAllEmailAccountImapIdleConnection.Exec");
  // Held over raising and clearing, so no listener can register in between and lose its key
  // without being raised. A woken listener waits for this lock in ReleaseKey and then finds its
  // key gone.
  std::lock_guard<std::mutex> lock(RegistryMu());
  for (auto& [key, signal] : Registry()) {
    base::logs::Info("DeleteEmailAccountImapIdleConnection.Exec for ", key);
    signal->Raise(StopSignal::Reason::All);
  }
  Registry().clear();
}

void DeleteEmailAccountImapIdleConnectionForAllFolder(int64_t emailAccountId) {
  base::logs::Info("DeleteEmailAccountImapIdleConnectionWithoutFolder.Exec for ", emailAccountId);
  // The underscore closes the id: "1_" matches "1_INBOX" but not "12_INBOX".
  const std::string prefix = std::to_string(emailAccountId) + "_";
  std::lock_guard<std::mutex> lock(RegistryMu());
  for (auto it = Registry().begin(); it != Registry().end();) {
    // rfind with position 0 tests the start of the key only, so a folder name that contains the
    // prefix does not match.
    if (it->first.rfind(prefix, 0) == 0) {
      base::logs::Info("DeleteEmailAccountImapIdleConnection.Exec for ", it->first);
      it->second->Raise(StopSignal::Reason::Account);
      // erase returns the next entry; advancing the erased iterator would be undefined.
      it = Registry().erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::string> ImapIdleKeys() {
  std::lock_guard<std::mutex> lock(RegistryMu());
  std::vector<std::string> out;
  // The order is that of the map, by text and not by number: "10_INBOX" comes before "9_INBOX".
  for (const auto& [key, signal] : Registry()) out.push_back(key);
  return out;
}

void InstallImapIdle() {
  FolderSyncHooks hooks;
  hooks.StartImapIdleFolder = [](const EmailSettings& settings, const EmailFolder& folder) {
    // Copies are captured because the hook's references may end before the thread does. The hook
    // returns at once, while the listener may run for hours.
    Spawn([settings, folder] {
      auto account = GetEmailAccountById(settings.EmailAccountId);
      if (account.err) return;
      StartImapIdleFolder(account.value, settings, folder);
    });
  };
  hooks.RestartImapIdle = [](int64_t emailAccountId) { Spawn([emailAccountId] { RestartImapIdle(emailAccountId); }); };
  SetFolderSyncHooks(std::move(hooks));
}

bool WaitForImapIdleListeners(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(ThreadsMu());
  // The predicate is checked before waiting, so the call returns true at once when nothing runs.
  // It raises no stop itself: listeners must be stopped first, or the wait usually runs out.
  return ThreadsCv().wait_for(lock, wait, [] { return LiveThreads() == 0; });
}

}  // namespace models
