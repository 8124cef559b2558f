#pragma once
// Makes received HTML safe to show inside the interface's page.
//
// gumbo parses; what may stay is decided here, over one allowlist table, and
// the kept tree is written out by our own serializer: text and attribute
// values escaped, void elements without end tags, U+00A0 written "&nbsp;",
// html/head/body written only where the message wrote them. Writing the
// output again gives the same output.
//
// Never kept: scripts, event handlers, forms and their controls, frames,
// object/embed, SVG and MathML, base, link, data-* attributes. id and class
// values get a prefix, so that a message cannot take on the interface's own
// classes, ids or hooks. Relative and scheme-relative URLs are dropped (they
// would reach this program's own server).
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "lib/html/document.h"
#include "lib/html/inliner.h"

namespace lib::html {

enum class AttrRule {
  Any,      // any text (escaped on output)
  Lang,     // 2 to 20 letters
  Id,       // letters, digits, ":", "-", "_", "."; prefixed
  Class,    // words of letters, digits, "-", "_"; each prefixed
  Integer,  // digits
  Length,   // digits, optionally followed by "%"
  Link,     // http(s) with a host, or mailto
  Image,    // what an image may load (see SanitizeOptions::loadsNothing)
  Style,    // CSS declarations, each filtered
  Charset,  // a character set name
};

struct Policy {
  // No element and no attribute: only the text stays, escaped.
  bool textOnly = false;
  std::map<std::string, AttrRule, std::less<>> global;
  // Allowed elements with the attributes of their own.
  std::map<std::string, std::map<std::string, AttrRule, std::less<>>, std::less<>> elements;
  // Elements that go with everything inside them (elsewhere a refused element
  // goes and its content stays).
  std::set<std::string, std::less<>> dropWithContent;
  std::string prefix = "ktl-m-";
};

// Text, list, table, link and image elements of user-written content, with
// the attributes mail layouts use.
Policy MailPolicy();
// Text only: the previews' policy.
Policy TextOnlyPolicy();

struct SanitizeOptions {
  // Mail that was decrypted (or carried an encrypted part): images keep only
  // data URLs of raster images and "cid:" references, so that nothing the
  // message names is fetched (a fetched URL could carry the plaintext out).
  bool loadsNothing = false;
  // Content-ID (without angle brackets) -> local address of the stored part;
  // a "cid:" reference that is not here is dropped.
  std::map<std::string, std::string, std::less<>> cids;
  bool inlineStyles = true;
  size_t maxInputBytes = 8u << 20;  // beyond: only this much is read
  ParseLimits parse;
  InlineLimits inliner;
};

struct SanitizeReport {
  InlineOutcome inlined = InlineOutcome::NoStyleSheet;
  bool cutShort = false;   // the input was longer than maxInputBytes
  size_t droppedDeep = 0;  // elements left out past the depth cap
};

std::string Sanitize(std::string_view html, const Policy& policy, const SanitizeOptions& options = {},
                     SanitizeReport* report = nullptr);

}  // namespace lib::html
