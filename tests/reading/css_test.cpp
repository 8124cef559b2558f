// The CSS tokenizer and declaration filter: escapes and comments are resolved
// before any check, and what is written back reads back the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/html/css.h"

namespace {

using lib::html::css::Token;
using lib::html::css::TokenType;

// Flattens the tokens into one line of text, so one string comparison covers their kinds, order
// and values. Bad tokens show their kind alone. A type without a case of its own prints as ?,
// which makes it visible but not distinguishable from another such type.
std::string Describe(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& t : tokens) {
    switch (t.type) {
      case TokenType::Ident: out += "ident(" + t.value + ")"; break;
      case TokenType::Function: out += "fn(" + t.value + ")"; break;
      case TokenType::Url: out += "url(" + t.value + ")"; break;
      case TokenType::BadUrl: out += "badurl"; break;
      case TokenType::String: out += "str(" + t.value + ")"; break;
      case TokenType::BadString: out += "badstr"; break;
      case TokenType::Whitespace: out += "_"; break;
      case TokenType::Dimension: out += "dim(" + t.value + "," + t.unit + ")"; break;
      case TokenType::Number: out += "num(" + t.value + ")"; break;
      case TokenType::Hash: out += "hash(" + t.value + ")"; break;
      case TokenType::Colon: out += ":"; break;
      case TokenType::Semicolon: out += ";"; break;
      case TokenType::RParen: out += ")"; break;
      case TokenType::Delim: out += "delim(" + t.value + ")"; break;
      default: out += "?"; break;
    }
  }
  return out;
}

TEST(CssTokenizer, ResolvesEscapesAndComments) {
  // A hex escape takes the digits that follow and one space after them. In a\0 b the space ends
  // the escape, so code 0 becomes U+FFFD and b stays a letter; in a\0b the digits are 0b, which is
  // 11, the vertical tab. The wanted text of the former is split into two literals because C++
  // would otherwise read the b as a further hex digit of \xBD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"u\\72l(x)", "url(x)"},
      {"u\\72 l(x)", "url(x)"},
      {"\\75\\52\\4c(  'x' )", "fn(uRL)_str(x)_)"},
      {"u/**/rl(x)", "ident(u)fn(rl)ident(x))"},
      {"url(a b)", "badurl"},
      {"url(\"a\nb", "fn(url)badstr_ident(b)"},
      {"'a\\\nb'", "str(ab)"},
      {"1e3x 2\\65 3", "dim(1e3,x)_dim(2,e3)"},
      {"#a1 #1a", "hash(a1)_hash(1a)"},
      {"a\\0 b", "ident(a\xEF\xBF\xBD" "b)"},
      {"a\\0b", "ident(a\v)"},
      {"a/* never closed", "ident(a)"},
      {"\\", "ident(\xEF\xBF\xBD)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Describe(lib::html::css::Tokenize(in)), want) << in;
}

TEST(CssTokenizer, WrittenTokensReadBackTheSame) {
  // A url() is written in its quoted form, which reads back as a function;
  // written again, the text stays.
  const std::string url = lib::html::css::Serialize(lib::html::css::Tokenize("u\\72l(x)"));
  EXPECT_EQ(url, "url(\"x\")");
  EXPECT_EQ(lib::html::css::Serialize(lib::html::css::Tokenize(url)), url);
  const std::vector<std::string> cases = {"1\\65 3", "a\\ b", "\\31 a", "-\\32", "a 'b\"c' d",
                                          "#x\\:y", "1 2 3", "a-b -c", "2n+1", "a/**/b", "x\\\"y", "\\--> x", "a-- >"};
  for (const std::string& in : cases) {
    const auto once = lib::html::css::Tokenize(in);
    const std::string written = lib::html::css::Serialize(once);
    EXPECT_EQ(Describe(lib::html::css::Tokenize(written)), Describe(once)) << in << " -> " << written;
  }
}

TEST(CssDeclarations, FilterKeepsOnlyWhatLoadsNothing) {
  struct Case {
    std::string in;
    std::string out;  // the declarations that stay
  };
  // A refused url() costs the whole declaration: cursor loses its auto fallback too. A stray }
  // spoils just the declaration it stands in, so color: red after it stays.
  const std::vector<Case> cases = {
      {"color: red; font: 12px/1.5 \"Helvetica Neue\", sans-serif", "color: red; font: 12px/1.5 \"Helvetica Neue\", sans-serif"},
      {"color: red !important", "color: red !important"},
      {"background: url(http://e.com/x)", ""},
      {"background: url(data:image/png;base64,AAAA)", "background: url(\"data:image/png;base64,AAAA\")"},
      {"background: url(data:image/svg+xml;base64,AAAA)", ""},
      {"background: url(cid:a@b)", "background: url(\"/attachment/download/7\")"},
      {"background: url(cid:unknown)", ""},
      {"cursor: url(x), auto; color: blue", "color: blue"},
      {"x: \"javascript:alert(1)\"", ""},
      {"position: absolute; position: FIXED", "position: absolute"},
      {"behavior: url(x.htc); -moz-binding: none; -webkit-binding: x; -ms-behavior: y", ""},
      {"width: expression(1); height: 2px", "height: 2px"},
      {"content: \"a\"; }; color: red", "content: \"a\"; color: red"},
      {"no colon; : novalue; color:", ""},
      {"mask: paint(x); color: u\\72l", "color: url"},
  };
  lib::html::css::CidResolver cid = [](std::string_view id) -> std::optional<std::string> {
    if (id == "a@b") return std::string("/attachment/download/7");
    return std::nullopt;
  };
  for (const Case& c : cases) {
    auto decls = lib::html::css::ParseDeclarations(c.in);
    std::vector<lib::html::css::Declaration> kept;
    // Taken by reference because the filter also rewrites: cid:a@b comes out as
    // /attachment/download/7. The copy into kept is made after that.
    for (auto& d : decls)
      if (lib::html::css::FilterDeclaration(d, cid)) kept.push_back(d);
    EXPECT_EQ(lib::html::css::SerializeDeclarations(kept), c.out) << c.in;
  }
}

TEST(CssStyleSheet, SkipsAtRulesAndKeepsTheRest) {
  // The @media block goes together with the p rule nested in it. The div::after rule and the two
  // blocks without declarations leave nothing either, so two rules remain of this text.
  const auto rules = lib::html::css::ParseStyleSheet(
      "@import 'x.css'; @media print { p { color: red } } <!-- p, .a > b:hover, #i { color: blue } --> "
      "@font-face { src: url(x) } div::after { content: 'x' } ,, { } q { } b { color: green }");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].selectors.size(), 2u) << "the :hover selector of the list is left out, the others stay";
  // With :hover gone, index 1 is #i. One id weighs 1 << 20, that is 1048576.
  EXPECT_EQ(rules[0].selectors[1].specificity, 1u << 20);
  EXPECT_EQ(rules[1].selectors[0].compounds[0].tag, "b");
}

}  // namespace
