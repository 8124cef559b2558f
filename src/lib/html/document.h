#pragma once
// A received HTML text parsed by gumbo into a flat tree of our own, which the
// CSS inliner may change and the sanitiser writes out.
//
// gumbo builds its tree without recursion but frees it recursively, so a deep
// document could exhaust the stack there: its nodes live in an arena that is
// dropped whole instead. Elements deeper than the cap are left out with
// everything inside them; comments, templates and SVG or MathML subtrees are
// never taken over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib::html {

struct Node {
  enum class Kind { Document, Element, Text };
  Kind kind = Kind::Text;
  std::string name;  // an element's tag in lower case
  std::vector<std::pair<std::string, std::string>> attrs;  // names in lower case, values decoded
  std::string text;  // a text node's decoded text
  uint32_t parent = 0;
  std::vector<uint32_t> children;
  bool implied = false;  // html, head or body the parser added itself

  const std::string* Attr(std::string_view attrName) const;
  void SetAttr(std::string_view attrName, std::string value);
};

struct Document {
  std::vector<Node> nodes;  // nodes[0] is the document
  size_t droppedDeep = 0;   // elements left out past the depth cap
  bool cutDeep = false;     // the input was cut where it nested far past the cap
  // The parser moved or cloned elements (foster parenting, misnested
  // formatting): written out, such a tree may parse into another one.
  bool restructured = false;
};

struct ParseLimits {
  size_t maxDepth = 400;
};

Document Parse(std::string_view html, const ParseLimits& limits = {});

}  // namespace lib::html
