// A URL-encoded form decoded as its body arrives, in pieces cut anywhere,
// must come out as the same text decoded whole.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "framework/http_context.h"

namespace {

using Pairs = std::multimap<std::string, std::string>;

Pairs InPieces(const std::string& text, const std::vector<size_t>& cuts) {
  framework::UrlEncodedParser parser;
  size_t at = 0;
  for (size_t cut : cuts) {
    parser.Feed(text.data() + at, cut - at);
    at = cut;
  }
  parser.Feed(text.data() + at, text.size() - at);
  return parser.Finish();
}

TEST(UrlEncodedParser, PiecesCutAnywhereDecodeAsTheWholeText) {
  struct Case {
    std::string text;
    Pairs expected;
  };
  const std::vector<Case> cases = {
      {"a=1&b=x+y&c=%2F", {{"a", "1"}, {"b", "x y"}, {"c", "/"}}},
      {"a%3Db=c%26d&e=f%3dg", {{"a=b", "c&d"}, {"e", "f=g"}}},
      {"k&&=v&x==y&", {{"k", ""}, {"", "v"}, {"x", "=y"}}},
      // Escapes that are not: a "%" with fewer than two hex digits stays.
      {"a=%4g&b=%&c=%4&d=50%", {{"a", "%4g"}, {"b", "%"}, {"c", "%4"}, {"d", "50%"}}},
      {"a=%%41&b=%4%41&c=%a", {{"a", "%A"}, {"b", "%4A"}, {"c", "%a"}}},
      {"t=%C3%A9t%C3%A9+%2B+", {{"t", "\xc3\xa9t\xc3\xa9 + "}}},
      {"same=1&same=2", {{"same", "1"}, {"same", "2"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(framework::ParseUrlEncoded(c.text), c.expected);
    EXPECT_EQ(InPieces(c.text, {}), c.expected);
    for (size_t cut = 1; cut < c.text.size(); ++cut) {
      EXPECT_EQ(InPieces(c.text, {cut}), c.expected) << "cut at " << cut;
    }
    std::vector<size_t> every;
    for (size_t i = 1; i < c.text.size(); ++i) every.push_back(i);
    EXPECT_EQ(InPieces(c.text, every), c.expected) << "byte by byte";
  }
}

}  // namespace
