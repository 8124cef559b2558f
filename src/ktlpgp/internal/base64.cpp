/*
 * Converts between bytes and Base64 text, with optional line breaks when encoding. Both directions
 * work in groups of three bytes to four characters, and the decoder looks up each character in a
 * table built at compile time that also marks blanks, padding and invalid characters.
 */
#include "ktlpgp/internal/base64.h"

#include <array>

namespace ktlpgp::internal {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The three markers lie above 63, the largest real value, which the combined test in DecodeBase64
// relies on.
constexpr uint8_t kSkip = 0xFE;
constexpr uint8_t kBad = 0xFF;
constexpr uint8_t kPad = 0xFD;

constexpr std::array<uint8_t, 256> MakeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  t[' '] = t['\t'] = t['\r'] = t['\n'] = kSkip;
  t['='] = kPad;
  return t;
}

constexpr std::array<uint8_t, 256> kTable = MakeTable();

bool Fail(std::vector<uint8_t>& out) {
  out.clear();
  return false;
}

}  // namespace

void AppendBase64(const uint8_t* data, size_t size, size_t lineLength, std::string& out) {
  // With 50 bytes and lines of 64, encoded is 17 * 4 = 68 and lines is 2, so 70 characters are
  // reserved: 64, LF, 4, LF. A lineLength of 0 writes no line breaks.
  const size_t encoded = (size + 2) / 3 * 4;
  const size_t lines = lineLength ? (encoded + lineLength - 1) / lineLength : 0;
  const size_t start = out.size();
  out.resize(start + encoded + lines);
  char* p = out.data() + start;
  size_t column = 0;
  auto put = [&](char c) {
    *p++ = c;
    if (lineLength && ++column == lineLength) {
      *p++ = '\n';
      column = 0;
    }
  };
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put(kAlphabet[v & 63]);
  }
  // A single byte 0x41 gives the values 16 and 16, written as "QQ==".
  if (size - i == 1) {
    const uint32_t v = uint32_t(data[i]) << 16;
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put('=');
    put('=');
  } else if (size - i == 2) {
    const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put('=');
  }
  // A full last line already got its LF from put and left column at 0.
  if (lineLength && column != 0) *p++ = '\n';
  out.resize(static_cast<size_t>(p - out.data()));
}

bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out) {
  out.resize(text.size() / 4 * 3 + 3);
  uint8_t* o = out.data();
  uint32_t acc = 0;
  int count = 0;
  int padding = 0;
  // Unsigned, so that characters above 127 index the table correctly.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  while (p < end) {
    // Fast path: four alphabet characters make three bytes.
    if (count == 0 && !padding && end - p >= 4) {
      const uint8_t a = kTable[p[0]], b = kTable[p[1]], c = kTable[p[2]], d = kTable[p[3]];
      // Or-ing values below 64 stays below 64, while a marker lifts the result above it, so one
      // comparison covers four characters.
      if ((a | b | c | d) < 64) {
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | d;
        *o++ = static_cast<uint8_t>(v >> 16);
        *o++ = static_cast<uint8_t>(v >> 8);
        *o++ = static_cast<uint8_t>(v);
        p += 4;
        continue;
      }
    }
    const uint8_t v = kTable[*p++];
    if (v == kSkip) continue;
    if (v == kBad) return Fail(out);
    if (v == kPad) {
      // Padding only completes a quantum of two or three characters.
      if (count < 2) return Fail(out);
      ++padding;
      acc <<= 6;
      if (++count == 4) {
        *o++ = static_cast<uint8_t>(acc >> 16);
        // "QQ==" completes with two pads and yields one byte; "QUI=" has one pad and yields two.
        if (padding == 1) *o++ = static_cast<uint8_t>(acc >> 8);
        count = 0;
        acc = 0;
      }
      continue;
    }
    if (padding) return Fail(out);  // data after padding
    acc = (acc << 6) | v;
    if (++count == 4) {
      *o++ = static_cast<uint8_t>(acc >> 16);
      *o++ = static_cast<uint8_t>(acc >> 8);
      *o++ = static_cast<uint8_t>(acc);
      count = 0;
      acc = 0;
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  // A group left incomplete at the end of the text makes the call answer false.
  return count == 0;
}

}  // namespace ktlpgp::internal
