// The keyed executor: its bound on running tasks, its queue bound, a key
// queued once, and a stop that drops what waits.
#include "framework/keyed_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// Holds every task that enters until Open.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mu_);
    ++inside_;
    maxInside_ = std::max(maxInside_, inside_);
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    --inside_;
  }
  void WaitInside(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int MaxInside() {
    std::lock_guard<std::mutex> lock(mu_);
    return maxInside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0, maxInside_ = 0;
  bool open_ = false;
};

using Submitted = framework::KeyedExecutor::Submitted;

TEST(KeyedExecutorTest, BoundsRunningAndWaitingAndQueuesAKeyOnce) {
  framework::KeyedExecutor executor(2, 3);
  Gate gate;
  std::atomic<int> ran{0};
  auto task = [&] {
    gate.Enter();
    ++ran;
  };
  EXPECT_EQ(executor.Submit("a", task), Submitted::Queued);
  EXPECT_EQ(executor.Submit("b", task), Submitted::Queued);
  gate.WaitInside(2);  // both threads busy
  EXPECT_EQ(executor.Submit("c", task), Submitted::Queued);
  EXPECT_EQ(executor.Submit("c", task), Submitted::AlreadyQueued);
  // A key that is running (not waiting) may be queued again.
  EXPECT_EQ(executor.Submit("a", task), Submitted::Queued);
  EXPECT_EQ(executor.Submit("d", task), Submitted::Queued);
  EXPECT_EQ(executor.Submit("e", task), Submitted::Full);
  EXPECT_EQ(executor.Waiting(), 3u);
  gate.Open();
  executor.WaitIdle();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(gate.MaxInside(), 2);
}

TEST(KeyedExecutorTest, StopDropsWaitingTasksAndSurvivesThrowingOnes) {
  framework::KeyedExecutor executor(1, 10);
  Gate gate;
  std::atomic<int> ran{0};
  EXPECT_EQ(executor.Submit("throws", [] { throw std::runtime_error("boom"); }), Submitted::Queued);
  executor.WaitIdle();
  EXPECT_EQ(executor.Submit("held", [&] { gate.Enter(); ++ran; }), Submitted::Queued);
  gate.WaitInside(1);
  EXPECT_EQ(executor.Submit("w1", [&] { ++ran; }), Submitted::Queued);
  EXPECT_EQ(executor.Submit("w2", [&] { ++ran; }), Submitted::Queued);
  // The held task cannot finish until the gate opens, so only Stop can
  // empty the queue; the gate opens once it has.
  size_t dropped = 0;
  std::thread stopper([&] { dropped = executor.Stop(); });
  while (executor.Waiting() != 0) std::this_thread::yield();
  gate.Open();
  stopper.join();
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(executor.Submit("late", [&] { ++ran; }), Submitted::Stopped);
}

}  // namespace
