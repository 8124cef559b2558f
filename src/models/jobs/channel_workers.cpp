/*
 * Drains the ten request channels, one thread per channel, and turns each request into a call on a
 * background operation or a notification step. The Init functions pair a channel with a handler
 * and pass both to RunLoop, which receives, handles, pauses and repeats. The stop flag, the pause
 * length and the thread list are shared under one mutex, and a condition variable lets a stop cut
 * a pause short. A stop has to reach a worker in two places, blocked in Receive or waiting in
 * Pause, so it both closes the channels and sets the flag.
 */
#include "models/jobs/channel_workers.h"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/logs.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/channels.h"
#include "models/jobs/device_notification.h"

namespace models {
namespace {

// Never destroyed, like everything the workers touch: they run until the
// process ends, past the destruction of ordinary statics.
std::mutex& g_mu = *new std::mutex;
// Waited on in Pause and notified by a stop, so a worker in its pause ends at once instead of
// sleeping it out.
std::condition_variable& g_cv = *new std::condition_variable;
// Stays true through a shut-down until the joins are done, so a start requested in between returns
// without creating a second set of workers.
bool g_running = false;
// Cleared by the next start, not by the stop that set it.
bool g_stopping = false;
// Read when a pause begins, so a new value applies from the next pause and not to one already
// being waited out.
std::chrono::milliseconds g_pause{1000};
// (A joinable thread destroyed at exit would also end the process with an abort.)
std::vector<std::thread>& g_threads = *new std::vector<std::thread>;

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// The pause after a request; false when the workers are being stopped.
bool Pause() {
  // With a predicate, wait_for answers the predicate's value: false when the time ran out, true
  // when a stop was seen. The negation turns that into "carry on". A stop set before the call is
  // noticed without waiting, and a spurious wake-up does not shorten the pause.
  std::unique_lock<std::mutex> lock(g_mu);
  return !g_cv.wait_for(lock, g_pause, [] { return g_stopping; });
}

bool Stopping() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_stopping;
}

// Receive, handle, pause; one request at a time until the channel closes.
template <typename T, typename Handle, typename AfterPause>
void RunLoop(RequestChannel<T>& channel, const char* name, Handle handle, AfterPause afterPause) {
  while (true) {
    // Blocks while the channel is empty; an empty optional means it was closed and has nothing
    // left.
    std::optional<T> request = channel.Receive();
    // A closed channel still hands out what was queued. The second test drops such a request;
    // without it one more would be handled before Pause noticed the stop.
    if (!request || Stopping()) return;
    try {
      // An exception that left a thread's function would end the whole process, so both kinds of
      // throw are caught here and the loop goes on.
      handle(*request);
    } catch (const std::exception& e) {
      base::logs::Error(name, "request failed:", e.what());
    } catch (...) {
      base::logs::Error(name, "request failed");
    }
    // Outside the try block, so a failed request is followed by the same pause as a successful one
    // and repeated errors cannot spin the loop.
    if (!Pause()) return;
    // Not covered by the catch clauses above: a hook passed in here must not throw.
    afterPause();
  }
}

template <typename T, typename Handle>
void RunLoop(RequestChannel<T>& channel, const char* name, Handle handle) {
  RunLoop(channel, name, handle, [] {});
}

// Formats ids for a log line: 4, 7 and 9 give "[4 7 9]", an empty list gives "[]".
std::string IdList(const std::vector<int64_t>& ids) {
  std::ostringstream out;
  out << '[';
  for (size_t i = 0; i < ids.size(); ++i) out << (i ? " " : "") << ids[i];
  out << ']';
  return out.str();
}

// The tests run from the narrowest request to the widest, and the first match wins. Account 5 with
// a folder named and OnlyFetchInbox set fetches just that folder; account 0 with a folder named
// matches none of the first three and ends in the user-wide fetch.
void DispatchEmailRequest(const EmailRequestEvent& r) {
  const char* who = "InitEmailFetchChannel";
  auto ops = GetBackgroundOperations().EmailFetch;
  if (r.EmailAccountId > 0 && !r.FolderIdentifier.empty()) {
    LogOperationFailure(who, "FetchAllEmails", ops.FetchAllEmails(r.UserId, r.EmailAccountId, r.FolderIdentifier));
  } else if (r.EmailAccountId > 0 && r.OnlyFetchInbox) {
    // PrefetchNextEmails and StartImaplIdle are passed on in this branch alone. When
    // OnlyFetchFolders is set as well, the inbox request takes precedence.
    LogOperationFailure(who, "FetchAllEmailFoldersForEmailAccount",
                        ops.FetchAllEmailFoldersForEmailAccount(r.UserId, r.EmailAccountId, true,
                                                                r.PrefetchNextEmails, r.StartImaplIdle));
  } else if (r.EmailAccountId > 0 && r.OnlyFetchFolders) {
    LogOperationFailure(who, "FetchAllEmailFoldersForEmailAccount",
                        ops.FetchAllEmailFoldersForEmailAccount(r.UserId, r.EmailAccountId, false, false, false));
  } else {
    base::logs::Error("emailRequestEvent.SkipBroadcastAuthenticationFailure", r.SkipBroadcastAuthenticationFailure);
    base::logs::Error("FetchAllEmailFolders triggered by", r.TriggeredBy);
    // FetchOnlyEmailHeader and SkipBroadcastAuthenticationFailure reach an operation only through
    // this call.
    LogOperationFailure(who, "FetchAllEmailFolders",
                        ops.FetchAllEmailFolders(r.UserId, true, r.FetchOnlyEmailHeader,
                                                 r.SkipBroadcastAuthenticationFailure));
  }
}

void InitEmailFetchChannel(RequestChannel<EmailRequestEvent>& channel) {
  base::logs::Info("InitEmailFetchChannel invoked");
  RunLoop(
      channel, "InitEmailFetchChannel",
      [](const EmailRequestEvent& r) {
        base::logs::Info("emailRequestEvent := <-PublishEmailRequest: emailRequestEvent.UserId", r.UserId,
                         "emailRequestEvent.EmailAccountId", r.EmailAccountId);
        // Leaves the handler, not the loop: a refused request still costs one pause before the
        // next is taken.
        if (r.UserId <= 0) return;
        base::logs::Info("Polling emails for user ", r.UserId, UnixNow());
        DispatchEmailRequest(r);
      },
      [] {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        // localtime_r fills the caller's own structure; plain localtime shares one buffer between
        // threads, and ten workers run side by side.
        localtime_r(&now, &tm);
        char stamp[32];
        // With a four-digit year the format gives 19 characters and a terminator, well inside the
        // 32 bytes.
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
        std::fprintf(stderr, "%s EmailFetchChannel loop\n", stamp);
      });
}

void InitContactChannel(RequestChannel<ContactRequestEvent>& channel) {
  RunLoop(channel, "InitContactChannel", [](const ContactRequestEvent& r) {
    base::logs::Info("contactRequestEvent := <-PublishContactRequest:");
    base::logs::Info("Polling contacts for user ", r.UserId);
    if (r.UserId <= 0) return;
    base::logs::Info("Polling contacts for user ", r.UserId, UnixNow());
    // The request's user id serves as the guard and as log text; it is not handed to the import.
    LogOperationFailure("InitContactChannel", "ImportAllContacts",
                        GetBackgroundOperations().Contacts.ImportAllContacts(1));
  });
}

// Unlike the contact import, this operation receives the user id. ProcessPendingDeviceNotification
// calls the same operation for a private_key_update notice, from a different worker thread.
void InitPrivateKeyCheckChannel(RequestChannel<PrivateKeyCheckRequestEvent>& channel) {
  RunLoop(channel, "InitPrivateKeyCheckChannel", [](const PrivateKeyCheckRequestEvent& r) {
    base::logs::Info("privateKeyCheckRequestEvent := <-PublishPrivateKeyCheckRequest:");
    base::logs::Info("Polling privateKeyChecks for user ", r.UserId);
    if (r.UserId <= 0) return;
    base::logs::Info("Polling privateKeyChecks for user ", r.UserId, UnixNow());
    LogOperationFailure("InitPrivateKeyCheckChannel", "NotifyNewPrivateKey",
                        GetBackgroundOperations().PrivateKeyCheck.NotifyNewPrivateKey(r.UserId));
  });
}

void InitEmailSyncRequestChannel(RequestChannel<EmailSyncRequestEvent>& channel) {
  RunLoop(channel, "InitEmailSyncRequestChannel", [](const EmailSyncRequestEvent& r) {
    base::logs::Info("emailSyncRequestEvent := <-PublishEmailSyncRequest:");
    if (r.UserId <= 0) return;
    base::logs::Info("Syncing emails for user ", r.UserId, UnixNow());
    auto ops = GetBackgroundOperations().EmailSync;
    // One folder: refresh that folder's counts; several: every folder's.
    std::string identifier = r.Folders.size() == 1 ? r.Folders.front().Identifier : "";
    // The counts come before the sync. An error answered here does not keep the sync from running,
    // but an exception does, because it leaves the handler for the catch in RunLoop. A request
    // with no folders takes the same path as one with several.
    LogOperationFailure("InitEmailSyncRequestChannel", "FetchAllEmailFoldersStatus",
                        ops.FetchAllEmailFoldersStatus(r.UserId, r.EmailAccountId, identifier));
    LogOperationFailure("InitEmailSyncRequestChannel", "SyncAllEmails",
                        ops.SyncAllEmails(r.UserId, r.EmailAccountId, r.Folders));
  });
}

void InitEncryptedEmailFetchChannel(RequestChannel<EncryptedEmailRequestEvent>& channel) {
  RunLoop(channel, "InitEncryptedEmailFetchChannel", [](const EncryptedEmailRequestEvent& r) {
    base::logs::Info("encryptedEmailRequestEvent := <-PublishEncryptedEmailRequest:");
    if (r.UserId <= 0) return;
    base::logs::Info("Polling encrypted emails for user ", r.UserId, "triggered by", r.TriggeredBy, UnixNow());
    // The operation takes no user: the id only decides whether it runs.
    LogOperationFailure("InitEncryptedEmailFetchChannel", "SynchEncryptedEmailsWithImap",
                        GetBackgroundOperations().EncryptedEmail.SynchEncryptedEmailsWithImap());
  });
}

void InitNotificationChannel(RequestChannel<NotificationRequestEvent>& channel) {
  RunLoop(channel, "InitNotificationChannel", [](const NotificationRequestEvent& r) {
    if (r.UserId <= 0) return;
    // Works for the owner of the current access token, which need not be the user named in the
    // request.
    ImportAllNotifications();
  });
}

void InitSingleContactChannel(RequestChannel<SingleContactRequestEvent>& channel) {
  RunLoop(channel, "InitSingleContactChannel", [](const SingleContactRequestEvent& r) {
    base::logs::Info("singleContactRequestEvent := <-PublishSingleContactRequest:");
    base::logs::Info("Polling contact ", r.ContactId);
    // The guard is on the contact id, as this request names no user. A notice without a friend_id
    // arrives with contact id 0 and ends here, its row still pending.
    if (r.ContactId <= 0) return;
    base::logs::Info("Polling contact ", r.ContactId, UnixNow());
    // With a notification id the step also checks the row's owner and marks the row when done;
    // without one this is a plain fetch of the contact.
    if (r.DeviceNotificationId > 0) {
      ProcessContactDeviceNotification(r.DeviceNotificationId, r.ContactId);
    } else {
      LogOperationFailure("InitSingleContactChannel", "FetchSingleContact",
                          GetBackgroundOperations().SingleContact.FetchSingleContact(r.ContactId));
    }
  });
}

void InitPendingNotificationsChannel(RequestChannel<PendingNotificationsRequestEvent>& channel) {
  RunLoop(channel, "InitPendingNotificationsChannel", [](const PendingNotificationsRequestEvent& r) {
    if (r.UserId <= 0) return;
    // This worker is a sender too: it queues onto the single-contact and notification-process
    // channels and may wait there for room. Both are emptied by other threads; a send to its own
    // channel could wait for itself.
    ProcessPendingNotifications();
  });
}

void InitPendingNotificationProcessChannel(RequestChannel<PendingNotificationProcessRequestEvent>& channel) {
  RunLoop(channel, "InitPendingNotificationProcessChannel", [](const PendingNotificationProcessRequestEvent& r) {
    base::logs::Info("pendingNotificationProcessRequestEvent := <-PublishPendingNotificationProcess:");
    if (r.UserId <= 0 || r.DeviceNotificationId <= 0) return;
    base::logs::Info("Pooling pending notification process for user ", r.UserId, UnixNow());
    ProcessPendingDeviceNotification(r.UserId, r.DeviceNotificationId);
  });
}

void InitPendingEmailHeaderDownloadProcessChannel(
    RequestChannel<PendingEmailHeaderDownloadProcessRequestEvent>& channel) {
  RunLoop(
      channel, "InitPendingEmailHeaderDownloadProcessChannel",
      [](const PendingEmailHeaderDownloadProcessRequestEvent& r) {
        base::logs::Info(
            "pendingEmailHeaderDownloadProcessRequestEvent := <-PublishPendingEmailHeaderDownloadProcess:");
        // Both ids must be above 0; an empty list of message ids is not filtered out and goes to
        // the operation as it is.
        if (r.KtlUserId <= 0 || r.EmailAccountId <= 0) return;
        base::logs::Info("Pooling pending emails header download for ", r.KtlUserId, "email account",
                         r.EmailAccountId, "email ids", IdList(r.KtlEmailIds), UnixNow());
        LogOperationFailure("InitPendingEmailHeaderDownloadProcessChannel", "ProcessPendingEmailsHeaderBatchDownload",
                            GetBackgroundOperations().PendingHeaderDownload.ProcessPendingEmailsHeaderBatchDownload(r));
      },
      [] { base::logs::Error("looking for pendingEmailHeaderDownloadProcessRequestEvent"); });
}

}  // namespace

void InitializeEmailAndContactPolling() {
  // Held until all ten threads exist. A worker that reaches Stopping or Pause earlier waits for
  // the lock, so it cannot see a half-finished start.
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_running) return;
  g_running = true;
  g_stopping = false;
  // The capture is evaluated here, on the calling thread, before the worker runs. Each worker is
  // thus tied to the channel set current at the start, and a later swap of the sets does not move
  // it to another channel.
  g_threads.emplace_back([&ch = PublishEmailRequest()] { InitEmailFetchChannel(ch); });
  g_threads.emplace_back([&ch = PublishContactRequest()] { InitContactChannel(ch); });
  g_threads.emplace_back([&ch = PublishPrivateKeyCheckRequest()] { InitPrivateKeyCheckChannel(ch); });
  g_threads.emplace_back([&ch = PublishEmailSyncRequest()] { InitEmailSyncRequestChannel(ch); });
  g_threads.emplace_back([&ch = PublishEncryptedEmailRequest()] { InitEncryptedEmailFetchChannel(ch); });
  g_threads.emplace_back([&ch = PublishNotificationRequest()] { InitNotificationChannel(ch); });
  g_threads.emplace_back([&ch = PublishSingleContactRequest()] { InitSingleContactChannel(ch); });
  g_threads.emplace_back([&ch = PublishPnedingNotificationsRequest()] { InitPendingNotificationsChannel(ch); });
  g_threads.emplace_back(
      [&ch = PublishPendingNotificationProcess()] { InitPendingNotificationProcessChannel(ch); });
  g_threads.emplace_back(
      [&ch = PublishPendingEmailHeaderDownloadProcess()] { InitPendingEmailHeaderDownloadProcessChannel(ch); });
}

// Must not be called from a worker, which would then be joining itself. The call lasts as long as
// the slowest operation still in progress.
void StopEmailAndContactPolling() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_running) return;
    // Set before the wake-ups below, so that a worker roused by either of them finds the flag
    // already up.
    g_stopping = true;
    // Takes the threads out so they can be joined without the lock. The workers need that lock in
    // Pause and Stopping, and joining while holding it would deadlock.
    threads.swap(g_threads);
  }
  g_cv.notify_all();
  // Releases workers blocked in Receive, and also a worker waiting for room in another channel,
  // whose Send then answers false.
  CloseRequestChannels();
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> lock(g_mu);
  g_running = false;
}

void SetWorkerPause(std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_pause = pause;
}

}  // namespace models
