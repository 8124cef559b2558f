#pragma once
// The leveled logger every package writes through. Arguments are joined by
// one blank, the way the log lines of this program are written:
//   framework::logs::Info("AppUserLogDir:", dir);
// Before the log file is opened, lines go to standard output.
#include <sstream>
#include <string>
#include <string_view>

namespace framework::logs {

enum class Level { Emergency = 0, Alert, Critical, Error, Warning, Notice, Info, Debug };

// Writes one line at the given level (the log file once opened, else stdout).
void Write(Level level, const std::string& line);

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

}  // namespace framework::logs
