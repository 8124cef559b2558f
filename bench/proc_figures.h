#pragma once
// Figures every benchmark reads the same way, with nothing of the program or
// of the test harnesses behind them: a process's memory from /proc and the
// median of the rounds.
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace proc_figures {

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"; a trailing ':' is
// accepted), of this process when `pid` is 0; -1 when it cannot be read.
inline long StatusKiB(const char* field, pid_t pid = 0) {
  std::string prefix = field;
  if (prefix.empty() || prefix.back() != ':') prefix += ':';
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

// Starts the process's VmHWM again from its present resident size.
inline void ResetPeak(pid_t pid = 0) {
  std::ofstream(pid == 0 ? std::string("/proc/self/clear_refs") : "/proc/" + std::to_string(pid) + "/clear_refs")
      << "5";
}

// The middle value (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace proc_figures
