#include "models/reading/message_text.h"

#include "base/codec.h"

namespace models {

lib::html::Policy SanitizationPolicy() { return lib::html::MailPolicy(); }

lib::html::Policy StripPolicy() { return lib::html::TextOnlyPolicy(); }

std::string SafeHtml(std::string_view html, const lib::html::SanitizeOptions& options) {
  return lib::html::Sanitize(html, SanitizationPolicy(), options);
}

std::string StripHtml(std::string_view text) {
  lib::html::SanitizeOptions options;
  options.inlineStyles = false;
  return lib::html::Sanitize(text, StripPolicy(), options);
}

std::string GetHtmlEmailFromPlainText(std::string_view text) {
  const std::string t6(6, '\t');
  std::string out;
  // The body is written straight into the document (it may be megabytes);
  // escapes and line breaks grow it by a little.
  out.reserve(text.size() + text.size() / 8 + 200);
  out += "<html lang=\"en\">\n" + t6 + "<head>\n" + std::string(7, '\t') +
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n" + t6 + "</head>\n" + t6 +
         "<body>\n" + t6;
  size_t run = 0;  // start of the bytes not yet written that need no change
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char* replacement = nullptr;
    switch (c) {
      case '&': replacement = "&amp;"; break;
      case '<': replacement = "&lt;"; break;
      case '>': replacement = "&gt;"; break;
      case '"': replacement = "&quot;"; break;
      case '\r':
      case '\n': replacement = "<br>"; break;
      default: continue;
    }
    out.append(text, run, i - run);
    out += replacement;
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    run = i + 1;
  }
  out.append(text, run, text.size() - run);
  out += "\n" + t6 + "</body>\n" + std::string(5, '\t') + "</html>\n";
  return out;
}

std::string UrlSafeBase64Encode(std::string_view bytes) {
  // Each pair keeps its length, so it is turned in place (no second copy
  // of a large attachment's Base64).
  std::string b64 = base::codec::Base64Encode(bytes);
  for (size_t i = 0; i + 1 < b64.size(); ++i) {
    if (b64[i] == '+' && b64[i + 1] == '/') {
      b64[i] = '-';
      b64[++i] = '_';
    }
  }
  return b64;
}

std::string RemoveNewlinesFromString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

}  // namespace models
