#include "framework/delay_runner.h"

#include <exception>
#include <vector>

#include "base/logs.h"

namespace framework {

DelayRunner::DelayRunner(Clock clock, bool startThread) : clock_(std::move(clock)) {
  if (startThread) thread_ = std::thread([this] { Loop(); });
}

DelayRunner::~DelayRunner() { Stop(); }

bool DelayRunner::After(std::chrono::milliseconds delay, Task task, std::string name, std::string group) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return false;
    queue_.emplace(Key{Now() + delay, seq_++}, Entry{std::move(name), std::move(task), std::move(group)});
  }
  cv_.notify_all();
  return true;
}

std::size_t DelayRunner::Cancel(const std::string& group) {
  if (group.empty()) return 0;
  std::size_t dropped = 0;
  // The tasks are destroyed outside the lock: a task's captures may run code
  // of their own when they go.
  std::vector<Entry> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->second.group == group) {
        gone.push_back(std::move(it->second));
        it = queue_.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
  }
  // The loop may be waiting for a task that is gone now.
  cv_.notify_all();
  return dropped;
}

std::size_t DelayRunner::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void DelayRunner::RunOne(const Entry& entry) {
  try {
    entry.task();
  } catch (const std::exception& e) {
    base::logs::Error("delayed task", entry.name, "failed:", e.what());
  } catch (...) {
    base::logs::Error("delayed task", entry.name, "failed");
  }
}

std::size_t DelayRunner::RunDue() {
  std::size_t ran = 0;
  for (;;) {
    Entry entry;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty() || queue_.begin()->first.first > Now()) break;
      entry = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
    }
    RunOne(entry);
    ++ran;
  }
  return ran;
}

std::size_t DelayRunner::Drain() {
  std::size_t ran = 0;
  for (;;) {
    Entry entry;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty()) break;
      entry = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
    }
    RunOne(entry);
    ++ran;
  }
  return ran;
}

void DelayRunner::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

std::size_t DelayRunner::Stop() {
  std::size_t dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    dropped = queue_.size();
    queue_.clear();
  }
  cv_.notify_all();
  // Stop from one of our own tasks: the loop ends when the task returns and
  // the destructor joins it.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return dropped;
}

bool DelayRunner::Stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

void DelayRunner::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopped_) {
    woken_ = false;
    if (queue_.empty()) {
      cv_.wait(lock, [this] { return stopped_ || woken_ || !queue_.empty(); });
      continue;
    }
    auto first = queue_.begin();
    TimePoint now = Now();
    if (first->first.first <= now) {
      Entry entry = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      RunOne(entry);
      lock.lock();
      continue;
    }
    // Wait on real time for the clock's distance to the first task; a task
    // queued earlier, Wake or Stop ends the wait sooner.
    auto due = first->first;
    cv_.wait_for(lock, due.first - now, [this, due] {
      return stopped_ || woken_ || (!queue_.empty() && queue_.begin()->first < due);
    });
  }
}

namespace {
std::mutex g_defaultMu;
// Never destroyed: threads may use them until exit. Replaced runners are
// stopped and kept, since a caller may still hold a reference.
DelayRunner* g_default = nullptr;
std::vector<DelayRunner*>* g_retired = new std::vector<DelayRunner*>;
}  // namespace

DelayRunner& DefaultDelayRunner() {
  std::lock_guard<std::mutex> lock(g_defaultMu);
  if (!g_default) g_default = new DelayRunner();
  return *g_default;
}

void ReplaceDefaultDelayRunner(std::unique_ptr<DelayRunner> runner) {
  DelayRunner* old;
  {
    std::lock_guard<std::mutex> lock(g_defaultMu);
    old = g_default;
    g_default = runner.release();
    if (old) g_retired->push_back(old);
  }
  if (old) old->Stop();
}

}  // namespace framework
