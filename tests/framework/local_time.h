#pragma once
// A wall-clock moment in the local time zone, for tests that drive clocks.
#include <chrono>
#include <ctime>

namespace framework_test {

using TimePoint = std::chrono::system_clock::time_point;

inline TimePoint Local(int y, int mo, int d, int h = 12, int mi = 0, int s = 0, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

}  // namespace framework_test
