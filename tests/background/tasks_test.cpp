// The job kinds: schedules, what each run sends or calls, the successor row of
// the periodic kinds, the schedule functions and the start-up registration.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <future>
#include <set>
#include <thread>

#include "support/background/background_env.h"
#include "background/recording_ops.h"
#include "conf/config.h"
#include "framework/cron.h"
#include "framework/delay_runner.h"
#include "models/accounts/account_settings.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/background_tasks.h"
#include "models/jobs/channel_workers.h"
#include "models/jobs/channels.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "orm/crud.h"
#include "orm/db.h"
#include "support/kit/log_capture.h"
#include "support/kit/wait.h"
#include "tasker/core.h"
#include "tasker/task.h"
#include "tasks/tasks.h"

namespace background_test {
namespace {

using namespace std::chrono_literals;
using tasker::Task;

// An empty topic selects the rows of every kind, and the limit of -1 lifts the page size so that
// counts cover the whole table. Several tests read rows[0] as the oldest row, which holds while
// rows come back in insertion order.
std::vector<Task> Rows(const std::string& topic = "") {
  orm::ListArgs args;
  if (!topic.empty()) args.query = {{"Topic", topic}};
  args.limit = -1;
  auto rows = orm::GetAll<Task>(args);
  EXPECT_FALSE(rows.err);
  return rows.value.rows;
}

// Writes the row directly, past the job kinds and the schedule functions, so a test can set up
// states such as a row running under another worker. The worker stays 0 for a row nobody has
// claimed.
int64_t PutRow(const std::string& topic, const std::string& status, const std::string& input, uint64_t worker = 0) {
  Task t;
  t.Topic = topic;
  t.Status = status;
  t.Input = input;
  t.Timeout = 30000;
  t.WorkerId = worker;
  t.Created = t.Updated = tasker::UtcNowText();
  auto id = orm::Insert(t);
  EXPECT_FALSE(id.err);
  return id.value;
}

// The encoded text is also what decides whether two rows are the same job, so tests compare it
// letter for letter.
std::string Input(const tasker::MsgQ& job) { return tasker::EncodeInput(job).value; }

class JobKindsTest : public BackgroundTest {};

TEST_F(JobKindsTest, EachKindHasItsTopicScheduleAndTimeOut) {
  // Set first, since TaskSpec reads the configuration when it is called: further down, the same
  // notifications object gives a new schedule as soon as the interval changes.
  conf::Config.ContactFetchingInterval = 10;
  conf::Config.NotificationFetchingInterval = 2;
  conf::Config.DeviceNotificationProcessInterval = 1;
  conf::Config.CheckEmailTaskInterval = "0/5 * * * * *";
  tasks::EmailsTask emails;
  emails.FetchInterval = 5;
  tasks::EncryptedEmailsTask encrypted;
  encrypted.FetchInterval = 15;
  struct Case {
    const tasker::MsgQ& kind;
    const char* topic;
    const char* spec;
    int64_t timeout;
  };
  tasks::ContactsTask contacts;
  tasks::CheckNewPrivateKeyTask key;
  tasks::NotificationsTask notifications;
  tasks::DeviceNotificationsTask device;
  tasks::CheckVersionUpdateTask version;
  tasks::CheckEmailTask check;
  tasks::CheckContactsTask checkContacts;
  tasks::AfterEmailAuthenticationTask after;
  const Case cases[] = {
      {emails, "EmailsTask", "0 */5 * * * *", 30000},
      {encrypted, "EncryptedEmailsTask", "0 */15 * * * *", 60000},
      {contacts, "ContactsTask", "0 */10 * * * *", 30000},
      {key, "CheckNewPrivateKeyTask", "0 */10 * * * *", 60000},
      {notifications, "NotificationsTask", "0 */2 * * * *", 30000},
      {device, "DeviceNotificationsTask", "0 */1 * * * *", 30000},
      {version, "CheckVersionUpdateTask", "0 0 1 * * *", 60000},
      {check, "CheckEmailTask", "0/5 * * * * *", 120000},
      {checkContacts, "CheckContactsTask", "0/5 * * * * *", 300000},
      {after, "AfterEmailAuthenticationTask", "0/5 * * * * *", 900000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(c.kind.Topic(), c.topic);
    EXPECT_EQ(c.kind.TaskSpec(), c.spec);
    EXPECT_EQ(c.kind.Timeout(), c.timeout);
    EXPECT_EQ(c.kind.Concurency(), 1);
    EXPECT_FALSE(framework::CronSchedule::Parse(c.kind.TaskSpec()).err);
  }
  // The user's interval, and the configured ones, go into the specification as they are.
  for (int64_t interval : {1, 3, 30, 60}) {
    tasks::EmailsTask e;
    e.FetchInterval = interval;
    tasks::EncryptedEmailsTask x;
    x.FetchInterval = interval;
    const std::string spec = "0 */" + std::to_string(interval) + " * * * *";
    EXPECT_EQ(e.TaskSpec(), spec);
    EXPECT_EQ(x.TaskSpec(), spec);
    conf::Config.NotificationFetchingInterval = interval;
    EXPECT_EQ(notifications.TaskSpec(), spec);
  }
  conf::Config.NotificationFetchingInterval = 2;
  // Interval 5 fires at second 0 of minutes divisible by 5.
  auto spec = framework::CronSchedule::Parse(emails.TaskSpec()).value;
  // From 10:03:07 the next minute divisible by 5 gives 10:05:00. Asking again from exactly
  // 10:05:00 gives 10:10:00, because the result lies strictly after the given time.
  auto next = spec.NextAfter({2026, 3, 4, 10, 3, 7});
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (framework::CivilTime{2026, 3, 4, 10, 5, 0}));
  next = spec.NextAfter(*next);
  EXPECT_EQ(*next, (framework::CivilTime{2026, 3, 4, 10, 10, 0}));

  // Inputs: field names in field order, no blanks.
  EXPECT_EQ(Input(after),
            R"({"UserId":0,"EmailAccountId":0,"FolderIdentifier":"","OnlyFetchInbox":false,"PrefetchNextEmails":false,)"
            R"("FetchOnlyEmailHeader":false,"StartImaplIdle":false,"OnlyFetchFolders":false,)"
            R"("SkipBroadcastAuthenticationFailure":false,"TriggeredBy":""})");
  EXPECT_EQ(Input(emails), R"({"Name":"","FetchInterval":5,"SkipBroadcastAuthenticationFailure":false,"TriggeredBy":""})");
  EXPECT_EQ(Input(contacts), R"({"Name":""})");
}

// What one run of a periodic kind sends, and the row it leaves for the next tick.
TEST_F(JobKindsTest, PeriodicRunsSendTheirRequestAndPublishTheirSuccessor) {
  InstallRecordingOperations(calls);
  SignIn(42);
  struct Case {
    std::function<std::unique_ptr<tasker::MsgQ>()> make;
    // Takes the request without waiting and answers "none" for an empty channel, so a run that
    // sent nothing shows as a failed comparison and does not hang the test.
    std::function<std::string()> received;  // the request taken from the kind's channel
    std::string request;
    std::string successor;
    int64_t successorTimeout;
  };
  auto email = [] {
    auto r = models::PublishEmailRequest().TryReceive();
    if (!r) return std::string("none");
    return std::to_string(r->UserId) + " header=" + (r->FetchOnlyEmailHeader ? "1" : "0") +
           " skip=" + (r->SkipBroadcastAuthenticationFailure ? "1" : "0") + " by=" + r->TriggeredBy +
           " account=" + std::to_string(r->EmailAccountId);
  };
  auto user = [](auto& channel) {
    return [&channel] {
      auto r = channel.TryReceive();
      return r ? std::to_string(r->UserId) : std::string("none");
    };
  };
  std::vector<Case> cases = {
      {[] {
         // The skip flag and the trigger text belong to this job's own runs: they appear in the
         // requests it sends, while its successor row starts with the flag off and "Periodical
         // event." as the trigger.
         auto j = std::make_unique<tasks::EmailsTask>();
         j->SkipBroadcastAuthenticationFailure = true;
         j->TriggeredBy = "App Start Task";
         return j;
       },
       email, "42 header=1 skip=1 by=App Start Task account=0",
       R"({"Name":"","FetchInterval":0,"SkipBroadcastAuthenticationFailure":false,"TriggeredBy":"Periodical event."})",
       30000},
      {[] { return std::make_unique<tasks::EncryptedEmailsTask>(); },
       [] {
         auto r = models::PublishEncryptedEmailRequest().TryReceive();
         return r ? std::to_string(r->UserId) + " " + r->TriggeredBy : std::string("none");
       },
       "42 EncryptedEmailsTask", R"({"Name":"","FetchInterval":0})", 60000},
      {[] { return std::make_unique<tasks::ContactsTask>(); }, user(models::PublishContactRequest()), "42",
       R"({"Name":""})", 30000},
      {[] { return std::make_unique<tasks::CheckNewPrivateKeyTask>(); }, user(models::PublishPrivateKeyCheckRequest()),
       "42", R"({"Name":""})", 60000},
      {[] { return std::make_unique<tasks::NotificationsTask>(); }, user(models::PublishNotificationRequest()), "42",
       R"({"Name":""})", 30000},
      {[] { return std::make_unique<tasks::DeviceNotificationsTask>(); },
       user(models::PublishPnedingNotificationsRequest()), "42", R"({"Name":""})", 30000},
  };
  for (const Case& c : cases) {
    auto job = c.make();
    SCOPED_TRACE(job->Topic());
    ASSERT_FALSE(orm::Exec("DELETE FROM task"));
    // 1000 and 1001 stand for two workers. The second run finds the waiting row of the first and
    // adds none, yet still sends its request, which is why two requests and then "none" are
    // received below.
    for (int run = 0; run < 2; ++run) EXPECT_FALSE(job->Exec(1000 + run));
    EXPECT_EQ(c.received(), c.request);
    EXPECT_EQ(c.received(), c.request) << "the second run sends again";
    EXPECT_EQ(c.received(), "none");
    // Two runs, one waiting successor: the second found the first's.
    auto rows = Rows(job->Topic());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Status, "pending");
    EXPECT_EQ(rows[0].Input, c.successor);
    EXPECT_EQ(rows[0].Timeout, c.successorTimeout);
    EXPECT_EQ(rows[0].Retry, 0);
  }
  // ContactsTask is the one kind in the table that calls an operation itself, once for each of its
  // two runs; the rest just send to their channel.
  EXPECT_EQ(calls.Calls(), std::vector<std::string>({"TriggerContactPermission false", "TriggerContactPermission false"}));
}

TEST_F(JobKindsTest, WithoutAnyTokenARunSendsNothingButTheChainGoesOn) {
  InstallRecordingOperations(calls);
  tasks::ContactsTask job;
  EXPECT_FALSE(job.Exec(7));
  EXPECT_FALSE(models::PublishContactRequest().TryReceive());
  // The successor must not depend on a token: without this row the kind would have nothing to run
  // once a user signs in.
  EXPECT_EQ(Rows("ContactsTask").size(), 1u);
  EXPECT_EQ(calls.Calls(), std::vector<std::string>{"TriggerContactPermission false"});
  EXPECT_FALSE(models::CurrentAccessToken());

  // A stored token row becomes the current token of the run.
  AddLocalToken(55);
  // The first run left no current token, so this one looks in the stored tokens, finds user 55's
  // and makes it current, as the check on CurrentAccessToken shows.
  EXPECT_FALSE(job.Exec(8));
  auto r = models::PublishContactRequest().TryReceive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->UserId, 55);
  ASSERT_TRUE(models::CurrentAccessToken());
  EXPECT_EQ(models::CurrentAccessToken()->ResourceOwnerId, 55);
}

TEST_F(JobKindsTest, OnlyAWaitingIdenticalRowHoldsTheSuccessor) {
  SignIn(42);
  // A default job encodes to the same text as the successor a run publishes, so these hand-made
  // rows count as identical to it.
  const std::string successor = Input(tasks::NotificationsTask());
  PutRow("NotificationsTask", "running", successor, 900);
  tasks::NotificationsTask job;
  // Worker 900 is the one running the row. If that row counted as the successor, the chain would
  // end with this run; so a pending row is added, making 2.
  EXPECT_FALSE(job.Exec(900));  // its own row: a successor is still needed
  EXPECT_EQ(Rows("NotificationsTask").size(), 2u);
  ASSERT_FALSE(orm::Exec("DELETE FROM task"));
  // Another pass runs an identical row: that row waits for no tick, so the
  // kind still needs a waiting one.
  PutRow("NotificationsTask", "running", successor, 901);
  EXPECT_FALSE(job.Exec(900));
  EXPECT_EQ(Rows("NotificationsTask").size(), 2u);
  // A waiting identical row is the successor already.
  EXPECT_FALSE(job.Exec(902));
  EXPECT_EQ(Rows("NotificationsTask").size(), 2u);
}

// Two passes of one periodic kind at once (a run as long as the tick
// interval): the second claims the row the first published, and the kind
// must still have a waiting row when both have ended.
TEST_F(JobKindsTest, OverlappingPassesOfAPeriodicKindLeaveAWaitingRow) {
  SignIn(42);
  // firstInside tells the test that the first run has reached its operation, and release holds it
  // there until the second pass has got as far.
  Gate firstInside, release;
  std::atomic<int> entries{0};
  InstallRecordingOperations(calls, [&](const std::string& call) {
    // The order of the two tests matters: entries grows just for this call, and just the first one
    // goes on to the gates. The second run passes through and is recorded.
    if (call != "TriggerContactPermission false" || ++entries != 1) return;
    firstInside.Open();
    release.Wait();
  });
  // The 20 s time-out keeps the blocked first run from being ended by its own row, and no retries
  // means a failed pass cannot put the row back in the queue.
  ASSERT_FALSE(tasker::MsgQPublishWithRetry(tasks::ContactsTask(), 20s, 0));
  auto kind = std::make_shared<const tasks::ContactsTask>();
  auto pass = [kind] { return tasker::Consume("ContactsTask", tasker::MsgQHandler(kind), 1); };
  std::thread first([&] { EXPECT_EQ(pass().value, 1); });
  bool inside = firstInside.Wait();
  // The first pass has already claimed the published row, so the row this pass can claim is the
  // successor that the first run put in before calling its operation.
  std::thread second([&] { EXPECT_EQ(pass().value, 1); });
  // The second run has passed its successor check once its call is recorded.
  bool secondRan = inside && calls.WaitFor(1);
  // Both threads are released and joined before the assertions: a failing ASSERT returns from the
  // test, and destroying a thread that is still joinable ends the whole program.
  release.Open();
  first.join();
  second.join();
  ASSERT_TRUE(inside) << "the first run did not start";
  ASSERT_TRUE(secondRan) << "the second pass did not run the first one's successor";
  int waiting = 0;
  for (const auto& row : Rows("ContactsTask")) waiting += row.Status == "pending";
  EXPECT_EQ(waiting, 1) << "the kind has no row left for its next tick";
}

TEST_F(JobKindsTest, ARunBlockedOnAFullChannelGivesUpAndThePollingGoesOn) {
  SignIn(42);
  // One hundred requests fill the channel, so the next send has to wait for a place that no reader
  // will make.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(models::PublishEmailRequest().TrySend(models::EmailRequestEvent{}));
  kestrelle_test::LogCapture logs;

  // A bounded wait shorter than the row's time-out: the run ends by itself.
  tasks::SetJobSendWait(50ms);
  ASSERT_FALSE(tasker::MsgQPublish(tasks::EmailsTask()));
  auto kind = std::make_shared<const tasks::EmailsTask>();
  auto done = tasker::Consume("EmailsTask", tasker::MsgQHandler(kind), 1);
  ASSERT_FALSE(done.err);
  // The value counts rows that were carried out: 1 here even though the request was dropped, and 0
  // below where the row ran into its time-out.
  EXPECT_EQ(done.value, 1);
  EXPECT_TRUE(logs.Contains("request channel full, request dropped"));
  auto rows = Rows("EmailsTask");
  // The finished row comes first and its successor second, so the dropped request costs one round
  // and not the polling.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Status, "success");
  EXPECT_EQ(rows[1].Status, "pending");

  // A run that outlives its row's time-out still left its successor behind.
  ASSERT_FALSE(orm::Exec("DELETE FROM task"));
  tasks::SetJobSendWait(1500ms);
  // The send may now wait 1500 ms against a row time-out of 100 ms, so Consume gives up on the run
  // while its handler is still blocked. With no retries the row ends as failed.
  ASSERT_FALSE(tasker::MsgQPublishWithRetry(tasks::EmailsTask(), 100ms, 0));
  done = tasker::Consume("EmailsTask", tasker::MsgQHandler(kind), 1);
  ASSERT_FALSE(done.err);
  EXPECT_EQ(done.value, 0);
  // The abandoned run may still sit in its send at this point. It has to end here, or it would go
  // on into the clean-up of this test and the start of the next.
  EXPECT_TRUE(tasker::WaitForQuiet(kestrelle_test::Scaled(10s))) << "the timed-out run did not end after its bounded send";
  rows = Rows("EmailsTask");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Status, "failed");
  EXPECT_EQ(rows[0].Log, "execute task timeout\n");
  EXPECT_EQ(rows[1].Status, "pending");
  EXPECT_EQ(rows[1].Input, Input([] {
              tasks::EmailsTask t;
              t.TriggeredBy = "Periodical event.";
              return t;
            }()));
}

TEST_F(JobKindsTest, OnDemandRunsCallTheirOperations) {
  InstallRecordingOperations(calls);
  struct Case {
    std::string input;  // an AfterEmailAuthenticationTask
    std::vector<std::string> calls;
  };
  // The expected calls go from narrow to wide: account and folder fetch that one folder; an
  // account with OnlyFetchFolders fetches its folder list; anything else with a user covers all
  // folders of the user. In the fourth row account 0 makes the folder "f1" meaningless, and in the
  // fifth the account alone is not enough for the middle branch. User 0 calls nothing.
  const Case after[] = {
      {R"({"UserId":7,"EmailAccountId":3,"FolderIdentifier":"f1","OnlyFetchInbox":true,"OnlyFetchFolders":true})",
       {"FetchAllEmails 7 3 f1"}},
      {R"({"UserId":7,"EmailAccountId":3,"OnlyFetchInbox":true,"OnlyFetchFolders":true,"PrefetchNextEmails":true})",
       {"FetchAllEmailFoldersForEmailAccount 7 3 true true false"}},
      {R"({"UserId":7,"EmailAccountId":3,"OnlyFetchFolders":true,"PrefetchNextEmails":true,"StartImaplIdle":true})",
       {"FetchAllEmailFoldersForEmailAccount 7 3 false false false"}},
      {R"({"UserId":7,"EmailAccountId":0,"FolderIdentifier":"f1","OnlyFetchInbox":true,"FetchOnlyEmailHeader":true})",
       {"FetchAllEmailFolders 7 true true false"}},
      {R"({"UserId":7,"EmailAccountId":3,"SkipBroadcastAuthenticationFailure":true})",
       {"FetchAllEmailFolders 7 true false true"}},
      {R"({"UserId":0,"EmailAccountId":0})", {}},
      {"{}", {}},
  };
  for (const Case& c : after) {
    SCOPED_TRACE(c.input);
    calls.Clear();
    tasks::AfterEmailAuthenticationTask job;
    ASSERT_FALSE(job.Decode(nlohmann::json::parse(c.input)));
    EXPECT_FALSE(job.Exec(1));
    EXPECT_EQ(calls.Calls(), c.calls);
  }

  // The folder check needs a token and an account.
  calls.Clear();
  tasks::CheckEmailTask check;
  check.EmailAccountId = 3;
  check.UserId = 7;
  check.FolderIdentifier = "f1";
  // Account, user and folder are all set, so the missing token is the one thing that stops this
  // run.
  EXPECT_FALSE(check.Exec(1));
  EXPECT_TRUE(calls.Calls().empty());
  SignIn(9);
  EXPECT_FALSE(check.Exec(1));
  EXPECT_EQ(calls.Calls(), (std::vector<std::string>{"FetchAllEmailFoldersStatus 7 3 [f1]", "FetchAllEmails 7 3 f1"}));
  auto encrypted = models::PublishEncryptedEmailRequest().TryReceive();
  ASSERT_TRUE(encrypted);
  // The encrypted mail request carries the signed-in user 9, while the two folder calls used the
  // job's own UserId 7.
  EXPECT_EQ(encrypted->UserId, 9);
  EXPECT_EQ(encrypted->TriggeredBy, "CheckEmailTask");
  calls.Clear();
  check.EmailAccountId = 0;
  EXPECT_FALSE(check.Exec(1));
  EXPECT_TRUE(calls.Calls().empty());

  tasks::CheckContactsTask contacts;
  EXPECT_FALSE(contacts.Exec(1));
  EXPECT_TRUE(calls.Calls().empty());
  contacts.UserId = 9;
  EXPECT_FALSE(contacts.Exec(1));
  EXPECT_EQ(calls.Calls(), (std::vector<std::string>{"TriggerContactPermission false", "ImportAllContacts 1"}));

  calls.Clear();
  EXPECT_FALSE(tasks::CheckVersionUpdateTask().Exec(1));
  EXPECT_EQ(calls.Calls(), (std::vector<std::string>{"CheckForUpdate false", "SyncPopularEmailProviders"}));
  auto rows = Rows("CheckVersionUpdateTask");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Timeout, 60000);
}

// A run goes on past a failed operation (the next run tries again) and tells
// the failure at error level, the run's label before it.
TEST_F(JobKindsTest, AFailedOperationOfARunIsLoggedAsAnError) {
  // The error is built from the call's first word: "FetchAllEmails 7 3 f1" gives "FetchAllEmails
  // broken". A call without arguments has no blank; find then returns npos and substr keeps the
  // whole text.
  InstallRecordingOperations(calls, nullptr, [](const std::string& call) {
    return ktl::Error(call.substr(0, call.find(' ')) + " broken");
  });
  SignIn(9);
  struct Case {
    std::string name;
    std::function<ktl::Error()> run;
    // The operations whose failure must be logged. TriggerContactPermission is absent for the
    // contacts run, as it answers a status and so has no error to tell.
    std::vector<std::string> operations;
  };
  const std::vector<Case> cases = {
      {"version check", [] { return tasks::CheckVersionUpdateTask().Exec(1); },
       {"CheckForUpdate", "SyncPopularEmailProviders"}},
      {"folder check",
       [] {
         tasks::CheckEmailTask job;
         job.EmailAccountId = 3;
         job.UserId = 7;
         job.FolderIdentifier = "f1";
         return job.Exec(1);
       },
       {"FetchAllEmailFoldersStatus", "FetchAllEmails"}},
      {"contacts",
       [] {
         tasks::CheckContactsTask job;
         job.UserId = 9;
         return job.Exec(1);
       },
       {"ImportAllContacts"}},
      {"after authentication, one folder",
       [] {
         tasks::AfterEmailAuthenticationTask job;
         job.UserId = 7;
         job.EmailAccountId = 3;
         job.FolderIdentifier = "f1";
         return job.Exec(1);
       },
       {"FetchAllEmails"}},
      {"after authentication, every folder",
       [] {
         tasks::AfterEmailAuthenticationTask job;
         job.UserId = 7;
         return job.Exec(1);
       },
       {"FetchAllEmailFolders"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrelle_test::LogCapture logs;
    EXPECT_FALSE(c.run()) << "a run answers success: its queue row is done either way";
    for (const auto& op : c.operations) {
      const std::string line = "]: " + op + " failed: " + op + " broken";
      const std::string log = logs.Log();
      const size_t at = log.find(line);
      ASSERT_NE(at, std::string::npos) << log;
      // Goes back to the line break before the match, or to 0 when the match is in the first line,
      // so that [E] must stand on this very line and not on a neighbour's.
      const size_t start = log.rfind('\n', at);
      EXPECT_NE(log.substr(start == std::string::npos ? 0 : start, at - start).find("[E] "), std::string::npos)
          << log;
    }
    EXPECT_NE(logs.Log().find("execution completed"), std::string::npos);
  }
}

TEST_F(JobKindsTest, EmptyOnDemandRowsRunAsNoOpsThroughTheQueue) {
  InstallRecordingOperations(calls);
  SignIn(9);
  // Default jobs have account and user 0. User 9 is signed in above, so the empty fields and not a
  // missing token make these runs do nothing.
  std::vector<std::shared_ptr<const tasker::MsgQ>> kinds = {std::make_shared<tasks::CheckEmailTask>(),
                                                           std::make_shared<tasks::CheckContactsTask>(),
                                                           std::make_shared<tasks::AfterEmailAuthenticationTask>()};
  for (const auto& kind : kinds) {
    ASSERT_FALSE(tasker::MsgQPublish(*kind));
    auto done = tasker::Consume(kind->Topic(), tasker::MsgQHandler(kind), 1);
    ASSERT_FALSE(done.err);
    EXPECT_EQ(done.value, 1) << kind->Topic();
    EXPECT_EQ(Rows(kind->Topic())[0].Status, "success");
  }
  EXPECT_TRUE(calls.Calls().empty());
}

TEST_F(JobKindsTest, NotBuiltOperationsSayWhatIsMissingAndReportNoSuccess) {
  kestrelle_test::LogCapture logs;
  tasks::CheckContactsTask contacts;
  contacts.UserId = 9;
  EXPECT_FALSE(contacts.Exec(1));
  EXPECT_TRUE(logs.Contains("TriggerContactPermission is not built yet"));
  EXPECT_TRUE(logs.Contains("ImportAllContacts is not built yet"));
  // An error object is true when it holds an error, so this expects a failure: a caller cannot
  // mistake the unbuilt fetch for an empty mailbox.
  EXPECT_TRUE(models::GetBackgroundOperations().EmailFetch.FetchAllEmails(1, 2, "x"));
}

TEST_F(JobKindsTest, TheDuplicateTestCountsPendingAndRunningRowsOnly) {
  const std::string input = R"({"Name":"CheckEmail Task"})";
  struct Case {
    std::vector<std::pair<std::string, std::string>> rows;  // status, input
    bool inProgress;
  };
  // A retry row does not count, nor does a finished one. The last case has the same Name and one
  // more key: inputs are compared as whole text, so it is a different job.
  const Case cases[] = {
      {{}, false},
      {{{"pending", input}}, true},
      {{{"pending", input}, {"pending", input}}, true},
      {{{"pending", input}, {"running", input}, {"pending", input}}, true},
      {{{"running", input}}, true},
      {{{"retry", input}}, false},
      {{{"success", input}, {"failed", input}}, false},
      {{{"pending", R"({"Name":"CheckEmail Task","X":1})"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.rows));
    ASSERT_FALSE(orm::Exec("DELETE FROM task"));
    for (const auto& [status, in] : c.rows) PutRow("CheckEmailTask", status, in, status == "running" ? 5 : 0);
    // The same input under another topic is present in each case, so the cases that expect false
    // also prove that the topic is compared.
    PutRow("OtherTask", "pending", input);
    auto found = models::CheckTaskInProgress("CheckEmailTask", input);
    ASSERT_FALSE(found.err);
    EXPECT_EQ(found.value, c.inProgress);
  }
}

TEST_F(JobKindsTest, ScheduleFunctionsQueueOneJobPerIdenticalRequest) {
  kestrelle_test::LogCapture logs;
  // The quote in the folder name has to survive the encoding as \" in the input; if the two calls
  // encoded it differently, the second would not be seen as a duplicate. That second call answers
  // success all the same.
  ASSERT_FALSE(tasks::ScheduleCheckEmailTask(7, 3, "abc\"def"));
  ASSERT_FALSE(tasks::ScheduleCheckEmailTask(7, 3, "abc\"def"));
  auto rows = Rows("CheckEmailTask");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Input,
            R"({"Name":"CheckEmail Task","FetchInterval":0,"EmailAccountId":3,"UserId":7,"FolderIdentifier":"abc\"def"})");
  // The schedule function sets its own limits: 30000 ms and 5 retries, where the kind's own
  // Timeout is 120000.
  EXPECT_EQ(rows[0].Timeout, 30000);
  EXPECT_EQ(rows[0].Retry, 5);
  std::string log = logs.Log();
  size_t seen = 0;
  for (size_t at = log.find("Processing the same folder already."); at != std::string::npos;
       at = log.find("Processing the same folder already.", at + 1))
    ++seen;
  EXPECT_EQ(seen, 2u);
  // Another folder, or the same one after the first job ended, is queued.
  ASSERT_FALSE(tasks::ScheduleCheckEmailTask(7, 3, "other"));
  ASSERT_FALSE(orm::Exec("UPDATE task SET status='success' WHERE input LIKE '%abc%'"));
  ASSERT_FALSE(tasks::ScheduleCheckEmailTask(7, 3, "abc\"def"));
  // Three rows: the finished one, "other", and the new job for the first folder.
  EXPECT_EQ(Rows("CheckEmailTask").size(), 3u);

  models::EmailRequestEvent request;
  request.UserId = 7;
  request.EmailAccountId = 3;
  request.OnlyFetchInbox = true;
  request.PrefetchNextEmails = true;
  request.StartImaplIdle = true;
  ASSERT_FALSE(tasks::ScheduleAfterEmailAuthenticationTask(request));
  ASSERT_FALSE(tasks::ScheduleAfterEmailAuthenticationTask(request));
  rows = Rows("AfterEmailAuthenticationTask");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Timeout, 900000);
  EXPECT_EQ(rows[0].Retry, 3);
  EXPECT_EQ(rows[0].Input, Input(tasks::AfterEmailAuthenticationTask::From(request)));
  EXPECT_TRUE(logs.Contains("Processing the same email account request already. 3"));
}

// The interface opens one folder from several requests at once: the test for
// an identical row and the insert must not interleave.
TEST_F(JobKindsTest, ConcurrentScheduleCallsForOneRequestQueueOneJob) {
  models::EmailRequestEvent request;
  request.UserId = 7;
  request.EmailAccountId = 3;
  struct Case {
    const char* topic;
    std::function<ktl::Error()> schedule;
  };
  const Case cases[] = {
      {"CheckEmailTask", [] { return tasks::ScheduleCheckEmailTask(7, 3, "inbox"); }},
      {"AfterEmailAuthenticationTask", [&] { return tasks::ScheduleAfterEmailAuthenticationTask(request); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    for (int round = 0; round < 5; ++round) {
      ASSERT_FALSE(orm::Exec("DELETE FROM task"));
      // Holds the eight threads back until all exist, so their first calls fall close together.
      // Each round makes 8 * 5 = 40 calls for one request, and one row may come of them; five
      // rounds give a rare interleaving more chances.
      Gate start;
      std::vector<std::thread> callers;
      for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
          start.Wait();
          for (int k = 0; k < 5; ++k) EXPECT_FALSE(c.schedule());
        });
      start.Open();
      for (auto& t : callers) t.join();
      ASSERT_EQ(Rows(c.topic).size(), 1u) << "round " << round;
    }
  }
}

TEST_F(JobKindsTest, StartUpCleanUpKeepsOnlyUnfinishedSendingJobs) {
  struct Row {
    const char* topic;
    const char* status;
    bool kept;
  };
  // What is kept depends on topic and status together: the three sending kinds stay while failed,
  // pending, running or waiting for a retry, and go once they succeeded; the other kinds go
  // whatever their status.
  const Row rows[] = {
      {"UploadedEmailsTask", "failed", true},     {"UploadedEmailsTask", "success", false},
      {"CopyToImapFolderTask", "pending", true},  {"SendKtlEncryptedEmailTask", "running", true},
      {"SendKtlEncryptedEmailTask", "retry", true}, {"EmailsTask", "pending", false},
      {"CheckEmailTask", "running", false},       {"ContactsTask", "failed", false},
  };
  for (const Row& r : rows) PutRow(r.topic, r.status, "{}", 1);
  models::RemoveAllPendingBackgroundTasks();
  auto left = Rows();
  size_t kept = 0;
  for (const Row& r : rows) {
    bool found = false;
    for (const auto& t : left) found |= t.Topic == r.topic && t.Status == r.status;
    EXPECT_EQ(found, r.kept) << r.topic << " " << r.status;
    kept += r.kept;
  }
  EXPECT_EQ(left.size(), kept);

  models::RemoveSpecificBackgroundTasks("SendKtlEncryptedEmailTask");
  // Four rows were left, two of them SendKtlEncryptedEmailTask, so two remain.
  EXPECT_EQ(Rows().size(), 2u);
  models::RemoveAllBackgroundTasks();
  EXPECT_TRUE(Rows().empty());
}

// Each run of a periodic kind leaves a finished row; a run removes those of
// its kind that finished more than a day ago, and nothing else.
TEST_F(JobKindsTest, APeriodicRunRemovesItsKindsRowsFinishedMoreThanADayAgo) {
  SignIn(42);
  struct Row {
    const char* topic;
    const char* status;
    int hoursAgo;
    bool kept;
  };
  // 25 and 23 hours lie on either side of the one-day limit. Rows still pending, running or due
  // for a retry stay however old they are.
  const Row rows[] = {
      {"ContactsTask", "success", 25, false},     {"ContactsTask", "failed", 24 * 30, false},
      {"ContactsTask", "success", 23, true},      {"ContactsTask", "pending", 48, true},
      {"ContactsTask", "running", 48, true},      {"ContactsTask", "retry", 48, true},
      {"CheckEmailTask", "success", 48, true},    // not a periodic kind
      {"NotificationsTask", "success", 48, true},  // another kind: its own runs remove it
  };
  std::vector<int64_t> ids;
  for (const Row& r : rows) {
    // The number in the input makes each row different from a default ContactsTask; otherwise the
    // pending one would pass for the successor and no new row would be published.
    ids.push_back(PutRow(r.topic, r.status, "{\"row\":" + std::to_string(ids.size()) + "}", 1));
    // Moves updated back inside SQLite, with a bound modifier such as "-25 hours" relative to now;
    // PutRow had set it to the present.
    ASSERT_FALSE(orm::Exec("UPDATE task SET updated = strftime('%Y-%m-%d %H:%M:%f', 'now', ?) WHERE id = ?",
                           {orm::Value("-" + std::to_string(r.hoursAgo) + " hours"), orm::Value(ids.back())}));
  }
  tasks::ContactsTask job;
  EXPECT_FALSE(job.Exec(7));
  std::set<int64_t> left;
  for (const auto& t : Rows()) left.insert(t.Id);
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(left.count(ids[i]) == 1, rows[i].kept) << rows[i].topic << " " << rows[i].status << " " << rows[i].hoursAgo << " h";
  // Besides those: the run's successor.
  EXPECT_EQ(left.size(), 7u);
}

TEST_F(JobKindsTest, StartUpRegistersTheKindsOfASignedInUser) {
  InstallRecordingOperations(calls);
  // This reference is good until the default scheduler is replaced below; after that signedIn
  // takes its place.
  auto& scheduler = framework::DefaultCronScheduler();

  // Nobody signed in: only the update check, which gets its first row.
  PutRow("EmailsTask", "pending", "{}");
  PutRow("UploadedEmailsTask", "failed", "{}");
  // A copy job the last process was running when it was killed waits for
  // the next tick again.
  PutRow("CopyToImapFolderTask", "running", "{}", 9);
  tasks::InitBackgroundTask(false);
  EXPECT_TRUE(scheduler.Running());
  EXPECT_EQ(scheduler.Names(), std::vector<std::string>{"CheckVersionUpdateTask"});
  EXPECT_EQ(Rows("CheckVersionUpdateTask").size(), 1u);
  EXPECT_TRUE(Rows("EmailsTask").empty());
  EXPECT_EQ(Rows("UploadedEmailsTask").size(), 1u);
  ASSERT_EQ(Rows("CopyToImapFolderTask").size(), 1u);
  // The row goes back to pending with worker 0, so that a later pass can claim it; left as
  // running, it would still belong to a worker that died with its process.
  EXPECT_EQ(Rows("CopyToImapFolderTask")[0].Status, "pending");
  EXPECT_EQ(Rows("CopyToImapFolderTask")[0].WorkerId, 0u);
  // Drain runs the delayed work and returns how many entries there were: none without a user, 2
  // after the signed-in start below.
  EXPECT_EQ(framework::DefaultDelayRunner().Drain(), 0u);
  scheduler.Stop();

  // Signed in with a mail-check interval of 5 minutes.
  calls.Clear();
  framework::ReplaceDefaultCronScheduler(std::make_unique<framework::CronScheduler>());
  SignIn(42);
  models::AccountSettings settings;
  settings.KtlAccountId = 42;
  settings.CheckForNewEmailInterval = 5;
  ASSERT_FALSE(models::AddAccountSettings(settings).err);
  tasks::InitBackgroundTask(true);
  auto& signedIn = framework::DefaultCronScheduler();
  auto names = signedIn.Names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"AfterEmailAuthenticationTask", "CheckContactsTask", "CheckEmailTask",
                                   "CheckNewPrivateKeyTask", "CheckVersionUpdateTask", "ContactsTask",
                                   "CopyToImapFolderTask", "DeviceNotificationsTask", "EmailsTask",
                                   "EncryptedEmailsTask", "NotificationsTask", "SendKtlEncryptedEmailTask",
                                   "UploadedEmailsTask"}));
  auto emails = Rows("EmailsTask");
  ASSERT_EQ(emails.size(), 1u);
  EXPECT_EQ(emails[0].Input,
            R"({"Name":"Emails Task","FetchInterval":5,"SkipBroadcastAuthenticationFailure":false,"TriggeredBy":"App Start Task"})");
  EXPECT_EQ(Rows("EncryptedEmailsTask")[0].Input, R"({"Name":"Encrypted Emails Task","FetchInterval":5})");
  EXPECT_EQ(Rows("DeviceNotificationsTask")[0].Input, R"({"Name":"DeviceNotifications Task"})");
  // The first row of an on-demand kind is an empty job, which with account 0 and user 0 does
  // nothing when it runs.
  EXPECT_EQ(Rows("CheckEmailTask")[0].Input,
            R"({"Name":"","FetchInterval":0,"EmailAccountId":0,"UserId":0,"FolderIdentifier":""})");
  ASSERT_TRUE(signedIn.NextRun("EmailsTask"));

  // The delayed start-up work: the providers, and after 5 s the first fetch
  // and the IDLE listeners.
  EXPECT_EQ(framework::DefaultDelayRunner().Drain(), 2u);
  // CheckForUpdate is not in the list: the start queues a row for the update check and leaves the
  // call to its first tick.
  EXPECT_EQ(calls.Calls(), (std::vector<std::string>{"SyncPopularEmailProviders", "StartImapIdle 42"}));
  auto fetch = models::PublishEmailRequest().TryReceive();
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->UserId, 42);
  EXPECT_TRUE(fetch->SkipBroadcastAuthenticationFailure);
  EXPECT_EQ(fetch->TriggeredBy, "App Start");

  // A changed interval re-registers the two e-mail kinds; 0 removes them.
  tasks::ChangeMailCheckInterval(0);
  names = signedIn.Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "EmailsTask"), 0);
  EXPECT_TRUE(Rows("EmailsTask").empty());
  EXPECT_TRUE(Rows("EncryptedEmailsTask").empty());
  tasks::ChangeMailCheckInterval(7);
  EXPECT_EQ(Rows("EmailsTask").size(), 1u);
  EXPECT_EQ(Rows("EmailsTask")[0].Input,
            R"({"Name":"Emails Task","FetchInterval":7,"SkipBroadcastAuthenticationFailure":false,"TriggeredBy":""})");
  names = signedIn.Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "EncryptedEmailsTask"), 1);
}

}  // namespace
}  // namespace background_test

namespace background_test {
namespace {

TEST_F(JobKindsTest, ShutDownStopsTheSchedulerThenTheWorkers) {
  InstallRecordingOperations(calls);
  tasks::InitBackgroundTask(false);
  models::SetWorkerPause(std::chrono::milliseconds(0));
  models::InitializeEmailAndContactPolling();
  // Holds on to the channel of the running workers. After the stop PublishContactRequest gives an
  // open channel, so asking for it again would not show that this one was closed.
  auto& channel = models::PublishContactRequest();
  channel.Send({3});
  ASSERT_TRUE(calls.WaitFor(1));
  tasks::StopBackgroundWork();
  EXPECT_FALSE(framework::DefaultCronScheduler().Running());
  EXPECT_TRUE(channel.Closed());
  EXPECT_FALSE(channel.Send({4})) << "a stopped worker's channel still took requests";
  EXPECT_FALSE(models::PublishContactRequest().Closed());
}

}  // namespace
}  // namespace background_test

namespace background_test {
namespace {

// Quitting while a job still runs (its handler may take up to its time-out,
// 15 minutes for some kinds): the scheduler stops at once and the quit does
// not wait past its bound; the rest still ends in order once the job does.
TEST_F(JobKindsTest, ABoundedShutDownDoesNotWaitForAJobStillAtWork) {
  using Clock = std::chrono::system_clock;
  // Test clock in whole seconds. The scheduler's clock function shares ownership, so the value
  // stays valid for as long as the scheduler asks for it.
  auto now = std::make_shared<std::atomic<int64_t>>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count());
  framework::ReplaceDefaultCronScheduler(std::make_unique<framework::CronScheduler>(
      [now] { return Clock::time_point(std::chrono::seconds(now->load())); }));
  Gate inside, release;
  InstallRecordingOperations(calls, [&](const std::string& call) {
    if (call != "TriggerContactPermission false") return;
    inside.Open();
    release.Wait();
  });
  models::SetWorkerPause(0ms);
  models::InitializeEmailAndContactPolling();
  tasks::CheckContactsTask job;
  job.UserId = 9;
  // A time-out of 300 s lies far beyond the test, so the job ends through the gate and not through
  // its row.
  ASSERT_FALSE(tasker::MsgQPublishWithRetry(job, 300s, 5));
  auto& scheduler = framework::DefaultCronScheduler();
  ASSERT_FALSE(tasker::MsgQInitTask(std::make_shared<tasks::CheckContactsTask>()));
  scheduler.Start();
  *now += 10;
  // The clock has just jumped 10 s, which a sleeping scheduler cannot notice by itself; waking it
  // makes it look for due ticks again.
  scheduler.Wake();
  ASSERT_TRUE(inside.Wait()) << "the scheduler did not run the job";

  // The stop runs on a thread of its own, so the test can measure it from outside and still open
  // the gate if it blocks.
  auto stopped = std::async(std::launch::async, [] { return tasks::StopBackgroundWork(100ms); });
  bool returned = stopped.wait_for(kestrelle_test::Scaled(10s)) == std::future_status::ready;
  // Opened before the assertion: the future from std::async waits in its destructor, so leaving
  // the test with the job still held could block for good.
  release.Open();
  ASSERT_TRUE(returned) << "the bounded shut-down waited for the job";
  EXPECT_FALSE(stopped.get()) << "the shut-down reported done while the job still ran";
  EXPECT_FALSE(scheduler.Running());

  // Once the job ends the same stop finishes: the workers are gone.
  tasks::StopBackgroundWork();
  EXPECT_EQ(calls.Calls(), (std::vector<std::string>{"TriggerContactPermission false", "ImportAllContacts 1"}));
  // A request sent now stays in the channel: Size 1 means that no worker took it.
  EXPECT_TRUE(models::PublishContactRequest().Send({1}) && models::PublishContactRequest().Size() == 1)
      << "a worker still took requests after the shut-down";
  EXPECT_TRUE(tasks::StopBackgroundWork(10s)) << "a shut-down with nothing running did not finish";
}

}  // namespace
}  // namespace background_test
