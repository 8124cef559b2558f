#pragma once
// Cron specifications with six fields, seconds first:
//   second minute hour day-of-month month day-of-week
// Each field takes "*", a number, a range "a-b", a step "*/n", "a/n" (from a
// to the field's maximum) or "a-b/n", and comma-separated lists of these.
// Months and weekdays also take their English three-letter names; "?" stands
// for "*" in the two day fields. When both day fields are restricted, a day
// matching either one fires.
//
// The scheduler runs named jobs by their specifications, each firing on a
// thread of its own, and can be stopped and started again.
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace framework {

// A wall-clock time without time zone.
struct CivilTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  bool operator==(const CivilTime&) const = default;
};

class CronSchedule {
 public:
  static ktl::Result<CronSchedule> Parse(const std::string& spec);

  // The first time strictly after `after` that matches; nothing when no time
  // within five years does (for example "0 0 0 30 2 *").
  std::optional<CivilTime> NextAfter(const CivilTime& after) const;
  // The same in local time.
  std::optional<std::chrono::system_clock::time_point> Next(std::chrono::system_clock::time_point after) const;

  bool Matches(const CivilTime& t) const;
  const std::string& Spec() const { return spec_; }

 private:
  bool DayMatches(int year, int month, int day) const;
  std::chrono::system_clock::time_point EarlierInARepeatedHour(std::time_t after,
                                                               std::chrono::system_clock::time_point found) const;

  std::string spec_;
  std::bitset<60> seconds_, minutes_;
  std::bitset<24> hours_;
  std::bitset<32> daysOfMonth_;
  std::bitset<13> months_;
  std::bitset<7> daysOfWeek_;
  bool domStar_ = false, dowStar_ = false;
};

class CronScheduler {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Clock = std::function<TimePoint()>;
  using Job = std::function<ktl::Error()>;

  // clock nullptr: the system clock.
  explicit CronScheduler(Clock clock = nullptr);
  // Stops the scheduler and waits for running jobs.
  ~CronScheduler();
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  // Registers job under name; a registration of the same name is replaced.
  // A running scheduler recomputes its timetable. Fails on a bad spec.
  ktl::Error Add(const std::string& name, const std::string& spec, Job job);
  // False when no job of that name was registered.
  bool Remove(const std::string& name);
  std::vector<std::string> Names() const;
  // When the job fires next (set while the scheduler runs).
  std::optional<TimePoint> NextRun(const std::string& name) const;
  // The error of the job's last finished run, if any.
  ktl::Error LastError(const std::string& name) const;

  // Starts the scheduler's thread; does nothing when it runs already.
  void Start();
  // Stops the thread. Jobs already running finish on their own threads.
  void Stop();
  bool Running() const;

  // Makes the thread look at the clock again (after a test moved it).
  void Wake();
  // Tests: fires, each on its own thread, every job whose time has come by
  // the clock (a job without a time gets its first one now); returns how many fired.
  std::size_t RunDue();
  // Waits for every job run started so far (not for the caller's own).
  void WaitForJobs();

 private:
  struct Entry {
    CronSchedule schedule;
    std::shared_ptr<Job> job;
    std::optional<TimePoint> next;
    ktl::Error lastError;
  };
  struct Run {
    std::thread thread;
    bool done = false;
  };

  TimePoint Now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }
  void Loop();
  std::size_t FireDueLocked(TimePoint now);
  void ReapLocked();

  Clock clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;
  std::list<std::shared_ptr<Run>> runs_;
  std::uint64_t changes_ = 0;
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// The process-wide task scheduler (system clock).
CronScheduler& DefaultCronScheduler();
// Tests: install a scheduler of their own (e.g. with a fake clock) as the
// process-wide one; the previous one is stopped.
void ReplaceDefaultCronScheduler(std::unique_ptr<CronScheduler> scheduler);

}  // namespace framework
