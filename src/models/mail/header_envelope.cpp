/*
 * Turns the raw header bytes of a message into a map that is looked up by lower-cased name. Parse
 * lets GMime split the section, then unfolds, trims, repairs and decodes each value, and stores
 * the decoded and the undecoded form side by side. Header and Raw only read that map, and both
 * give an empty string for a header that is absent.
 */
#include "models/mail/header_envelope.h"

#include <gmime/gmime.h>

#include <mutex>

#include "base/codec.h"

namespace models {

namespace {

// Lets unique_ptr own GMime's objects, which are GObjects and must be given back by reference
// count, not by delete.
struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool IsUtf8(const std::string& s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

}  // namespace

std::string ValidUtf8(const std::string& text) {
  if (IsUtf8(text)) return text;
  std::string out;
  // Worst case: each byte is 0x80 or above and becomes two.
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Latin-1 code points equal their byte values, so two UTF-8 bytes are enough: 0xE9 gives
      // 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

ktl::Result<std::unique_ptr<HeaderSection>> HeaderSection::Parse(const std::string& section) {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
  // A header section alone is a message without a body.
  std::string text = section;
  if (text.find("\r\n\r\n") == std::string::npos && text.find("\n\n") == std::string::npos) text += "\r\n\r\n";
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return ktl::Error(ktl::ErrorKind::MessageFailure, "mail reader exception: not a header section");
  auto out = std::make_unique<HeaderSection>();
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
  int n = g_mime_header_list_get_count(list);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* name = g_mime_header_get_name(h);
    const char* raw = g_mime_header_get_raw_value(h);
    if (!name) continue;
    std::string key = base::codec::AsciiLower(name);
    // Names are compared in lower case, so "Subject" and "SUBJECT" count as the same header.
    if (out->headers_.count(key)) continue;  // the first occurrence counts
    char* unfolded = g_mime_utils_header_unfold(raw ? raw : "");
    std::string value = ValidUtf8(Trim(unfolded ? unfolded : ""));
    g_free(unfolded);
    auto decoded = ports::DecodeMailHeader(value);
    // A value the decoder refuses is kept undecoded instead of failing the whole section. The
    // decoder's output is checked again, as it need not be valid UTF-8.
    out->headers_[key] = {decoded.ok() ? ValidUtf8(decoded.value) : value, value};
  }
  return out;
}

std::string HeaderSection::Header(std::string_view name) const {
  auto it = headers_.find(base::codec::AsciiLower(name));
  return it == headers_.end() ? std::string() : it->second.first;
}

std::string HeaderSection::Raw(std::string_view name) const {
  auto it = headers_.find(base::codec::AsciiLower(name));
  return it == headers_.end() ? std::string() : it->second.second;
}

}  // namespace models
