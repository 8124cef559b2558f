#pragma once
// The plain-text rendering of an HTML body, for the text part that goes
// beside it in an outgoing message: the text as a reader sees it, block
// elements on lines of their own, line breaks kept, list items marked, link
// targets after their text, scripts, styles and the head left out.
//
// The document is read through the flat tree of document.h (bounded depth,
// walked without recursion), so any input ends in time and in memory
// proportional to its size.
#include <string>
#include <string_view>

namespace lib::html {

std::string HtmlToText(std::string_view html);

}  // namespace lib::html
