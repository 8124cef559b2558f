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

bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

constexpr std::string_view kOwnerSuffix = ".owner";

// The owner written in a folder's mark file: "<pid>.<start>".
std::optional<std::pair<pid_t, uint64_t>> OwnerOf(const std::string& mark) {
  const size_t dot = mark.find('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string pid = mark.substr(0, dot), start = mark.substr(dot + 1);
  if (!AllDigits(pid) || !AllDigits(start) || pid.size() > 9) return std::nullopt;
  const long long p = std::stoll(pid);
  if (p <= 0) return std::nullopt;
  return std::make_pair(static_cast<pid_t>(p), std::stoull(start));
}

// A regular file or a real folder (never a link) of this user.
bool OwnEntry(const std::filesystem::path& path, bool folder) {
  struct stat st = {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  return folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

std::filesystem::path MarkFileOf(const std::filesystem::path& folder) {
  return folder.string() + std::string(kOwnerSuffix);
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
  std::vector<std::filesystem::path> marks;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= kPrefix.size() + kOwnerSuffix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
        name.compare(name.size() - kOwnerSuffix.size(), kOwnerSuffix.size(), kOwnerSuffix) != 0)
      continue;
    marks.push_back(it->path());
  }
  for (const auto& mark : marks) {
    if (!OwnEntry(mark, false)) continue;
    std::ifstream in(mark);
    std::string text;
    std::getline(in, text);
    const auto owner = OwnerOf(text);
    if (!owner || OwnerRuns(owner->first, owner->second)) continue;
    const std::string markName = mark.string();
    const std::filesystem::path folder = markName.substr(0, markName.size() - kOwnerSuffix.size());
    std::error_code removeError;
    if (OwnEntry(folder, true)) {
      std::filesystem::remove_all(folder, removeError);
      if (removeError) continue;
      removed.push_back(folder);
    }
    std::filesystem::remove(mark, removeError);
  }
  return removed;
}

TempDir::TempDir(const std::string& tag) : TempDir(tag, TempRoot()) {}

TempDir::TempDir(const std::string& tag, const std::filesystem::path& parent) {
  SweepOnce();
  std::string pattern = (parent / (std::string(kPrefix) + tag + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  path_ = pattern;
  // The owner goes in a file beside the folder, not in its name: paths of
  // Unix sockets deep inside nested folders must stay under the kernel's
  // 108 bytes.
  std::ofstream(MarkFileOf(path_)) << OwnMark() << "\n";
}
TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  std::filesystem::remove(MarkFileOf(path_), ec);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    std::error_code ec;
    if (!path_.empty()) {
      std::filesystem::remove_all(path_, ec);
      std::filesystem::remove(MarkFileOf(path_), ec);
    }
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
