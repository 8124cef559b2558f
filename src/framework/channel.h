#pragma once
// A bounded, closable channel between threads. Send waits while the channel
// is full, Receive while it is empty; Close wakes everyone: later sends fail,
// receivers still get what was queued and then nothing.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace framework {

template <typename T>
class Channel {
 public:
  // A capacity below 1 is taken as 1: every send needs room for its value.
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room, then queues the value. False (value dropped) once closed.
  bool Send(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    notFull_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Waits at most `wait` for room, then queues the value. False (value
  // dropped) when the wait ran out or the channel is closed.
  template <typename Rep, typename Period>
  bool SendFor(T value, std::chrono::duration<Rep, Period> wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!notFull_.wait_for(lock, wait, [this] { return closed_ || items_.size() < capacity_; })) return false;
    if (closed_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Queues the value only if there is room now. On false the value is left
  // untouched (an rvalue is moved from only when queued).
  template <typename U>
  bool TrySend(U&& value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::forward<U>(value));
    notEmpty_.notify_one();
    return true;
  }

  // Waits for a value; nothing once the channel is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    notEmpty_.wait(lock, [this] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // A value if one is queued now.
  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> lock(mu_);
    return PopLocked();
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    notFull_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace framework
