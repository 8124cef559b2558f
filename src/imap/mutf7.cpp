#include "imap/mutf7.h"

#include <botan/base64.h>

#include <cstdint>
#include <vector>

namespace imap {
namespace {

ktl::Error Bad(const std::string& why) { return ktl::Error(ktl::ErrorKind::BadInput, "mailbox name: " + why); }

// UTF-8 to code points; refuses overlong forms, surrogates and values past
// U+10FFFF.
ktl::Result<std::vector<char32_t>> CodePoints(const std::string& s) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    int extra;
    char32_t cp;
    if (b < 0x80) {
      extra = 0;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      cp = b & 0x07;
    } else {
      return Bad("not UTF-8");
    }
    if (i + extra >= s.size()) return Bad("not UTF-8");
    for (int k = 1; k <= extra; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return Bad("not UTF-8");
      cp = (cp << 6) | (c & 0x3F);
    }
    static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Bad("not UTF-8");
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The UTF-16BE bytes gathered for one shift, written as "&" + modified
// Base64 ("," for "/", no padding) + "-".
void FlushShift(std::vector<uint8_t>& pending, std::string& out) {
  if (pending.empty()) return;
  std::string b64 = Botan::base64_encode(pending.data(), pending.size());
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  for (char& c : b64) {
    if (c == '/') c = ',';
  }
  out += '&';
  out += b64;
  out += '-';
  pending.clear();
}

void AppendUtf16(std::vector<uint8_t>& pending, char32_t cp) {
  auto unit = [&](uint32_t u) {
    pending.push_back(static_cast<uint8_t>(u >> 8));
    pending.push_back(static_cast<uint8_t>(u & 0xFF));
  };
  if (cp >= 0x10000) {
    uint32_t v = cp - 0x10000;
    unit(0xD800 | (v >> 10));
    unit(0xDC00 | (v & 0x3FF));
  } else {
    unit(cp);
  }
}

bool IsModifiedBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == ',';
}

// One shift's modified Base64 to code points.
ktl::Error DecodeShift(const std::string& b64, std::string& out) {
  std::string std64 = b64;
  for (char& c : std64) {
    if (!IsModifiedBase64(c)) return Bad("invalid character in a shifted run");
    if (c == ',') c = '/';
  }
  if (std64.size() % 4 == 1) return Bad("truncated shifted run");
  while (std64.size() % 4 != 0) std64 += '=';
  Botan::secure_vector<uint8_t> bytes;
  try {
    bytes = Botan::base64_decode(std64, false);
  } catch (const std::exception&) {
    return Bad("invalid shifted run");
  }
  if (bytes.size() % 2 != 0) return Bad("shifted run is not UTF-16");
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char32_t u = (static_cast<char32_t>(bytes[i]) << 8) | bytes[i + 1];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return Bad("lone surrogate");
      char32_t low = (static_cast<char32_t>(bytes[i + 2]) << 8) | bytes[i + 3];
      if (low < 0xDC00 || low > 0xDFFF) return Bad("lone surrogate");
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return Bad("lone surrogate");
    }
    AppendUtf8(out, u);
  }
  return {};
}

}  // namespace

ktl::Result<std::string> EncodeMailboxName(const std::string& utf8) {
  auto cps = CodePoints(utf8);
  if (cps.err) return cps.err;
  std::string out;
  std::vector<uint8_t> pending;
  for (char32_t cp : cps.value) {
    if (cp == '\r' || cp == '\n' || cp == 0) return Bad("CR, LF and NUL are not allowed");
    if (cp >= 0x20 && cp <= 0x7E) {
      FlushShift(pending, out);
      out += cp == '&' ? std::string("&-") : std::string(1, static_cast<char>(cp));
    } else {
      AppendUtf16(pending, cp);
    }
  }
  FlushShift(pending, out);
  return out;
}

ktl::Result<std::string> DecodeMailboxName(const std::string& mutf7) {
  std::string out;
  size_t i = 0;
  while (i < mutf7.size()) {
    auto c = static_cast<unsigned char>(mutf7[i]);
    if (c < 0x20 || c > 0x7E) return Bad("byte outside printable ASCII");
    if (c != '&') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t end = mutf7.find('-', i + 1);
    if (end == std::string::npos) return Bad("shifted run without its closing \"-\"");
    if (end == i + 1) {
      out += '&';
    } else if (auto err = DecodeShift(mutf7.substr(i + 1, end - i - 1), out)) {
      return err;
    }
    i = end + 1;
  }
  // Only the one spelling the encoder makes is accepted: this refuses
  // printable ASCII inside a shift, split runs, stray padding bits and
  // decoded CR/LF/NUL.
  auto again = EncodeMailboxName(out);
  if (again.err || again.value != mutf7) return Bad("not the canonical modified UTF-7 spelling");
  return out;
}

}  // namespace imap
