#pragma once
// What the reading side does to a received message's text before the
// interface shows it: the sanitised HTML body, the text-only preview, a text
// body turned into an HTML document, and two small text forms used in service
// requests.
#include <string>
#include <string_view>

#include "lib/html/sanitizer.h"

namespace models {

// The policy the message view sanitises with, built afresh for every body.
lib::html::Policy SanitizationPolicy();

// The previews' policy: no element and no attribute, only escaped text.
lib::html::Policy StripPolicy();

// A received HTML body made safe to show: its own style sheets inlined, then
// sanitised with SanitizationPolicy(). The options say whether the message
// was decrypted (then nothing it names is loaded) and where its inline parts
// ("cid:") are stored.
std::string SafeHtml(std::string_view html, const lib::html::SanitizeOptions& options = {});

// The text of an HTML or text part without any markup, escaped.
std::string StripHtml(std::string_view text);

// A text body as an HTML document: the text escaped (so "a<b" and
// "<alice@example.com>" stay text), every line end a "<br>", inside the fixed
// document the interface expects.
std::string GetHtmlEmailFromPlainText(std::string_view text);

// Standard Base64 with each "+/" pair written "-_" (and nothing else changed):
// the form the service expects in its requests.
std::string UrlSafeBase64Encode(std::string_view bytes);

// The text without any CR or LF.
std::string RemoveNewlinesFromString(std::string_view text);

}  // namespace models
