#include "platform/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

std::mutex g_mu;
std::vector<std::string> g_command;

// The program's path as execv needs it: names without a "/" are looked up
// in $PATH here, before the fork, where allocating is still allowed.
std::string ResolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = end > start ? dirs.substr(start, end - start) : std::string(1, '.');
    start = end + 1;
    candidate += '/';
    candidate += name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Runs in the grandchild, between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecOpener(const char* program, char* const argv[]) {
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  // The server's listening socket and open files must not live on in the
  // browser the opener may start.
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(program, argv);
  ::_exit(127);
}

}  // namespace

std::vector<std::string> OpenerCommand() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_command.empty()) return g_command;
  }
  if (const char* env = std::getenv("KESTRELLE_OPENER"); env && *env) return {env};
  return {"xdg-open"};
}

void SetOpenerCommand(std::vector<std::string> command) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_command = std::move(command);
}

ktl::Error OpenUrl(const std::string& url) {
  // The opener, or a browser put in its place, would read this as an option
  // of its own; no address begins so.
  if (!url.empty() && url.front() == '-') {
    return ktl::Error(ktl::ErrorKind::BadInput, "an address must not begin with \"-\"");
  }
  std::vector<std::string> args = OpenerCommand();
  const std::string program = ResolveProgram(args.front());
  if (program.empty()) {
    std::string message = args.front();
    message.append(": not found");
    return ktl::Error(ktl::ErrorKind::NotFound, message);
  }
  args.push_back(url);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Fork twice: the intermediate child starts the opener and leaves at once,
  // so the opener is adopted by init and this process never has to wait for
  // a browser that may run for hours.
  pid_t child = ::fork();
  if (child < 0) return ktl::Error(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    pid_t opener = ::fork();
    if (opener == 0) ExecOpener(program.c_str(), argv.data());
    ::_exit(opener < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return ktl::Error("the opener could not be started");
  return {};
}

}  // namespace platform
