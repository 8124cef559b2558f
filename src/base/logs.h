#pragma once
// The leveled logger every package writes through. Arguments are joined by
// one blank, the way the log lines of this program are written:
//   base::logs::Info("AppUserLogDir:", dir);
// Before the log file is opened, lines go to standard output.
//
// Once opened, the log is the file "ktl.log" in the log folder. It is rotated
// when it reaches the size limit and once a day. A rotation that a log write
// sets off (the size limit, or the first line of a new day before the
// midnight timer ran) starts the new file with the text of the rotation
// callback; the midnight timer's own rotation writes no such header.
//
// The rotation callback runs on the writing thread just before the rotation,
// outside the writer's lock, so other threads keep logging meanwhile (one of
// them may hold a lock the callback needs). Whatever the callback logs on its
// own thread is not written to the file (it would re-enter the rotation); it
// goes to standard error instead.
#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::logs {

enum class Level { Emergency = 0, Alert, Critical, Error, Warning, Notice, Info, Debug };

// Writes one line at the given level (the log file once opened, else stdout).
void Write(Level level, const std::string& line);

// The mark written before a message of that level: "[I] ", "[N] ", ...
std::string_view LevelMark(Level level);

// Writes text to standard output as one write, whatever the log file does:
// the console lines some operations print besides the log (a trace of a
// service call, a count of deleted rows). Lines of other threads never land
// inside it. A final line feed is added when missing.
void Console(std::string_view text);

// Tests: a tap sees every log line (as formatted, with its level mark and
// time) and every console text, as it is written. Returns an id for RemoveTap.
enum class Channel { Log, Console };
using Tap = std::function<void(Channel channel, std::string_view text)>;
int AddTap(Tap tap);
void RemoveTap(int id);

// The name of the log file inside the log folder.
inline constexpr const char* kLogFileName = "ktl.log";
// Size at which the file is rotated: 22 MiB.
inline constexpr std::uintmax_t kMaxLogFileSize = 23068672;

struct FileOptions {
  std::uintmax_t maxSize = kMaxLogFileSize;
  bool daily = true;
  // Rotated files older than this many days are removed after a rotation.
  int maxDays = 7;
  // Run the thread that rotates the file at local midnight. Tests that drive
  // the day change through their own clock turn it off and call MidnightTick.
  bool midnightTimer = true;
};

// Opens (or appends to) "<dir>/ktl.log", mode 0600, creating the folder when
// it is missing. From then on every line goes to the file. A file left from
// an earlier day is rotated first (without a header). On failure the error
// is also printed on standard error and lines keep going to stdout.
ktl::Error OpenFile(const std::string& dir, const FileOptions& options = {});

// Stores the rotation callback: its text starts every file that a write-set-off
// rotation opens, written as returned. Pass nullptr to remove it.
void SetOnLogRotate(std::function<std::string()> callback);

// Start-up's log opening: when enabled, logs "ktlLogFile:" and the path (still
// on the console), opens the file in dir and then attaches the callback, so
// the first file of a run carries no raw header. When disabled nothing
// happens and lines stay on stdout.
ktl::Error InitLogger(bool enabled, const std::string& dir, std::function<std::string()> onRotate);

// The path of the open log file, or "" while lines go to stdout.
std::string FilePath();

// What the midnight timer does: rotates the file without a header when the
// clock's day differs from the day the file was opened.
void MidnightTick();

// Stops the midnight timer and closes the file; lines go to stdout again.
// The callback, clock and options are kept.
void Close();

// Tests: the clock the writer reads (timestamps, day changes); nullptr
// restores the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void SetClock(Clock clock);

// Tests: Close, remove the callback and restore the system clock.
void ResetForTesting();

namespace detail {
inline void Append(std::ostringstream&) {}
template <typename T, typename... Rest>
void Append(std::ostringstream& out, const T& first, const Rest&... rest) {
  out << first;
  if constexpr (sizeof...(rest) > 0) {
    out << ' ';
    Append(out, rest...);
  }
}
template <typename... A>
std::string Join(const A&... args) {
  std::ostringstream out;
  out << std::boolalpha;  // yes/no values read "true"/"false"
  Append(out, args...);
  return out.str();
}
}  // namespace detail

template <typename... A> void Emergency(const A&... a) { Write(Level::Emergency, detail::Join(a...)); }
template <typename... A> void Alert(const A&... a) { Write(Level::Alert, detail::Join(a...)); }
template <typename... A> void Critical(const A&... a) { Write(Level::Critical, detail::Join(a...)); }
template <typename... A> void Error(const A&... a) { Write(Level::Error, detail::Join(a...)); }
template <typename... A> void Warning(const A&... a) { Write(Level::Warning, detail::Join(a...)); }
template <typename... A> void Warn(const A&... a) { Write(Level::Warning, detail::Join(a...)); }
template <typename... A> void Notice(const A&... a) { Write(Level::Notice, detail::Join(a...)); }
template <typename... A> void Info(const A&... a) { Write(Level::Info, detail::Join(a...)); }
template <typename... A> void Debug(const A&... a) { Write(Level::Debug, detail::Join(a...)); }

}  // namespace base::logs
