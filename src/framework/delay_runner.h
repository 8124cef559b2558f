#pragma once
// Runs "wait, then act" work: each task is queued with a delay and run on the
// runner's thread once its time has come, earliest first (equal times in the
// order queued). Tasks should be short; long work belongs on a channel worker.
//
// The clock is replaceable and the thread optional, so tests can queue work,
// move their clock and run what is due (RunDue) or everything (Drain) on
// their own thread, without sleeping.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace framework {

class DelayRunner {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;
  using Task = std::function<void()>;

  // clock nullptr: the steady clock. startThread false: nothing runs until the
  // owner calls RunDue or Drain.
  explicit DelayRunner(Clock clock = nullptr, bool startThread = true);
  ~DelayRunner();
  DelayRunner(const DelayRunner&) = delete;
  DelayRunner& operator=(const DelayRunner&) = delete;

  // Queues task to run once delay has passed. The name shows in the log when
  // the task throws. A task queued with a group can be dropped by Cancel
  // while it waits (the work one sign-in queued, for instance). False after
  // Stop (the task is dropped).
  bool After(std::chrono::milliseconds delay, Task task, std::string name = "", std::string group = "");

  // Drops the queued tasks of `group` that have not started and returns
  // their number; a task of the group already running goes on to its end.
  // An empty group drops nothing.
  std::size_t Cancel(const std::string& group);

  // Tasks queued and not yet started.
  std::size_t Pending() const;

  // Runs, on the caller's thread, every queued task whose time has come by
  // the clock, earliest first; returns how many ran.
  std::size_t RunDue();
  // Runs, on the caller's thread, every queued task regardless of its time,
  // earliest first, including tasks queued meanwhile; returns how many ran.
  std::size_t Drain();

  // Makes the thread look at the clock again (after a test moved it).
  void Wake();

  // Stops the thread after the task it is running, drops the tasks still
  // queued and returns their number. Later After calls fail.
  std::size_t Stop();
  bool Stopped() const;

 private:
  struct Entry {
    std::string name;
    Task task;
    std::string group;
  };
  using Key = std::pair<TimePoint, std::uint64_t>;

  TimePoint Now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  void Loop();
  static void RunOne(const Entry& entry);

  Clock clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Entry> queue_;
  std::uint64_t seq_ = 0;
  bool stopped_ = false;
  bool woken_ = false;
  std::thread thread_;
};

// The process-wide runner for "wait, then act" work.
DelayRunner& DefaultDelayRunner();
// Tests: install a runner of their own (e.g. without a thread and with a fake
// clock) as the process-wide one; the previous one is stopped.
void ReplaceDefaultDelayRunner(std::unique_ptr<DelayRunner> runner);

}  // namespace framework
