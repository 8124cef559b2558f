#include "mime/word_decoder.h"

#include <iconv.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/codec.h"
#include "mime/error_text.h"

namespace mime {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool QDecode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      if (i + 2 >= text.size()) return false;  // fewer than two characters after it
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\t' || c == '\r' || c == '\n') {
      out += static_cast<char>(c);
    } else {
      return false;
    }
  }
  return true;
}

// `filling`: how many "=" end the text (the caller knows it already).
bool DecodeText(char encoding, std::string_view text, size_t filling, std::string& out) {
  switch (encoding) {
    case 'B':
    case 'b': {
      if (DecodeStrictBase64(text, out)) return true;
      // Some writers add superfluous filling; try once more without it.
      return DecodeStrictBase64(text.substr(0, text.size() - filling), out);
    }
    case 'Q':
    case 'q':
      return QDecode(text, out);
    default:
      return false;
  }
}

// An ISO 8859 part with its own table. Only "ISO-8859-" and the part number
// after it reach the converter: the rest of a name that holds them (another
// converter's name, "//" options) would choose any set the converter knows.
// A part it does not know (a made-up number) falls back to the Latin-1
// reading; a byte the table leaves undefined becomes U+FFFD.
void ConvertIso8859(const std::string& charset, std::string_view bytes, std::string& out) {
  const size_t part = charset.find("iso-8859-") + std::string_view("iso-8859-").size();
  size_t digits = 0;
  while (part + digits < charset.size() && digits < 3 && charset[part + digits] >= '0' &&
         charset[part + digits] <= '9') {
    ++digits;
  }
  const std::string name = "ISO-8859-" + charset.substr(part, digits);
  iconv_t cd = digits == 0 || digits > 2 ? reinterpret_cast<iconv_t>(-1) : iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    for (unsigned char c : bytes) base::codec::AppendUtf8(out, c);
    return;
  }
  // A single-byte charset gives at most three UTF-8 bytes per byte.
  char buffer[1024];
  size_t at = 0;
  while (at < bytes.size()) {
    char* in = const_cast<char*>(bytes.data() + at);
    size_t in_left = std::min<size_t>(bytes.size() - at, sizeof buffer / 4);
    const size_t chunk = in_left;
    char* dst = buffer;
    size_t dst_left = sizeof buffer;
    size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<size_t>(dst - buffer));
    at += chunk - in_left;
    if (rc == static_cast<size_t>(-1) && errno != E2BIG && in_left > 0) {
      out += kReplacement;  // a byte without a character in this table
      ++at;
    }
  }
  iconv_close(cd);
}

ktl::Error Convert(const WordDecoder& decoder, const std::string& charset, const std::string& bytes,
                   std::string& out) {
  if (base::codec::AsciiEqualFold(charset, "utf-8")) {
    out += ValidUtf8(bytes);
    return {};
  }
  const std::string lower = base::codec::AsciiLower(charset);
  if (lower.find("iso-8859-") != std::string::npos) {
    ConvertIso8859(lower, bytes, out);
    return {};
  }
  if (lower == "us-ascii") {
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += kReplacement;
      }
    }
    return {};
  }
  if (!decoder.CharsetReader) {
    return ktl::Error(ktl::ErrorKind::BadInput, "mime: unhandled charset " + QuotedExcerpt(charset));
  }
  auto converted = decoder.CharsetReader(lower, bytes);
  // The hook's refusal usually names the charset, which is the sender's text
  // and may be of any length.
  if (converted.err) {
    return ktl::Error(converted.err.kind(), Excerpt(converted.err.message(), 2 * kMaxQuotedValue));
  }
  out += converted.value;
  return {};
}

bool HasNonWhitespace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return true;
  }
  return false;
}

}  // namespace

bool DecodeStrictBase64(std::string_view text, std::string& out) {
  // Unused low bits of the last group are ignored, as RFC 4648 lets a decoder.
  constexpr base::codec::Base64Decoding kPadded{base::codec::Alphabet::Standard, base::codec::Padding::Required,
                                                base::codec::Skip::Nothing, false};
  auto bytes = base::codec::Base64Decode(text, kPadded);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

Utf8Sequence Utf8SequenceAt(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return {1, true};
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  size_t got = 0;
  while (got < need && i + 1 + got < text.size()) {
    const auto b = static_cast<unsigned char>(text[i + 1 + got]);
    const unsigned char min = got == 0 ? lo : 0x80, max = got == 0 ? hi : 0xBF;
    if (b < min || b > max) break;
    ++got;
  }
  // Short of `need`, the bytes read so far are the maximal ill-formed subpart.
  return {1 + got, got == need};
}

std::string ValidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const Utf8Sequence sequence = Utf8SequenceAt(text, i);
    if (sequence.wellFormed) {
      out.append(text, i, sequence.size);
    } else {
      out += kReplacement;
    }
    i += sequence.size;
  }
  return out;
}

ktl::Result<std::string> WordDecoder::DecodeHeader(const std::string& header) const {
  size_t first = header.find("=?");
  if (first == std::string::npos) return header;

  std::string out;
  out.reserve(header.size());
  out.append(header, 0, first);
  std::string_view rest(header);
  rest.remove_prefix(first);

  std::string decoded;
  bool between_words = false;
  // Openings that fail to decode are skipped two characters at a time, and
  // many of them may share one "?=" far ahead: where it is, and the run of
  // "=" before it, are found once, not again for every opening (a hostile
  // value would otherwise cost time growing with the square of its length).
  // Positions are kept from the start of the value.
  size_t consumed = first;             // rest begins here in the value
  size_t known_close = std::string::npos;
  size_t known_filling = 0;
  for (;;) {
    const size_t start = rest.find("=?");
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    const size_t question = rest.find('?', cur);
    if (question == std::string_view::npos) break;
    const std::string charset(rest.substr(cur, question - cur));
    cur = question + 1;
    if (rest.size() < cur + 4) break;  // the letter, "?" and "?=" at least
    const char encoding = rest[cur++];
    if (rest[cur] != '?') break;
    ++cur;
    // The first "?=" at or after cur: the one found last when it still lies
    // ahead (no other can come before it), else a new search.
    if (known_close == std::string::npos || known_close < consumed + cur) {
      const size_t found = rest.find("?=", cur);
      if (found == std::string_view::npos) break;
      known_close = consumed + found;
      known_filling = 0;
      while (known_filling < found && rest[found - 1 - known_filling] == '=') ++known_filling;
    }
    const size_t close = known_close - consumed;
    const std::string_view text = rest.substr(cur, close - cur);
    const size_t end = close + 2;

    if (!DecodeText(encoding, text, std::min(known_filling, text.size()), decoded)) {
      // Not a word after all: keep its opening as text and look further on.
      between_words = false;
      out.append(rest.substr(0, start + 2));
      rest.remove_prefix(start + 2);
      consumed += start + 2;
      continue;
    }
    // White space between two adjacent encoded words is dropped.
    const std::string_view before = rest.substr(0, start);
    if (!before.empty() && (!between_words || HasNonWhitespace(before))) out.append(before);
    if (ktl::Error err = Convert(*this, charset, decoded, out)) return err;
    rest.remove_prefix(end);
    consumed += end;
    between_words = true;
  }
  out.append(rest);
  return out;
}


ktl::Result<std::string> IconvCharsetReader(const std::string& charset, const std::string& bytes) {
  const bool plain = !charset.empty() && charset.size() <= 40 &&
                     std::all_of(charset.begin(), charset.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                              c == '_' || c == '.' || c == ':';
                     });
  if (!plain) return ktl::Error(ktl::ErrorKind::BadInput, "unsupported charset");
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return ktl::Error(ktl::ErrorKind::BadInput, "unsupported charset: " + charset);
  // An encoded word is part of a capped header section; four output bytes
  // per input byte cover every charset iconv converts to UTF-8.
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  bool ok = iconv(cd, &in, &inLeft, &dst, &dstLeft) != static_cast<size_t>(-1) &&
            iconv(cd, nullptr, nullptr, &dst, &dstLeft) != static_cast<size_t>(-1);
  iconv_close(cd);
  if (!ok) return ktl::Error(ktl::ErrorKind::BadInput, "bytes not in charset " + charset);
  out.resize(static_cast<size_t>(dst - out.data()));
  return ValidUtf8(out);
}

}  // namespace mime
