/*
 * Rewrites HTML text in one pass from left to right. IndentHtml looks for the next "<" and gathers
 * text and inline tags in a pending run; a block tag or a comment first flushes that run as a line
 * of its own and is then written on the next. A depth counter, raised by start tags and lowered by
 * end tags, sets the blanks Writer puts before a line. A div holding "Hi you" thus gives its start
 * tag, the text two blanks further in, and the end tag back at the margin.
 */
#include "lib/html/indent.h"

#include <algorithm>
#include <array>

namespace lib::html {
namespace {

// Past this depth lines are indented no further: deeply nested input would
// otherwise grow with the square of its length.
constexpr size_t kMaxIndentDepth = 32;

// IndentHtml tests this list before the other two, so br, img and wbr stay in the run although
// kVoid names them too. Names must be in lower case, as TagName returns them.
constexpr std::array<std::string_view, 36> kInline = {
    "a",     "abbr", "acronym", "b",     "bdi",   "bdo",  "big",  "br",  "cite",   "code",   "data",   "del",
    "dfn",   "em",   "font",    "i",     "img",   "ins",  "kbd",  "label", "mark", "q",      "s",      "samp",
    "small", "span", "strike",  "strong", "sub",  "sup",  "time", "tt",  "u",      "var",    "wbr",    "nobr"};
constexpr std::array<std::string_view, 14> kVoid = {"area", "base", "br",   "col",   "embed", "hr",     "img",
                                                    "input", "link", "meta", "param", "source", "track", "wbr"};
constexpr std::array<std::string_view, 4> kVerbatim = {"pre", "textarea", "script", "style"};

template <size_t N>
bool Among(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The end (one past '>') of the tag that starts at `at`, quotes respected;
// npos when it never ends.
size_t TagEnd(std::string_view html, size_t at) {
  // Quotes mean nothing inside a comment: the apostrophe in "don't" must not open a quote that
  // hides the end, so the closing "-->" is searched for directly.
  if (html.substr(at, 4) == "<!--") {
    const size_t close = html.find("-->", at + 4);
    return close == std::string_view::npos ? close : close + 3;
  }
  char quote = 0;
  for (size_t i = at + 1; i < html.size(); ++i) {
    const char c = html[i];
    // Inside quotes a ">" belongs to an attribute value, as in title="a > b", and just the same
    // quote character ends it.
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The lower-case name of a start or end tag.
std::string TagName(std::string_view tag) {
  size_t i = 1;
  if (i < tag.size() && tag[i] == '/') ++i;
  std::string name;
  while (i < tag.size() && (IsAsciiAlpha(tag[i]) || (tag[i] >= '0' && tag[i] <= '9') || tag[i] == '-')) {
    name += Lower(tag[i]);
    ++i;
  }
  return name;
}

// Where the end tag of a verbatim element begins, searched from `from`
// without regard to case; npos when there is none.
size_t VerbatimClose(std::string_view html, size_t from, const std::string& name) {
  size_t at = from;
  while ((at = html.find("</", at)) != std::string_view::npos) {
    size_t k = 0;
    while (k < name.size() && at + 2 + k < html.size() && Lower(html[at + 2 + k]) == name[k]) ++k;
    if (k == name.size()) {
      // What follows the name must end it, or "</prefix" would close a pre element. The end of the
      // input counts as an end too.
      const size_t after = at + 2 + k;
      if (after >= html.size() || html[after] == '>' || IsBlank(html[after]) || html[after] == '/') return at;
    }
    at += 2;
  }
  return std::string_view::npos;
}

class Writer {
 public:
  explicit Writer(size_t hint) { out_.reserve(hint + hint / 4); }
  void Line(size_t depth, std::string_view text) {
    // A run of blanks arrives trimmed to nothing, so two adjacent block tags get no empty line
    // between them.
    if (text.empty()) return;
    // The break goes before a line, not after it, so none is added after the last one.
    if (!out_.empty()) out_ += '\n';
    out_.append(std::min(depth, kMaxIndentDepth) * 2, ' ');
    out_.append(text);
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

std::string IndentHtml(std::string_view html) {
  Writer out(html.size());
  size_t depth = 0;
  std::string run;  // the text and inline tags since the last line
  // Outer blanks of the run are dropped, inner ones and line breaks stay. The depth is read at the
  // moment of the call, so this must run before a tag changes it.
  auto flush = [&] {
    out.Line(depth, Trim(run));
    run.clear();
  };

  size_t i = 0;
  while (i < html.size()) {
    const size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      run.append(html.substr(i));
      break;
    }
    run.append(html.substr(i, lt - i));
    const char next = lt + 1 < html.size() ? html[lt + 1] : '\0';
    const bool closing = next == '/' && lt + 2 < html.size() && IsAsciiAlpha(html[lt + 2]);
    const bool markup = IsAsciiAlpha(next) || closing || next == '!' || next == '?';
    if (!markup) {  // a lone "<" in the text
      run += '<';
      i = lt + 1;
      continue;
    }
    const size_t end = TagEnd(html, lt);
    if (end == std::string_view::npos) {  // a tag that never ends is text
      run.append(html.substr(lt));
      break;
    }
    const std::string_view tag = html.substr(lt, end - lt);
    i = end;
    if (next == '!' || next == '?') {  // comment, doctype, processing instruction
      flush();
      out.Line(depth, tag);
      continue;
    }
    const std::string name = TagName(tag);
    if (Among(kInline, name)) {
      run.append(tag);
      continue;
    }
    flush();
    // The depth drops before the end tag is written, which puts it in the column of its start tag.
    // At depth 0 a stray end tag changes nothing, since the unsigned counter would wrap.
    if (closing) {
      if (depth > 0) --depth;
      out.Line(depth, tag);
      continue;
    }
    // The element is written up to and including its end tag as one piece, so its inner lines get
    // no blanks and the depth stays as it was. Without an end tag the rest of the input goes with
    // it.
    if (Among(kVerbatim, name)) {
      const size_t close = VerbatimClose(html, end, name);
      size_t stop = html.size();
      if (close != std::string_view::npos) {
        const size_t closeEnd = TagEnd(html, close);
        stop = closeEnd == std::string_view::npos ? html.size() : closeEnd;
      }
      out.Line(depth, html.substr(lt, stop - lt));
      i = stop;
      continue;
    }
    out.Line(depth, tag);
    const bool selfClosing = tag.size() >= 2 && tag[tag.size() - 2] == '/';
    if (!selfClosing && !Among(kVoid, name)) ++depth;
  }
  // Text after the last block tag, or a tag that never ends, is still in the run.
  flush();
  return out.Take();
}

}  // namespace lib::html
