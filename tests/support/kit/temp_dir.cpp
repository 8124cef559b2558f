#include "support/kit/temp_dir.h"

#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace kestrelle_test {

namespace {

constexpr std::string_view kPrefix = "kestrelle-test-";
constexpr size_t kRandomPart = 7;  // "-XXXXXX"

bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The owner of a folder name "kestrelle-test-<tag>-<pid>.<start>-XXXXXX".
std::optional<std::pair<pid_t, uint64_t>> OwnerOf(const std::string& name) {
  if (name.size() <= kPrefix.size() + kRandomPart || name.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  if (name[name.size() - kRandomPart] != '-') return std::nullopt;
  const std::string_view rest = std::string_view(name).substr(0, name.size() - kRandomPart);
  const size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || dash < kPrefix.size()) return std::nullopt;
  const std::string_view mark = rest.substr(dash + 1);
  const size_t dot = mark.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view pid = mark.substr(0, dot), start = mark.substr(dot + 1);
  if (!AllDigits(pid) || !AllDigits(start) || pid.size() > 9) return std::nullopt;
  const long long p = std::stoll(std::string(pid));
  if (p <= 0) return std::nullopt;
  return std::make_pair(static_cast<pid_t>(p), std::stoull(std::string(start)));
}

// This process's mark; read each time, as a forked child is another owner.
std::string OwnMark() {
  const pid_t self = ::getpid();
  return TempOwnerMark(self, ProcessStartTime(self).value_or(0));
}

// Whether the process that made a folder still runs. When its start time
// cannot be read (another user's process, /proc hidden, or the maker could
// not read its own: 0), a live pid is taken to be the maker.
bool OwnerRuns(pid_t pid, uint64_t start) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const auto started = ProcessStartTime(pid);
  return !started || start == 0 || *started == start;
}

void SweepOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)RemoveStaleTempDirs(TempRoot()); });
}

}  // namespace

std::filesystem::path TempRoot() {
  const char* env = std::getenv("TMPDIR");
  return (env != nullptr && *env != '\0') ? std::filesystem::path(env) : std::filesystem::path("/tmp");
}

std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  // /proc/<pid>/stat: "pid (comm) state ppid ...": the name may hold spaces
  // and parentheses, so fields are counted after the last ')'; the start
  // time is field 22.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    const size_t end = std::min(stat.find(' ', at), stat.size());
    if (at >= end) return std::nullopt;
    if (field == 22) {
      const std::string value = stat.substr(at, end - at);
      if (!AllDigits(value)) return std::nullopt;
      return std::stoull(value);
    }
    at = end;
  }
  return std::nullopt;
}

std::string TempOwnerMark(pid_t pid, uint64_t start) { return std::to_string(pid) + "." + std::to_string(start); }

std::vector<std::filesystem::path> RemoveStaleTempDirs(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> removed;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto owner = OwnerOf(it->path().filename().string());
    if (!owner) continue;
    struct stat st = {};
    // Only our own real folders: never a link, nor another user's folder.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (OwnerRuns(owner->first, owner->second)) continue;
    std::error_code removeError;
    std::filesystem::remove_all(it->path(), removeError);
    if (!removeError) removed.push_back(it->path());
  }
  return removed;
}

TempDir::TempDir(const std::string& tag) : TempDir(tag, TempRoot()) {}

TempDir::TempDir(const std::string& tag, const std::filesystem::path& parent) {
  SweepOnce();
  std::string pattern = (parent / (std::string(kPrefix) + tag + "-" + OwnMark() + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  path_ = pattern;
}
TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

std::filesystem::path TempDir::MakeDir(const std::string& name) const {
  auto dir = path_ / name;
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path TempDir::WriteFile(const std::string& name, const std::string& content) const {
  auto file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

}  // namespace kestrelle_test
