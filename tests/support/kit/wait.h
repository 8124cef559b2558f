#pragma once
// Small helpers most tests need: a whole file as text, a bounded wait for
// something another thread or process does, and a bound on a call that a
// fault would make hang.
//
// Every bound here only detects a hang, and every one is stretched by
// TimeScale(): a sanitizer build runs several times slower and must not fail
// on speed. A test that waits on its own (a future, a condition variable)
// passes its bound through Scaled() for the same reason.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kestrelle_test {

// The factor from KESTRELLE_TEST_TIME_SCALE (a whole number from 1; the
// sanitizer trees set it); 1 when it is unset or not such a number.
int TimeScale();

// `bound` times TimeScale(): what a hang bound of a test is given as.
std::chrono::milliseconds Scaled(std::chrono::milliseconds bound);

// The file's bytes; "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Polls `ready` until it answers true or `bound` has passed; its last answer.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds bound = std::chrono::seconds(10));

// Runs `work` on a thread of its own and waits for it at most `bound`. Work
// that does not end in time fails the running test with `what` (what did not
// happen) and ends the binary at once: its thread cannot be stopped, and the
// locks it holds would hang every case after it. An exception thrown by
// `work` is thrown again here.
void FinishWithin(std::chrono::milliseconds bound, const std::function<void()>& work, const std::string& what);

// A door a test opens for code that waits on it; every wait is bounded.
class Gate {
 public:
  void Open();
  // Whether the door opened within `limit`.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Calls recorded from several threads, in order; waits for a number of them,
// bounded.
class Recorder {
 public:
  void Add(const std::string& call);
  // Whether `n` calls were recorded within `limit`.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<std::string> Calls();
  void Clear();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

}  // namespace kestrelle_test
