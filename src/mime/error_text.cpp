#include "mime/error_text.h"

namespace mime {
namespace {

std::string Marked(std::string cut, size_t whole) {
  return cut + "... (" + std::to_string(whole) + " bytes)";
}

// The end of the longest prefix of at most `limit` bytes that does not stop
// inside a UTF-8 sequence.
size_t CutAt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t end = limit;
  // Step back over continuation bytes to the start of the sequence that the
  // limit splits (at most three of them).
  size_t back = 0;
  while (end > 0 && back < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  return back == 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 ? limit : end;
}

}  // namespace

std::string Excerpt(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return Marked(std::string(text.substr(0, CutAt(text, limit))), text.size());
}

std::string QuotedExcerpt(std::string_view text, size_t limit) {
  static const char* hex = "0123456789abcdef";
  const std::string_view shown = text.substr(0, std::min(text.size(), limit));
  std::string quoted = "\"";
  for (unsigned char c : shown) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      quoted += "\\x";
      quoted += hex[c >> 4];
      quoted += hex[c & 15];
    } else {
      quoted += static_cast<char>(c);
    }
  }
  quoted += '"';
  if (shown.size() == text.size()) return quoted;
  return Marked(quoted, text.size());
}

}  // namespace mime
