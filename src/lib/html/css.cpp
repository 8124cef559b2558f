/*
 * Turns CSS text into tokens, parses those into declarations, selectors and rules, refuses
 * declarations that carry unapproved URLs, script schemes or fetching functions, and writes tokens
 * back as text. Parsing works on index ranges [begin, end) of one token vector: ParseStyleSheet
 * finds each prelude and block and passes the ranges on to ParseSelectorList and
 * ParseDeclarations. Escapes are resolved while tokenizing, so later checks compare plain names
 * and not their spelling. The writer escapes again and puts comments between tokens that would
 * merge, so that what the filter judged is what a browser reads. FilterDeclaration changes a
 * declaration in place and answers whether to keep it, so it belongs between parsing and
 * SerializeDeclarations.
 */
#include "lib/html/css.h"

#include <algorithm>
#include <cstdio>

#include "base/codec.h"
#include "lib/html/url_check.h"
#include "mime/word_decoder.h"

namespace lib::html::css {
namespace {

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes from 0x80 up count as name characters, so a multi-byte UTF-8 character passes into a name
// byte by byte without being decoded.
bool IsNameStart(unsigned char c) { return IsLetter(c) || c == '_' || c >= 0x80; }
bool IsName(unsigned char c) { return IsNameStart(c) || IsDigit(c) || c == '-'; }
// Carriage return and form feed are missing because Preprocess has already made them LF.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n'; }
// Call only after IsHex: any other character gives a meaningless number.
int HexValue(unsigned char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Touches ASCII letters alone, so the length and the bytes of other characters stay as they were,
// whatever the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  // An escape can name a value that is no character, such as \0, \D800 or \110000; those become
  // U+FFFD.
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  base::codec::AppendUtf8(out, cp);
}

// Line ends become LF and NUL becomes U+FFFD before tokenizing, as the
// syntax's preprocessing says.
std::string Preprocess(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\r') {
      out += '\n';
      // A CR LF pair counts as one line end, so its LF is skipped.
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else if (c == '\f') {
      out += '\n';
    } else if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

// A cursor, pos_, moves forward through the text. Each call of Next consumes at least one byte,
// which is what ends the loop in Run. The text must have been through Preprocess: the class relies
// on there being no NUL and no CR in it.
class Tokenizer {
 public:
  explicit Tokenizer(std::string text) : s_(std::move(text)) {}

  std::vector<Token> Run() {
    std::vector<Token> out;
    while (pos_ < s_.size()) {
      if (At(0) == '/' && At(1) == '*') {
        const size_t end = s_.find("*/", pos_ + 2);
        pos_ = end == std::string::npos ? s_.size() : end + 2;
        continue;
      }
      Token t = Next();
      // Blanks on both sides of a comment would otherwise give two whitespace tokens in a row;
      // they become one.
      if (t.type == TokenType::Whitespace && !out.empty() && out.back().type == TokenType::Whitespace) continue;
      out.push_back(std::move(t));
    }
    return out;
  }

 private:
  // Past the end this answers 0, which belongs to no character class, so looking ahead needs no
  // bounds check. Tests that 0 would satisfy use AtEnd as well.
  unsigned char At(size_t ahead) const {
    const size_t i = pos_ + ahead;
    return i < s_.size() ? static_cast<unsigned char>(s_[i]) : 0;
  }
  bool AtEnd(size_t ahead) const { return pos_ + ahead >= s_.size(); }
  // A backslash that is the very last character counts as an escape too, and ConsumeEscape then
  // gives U+FFFD for it.
  bool ValidEscape(size_t ahead) const { return At(ahead) == '\\' && At(ahead + 1) != '\n'; }
  // Looks without consuming. "-a", "--x" and "-\41" start an identifier; "-1" and a lone "-" do
  // not.
  bool StartsIdent(size_t ahead) const {
    const unsigned char c = At(ahead);
    if (AtEnd(ahead)) return false;
    if (c == '-') {
      const unsigned char d = At(ahead + 1);
      return (!AtEnd(ahead + 1) && IsNameStart(d)) || d == '-' || ValidEscape(ahead + 1);
    }
    if (IsNameStart(c)) return true;
    return ValidEscape(ahead);
  }
  // Needs up to three characters: "-3", ".5" and "+.5" start a number, "+." does not.
  bool StartsNumber(size_t ahead) const {
    const unsigned char c = At(ahead);
    if (c == '+' || c == '-') return IsDigit(At(ahead + 1)) || (At(ahead + 1) == '.' && IsDigit(At(ahead + 2)));
    if (c == '.') return IsDigit(At(ahead + 1));
    return IsDigit(c);
  }

  // After the backslash.
  void ConsumeEscape(std::string& out) {
    if (AtEnd(0)) {
      AppendUtf8(out, 0xFFFD);
      return;
    }
    if (IsHex(At(0))) {
      uint32_t cp = 0;
      // Six hex digits at most; a seventh is ordinary text again.
      for (int n = 0; n < 6 && !AtEnd(0) && IsHex(At(0)); ++n) {
        cp = cp * 16 + static_cast<uint32_t>(HexValue(At(0)));
        ++pos_;
      }
      // One blank after the digits belongs to the escape: "\41 B" reads as "AB". A second blank
      // would be kept.
      if (!AtEnd(0) && IsSpace(At(0))) ++pos_;
      AppendUtf8(out, cp);
      return;
    }
    // For a multi-byte character this takes the first byte; the others are name bytes and follow
    // by the normal path.
    out += s_[pos_++];
  }

  // Returns the name with its escapes resolved, or an empty text when no name starts here; callers
  // test for a start first.
  std::string ConsumeName() {
    std::string name;
    while (!AtEnd(0)) {
      if (IsName(At(0))) {
        name += s_[pos_++];
      } else if (ValidEscape(0)) {
        ++pos_;
        ConsumeEscape(name);
      } else {
        break;
      }
    }
    return name;
  }

  // Keeps the number as written instead of converting it, so writing it back loses no precision.
  std::string ConsumeNumber() {
    const size_t start = pos_;
    if (At(0) == '+' || At(0) == '-') ++pos_;
    while (IsDigit(At(0))) ++pos_;
    // The dot belongs to the number only with a digit after it; in "1." it is left for the next
    // token.
    if (At(0) == '.' && IsDigit(At(1))) {
      pos_ += 2;
      while (IsDigit(At(0))) ++pos_;
    }
    // An exponent needs a digit: "1e3" is one number, while in "1em" the "e" is left to start the
    // unit.
    if ((At(0) == 'e' || At(0) == 'E') &&
        (IsDigit(At(1)) || ((At(1) == '+' || At(1) == '-') && IsDigit(At(2))))) {
      // Skips the "e" and either the sign or the first digit; the loop takes the digits that
      // remain.
      pos_ += 2;
      while (IsDigit(At(0))) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  Token Numeric() {
    Token t;
    t.value = ConsumeNumber();
    // The unit is looked for right after the number: "10px" gives value "10" and unit "px", while
    // "10 px" gives a number, a blank and an identifier.
    if (StartsIdent(0)) {
      t.type = TokenType::Dimension;
      t.unit = ConsumeName();
    } else if (At(0) == '%') {
      ++pos_;
      t.type = TokenType::Percentage;
    } else {
      t.type = TokenType::Number;
    }
    return t;
  }

  void ConsumeBadUrlRemnants() {
    while (!AtEnd(0)) {
      if (At(0) == ')') {
        ++pos_;
        return;
      }
      // An escaped ")" must not end the bad URL, so escapes are consumed whole and their text
      // thrown away.
      if (ValidEscape(0)) {
        ++pos_;
        std::string ignored;
        ConsumeEscape(ignored);
      } else {
        ++pos_;
      }
    }
  }

  // Reads an unquoted URL after "url(". One that runs to the end of the text is still a Url token,
  // not a bad one.
  Token ConsumeUrl() {
    Token t{TokenType::Url, {}, {}, false};
    while (!AtEnd(0) && IsSpace(At(0))) ++pos_;
    while (true) {
      if (AtEnd(0)) return t;
      const unsigned char c = At(0);
      if (c == ')') {
        ++pos_;
        return t;
      }
      // Blanks may stand before the ")" but not inside: "url(a.png )" is fine, "url(a b)" is a
      // BadUrl, skipped to its ")".
      if (IsSpace(c)) {
        while (!AtEnd(0) && IsSpace(At(0))) ++pos_;
        if (AtEnd(0)) return t;
        if (At(0) == ')') {
          ++pos_;
          return t;
        }
        ConsumeBadUrlRemnants();
        return Token{TokenType::BadUrl, {}, {}, false};
      }
      // Quotes, an opening bracket and control characters cannot stand unescaped in an unquoted
      // URL.
      if (c == '"' || c == '\'' || c == '(' || c < 0x20 || c == 0x7F) {
        ConsumeBadUrlRemnants();
        return Token{TokenType::BadUrl, {}, {}, false};
      }
      if (c == '\\') {
        if (ValidEscape(0)) {
          ++pos_;
          ConsumeEscape(t.value);
          continue;
        }
        ConsumeBadUrlRemnants();
        return Token{TokenType::BadUrl, {}, {}, false};
      }
      t.value += s_[pos_++];
    }
  }

  Token IdentLike() {
    std::string name = ConsumeName();
    // The name is compared after its escapes are resolved, so "\75rl(" is taken as "url(" as well.
    if (Lower(name) == "url" && At(0) == '(') {
      ++pos_;
      while (IsSpace(At(0)) && IsSpace(At(1))) ++pos_;
      const unsigned char c = At(0);
      // Looks past the one blank the loop above may leave. A quoted address makes this a Function
      // token with the string as a token of its own, so FilterDeclaration has to handle both
      // shapes of a URL.
      const unsigned char d = IsSpace(c) ? At(1) : c;
      if (d == '"' || d == '\'') return Token{TokenType::Function, std::move(name), {}, false};
      return ConsumeUrl();
    }
    if (At(0) == '(') {
      ++pos_;
      return Token{TokenType::Function, std::move(name), {}, false};
    }
    return Token{TokenType::Ident, std::move(name), {}, false};
  }

  // Starts after the opening quote. A string still open at the end of the text is returned as a
  // normal String.
  Token ConsumeString(char quote) {
    Token t{TokenType::String, {}, {}, false};
    while (!AtEnd(0)) {
      const char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return t;
      }
      // The line end is not consumed; it becomes the next whitespace token, and reading goes on
      // from there.
      if (c == '\n') return Token{TokenType::BadString, {}, {}, false};
      if (c == '\\') {
        // A backslash as the last character of the text adds nothing to the string.
        if (AtEnd(1)) {
          ++pos_;
          continue;
        }
        // A backslash before a line end continues the string on the next line, and neither
        // character is kept.
        if (At(1) == '\n') {
          pos_ += 2;
          continue;
        }
        ++pos_;
        ConsumeEscape(t.value);
        continue;
      }
      t.value += c;
      ++pos_;
    }
    return t;
  }

  Token Next() {
    const unsigned char c = At(0);
    auto simple = [this](TokenType type) {
      ++pos_;
      return Token{type, {}, {}, false};
    };
    if (IsSpace(c)) {
      while (!AtEnd(0) && IsSpace(At(0))) ++pos_;
      return Token{TokenType::Whitespace, {}, {}, false};
    }
    switch (c) {
      case '"':
      case '\'':
        ++pos_;
        return ConsumeString(static_cast<char>(c));
      case '#':
        if (IsName(At(1)) || ValidEscape(1)) {
          ++pos_;
          Token t{TokenType::Hash, {}, {}, false};
          // Asked before ConsumeName moves the cursor. "#top" can be an id, "#123" cannot, though
          // as a colour both shapes are valid hashes.
          t.hashIsId = StartsIdent(0);
          t.value = ConsumeName();
          return t;
        }
        break;
      case '(': return simple(TokenType::LParen);
      case ')': return simple(TokenType::RParen);
      case '[': return simple(TokenType::LBracket);
      case ']': return simple(TokenType::RBracket);
      case '{': return simple(TokenType::LBrace);
      case '}': return simple(TokenType::RBrace);
      case ',': return simple(TokenType::Comma);
      case ':': return simple(TokenType::Colon);
      case ';': return simple(TokenType::Semicolon);
      case '+':
      case '.':
        if (StartsNumber(0)) return Numeric();
        break;
      case '-':
        // The order matters: "-->" also starts like an identifier because of its two dashes, so it
        // has to be tested before StartsIdent.
        if (StartsNumber(0)) return Numeric();
        if (At(1) == '-' && At(2) == '>') {
          pos_ += 3;
          return Token{TokenType::CDC, {}, {}, false};
        }
        if (StartsIdent(0)) return IdentLike();
        break;
      case '<':
        if (At(1) == '!' && At(2) == '-' && At(3) == '-') {
          pos_ += 4;
          return Token{TokenType::CDO, {}, {}, false};
        }
        break;
      case '@':
        if (StartsIdent(1)) {
          ++pos_;
          return Token{TokenType::AtKeyword, ConsumeName(), {}, false};
        }
        break;
      case '\\':
        // When the backslash stands before a line end this fails, and the backslash becomes a
        // delimiter.
        if (ValidEscape(0)) return IdentLike();
        break;
      default:
        if (IsDigit(c)) return Numeric();
        if (IsNameStart(c)) return IdentLike();
        break;
    }
    // A delimiter: one whole UTF-8 character.
    size_t len = 1;
    if (c >= 0xC0) len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    len = std::min(len, s_.size() - pos_);
    Token t{TokenType::Delim, s_.substr(pos_, len), {}, false};
    pos_ += len;
    return t;
  }

  std::string s_;
  size_t pos_ = 0;
};

// The closing blank ends the escape, so a hex digit that follows is not drawn into it: \1 before
// "a" would otherwise read as \1a.
void AppendHexEscape(std::string& out, uint32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\%x ", static_cast<unsigned>(c));
  out += buf;
}

// The length of the UTF-8 character at i when it is one an HTML parser turns
// into U+FFFD (C1 controls, noncharacters), so that it must be written as an
// escape to read back the same; 0 otherwise.
size_t HtmlReplacedAt(std::string_view s, size_t i, uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  // A byte that cannot start a multi-byte character gives 0, and the caller writes it by its
  // ordinary rules.
  size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // The last test matches the two final code points of each plane, such as U+FFFE and U+1FFFF.
  const bool replaced = (cp >= 0x80 && cp <= 0x9F) || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
  return replaced ? n : 0;
}

// A name written so that it tokenizes back to itself: characters that are not
// name characters are escaped, and so is a start that would read as a number.
void AppendEscapedName(std::string& out, std::string_view name, bool asIdent) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    uint32_t cp = 0;
    if (const size_t n = HtmlReplacedAt(name, i, cp)) {
      AppendHexEscape(out, cp);
      // The loop adds one itself, so this steps over exactly the n bytes of the character.
      i += n - 1;
      continue;
    }
    // "1a" is written "\31 a" and "-1" as "-\31 ", which keeps them names. Hash names pass asIdent
    // false, since digits may follow "#" directly.
    const bool leadingDigit = asIdent && IsDigit(c) && (i == 0 || (i == 1 && name[0] == '-'));
    if (leadingDigit || c < 0x20 || c == 0x7F) {
      AppendHexEscape(out, c);
    } else if (IsName(c)) {
      out += static_cast<char>(c);
    } else {
      // What is left is ASCII punctuation and blanks; none is a hex digit, so a plain backslash is
      // enough: "a.b" becomes "a\.b".
      out += '\\';
      out += static_cast<char>(c);
    }
  }
  // A lone "-" would read back as a delimiter. The loop has just written it as the last character,
  // which is replaced so that the result is "\-".
  if (asIdent && name == "-") {
    out.back() = '\\';
    out += '-';
  }
}

// Double quotes are used whatever the source had, so a single quote needs no escape. A line end is
// written as "\a ", because a raw one would break the string.
void AppendString(std::string& out, std::string_view value) {
  out += '"';
  for (size_t i = 0; i < value.size(); ++i) {
    const char ch = value[i];
    const auto c = static_cast<unsigned char>(ch);
    uint32_t cp = 0;
    if (const size_t n = HtmlReplacedAt(value, i, cp)) {
      AppendHexEscape(out, cp);
      i += n - 1;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      AppendHexEscape(out, c);
    } else {
      out += ch;
    }
  }
  out += '"';
}

// Whether two tokens written side by side would run together into other
// tokens; a comment between them keeps them apart.
bool NeedsSeparator(const Token& a, const Token& b) {
  auto isDelim = [](const Token& t, const char* d) { return t.type == TokenType::Delim && t.value == d; };
  // Tokens whose first character could carry on a name or number that stands directly before them.
  const bool bWordish = b.type == TokenType::Ident || b.type == TokenType::Function || b.type == TokenType::Url ||
                        b.type == TokenType::BadUrl || isDelim(b, "-") || b.type == TokenType::Number ||
                        b.type == TokenType::Percentage || b.type == TokenType::Dimension || b.type == TokenType::CDC;
  switch (a.type) {
    // An identifier directly before "(" would turn into a function.
    case TokenType::Ident:
      return bWordish || b.type == TokenType::LParen;
    case TokenType::AtKeyword:
    case TokenType::Hash:
    case TokenType::Dimension:
      return bWordish;
    // "1" and "px" would merge into a dimension, "1" and "2" into twelve, "1" and "%" into a
    // percentage.
    case TokenType::Number:
      return b.type == TokenType::Ident || b.type == TokenType::Function || b.type == TokenType::Url ||
             b.type == TokenType::BadUrl || b.type == TokenType::Number || b.type == TokenType::Percentage ||
             b.type == TokenType::Dimension || isDelim(b, "%");
    // Delimiters that open a longer token: "#" with a name gives a hash, "@" an at-keyword, "."
    // with a number a fraction, and "/" with "*" would start a comment that hides what follows.
    case TokenType::Delim:
      if (a.value == "#" || a.value == "-")
        return bWordish;
      if (a.value == "@")
        return b.type == TokenType::Ident || b.type == TokenType::Function || b.type == TokenType::Url ||
               b.type == TokenType::BadUrl || isDelim(b, "-");
      if (a.value == "." || a.value == "+")
        return b.type == TokenType::Number || b.type == TokenType::Percentage || b.type == TokenType::Dimension;
      if (a.value == "/") return isDelim(b, "*");
      if (a.value == "<") return isDelim(b, "!");
      if (a.value == "!") return isDelim(b, "-");
      return false;
    default:
      return false;
  }
}

// Pairs openers with closers for the bracket stacks below. A Function token counts as an opener
// because its "(" is part of it. CloserOf falls back to "}" for whatever it does not list, so ask
// IsOpener first.
struct Brackets {
  // The closer each opener waits for; answers false when the nesting cap is
  // passed.
  static TokenType CloserOf(TokenType t) {
    switch (t) {
      case TokenType::Function:
      case TokenType::LParen: return TokenType::RParen;
      case TokenType::LBracket: return TokenType::RBracket;
      default: return TokenType::RBrace;
    }
  }
  static bool IsOpener(TokenType t) {
    return t == TokenType::Function || t == TokenType::LParen || t == TokenType::LBracket ||
           t == TokenType::LBrace;
  }
};

// Index just past the block opened at `open`, or npos when it is nested
// deeper than the cap. An unclosed block ends with the tokens.
size_t BlockEnd(const std::vector<Token>& t, size_t open, size_t end, size_t maxNesting) {
  // t[open] has to be an opener. The explicit stack holds the closers still awaited, so deep input
  // costs memory up to the cap and no recursion.
  std::vector<TokenType> stack{Brackets::CloserOf(t[open].type)};
  for (size_t i = open + 1; i < end; ++i) {
    if (Brackets::IsOpener(t[i].type)) {
      // The stack's size is the current depth; the cap is tested before another level is added.
      if (stack.size() >= maxNesting) return std::string::npos;
      stack.push_back(Brackets::CloserOf(t[i].type));
    } else if (t[i].type == stack.back()) {
      // Only the innermost awaited closer counts. A closer of another kind is passed over, so in
      // "( ] )" the block ends at the ")".
      stack.pop_back();
      if (stack.empty()) return i + 1;
    }
  }
  return end;
}

// The second text must be lower-case already; only the first is folded.
bool EqualsNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == b; }

}  // namespace

// Text from the HTML parser is UTF-8 already; other text has its broken
// sequences made U+FFFD first, so that every token holds whole characters.
std::vector<Token> Tokenize(std::string_view text) {
  // Encoding is repaired first, so Preprocess and the tokenizer work on whole characters.
  return Tokenizer(Preprocess(mime::ValidUtf8(std::string(text)))).Run();
}

// Writes one token without regard to its neighbours; Serialize adds the separators between them.
void AppendToken(std::string& out, const Token& t) {
  switch (t.type) {
    case TokenType::Ident: AppendEscapedName(out, t.value, true); break;
    case TokenType::Function:
      AppendEscapedName(out, t.value, true);
      out += '(';
      break;
    case TokenType::AtKeyword:
      out += '@';
      AppendEscapedName(out, t.value, true);
      break;
    case TokenType::Hash:
      out += '#';
      AppendEscapedName(out, t.value, false);
      break;
    case TokenType::String: AppendString(out, t.value); break;
    // A broken string has no value to give back, so an empty one takes its place and the output
    // stays well formed.
    case TokenType::BadString: out += "\"\""; break;
    // Written quoted whatever the source had. Read again, this gives a Function, a String and an
    // RParen instead of one Url token.
    case TokenType::Url:
      out += "url(";
      AppendString(out, t.value);
      out += ')';
      break;
    case TokenType::BadUrl: out += "url(\"\")"; break;
    case TokenType::Delim:
      if (t.value == "\\") {
        out += "\\\n";  // only ever a backslash before a line end
      } else {
        out += t.value;
      }
      break;
    case TokenType::Number: out += t.value; break;
    case TokenType::Percentage:
      out += t.value;
      out += '%';
      break;
    case TokenType::Dimension: {
      out += t.value;
      // A unit that starts like an exponent ("e3") must not join the number.
      const size_t before = out.size();
      AppendEscapedName(out, t.unit, true);
      // With value "1" and unit "e3" the plain text would read as the number 1e3. The "e" is cut
      // out and put back as an escape, which gives "1\65 3".
      if (!t.unit.empty() && (t.unit[0] == 'e' || t.unit[0] == 'E') && out.size() > before) {
        std::string rest = out.substr(before + 1);
        out.resize(before);
        AppendHexEscape(out, static_cast<unsigned char>(t.unit[0]));
        out += rest;
      }
      break;
    }
    case TokenType::Whitespace: out += ' '; break;
    case TokenType::CDO: out += "<!--"; break;
    case TokenType::CDC: out += "-->"; break;
    case TokenType::Colon: out += ':'; break;
    case TokenType::Semicolon: out += ';'; break;
    case TokenType::Comma: out += ','; break;
    case TokenType::LBracket: out += '['; break;
    case TokenType::RBracket: out += ']'; break;
    case TokenType::LParen: out += '('; break;
    case TokenType::RParen: out += ')'; break;
    case TokenType::LBrace: out += '{'; break;
    case TokenType::RBrace: out += '}'; break;
  }
}

std::string Serialize(const std::vector<Token>& tokens) {
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    // "--" written before ">" would read as "-->".
    const bool closesComment = tokens[i].type == TokenType::Delim && tokens[i].value == ">" && out.size() >= 2 &&
                               out.compare(out.size() - 2, 2, "--") == 0;
    // A comment separates without adding a whitespace token, which could change the meaning, as a
    // blank between two selectors does.
    if (i > 0 && (closesComment || NeedsSeparator(tokens[i - 1], tokens[i]))) out += "/**/";
    AppendToken(out, tokens[i]);
  }
  return out;
}

std::vector<Declaration> ParseDeclarations(const std::vector<Token>& tokens, size_t begin, size_t end) {
  std::vector<Declaration> out;
  size_t i = begin;
  while (i < end) {
    // One declaration runs to the next ";" outside brackets.
    size_t stop = i;
    bool hasBlock = false;
    std::vector<TokenType> stack;
    for (; stop < end; ++stop) {
      const TokenType type = tokens[stop].type;
      // A semicolon inside brackets belongs to the value, so "a: f(x;y)" is one declaration.
      if (stack.empty() && type == TokenType::Semicolon) break;
      if (Brackets::IsOpener(type)) {
        // A "{" anywhere in the declaration discards it as a whole; its contents are still walked
        // over to find the right semicolon.
        if (type == TokenType::LBrace) hasBlock = true;
        stack.push_back(Brackets::CloserOf(type));
      } else if (!stack.empty() && type == stack.back()) {
        stack.pop_back();
      }
    }
    size_t j = i;
    while (j < stop && tokens[j].type == TokenType::Whitespace) ++j;
    // Anything that does not start with a name is skipped up to its semicolon, and later ones
    // still count: "color red; top: 0" gives just "top".
    if (!hasBlock && j < stop && tokens[j].type == TokenType::Ident) {
      Declaration d;
      d.property = Lower(tokens[j].value);
      ++j;
      while (j < stop && tokens[j].type == TokenType::Whitespace) ++j;
      if (j < stop && tokens[j].type == TokenType::Colon) {
        ++j;
        while (j < stop && tokens[j].type == TokenType::Whitespace) ++j;
        size_t last = stop;
        while (last > j && tokens[last - 1].type == TokenType::Whitespace) --last;
        // "! important" at the end.
        if (last > j && tokens[last - 1].type == TokenType::Ident && EqualsNoCase(tokens[last - 1].value, "important")) {
          // Walks back from "important" over blanks to the "!". For "red ! important" the value
          // that is left is "red"; without a "!" the word stays part of the value.
          size_t k = last - 1;
          while (k > j && tokens[k - 1].type == TokenType::Whitespace) --k;
          if (k > j && tokens[k - 1].type == TokenType::Delim && tokens[k - 1].value == "!") {
            d.important = true;
            last = k - 1;
            while (last > j && tokens[last - 1].type == TokenType::Whitespace) --last;
          }
        }
        d.value.assign(tokens.begin() + static_cast<std::ptrdiff_t>(j), tokens.begin() + static_cast<std::ptrdiff_t>(last));
        // "color:" and "color: !important" have nothing left as a value and are dropped.
        if (!d.value.empty()) out.push_back(std::move(d));
      }
    }
    // Steps over the semicolon; after the last declaration this passes the end and stops the loop.
    i = stop + 1;
  }
  return out;
}

std::vector<Declaration> ParseDeclarations(std::string_view text) {
  const std::vector<Token> tokens = Tokenize(text);
  return ParseDeclarations(tokens, 0, tokens.size());
}

std::string SerializeDeclarations(const std::vector<Declaration>& decls) {
  std::string out;
  for (const Declaration& d : decls) {
    if (!out.empty()) out += "; ";
    AppendEscapedName(out, d.property, true);
    out += ": ";
    out += Serialize(d.value);
    // ParseDeclarations took the mark out of the value, so it has to be written back here.
    if (d.important) out += " !important";
  }
  return out;
}

namespace {

bool LooksLikeScriptUrl(std::string_view text) {
  const std::string lower = Lower(text);
  // Found anywhere in the text, not just at its start, so a longer text that merely contains a
  // scheme matches as well.
  return lower.find("javascript:") != std::string::npos || lower.find("vbscript:") != std::string::npos;
}

// A URL inside a declaration: only what loads nothing from elsewhere.
std::optional<std::string> AllowedCssUrl(std::string_view url, const CidResolver& cid, const LocalPartCheck& local) {
  // The tests look at the normalized form and that same form is returned, so no difference can
  // slip in between what was judged and what is written.
  const std::string normalized = NormalizeUrl(url);
  if (IsRasterDataUrl(normalized)) return normalized;
  if (local && local(normalized)) return normalized;
  // More than four characters, so a bare "cid:" names no part and is refused. Both callbacks may
  // be unset, hence the tests on them before each call.
  if (normalized.size() > 4 && EqualsNoCase(normalized.substr(0, 4), "cid:") && cid)
    return cid(std::string_view(normalized).substr(4));
  return std::nullopt;
}

}  // namespace

// False means the caller must drop the whole declaration; its value is then unchanged. The
// property name is expected in lower case, as ParseDeclarations leaves it.
bool FilterDeclaration(Declaration& decl, const CidResolver& cid, const LocalPartCheck& localPart) {
  // Properties that attach code to elements, under any vendor prefix.
  if (decl.property.find("behavior") != std::string::npos || decl.property.find("binding") != std::string::npos)
    return false;
  if (LooksLikeScriptUrl(decl.property)) return false;

  std::vector<Token> out;
  out.reserve(decl.value.size());
  for (size_t i = 0; i < decl.value.size(); ++i) {
    const Token& t = decl.value[i];
    switch (t.type) {
      // None of these belongs in a plain property value. Braces and semicolons can get this far
      // only inside brackets or as stray closers, and one refuses the whole declaration.
      case TokenType::BadUrl:
      case TokenType::BadString:
      case TokenType::CDO:
      case TokenType::CDC:
      case TokenType::LBrace:
      case TokenType::RBrace:
      case TokenType::Semicolon:
      case TokenType::AtKeyword:
        return false;
      case TokenType::Delim:
        // This delimiter arises only from a backslash before a line end.
        if (t.value == "\\") return false;
        break;
      // An accepted URL is rewritten as a quoted url("...") in three tokens, the same shape the
      // function form below gives.
      case TokenType::Url: {
        auto allowed = AllowedCssUrl(t.value, cid, localPart);
        if (!allowed) return false;
        out.push_back(Token{TokenType::Function, "url", {}, false});
        out.push_back(Token{TokenType::String, *allowed, {}, false});
        out.push_back(Token{TokenType::RParen, {}, {}, false});
        // Goes straight to the next token: the address has been judged already and the checks
        // after the switch do not fit it.
        continue;
      }
      case TokenType::Function: {
        const std::string name = Lower(t.value);
        if (name == "url") {
          // url( <string> ), whitespace allowed around the string.
          size_t j = i + 1;
          while (j < decl.value.size() && decl.value[j].type == TokenType::Whitespace) ++j;
          // A quoted address broken by a line end leaves a BadString here, and the declaration is
          // refused.
          if (j >= decl.value.size() || decl.value[j].type != TokenType::String) return false;
          const std::string& value = decl.value[j].value;
          size_t k = j + 1;
          while (k < decl.value.size() && decl.value[k].type == TokenType::Whitespace) ++k;
          // One string and nothing more: modifiers after the address refuse the declaration.
          if (k >= decl.value.size() || decl.value[k].type != TokenType::RParen) return false;
          auto allowed = AllowedCssUrl(value, cid, localPart);
          if (!allowed) return false;
          out.push_back(Token{TokenType::Function, "url", {}, false});
          out.push_back(Token{TokenType::String, *allowed, {}, false});
          out.push_back(Token{TokenType::RParen, {}, {}, false});
          // k is the closing bracket; the loop's own step moves past it.
          i = k;
          continue;
        }
        // Functions that load or reach outside the message, or run script.
        static const char* const kFetching[] = {"image",       "image-set",      "-webkit-image-set",
                                                "cross-fade",  "-webkit-cross-fade", "element",
                                                "-moz-element", "src",           "expression",
                                                "paint",       "-webkit-canvas"};
        // Names are matched whole, so each prefixed spelling needs its own entry in the list.
        for (const char* f : kFetching)
          if (name == f) return false;
        break;
      }
      default:
        break;
    }
    // Strings are searched too, although many properties would only show them as text.
    if ((t.type == TokenType::Ident || t.type == TokenType::String) && LooksLikeScriptUrl(t.value)) return false;
    // Fixed and sticky boxes follow the viewport or a scrolling area instead of staying put in the
    // text. The search is for a part of the word, so longer identifiers containing it are refused
    // too.
    if (decl.property == "position" && t.type == TokenType::Ident) {
      const std::string v = Lower(t.value);
      if (v.find("fixed") != std::string::npos || v.find("sticky") != std::string::npos) return false;
    }
    out.push_back(t);
  }
  if (out.empty()) return false;
  // A scheme split over several tokens ("javascript" ":") reads the same,
  // and so does a position word inside another token ("0sticky").
  const std::string written = Lower(Serialize(out));
  if (LooksLikeScriptUrl(written)) return false;
  if (decl.property == "position" &&
      (written.find("fixed") != std::string::npos || written.find("sticky") != std::string::npos))
    return false;
  // Replaced only after the last check has passed.
  decl.value = std::move(out);
  return true;
}

// ---- selectors ----------------------------------------------------------------

namespace {

// Reads the argument of the :nth selectors, with blanks already removed: "2n+1" gives a=2, b=1,
// "-n+3" gives a=-1, b=3 and "5" gives a=0, b=5. On false, a and b may be half set and must not be
// used.
bool ParseAnB(std::string text, int64_t& a, int64_t& b) {
  text = Lower(text);
  if (text == "odd") {
    a = 2, b = 1;
    return true;
  }
  if (text == "even") {
    a = 2, b = 0;
    return true;
  }
  if (text.empty() || text.size() > 24) return false;
  auto readInt = [](std::string_view s, int64_t& v) {
    // Nine digits at most, so the value stays far inside 64 bits. The sign is taken off by the
    // caller, which is why "+-1" fails here.
    if (s.empty() || s.size() > 9) return false;
    v = 0;
    for (const char c : s) {
      if (!IsDigit(static_cast<unsigned char>(c))) return false;
      v = v * 10 + (c - '0');
    }
    return true;
  };
  const size_t n = text.find('n');
  if (n == std::string::npos) {
    std::string_view s = text;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    // Without an "n" the number is one exact position.
    a = 0;
    if (!readInt(s, b)) return false;
    if (neg) b = -b;
    return true;
  }
  std::string_view head = std::string_view(text).substr(0, n);
  std::string_view tail = std::string_view(text).substr(n + 1);
  // "n" alone means every position, a step of 1.
  if (head.empty() || head == "+") {
    a = 1;
  } else if (head == "-") {
    a = -1;
  } else {
    bool neg = head[0] == '-';
    if (head[0] == '+' || head[0] == '-') head.remove_prefix(1);
    if (!readInt(head, a)) return false;
    if (neg) a = -a;
  }
  if (tail.empty()) {
    b = 0;
    return true;
  }
  bool neg = tail[0] == '-';
  // After the "n" a sign is required: "2n1" is refused.
  if (tail[0] != '+' && tail[0] != '-') return false;
  tail.remove_prefix(1);
  if (!readInt(tail, b)) return false;
  if (neg) b = -b;
  return true;
}

// Reads one selector from the range [begin, end). The vector is held by reference and has to
// outlive the parser. Whatever the parser does not know makes Parse give up, so no selector is
// kept with a part missing.
class SelectorParser {
 public:
  SelectorParser(const std::vector<Token>& t, size_t begin, size_t end, size_t maxCompounds)
      : t_(t), i_(begin), end_(end), maxCompounds_(maxCompounds) {}

  std::optional<Selector> Parse() {
    Selector sel;
    SkipSpace();
    while (true) {
      Compound c;
      // Also fails when nothing is left after a combinator, so "a >" is no selector.
      if (!ParseCompound(c)) return std::nullopt;
      sel.compounds.push_back(std::move(c));
      if (sel.compounds.size() > maxCompounds_) return std::nullopt;
      const bool hadSpace = SkipSpace();
      // Tested after the blanks are skipped, so a trailing blank is not taken for a descendant
      // combinator.
      if (i_ >= end_) break;
      Combinator comb = Combinator::Descendant;
      if (t_[i_].type == TokenType::Delim && (t_[i_].value == ">" || t_[i_].value == "+" || t_[i_].value == "~")) {
        // Each round adds one combinator before the next compound, so there is one fewer of them
        // than of compounds, and combinators[n] links compounds n and n+1.
        comb = t_[i_].value == ">" ? Combinator::Child : t_[i_].value == "+" ? Combinator::Adjacent : Combinator::Sibling;
        ++i_;
        SkipSpace();
      } else if (!hadSpace) {
        // Two compounds need a blank or a sign between them; a token that fits neither case ends
        // up here.
        return std::nullopt;
      }
      sel.combinators.push_back(comb);
    }
    uint32_t ids = 0, classes = 0, types = 0;
    for (const Compound& c : sel.compounds) {
      ids += static_cast<uint32_t>(c.ids.size());
      // Attribute tests and pseudo-classes weigh as much as classes; "*" leaves the tag empty and
      // weighs nothing.
      classes += static_cast<uint32_t>(c.classes.size() + c.attrs.size() + c.pseudos.size());
      types += c.tag.empty() ? 0 : 1;
    }
    // Ten bits for each of the three counts, compared as one number: "#a .b p" gives 1048576 +
    // 1024 + 1 = 1049601. The cap of 1023 keeps a large count from spilling into the next higher
    // one.
    sel.specificity = std::min<uint32_t>(ids, 1023) << 20 | std::min<uint32_t>(classes, 1023) << 10 |
                      std::min<uint32_t>(types, 1023);
    return sel;
  }

 private:
  bool SkipSpace() {
    bool any = false;
    while (i_ < end_ && t_[i_].type == TokenType::Whitespace) {
      ++i_;
      any = true;
    }
    return any;
  }
  bool IsDelim(const char* d) const { return i_ < end_ && t_[i_].type == TokenType::Delim && t_[i_].value == d; }

  bool ParseCompound(Compound& c) {
    bool any = false;
    if (i_ < end_ && t_[i_].type == TokenType::Ident) {
      // Tag and attribute names are lowered, ids and classes keep their case, so matching can
      // treat them differently.
      c.tag = Lower(t_[i_].value);
      ++i_;
      any = true;
    } else if (IsDelim("*")) {
      ++i_;
      any = true;
    }
    if (IsDelim("|")) return false;  // namespaces are not for mail
    while (i_ < end_) {
      const Token& tok = t_[i_];
      if (tok.type == TokenType::Hash) {
        // A hash such as "#123" is a colour, not an id, and refuses the selector.
        if (!tok.hashIsId) return false;
        c.ids.push_back(tok.value);
        ++i_;
      } else if (IsDelim(".")) {
        ++i_;
        if (i_ >= end_ || t_[i_].type != TokenType::Ident) return false;
        c.classes.push_back(t_[i_].value);
        ++i_;
      } else if (tok.type == TokenType::LBracket) {
        ++i_;
        if (!ParseAttr(c)) return false;
      } else if (tok.type == TokenType::Colon) {
        ++i_;
        if (!ParsePseudo(c)) return false;
      } else {
        break;
      }
      any = true;
    }
    // False when nothing was read, which rejects an empty selector and one that starts with a
    // combinator.
    return any;
  }

  // Starts after the "[" and consumes the "]". The test is added to the compound only once it is
  // complete.
  bool ParseAttr(Compound& c) {
    AttrTest a;
    SkipSpace();
    if (i_ >= end_ || t_[i_].type != TokenType::Ident) return false;
    a.name = Lower(t_[i_].value);
    ++i_;
    SkipSpace();
    if (i_ < end_ && t_[i_].type == TokenType::RBracket) {
      ++i_;
      c.attrs.push_back(std::move(a));
      return true;
    }
    if (IsDelim("=")) {
      a.op = AttrOp::Equals;
      ++i_;
    } else {
      static const std::pair<const char*, AttrOp> kOps[] = {{"~", AttrOp::Includes}, {"|", AttrOp::DashMatch},
                                                            {"^", AttrOp::Prefix},   {"$", AttrOp::Suffix},
                                                            {"*", AttrOp::Substring}};
      bool found = false;
      for (const auto& [d, op] : kOps) {
        if (IsDelim(d)) {
          ++i_;
          // The tokenizer gives "~=" as two delimiters, so the "=" must follow at once. This also
          // turns away "[ns|name]".
          if (!IsDelim("=")) return false;
          ++i_;
          a.op = op;
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    SkipSpace();
    // A value without quotes has to be an identifier: [a=b] is accepted, [a=1] is not.
    if (i_ >= end_ || (t_[i_].type != TokenType::Ident && t_[i_].type != TokenType::String)) return false;
    a.value = t_[i_].value;
    ++i_;
    SkipSpace();
    // An optional letter before the "]": "i" ignores case, "s" is accepted and changes nothing.
    if (i_ < end_ && t_[i_].type == TokenType::Ident) {
      const std::string flag = Lower(t_[i_].value);
      if (flag == "i") {
        a.ignoreCase = true;
      } else if (flag != "s") {
        return false;
      }
      ++i_;
      SkipSpace();
    }
    if (i_ >= end_ || t_[i_].type != TokenType::RBracket) return false;
    ++i_;
    c.attrs.push_back(std::move(a));
    return true;
  }

  // Starts after one ":". With "::before" the next token is another colon, neither a name nor a
  // function, so pseudo-elements are refused.
  bool ParsePseudo(Compound& c) {
    if (i_ >= end_) return false;
    const Token& tok = t_[i_];
    if (tok.type == TokenType::Ident) {
      static const std::pair<const char*, Structural> kPlain[] = {
          {"first-child", Structural::FirstChild},   {"last-child", Structural::LastChild},
          {"only-child", Structural::OnlyChild},     {"first-of-type", Structural::FirstOfType},
          {"last-of-type", Structural::LastOfType},  {"only-of-type", Structural::OnlyOfType},
          {"empty", Structural::Empty},              {"root", Structural::Root}};
      const std::string name = Lower(tok.value);
      for (const auto& [n, kind] : kPlain) {
        if (name == n) {
          c.pseudos.push_back(PseudoTest{kind, 0, 0});
          ++i_;
          return true;
        }
      }
      return false;  // :hover, :link and the other states belong to a live page
    }
    if (tok.type == TokenType::Function) {
      static const std::pair<const char*, Structural> kNth[] = {{"nth-child", Structural::NthChild},
                                                                {"nth-last-child", Structural::NthLastChild},
                                                                {"nth-of-type", Structural::NthOfType},
                                                                {"nth-last-of-type", Structural::NthLastOfType}};
      const std::string name = Lower(tok.value);
      for (const auto& [n, kind] : kNth) {
        if (name != n) continue;
        ++i_;
        std::string text;
        while (i_ < end_ && t_[i_].type != TokenType::RParen) {
          // The argument may span several tokens: "2n + 1" is a dimension, a delimiter and a
          // number. They are written back without blanks, so ParseAnB gets "2n+1". Extra words, as
          // in "2n of p", make it fail there.
          if (t_[i_].type != TokenType::Whitespace) AppendToken(text, t_[i_]);
          ++i_;
        }
        // The argument was never closed.
        if (i_ >= end_) return false;
        ++i_;
        PseudoTest p{kind, 0, 0};
        if (!ParseAnB(text, p.a, p.b)) return false;
        c.pseudos.push_back(p);
        return true;
      }
    }
    return false;
  }

  const std::vector<Token>& t_;
  size_t i_;
  size_t end_;
  size_t maxCompounds_;
};

}  // namespace

std::vector<Selector> ParseSelectorList(const std::vector<Token>& tokens, size_t begin, size_t end) {
  std::vector<Selector> out;
  size_t start = begin;
  int depth = 0;
  // Runs one step past the last token so that the selector after the last comma is parsed as well.
  for (size_t i = begin; i <= end; ++i) {
    if (i < end) {
      const TokenType type = tokens[i].type;
      if (Brackets::IsOpener(type)) ++depth;
      if (type == TokenType::RParen || type == TokenType::RBracket || type == TokenType::RBrace) --depth;
      // A comma inside brackets does not split the list.
      if (!(type == TokenType::Comma && depth == 0)) continue;
    }
    // A selector that does not parse is left out by itself: "a:hover, p" still gives "p". CSS
    // proper would discard the whole rule.
    if (auto sel = SelectorParser(tokens, start, i, SheetLimits{}.maxCompounds).Parse()) out.push_back(std::move(*sel));
    start = i + 1;
  }
  return out;
}

// Gathers the plain rules of a sheet in their order. At-rules are skipped with their blocks, so
// rules inside @media are not read. Running into a limit or an unfinished rule ends the reading,
// and the rules found so far are returned.
std::vector<Rule> ParseStyleSheet(std::string_view text, const SheetLimits& limits) {
  const std::vector<Token> t = Tokenize(text);
  std::vector<Rule> rules;
  size_t i = 0;
  const size_t n = t.size();
  while (i < n && rules.size() < limits.maxRules) {
    const TokenType type = t[i].type;
    // The old HTML comment marks around a sheet mean nothing between rules and are passed over
    // like blanks.
    if (type == TokenType::Whitespace || type == TokenType::CDO || type == TokenType::CDC) {
      ++i;
      continue;
    }
    const bool atRule = type == TokenType::AtKeyword;
    // The prelude runs to "{" (or, for an at-rule, ";") outside brackets.
    size_t j = atRule ? i + 1 : i;
    bool overflow = false;
    while (j < n && t[j].type != TokenType::LBrace && !(atRule && t[j].type == TokenType::Semicolon)) {
      // Jumps over a whole bracket group, so a "{" or ";" inside it does not end the prelude.
      if (Brackets::IsOpener(t[j].type)) {
        const size_t after = BlockEnd(t, j, n, limits.maxNesting);
        if (after == std::string::npos) {
          overflow = true;
          break;
        }
        j = after;
      } else {
        ++j;
      }
    }
    if (overflow) break;
    // The prelude ran out with no block after it, so there is no rule to keep.
    if (j >= n) break;
    // An at-rule without a block, such as @import, ends here and is dropped.
    if (t[j].type == TokenType::Semicolon) {
      i = j + 1;
      continue;
    }
    const size_t blockEnd = BlockEnd(t, j, n, limits.maxNesting);
    if (blockEnd == std::string::npos) break;
    if (!atRule) {
      Rule rule;
      rule.selectors = ParseSelectorList(t, i, j);
      // Takes the closing "}" off the contents. A block left open at the end of the sheet may have
      // none, and then everything up to the end counts.
      const size_t contentEnd = (blockEnd > j + 1 && t[blockEnd - 1].type == TokenType::RBrace) ? blockEnd - 1 : blockEnd;
      rule.declarations = ParseDeclarations(t, j + 1, contentEnd);
      // A rule that can match nothing or sets nothing is left out and does not count towards
      // maxRules.
      if (!rule.selectors.empty() && !rule.declarations.empty()) rules.push_back(std::move(rule));
    }
    i = blockEnd;
  }
  return rules;
}

}  // namespace lib::html::css
