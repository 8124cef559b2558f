/*
 * Guards one process-wide record with one mutex, held through each read or change.
 */
#include "base/settings.h"

#include <mutex>

namespace base {
namespace {
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
Settings& Store() {
  static Settings store;
  return store;
}
}  // namespace

Settings GetSettings() {
  std::lock_guard<std::mutex> lock(Mu());
  return Store();
}

void UpdateSettings(const std::function<void(Settings&)>& change) {
  std::lock_guard<std::mutex> lock(Mu());
  // The callback must not call back into these functions: the mutex is held and not recursive.
  change(Store());
}

void ResetSettings() {
  std::lock_guard<std::mutex> lock(Mu());
  Store() = Settings{};
}

}  // namespace base
