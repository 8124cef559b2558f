#pragma once
// CSS as received mail carries it: a tokenizer after CSS Syntax Level 3, a
// tolerant parser of style sheets and declaration lists, selectors with their
// specificity, and the filter every declaration passes before it reaches a
// shown message.
//
// Escapes and comments are resolved by the tokenizer, so every check looks at
// what a browser would see ("u\72l(" is the function "url"). Nothing here
// recurses over the input: blocks are skipped with a bounded bracket stack,
// and a sheet nested deeper than the stack's cap is dropped from there on.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib::html::css {

enum class TokenType {
  Ident,
  Function,    // value: the name, "(" not included
  AtKeyword,   // value: the name, "@" not included
  Hash,        // value: the name, "#" not included
  String,
  BadString,
  Url,         // value: the URL of an unquoted url(...)
  BadUrl,
  Delim,       // value: the one code point
  Number,      // value: the number as written
  Percentage,  // value: the number as written
  Dimension,   // value: the number as written; unit: the unit
  Whitespace,
  CDO,
  CDC,
  Colon,
  Semicolon,
  Comma,
  LBracket,
  RBracket,
  LParen,
  RParen,
  LBrace,
  RBrace,
};

struct Token {
  TokenType type = TokenType::Delim;
  std::string value;
  std::string unit;
  bool hashIsId = false;  // a hash whose name would be an identifier
};

// The tokens of text; comments are dropped, whitespace runs are one token.
std::vector<Token> Tokenize(std::string_view text);

// Text that tokenizes back to the same tokens (comments and escapes
// written out as plain characters where that is safe, quoted otherwise).
std::string Serialize(const std::vector<Token>& tokens);
void AppendToken(std::string& out, const Token& token);

struct Declaration {
  std::string property;  // lower case
  std::vector<Token> value;  // without the "!important" and outer whitespace
  bool important = false;
};

// What a declaration may refer to. A URL in a declaration survives only when
// it is a Base64 data URL of a raster image, or a "cid:" reference that
// resolves (answering the local address to write instead).
using CidResolver = std::function<std::optional<std::string>(std::string_view cid)>;
// Whether a URL is one of the local addresses the resolver answers (so that
// sanitising sanitised text keeps what the first pass wrote).
using LocalPartCheck = std::function<bool(std::string_view url)>;

// True for a declaration that may stay; `decl` may be rewritten (a resolved
// "cid:" becomes its local address).
bool FilterDeclaration(Declaration& decl, const CidResolver& cid, const LocalPartCheck& localPart = {});

// The declarations of a style attribute or a rule's block; malformed ones are
// skipped, as browsers do.
std::vector<Declaration> ParseDeclarations(const std::vector<Token>& tokens, size_t begin, size_t end);
std::vector<Declaration> ParseDeclarations(std::string_view text);

// "name: value; name: value", the form written into style attributes.
std::string SerializeDeclarations(const std::vector<Declaration>& decls);

// ---- selectors --------------------------------------------------------------

enum class AttrOp { Exists, Equals, Includes, DashMatch, Prefix, Suffix, Substring };

struct AttrTest {
  std::string name;  // lower case
  AttrOp op = AttrOp::Exists;
  std::string value;
  bool ignoreCase = false;
};

enum class Structural {
  FirstChild,
  LastChild,
  OnlyChild,
  FirstOfType,
  LastOfType,
  OnlyOfType,
  NthChild,
  NthLastChild,
  NthOfType,
  NthLastOfType,
  Empty,
  Root,
};

struct PseudoTest {
  Structural kind = Structural::FirstChild;
  int64_t a = 0, b = 0;  // an+b for the nth forms
};

struct Compound {
  std::string tag;  // lower case; empty for any element
  std::vector<std::string> ids;
  std::vector<std::string> classes;
  std::vector<AttrTest> attrs;
  std::vector<PseudoTest> pseudos;
};

enum class Combinator { Descendant, Child, Adjacent, Sibling };

struct Selector {
  std::vector<Compound> compounds;       // left to right
  std::vector<Combinator> combinators;   // combinators[i] joins compounds[i] and compounds[i+1]
  uint32_t specificity = 0;              // ids << 20 | classes << 10 | types
};

// The selectors of a list that can be inlined; dynamic pseudo-classes,
// pseudo-elements and forms this reader does not know leave their selector
// out (the others of the list stay).
std::vector<Selector> ParseSelectorList(const std::vector<Token>& tokens, size_t begin, size_t end);

struct Rule {
  std::vector<Selector> selectors;
  std::vector<Declaration> declarations;
};

struct SheetLimits {
  size_t maxRules = 20000;
  size_t maxNesting = 64;  // brackets open at once
  size_t maxCompounds = 32;  // per selector
};

// Style rules of a sheet, in source order. At-rules (@media, @font-face,
// @import and the rest) are skipped with their blocks: nothing is fetched
// and nothing conditional is inlined.
std::vector<Rule> ParseStyleSheet(std::string_view text, const SheetLimits& limits = {});

}  // namespace lib::html::css
