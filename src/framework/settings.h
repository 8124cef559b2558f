#pragma once
// The framework's key-value settings: plain strings written at start-up
// (per-user folders, build mode, commit id) and read by key everywhere else.
#include <map>
#include <string>

namespace framework {

void SetSetting(const std::string& key, const std::string& value);
// The stored value, or "" when the key was never set.
std::string GetSetting(const std::string& key);
// Every setting, for diagnostics and tests.
std::map<std::string, std::string> AllSettings();
// Tests only: forget every setting.
void ResetSettings();

}  // namespace framework
