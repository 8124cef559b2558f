#pragma once
// The preview of a message: its text without markup, escaped, cut to a
// number of characters. The cut comes after the stripping, so that half a
// tag never counts as text, and it never splits a UTF-8 character or a
// character entity (the cut moves before either).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace models {

// `escaped` itself when it is at most `limit` bytes long, else its first
// `limit` characters (code points, a byte that starts none counting as one),
// shortened to end before an entity the cut would split.
std::string CutPreview(const std::string& escaped, size_t limit);
// The preview of a whole part: stripped, then cut.
std::string StrippedPreview(std::string_view part, size_t limit);
// The preview from the start of a longer part, when that start already
// holds enough text that nothing after it can change the preview (the
// stripped text runs well past `limit` characters); else none.
std::optional<std::string> StrippedPreviewOfPrefix(std::string_view prefix, size_t limit);

}  // namespace models
