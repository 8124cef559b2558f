/*
 * Runs keyed background tasks on threads started on demand. Submit queues a task and may add a
 * worker; workers repeat Loop, taking the oldest task and running it unlocked. One mutex guards
 * the queue, its key set, the running count and the stop flag.
 */
#include "framework/keyed_executor.h"

#include <exception>

#include "base/logs.h"

namespace framework {

KeyedExecutor::Submitted KeyedExecutor::Submit(const std::string& key, Task task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return Submitted::Stopped;
  if (queuedKeys_.count(key)) return Submitted::AlreadyQueued;
  if (queue_.size() >= capacity_) return Submitted::Full;
  // Queued before the worker count is checked, so this task counts: two workers, both busy, give 2
  // < 2 + 1 and a third starts if the limit allows.
  queue_.emplace_back(key, std::move(task));
  queuedKeys_.insert(key);
  // A new thread only while every one there has work.
  if (workers_.size() < maxThreads_ && workers_.size() < running_ + queue_.size())
    workers_.emplace_back([this] { Loop(); });
  work_.notify_one();
  return Submitted::Queued;
}

void KeyedExecutor::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    if (stopped_) break;
    auto [key, task] = std::move(queue_.front());
    queue_.pop_front();
    // Freed before the task runs, so a Submit made during the run queues the key again.
    queuedKeys_.erase(key);
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      base::logs::Error("background task", key, "failed:", e.what());
    } catch (...) {
      base::logs::Error("background task", key, "failed");
    }
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

void KeyedExecutor::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return stopped_ || (queue_.empty() && running_ == 0); });
}

size_t KeyedExecutor::Stop() {
  std::vector<std::thread> workers;
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    dropped = queue_.size();
    queue_.clear();
    queuedKeys_.clear();
    // Taken out so the joins run without mu_, which a finishing worker must lock again.
    workers.swap(workers_);
  }
  work_.notify_all();
  idle_.notify_all();
  for (auto& w : workers)
    if (w.joinable()) w.join();
  return dropped;
}

size_t KeyedExecutor::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

}  // namespace framework
