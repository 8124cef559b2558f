#include "base/codec.h"

#include <array>

namespace base::codec {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Decoding table values beside the 64 digit values.
constexpr uint8_t kPad = 64;
constexpr uint8_t kLineBreak = 65;
constexpr uint8_t kBlank = 66;
constexpr uint8_t kBad = 0xFF;

using Table = std::array<uint8_t, 256>;

constexpr Table MakeTable(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = kBad;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = i;
  t['='] = kPad;
  t['\r'] = t['\n'] = kLineBreak;
  t[' '] = t['\t'] = kBlank;
  return t;
}

constexpr Table kStandardTable = MakeTable(kStandard);
constexpr Table kUrlSafeTable = MakeTable(kUrlSafe);

const char* AlphabetOf(Alphabet a) { return a == Alphabet::UrlSafe ? kUrlSafe : kStandard; }
const Table& TableOf(Alphabet a) { return a == Alphabet::UrlSafe ? kUrlSafeTable : kStandardTable; }

bool Skipped(uint8_t v, Skip skip) {
  return (v == kLineBreak && skip != Skip::Nothing) || (v == kBlank && skip == Skip::Whitespace);
}

}  // namespace

size_t Base64EncodeTo(const uint8_t* data, size_t size, char* out, Alphabet alphabet, bool padding) {
  const char* a = AlphabetOf(alphabet);
  char* p = out;
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    p[0] = a[v >> 18];
    p[1] = a[(v >> 12) & 63];
    p[2] = a[(v >> 6) & 63];
    p[3] = a[v & 63];
    p += 4;
  }
  const size_t rest = size - i;
  if (rest > 0) {
    const uint32_t v = (uint32_t(data[i]) << 16) | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    *p++ = a[v >> 18];
    *p++ = a[(v >> 12) & 63];
    if (rest == 2) *p++ = a[(v >> 6) & 63];
    if (padding) {
      *p++ = '=';
      if (rest == 1) *p++ = '=';
    }
  }
  return static_cast<size_t>(p - out);
}

std::string Base64Encode(std::string_view data, Alphabet alphabet, bool padding) {
  std::string out(Base64EncodedSize(data.size(), padding), '\0');
  out.resize(Base64EncodeTo(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out.data(), alphabet, padding));
  return out;
}

Base64DecodeStatus Base64DecodeTo(std::string_view text, uint8_t* out, const Base64Decoding& how) {
  const Table& table = TableOf(how.alphabet);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  uint8_t* o = out;
  uint32_t acc = 0;
  int count = 0;          // characters of the current group seen so far
  int pads = 0;           // "=" in the current group
  bool closed = false;    // a padded group ended the data
  uint8_t lastDigit = 0;  // value of the last alphabet character
  size_t lastDigitAt = 0;
  auto fail = [&](size_t at) { return Base64DecodeStatus{false, at, static_cast<size_t>(o - out)}; };
  // Refuses a final group whose unused low bits are set (strict decoding).
  auto spareBitsSet = [&](int digits) {
    return how.strictBits && ((digits == 2 && (lastDigit & 0x0F)) || (digits == 3 && (lastDigit & 0x03)));
  };

  size_t i = 0;
  while (i < n) {
    // Four alphabet characters make three bytes: the common case, checked at once.
    if (count == 0 && !closed && n - i >= 4) {
      const uint8_t a = table[s[i]], b = table[s[i + 1]], c = table[s[i + 2]], d = table[s[i + 3]];
      if ((a | b | c | d) < 64) {
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | d;
        o[0] = static_cast<uint8_t>(v >> 16);
        o[1] = static_cast<uint8_t>(v >> 8);
        o[2] = static_cast<uint8_t>(v);
        o += 3;
        lastDigit = d;
        lastDigitAt = i + 3;
        i += 4;
        continue;
      }
    }
    const uint8_t v = table[s[i]];
    if (v < 64) {
      if (pads > 0 || closed) return fail(i);
      acc = (acc << 6) | v;
      lastDigit = v;
      lastDigitAt = i;
      if (++count == 4) {
        o[0] = static_cast<uint8_t>(acc >> 16);
        o[1] = static_cast<uint8_t>(acc >> 8);
        o[2] = static_cast<uint8_t>(acc);
        o += 3;
        count = 0;
        acc = 0;
      }
    } else if (v == kPad && how.padding != Padding::Forbidden) {
      // Padding only completes a group of two or three characters.
      if (closed || count < 2) return fail(i);
      ++pads;
      ++count;
      if (count == 4) {
        const int digits = 4 - pads;
        if (spareBitsSet(digits)) return fail(lastDigitAt);
        acc <<= 6 * pads;
        *o++ = static_cast<uint8_t>(acc >> 16);
        if (digits == 3) *o++ = static_cast<uint8_t>(acc >> 8);
        closed = true;
        count = 0;
        pads = 0;
        acc = 0;
      }
    } else if (!Skipped(v, how.skip)) {
      return fail(i);
    }
    ++i;
  }

  if (count != 0) {
    // A group cut short: complete only where padding may be left out.
    if (pads > 0 || how.padding == Padding::Required) return fail(n);
    if (count == 1) return fail(lastDigitAt);
    if (spareBitsSet(count)) return fail(lastDigitAt);
    acc <<= 6 * (4 - count);
    *o++ = static_cast<uint8_t>(acc >> 16);
    if (count == 3) *o++ = static_cast<uint8_t>(acc >> 8);
  }
  return Base64DecodeStatus{true, 0, static_cast<size_t>(o - out)};
}

std::optional<std::string> Base64Decode(std::string_view text, const Base64Decoding& how) {
  std::string out(Base64DecodedMaxSize(text.size()), '\0');
  Base64DecodeStatus status = Base64DecodeTo(text, reinterpret_cast<uint8_t*>(out.data()), how);
  if (!status.ok) return std::nullopt;
  out.resize(status.written);
  return out;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

}  // namespace base::codec
