#pragma once
// Small helpers most tests need: a whole file as text, and a bounded wait
// for something another thread or process does.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace kestrelle_test {

// The file's bytes; "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Polls `ready` until it answers true or `bound` has passed; its last answer.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace kestrelle_test
