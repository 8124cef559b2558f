/*
 * Checks the two ways of shortening a text for a message, running both over one table with the
 * same limit in bytes.
 */
#include "mime/error_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ErrorText, ExcerptsAreBoundedAndMarked) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string excerpt;
    std::string quoted;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // Excerpt backs up to the start of a character, while QuotedExcerpt cuts at the byte and escapes
  // what is left. With limit 5, "a" and two euro signs keep 4 bytes in the first and 5 in the
  // second, and both report the full 7.
  const std::vector<Case> cases = {
      {"short text whole", "ab\"c", 8, "ab\"c", "\"ab\\\"c\""},
      {"exactly the limit", "abcd", 4, "abcd", "\"abcd\""},
      {"cut and marked with the whole length", "abcdef", 4, "abcd... (6 bytes)", "\"abcd\"... (6 bytes)"},
      {"never inside a UTF-8 sequence", "a" + euro + euro, 5, "a" + euro + "... (7 bytes)",
       "\"a\\xe2\\x82\\xac\\xe2\"... (7 bytes)"},
      {"a sequence split just after its first byte", "ab" + euro, 3, "ab... (5 bytes)", "\"ab\\xe2\"... (5 bytes)"},
      {"control bytes: kept in an excerpt, escaped in quotes", "a\r\nb", 10, "a\r\nb", "\"a\\x0d\\x0ab\""},
      {"continuation bytes without a start are cut at the limit", std::string(6, '\x80'), 4,
       std::string(4, '\x80') + "... (6 bytes)", "\"\\x80\\x80\\x80\\x80\"... (6 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mime::Excerpt(c.text, c.limit), c.excerpt);
    EXPECT_EQ(mime::QuotedExcerpt(c.text, c.limit), c.quoted);
  }
}

}  // namespace
