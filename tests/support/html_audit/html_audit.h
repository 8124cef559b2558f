#pragma once
// An independent look at sanitised HTML: the output is parsed again by gumbo
// (comments, foreign content and all) and every element, attribute, URL and
// declaration is held against what a shown message may contain. Answers the
// first thing that should not be there, or "" when all is well. Used by the
// reading tests and the sanitiser's fuzz target.
#include <gumbo.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/html/css.h"
#include "lib/html/sanitizer.h"
#include "lib/html/url_check.h"

namespace html_audit {

// Folds ASCII letters only, whatever the locale, so the bytes of UTF-8 sequences stay as they are.
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// What a URL in an image position may be: a raster data URL, a stored part,
// or (for mail that may load) a fully qualified web address.
inline bool ImageUrlOk(std::string_view url, bool loadsNothing) {
  const std::string u = lib::html::NormalizeUrl(url);
  if (lib::html::IsRasterDataUrl(u)) return true;
  // rfind from position 0 can match only at the start: "/attachment/download/7" passes,
  // "/x/attachment/download/7" does not.
  if (u.rfind("/attachment/download/", 0) == 0) return true;
  return !loadsNothing && lib::html::IsAbsoluteWebUrl(u);
}

// Empty when every declaration passes, otherwise the first finding.
inline std::string CheckStyle(std::string_view style) {
  using lib::html::css::TokenType;
  for (const auto& d : lib::html::css::ParseDeclarations(style)) {
    // The substring test also catches prefixed names such as -moz-binding.
    if (d.property == "behavior" || d.property.find("binding") != std::string::npos) return "property " + d.property;
    // In CSS "javascript:" is an identifier and a colon, two tokens, so the search needs the whole
    // value written back as text.
    const std::string value = Lower(lib::html::css::Serialize(d.value));
    for (const char* bad : {"javascript:", "vbscript:"})
      if (value.find(bad) != std::string::npos) return std::string("value holds ") + bad;
    for (const auto& t : d.value) {
      if (t.type != TokenType::Function) continue;
      const std::string name = Lower(t.value);
      for (const char* bad : {"expression", "image-set", "-webkit-image-set", "image", "element", "-moz-element", "src"})
        if (name == bad) return "function " + name;
    }
    if (d.property == "position" && (value.find("fixed") != std::string::npos || value.find("sticky") != std::string::npos))
      return "position " + value;
    for (size_t i = 0; i < d.value.size(); ++i) {
      const auto& t = d.value[i];
      // Always strict: a style may not name a web address even when Audit runs with loadsNothing
      // false. An unquoted url(...) is a single Url token; the quoted form is a function followed
      // by a string, handled below.
      if (t.type == TokenType::Url && !ImageUrlOk(t.value, true)) return "css url " + t.value;
      if (t.type == TokenType::BadUrl) return "bad url token";
      if (t.type == TokenType::Function && Lower(t.value) == "url") {
        size_t j = i + 1;
        while (j < d.value.size() && d.value[j].type == TokenType::Whitespace) ++j;
        // A url( without a string as its first argument is a finding too, since there is no
        // address to check.
        if (j >= d.value.size() || d.value[j].type != TokenType::String || !ImageUrlOk(d.value[j].value, true))
          return "css url()";
      }
    }
  }
  return {};
}

inline std::string Audit(std::string_view html, const lib::html::Policy& policy, bool loadsNothing) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::string problem;
  // Children are popped last first, so of several problems the one reported need not be the first
  // in the source.
  std::vector<const GumboNode*> todo{out->document};
  while (!todo.empty() && problem.empty()) {
    const GumboNode* n = todo.back();
    todo.pop_back();
    if (n->type == GUMBO_NODE_COMMENT) problem = "a comment";
    if (n->type == GUMBO_NODE_TEMPLATE) problem = "a template";
    if (n->type == GUMBO_NODE_DOCUMENT) {
      for (unsigned i = 0; i < n->v.document.children.length; ++i)
        todo.push_back(static_cast<const GumboNode*>(n->v.document.children.data[i]));
      continue;
    }
    // Text ends here. So do comments and templates, whose problem is already set and ends the
    // loop.
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& el = n->v.element;
    // The parser adds html, head and body where the source has none. Such elements need no entry
    // in the policy, but their attributes and children are still checked.
    const bool implied = (n->parse_flags & GUMBO_INSERTION_BY_PARSER) != 0;
    std::string name = el.tag == GUMBO_TAG_UNKNOWN ? "unknown" : gumbo_normalized_tagname(el.tag);
    if (el.tag_namespace != GUMBO_NAMESPACE_HTML) problem = "foreign element " + name;
    const auto rule = policy.elements.find(name);
    if (!implied && (policy.textOnly || rule == policy.elements.end())) problem = "element " + name;
    for (unsigned i = 0; i < el.attributes.length && problem.empty(); ++i) {
      const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      const std::string attr = a->name;
      const std::string value = a->value;
      // An implied element may have no rule, so the iterator is tested before it is read.
      const bool own = rule != policy.elements.end() && rule->second.count(attr);
      const bool linkExtra = name == "a" && (attr == "rel" || attr == "target");
      // The order matters: a name must first be allowed, then "on" and "data-" names are refused
      // even if the policy lists them, and only then is the value looked at.
      if (!own && !policy.global.count(attr) && !linkExtra) problem = "attribute " + attr + " on " + name;
      else if (attr.rfind("on", 0) == 0 || attr.rfind("data-", 0) == 0) problem = "attribute " + attr;
      else if (attr == "href") {
        const std::string u = lib::html::NormalizeUrl(value);
        if (!lib::html::IsAbsoluteWebUrl(u) && lib::html::UrlScheme(u) != "mailto") problem = "href " + value;
      } else if ((attr == "src" || attr == "background") && !ImageUrlOk(value, loadsNothing)) {
        problem = attr + " " + value;
      } else if (attr == "style") {
        problem = CheckStyle(value);
      } else if (attr == "id" && value.rfind(policy.prefix, 0) != 0) {
        problem = "id without prefix " + value;
      } else if (attr == "class") {
        // With prefix "k-", the value "k-a  b" splits into "k-a", an empty word that is skipped,
        // and "b", which is reported. A later bad word replaces an earlier one.
        size_t at = 0;
        while (at < value.size()) {
          const size_t end = value.find(' ', at);
          const std::string word = value.substr(at, end == std::string::npos ? std::string::npos : end - at);
          if (!word.empty() && word.rfind(policy.prefix, 0) != 0) problem = "class without prefix " + word;
          at = end == std::string::npos ? value.size() : end + 1;
        }
      }
    }
    for (unsigned i = 0; i < el.children.length; ++i)
      todo.push_back(static_cast<const GumboNode*>(el.children.data[i]));
  }
  // The tree is freed at this single exit, so the loop must not return early; problem owns its
  // text and outlives the tree.
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return problem;
}

}  // namespace html_audit
