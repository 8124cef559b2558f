/*
 * Checks cron timing in layers: parsing a six-field spec, finding the next civil time, finding the
 * next moment in the local zone, and a scheduler that starts jobs at those moments. Most scheduler
 * tests register jobs, call RunDue once to give them their first times, move a fake clock and call
 * RunDue again, which returns how many jobs it started. Jobs run on threads of their own, so
 * WaitForJobs comes before the counters or errors are read. The tests that call Start use the
 * scheduler's own thread instead and call Wake after moving the clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <condition_variable>

#include "framework/cron.h"
#include "local_time.h"

using framework::CivilTime;
using framework::CronSchedule;
using framework::CronScheduler;
using framework_test::TimePoint;

namespace {

// A spec that fails to parse is reported with EXPECT, not ASSERT, because ASSERT cannot be used in
// a function that returns a value. The test then goes on with whatever value the failed parse
// left.
CronSchedule MustParse(const std::string& spec) {
  auto parsed = CronSchedule::Parse(spec);
  EXPECT_FALSE(parsed.err) << spec << ": " << parsed.err.message();
  return parsed.value;
}

// Times are compared as text so that a failing case prints both dates readably, and a missing time
// becomes "none", which the table can expect like a date.
std::string Show(const std::optional<CivilTime>& t) {
  if (!t) return "none";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t->year, t->month, t->day, t->hour, t->minute,
                t->second);
  return buf;
}

using framework_test::Local;

TEST(CronSchedule, NextFireTimes) {
  struct Case {
    const char* spec;
    CivilTime after;
    const char* next;
  } cases[] = {
      {"0/5 * * * * *", {2026, 3, 5, 10, 0, 0}, "2026-03-05 10:00:05"},
      {"0/5 * * * * *", {2026, 3, 5, 10, 0, 3}, "2026-03-05 10:00:05"},
      {"0/5 * * * * *", {2026, 3, 5, 10, 0, 55}, "2026-03-05 10:01:00"},
      {"0/5 * * * * *", {2026, 12, 31, 23, 59, 58}, "2027-01-01 00:00:00"},
      {"0 */1 * * * *", {2026, 3, 5, 10, 0, 0}, "2026-03-05 10:01:00"},
      {"0 */10 * * * *", {2026, 3, 5, 10, 0, 0}, "2026-03-05 10:10:00"},
      {"0 */10 * * * *", {2026, 3, 5, 10, 55, 0}, "2026-03-05 11:00:00"},
      {"0 */7 * * * *", {2026, 3, 5, 10, 56, 0}, "2026-03-05 11:00:00"},
      {"0 */7 * * * *", {2026, 3, 5, 10, 50, 30}, "2026-03-05 10:56:00"},
      {"0 0 1 * * *", {2026, 3, 5, 0, 59, 59}, "2026-03-05 01:00:00"},
      {"0 0 1 * * *", {2026, 3, 5, 1, 0, 0}, "2026-03-06 01:00:00"},
      {"0 0 1 * * *", {2026, 12, 31, 2, 0, 0}, "2027-01-01 01:00:00"},
      {"0 0 1 * * *", {2028, 2, 28, 1, 0, 0}, "2028-02-29 01:00:00"},
      {"10-20/5 * * * * *", {2026, 3, 5, 10, 0, 12}, "2026-03-05 10:00:15"},
      {"10-20/5 * * * * *", {2026, 3, 5, 10, 0, 20}, "2026-03-05 10:01:10"},
      {"7,3,40 * * * * *", {2026, 3, 5, 10, 0, 3}, "2026-03-05 10:00:07"},
      {"0 30 8-9 * * *", {2026, 3, 5, 9, 30, 0}, "2026-03-06 08:30:00"},
      {"0 0 0 1,15 * *", {2026, 3, 5, 0, 0, 0}, "2026-03-15 00:00:00"},
      {"0 0 0 1 jan,JUL *", {2026, 2, 1, 0, 0, 0}, "2026-07-01 00:00:00"},
      {"0 0 0 31 * *", {2026, 4, 1, 0, 0, 0}, "2026-05-31 00:00:00"},
      {"0 0 0 29 2 *", {2026, 3, 1, 0, 0, 0}, "2028-02-29 00:00:00"},
      // Weekdays: 2026-03-07 is a Saturday.
      {"30 15 10 * * MON-FRI", {2026, 3, 7, 0, 0, 0}, "2026-03-09 10:15:30"},
      {"0 0 12 ? * SUN", {2026, 3, 1, 12, 0, 0}, "2026-03-08 12:00:00"},
      {"0 0 0 * * 0", {2026, 3, 5, 0, 0, 0}, "2026-03-08 00:00:00"},
      // Both day fields restricted: either one fires (2026-03-06 is a Friday).
      {"0 0 0 13 * 5", {2026, 3, 1, 0, 0, 0}, "2026-03-06 00:00:00"},
      {"0 0 0 13 * 5", {2026, 3, 6, 0, 0, 0}, "2026-03-13 00:00:00"},
      // One day field a bare "*": the other alone decides.
      {"0 0 0 13 * *", {2026, 3, 1, 0, 0, 0}, "2026-03-13 00:00:00"},
      {"0 0 0 * * 5", {2026, 3, 7, 0, 0, 0}, "2026-03-13 00:00:00"},
      // No such day within five years.
      {"0 0 0 30 2 *", {2026, 3, 1, 0, 0, 0}, "none"},
  };
  for (const auto& c : cases) {
    CronSchedule s = MustParse(c.spec);
    EXPECT_EQ(Show(s.NextAfter(c.after)), c.next) << c.spec << " after " << Show(c.after);
  }
}

TEST(CronSchedule, EveryFiveSecondsFiresAtEachMultipleOfFive) {
  CronSchedule s = MustParse("0/5 * * * * *");
  // Starting one second before the hour makes 10:00:00 the first result, so the twelve results
  // fill minute 0 exactly, from second 0 to second 55.
  CivilTime t{2026, 3, 5, 9, 59, 59};
  std::vector<int> seconds;
  for (int i = 0; i < 12; ++i) {
    auto next = s.NextAfter(t);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->minute, 0);
    seconds.push_back(next->second);
    // Feeding each result back as the next start would stall on one time if NextAfter could return
    // its own argument.
    t = *next;
  }
  EXPECT_EQ(seconds, (std::vector<int>{0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55}));
}

// Fractions of a second count: from 10:00:04.500 the next multiple of five is 10:00:05, but from
// 10:00:05.001 that second has already begun and the answer is 10:00:10.
TEST(CronSchedule, NextInLocalTime) {
  struct Case {
    const char* spec;
    TimePoint after;
    TimePoint next;
  } cases[] = {
      {"0 0 1 * * *", Local(2026, 3, 5, 0, 30, 0), Local(2026, 3, 5, 1, 0, 0)},
      {"0/5 * * * * *", Local(2026, 3, 5, 10, 0, 4) + std::chrono::milliseconds(500), Local(2026, 3, 5, 10, 0, 5)},
      {"0/5 * * * * *", Local(2026, 3, 5, 10, 0, 5) + std::chrono::milliseconds(1), Local(2026, 3, 5, 10, 0, 10)},
      {"0 */2 * * * *", Local(2026, 3, 5, 10, 1, 0), Local(2026, 3, 5, 10, 2, 0)},
  };
  for (const auto& c : cases) {
    auto next = MustParse(c.spec).Next(c.after);
    ASSERT_TRUE(next) << c.spec;
    EXPECT_EQ(*next, c.next) << c.spec;
  }
}

// Where clocks fall back an hour of local time comes twice. Jobs that run
// every hour run through the repeated hour as through any other (the mail
// checks every 5 seconds must not pause for an hour); a job bound to an hour
// of the day runs once that day.
TEST(CronSchedule, NextWhereTheClockFallsBack) {
  const char* saved = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer getenv returned. Afterwards the
  // pointer only tells whether the variable was set at all.
  const std::string before = saved ? saved : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // 2026-10-25: at 03:00 summer time the clock goes back to 02:00.
  const TimePoint last_summer = Local(2026, 10, 25, 1, 59, 55) + std::chrono::hours(1);  // 02:59:55 summer
  struct Case {
    const char* spec;
    TimePoint after;
    // The expected result is elapsed time, not a civil time, because a civil time between 02:00
    // and 03:00 would not tell which pass of the repeated hour was meant.
    std::chrono::seconds later;
  } cases[] = {
      {"0/5 * * * * *", last_summer, std::chrono::seconds(5)},
      {"0/5 * * * * *", last_summer + std::chrono::minutes(10) + std::chrono::seconds(5), std::chrono::seconds(5)},
      {"0 0 * * * *", last_summer + std::chrono::minutes(10), std::chrono::minutes(50) + std::chrono::seconds(5)},
      {"0 */1 * * * *", last_summer, std::chrono::seconds(5)},
      {"0 */2 * * * *", last_summer - std::chrono::minutes(1), std::chrono::seconds(65)},
      {"0 30 2 * * *", last_summer, std::chrono::hours(24) + std::chrono::minutes(30) + std::chrono::seconds(5)},
      {"0 0 1 * * *", last_summer, std::chrono::hours(23) + std::chrono::seconds(5)},
  };
  // The daily 02:30 job has already had its turn at 02:30 summer time. From 02:59:55 it is 5
  // seconds to the second 02:00, 30 minutes to the second 02:30, which is skipped, and 24 hours
  // more to the next day's: 24:30:05. The hourly job asked at the second 02:09:55 fires at 03:00,
  // 50 minutes and 5 seconds later.
  for (const auto& c : cases) {
    auto next = MustParse(c.spec).Next(c.after);
    ASSERT_TRUE(next) << c.spec;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*next - c.after).count(), c.later.count()) << c.spec;
  }
  // The zone belongs to the whole process, and Local in later tests depends on it, so it is put
  // back. A variable that was unset is removed, not set to an empty string.
  if (saved) {
    ::setenv("TZ", before.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The numeric cases sit just outside the limits: 60 for seconds and minutes, 24 for hours, 0 and
// 32 for days, 0 and 13 for months, 7 for weekdays. A "?" is refused in the seconds field although
// NextFireTimes accepts it as day of month.
TEST(CronSchedule, RejectsMalformedSpecs) {
  const char* bad[] = {
      "",
      "* * * * *",
      "* * * * * * *",
      "60 * * * * *",
      "* 60 * * * *",
      "* * 24 * * *",
      "* * * 0 * *",
      "* * * 32 * *",
      "* * * * 0 *",
      "* * * * 13 *",
      "* * * * * 7",
      "*/0 * * * * *",
      "5-1 * * * * *",
      "a * * * * *",
      "-1 * * * * *",
      "1/2/3 * * * * *",
      "1-2-3 * * * * *",
      "1,,2 * * * * *",
      "? * * * * *",
      "* * * * FOO *",
      "0 */x * * * *",
  };
  for (const char* spec : bad) {
    auto parsed = CronSchedule::Parse(spec);
    EXPECT_TRUE(parsed.err) << "accepted: \"" << spec << "\"";
  }
}

// ---- scheduler ----

struct FakeClock {
  std::atomic<TimePoint> now{Local(2026, 3, 5, 10, 0, 1)};
  CronScheduler::Clock fn() {
    return [this] { return now.load(); };
  }
};

// Counts runs and lets a test wait for the n-th.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  // The job points back at this Counter. The tests declare counters after the scheduler, which
  // destroys them first, so each test must call WaitForJobs before it ends.
  CronScheduler::Job job() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu);
      ++runs;
      // Notifying under the lock keeps a thread in WaitFor from returning, and the Counter from
      // being destroyed, while notify_all still uses cv.
      cv.notify_all();
      return ktl::Error();
    };
  }
  // False when the n-th run did not come within a minute.
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is checked before sleeping, so a run that finished before the call counts too.
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return runs >= n; });
  }
  int Runs() {
    std::lock_guard<std::mutex> lock(mu);
    return runs;
  }
};

TEST(CronScheduler, RunsDueJobsByTheirSchedules) {
  FakeClock clock;
  CronScheduler s(clock.fn());
  Counter fast, slow;
  ASSERT_FALSE(s.Add("fast", "0/5 * * * * *", fast.job()));
  ASSERT_FALSE(s.Add("slow", "0 */1 * * * *", slow.job()));
  EXPECT_EQ(s.RunDue(), 0u);  // first times only
  EXPECT_EQ(s.NextRun("fast"), Local(2026, 3, 5, 10, 0, 5));
  EXPECT_EQ(s.NextRun("slow"), Local(2026, 3, 5, 10, 1, 0));

  clock.now = Local(2026, 3, 5, 10, 0, 4);
  EXPECT_EQ(s.RunDue(), 0u);
  clock.now = Local(2026, 3, 5, 10, 0, 5);
  EXPECT_EQ(s.RunDue(), 1u);
  EXPECT_EQ(s.NextRun("fast"), Local(2026, 3, 5, 10, 0, 10));
  clock.now = Local(2026, 3, 5, 10, 1, 0);
  // The fast job was due at 10:00:10 and has passed eleven firing times by 10:01:00, yet it starts
  // once. With the slow job that makes two, and the fast job's total is 2, not 12.
  EXPECT_EQ(s.RunDue(), 2u);
  s.WaitForJobs();
  EXPECT_EQ(fast.Runs(), 2);
  EXPECT_EQ(slow.Runs(), 1);
}

// A clock set back (a wrong date corrected) must not leave the jobs waiting
// for the times they were given under the wrong one; a clock set forward
// fires what became due, once.
TEST(CronScheduler, FollowsTheClockWhenItIsSetBackOrForward) {
  FakeClock clock;
  CronScheduler s(clock.fn());
  Counter fast, daily;
  ASSERT_FALSE(s.Add("fast", "0/5 * * * * *", fast.job()));
  ASSERT_FALSE(s.Add("daily", "0 0 1 * * *", daily.job()));
  clock.now = Local(2027, 3, 5, 10, 0, 1);  // a year ahead
  EXPECT_EQ(s.RunDue(), 0u);
  EXPECT_EQ(s.NextRun("fast"), Local(2027, 3, 5, 10, 0, 5));

  // RunDue starts nothing here but must give new times: fast moves from March 2027 to 10:00:10
  // today, and daily to 01:00 tomorrow.
  clock.now = Local(2026, 3, 5, 10, 0, 6);  // set right again
  EXPECT_EQ(s.RunDue(), 0u);
  EXPECT_EQ(s.NextRun("fast"), Local(2026, 3, 5, 10, 0, 10)) << "the job waits for the wrong year";
  EXPECT_EQ(s.NextRun("daily"), Local(2026, 3, 6, 1, 0, 0));
  clock.now = Local(2026, 3, 5, 10, 0, 10);
  EXPECT_EQ(s.RunDue(), 1u);

  // The daily job missed 01:00 on both the 6th and the 7th but runs once, and its next time is
  // counted from the new clock, on the 8th.
  clock.now = Local(2026, 3, 7, 12, 0, 0);  // two days on: each fires once
  EXPECT_EQ(s.RunDue(), 2u);
  EXPECT_EQ(s.NextRun("daily"), Local(2026, 3, 8, 1, 0, 0));
  s.WaitForJobs();
  EXPECT_EQ(fast.Runs(), 2);
  EXPECT_EQ(daily.Runs(), 1);
}

TEST(CronScheduler, ReplacesByNameRemovesAndRejectsBadSpecs) {
  FakeClock clock;
  CronScheduler s(clock.fn());
  Counter first, second;
  ASSERT_FALSE(s.Add("EmailsTask", "0/5 * * * * *", first.job()));
  // Adding a name again replaces the job without an error. The first counter is also given to
  // ContactsTask, so its final count of 0 shows that neither the replaced nor the removed job ran.
  ASSERT_FALSE(s.Add("EmailsTask", "0/5 * * * * *", second.job()));
  ASSERT_FALSE(s.Add("ContactsTask", "0 */10 * * * *", first.job()));
  // A spec that does not parse makes Add return an error, and the name must not appear in the list
  // below.
  EXPECT_TRUE(s.Add("Broken", "0 */x * * * *", first.job()));
  EXPECT_EQ(s.Names(), (std::vector<std::string>{"ContactsTask", "EmailsTask"}));

  EXPECT_TRUE(s.Remove("ContactsTask"));
  EXPECT_FALSE(s.Remove("ContactsTask"));
  s.RunDue();
  // At 10:10:00 the removed ContactsTask would have been due too, so a count of 1 shows the
  // removal took effect.
  clock.now = Local(2026, 3, 5, 10, 10, 0);
  EXPECT_EQ(s.RunDue(), 1u);
  s.WaitForJobs();
  EXPECT_EQ(first.Runs(), 0);
  EXPECT_EQ(second.Runs(), 1);
}

TEST(CronScheduler, KeepsTheLastErrorOfAJob) {
  FakeClock clock;
  CronScheduler s(clock.fn());
  std::atomic<int> n{0};
  // The first run returns an error and the second throws. Both must end up in LastError, and the
  // exception must not escape from the job's thread, which would terminate the process.
  ASSERT_FALSE(s.Add("job", "* * * * * *", [&n]() -> ktl::Error {
    if (n++ == 0) return ktl::Error("boom");
    throw std::runtime_error("thrown");
  }));
  s.RunDue();
  clock.now = Local(2026, 3, 5, 10, 0, 2);
  s.RunDue();
  s.WaitForJobs();
  EXPECT_EQ(s.LastError("job").message(), "boom");
  clock.now = Local(2026, 3, 5, 10, 0, 3);
  s.RunDue();
  s.WaitForJobs();
  EXPECT_EQ(s.LastError("job").message(), "thrown");
}

TEST(CronScheduler, EachFiringRunsOnItsOwnThreadSoSlowRunsOverlap) {
  FakeClock clock;
  CronScheduler s(clock.fn());
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  ASSERT_FALSE(s.Add("slow", "* * * * * *", [&]() -> ktl::Error {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    // The test releases it; a run left waiting ends on its own.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    return {};
  }));
  s.RunDue();
  clock.now = Local(2026, 3, 5, 10, 0, 2);
  EXPECT_EQ(s.RunDue(), 1u);
  clock.now = Local(2026, 3, 5, 10, 0, 3);
  EXPECT_EQ(s.RunDue(), 1u);
  bool both_inside = false;
  {
    std::unique_lock<std::mutex> lock(mu);
    // Runs never lower the count, and the first one stays in its wait until release is set. A
    // count of 2 therefore means that the second run entered while the first was still inside.
    both_inside = cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside == 2; });
    // Setting the flag under the mutex keeps a run from missing it between checking its predicate
    // and going to sleep.
    release = true;
  }
  cv.notify_all();
  s.WaitForJobs();
  // Checked only after WaitForJobs, because the running jobs use the mutex and flags on this stack
  // frame.
  EXPECT_TRUE(both_inside) << "the second run did not start while the first was still in";
}

TEST(CronScheduler, ThreadFiresWhenTheClockReachesTheTimeAndStopsAndRestarts) {
  FakeClock clock;
  CronScheduler s(clock.fn());
  Counter c;
  ASSERT_FALSE(s.Add("job", "0/5 * * * * *", c.job()));
  s.Start();
  EXPECT_TRUE(s.Running());
  // The first time must be fixed before Start returns. If it were worked out after this move, it
  // would be 10:00:10, and the wait below would fail.
  clock.now = Local(2026, 3, 5, 10, 0, 5);
  s.Wake();
  ASSERT_TRUE(c.WaitFor(1)) << "the job did not run within a minute";
  s.Stop();
  EXPECT_FALSE(s.Running());
  EXPECT_EQ(c.Runs(), 1);

  s.Start();
  clock.now = Local(2026, 3, 5, 10, 0, 10);
  s.Wake();
  ASSERT_TRUE(c.WaitFor(2)) << "the second run did not come within a minute";
  // A registration while running is timed at once.
  Counter later;
  ASSERT_FALSE(s.Add("later", "0 */1 * * * *", later.job()));
  EXPECT_EQ(s.NextRun("later"), Local(2026, 3, 5, 10, 1, 0));
  clock.now = Local(2026, 3, 5, 10, 1, 0);
  s.Wake();
  ASSERT_TRUE(later.WaitFor(1)) << "the restarted scheduler did not run the job within a minute";
  s.Stop();
  s.Stop();  // a second stop is harmless
  // "job" fired at 10:01:00 too; its run must end before the counters go.
  s.WaitForJobs();
}

// The job calls Stop from a thread the scheduler started, so Stop must not wait for running jobs,
// or it would wait for itself. The promise is set after Stop, so the checks below see the finished
// state.
TEST(CronScheduler, AJobMayRemoveEntriesAndStopTheScheduler) {
  FakeClock clock;
  CronScheduler s(clock.fn());
  std::promise<void> done;
  ASSERT_FALSE(s.Add("EmailsTask", "* * * * * *", [] { return ktl::Error(); }));
  ASSERT_FALSE(s.Add("logout", "0/5 * * * * *", [&]() -> ktl::Error {
    s.Remove("EmailsTask");
    s.Stop();
    done.set_value();
    return {};
  }));
  s.Start();
  clock.now = Local(2026, 3, 5, 10, 0, 5);
  s.Wake();
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the job did not run within a minute";
  EXPECT_FALSE(s.Running());
  EXPECT_EQ(s.Names(), (std::vector<std::string>{"logout"}));
}

}  // namespace

namespace {

TEST(CronScheduler, TestsCanReplaceTheProcessWideScheduler) {
  FakeClock clock;
  framework::ReplaceDefaultCronScheduler(std::make_unique<CronScheduler>(clock.fn()));
  Counter c;
  ASSERT_FALSE(framework::DefaultCronScheduler().Add("CheckEmailTask", "0/5 * * * * *", c.job()));
  framework::DefaultCronScheduler().RunDue();
  clock.now = Local(2026, 3, 5, 10, 0, 5);
  EXPECT_EQ(framework::DefaultCronScheduler().RunDue(), 1u);
  framework::DefaultCronScheduler().WaitForJobs();
  EXPECT_EQ(c.Runs(), 1);
  // The fake clock and the counter die with this test, so the process-wide scheduler is exchanged
  // for one that does not refer to them.
  framework::ReplaceDefaultCronScheduler(std::make_unique<CronScheduler>());
}

}  // namespace
