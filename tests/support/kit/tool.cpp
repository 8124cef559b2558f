/*
 * Starts a program with its standard streams tied to files in a temporary folder, polls for its
 * exit until a scaled deadline, then reads the files back. With files in place of pipes, a
 * talkative child cannot block on a full pipe while this side only polls. The folder lives as long
 * as the call, so both outputs are read into the result first.
 */
#include "support/kit/tool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"

extern char** environ;

namespace kestrelle_test {

ToolResult RunTool(const std::vector<std::string>& argv, const std::string& input,
                   const std::vector<std::pair<std::string, std::string>>& env, int seconds) {
  ToolResult result;
  if (argv.empty()) return result;
  TempDir io("tool");
  const std::string in = io.WriteFile("in", input).string(), out = io.File("out"), err = io.File("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The '=' is part of the match, so replacing PATH leaves an entry such as PATH_INFO alone.
    for (const auto& [name, value] : env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) envText.push_back(entry);
  }
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  // These arrays only point into `envText` and `argText`, which must not change until the spawn is
  // done.
  std::vector<char*> envp, args;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText = argv;
  for (auto& a : argText) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.Errors = "cannot start " + argv[0];
    return result;
  }
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(seconds));
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else {
    // Death by a signal is reported the way a shell does: SIGTERM (15) gives 143. After a time-out
    // Status keeps its -1, yet whatever was written is still returned.
    result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  result.Output = ReadFile(out);
  result.Errors = ReadFile(err);
  return result;
}

}  // namespace kestrelle_test
