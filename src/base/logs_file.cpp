// The log writer: formats each line itself and appends it to ktl.log, rotating
// by size and by day. One mutex serialises rotation and writing; every write
// is an append, so a reader-writer split would buy nothing. The rotation
// callback never runs under that mutex.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/logs.h"

namespace base::logs {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

struct LocalDay {
  int year = 0, month = 0, day = 0;
  bool operator==(const LocalDay&) const = default;
};

std::tm LocalTm(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

LocalDay DayOf(TimePoint t) {
  std::tm tm = LocalTm(t);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

LocalDay DayOfEpochSeconds(std::time_t secs) {
  return DayOf(std::chrono::system_clock::from_time_t(secs));
}

std::string DayText(const LocalDay& d) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

std::string FormatLine(TimePoint t, Level level, const std::string& message) {
  std::tm tm = LocalTm(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%03d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  std::string line(stamp);
  line += LevelMark(level);
  line += message;
  line += '\n';
  return line;
}

// Go-style quoting of a file name for error reports.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool WriteAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

struct Writer {
  std::mutex mu;
  Clock clock;
  FileOptions options;
  std::function<std::string()> onRotate;
  std::string dir;
  std::string path;
  base::Fd fd;
  std::uintmax_t size = 0;
  LocalDay openDay;

  // The midnight timer.
  std::mutex timerMu;
  std::condition_variable timerCv;
  std::thread timer;
  bool timerStop = false;

  TimePoint Now() const { return clock ? clock() : std::chrono::system_clock::now(); }
};

Writer& W() {
  // Never destroyed: threads may still log while static objects go away.
  static Writer* w = new Writer;
  return *w;
}

// Set while this thread is inside the writer (formatting, rotating, running
// the rotation callback). A log call made then must not touch the writer.
thread_local bool tl_inWriter = false;

struct InWriter {
  InWriter() { tl_inWriter = true; }
  ~InWriter() { tl_inWriter = false; }
};

void ReportError(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// Removes rotated files ("ktl.<date>.<n>.log") older than maxDays. Caller
// holds the lock.
void RemoveOldFiles(Writer& w, TimePoint now) {
  if (w.options.maxDays <= 0) return;
  std::time_t limit = std::chrono::system_clock::to_time_t(now) - static_cast<std::time_t>(w.options.maxDays) * 86400;
  std::error_code ec;
  for (fs::directory_iterator it(w.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // ktl.YYYY-MM-DD.NNN.log
    if (name.size() != 22 || name.rfind("ktl.", 0) != 0 || name.substr(18) != ".log") continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime < limit) {
      std::error_code rmEc;
      fs::remove(it->path(), rmEc);
    }
  }
}

// Renames the current file to "ktl.<day>.<NNN>.log" (first free number) and
// opens a new empty ktl.log. Caller holds the lock. On failure the current
// file stays in use.
ktl::Error Rotate(Writer& w, const LocalDay& nameDay, TimePoint now) {
  std::string target;
  for (int n = 1; n <= 999; ++n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "ktl.%s.%03d.log", DayText(nameDay).c_str(), n);
    std::string candidate = (fs::path(w.dir) / buf).string();
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) {
      target = candidate;
      break;
    }
  }
  if (target.empty()) return ktl::Error("no free rotated log file name for " + DayText(nameDay));
  if (::rename(w.path.c_str(), target.c_str()) != 0) {
    return ktl::Error(std::string("rename ") + w.path + " " + target + ": " + std::strerror(errno));
  }
  base::Fd fd(::open(w.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.ok()) {
    ktl::Error err(std::string("open ") + w.path + ": " + std::strerror(errno));
    // Put the current file back under its name and keep writing to it.
    ::rename(target.c_str(), w.path.c_str());
    return err;
  }
  w.fd = std::move(fd);
  w.size = 0;
  w.openDay = DayOf(now);
  RemoveOldFiles(w, now);
  return {};
}

void StopTimer(Writer& w) {
  {
    std::lock_guard<std::mutex> lock(w.timerMu);
    w.timerStop = true;
  }
  w.timerCv.notify_all();
  if (w.timer.joinable()) w.timer.join();
  std::lock_guard<std::mutex> lock(w.timerMu);
  w.timerStop = false;
}

void TimerLoop(Writer& w) {
  std::unique_lock<std::mutex> lock(w.timerMu);
  while (!w.timerStop) {
    // Wait until the next local midnight by the writer's clock.
    TimePoint now;
    {
      std::lock_guard<std::mutex> wl(w.mu);
      now = w.Now();
    }
    std::tm tm = LocalTm(now);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_mday += 1;
    tm.tm_isdst = -1;
    TimePoint midnight = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    auto wait = midnight - now;
    if (wait < std::chrono::seconds(1)) wait = std::chrono::seconds(1);
    if (w.timerCv.wait_for(lock, wait, [&] { return w.timerStop; })) break;
    lock.unlock();
    MidnightTick();
    lock.lock();
  }
}

void CloseLocked(Writer& w) {
  w.fd.Reset();
  w.path.clear();
  w.dir.clear();
  w.size = 0;
}

}  // namespace

std::string_view LevelMark(Level level) {
  switch (level) {
    case Level::Emergency: return "[M] ";
    case Level::Alert: return "[A] ";
    case Level::Critical: return "[C] ";
    case Level::Error: return "[E] ";
    case Level::Warning: return "[W] ";
    case Level::Notice: return "[N] ";
    case Level::Info: return "[I] ";
    case Level::Debug: return "[D] ";
  }
  return "[I] ";
}

namespace {
struct Taps {
  std::mutex mu;
  std::vector<std::pair<int, Tap>> list;
  int next = 1;
  std::atomic<bool> any{false};
};
Taps& T() {
  static Taps* t = new Taps;  // never destroyed: logging may run during exit
  return *t;
}
void Notify(Channel channel, std::string_view text) {
  Taps& t = T();
  if (!t.any.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(t.mu);
  for (auto& [id, tap] : t.list) tap(channel, text);
}
std::mutex& ConsoleMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
}  // namespace

int AddTap(Tap tap) {
  Taps& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  int id = t.next++;
  t.list.emplace_back(id, std::move(tap));
  t.any.store(true, std::memory_order_release);
  return id;
}

void RemoveTap(int id) {
  Taps& t = T();
  std::lock_guard<std::mutex> lock(t.mu);
  std::erase_if(t.list, [id](const auto& entry) { return entry.first == id; });
  t.any.store(!t.list.empty(), std::memory_order_release);
}

void Console(std::string_view text) {
  std::string out(text);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  {
    std::lock_guard<std::mutex> lock(ConsoleMu());
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  Notify(Channel::Console, out);
}

void Write(Level level, const std::string& message) {
  Writer& w = W();
  if (tl_inWriter) {
    // Called from inside the writer (the rotation callback on this thread):
    // the line goes to standard error, never back into the writer.
    ReportError(FormatLine(std::chrono::system_clock::now(), level, message));
    return;
  }
  InWriter guard;
  std::unique_lock<std::mutex> lock(w.mu);
  TimePoint now = w.Now();
  auto rotationDue = [&w](TimePoint t) {
    return (w.options.daily && !(DayOf(t) == w.openDay)) || w.size >= w.options.maxSize;
  };

  // The header is built before the rotation, without the writer's lock: the
  // callback reads the database, and a thread that holds a database lock may
  // be waiting to log. If another writer rotates meanwhile, this header is
  // dropped (that writer wrote its own).
  std::optional<std::string> header;
  if (w.fd.ok() && w.onRotate && rotationDue(now)) {
    std::function<std::string()> callback = w.onRotate;
    lock.unlock();
    std::string text;
    try {
      text = callback();
    } catch (...) {
      text.clear();
    }
    header = std::move(text);
    lock.lock();
    now = w.Now();
  }

  std::string line = FormatLine(now, level, message);
  Notify(Channel::Log, line);  // taps only collect; they never log
  if (!w.fd.ok()) {
    std::lock_guard<std::mutex> console(ConsoleMu());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return;
  }
  if (rotationDue(now)) {
    bool newDay = w.options.daily && !(DayOf(now) == w.openDay);
    // A file is named after the day its lines belong to.
    ktl::Error err = Rotate(w, newDay ? w.openDay : DayOf(now), now);
    if (err) {
      ReportError("FileLogWriter(" + Quoted(w.path) + "): " + err.message() + "\n");
    } else if (header && !header->empty() && WriteAll(w.fd.get(), *header)) {
      w.size += header->size();
    }
  }
  if (WriteAll(w.fd.get(), line)) w.size += line.size();
}

ktl::Error OpenFile(const std::string& dir, const FileOptions& options) {
  Writer& w = W();
  StopTimer(w);
  {
    InWriter guard;
    std::lock_guard<std::mutex> lock(w.mu);
    CloseLocked(w);
    w.options = options;
    std::string path = (fs::path(dir) / kLogFileName).string();
    std::error_code ec;
    if (!dir.empty() && !fs::exists(dir, ec)) {
      fs::create_directories(dir, ec);
      if (!ec) fs::permissions(dir, fs::perms::owner_all, ec);
    }
    TimePoint now = w.Now();
    w.dir = dir.empty() ? "." : dir;
    w.path = path;
    // A file left from an earlier day is moved aside under that day's name.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0 && options.daily) {
      LocalDay fileDay = DayOfEpochSeconds(st.st_mtime);
      if (!(fileDay == DayOf(now))) {
        ktl::Error err = Rotate(w, fileDay, now);
        if (err) ReportError("FileLogWriter(" + Quoted(path) + "): " + err.message() + "\n");
      }
    }
    if (!w.fd.ok()) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) {
        ktl::Error err(std::string("open ") + path + ": " + std::strerror(errno));
        CloseLocked(w);
        ReportError("logs: " + err.message() + "\n");
        return err;
      }
      ::fchmod(fd, 0600);
      struct stat opened {};
      w.size = ::fstat(fd, &opened) == 0 ? static_cast<std::uintmax_t>(opened.st_size) : 0;
      w.fd.Reset(fd);
      w.openDay = DayOf(now);
    }
  }
  if (options.midnightTimer && options.daily) {
    w.timer = std::thread([&w] { TimerLoop(w); });
  }
  return {};
}

void SetOnLogRotate(std::function<std::string()> callback) {
  Writer& w = W();
  std::lock_guard<std::mutex> lock(w.mu);
  w.onRotate = std::move(callback);
}

ktl::Error InitLogger(bool enabled, const std::string& dir, std::function<std::string()> onRotate) {
  if (!enabled) return {};
  Info("ktlLogFile:", (fs::path(dir) / kLogFileName).string());
  ktl::Error err = OpenFile(dir);
  if (err) return err;
  SetOnLogRotate(std::move(onRotate));
  return {};
}

std::string FilePath() {
  Writer& w = W();
  std::lock_guard<std::mutex> lock(w.mu);
  return w.fd.ok() ? w.path : std::string();
}

void MidnightTick() {
  Writer& w = W();
  InWriter guard;
  std::lock_guard<std::mutex> lock(w.mu);
  if (!w.fd.ok() || !w.options.daily) return;
  TimePoint now = w.Now();
  if (DayOf(now) == w.openDay) return;
  ktl::Error err = Rotate(w, w.openDay, now);
  if (err) ReportError("FileLogWriter(" + Quoted(w.path) + "): " + err.message() + "\n");
}

void Close() {
  Writer& w = W();
  StopTimer(w);
  std::lock_guard<std::mutex> lock(w.mu);
  CloseLocked(w);
}

void SetClock(Clock clock) {
  Writer& w = W();
  std::lock_guard<std::mutex> lock(w.mu);
  w.clock = std::move(clock);
}

void ResetForTesting() {
  Close();
  Writer& w = W();
  std::lock_guard<std::mutex> lock(w.mu);
  w.onRotate = nullptr;
  w.clock = nullptr;
  w.options = FileOptions{};
}

}  // namespace base::logs
