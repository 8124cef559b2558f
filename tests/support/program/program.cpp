/*
 * Runs the staged executable as a child process and observes it through its console file, its log
 * and its process id. Start forks and execs, WaitFor polls, and Stop or Kill ends the child and
 * reaps it. pid_ ties them together: it is above 0 from a successful fork until the child is
 * reaped, and 0 otherwise. log_offset_ is measured before the fork, so it separates this run's log
 * text from that of earlier runs.
 */
#include "support/program/program.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace kestrelle_test {
namespace {

// A file that does not exist yet reads as "", so the waits can poll before the program has created
// it.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. Answers 0 when
// a call fails.
uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string ProgramExecutable() { return std::string(KESTRELLE_STAGE_DIR) + "/bin/kestrelle"; }

Program::Program(const std::string& tag) : home_(tag) {}

Program::~Program() {
  // home_ is destroyed after this body, so the child has ended before its folder goes.
  if (pid_ > 0) Stop();
}

std::string Program::Console() const { return ReadAll(home_ / "console.txt"); }
std::string Program::LogText() const { return ReadAll(Log()); }

// With an offset of 500, a log of 620 bytes gives its last 120; a log of 80 bytes is shorter than
// the offset and is given whole.
std::string Program::LogSinceStart() const {
  std::string all = LogText();
  // A file rotated at this start is all new.
  return all.size() >= log_offset_ ? all.substr(log_offset_) : all;
}

bool Program::Start(const std::string& port, const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string exe = ProgramExecutable();
  if (!std::filesystem::exists(exe)) return false;
  const std::string home = home_.str();
  const std::string out = home + "/console.txt";
  // The program's temporary files stay in its home.
  const std::string tmp = home_.MakeDir("tmp").string();
  // What an earlier run in this home left must not pass for this start.
  std::error_code ec;
  std::filesystem::remove(out, ec);
  log_offset_ = std::filesystem::exists(Log(), ec) ? std::filesystem::file_size(Log(), ec) : 0;
  pid_ = ::fork();
  if (pid_ < 0) {
    pid_ = 0;
    return false;
  }
  // The child never returns from here: it becomes the program or leaves through _exit, which skips
  // the exit handlers and buffers copied from the test process.
  if (pid_ == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("KESTRELLE_SECRET_STORE", "file", 1);
    ::setenv("KESTRELLE_HTTP_PORT", port.c_str(), 1);
    // The tray opens the interface by itself once it is served: not in a
    // test; nor does the update check reach the real feed.
    ::setenv("KESTRELLE_OPENER", "true", 1);
    ::setenv("KESTRELLE_UPDATE_FEED_URL", "https://127.0.0.1:1/update.xml", 1);
    // Set last and with overwrite on, so an entry of `env` replaces a default above.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    // Both outputs into one file, each write at its end.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    // dup2 leaves close-on-exec off on the copies, so the program keeps 1 and 2.
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Says only that the fork worked; a failed exec shows later as status 127 from Stop.
  return true;
}

bool Program::WaitFor(const std::function<bool()>& ready) const {
  for (int i = 0; i < 2400; ++i) {  // a minute: only a hang fails it
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

bool Program::WaitForStartUp() const {
  return WaitFor([&] {
    // The two texts land in different files, so both are read again on each turn. A refused port
    // also counts as started.
    const std::string console = Console();
    return LogSinceStart().find("OS:") != std::string::npos &&
           (console.find("Kestrelle: http://") != std::string::npos ||
            console.find("Kestrelle: cannot listen") != std::string::npos);
  });
}

int Program::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 2400; ++i) {
    // WNOHANG keeps the wait bounded, so a hanging child still reaches the SIGKILL below.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      // An exit code passes through as it is; a child ended by SIGTERM (15) gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
  return -1;
}

void Program::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
}

}  // namespace kestrelle_test
