/*
 * Chooses and trims the date text of a message in ExtractEmailTimeSent, then has Parse cap its
 * length, run GMime on it and turn a failure into kUnreadableDate.
 */
#include "models/mail/mail_dates.h"

#include <gmime/gmime.h>

#include <mutex>

#include "base/logs.h"

namespace models {

namespace {

std::string Trim(const std::string& s, const char* set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

// A date header is short; a longer value is not a date (and is not handed
// to the parser whole).
constexpr size_t kMaxDateBytes = 512;

int64_t Parse(const std::string& text) {
  static std::once_flag once;
  // GMime has to be initialised before its parser is used; the once flag does this on the first
  // call, even if several threads arrive together.
  std::call_once(once, [] { g_mime_init(); });
  if (text.size() > kMaxDateBytes) {
    base::logs::Error("date parse error: value too long", text.size());
    return kUnreadableDate;
  }
  GDateTime* parsed = g_mime_utils_header_decode_date(text.c_str());
  if (!parsed) {
    base::logs::Error("date parse error:", text);
    return kUnreadableDate;
  }
  int64_t seconds = g_date_time_to_unix(parsed);
  g_date_time_unref(parsed);
  return seconds;
}

}  // namespace

TimeSent ExtractEmailTimeSent(const std::string& date, const std::string& received) {
  if (!date.empty()) {
    std::string text = date;
    // The blank before the bracket goes too: "1 Jul 2003 10:52:37 +0200 (CEST)" becomes "1 Jul
    // 2003 10:52:37 +0200".
    if (size_t at = text.find('('); at != std::string::npos) text = Trim(text.substr(0, at), " ");
    return {Parse(text), text};
  }
  if (received.empty()) return {0, ""};
  size_t at = received.rfind(';');
  // Without a ";" the whole value goes to the parser.
  std::string text = at == std::string::npos ? received : received.substr(at + 1);
  text = Trim(Trim(text, " "), "\r\n");
  return {Parse(text), text};
}

}  // namespace models
