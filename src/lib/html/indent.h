#pragma once
// A re-indenter for HTML a user composed: every block element, comment and
// text run on a line of its own, nested content indented by two blanks per
// level. It reads the markup as a flat run of tags and text (no tree), so
// broken markup comes out with its bytes in the same order.
//
// Inline elements (links, emphasis, images, line breaks and the like) stay in
// the text run around them, so no blank is put where the reader would see one.
// The content of pre, textarea, script and style is copied as it came, on the
// line of its element. Indentation stops growing past a fixed depth, so the
// output is at most a constant factor longer than the input.
#include <string>
#include <string_view>

namespace lib::html {

std::string IndentHtml(std::string_view html);

}  // namespace lib::html
