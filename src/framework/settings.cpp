/*
 * Keeps one process-wide string map behind one mutex, which each public function holds for its
 * whole body; reads hand out copies.
 */
#include "framework/settings.h"

#include <mutex>

namespace framework {
namespace {
// Built on first use, so static initializers in other files can already store settings.
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
// Call only with Mu() held.
std::map<std::string, std::string>& Store() {
  static std::map<std::string, std::string> store;
  return store;
}
}  // namespace

void SetSetting(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(Mu());
  Store()[key] = value;
}

std::string GetSetting(const std::string& key) {
  std::lock_guard<std::mutex> lock(Mu());
  // Unlike operator[], find adds no empty entry for an unknown key.
  auto it = Store().find(key);
  return it == Store().end() ? std::string() : it->second;
}

std::map<std::string, std::string> AllSettings() {
  std::lock_guard<std::mutex> lock(Mu());
  return Store();
}

void ResetSettings() {
  std::lock_guard<std::mutex> lock(Mu());
  Store().clear();
}

}  // namespace framework
