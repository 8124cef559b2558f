/*
 * Cleans URLs and classifies them by scheme and form. The tests neither trim nor strip, so a
 * caller should run NormalizeUrl first and judge, and write, its result.
 */
#include "lib/html/url_check.h"

namespace lib::html {
namespace {

// Takes an unsigned char, because UTF-8 bytes from 0x80 up could be negative as plain char and
// would count as control characters.
bool IsControlOrSpace(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// The prefix must be in lower case, as only s is folded.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view TrimUrl(std::string_view url) {
  while (!url.empty() && IsControlOrSpace(static_cast<unsigned char>(url.front()))) url.remove_prefix(1);
  while (!url.empty() && IsControlOrSpace(static_cast<unsigned char>(url.back()))) url.remove_suffix(1);
  return url;
}

// Browsers ignore tabs and line breaks inside a URL, so "java", a tab and "script:" is one scheme
// to them. Removing these first lets UrlScheme see the same name.
std::string NormalizeUrl(std::string_view url) {
  const std::string_view trimmed = TrimUrl(url);
  std::string out;
  out.reserve(trimmed.size());
  for (const char c : trimmed)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

std::string UrlScheme(std::string_view u) {
  for (size_t i = 0; i < u.size(); ++i) {
    const char c = u[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == ':') {
      if (i == 0) return {};
      std::string scheme(u.substr(0, i));
      for (char& ch : scheme)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      return scheme;
    }
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return {};
  }
  return {};
}

// The header must match one of these forms exactly, so extra parameters or other image types are
// refused, as is an empty body.
bool IsRasterDataUrl(std::string_view u) {
  static const std::string_view kForms[] = {"data:image/gif;base64,", "data:image/jpeg;base64,",
                                            "data:image/png;base64,", "data:image/webp;base64,"};
  for (const std::string_view form : kForms) {
    if (!StartsWithNoCase(u, form)) continue;
    const std::string_view body = u.substr(form.size());
    if (body.empty()) return false;
    for (const char c : body) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '/' || c == '=';
      if (!ok) return false;
    }
    return true;
  }
  return false;
}

bool IsAbsoluteWebUrl(std::string_view u) {
  const std::string scheme = UrlScheme(u);
  if (scheme != "http" && scheme != "https") return false;
  // Skips the scheme and its colon.
  std::string_view rest = u.substr(scheme.size() + 1);
  // Browsers read backslashes as slashes in web URLs.
  if (rest.size() < 3 || (rest[0] != '/' && rest[0] != '\\') || (rest[1] != '/' && rest[1] != '\\')) return false;
  const char host = rest[2];
  return host != '/' && host != '\\' && host != '?' && host != '#';
}

}  // namespace lib::html
