/*
 * Checks a queue of delayed tasks that run in order of due time, with ties in the order they were
 * queued. Most tests create the runner without a thread and call RunDue, which runs what the fake
 * clock has made due, or Drain, which runs what is queued without waiting for the clock. Others
 * let the runner's own thread do the work and wait on a promise. Stop and Cancel return how many
 * waiting tasks they dropped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/delay_runner.h"
#include "base/logs.h"
#include "support/kit/log_capture.h"

using framework::DelayRunner;
using namespace std::chrono_literals;

namespace {

// Tasks become due when a test calls Advance, not as real time passes. The returned function
// points at this object, so the clock must outlive the runner that reads it.
struct FakeSteadyClock {
  std::atomic<DelayRunner::TimePoint> now{DelayRunner::TimePoint{} + 1000h};
  DelayRunner::Clock fn() {
    return [this] { return now.load(); };
  }
  // The load and the store are two separate steps, so calls to Advance from two threads could lose
  // one of the moves. Here the test's own thread makes them.
  void Advance(std::chrono::milliseconds d) { now = now.load() + d; }
};

// Add returns a task and records nothing yet; the name goes into order when the task runs. The
// recorder must outlive the tasks.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> order;
  DelayRunner::Task Add(std::string name) {
    return [this, name] {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(name);
    };
  }
};

TEST(DelayRunner, RunsTasksWhenDueInTimeThenQueueOrder) {
  FakeSteadyClock clock;
  DelayRunner runner(clock.fn(), false);
  Recorder r;
  runner.After(300ms, r.Add("c"));
  runner.After(100ms, r.Add("a1"));
  runner.After(200ms, r.Add("b"));
  runner.After(100ms, r.Add("a2"));
  runner.After(0ms, r.Add("now"));
  EXPECT_EQ(runner.Pending(), 5u);

  struct Step {
    std::chrono::milliseconds advance;
    std::size_t ran;
    std::vector<std::string> order;
  } steps[] = {
      {0ms, 1, {"now"}},
      {99ms, 0, {"now"}},
      {1ms, 2, {"now", "a1", "a2"}},
      {150ms, 1, {"now", "a1", "a2", "b"}},
      {49ms, 0, {"now", "a1", "a2", "b"}},
      {1ms, 1, {"now", "a1", "a2", "b", "c"}},
  };
  // The advances add up to 0, 99, 100, 250, 299 and 300 ms. A task due at 100 ms therefore stays
  // at 99 and runs at exactly 100, where a1 and a2 keep their queue order.
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    EXPECT_EQ(runner.RunDue(), s.ran);
    EXPECT_EQ(r.order, s.order);
  }
  EXPECT_EQ(runner.Pending(), 0u);
}

TEST(DelayRunner, DrainRunsEverythingIncludingWorkQueuedByTasks) {
  FakeSteadyClock clock;
  DelayRunner runner(clock.fn(), false);
  Recorder r;
  runner.After(5s, r.Add("second"));
  runner.After(1s, [&] {
    r.Add("first")();
    runner.After(10s, r.Add("queued by first"));
  });
  // The clock never moves, so Drain has to ignore due times except for the order. It also picks up
  // the task that "first" queues while draining, which makes three.
  EXPECT_EQ(runner.Drain(), 3u);
  EXPECT_EQ(r.order, (std::vector<std::string>{"first", "second", "queued by first"}));
  EXPECT_EQ(runner.Pending(), 0u);
}

TEST(DelayRunner, AThrowingTaskDoesNotStopTheOthers) {
  FakeSteadyClock clock;
  DelayRunner runner(clock.fn(), false);
  Recorder r;
  runner.After(1ms, [] { throw std::runtime_error("bad"); }, "thrower");
  runner.After(2ms, r.Add("after"));
  kestrelle_test::LogCapture log;
  // The task that threw counts as run, so the result is 2 although only one name is recorded.
  EXPECT_EQ(runner.Drain(), 2u);
  std::string out = log.All();
  EXPECT_NE(out.find("[E] delayed task thrower failed: bad"), std::string::npos) << out;
  EXPECT_EQ(r.order, (std::vector<std::string>{"after"}));
}

TEST(DelayRunner, StopDropsPendingWorkAndRefusesMore) {
  FakeSteadyClock clock;
  DelayRunner runner(clock.fn(), false);
  Recorder r;
  runner.After(1s, r.Add("a"));
  runner.After(2s, r.Add("b"));
  EXPECT_EQ(runner.Stop(), 2u);
  EXPECT_TRUE(runner.Stopped());
  // After a stop, After returns false and the task is not kept, so the Drain below finds nothing
  // even an hour later.
  EXPECT_FALSE(runner.After(1ms, r.Add("late")));
  clock.Advance(1h);
  EXPECT_EQ(runner.Drain(), 0u);
  EXPECT_TRUE(r.order.empty());
}

TEST(DelayRunner, ThreadRunsTaskOnceTheClockHasMoved) {
  FakeSteadyClock clock;
  DelayRunner runner(clock.fn(), true);
  std::promise<void> ran;
  std::atomic<bool> early{false};
  std::atomic<bool> moved{false};
  runner.After(5s, [&] {
    if (!moved) early = true;
    ran.set_value();
  });
  // The flag goes up before the clock moves. In the other order, a task that ran promptly could
  // see it still down and be taken for early.
  moved = true;
  clock.Advance(5s);
  runner.Wake();
  ASSERT_EQ(ran.get_future().wait_for(60s), std::future_status::ready) << "the task did not run within a minute";
  EXPECT_FALSE(early);
  // A task queued for later does not keep Stop waiting.
  runner.After(24h, [] {});
  EXPECT_EQ(runner.Stop(), 1u);
}

TEST(DelayRunner, ATaskMayStopItsOwnRunner) {
  auto runner = std::make_unique<DelayRunner>(nullptr, true);
  std::promise<std::size_t> stopped;
  // The later task is queued first: the stopping one may run at once.
  runner->After(1h, [] {});
  // The task runs on the runner's own thread, which cannot join itself, so Stop has to return
  // without joining. It reports 1, the task due in an hour; the running one is not counted.
  runner->After(0ms, [&] { stopped.set_value(runner->Stop()); });
  auto result = stopped.get_future();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready)
      << "the task that stops its runner did not run within a minute";
  EXPECT_EQ(result.get(), 1u);
  runner.reset();  // joins the finished thread
}

TEST(DelayRunner, TestsCanReplaceTheProcessWideRunner) {
  FakeSteadyClock clock;
  framework::ReplaceDefaultDelayRunner(std::make_unique<DelayRunner>(clock.fn(), false));
  Recorder r;
  EXPECT_TRUE(framework::DefaultDelayRunner().After(5s, r.Add("x")));
  EXPECT_EQ(framework::DefaultDelayRunner().Pending(), 1u);
  EXPECT_EQ(framework::DefaultDelayRunner().RunDue(), 0u);
  clock.Advance(5s);
  EXPECT_EQ(framework::DefaultDelayRunner().RunDue(), 1u);
  EXPECT_EQ(r.order, (std::vector<std::string>{"x"}));
  framework::ReplaceDefaultDelayRunner(std::make_unique<DelayRunner>(nullptr, false));
}

}  // namespace

namespace {

// Cancel drops only the waiting tasks of its group: other groups and
// ungrouped tasks run, a task of the group that is running finishes, and a
// task queued into the group afterwards runs (a new sign-in's work).
TEST(DelayRunner, CancelDropsOnlyTheWaitingTasksOfItsGroup) {
  FakeSteadyClock clock;
  DelayRunner runner(clock.fn(), false);
  Recorder r;
  runner.After(1s, r.Add("s1"), "s1", "sign-in");
  runner.After(2s, r.Add("other"), "other", "other");
  runner.After(3s, r.Add("plain"));
  runner.After(4s, r.Add("s2"), "s2", "sign-in");
  // An empty group name matches nothing, so it cannot be used to drop ungrouped tasks such as
  // "plain", which is still waiting.
  EXPECT_EQ(runner.Cancel(""), 0u);
  EXPECT_EQ(runner.Cancel("nobody"), 0u);
  EXPECT_EQ(runner.Cancel("sign-in"), 2u);
  EXPECT_EQ(runner.Pending(), 2u);
  runner.After(5s, r.Add("s3"), "s3", "sign-in");
  EXPECT_EQ(runner.Drain(), 3u);
  EXPECT_EQ(r.order, (std::vector<std::string>{"other", "plain", "s3"}));

  // A running task of the group that cancels its own group ends normally
  // and takes the group's waiting tasks with it.
  r.order.clear();
  runner.After(1s, [&] {
    r.Add("running")();
    EXPECT_EQ(runner.Cancel("sign-in"), 1u);
  }, "running", "sign-in");
  runner.After(2s, r.Add("later"), "later", "sign-in");
  EXPECT_EQ(runner.Drain(), 1u);
  EXPECT_EQ(r.order, (std::vector<std::string>{"running"}));
}

// With the runner's own thread: a cancelled task that was the next due never
// runs, and the thread goes on to the task after it.
TEST(DelayRunner, CancelWithTheThreadWaitingForTheTask) {
  DelayRunner runner;
  std::atomic<bool> cancelledRan{false};
  std::promise<void> after;
  runner.After(300ms, [&] { cancelledRan = true; }, "cancelled", "g");
  EXPECT_EQ(runner.Cancel("g"), 1u);
  // Due later than the cancelled task, so by the time this one runs, a task that had wrongly
  // stayed queued would already have run and set the flag.
  runner.After(600ms, [&] { after.set_value(); }, "after");
  ASSERT_EQ(after.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(cancelledRan.load());
}

}  // namespace
