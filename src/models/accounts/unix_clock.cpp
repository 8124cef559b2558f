/*
 * Supplies the current time from a replaceable function, falling back to the system clock when
 * none is set; a mutex guards the shared pointer to it.
 */
#include "models/accounts/unix_clock.h"

#include <ctime>
#include <memory>
#include <mutex>

namespace models {
namespace {
std::mutex& ClockMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const std::function<int64_t()>>& Clock() {
  static std::shared_ptr<const std::function<int64_t()>> clock;
  return clock;
}
}  // namespace

int64_t NowUnix() {
  std::shared_ptr<const std::function<int64_t()>> clock;
  {
    // The lock covers just the pointer copy. The copy keeps the function alive if it is replaced
    // during the call, and calling it unlocked lets it use SetUnixClockForTesting without
    // deadlock.
    std::lock_guard<std::mutex> lock(ClockMu());
    clock = Clock();
  }
  if (clock && *clock) return (*clock)();
  return static_cast<int64_t>(std::time(nullptr));
}

void SetUnixClockForTesting(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> lock(ClockMu());
  Clock() = clock ? std::make_shared<const std::function<int64_t()>>(std::move(clock)) : nullptr;
}

}  // namespace models
