/*
 * Moves the rules of a document's style elements into the style attributes of the elements they
 * select. InlineStyles gathers the rules, files their selectors by the last compound, and asks one
 * Matcher, which holds sibling positions and class lists worked out beforehand, which of them
 * select an element. The matching declarations are sorted together with those of the element's own
 * style attribute, and the last one of a property wins. Results are kept aside until matching is
 * over, so selectors see the tree unaltered and running out of budget leaves it unchanged.
 * AddEquivalent then adds HTML attributes such as bgcolor where one fits.
 */
#include "lib/html/inliner.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace lib::html {
namespace {

using css::Combinator;
using css::Compound;
using css::Selector;
using css::Structural;

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The words of an attribute value in written order, repeats kept; null, for a missing attribute,
// gives none. AttrMatches uses it as well, for the word test of Includes.
std::vector<std::string> SplitClasses(const std::string* value) {
  std::vector<std::string> out;
  if (!value) return out;
  size_t i = 0;
  while (i < value->size()) {
    while (i < value->size() && IsAsciiSpace((*value)[i])) ++i;
    size_t j = i;
    while (j < value->size() && !IsAsciiSpace((*value)[j])) ++j;
    if (j > i) out.push_back(value->substr(i, j - i));
    i = j;
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Where an element stands among its element siblings, for the structural
// pseudo-classes; worked out once for the whole document.
struct Position {
  // For the children h1, text, p, p the second p has index 3 of 3 and typeIndex 2 of 2. Text does
  // not count, and nodes that are no element keep 0.
  uint32_t index = 0, count = 0;          // among element siblings, 1-based index
  uint32_t typeIndex = 0, typeCount = 0;  // among siblings of the same tag
  bool empty = true;                      // no element and no text child
};

// Tests selectors against one document. It keeps a reference and tables indexed by node number, so
// nodes must not be added, nor classes changed, while it is in use. The budget is shared by the
// calls to Matches; once exhausted() is true, a false answer may just mean that the test was not
// made.
class Matcher {
 public:
  Matcher(const Document& doc, size_t budget) : doc_(doc), budget_(budget) {
    pos_.resize(doc.nodes.size());
    previous_.resize(doc.nodes.size(), 0);
    classes_.resize(doc.nodes.size());
    for (uint32_t i = 0; i < doc.nodes.size(); ++i) {
      const Node& n = doc.nodes[i];
      if (n.kind == Node::Kind::Element) classes_[i] = SplitClasses(n.Attr("class"));
      std::unordered_map<std::string_view, uint32_t> perType;
      uint32_t count = 0;
      uint32_t last = 0;
      for (const uint32_t c : n.children) {
        const Node& child = doc.nodes[c];
        if (child.kind == Node::Kind::Text && !child.text.empty()) pos_[i].empty = false;
        if (child.kind != Node::Kind::Element) continue;
        pos_[i].empty = false;
        previous_[c] = last;
        last = c;
        pos_[c].index = ++count;
        pos_[c].typeIndex = ++perType[child.name];
      }
      // A second pass, since the totals are not known until the first has seen the last child.
      for (const uint32_t c : n.children) {
        const Node& child = doc.nodes[c];
        if (child.kind != Node::Kind::Element) continue;
        pos_[c].count = count;
        pos_[c].typeCount = perType[child.name];
      }
    }
  }

  bool exhausted() const { return exhausted_; }
  const std::vector<std::string>& ClassesOf(uint32_t i) const { return classes_[i]; }

  bool Matches(const Selector& sel, uint32_t el) {
    // A selector needs at least one compound; with none this subtraction would wrap.
    const size_t last = sel.compounds.size() - 1;
    if (!MatchCompound(sel.compounds[last], el)) return false;
    // Choice points still to try: compound i matched at element e.
    std::vector<std::pair<size_t, uint32_t>> todo{{last, el}};
    // Works from right to left without recursion. An ancestor that fits may still fail further
    // left: for "a > b c" the nearest b may not be a child of a while one higher up is, so the
    // Descendant and Sibling loops queue each match and not just the nearest.
    while (!todo.empty()) {
      if (exhausted_) return false;
      // Copied, not referenced, because pop_back ends the life of the entry.
      const auto [i, e] = todo.back();
      todo.pop_back();
      if (i == 0) return true;
      const Compound& want = sel.compounds[i - 1];
      switch (sel.combinators[i - 1]) {
        case Combinator::Child: {
          const uint32_t p = ElementParent(e);
          if (p != 0 && MatchCompound(want, p)) todo.emplace_back(i - 1, p);
          break;
        }
        case Combinator::Descendant:
          for (uint32_t p = ElementParent(e); p != 0 && !exhausted_; p = ElementParent(p))
            if (MatchCompound(want, p)) todo.emplace_back(i - 1, p);
          break;
        case Combinator::Adjacent: {
          const uint32_t s = PreviousElement(e);
          if (s != 0 && MatchCompound(want, s)) todo.emplace_back(i - 1, s);
          break;
        }
        case Combinator::Sibling:
          for (uint32_t s = PreviousElement(e); s != 0 && !exhausted_; s = PreviousElement(s))
            if (MatchCompound(want, s)) todo.emplace_back(i - 1, s);
          break;
      }
    }
    return false;
  }

 private:
  // Gives 0 for a child of the document. Node 0 is the document and never an element, so 0 can end
  // the ancestor loops.
  uint32_t ElementParent(uint32_t e) const {
    const uint32_t p = doc_.nodes[e].parent;
    return doc_.nodes[p].kind == Node::Kind::Element ? p : 0;
  }
  uint32_t PreviousElement(uint32_t e) const { return previous_[e]; }

  // True when index equals a*n+b for some n of 0 or more. For 2n+1 and index 5, diff is 4 and n is
  // 2. For -n+3, index 2 gives n = 1, while index 4 gives n = -1 and fails. With a at 0 the
  // division would be undefined, hence the separate case.
  static bool Nth(int64_t a, int64_t b, int64_t index) {
    if (a == 0) return index == b;
    const int64_t diff = index - b;
    return diff % a == 0 && diff / a >= 0;
  }

  bool AttrMatches(const css::AttrTest& t, uint32_t e) const {
    const std::string* v = doc_.nodes[e].Attr(t.name);
    if (!v) return false;
    if (t.op == css::AttrOp::Exists) return true;
    const std::string have = t.ignoreCase ? Lower(*v) : *v;
    const std::string want = t.ignoreCase ? Lower(t.value) : t.value;
    switch (t.op) {
      case css::AttrOp::Equals: return have == want;
      case css::AttrOp::Includes: {
        if (want.empty()) return false;
        for (const std::string& word : SplitClasses(&have))
          if (word == want) return true;
        return false;
      }
      // The value "en" fits "en" and "en-GB" but not "english", since a dash must follow.
      case css::AttrOp::DashMatch: return have == want || (have.size() > want.size() && have.compare(0, want.size(), want) == 0 && have[want.size()] == '-');
      // An empty string is a prefix of everything, so an empty value is ruled out here and in the
      // two cases below.
      case css::AttrOp::Prefix: return !want.empty() && have.compare(0, want.size(), want) == 0;
      case css::AttrOp::Suffix:
        return !want.empty() && have.size() >= want.size() && have.compare(have.size() - want.size(), want.size(), want) == 0;
      case css::AttrOp::Substring: return !want.empty() && have.find(want) != std::string::npos;
      case css::AttrOp::Exists: return true;
    }
    return false;
  }

  bool MatchCompound(const Compound& c, uint32_t e) {
    // A call costs one unit, however many tests it makes. The flag is set by the first call that
    // finds nothing left, so a budget used up exactly by the last call does not count as exceeded.
    if (budget_ == 0) {
      exhausted_ = true;
      return false;
    }
    --budget_;
    const Node& n = doc_.nodes[e];
    if (!c.tag.empty() && c.tag != n.name) return false;
    if (!c.ids.empty()) {
      // An element has one id, so a compound with two different ids selects nothing.
      const std::string* id = n.Attr("id");
      for (const std::string& want : c.ids)
        if (!id || *id != want) return false;
    }
    for (const std::string& want : c.classes)
      if (std::find(classes_[e].begin(), classes_[e].end(), want) == classes_[e].end()) return false;
    for (const css::AttrTest& t : c.attrs)
      if (!AttrMatches(t, e)) return false;
    const Position& p = pos_[e];
    for (const css::PseudoTest& t : c.pseudos) {
      bool ok = false;
      switch (t.kind) {
        case Structural::FirstChild: ok = p.index == 1; break;
        case Structural::LastChild: ok = p.index == p.count; break;
        case Structural::OnlyChild: ok = p.count == 1; break;
        case Structural::FirstOfType: ok = p.typeIndex == 1; break;
        case Structural::LastOfType: ok = p.typeIndex == p.typeCount; break;
        case Structural::OnlyOfType: ok = p.typeCount == 1; break;
        case Structural::NthChild: ok = Nth(t.a, t.b, p.index); break;
        // Counts from the end: the fourth of five children gives 5 - 4 + 1 = 2.
        case Structural::NthLastChild: ok = Nth(t.a, t.b, int64_t{p.count} - p.index + 1); break;
        case Structural::NthOfType: ok = Nth(t.a, t.b, p.typeIndex); break;
        case Structural::NthLastOfType: ok = Nth(t.a, t.b, int64_t{p.typeCount} - p.typeIndex + 1); break;
        case Structural::Empty: ok = pos_[e].empty; break;
        case Structural::Root: ok = n.parent == 0; break;
      }
      if (!ok) return false;
    }
    return true;
  }

  const Document& doc_;
  // Compound tests left for the whole document; never refilled.
  size_t budget_;
  bool exhausted_ = false;
  std::vector<Position> pos_;
  std::vector<uint32_t> previous_;  // the element sibling before, 0 for none
  std::vector<std::vector<std::string>> classes_;
};

// One declaration competing for an element. The pointer leads into the sheet rules or the parsed
// style attribute, which must outlive it. For sheets, order numbers the selectors; for the style
// attribute, its declarations. The two are never compared, because Before looks at inlineStyle
// first.
struct Candidate {
  const css::Declaration* decl;
  bool important;
  bool inlineStyle;
  uint32_t specificity;
  size_t order;
};

// Puts the weakest first, so the strongest comes last. Importance outranks the style attribute: an
// important red from a sheet beats a plain blue written on the element.
bool Before(const Candidate& a, const Candidate& b) {
  if (a.important != b.important) return !a.important;
  if (a.inlineStyle != b.inlineStyle) return !a.inlineStyle;
  if (a.specificity != b.specificity) return a.specificity < b.specificity;
  return a.order < b.order;
}

// A word search, not a media query parser: "screen, print" applies, "print" alone does not, and a
// missing or empty media applies.
bool SheetApplies(const Node& style) {
  const std::string* media = style.Attr("media");
  if (!media) return true;
  const std::string m = Lower(*media);
  return m.empty() || m.find("all") != std::string::npos || m.find("screen") != std::string::npos;
}

// The form the width and height attributes take: 600px gives "600", 50% gives "50%" and a bare 0
// gives "0". Signs, fractions and other units give an empty string, which AddEquivalent takes as
// no equivalent.
std::string PixelsOrPercent(const std::vector<css::Token>& v) {
  if (v.size() != 1) return {};
  const css::Token& t = v[0];
  const bool digits = !t.value.empty() && std::all_of(t.value.begin(), t.value.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return {};
  if (t.type == css::TokenType::Dimension && Lower(t.unit) == "px") return t.value;
  if (t.type == css::TokenType::Percentage) return t.value + "%";
  if (t.type == css::TokenType::Number && t.value == "0") return t.value;
  return {};
}

std::string OneWord(const std::vector<css::Token>& v, std::initializer_list<std::string_view> allowed) {
  if (v.size() != 1 || v[0].type != css::TokenType::Ident) return {};
  const std::string w = Lower(v[0].value);
  for (const std::string_view a : allowed)
    if (w == a) return w;
  return {};
}

bool OneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The HTML attribute a declaration stands for on this element, if any.
void AddEquivalent(Node& el, const css::Declaration& d) {
  std::string attr, value;
  const std::string& p = d.property;
  if (p == "background-color" && OneOf(el.name, {"body", "table", "tr", "td", "th"})) {
    attr = "bgcolor";
    // A name or a hash is one token and can be copied; the hash token lacks its "#", which is put
    // back. A color function such as rgb() takes several tokens and gets no bgcolor.
    if (d.value.size() == 1 && (d.value[0].type == css::TokenType::Ident || d.value[0].type == css::TokenType::Hash))
      value = (d.value[0].type == css::TokenType::Hash ? "#" : "") + d.value[0].value;
  } else if (p == "text-align" && OneOf(el.name, {"table", "tr", "td", "th", "p", "div", "h1", "h2", "h3", "h4", "h5", "h6"})) {
    attr = "align";
    value = OneWord(d.value, {"left", "right", "center", "justify"});
  } else if (p == "vertical-align" && OneOf(el.name, {"td", "th", "tr"})) {
    attr = "valign";
    value = OneWord(d.value, {"top", "middle", "bottom", "baseline"});
  } else if ((p == "width" || p == "height") && OneOf(el.name, {"table", "td", "th", "img"})) {
    attr = p;
    value = PixelsOrPercent(d.value);
  } else if (p == "float" && OneOf(el.name, {"img", "table"})) {
    attr = "align";
    value = OneWord(d.value, {"left", "right"});
  }
  // An attribute the element already has is kept as it is.
  if (attr.empty() || value.empty() || el.Attr(attr)) return;
  el.SetAttr(attr, std::move(value));
}

}  // namespace

// NoStyleSheet means that no rule was found, even if elements carry styles of their own. Neither
// that outcome nor BudgetExceeded changes the document.
InlineOutcome InlineStyles(Document& doc, const InlineLimits& limits) {
  // The sheets, in document order.
  std::vector<css::Rule> rules;
  for (const Node& n : doc.nodes) {
    if (n.kind != Node::Kind::Element || n.name != "style" || !SheetApplies(n)) continue;
    std::string text;
    for (const uint32_t c : n.children)
      if (doc.nodes[c].kind == Node::Kind::Text) text += doc.nodes[c].text;
    css::SheetLimits sheet = limits.sheet;
    // The rule cap holds for the sheets together: with 20000 allowed and 15000 read, the next one
    // may add 5000. The comparison keeps the unsigned subtraction from wrapping.
    sheet.maxRules = sheet.maxRules > rules.size() ? sheet.maxRules - rules.size() : 0;
    for (css::Rule& r : css::ParseStyleSheet(text, sheet)) rules.push_back(std::move(r));
  }
  if (rules.empty()) return InlineOutcome::NoStyleSheet;

  // Selectors indexed by what their last compound must have, so that each
  // element is tested only against rules that could select it.
  struct Entry {
    // Both pointers lead into rules, which must not grow from here on.
    const Selector* sel;
    const css::Rule* rule;
    size_t order;
  };
  std::unordered_map<std::string, std::vector<Entry>> byId, byClass, byTag;
  std::vector<Entry> universal;
  size_t order = 0;
  for (const css::Rule& r : rules) {
    for (const Selector& s : r.selectors) {
      // The number keeps rising across sheets, so of two equally specific selectors the later one
      // wins.
      const Entry e{&s, &r, order++};
      const Compound& c = s.compounds.back();
      // A selector is filed once, under its first id, else its first class, else its tag: "ul
      // li.item.new" goes under "item" alone. An element with both classes thus meets it once, and
      // Matches checks the rest.
      if (!c.ids.empty()) {
        byId[c.ids[0]].push_back(e);
      } else if (!c.classes.empty()) {
        byClass[c.classes[0]].push_back(e);
      } else if (!c.tag.empty()) {
        byTag[c.tag].push_back(e);
      } else {
        universal.push_back(e);
      }
    }
  }

  Matcher matcher(doc, limits.matchBudget);
  // Writing at once would let a selector such as [style] or [align] match what was added for an
  // earlier element.
  std::vector<std::pair<uint32_t, std::vector<css::Declaration>>> results;
  std::vector<Entry> matched;
  for (uint32_t i = 1; i < doc.nodes.size(); ++i) {
    const Node& n = doc.nodes[i];
    if (n.kind != Node::Kind::Element) continue;
    matched.clear();
    auto tryAll = [&](const std::vector<Entry>& list) {
      for (const Entry& e : list)
        if (matcher.Matches(*e.sel, i)) matched.push_back(e);
    };
    if (const std::string* id = n.Attr("id")) {
      if (auto it = byId.find(*id); it != byId.end()) tryAll(it->second);
    }
    const auto& classes = matcher.ClassesOf(i);
    for (size_t k = 0; k < classes.size(); ++k) {
      // A class written twice must not select its rules twice.
      if (std::find(classes.begin(), classes.begin() + static_cast<std::ptrdiff_t>(k), classes[k]) !=
          classes.begin() + static_cast<std::ptrdiff_t>(k))
        continue;
      if (auto it = byClass.find(classes[k]); it != byClass.end()) tryAll(it->second);
    }
    if (auto it = byTag.find(n.name); it != byTag.end()) tryAll(it->second);
    tryAll(universal);
    // Some rules may have gone untested, so the results so far are dropped instead of written.
    if (matcher.exhausted()) return InlineOutcome::BudgetExceeded;
    if (matched.empty()) continue;

    std::vector<Candidate> cands;
    // A rule that matched through two selectors enters twice, with the specificity of each; the
    // search for the last of a property drops the weaker copy.
    for (const Entry& e : matched)
      for (const css::Declaration& d : e.rule->declarations)
        cands.push_back(Candidate{&d, d.important, false, e.sel->specificity, e.order});
    std::vector<css::Declaration> own;
    if (const std::string* style = n.Attr("style")) own = css::ParseDeclarations(*style);
    // The candidates point into own, so it must be complete by now.
    for (size_t k = 0; k < own.size(); ++k) cands.push_back(Candidate{&own[k], own[k].important, true, 0, k});
    // Stable, because declarations of one rule share their order number and must stay as written.
    std::stable_sort(cands.begin(), cands.end(), Before);
    // The last candidate of each property wins; winners keep cascade order.
    std::unordered_map<std::string_view, size_t> lastOf;
    // If the sorted list is color red, margin 0, color blue, then color maps to 2 and margin to 1,
    // so margin 0 and color blue are kept.
    for (size_t k = 0; k < cands.size(); ++k) lastOf[cands[k].decl->property] = k;
    std::vector<css::Declaration> merged;
    for (size_t k = 0; k < cands.size(); ++k) {
      if (lastOf[cands[k].decl->property] != k) continue;
      css::Declaration d = *cands[k].decl;
      // Position now carries the importance: an important margin stands after a plain margin-left
      // and so overrides it in the written attribute too, where later declarations win.
      d.important = false;
      merged.push_back(std::move(d));
    }
    results.emplace_back(i, std::move(merged));
  }

  for (auto& [i, decls] : results) {
    Node& el = doc.nodes[i];
    for (const css::Declaration& d : decls) AddEquivalent(el, d);
    // Replaces the old value, whose declarations already took part through own.
    el.SetAttr("style", css::SerializeDeclarations(decls));
  }
  return InlineOutcome::Inlined;
}

}  // namespace lib::html
