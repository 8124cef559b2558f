// Unpadded standard Base64 for the salt line. Decoding is strict so that one
// salt has exactly one spelling: no padding, no line breaks or blanks, and the
// unused low bits of a final partial group must be zero.
#include <array>

#include "ktl_encryption/internal.h"

namespace ktl_encryption::internal {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> MakeDecodeTable() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

ktl::Error Illegal(size_t at) { return ktl::Error("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

std::string RawBase64Encode(const std::string& data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

ktl::Result<std::string> RawBase64DecodeStrict(const std::string& text) {
  for (size_t k = 0; k < text.size(); ++k) {
    if (kDecode[static_cast<unsigned char>(text[k])] < 0) return Illegal(k);
  }
  // A lone character in the last group carries fewer than 8 bits.
  if (text.size() % 4 == 1) return Illegal(text.size() - 1);

  std::string out;
  out.reserve(text.size() * 3 / 4);
  const auto sym = [&](size_t k) { return static_cast<uint32_t>(kDecode[static_cast<unsigned char>(text[k])]); };
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    uint32_t v = sym(i) << 18 | sym(i + 1) << 12 | sym(i + 2) << 6 | sym(i + 3);
    out += static_cast<char>(v >> 16 & 0xff);
    out += static_cast<char>(v >> 8 & 0xff);
    out += static_cast<char>(v & 0xff);
  }
  size_t rest = text.size() - i;
  if (rest == 2) {
    if (sym(i + 1) & 0x0f) return Illegal(i + 1);
    uint32_t v = sym(i) << 18 | sym(i + 1) << 12;
    out += static_cast<char>(v >> 16 & 0xff);
  } else if (rest == 3) {
    if (sym(i + 2) & 0x03) return Illegal(i + 2);
    uint32_t v = sym(i) << 18 | sym(i + 1) << 12 | sym(i + 2) << 6;
    out += static_cast<char>(v >> 16 & 0xff);
    out += static_cast<char>(v >> 8 & 0xff);
  }
  return out;
}

}  // namespace ktl_encryption::internal
