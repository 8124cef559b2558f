#pragma once
// A bounded, stoppable executor for background work that is named by a key
// (an account's folder, say): at most `threads` tasks run at once, at most
// `capacity` wait, and a key already waiting is not queued a second time
// (the waiting task will do the work). Threads start when work arrives, up
// to `threads`, and wait for more until Stop.
//
//   framework::KeyedExecutor fetches(5, 1000);
//   fetches.Submit("folder:12", [] { ... });
//   fetches.Stop();  // drops what waits, waits for what runs
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace framework {

class KeyedExecutor {
 public:
  using Task = std::function<void()>;

  KeyedExecutor(size_t threads, size_t capacity) : maxThreads_(threads ? threads : 1), capacity_(capacity) {}
  ~KeyedExecutor() { Stop(); }
  KeyedExecutor(const KeyedExecutor&) = delete;
  KeyedExecutor& operator=(const KeyedExecutor&) = delete;

  enum class Submitted { Queued, AlreadyQueued, Full, Stopped };
  // Queues the task unless its key waits already, the queue is full or the
  // executor is stopped. A task that throws is logged and the thread goes on.
  Submitted Submit(const std::string& key, Task task);

  // Waits until nothing waits or runs (tests).
  void WaitIdle();
  // Drops the waiting tasks (answers how many) and waits for the running ones.
  // Later Submit calls answer Stopped.
  size_t Stop();

  size_t Waiting() const;

 private:
  void Loop();

  const size_t maxThreads_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::condition_variable work_;
  std::deque<std::pair<std::string, Task>> queue_;
  std::set<std::string> queuedKeys_;
  size_t running_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace framework
