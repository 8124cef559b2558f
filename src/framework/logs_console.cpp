// Placeholder sink until the rotating log file lands: every line to stdout.
#include <cstdio>

#include "framework/logs.h"

namespace framework::logs {
void Write(Level level, const std::string& line) {
  static const char* marks[] = {"[M]", "[A]", "[C]", "[E]", "[W]", "[N]", "[I]", "[D]"};
  std::fprintf(stdout, "%s %s\n", marks[static_cast<int>(level)], line.c_str());
}
}  // namespace framework::logs
