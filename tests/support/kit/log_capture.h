#pragma once
// Collects what the program logs (log lines as formatted, console texts) while
// the object lives, from every thread, through the logger's tap.
#include <mutex>
#include <string>
#include <vector>

#include "base/logs.h"

namespace kestrelle_test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything captured so far, in order; Log() only the log lines,
  // Console() only the console texts.
  std::string All() const;
  std::string Log() const;
  std::string Console() const;
  bool Contains(const std::string& text) const { return All().find(text) != std::string::npos; }
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<base::logs::Channel, std::string>> entries_;
  int id_ = 0;
};

}  // namespace kestrelle_test
