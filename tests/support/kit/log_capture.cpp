/*
 * Copies each text the logger hands to its tap into one list, tagged with its channel, and joins
 * the matching entries when a test asks. The tap may be called from other threads, so one mutex
 * covers adding, joining and clearing.
 */
#include "support/kit/log_capture.h"

namespace kestrelle_test {

LogCapture::LogCapture() {
  id_ = base::logs::AddTap([this](base::logs::Channel channel, std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.emplace_back(channel, std::string(text));
  });
}

// The tap writes through a raw `this`, so it must go before the members do.
LogCapture::~LogCapture() { base::logs::RemoveTap(id_); }

namespace {
// Takes the lock itself: a caller that already holds `mu` would deadlock.
template <typename Pred>
std::string Join(std::mutex& mu, const std::vector<std::pair<base::logs::Channel, std::string>>& entries, Pred keep) {
  std::lock_guard<std::mutex> lock(mu);
  std::string out;
  for (const auto& [channel, text] : entries) {
    if (keep(channel)) out += text;
  }
  return out;
}
}  // namespace

std::string LogCapture::All() const {
  return Join(mu_, entries_, [](base::logs::Channel) { return true; });
}
std::string LogCapture::Log() const {
  return Join(mu_, entries_, [](base::logs::Channel c) { return c == base::logs::Channel::Log; });
}
std::string LogCapture::Console() const {
  return Join(mu_, entries_, [](base::logs::Channel c) { return c == base::logs::Channel::Console; });
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
}

}  // namespace kestrelle_test
