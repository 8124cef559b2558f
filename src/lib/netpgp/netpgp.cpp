#include "lib/netpgp/netpgp.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/fd.h"
#include "base/logs.h"
#include "platform/paths.h"

extern char** environ;

namespace netpgp {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxOutput = 1 << 20;      // what is kept of the tool's output
constexpr size_t kMaxKeyFile = 1 << 20;     // an armored secret key is far smaller
constexpr std::chrono::milliseconds kToolTimeout = std::chrono::seconds(60);

std::mutex& DirMu() {
  static std::mutex mu;
  return mu;
}
std::string& DirOverride() {
  static std::string dir;
  return dir;
}

std::atomic<int64_t>& TimeoutOverrideMs() {
  static std::atomic<int64_t> ms{0};
  return ms;
}

std::chrono::milliseconds ToolTimeout() {
  const int64_t ms = TimeoutOverrideMs().load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kToolTimeout;
}

std::string TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::string(dir) : std::string("/tmp");
}

// The diagnostic line: the tool and its arguments, a passphrase given on the
// command line masked.
std::string CommandLine(const std::string& tool, const std::vector<std::string>& args) {
  std::string line = tool;
  bool maskNext = false;
  for (const auto& a : args) {
    line += " " + (maskNext ? std::string("********") : a);
    maskNext = a == "--passphrase";
  }
  return line;
}

void ReportFailure(const std::string& text) {
  base::logs::Console(text);
  std::fprintf(stderr, "%s\n", text.c_str());
}

// The temporary file of one export, removed when the export ends.
class KeyFile {
 public:
  KeyFile() {
    for (int attempt = 0; attempt < 8 && !fd_.ok(); ++attempt) {
      uint64_t n = 0;
      if (getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) n = static_cast<uint64_t>(::getpid()) + attempt;
      path_ = (fs::path(TempFolder()) / ("priv_key.asc" + std::to_string(n))).string();
      fd_.Reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd_.ok() && errno != EEXIST) break;
    }
    if (!fd_.ok()) {
      error_ = std::string("open ") + path_ + ": " + std::strerror(errno);
      path_.clear();
    }
  }
  ~KeyFile() {
    fd_.Reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;

  bool ok() const { return fd_.ok(); }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

  // What the tool wrote into the file (read through the path, which the
  // tool may have replaced), within the bound.
  ktl::Result<std::string> Read() const {
    base::Fd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return ktl::Error(std::string("open ") + path_ + ": " + std::strerror(errno));
    std::string out;
    char buf[8192];
    while (true) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > kMaxKeyFile) return ktl::Error("read " + path_ + ": the exported key is too large");
    }
    return out;
  }

 private:
  std::string path_;
  std::string error_;
  base::Fd fd_;
};

}  // namespace

std::string ToolDir() {
  std::lock_guard<std::mutex> lock(DirMu());
  return DirOverride().empty() ? platform::ExecutableDir() : DirOverride();
}

void SetToolDirForTesting(const std::string& dir) {
  std::lock_guard<std::mutex> lock(DirMu());
  DirOverride() = dir;
}

void SetToolTimeoutForTesting(std::chrono::milliseconds timeout) { TimeoutOverrideMs() = timeout.count(); }

ktl::Result<std::string> ExecuteCommand(const std::vector<std::string>& args, const std::string& input) {
  const std::string tool = (fs::path(ToolDir()) / kToolName).string();
  std::fprintf(stderr, "%s\n", CommandLine(tool, args).c_str());

  // One socket pair for standard input (written with MSG_NOSIGNAL, so a tool
  // that exits early cannot raise SIGPIPE here) and one pipe for both outputs.
  int inPair[2], outPair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0) {
    ReportFailure(std::string("socketpair: ") + std::strerror(errno));
    return ktl::Error("");
  }
  base::Fd in[2] = {base::Fd(inPair[0]), base::Fd(inPair[1])};
  if (::pipe2(outPair, O_CLOEXEC) != 0) {
    ReportFailure(std::string("pipe: ") + std::strerror(errno));
    return ktl::Error("");
  }
  base::Fd out[2] = {base::Fd(outPair[0]), base::Fd(outPair[1])};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[1].get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out[1].get(), 1);
  posix_spawn_file_actions_adddup2(&actions, out[1].get(), 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The tool's ends are the tool's: closed here, so its exit ends our reads.
  in[1].Reset();
  out[1].Reset();
  if (rc != 0) {
    ReportFailure("fork/exec " + tool + ": " + std::strerror(rc));
    return ktl::Error("");
  }

  // Input, output and the tool's end share one deadline: a tool that never
  // reads its input, never closes its output or never exits is killed then.
  const auto deadline = std::chrono::steady_clock::now() + ToolTimeout();
  auto msLeft = [&deadline] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  };
  base::Fd& inputEnd = in[0];
  ::fcntl(inputEnd.get(), F_SETFL, ::fcntl(inputEnd.get(), F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  auto closeInput = [&inputEnd] { inputEnd.Reset(); };
  if (input.empty()) closeInput();

  std::string output;
  bool outputOpen = true;
  bool timedOut = false;
  while (outputOpen || inputEnd.ok()) {
    const auto left = msLeft();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd fds[2];
    nfds_t n = 0;
    int outSlot = -1, inSlot = -1;
    if (outputOpen) {
      fds[n] = {out[0].get(), POLLIN, 0};
      outSlot = static_cast<int>(n++);
    }
    if (inputEnd.ok()) {
      fds[n] = {inputEnd.get(), POLLOUT, 0};
      inSlot = static_cast<int>(n++);
    }
    int ready = ::poll(fds, n, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    if (inSlot >= 0 && fds[inSlot].revents != 0) {
      ssize_t w = ::send(inputEnd.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (w > 0) sent += static_cast<size_t>(w);
      // A tool that stops reading (or has gone) gets no more; it will say so.
      if ((w < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) || sent == input.size()) closeInput();
    }
    if (outSlot >= 0 && fds[outSlot].revents != 0) {
      char buf[4096];
      ssize_t r = ::read(out[0].get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        outputOpen = false;
        continue;
      }
      if (output.size() < kMaxOutput) output.append(buf, std::min(static_cast<size_t>(r), kMaxOutput - output.size()));
    }
  }
  closeInput();
  out[0].Reset();

  int status = 0;
  bool ended = false;
  while (!timedOut) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      ended = true;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    const auto left = msLeft();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    ::poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left, 10)));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timedOut) {
    ReportFailure(tool + ": no answer within " + std::to_string(ToolTimeout().count()) + " ms");
    return ktl::Error(output);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ReportFailure(WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                    : "signal: " + std::to_string(WTERMSIG(status)));
    return ktl::Error(output);
  }
  return output;
}

std::string InvalidPassphraseText(const std::string& output) {
  const std::string marker = kInvalidPassphrase;
  size_t at = output.find(marker);
  if (at == std::string::npos) return output;
  std::string piece = output.substr(at + marker.size());
  size_t again = piece.find(marker);
  if (again != std::string::npos) piece.resize(again);
  size_t crlf = piece.find("\r\n");
  if (crlf != std::string::npos) piece.resize(crlf);
  while (!piece.empty() && (piece.front() == '\r' || piece.front() == '\n')) piece.erase(piece.begin());
  while (!piece.empty() && (piece.back() == '\r' || piece.back() == '\n')) piece.pop_back();
  return marker + piece;
}

ktl::Result<std::string> GetPrivateKeyContent(const std::string& keyId, const std::string& passphrase) {
  KeyFile file;
  if (!file.ok()) {
    std::fprintf(stderr, "%s\n", file.error().c_str());
    return ktl::Error(file.error());
  }
  auto run = ExecuteCommand(
      {"--export-secret-key", "--keyid", keyId, kPassphraseStdinFlag, "--armor", "--output", file.path()}, passphrase);
  if (!run.ok()) {
    if (run.err.message().find(kInvalidPassphrase) != std::string::npos)
      return ktl::Error(ktl::ErrorKind::BadPassphrase, InvalidPassphraseText(run.err.message()));
    return run.err;
  }
  return file.Read();
}

}  // namespace netpgp
