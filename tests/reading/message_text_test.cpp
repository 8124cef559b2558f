// The text helpers of the reading side: text bodies as HTML documents, the
// service's Base64 form, newline removal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/reading/message_text.h"

namespace {

std::string Document(const std::string& body) {
  const std::string t6(6, '\t');
  return "<html lang=\"en\">\n" + t6 + "<head>\n" + std::string(7, '\t') +
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n" + t6 + "</head>\n" + t6 +
         "<body>\n" + t6 + body + "\n" + t6 + "</body>\n" + std::string(5, '\t') + "</html>\n";
}

TEST(GetHtmlEmailFromPlainText, EscapesThenBreaksLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"one\r\ntwo\nthree", "one<br>two<br>three"},
      {"a\rb\r\n\r\nc", "a<br>b<br><br>c"},
      // Markup in a text body is text: comparisons and bracketed addresses survive.
      {"a<b and c>d", "a&lt;b and c&gt;d"},
      {"From: Alice <alice@example.com>", "From: Alice &lt;alice@example.com&gt;"},
      {"\"q\" & <script>alert(1)</script>", "&quot;q&quot; &amp; &lt;script&gt;alert(1)&lt;/script&gt;"},
      {"", ""},
  };
  for (const auto& [in, body] : cases) EXPECT_EQ(models::GetHtmlEmailFromPlainText(in), Document(body)) << in;
  // Sanitised, the text keeps every character the sender wrote.
  const std::string shown = models::SafeHtml(models::GetHtmlEmailFromPlainText("x<y\n<alice@example.com>"));
  EXPECT_NE(shown.find("x&lt;y<br>&lt;alice@example.com&gt;"), std::string::npos) << shown;
}

TEST(UrlSafeBase64Encode, ChangesOnlyThePlusSlashPairs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xFB\xFF", "-_8="},       // "+/8=" in standard Base64
      {"\xF8", "+A=="},           // a "+" not followed by "/"
      {"\xFF\xFF\xFF", "////"},   // "/" not after "+"
      {"\xFB\xEF\xBF", "++-_"},   // "+++/": only the last pair
      {"", ""},
      {"hello", "aGVsbG8="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(models::UrlSafeBase64Encode(in), want);
}

TEST(RemoveNewlinesFromString, RemovesEveryCrAndLf) {
  EXPECT_EQ(models::RemoveNewlinesFromString("a\r\nb\rc\nd\n\r"), "abcd");
  EXPECT_EQ(models::RemoveNewlinesFromString("plain"), "plain");
}

}  // namespace
