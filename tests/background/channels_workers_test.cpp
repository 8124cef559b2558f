// The request channels (bounded, ordered) and their workers: which operation
// each request reaches, the guards, and a worker that survives a failing
// operation.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/background/background_env.h"
#include "background/recording_ops.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/channel_workers.h"
#include "models/jobs/channels.h"
#include "support/kit/log_capture.h"
#include "support/kit/wait.h"

namespace background_test {
namespace {

using namespace std::chrono_literals;

// The workers are started by the test that wants them. The bounded-send test leaves them off,
// because it needs its 100 requests to stay in the channel.
class ChannelTest : public BackgroundTest {};

// One request is held inside the worker and 100 wait in the channel, so 101 are accepted and
// request 102 must block. Opening the gate lets the worker go on, which frees a slot for it.
TEST_F(ChannelTest, AHundredRequestsWaitWhileTheWorkerIsBusyAndTheNextSenderBlocksUntilItTakesOne) {
  Gate release;
  // The hook runs for every recorded operation but waits for user 1 only, so the remaining
  // requests pass straight through once the gate is open.
  InstallRecordingOperations(calls, [&](const std::string& call) {
    if (call == "NotifyNewPrivateKey 1") release.Wait();
  });
  models::SetWorkerPause(0ms);
  models::InitializeEmailAndContactPolling();

  auto& channel = models::PublishPrivateKeyCheckRequest();
  EXPECT_EQ(channel.Capacity(), 100u);
  channel.Send({1});
  // The worker has taken request 1 and is held inside its operation.
  for (int i = 0; i < 500 && channel.Size() != 0; ++i) std::this_thread::sleep_for(10ms);
  // An empty channel means the worker has taken request 1; the loop above gives it up to 5
  // seconds. Without this wait request 1 could still fill a slot, and the last of the 100 sends
  // below would block.
  ASSERT_EQ(channel.Size(), 0u) << "the worker did not take the first request";

  std::promise<void> hundredSent;
  // Users 2 to 101 are exactly 100 sends, the full capacity. They run on their own thread so that
  // the test can put a time limit on them.
  std::thread filler([&] {
    for (int64_t user = 2; user <= 101; ++user) channel.Send({user});
    hundredSent.set_value();
  });
  ASSERT_EQ(hundredSent.get_future().wait_for(kestrelle_test::Scaled(10s)), std::future_status::ready)
      << "100 sends did not return while the worker was busy";
  filler.join();

  std::promise<void> lastSent;
  std::thread blocked([&] {
    channel.Send({102});
    lastSent.set_value();
  });
  auto last = lastSent.get_future();
  // Here the timeout is the result wanted, so the wait is short and not scaled: a slow machine
  // only makes it more likely to run out.
  EXPECT_EQ(last.wait_for(200ms), std::future_status::timeout) << "the 101st send did not wait";
  // Operation 1 returns, the worker takes request 2, and the slot this frees lets request 102 in.
  release.Open();
  EXPECT_EQ(last.wait_for(kestrelle_test::Scaled(10s)), std::future_status::ready) << "the 101st send stayed blocked after the worker went on";
  blocked.join();

  ASSERT_TRUE(calls.WaitFor(102)) << "the worker did not handle every request";
  std::vector<std::string> expected;
  // The complete list is compared, so a lost, repeated or reordered request fails, including the
  // one whose sender was blocked.
  for (int user = 1; user <= 102; ++user) expected.push_back("NotifyNewPrivateKey " + std::to_string(user));
  EXPECT_EQ(calls.Calls(), expected);
}

// With no worker receiving, the channel fills up and stays full. SendWithin then waits for its
// limit, returns false and logs the loss under the label it was given.
TEST_F(ChannelTest, ABoundedSendGivesUpOnAFullChannelAndSaysSo) {
  kestrelle_test::LogCapture logs;
  auto& channel = models::PublishNotificationRequest();
  // Users 0 to 99 fill the capacity of 100, and each send must succeed.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(models::SendWithin(channel, models::NotificationRequestEvent{i}, 10ms, "t"));
  EXPECT_FALSE(models::SendWithin(channel, models::NotificationRequestEvent{100}, 20ms, "NotificationsTask[x]"));
  EXPECT_TRUE(logs.Contains("NotificationsTask[x]: request channel full, request dropped"));
  EXPECT_EQ(channel.Size(), 100u);
  // The oldest request, user 0, is still at the front, so a full channel drops the new request and
  // not one already waiting.
  EXPECT_EQ(channel.TryReceive()->UserId, 0);
}

// Starts all workers on operations that only record their name and arguments. Tests send through
// the real channels and then read calls or the log.
class WorkerTest : public BackgroundTest {
 protected:
  void SetUp() override {
    BackgroundTest::SetUp();
    // In place before the workers start, so that no request can run a real operation. Tests may
    // install another set later while the workers are running.
    InstallRecordingOperations(calls);
    models::SetWorkerPause(0ms);
    models::InitializeEmailAndContactPolling();
  }
};

// Only the identifier is filled in, since that is what the recorded calls show of a folder, as in
// "[a,b]".
models::EmailFolder Folder(const std::string& identifier) {
  models::EmailFolder f;
  f.Identifier = identifier;
  return f;
}

// A request that surely reaches its operation, per channel: sent after a
// request that should stop at its guard, it shows the worker is past that one.
struct Sentinel {
  std::function<void()> send;
  size_t calls;            // the calls it makes
  std::string doneLine;    // or, when it makes none, the line it writes
};
// The keys match Case::channel. A sentinel must use the same channel as its case, because order is
// kept only within one channel. The counts have to follow the dispatch: "sync" has 2, since one
// such request runs both the folder status and the sync itself.
const std::map<std::string, Sentinel>& Sentinels() {
  static const std::map<std::string, Sentinel> sentinels = {
      {"email", {[] { models::PublishEmailRequest().Send({1, 1, "z", false, false, false, false, false, false, ""}); }, 1, ""}},
      {"encrypted", {[] { models::PublishEncryptedEmailRequest().Send({1, ""}); }, 1, ""}},
      {"contacts", {[] { models::PublishContactRequest().Send({1}); }, 1, ""}},
      {"sync", {[] { models::PublishEmailSyncRequest().Send({1, 1, {Folder("z")}}); }, 2, ""}},
      {"single", {[] { models::PublishSingleContactRequest().Send({1, 0}); }, 1, ""}},
      {"private", {[] { models::PublishPrivateKeyCheckRequest().Send({1}); }, 1, ""}},
      {"header", {[] { models::PublishPendingEmailHeaderDownloadProcess().Send({1, 1, 1, {}}); }, 1, ""}},
      // Its row does not exist: the step only logs.
      {"process", {[] { models::PublishPendingNotificationProcess().Send({1, 1}); }, 0,
                   "ProcessPendingDeviceNotification 1 1"}},
  };
  return sentinels;
}

// Sends each case followed by the sentinel of its channel and waits for the sentinel. This gives a
// request that should do nothing a definite end to wait for, instead of a guessed delay.
TEST_F(WorkerTest, EachRequestReachesItsOperationOrStopsAtItsGuard) {
  // An empty calls list means the request should stop at its guard. An empty logLine means that no
  // line is checked.
  struct Case {
    std::string name;
    std::string channel;
    std::function<void()> send;
    std::vector<std::string> calls;
    std::string logLine;  // a line the receipt or the dispatch writes
  };
  using models::EmailRequestEvent;
  // Keeps a copy of the request, so that the row can send it later from the loop.
  auto email = [](EmailRequestEvent r) { return [r] { models::PublishEmailRequest().Send(r); }; };
  // The e-mail rows go from narrow to wide. Account and folder fetch that folder; an account with
  // flags, as in the inbox and folders rows, fetches that account; an account with no flag set
  // loses its account, and all of user 7's are fetched. In the folders row the first flag is false
  // and the other options arrive as false too, although the request sets some of them. A sync of
  // one folder asks for the status of [a], but a sync of two asks with an empty list and still
  // syncs [a,b].
  const std::vector<Case> cases = {
      {"account and folder: that folder, the flags ignored", "email",
       email({7, 3, "f1", true, false, false, false, true, false, ""}), {"FetchAllEmails 7 3 f1"},
       "emailRequestEvent := <-PublishEmailRequest: emailRequestEvent.UserId 7 emailRequestEvent.EmailAccountId 3"},
      {"inbox of one account", "email", email({7, 3, "", true, true, false, true, true, false, ""}),
       {"FetchAllEmailFoldersForEmailAccount 7 3 true true true"}, "Polling emails for user  7"},
      {"folders of one account", "email", email({7, 3, "", false, true, false, true, true, false, ""}),
       {"FetchAllEmailFoldersForEmailAccount 7 3 false false false"}, ""},
      {"no account: every account, the folder ignored", "email",
       email({7, 0, "f1", true, false, true, false, true, true, "Periodical"}), {"FetchAllEmailFolders 7 true true true"},
       "[E] FetchAllEmailFolders triggered by Periodical"},
      {"an account but no rule", "email", email({7, 3, "", false, false, false, false, false, false, ""}),
       {"FetchAllEmailFolders 7 true false false"}, "[E] emailRequestEvent.SkipBroadcastAuthenticationFailure false"},
      {"no user", "email", email({0, 3, "f1", false, false, false, false, false, false, ""}), {},
       "emailRequestEvent.UserId 0 emailRequestEvent.EmailAccountId 3"},
      {"encrypted e-mail", "encrypted", [] { models::PublishEncryptedEmailRequest().Send({7, "Folder visit"}); },
       {"SynchEncryptedEmailsWithImap"}, "Polling encrypted emails for user  7 triggered by Folder visit"},
      {"encrypted e-mail without user", "encrypted", [] { models::PublishEncryptedEmailRequest().Send({0, "x"}); }, {},
       "encryptedEmailRequestEvent := <-PublishEncryptedEmailRequest:"},
      {"contacts", "contacts", [] { models::PublishContactRequest().Send({7}); }, {"ImportAllContacts 1"},
       "Polling contacts for user  7"},
      {"contacts without user", "contacts", [] { models::PublishContactRequest().Send({0}); }, {},
       "Polling contacts for user  0"},
      {"sync of one folder", "sync", [] { models::PublishEmailSyncRequest().Send({7, 3, {Folder("a")}}); },
       {"FetchAllEmailFoldersStatus 7 3 [a]", "SyncAllEmails 7 3 [a]"}, "Syncing emails for user  7"},
      {"sync of two folders", "sync",
       [] { models::PublishEmailSyncRequest().Send({7, 3, {Folder("a"), Folder("b")}}); },
       {"FetchAllEmailFoldersStatus 7 3 []", "SyncAllEmails 7 3 [a,b]"}, ""},
      {"sync without user", "sync", [] { models::PublishEmailSyncRequest().Send({0, 3, {Folder("a")}}); }, {},
       "emailSyncRequestEvent := <-PublishEmailSyncRequest:"},
      {"single contact", "single", [] { models::PublishSingleContactRequest().Send({5, 0}); },
       {"FetchSingleContact 5"}, "Polling contact  5"},
      {"single contact without id", "single", [] { models::PublishSingleContactRequest().Send({0, 9}); }, {},
       "Polling contact  0"},
      {"private key", "private", [] { models::PublishPrivateKeyCheckRequest().Send({7}); }, {"NotifyNewPrivateKey 7"},
       "Polling privateKeyChecks for user  7"},
      {"private key without user", "private", [] { models::PublishPrivateKeyCheckRequest().Send({-1}); }, {},
       "Polling privateKeyChecks for user  -1"},
      {"header download", "header",
       [] { models::PublishPendingEmailHeaderDownloadProcess().Send({7, 3, 9, {1, 2}}); },
       {"ProcessPendingEmailsHeaderBatchDownload 7 3 9 [1,2]"},
       "Pooling pending emails header download for  7 email account 3 email ids [1 2]"},
      {"header download without account", "header",
       [] { models::PublishPendingEmailHeaderDownloadProcess().Send({7, 0, 9, {1}}); }, {},
       "pendingEmailHeaderDownloadProcessRequestEvent := <-PublishPendingEmailHeaderDownloadProcess:"},
      {"notification process without row id", "process",
       [] { models::PublishPendingNotificationProcess().Send({7, 0}); }, {},
       "pendingNotificationProcessRequestEvent := <-PublishPendingNotificationProcess:"},
      {"notification process without user", "process",
       [] { models::PublishPendingNotificationProcess().Send({0, 5}); }, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing from the previous case should still arrive here, since its sentinel was waited for
    // before the loop moved on.
    calls.Clear();
    // A new capture for each case, so that a line written for an earlier one cannot satisfy this
    // check.
    kestrelle_test::LogCapture logs;
    c.send();
    const Sentinel& sentinel = Sentinels().at(c.channel);
    sentinel.send();
    // The case's own calls plus the sentinel's: "sync of one folder" waits for 2 + 2 = 4,
    // "contacts without user" for 0 + 1 = 1.
    size_t expected = c.calls.size() + sentinel.calls;
    // The notification-process sentinel records no call, so its log line is polled instead, for up
    // to 1000 × 10 ms = 10 seconds.
    if (sentinel.calls == 0) {
      bool done = false;
      for (int i = 0; i < 1000 && !done; ++i) {
        done = logs.Contains(sentinel.doneLine);
        if (!done) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(done) << "the request after the case was not handled";
    } else {
      ASSERT_TRUE(calls.WaitFor(expected)) << "the request after the case was not handled";
    }
    auto seen = calls.Calls();
    // Has to stop the test on a mismatch, because the next line takes an iterator range that needs
    // at least this many entries.
    ASSERT_EQ(seen.size(), expected);
    // Compares only the leading calls; the sentinel was sent second, so its own calls stand behind
    // them.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + static_cast<long>(c.calls.size())), c.calls);
    if (!c.logLine.empty()) {
      EXPECT_TRUE(logs.Contains(c.logLine)) << logs.Log();
    }
    // Aimed at the last row, which sends user 0 and has no log line of its own: its guard must
    // stop it before this message is written.
    EXPECT_FALSE(logs.Contains("Pooling pending notification process for user  0"));
  }
}

TEST_F(WorkerTest, AWorkerWhoseOperationFailsGoesOnWithTheNextRequest) {
  // The hook runs before the call is recorded, so the call that throws never appears in calls.
  // That is why the test waits for one call although two requests are sent.
  InstallRecordingOperations(calls, [](const std::string& call) {
    if (call == "FetchSingleContact 1") throw std::runtime_error("contact store broken");
  });
  kestrelle_test::LogCapture logs;
  // Both requests go through the same channel and so to the same worker. If the exception ended
  // that worker, the second would never be recorded.
  models::PublishSingleContactRequest().Send({1, 0});
  models::PublishSingleContactRequest().Send({2, 0});
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_EQ(calls.Calls(), std::vector<std::string>{"FetchSingleContact 2"});
  // No waiting is needed: the same worker handled request 1 first, so its failure was logged
  // before call 2 was recorded.
  EXPECT_TRUE(logs.Contains("InitSingleContactChannel request failed: contact store broken"));
}

// A failed operation leaves the worker going, and the failure reaches the
// log at error level with the worker and the operation's name.
TEST_F(WorkerTest, AFailedOperationIsLoggedAsAnError) {
  // The third argument supplies the result of each operation, and nullptr leaves out the hook. The
  // error is cut from the recorded call at the first space, so "FetchAllEmails 7 3 f1" gives
  // "FetchAllEmails broken". A call without arguments has no space and is used whole.
  InstallRecordingOperations(calls, nullptr, [](const std::string& call) {
    return ktl::Error(call.substr(0, call.find(' ')) + " broken");
  });
  // The lines are listed in the order they are written, because the loop below waits for the last
  // one only. The sync row has two, which shows that SyncAllEmails still runs after the folder
  // status has failed.
  struct Case {
    std::function<void()> send;
    std::vector<std::string> lines;
  };
  using models::EmailRequestEvent;
  auto email = [](EmailRequestEvent r) { return [r] { models::PublishEmailRequest().Send(r); }; };
  const std::vector<Case> cases = {
      {email({7, 3, "f1", false, false, false, false, false, false, ""}),
       {"InitEmailFetchChannel: FetchAllEmails failed: FetchAllEmails broken"}},
      {email({7, 3, "", true, false, false, false, false, false, ""}),
       {"InitEmailFetchChannel: FetchAllEmailFoldersForEmailAccount failed: FetchAllEmailFoldersForEmailAccount broken"}},
      {email({7, 0, "", false, false, false, false, false, false, ""}),
       {"InitEmailFetchChannel: FetchAllEmailFolders failed: FetchAllEmailFolders broken"}},
      {[] { models::PublishEncryptedEmailRequest().Send({7, ""}); },
       {"InitEncryptedEmailFetchChannel: SynchEncryptedEmailsWithImap failed: SynchEncryptedEmailsWithImap broken"}},
      {[] { models::PublishContactRequest().Send({7}); },
       {"InitContactChannel: ImportAllContacts failed: ImportAllContacts broken"}},
      {[] { models::PublishEmailSyncRequest().Send({7, 3, {Folder("f1")}}); },
       {"InitEmailSyncRequestChannel: FetchAllEmailFoldersStatus failed: FetchAllEmailFoldersStatus broken",
        "InitEmailSyncRequestChannel: SyncAllEmails failed: SyncAllEmails broken"}},
      {[] { models::PublishSingleContactRequest().Send({4, 0}); },
       {"InitSingleContactChannel: FetchSingleContact failed: FetchSingleContact broken"}},
      {[] { models::PublishPrivateKeyCheckRequest().Send({7}); },
       {"InitPrivateKeyCheckChannel: NotifyNewPrivateKey failed: NotifyNewPrivateKey broken"}},
      {[] { models::PublishPendingEmailHeaderDownloadProcess().Send({7, 3, 9, {1}}); },
       {"InitPendingEmailHeaderDownloadProcessChannel: ProcessPendingEmailsHeaderBatchDownload failed: "
        "ProcessPendingEmailsHeaderBatchDownload broken"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.front());
    kestrelle_test::LogCapture logs;
    c.send();
    bool all = false;
    // Polls for up to 6000 × 10 ms, one minute. Once the last line is there, any earlier line of
    // the same request must be in the log as well.
    for (int i = 0; i < 6000 && !all; ++i) {
      all = logs.Contains(c.lines.back());
      if (!all) std::this_thread::sleep_for(10ms);
    }
    // The wait above looks for the line without its level, so a message logged at the wrong level
    // fails here at once and does not use up the whole minute.
    for (const auto& line : c.lines) EXPECT_TRUE(logs.Contains("[E] " + line)) << logs.Log();
  }
}

// The keys package's check exists: the private-key worker runs it rather
// than a "not built yet" stand-in.
TEST_F(WorkerTest, ThePrivateKeyWorkerRunsTheKeysPackagesCheck) {
  // An empty set takes away the recorders from SetUp, so the worker has to use the program's own
  // operation.
  models::SetBackgroundOperations({});
  kestrelle_test::LogCapture logs;
  // User 77 has no local record, so the real check ends early with a message that names it, and
  // this message is the proof that it ran.
  models::PublishPrivateKeyCheckRequest().Send({77});
  bool checked = false;
  for (int i = 0; i < 1000 && !checked; ++i) {
    checked = logs.Contains("NotifyNewPrivateKey: no local user 77");
    if (!checked) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(checked) << "the worker did not run the private-key check: " << logs.Log();
  EXPECT_FALSE(logs.Contains("NotifyNewPrivateKey is not built yet"));
}

// Stopping closes the current channels and puts new ones in their place, so requests can be sent
// again once the workers are restarted.
TEST_F(WorkerTest, StoppedWorkersLeaveAFreshSetOfChannelsAndStartAgain) {
  // This reference is read again after the stop, so the closed channel has to stay alive past it.
  auto& before = models::PublishContactRequest();
  models::StopEmailAndContactPolling();
  EXPECT_TRUE(before.Closed());
  EXPECT_FALSE(models::PublishContactRequest().Closed());
  models::InitializeEmailAndContactPolling();
  // The channel is fetched again here, since the reference taken before the stop still points to
  // the closed one.
  models::PublishContactRequest().Send({3});
  ASSERT_TRUE(calls.WaitFor(1));
  // The 1 is not the user id: this request names user 3, and a request for user 7 is recorded in
  // the same way.
  EXPECT_EQ(calls.Calls(), std::vector<std::string>{"ImportAllContacts 1"});
}

}  // namespace
}  // namespace background_test
