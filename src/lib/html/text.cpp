/*
 * Renders an HTML body as plain text. HtmlToText parses the input and walks the tree with an
 * explicit stack, visiting a node once to enter it and once to leave it. The Writer receives text
 * and line events and keeps a pending blank between calls, so white space collapses across element
 * borders as well. The walk counts open pre elements to tell the Writer when white space must be
 * kept.
 */
#include "lib/html/text.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "lib/html/document.h"

namespace lib::html {

namespace {

// Table cells are not listed: they stay on their row's line and are parted by a blank.
bool IsBlock(const std::string& tag) {
  static const char* const kBlocks[] = {"address", "article", "aside", "blockquote", "dd", "div", "dl", "dt",
                                        "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3",
                                        "h4", "h5", "h6", "header", "hr", "li", "main", "nav", "ol", "p", "pre",
                                        "section", "table", "tr", "ul"};
  for (const char* b : kBlocks) {
    if (tag == b) return true;
  }
  return false;
}

bool IsHidden(const std::string& tag) {
  return tag == "head" || tag == "script" || tag == "style" || tag == "title" || tag == "template" ||
         tag == "noscript";
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Collects text with HTML's white-space rule (runs collapse to one blank,
// none at a line's start) outside <pre>, and the line structure of blocks.
class Writer {
 public:
  // A blank is only noted here and written before the next visible character, so "a " followed by
  // " b" in another node gives "a b", and blanks at a line's start vanish.
  void Text(const std::string& text, bool pre) {
    for (char c : text) {
      if (pre) {
        if (c == '\r') continue;
        out_ += c;
        blank_ = false;
        continue;
      }
      if (IsSpace(c)) {
        blank_ = true;
        continue;
      }
      if (blank_ && !AtLineStart()) out_ += ' ';
      blank_ = false;
      out_ += c;
    }
  }
  // Bypasses the collapsing and discards a pending blank, so callers bring their own spacing.
  void Raw(std::string_view text) {
    out_ += text;
    blank_ = false;
  }
  void LineBreak() {
    TrimBlank();
    out_ += '\n';
    blank_ = false;
  }
  // A block boundary: at most one empty line between blocks.
  void BlockBreak() {
    TrimBlank();
    // Adjacent boundaries add nothing more: leaving a p and its div and then entering another p
    // writes one line feed. At the very start none is written.
    if (out_.empty()) return;
    if (out_.back() != '\n') out_ += '\n';
    blank_ = false;
  }
  std::string Take() {
    TrimBlank();
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    return std::move(out_);
  }

 private:
  bool AtLineStart() const { return out_.empty() || out_.back() == '\n'; }
  void TrimBlank() {
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
  }
  std::string out_;
  bool blank_ = false;
};

}  // namespace

std::string HtmlToText(std::string_view html) {
  const Document doc = Parse(html);
  Writer w;
  // The walk: each frame is a node and whether its children were entered.
  struct Frame {
    uint32_t node = 0;
    bool entered = false;
  };
  std::vector<Frame> stack{{0, false}};
  // A depth and not a flag, so leaving an inner pre does not end the outer one.
  int pre = 0;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Node& n = doc.nodes[f.node];
    if (f.entered) {
      stack.pop_back();
      // Text nodes and the root also come back for their second visit, with nothing to close.
      if (n.kind != Node::Kind::Element) continue;
      if (n.name == "pre") --pre;
      if (n.name == "a") {
        const std::string* href = n.Attr("href");
        if (href && !href->empty() && href->rfind("mailto:", 0) != 0) w.Raw(" ( " + *href + " )");
      }
      if (IsBlock(n.name)) w.BlockBreak();
      // Parts the cells of a row. The blank after the last cell is trimmed by the row's own block
      // break.
      if (n.name == "td" || n.name == "th") w.Raw(" ");
      continue;
    }
    // Must be set before the children are pushed, since push_back may move the stack's storage and
    // leave f dangling.
    f.entered = true;
    if (n.kind == Node::Kind::Text) {
      w.Text(n.text, pre > 0);
      continue;
    }
    if (n.kind == Node::Kind::Element) {
      // Its children are not pushed, so the whole subtree stays out.
      if (IsHidden(n.name)) continue;
      if (n.name == "br") {
        w.LineBreak();
        continue;
      }
      if (n.name == "img") {
        const std::string* alt = n.Attr("alt");
        if (alt && !alt->empty()) w.Text(*alt, false);
        continue;
      }
      if (IsBlock(n.name)) w.BlockBreak();
      if (n.name == "li") w.Raw("* ");
      if (n.name == "pre") ++pre;
    }
    // Children in document order: pushed last to first.
    const std::vector<uint32_t> children = n.children;
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, false});
  }
  return w.Take();
}

}  // namespace lib::html
