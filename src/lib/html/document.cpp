#include "lib/html/document.h"

#include <gumbo.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <set>

namespace lib::html {

const std::string* Node::Attr(std::string_view attrName) const {
  for (const auto& [n, v] : attrs)
    if (n == attrName) return &v;
  return nullptr;
}

void Node::SetAttr(std::string_view attrName, std::string value) {
  for (auto& [n, v] : attrs) {
    if (n == attrName) {
      v = std::move(value);
      return;
    }
  }
  attrs.emplace_back(std::string(attrName), std::move(value));
}

namespace {

// A bump arena for gumbo: nothing is freed one by one, so gumbo's recursive
// destruction never runs; the whole arena goes at once.
class Arena {
 public:
  ~Arena() {
    for (void* block : blocks_) std::free(block);
  }
  void* Allocate(size_t size) {
    size = (size + 15) & ~static_cast<size_t>(15);
    if (size > left_) {
      if (size > kBlock / 4) {  // a large piece gets a block of its own
        void* own = std::malloc(size);
        if (!own) throw std::bad_alloc();
        blocks_.push_back(own);
        return own;
      }
      void* block = std::malloc(kBlock);
      if (!block) throw std::bad_alloc();
      blocks_.push_back(block);
      next_ = static_cast<char*>(block);
      left_ = kBlock;
    }
    void* out = next_;
    next_ += size;
    left_ -= size;
    return out;
  }
  static void* Alloc(void* self, size_t size) { return static_cast<Arena*>(self)->Allocate(size); }
  static void Free(void*, void*) {}

 private:
  static constexpr size_t kBlock = 256 * 1024;
  std::vector<void*> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

std::string LowerName(const GumboElement& el) {
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data ? piece.data : "", piece.data ? piece.length : 0);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where the input must end so that gumbo never builds a tree much deeper than
// the cap: gumbo looks through its whole stack of open elements for many
// tags, so 50,000 nested elements cost it seconds. Start tags minus end tags
// give the depth, leaving out the tags that never nest (void elements and
// those an open one of their kind closes) and what raw-text elements hold.
// npos when the input stays within four times the cap.
size_t DeepCut(std::string_view html, size_t maxDepth) {
  static const std::set<std::string, std::less<>> kFlat = {
      "area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link", "meta", "param", "source",
      "track", "wbr", "p", "li", "dt", "dd", "tr", "td", "th", "tbody", "thead", "tfoot", "option", "optgroup",
      "a", "rp", "rt", "html", "head", "body", "colgroup", "caption"};
  static const std::set<std::string, std::less<>> kRawText = {"script", "style", "textarea", "title", "xmp",
                                                             "iframe", "noscript", "noembed", "noframes"};
  const size_t limit = maxDepth * 4;
  size_t depth = 0;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    const size_t at = i;
    ++i;
    if (html.substr(at, 4) == "<!--") {
      const size_t end = html.find("-->", at + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    const bool closing = i < html.size() && html[i] == '/';
    if (closing) ++i;
    if (i >= html.size() || !IsAsciiLetter(html[i])) continue;
    std::string name;
    while (i < html.size() && (IsAsciiLetter(html[i]) || (html[i] >= '0' && html[i] <= '9')) && name.size() < 16) {
      name += static_cast<char>(html[i] >= 'A' && html[i] <= 'Z' ? html[i] - 'A' + 'a' : html[i]);
      ++i;
    }
    if (kFlat.count(name)) continue;
    if (closing) {
      if (depth > 0) --depth;
      continue;
    }
    if (kRawText.count(name)) {
      // Skip to its end tag (case aside, as a parser would).
      const std::string endTag = "</" + name;
      size_t j = i;
      bool found = false;
      while ((j = html.find("</", j)) != std::string_view::npos) {
        std::string candidate(html.substr(j, endTag.size()));
        for (char& c : candidate)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (candidate == endTag) {
          found = true;
          break;
        }
        j += 2;
      }
      if (!found) break;
      i = j;
      continue;
    }
    if (++depth > limit) return at;
  }
  return std::string_view::npos;
}

}  // namespace

Document Parse(std::string_view html, const ParseLimits& limits) {
  Document doc;
  if (const size_t cut = DeepCut(html, limits.maxDepth); cut != std::string_view::npos) {
    html = html.substr(0, cut);
    doc.cutDeep = true;
  }
  Arena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::Alloc;
  options.deallocator = &Arena::Free;
  options.userdata = &arena;
  options.max_errors = 0;  // parse errors are not kept: mail is full of them
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());

  doc.nodes.emplace_back();
  doc.nodes[0].kind = Node::Kind::Document;
  if (!output) return doc;

  struct Pending {
    const GumboNode* node;
    uint32_t parent;
    size_t depth;
  };
  std::vector<Pending> stack;
  std::vector<size_t> lastChildOffset{0};  // per node: source offset of its last element child
  // Per node: whether an "a" is open above it with no table cell (or other
  // element that starts a new formatting scope) in between. A link inside
  // such a link is closed by a parser that reads the written output, so its
  // tree would come back otherwise.
  std::vector<bool> insideLink{false};
  const GumboVector& top = output->document->v.document.children;
  for (unsigned i = top.length; i > 0; --i) stack.push_back({static_cast<const GumboNode*>(top.data[i - 1]), 0, 1});

  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    const GumboNode* g = p.node;
    Node node;
    node.parent = p.parent;
    switch (g->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        if (g->parse_flags & GUMBO_INSERTION_FOSTER_PARENTED) doc.restructured = true;
        node.kind = Node::Kind::Text;
        node.text = g->v.text.text;
        break;
      case GUMBO_NODE_ELEMENT: {
        const GumboElement& el = g->v.element;
        if (el.tag_namespace != GUMBO_NAMESPACE_HTML) continue;
        if (p.depth > limits.maxDepth) {
          ++doc.droppedDeep;
          continue;
        }
        node.kind = Node::Kind::Element;
        if (g->parse_flags & (GUMBO_INSERTION_FOSTER_PARENTED | GUMBO_INSERTION_ADOPTION_AGENCY_CLONED |
                              GUMBO_INSERTION_ADOPTION_AGENCY_MOVED | GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT |
                              GUMBO_INSERTION_CONVERTED_FROM_END_TAG))
          doc.restructured = true;
        node.name = LowerName(el);
        node.implied = (g->parse_flags & GUMBO_INSERTION_IMPLIED) != 0 &&
                       (el.tag == GUMBO_TAG_HTML || el.tag == GUMBO_TAG_HEAD || el.tag == GUMBO_TAG_BODY);
        for (unsigned i = 0; i < el.attributes.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
          if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
          bool seen = false;
          for (const auto& [n, v] : node.attrs) seen = seen || n == a->name;
          if (!seen) node.attrs.emplace_back(a->name, a->value);
        }
        break;
      }
      default:
        continue;  // comments, templates
    }
    if (g->type == GUMBO_NODE_ELEMENT && !(g->parse_flags & GUMBO_INSERTION_BY_PARSER)) {
      // A child that stands before a sibling written earlier in the source
      // was moved there (foster parenting, which gumbo does not always mark).
      const size_t offset = g->v.element.start_pos.offset;
      if (offset < lastChildOffset[p.parent]) doc.restructured = true;
      lastChildOffset[p.parent] = offset;
    }
    bool linkAbove = false;
    if (node.kind == Node::Kind::Element) {
      const Node& parent = doc.nodes[p.parent];
      static const std::set<std::string, std::less<>> kScopes = {"td", "th", "caption", "marquee", "object",
                                                                 "applet", "template"};
      linkAbove = parent.name == "a" || (insideLink[p.parent] && !kScopes.count(parent.name));
      if (node.name == "a" && linkAbove) doc.restructured = true;
    }
    const auto index = static_cast<uint32_t>(doc.nodes.size());
    doc.nodes[p.parent].children.push_back(index);
    doc.nodes.push_back(std::move(node));
    lastChildOffset.push_back(0);
    insideLink.push_back(linkAbove);
    if (g->type == GUMBO_NODE_ELEMENT) {
      const GumboVector& kids = g->v.element.children;
      for (unsigned i = kids.length; i > 0; --i)
        stack.push_back({static_cast<const GumboNode*>(kids.data[i - 1]), index, p.depth + 1});
    }
  }
  // The arena goes with this scope; gumbo_destroy_output is not called.
  return doc;
}

}  // namespace lib::html
