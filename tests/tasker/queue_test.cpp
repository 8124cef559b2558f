// The job queue against a real SQLite file: publishing, claiming, running
// under a time-out, retries, stale rows, restarts and a killed process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "framework/cron.h"
#include "orm/crud.h"
#include "orm/db.h"
#include "orm/model.h"
#include "orm/schema.h"
#include "support/kit/log_capture.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"
#include "tasker/core.h"
#include "tasker/msgq.h"
#include "tasker/stats.h"
#include "tasker/task.h"

// POSIX leaves this declaration to the program. The killed-process test passes it to posix_spawn
// so that the child gets this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using tasker::Task;

// A door the test opens; waiting on it is bounded.
using kestrelle_test::Gate;

// Counts handler entries so a test can wait until n of them have begun.
class Entries {
 public:
  void Enter(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(what);
    cv_.notify_all();
  }
  // Entries made before the call count as well, because the predicate is checked before the first
  // wait. The list is not cleared, so n counts from the object's construction.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kestrelle_test::Scaled(limit), [&] { return seen_.size() >= n; });
  }
  // Returns a copy, so a test can look at it while handler threads still add entries.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// The record a handler sees is decoded from a row's JSON, so a test cannot reach that object
// beforehand. The knobs are therefore static and shared by all instances, and SetUp resets them
// for each test.
struct TestJob : tasker::Job<TestJob> {
  std::string Name;
  int64_t N = 0;
  bool Flag = false;
  // The order here is the order of the keys in the stored JSON, which the first test compares as
  // exact text.
  static constexpr auto Fields() {
    return std::make_tuple(tasker::F("Name", &TestJob::Name), tasker::F("N", &TestJob::N),
                           tasker::F("Flag", &TestJob::Flag));
  }

  static inline std::function<ktl::Error(const TestJob&)> behaviour;
  static inline int concurrency = 1;
  static inline std::string spec = "*/1 * * * * *";

  int Concurency() const override { return concurrency; }
  ktl::Error Exec(uint64_t) override { return behaviour ? behaviour(*this) : ktl::Error(); }
  std::string TaskSpec() const override { return spec; }
  // In milliseconds. MsgQPublish stores this in the row, while MsgQPublishWithRetry stores the
  // time-out given by its caller.
  int64_t Timeout() const override { return 5000; }
  std::string Topic() const override { return "TestJob"; }
};

TestJob Job(const std::string& name, int64_t n = 0) {
  TestJob j;
  j.Name = name;
  j.N = n;
  return j;
}

class QueueTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each has its own folder and database file.
  // Task has to be registered and the database open before SyncSchema can create the table.
  void SetUp() override {
    TestJob::behaviour = nullptr;
    TestJob::concurrency = 1;
    TestJob::spec = "*/1 * * * * *";
    orm::ResetRegistry();
    orm::Register<Task>();
    ASSERT_FALSE(orm::OpenDatabaseFile(DbPath()));
    ASSERT_FALSE(orm::SyncSchema());
  }
  void TearDown() override {
    // A handler that timed out can outlive its pass. It has to end before behaviour is cleared and
    // the database closed, since it may still be using both.
    EXPECT_TRUE(tasker::WaitForQuiet(kestrelle_test::Scaled(10s))) << "a job handler was still running at the end of the test";
    TestJob::behaviour = nullptr;
    tasker::SetStatSink(nullptr);
    orm::CloseDatabase();
    orm::ResetRegistry();
  }

  std::string DbPath() const { return (dir_ / "ktl_db.sqlite").string(); }

  // A limit of -1 fetches all rows of the topic. Several tests index the result and count on rows
  // coming back in the order they were inserted.
  static std::vector<Task> Rows(const std::string& topic = "TestJob") {
    orm::ListArgs args;
    args.query = {{"Topic", topic}};
    args.limit = -1;
    auto rows = orm::GetAll<Task>(args);
    EXPECT_FALSE(rows.err) << rows.err.message();
    return rows.value.rows;
  }
  static Task Row(int64_t id) {
    auto row = orm::GetById<Task>(id);
    EXPECT_FALSE(row.err) << row.err.message();
    return row.value;
  }
  // Inserts a row as it would stand in the table, `age` behind now.
  static int64_t Put(const std::string& topic, const std::string& status, const std::string& input,
                     int64_t timeoutMs, uint64_t workerId = 0, int64_t ageMs = 0, int64_t retry = 0) {
    // Status, worker id and retry count are stored as given, so a test can set up what a crashed
    // or earlier process would have left.
    Task t;
    t.Topic = topic;
    t.Status = status;
    t.Input = input;
    t.Timeout = timeoutMs;
    t.WorkerId = workerId;
    t.Retry = retry;
    t.Created = t.Updated = tasker::UtcNowText();
    auto id = orm::Insert(t);
    EXPECT_FALSE(id.err);
    if (ageMs) Age(id.value, ageMs);
    return id.value;
  }
  static void Age(int64_t id, int64_t ms) {
    // SQLite works out the time itself: 1500 ms becomes the modifier "-1.500000 seconds". Only
    // updated moves back; created keeps its value.
    ASSERT_FALSE(orm::Exec("UPDATE task SET updated=strftime('%Y-%m-%d %H:%M:%f','now',?) WHERE id=?",
                           {orm::Value("-" + std::to_string(ms / 1000.0) + " seconds"), orm::Value(id)}));
  }
  // One polling pass. Its value counts the runs that succeeded, so failed and timed-out runs add
  // nothing to it.
  static ktl::Result<int> Pass() { return tasker::Consume("TestJob", Handler(), TestJob::concurrency); }
  static tasker::Handler Handler() { return tasker::MsgQHandler(std::make_shared<const TestJob>()); }
  static int Lines(const std::string& log) { return static_cast<int>(std::count(log.begin(), log.end(), '\n')); }

  kestrelle_test::TempDir dir_{"tasker"};
};

TEST_F(QueueTest, PublishedRowsCarryTheSerialisedRecordAndTheirTimeOut) {
  TestJob j = Job("quote \" and \\ and ü", 42);
  j.Flag = true;
  ASSERT_FALSE(tasker::MsgQPublish(j));
  struct Case {
    double seconds;
    int64_t stored;
  };
  // Seconds are stored as whole milliseconds, cut off and not rounded: 0.0015 s is 1.5 ms and
  // gives 1, while 0.0009 s gives 0.
  for (const Case& c : {Case{30, 30000}, Case{900000, 900000000}, Case{0.0015, 1}, Case{0.0009, 0}}) {
    ASSERT_FALSE(tasker::MsgQPublishWithRetry(Job("r"), std::chrono::duration<double>(c.seconds), 5));
  }
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].Input, R"({"Name":"quote \" and \\ and ü","N":42,"Flag":true})");
  EXPECT_EQ(rows[0].Status, "pending");
  EXPECT_EQ(rows[0].Timeout, 5000);
  EXPECT_EQ(rows[0].Retry, 0);
  EXPECT_EQ(rows[0].WorkerId, 0u);
  EXPECT_FALSE(rows[0].Created.empty());
  EXPECT_EQ(rows[0].Created, rows[0].Updated);
  EXPECT_EQ(rows[1].Timeout, 30000);
  EXPECT_EQ(rows[2].Timeout, 900000000);
  EXPECT_EQ(rows[3].Timeout, 1);
  EXPECT_EQ(rows[4].Timeout, 0);
  EXPECT_EQ(rows[1].Retry, 5);

  // The stored times are read by SQLite's own date functions as UTC.
  auto age = orm::Query("SELECT (JulianDay('now') - JulianDay(updated)) * 86400 FROM task WHERE id=?",
                        {orm::Value(rows[0].Id)});
  ASSERT_FALSE(age.err);
  double seconds = orm::detail::ToReal(age.value[0][0]);
  // The day difference times 86400 is the age in seconds. Local time from a zone one hour off
  // would miss this window by about 3600; the second below zero leaves room for rounding.
  EXPECT_GE(seconds, -1.0);
  EXPECT_LT(seconds, 60.0);

  // Text that is not UTF-8 cannot be serialised: nothing is written.
  ASSERT_TRUE(tasker::MsgQPublish(Job(std::string("bad \xff byte"))));
  EXPECT_EQ(Rows().size(), 5u);
}

TEST_F(QueueTest, RetryCountDecidesHowOftenAFailingJobRuns) {
  struct Case {
    int64_t retry;
    int failures;  // the first runs that fail; the later ones succeed
    int runs;
    const char* status;
    int64_t retryLeft;
    int logLines;
  };
  // A failure takes one off the count, and the row runs again only while something is left. With 3
  // retries and two failures the count goes 3, 2, 1 and the third run succeeds, leaving 1. A count
  // of 0 still gets its first run and ends at -1.
  const Case cases[] = {
      {0, 99, 1, "failed", -1, 1}, {1, 99, 1, "failed", 0, 1}, {3, 99, 3, "failed", 0, 3},
      {3, 0, 1, "success", 3, 0},  {3, 2, 3, "success", 1, 2}, {2, 1, 2, "success", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("retry " + std::to_string(c.retry) + ", failing runs " + std::to_string(c.failures));
    ASSERT_FALSE(orm::Exec("DELETE FROM task"));
    std::atomic<int> runs{0};
    TestJob::behaviour = [&](const TestJob&) -> ktl::Error {
      return ++runs <= c.failures ? ktl::Error("boom " + std::to_string(runs.load())) : ktl::Error();
    };
    ASSERT_FALSE(tasker::MsgQPublishWithRetry(Job("retry"), 5s, c.retry));
    // Ten passes are more than the three runs any case needs, so the surplus shows that a finished
    // row is not picked up again.
    for (int pass = 0; pass < 10; ++pass) ASSERT_FALSE(Pass().err);
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(runs.load(), c.runs);
    EXPECT_EQ(rows[0].Status, c.status);
    EXPECT_EQ(rows[0].Retry, c.retryLeft);
    EXPECT_EQ(Lines(rows[0].Log), c.logLines);
    EXPECT_EQ(rows[0].WorkerId, 0u);
    // Each failed run appends one line, so the oldest message stays at the front of the log.
    if (c.logLines > 0) {
      EXPECT_EQ(rows[0].Log.substr(0, 7), "boom 1\n");
    }
  }
}

TEST_F(QueueTest, APassWithNothingToDoChangesNothing) {
  Put("Other", "pending", "{}", 1000);
  auto done = Pass();
  ASSERT_FALSE(done.err);
  EXPECT_EQ(done.value, 0);
  EXPECT_EQ(Rows("Other")[0].Status, "pending");
}

TEST_F(QueueTest, AHandlerPastItsTimeOutMarksTheRowAndItsLateResultIsDiscarded) {
  // The handler holds references to these locals and outlives the pass, so the gate has to be
  // opened and the thread waited for before the test returns.
  Gate release;
  Entries entered;
  TestJob::behaviour = [&](const TestJob& j) -> ktl::Error {
    entered.Enter(j.Name);
    release.Wait();
    return {};  // success, but too late
  };
  ASSERT_FALSE(tasker::MsgQPublishWithRetry(Job("slow"), 50ms, 2));
  auto done = Pass();
  ASSERT_FALSE(done.err);
  EXPECT_EQ(done.value, 0);
  ASSERT_TRUE(entered.WaitFor(1));
  // Pass has already returned, yet the handler's thread is still blocked at the gate: a time-out
  // gives up on the thread without ending it.
  EXPECT_EQ(tasker::LiveHandlerThreads(), 1);
  Task row = Rows()[0];
  EXPECT_EQ(row.Status, "retry");
  // A time-out costs a retry just as a failure does: 2 becomes 1, and the row may run again.
  EXPECT_EQ(row.Retry, 1);
  EXPECT_EQ(row.Log, "execute task timeout\n");
  EXPECT_EQ(row.WorkerId, 0u);

  release.Open();
  ASSERT_TRUE(tasker::WaitForQuiet(kestrelle_test::Scaled(10s))) << "the timed-out handler did not end after its release";
  Task after = Rows()[0];
  EXPECT_EQ(after.Status, "retry");
  EXPECT_EQ(after.Log, row.Log);
  // An unchanged update time shows that the late success did not write to the row at all.
  EXPECT_EQ(after.Updated, row.Updated);
}

TEST_F(QueueTest, StaleRunningRowsOfThePassTopicReturnAndRunAgain) {
  const std::string stale = Job("stale").Input().dump();
  // A running row counts as abandoned after twice its time-out, here 2000 ms. At 3000 ms this one
  // is past that; the "young" row at 1500 ms is beyond its time-out but not yet stale.
  Put("TestJob", "running", stale, 1000, 77, 3000);
  int64_t fresh = Put("TestJob", "running", Job("fresh").Input().dump(), 1000, 78);
  int64_t young = Put("TestJob", "running", Job("young").Input().dump(), 1000, 79, 1500);
  // As old as the stale row but of another topic, which shows that recovery stays within the topic
  // of the pass.
  int64_t otherTopic = Put("Other", "running", stale, 1000, 80, 3000);

  Entries ran;
  TestJob::behaviour = [&](const TestJob& j) -> ktl::Error {
    ran.Enter(j.Name);
    return {};
  };
  // With room for ten rows, the limit cannot be the reason why the others stay untouched.
  TestJob::concurrency = 10;
  auto done = Pass();
  ASSERT_FALSE(done.err);
  EXPECT_EQ(done.value, 1);
  EXPECT_EQ(ran.Seen(), std::vector<std::string>{"stale"});
  EXPECT_EQ(Row(fresh).Status, "running");
  EXPECT_EQ(Row(fresh).WorkerId, 78u);
  EXPECT_EQ(Row(young).Status, "running");
  EXPECT_EQ(Row(otherTopic).Status, "running");
  EXPECT_EQ(Row(otherTopic).WorkerId, 80u);
}

TEST_F(QueueTest, AClaimStampsTheRowSoALongWaitBeforeItDoesNotLookStale) {
  // The row waited 30 s, far past twice its 5 s time-out, before a pass took it.
  int64_t id = Put("TestJob", "pending", Job("waited").Input().dump(), 5000, 0, 30000, 0);
  Gate release;
  Entries entered;
  TestJob::behaviour = [&](const TestJob& j) -> ktl::Error {
    entered.Enter(j.Name);
    release.Wait(4s);  // within the time-out
    return {};
  };
  std::thread first([] { EXPECT_FALSE(Pass().err); });
  // The second pass may begin only once the first has claimed the row; otherwise it could claim
  // the row itself.
  ASSERT_TRUE(entered.WaitFor(1)) << "the first pass did not start the job";
  auto second = Pass();  // overlaps the first pass's run
  ASSERT_FALSE(second.err);
  // Had the claim kept the old time, the row would look 30 s old against a stale limit of 10 s,
  // and this pass would take it back and run it a second time.
  EXPECT_EQ(second.value, 0);
  EXPECT_EQ(Row(id).Status, "running");
  release.Open();
  first.join();
  EXPECT_EQ(entered.Seen().size(), 1u);
  EXPECT_EQ(Row(id).Status, "success");
}

TEST_F(QueueTest, APassClaimsAtMostItsLimitAndOverlappingPassesShareTheRows) {
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(tasker::MsgQPublish(Job("one-" + std::to_string(i))));
  auto done = Pass();
  ASSERT_FALSE(done.err);
  EXPECT_EQ(done.value, 1);
  int pending = 0;
  for (const auto& r : Rows()) pending += r.Status == "pending";
  EXPECT_EQ(pending, 2);

  ASSERT_FALSE(orm::Exec("DELETE FROM task"));
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(tasker::MsgQPublish(Job("two-" + std::to_string(i))));
  TestJob::concurrency = 2;
  Gate release;
  Entries entered;
  // No job can finish while the gate is closed, so four entries mean that four rows are claimed at
  // the same time.
  TestJob::behaviour = [&](const TestJob& j) -> ktl::Error {
    entered.Enter(j.Name);
    release.Wait();
    return {};
  };
  std::thread a([] { EXPECT_EQ(Pass().value, 2); });
  std::thread b([] { EXPECT_EQ(Pass().value, 2); });
  // Kept in a variable and asserted after the joins: an ASSERT returning here would destroy
  // joinable threads and leave the handlers waiting at the gate.
  bool allStarted = entered.WaitFor(4);
  release.Open();
  a.join();
  b.join();
  ASSERT_TRUE(allStarted) << "two passes with limit 2 did not start four jobs";
  auto seen = entered.Seen();
  // Four different names rule out that the two passes ran the same row twice.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 4u);
  for (const auto& r : Rows()) EXPECT_EQ(r.Status, "success");
}

TEST_F(QueueTest, InputsThatDoNotDecodeAndHandlersThatThrowFailTheirRow) {
  struct Case {
    const char* input;
    const char* log;
  };
  TestJob::behaviour = [](const TestJob& j) -> ktl::Error {
    if (j.Name == "throw") throw std::runtime_error("boom");
    return {};
  };
  // The large number is 2^64 - 1, above the int64_t maximum of 9223372036854775807. It is valid
  // JSON, so the failure comes from the field's range and not from parsing.
  const Case cases[] = {
      {R"({"N":"x"})", "cannot decode field N from string\n"},
      {"not json", "job input is not JSON\n"},
      {"[1,2]", "job input is not an object\n"},
      {R"({"N":18446744073709551615})", "field N is out of range\n"},
      {R"({"Name":"throw"})", "task handler failed: boom\n"},
  };
  kestrelle_test::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ASSERT_FALSE(orm::Exec("DELETE FROM task"));
    // Put leaves the retry count at 0, so the first failure is final and the row shows "failed"
    // and not "retry".
    Put("TestJob", "pending", c.input, 5000);
    auto done = Pass();
    ASSERT_FALSE(done.err);
    EXPECT_EQ(done.value, 0);
    Task row = Rows()[0];
    EXPECT_EQ(row.Status, "failed");
    EXPECT_EQ(row.Log, c.log);
  }
  EXPECT_TRUE(logs.Contains("[tasker] task handler threw: boom"));
  // Unknown keys and nulls are not errors.
  ASSERT_FALSE(orm::Exec("DELETE FROM task"));
  Put("TestJob", "pending", R"({"Name":null,"Other":1,"N":3})", 5000);
  EXPECT_EQ(Pass().value, 1);
}

TEST_F(QueueTest, ARowThatCannotBeSavedIsTriedThreeTimesAndWaitsForRecovery) {
  kestrelle_test::LogCapture logs;
  TestJob::behaviour = [](const TestJob&) -> ktl::Error {
    // The table is away while the run ends, so every save fails.
    if (auto err = orm::Exec("ALTER TABLE task RENAME TO task_away")) return err;
    return {};
  };
  ASSERT_FALSE(tasker::MsgQPublish(Job("unsaved")));
  auto done = Pass();
  // The table gets its name back before anything is asserted about the pass, because the checks
  // below and their row lookups need it.
  ASSERT_FALSE(orm::Exec("ALTER TABLE task_away RENAME TO task"));
  ASSERT_FALSE(done.err);
  EXPECT_EQ(done.value, 1);  // the run succeeded, whatever became of the save
  std::string log = logs.Log();
  size_t n = 0;
  // Counts the log entries by searching on from one character past the last hit; three are
  // expected, one for each attempt to save.
  for (size_t at = log.find("set task state failed: err="); at != std::string::npos;
       at = log.find("set task state failed: err=", at + 1))
    ++n;
  EXPECT_EQ(n, 3u);
  Task row = Rows()[0];
  // The row stays as the claim left it, with a worker id and no outcome, which is the state that
  // stale recovery looks for.
  EXPECT_EQ(row.Status, "running");
  EXPECT_NE(row.WorkerId, 0u);
}

TEST_F(QueueTest, ARestartOnTheSameFileTakesUpEveryUnfinishedRow) {
  std::map<std::string, int64_t> ids;
  ids["pending"] = Put("TestJob", "pending", Job("pending").Input().dump(), 1000);
  ids["retry"] = Put("TestJob", "retry", Job("retry").Input().dump(), 1000, 0, 0, 2);
  // With a time-out of 60 s this row becomes stale only after 120 s. A restart does not shorten
  // that, since the worker could belong to another live process.
  ids["running-fresh"] = Put("TestJob", "running", Job("running-fresh").Input().dump(), 60000, 91);
  ids["running-stale"] = Put("TestJob", "running", Job("running-stale").Input().dump(), 1000, 92, 5000);
  ids["success"] = Put("TestJob", "success", Job("success").Input().dump(), 1000);
  ids["failed"] = Put("TestJob", "failed", Job("failed").Input().dump(), 1000, 0, 0, -1);

  // Closing and reopening the file stands in for a restart. SyncSchema meets the existing table
  // here and has to keep its rows.
  orm::CloseDatabase();
  ASSERT_FALSE(orm::OpenDatabaseFile(DbPath()));
  ASSERT_FALSE(orm::SyncSchema());

  Entries ran;
  TestJob::behaviour = [&](const TestJob& j) -> ktl::Error {
    ran.Enter(j.Name);
    return {};
  };
  TestJob::concurrency = 10;
  // Three rows run: the pending one, the one waiting for a retry, and the stale one, whose 5000 ms
  // exceed twice its 1000 ms time-out.
  ASSERT_EQ(Pass().value, 3);
  auto seen = ran.Seen();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
            (std::set<std::string>{"pending", "retry", "running-stale"}));
  EXPECT_EQ(Row(ids["running-fresh"]).Status, "running");
  EXPECT_EQ(Row(ids["success"]).Status, "success");
  EXPECT_EQ(Row(ids["failed"]).Status, "failed");
  EXPECT_EQ(Row(ids["failed"]).Retry, -1);
}

TEST_F(QueueTest, AProcessKilledMidRunLosesNoRowAndItsClaimedRowWaitsUntilStale) {
  const std::string marker = (dir_ / "marker.txt").string();
  int64_t held = Put("KillTopic", "pending", Job("held").Input().dump(), 60000);

  pid_t child = 0;
  std::string exe = TASKER_QUEUE_CHILD;
  std::string db = DbPath();
  // posix_spawn takes pointers to non-const characters, hence the local strings and the cast. The
  // array has to end with a null pointer.
  char* argv[] = {exe.data(), db.data(), const_cast<char*>(marker.c_str()), nullptr};
  ASSERT_EQ(posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  bool started = false;
  // Polls for up to 200 times 50 ms, about 10 s. The marker appears only from inside the child's
  // handler, so by then the row is claimed.
  for (int i = 0; i < 200 && !started; ++i) {
    std::ifstream in(marker);
    std::stringstream s;
    s << in.rdbuf();
    started = s.str().find("start ") != std::string::npos;
    if (!started) std::this_thread::sleep_for(50ms);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Asserted only after the child has been killed and reaped, so a failure here leaves no process
  // behind. The wait also means the child's locks on the database file are gone.
  ASSERT_TRUE(started) << "the child process never started its job";

  // Added after the child's death, so the child cannot have claimed it and the next pass has one
  // row that is free to run.
  int64_t later = Put("KillTopic", "pending", Job("later").Input().dump(), 60000);
  EXPECT_EQ(Row(held).Status, "running");

  Entries ran;
  TestJob::behaviour = [&](const TestJob& j) -> ktl::Error {
    ran.Enter(j.Name);
    return {};
  };
  auto pass = [] { return tasker::Consume("KillTopic", Handler(), 10); };
  ASSERT_EQ(pass().value, 1);
  EXPECT_EQ(ran.Seen(), std::vector<std::string>{"later"});
  EXPECT_EQ(Row(later).Status, "success");
  EXPECT_EQ(Row(held).Status, "running");

  // Twice the 60 s time-out is 120000 ms, so 121000 ms puts the row just past the stale limit
  // without a real wait.
  Age(held, 121000);
  ASSERT_EQ(pass().value, 1);
  EXPECT_EQ(ran.Seen(), (std::vector<std::string>{"later", "held"}));
  EXPECT_EQ(Row(held).Status, "success");
  ASSERT_EQ(pass().value, 0);
}

TEST_F(QueueTest, StatisticsSeePublishingAndOutcomesAndASinkFailureIsLogged) {
  std::mutex mu;
  std::vector<std::string> seen;
  // The sink refers to locals of this test; TearDown removes it once the handlers are quiet. It
  // fails for "success" only, so publishing goes through undisturbed.
  tasker::SetStatSink([&](const std::string& topic, const std::string& status, auto, auto) -> ktl::Error {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(topic + ":" + status);
    return status == "success" ? ktl::Error("sink down") : ktl::Error();
  });
  kestrelle_test::LogCapture logs;
  ASSERT_FALSE(tasker::MsgQPublish(Job("s")));
  // The run still counts as a success although the sink returned an error for it.
  ASSERT_EQ(Pass().value, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"TestJob:pending", "TestJob:success"}));
  EXPECT_TRUE(logs.Contains("[tasker] stat task error: sink down"));
}

TEST_F(QueueTest, TheSchedulerRunsAKindAtEveryTickOfItsSpecification) {
  using Clock = std::chrono::system_clock;
  // The clock function holds its own share of this counter, so it stays valid for as long as the
  // scheduler does. Time moves only when the test adds a second.
  auto now = std::make_shared<std::atomic<int64_t>>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count());
  framework::ReplaceDefaultCronScheduler(std::make_unique<framework::CronScheduler>(
      [now] { return Clock::time_point(std::chrono::seconds(now->load())); }));
  Entries ran;
  TestJob::behaviour = [&](const TestJob& j) -> ktl::Error {
    ran.Enter(j.Name);
    return {};
  };
  // Six fields with seconds first, so this means once a day at 01:00:00. Had it stayed in force
  // beside or instead of the second one, the counts per tick below would not hold.
  TestJob::spec = "0 0 1 * * *";
  ASSERT_FALSE(tasker::MsgQInitTask(std::make_shared<TestJob>()));
  TestJob::spec = "*/1 * * * * *";  // registering again replaces the first
  ASSERT_FALSE(tasker::MsgQInitTask(std::make_shared<TestJob>()));
  auto& scheduler = framework::DefaultCronScheduler();
  EXPECT_EQ(scheduler.Names(), std::vector<std::string>{"TestJob"});
  ASSERT_FALSE(tasker::MsgQPublish(Job("tick-1")));
  ASSERT_FALSE(tasker::MsgQPublish(Job("tick-2")));

  // Nothing runs yet: this call only fixes the next due time, from which the loop steps on one
  // second at a time.
  scheduler.RunDue();  // computes the first time
  for (int tick = 1; tick <= 2; ++tick) {
    *now += 1;
    EXPECT_EQ(scheduler.RunDue(), 1u);
    // Jobs run apart from RunDue, so the count is settled only after this wait. With a concurrency
    // of 1, each tick takes one of the two rows.
    scheduler.WaitForJobs();
    EXPECT_EQ(ran.Seen().size(), static_cast<size_t>(tick));
  }
  for (const auto& r : Rows()) EXPECT_EQ(r.Status, "success");
  EXPECT_FALSE(scheduler.LastError("TestJob"));
  // The default scheduler is global. A fresh one drops the registered job and the test's clock, so
  // neither carries over into a later test.
  framework::ReplaceDefaultCronScheduler(std::make_unique<framework::CronScheduler>());
}

}  // namespace
