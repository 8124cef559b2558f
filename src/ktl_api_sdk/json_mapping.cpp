/*
 * Turns timestamp text into UTC seconds plus nanoseconds, and measures JSON text by scanning
 * characters without building a tree. Parse checks fixed positions first, then the calendar,
 * fraction and zone, and gives no value at the first mismatch. The nesting and value limits share
 * one scanner that skips quoted texts; neither checks that the JSON is well formed. The two log
 * functions write warnings that leave out the text itself.
 */
#include "ktl_api_sdk/json_mapping.h"

#include <cctype>
#include <ctime>

#include "base/logs.h"

namespace ktl_api_sdk::json {
namespace {

// The bounds check comes before any read, so callers may pass a position past the end; value is
// meaningful only on true.
bool Digits(const std::string& s, size_t pos, size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// Counts days from 1970-01-01. Years start in March, so the leap day falls last: January 1970
// counts as month 10 of 1969, giving 584388 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<Timestamp> Timestamp::Parse(const std::string& s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  int year, month, day, hour, minute, second;
  // The size test must precede the direct indexing; 20 is the shortest form, 19 characters plus
  // "Z".
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second))
    return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  int maxDay = kDays[month - 1] + (month == 2 && LeapYear(year) ? 1 : 0);
  if (day > maxDay || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // ".5" gives 500000000; digits after the ninth are accepted but dropped, since scale has
      // reached 0.
      if (scale > 0) nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  Timestamp t;
  t.Text = s;
  // Subtracting the offset yields UTC: 12:00 at +02:00 becomes 10:00.
  t.Unix = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
           minute * 60 + second - offset;
  t.Nanos = nanos;
  return t;
}

namespace {
// Hands each character outside the JSON texts to `structural`, in one pass,
// until it answers false.
template <class F>
bool EachOutsideTexts(const std::string& text, F structural) {
  bool inText = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inText) {
      if (c == '\\') ++i;  // the escaped character cannot end the text
      else if (c == '"') inText = false;
      continue;
    }
    if (c == '"') inText = true;
    else if (!structural(c)) return false;
  }
  return true;
}
}  // namespace

bool NestingWithin(const std::string& text, size_t limit) {
  size_t depth = 0;
  return EachOutsideTexts(text, [&](char c) {
    if (c == '[' || c == '{') return ++depth <= limit;
    // An unmatched closer is ignored, as the unsigned depth would otherwise wrap.
    if ((c == ']' || c == '}') && depth > 0) --depth;
    return true;
  });
}

bool ValuesWithin(const std::string& text, size_t limit) {
  size_t values = 0;
  // Openers and commas stand in for values: "[1,2,3]" counts 3, an empty array 1, a lone number 0.
  return EachOutsideTexts(text, [&](char c) { return !(c == '[' || c == '{' || c == ',') || ++values <= limit; });
}

void LogUnreadBody(size_t bytes) {
  base::logs::Warning("service client: a reply body of " + std::to_string(bytes) + " bytes nests deeper than " +
                      std::to_string(kMaxNesting) + " levels or holds more than " + std::to_string(kMaxValues) +
                      " values; it is read as the empty record");
}

void LogReplacedUtf8(const std::string& call) {
  base::logs::Warning(call + ": text that is not UTF-8 was sent with U+FFFD in place of the bad bytes");
}

}  // namespace ktl_api_sdk::json
