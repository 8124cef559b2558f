#pragma once
// How a URL found in received mail is judged. The text is taken as a browser
// takes it: leading and trailing blanks and controls trimmed, tabs and line
// ends inside removed ("java\tscript:" is a script URL), the scheme compared
// without regard to case.
#include <string>
#include <string_view>

namespace lib::html {

// The URL without leading and trailing spaces and controls.
std::string_view TrimUrl(std::string_view url);

// The URL as a browser reads it: trimmed, tabs and line ends removed.
std::string NormalizeUrl(std::string_view url);

// The scheme in lower case ("" for a relative URL or "//host").
std::string UrlScheme(std::string_view normalized);

// "data:image/(gif|jpeg|png|webp);base64," followed by Base64 only: an image
// that carries its own bytes and loads nothing.
bool IsRasterDataUrl(std::string_view normalized);

// http or https with a host ("http://x/..."): a fully qualified web address.
bool IsAbsoluteWebUrl(std::string_view normalized);

}  // namespace lib::html
