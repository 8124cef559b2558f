/*
 * Filters a parsed HTML document through an allowlist policy and writes the kept tree out as new
 * markup. Sanitize cuts overlong input, parses it, inlines the style sheets, then hands the tree
 * to a Writer. The Writer walks the nodes with its own stack; Open decides on an element and its
 * attributes, and Check turns an attribute value into the one to write or refuses it. Inlining has
 * to come before writing, because the policies drop style elements with their content. When the
 * walk may have changed the structure, the output is parsed and written again until it repeats
 * itself.
 */
#include "lib/html/sanitizer.h"

#include <algorithm>
#include <vector>

#include "base/logs.h"
#include "lib/html/css.h"
#include "lib/html/url_check.h"

namespace lib::html {
namespace {

// Elements written without an end tag; Run also skips their children.
bool IsVoid(std::string_view name) {
  static const std::set<std::string_view> kVoid = {"area", "base",  "br",   "col",   "embed", "hr",    "img",
                                                   "input", "keygen", "link", "meta", "param", "source", "track",
                                                   "wbr"};
  return kVoid.count(name) > 0;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Works byte by byte on UTF-8. A double quote needs escaping only in attribute values, which Open
// puts between double quotes.
void AppendEscaped(std::string& out, std::string_view text, bool attribute) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
        } else {
          out += c;
        }
        break;
      // U+00A0 is the byte pair C2 A0 in UTF-8. C2 also starts other characters, so it is replaced
      // only when A0 follows, and the extra increment then skips that second byte.
      case '\xC2':
        if (i + 1 < text.size() && text[i + 1] == '\xA0') {
          out += "&nbsp;";
          ++i;
        } else {
          out += c;
        }
        break;
      default: out += c;
    }
  }
}

// A value that already has the prefix is left alone, so a second pass changes nothing: "note"
// becomes "ktl-m-note" under the default prefix and stays so.
std::string WithPrefix(std::string_view value, const std::string& prefix) {
  if (value.substr(0, prefix.size()) == prefix) return std::string(value);
  return prefix + std::string(value);
}

// Holds references to the document, policy and options, which must outlive it. Its two callbacks
// capture this, so a copied or moved Writer would still call into the old object.
class Writer {
 public:
  Writer(const Document& doc, const Policy& policy, const SanitizeOptions& options)
      : doc_(doc), policy_(policy), options_(options) {
    cid_ = [this](std::string_view id) -> std::optional<std::string> {
      auto it = options_.cids.find(id);
      if (it == options_.cids.end()) return std::nullopt;
      return it->second;
    };
    // After one pass a "cid:" image carries the local address instead. Sanitize may read that
    // output again, so these addresses must be recognised then, or the images would be lost in the
    // second round.
    for (const auto& [id, address] : options_.cids) localParts_.insert(address);
    local_ = [this](std::string_view url) { return localParts_.count(url) > 0; };
  }

  // Walks the tree with a stack of its own, so nesting depth costs heap memory and not call stack.
  // It moves out_ away at the end, so it is meant to be called once per Writer.
  std::string Run() {
    // (node, closing): an element is visited once to open and once to close.
    std::vector<std::pair<uint32_t, bool>> stack;
    const auto& top = doc_.nodes[0].children;
    for (size_t i = top.size(); i > 0; --i) stack.emplace_back(top[i - 1], false);
    while (!stack.empty()) {
      const auto [index, closing] = stack.back();
      stack.pop_back();
      const Node& n = doc_.nodes[index];
      if (closing) {
        out_ += "</";
        out_ += n.name;
        out_ += '>';
        continue;
      }
      if (n.kind == Node::Kind::Text) {
        AppendEscaped(out_, n.text, false);
        continue;
      }
      // Tested before the allowlist, so a name in both tables is dropped. Nothing below it is
      // pushed, which removes the whole subtree, under the text-only policy too.
      if (policy_.dropWithContent.count(n.name)) continue;
      // An implied element writes no tag and is not counted as refused, but its children are still
      // walked. With textOnly set, Open is not called, so no tag is written.
      const bool keep = !policy_.textOnly && !n.implied && Open(n);
      if (!keep && !n.implied) ++unwrapped_;
      if (keep && IsVoid(n.name)) continue;
      // The closing entry goes on the stack before the children, so it is popped after all of
      // them: for a "b" holding "x" the output is the start tag, "x", then the end tag.
      if (keep) {
        stack.emplace_back(index, true);
        // A parser drops a line feed that opens these; one is always written,
        // so that text which starts with one (after children that were not
        // kept, say) keeps it.
        if (n.name == "pre" || n.name == "listing") out_ += '\n';
      }
      // Pushed last to first, so that they are popped in document order.
      for (size_t i = n.children.size(); i > 0; --i) stack.emplace_back(n.children[i - 1], false);
    }
    // A parser drops blanks that open a document, so they are not written.
    size_t lead = 0;
    while (lead < out_.size() && IsAsciiSpace(out_[lead])) ++lead;
    out_.erase(0, lead);
    return std::move(out_);
  }

 private:
  // Writes the start tag of an allowed element; false when it is refused.
  bool Open(const Node& n) {
    // The attributes are gathered in a local string first, so a refusal further down leaves out_
    // untouched.
    auto el = policy_.elements.find(n.name);
    if (el == policy_.elements.end()) return false;
    std::string attrs;
    bool hasCharset = false;
    bool keptHref = false;
    bool absoluteHref = false;
    for (const auto& [name, value] : n.attrs) {
      // The element's own rule wins over the global one. An attribute found in neither table is
      // skipped.
      auto rule = el->second.find(name);
      AttrRule r;
      if (rule != el->second.end()) {
        r = rule->second;
      } else if (auto g = policy_.global.find(name); g != policy_.global.end()) {
        r = g->second;
      } else {
        continue;
      }
      std::optional<std::string> kept = Check(r, value);
      if (!kept) continue;
      if (r == AttrRule::Charset) hasCharset = true;
      // Remembers what kind of link was kept. A mailto link is not an absolute web URL, so it gets
      // rel="nofollow" without a new window.
      if (r == AttrRule::Link) {
        keptHref = true;
        absoluteHref = IsAbsoluteWebUrl(*kept);
      }
      attrs += ' ';
      attrs += name;
      attrs += "=\"";
      AppendEscaped(attrs, *kept, true);
      attrs += '"';
    }
    // A meta element stays only for its character set. One that carries just http-equiv, such as a
    // refresh, is refused here.
    if (n.name == "meta" && !hasCharset) return false;
    // MailPolicy lists neither rel nor target, so the message's own values are gone by now and
    // these cannot appear twice. Reading the output again drops and rewrites them the same way.
    if (keptHref) {
      attrs += absoluteHref ? " rel=\"nofollow noopener\" target=\"_blank\"" : " rel=\"nofollow\"";
    }
    out_ += '<';
    out_ += n.name;
    out_ += attrs;
    out_ += '>';
    return true;
  }

  // Gives the value to write, which may differ from the input, or nullopt to leave the attribute
  // out. The result is not yet escaped; Open does that.
  std::optional<std::string> Check(AttrRule rule, const std::string& value) {
    switch (rule) {
      case AttrRule::Any: return value;
      case AttrRule::Lang:
        if (value.size() < 2 || value.size() > 20 || !std::all_of(value.begin(), value.end(), IsLetter))
          return std::nullopt;
        return value;
      case AttrRule::Id:
        // The empty test is needed because all_of is true for an empty range, which would leave a
        // bare prefix as the id.
        if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) {
              return IsLetter(c) || IsDigit(c) || c == ':' || c == '-' || c == '_' || c == '.';
            }))
          return std::nullopt;
        return WithPrefix(value, policy_.prefix);
      // Words are judged one by one, so a bad word does not cost the others: "a b!c d" gives
      // "ktl-m-a ktl-m-d" with the default prefix. Trailing blanks yield an empty word, which is
      // skipped; the attribute goes when no word is left.
      case AttrRule::Class: {
        std::string out;
        size_t i = 0;
        while (i < value.size()) {
          while (i < value.size() && IsAsciiSpace(value[i])) ++i;
          size_t j = i;
          while (j < value.size() && !IsAsciiSpace(value[j])) ++j;
          const std::string_view word = std::string_view(value).substr(i, j - i);
          const bool ok = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
            return IsLetter(c) || IsDigit(c) || c == '-' || c == '_';
          });
          if (ok) {
            if (!out.empty()) out += ' ';
            out += WithPrefix(word, policy_.prefix);
          }
          i = j;
        }
        if (out.empty()) return std::nullopt;
        return out;
      }
      case AttrRule::Integer:
        // Nine digits at most, so the largest value, 999999999, still fits a signed 32-bit
        // integer.
        if (value.empty() || value.size() > 9 || !std::all_of(value.begin(), value.end(), IsDigit)) return std::nullopt;
        return value;
      case AttrRule::Length: {
        std::string_view v = value;
        // The percent sign is removed for the test alone and the original value is returned:
        // "100%" passes whole, while "%" leaves nothing and is refused.
        if (!v.empty() && v.back() == '%') v.remove_suffix(1);
        if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), IsDigit)) return std::nullopt;
        return value;
      }
      // Tested and returned in normalised form, so that what was judged is what gets written. A
      // relative URL has no scheme and is refused.
      case AttrRule::Link: {
        std::string url = NormalizeUrl(value);
        if (IsAbsoluteWebUrl(url) || UrlScheme(url) == "mailto") return url;
        return std::nullopt;
      }
      // The order matters: data URLs, "cid:" references and local addresses are settled before
      // loadsNothing is looked at, so that option shuts out remote images alone.
      case AttrRule::Image: {
        std::string url = NormalizeUrl(value);
        if (IsRasterDataUrl(url)) return url;
        // UrlScheme lowers the case, so "CID:x" matches as well. The four characters skipped are
        // the scheme and its colon; an id that is not in the map drops the attribute.
        if (UrlScheme(url) == "cid") return cid_(std::string_view(url).substr(4));
        if (local_(url)) return url;
        if (!options_.loadsNothing && IsAbsoluteWebUrl(url)) return url;
        return std::nullopt;
      }
      // The filter gets the same two lookups that img addresses use. Declarations it refuses are
      // left out singly, and the attribute goes when none remain.
      case AttrRule::Style: {
        std::vector<css::Declaration> decls = css::ParseDeclarations(value);
        std::vector<css::Declaration> kept;
        for (css::Declaration& d : decls)
          if (css::FilterDeclaration(d, cid_, local_)) kept.push_back(std::move(d));
        if (kept.empty()) return std::nullopt;
        return css::SerializeDeclarations(kept);
      }
      case AttrRule::Charset:
        if (value.empty() || value.size() > 40 || !std::all_of(value.begin(), value.end(), [](char c) {
              return IsLetter(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == ':';
            }))
          return std::nullopt;
        return value;
    }
    // Each case above returns, so this is reached only for a value outside the enum.
    return std::nullopt;
  }

 public:
  size_t unwrapped() const { return unwrapped_; }

 private:
  size_t unwrapped_ = 0;  // refused elements whose content was written
  const Document& doc_;
  const Policy& policy_;
  const SanitizeOptions& options_;
  css::CidResolver cid_;
  std::set<std::string, std::less<>> localParts_;  // the addresses cid_ answers
  css::LocalPartCheck local_;
  std::string out_;
};

// Shared by both policies. An element missing here and from the allowlist loses its tags but keeps
// its content, so names whose content must not show belong in this set.
std::set<std::string, std::less<>> DroppedWithContent() {
  return {"script", "style",   "iframe",   "frame",  "frameset", "object",   "embed",    "applet",  "noembed",
          "noframes", "noscript", "nostyle", "template", "svg",   "math",     "button",   "input",   "select",
          "textarea", "option", "optgroup", "datalist", "keygen", "output",   "canvas",   "audio",   "video",
          "source",  "track",   "marquee",  "xmp",    "plaintext", "base",    "link",     "param",   "portal",
          "dialog",  "map",      "area"};
}

}  // namespace

// Builds the table for full message bodies. The global attributes apply to all allowed elements,
// and the per-element maps add to them.
Policy MailPolicy() {
  Policy p;
  using R = AttrRule;
  p.global = {{"class", R::Class},   {"id", R::Id},       {"dir", R::Any},     {"lang", R::Lang},
              {"title", R::Any},     {"style", R::Style}, {"background", R::Image}, {"align", R::Any},
              {"bgcolor", R::Any},   {"color", R::Any},   {"border", R::Any}};
  static const char* const kPlain[] = {
      "abbr",   "acronym", "address", "article", "aside",  "b",      "bdi",     "bdo",    "big",    "blockquote",
      "br",     "caption", "center",  "cite",    "code",   "dd",     "dfn",     "div",    "dl",     "dt",
      "em",     "figcaption", "figure", "footer", "h1",    "h2",     "h3",      "h4",     "h5",     "h6",
      "header", "hgroup",  "i",       "kbd",     "main",   "mark",   "nav",     "p",      "pre",    "q",
      "rp",     "rt",      "ruby",    "s",       "samp",   "section", "small",  "span",   "strike", "strong",
      "sub",    "summary", "sup",     "tt",      "u",      "var",    "wbr",     "html",   "head",   "body",
      "title"};
  // Indexing creates an entry with an empty map: the element is allowed, with the global
  // attributes only.
  for (const char* e : kPlain) p.elements[e];
  p.elements["a"] = {{"href", R::Link}, {"hreflang", R::Lang}};
  p.elements["img"] = {{"src", R::Image}, {"alt", R::Any},       {"width", R::Length},
                       {"height", R::Length}, {"hspace", R::Integer}, {"vspace", R::Integer}};
  p.elements["del"] = {{"datetime", R::Any}};
  p.elements["ins"] = {{"datetime", R::Any}};
  p.elements["time"] = {{"datetime", R::Any}};
  p.elements["details"] = {{"open", R::Any}};
  p.elements["hr"] = {{"width", R::Length}, {"size", R::Integer}, {"noshade", R::Any}};
  p.elements["ol"] = {{"type", R::Any}, {"start", R::Integer}, {"reversed", R::Any}};
  p.elements["ul"] = {{"type", R::Any}};
  p.elements["li"] = {{"type", R::Any}, {"value", R::Integer}};
  p.elements["table"] = {{"cellpadding", R::Integer}, {"cellspacing", R::Integer}, {"width", R::Length},
                         {"height", R::Length},       {"summary", R::Any}};
  for (const char* cell : {"td", "th"})
    p.elements[cell] = {{"colspan", R::Integer}, {"rowspan", R::Integer}, {"width", R::Length}, {"height", R::Length},
                        {"valign", R::Any},      {"nowrap", R::Any},      {"abbr", R::Any},     {"scope", R::Any},
                        {"headers", R::Any}};
  p.elements["tr"] = {{"valign", R::Any}, {"height", R::Length}};
  for (const char* group : {"thead", "tbody", "tfoot"}) p.elements[group] = {{"valign", R::Any}};
  for (const char* col : {"col", "colgroup"})
    p.elements[col] = {{"span", R::Integer}, {"width", R::Length}, {"valign", R::Any}};
  p.elements["font"] = {{"face", R::Any}};
  p.elements["meta"] = {{"charset", R::Charset}};
  // Replaces the empty entry that the list above made for html.
  p.elements["html"] = {{"xmlns", R::Any}, {"xml:lang", R::Lang}};
  p.dropWithContent = DroppedWithContent();
  return p;
}

// The title is dropped here, as its text would otherwise run into the text of the body.
Policy TextOnlyPolicy() {
  Policy p;
  p.textOnly = true;
  p.dropWithContent = DroppedWithContent();
  p.dropWithContent.insert("title");
  return p;
}

// The report may be null; a local one then takes its place, so the code below need not test for
// it. A caller's report is reset first, so old values do not linger.
std::string Sanitize(std::string_view html, const Policy& policy, const SanitizeOptions& options,
                     SanitizeReport* report) {
  SanitizeReport local;
  SanitizeReport& r = report ? *report : local;
  r = SanitizeReport{};
  // Continuation bytes look like 10xxxxxx. If the limit falls between C3 and A9 of one character,
  // the cut steps back from A9 to C3 and the whole character is left out.
  if (html.size() > options.maxInputBytes) {
    // Cut on a character boundary; the stored part stays whole.
    size_t cut = options.maxInputBytes;
    while (cut > 0 && (static_cast<unsigned char>(html[cut]) & 0xC0) == 0x80) --cut;
    html = html.substr(0, cut);
    r.cutShort = true;
    base::logs::Warning("HTML body longer than", options.maxInputBytes, "bytes: only its start is shown");
  }
  Document doc = Parse(html, options.parse);
  r.droppedDeep = doc.droppedDeep + (doc.cutDeep ? 1 : 0);
  if (r.droppedDeep > 0) base::logs::Warning("HTML body nested too deep: the part past", options.parse.maxDepth, "levels is left out");
  // The inliner changes doc in place. When the budget runs out the document is as it was, so
  // writing goes on with the message's own style attributes.
  if (options.inlineStyles && !policy.textOnly) {
    r.inlined = InlineStyles(doc, options.inliner);
    if (r.inlined == InlineOutcome::BudgetExceeded)
      base::logs::Warning("CSS inlining stopped at its selector budget: the body is shown without its style sheet");
  }
  Writer writer(doc, policy, options);
  std::string out = writer.Run();
  // Output without tags has no tree to settle, so the rounds below are skipped.
  if (policy.textOnly) return out;
  // Where the parser rebuilt the tree, or refused elements left their content
  // in a new place, the written text may parse into another tree: it is read
  // and written again until it stays the same, so that what is shown is what
  // a browser will build (and sanitising it again changes nothing).
  bool recheck = doc.restructured || writer.unwrapped() > 0;
  // Each round may settle one more level of misnesting (links cloned into
  // links); bounded, as a hostile body could ask for many.
  for (int round = 0; recheck && round < 32; ++round) {
    // These rounds do not inline again, as the first pass has already dropped the style elements.
    // If the text still changes after 32 rounds, the last one is returned; it too went through the
    // whole policy.
    Document again = Parse(out, options.parse);
    std::string next = Writer(again, policy, options).Run();
    if (next == out) break;
    out = std::move(next);
  }
  return out;
}

}  // namespace lib::html
