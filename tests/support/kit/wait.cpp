/*
 * Bounds the waits of tests: polling a condition, running work on a second thread, or sleeping on
 * a condition variable until a flag or a count is reached. The bounds go through one scale factor,
 * so callers pass them unscaled; scaling one beforehand would stretch it twice.
 */
#include "support/kit/wait.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

namespace kestrelle_test {

int TimeScale() {
  // Read once, at the first call; a later change of the variable has no effect. "4" gives 4, while
  // "1.5" stops at the dot and falls back to 1.
  static const int scale = [] {
    const char* text = std::getenv("KESTRELLE_TEST_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // A factor past 100 is a typo, not a slower machine.
    if (*end != '\0' || value < 1 || value > 100) return 1;
    return static_cast<int>(value);
  }();
  return scale;
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds bound) { return bound * TimeScale(); }

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + Scaled(bound);
  while (!ready()) {
    // Asks once more, as the condition may have come true during the last sleep.
    if (std::chrono::steady_clock::now() >= end) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void FinishWithin(std::chrono::milliseconds bound, const std::function<void()>& work, const std::string& what) {
  bound = Scaled(bound);
  // Shared with the thread, which may still be inside set_value() when this function returns.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, work] {
    try {
      work();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }).detach();
  if (finished.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << what << " (waited " << bound.count() << " ms)";
    // _Exit() need not flush stdio, so the failure text could be lost without this.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  finished.get();
}

void Gate::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  open_ = true;
  cv_.notify_all();
}

bool Gate::Wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, Scaled(limit), [&] { return open_; });
}

void Recorder::Add(const std::string& call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(call);
  cv_.notify_all();
}

bool Recorder::WaitFor(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // The count is checked before sleeping, so calls recorded earlier satisfy the wait at once.
  return cv_.wait_for(lock, Scaled(limit), [&] { return calls_.size() >= n; });
}

std::vector<std::string> Recorder::Calls() {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

void Recorder::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

}  // namespace kestrelle_test
