#include "models/reading/preview.h"

#include "models/reading/message_text.h"

namespace models {
namespace {

// Characters beyond the preview that the start of a part must hold before
// the rest of it is left unread: the text the stripper writes for the last
// bytes of a cut part (a half tag, a half character) lies far behind.
constexpr size_t kPrefixMargin = 256;
// The longest character entity the stripper writes ("&#xHHHHHH;" and names).
constexpr size_t kMaxEntity = 12;

size_t CharLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// The byte offset after `count` characters (or the end).
size_t OffsetAfter(const std::string& text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < text.size(); ++n) {
    size_t len = CharLength(static_cast<unsigned char>(text[i]));
    // A lead byte whose continuation is missing counts alone.
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    i += len;
  }
  return i;
}

}  // namespace

std::string CutPreview(const std::string& escaped, size_t limit) {
  if (escaped.size() <= limit) return escaped;
  size_t cut = OffsetAfter(escaped, limit);
  if (cut >= escaped.size()) return escaped;
  // An entity that starts before the cut and ends at or after it goes whole.
  const size_t from = cut > kMaxEntity ? cut - kMaxEntity : 0;
  const size_t amp = escaped.rfind('&', cut - 1);
  if (amp != std::string::npos && amp >= from) {
    const size_t semi = escaped.find(';', amp);
    if (semi == std::string::npos || semi >= cut) cut = amp;
  }
  return escaped.substr(0, cut);
}

std::string StrippedPreview(std::string_view part, size_t limit) { return CutPreview(StripHtml(part), limit); }

std::optional<std::string> StrippedPreviewOfPrefix(std::string_view prefix, size_t limit) {
  const std::string stripped = StripHtml(prefix);
  if (OffsetAfter(stripped, limit + kPrefixMargin) >= stripped.size()) return std::nullopt;
  return CutPreview(stripped, limit);
}

}  // namespace models
