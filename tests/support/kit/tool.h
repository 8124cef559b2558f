#pragma once
// Running a command-line tool (gpg, rnp, ...) from a test: no shell, its
// standard streams kept apart, and a bound on how long it may take.
#include <string>
#include <utility>
#include <vector>

namespace kestrelle_test {

// What a finished command answered.
struct ToolResult {
  int Status = -1;     // exit status; -1 when it did not end in time or could not start
  std::string Output;  // standard output
  std::string Errors;  // standard error
};

// Runs `argv` (no shell) with `input` on its standard input and `env` added,
// for at most `seconds`; killed after that.
ToolResult RunTool(const std::vector<std::string>& argv, const std::string& input = "",
                   const std::vector<std::pair<std::string, std::string>>& env = {}, int seconds = 60);

}  // namespace kestrelle_test
