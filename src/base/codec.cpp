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

Base64DecodeStatus Base64Decoder::Update(std::string_view piece, uint8_t* out) {
  if (failed_) return Base64DecodeStatus{false, failedAt_, 0};
  const Table& table = TableOf(how_.alphabet);
  const auto* s = reinterpret_cast<const unsigned char*>(piece.data());
  const size_t n = piece.size();
  uint8_t* o = out;
  auto fail = [&](size_t at) {
    failed_ = true;
    failedAt_ = at;
    return Base64DecodeStatus{false, at, static_cast<size_t>(o - out)};
  };

  size_t i = 0;
  while (i < n) {
    // Four alphabet characters make three bytes: the common case, checked at once.
    if (count_ == 0 && !closed_ && n - i >= 4) {
      const uint8_t a = table[s[i]], b = table[s[i + 1]], c = table[s[i + 2]], d = table[s[i + 3]];
      if ((a | b | c | d) < 64) {
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | d;
        o[0] = static_cast<uint8_t>(v >> 16);
        o[1] = static_cast<uint8_t>(v >> 8);
        o[2] = static_cast<uint8_t>(v);
        o += 3;
        lastDigit_ = d;
        lastDigitAt_ = offset_ + i + 3;
        i += 4;
        continue;
      }
    }
    const uint8_t v = table[s[i]];
    if (v < 64) {
      if (pads_ > 0 || closed_) return fail(offset_ + i);
      acc_ = (acc_ << 6) | v;
      lastDigit_ = v;
      lastDigitAt_ = offset_ + i;
      if (++count_ == 4) {
        o[0] = static_cast<uint8_t>(acc_ >> 16);
        o[1] = static_cast<uint8_t>(acc_ >> 8);
        o[2] = static_cast<uint8_t>(acc_);
        o += 3;
        count_ = 0;
        acc_ = 0;
      }
    } else if (v == kPad && how_.padding != Padding::Forbidden) {
      // Padding only completes a group of two or three characters.
      if (closed_ || count_ < 2) return fail(offset_ + i);
      ++pads_;
      if (++count_ == 4) {
        const int digits = 4 - pads_;
        if (SpareBitsSet(digits)) return fail(lastDigitAt_);
        acc_ <<= 6 * pads_;
        *o++ = static_cast<uint8_t>(acc_ >> 16);
        if (digits == 3) *o++ = static_cast<uint8_t>(acc_ >> 8);
        closed_ = true;
        count_ = 0;
        pads_ = 0;
        acc_ = 0;
      }
    } else if (!Skipped(v, how_.skip)) {
      return fail(offset_ + i);
    }
    ++i;
  }
  offset_ += n;
  return Base64DecodeStatus{true, 0, static_cast<size_t>(o - out)};
}

Base64DecodeStatus Base64Decoder::Finish(uint8_t* out) {
  if (failed_) return Base64DecodeStatus{false, failedAt_, 0};
  uint8_t* o = out;
  if (count_ != 0) {
    // A group cut short: complete only where padding may be left out.
    failed_ = true;
    if (pads_ > 0 || how_.padding == Padding::Required) failedAt_ = offset_;
    else if (count_ == 1 || SpareBitsSet(count_)) failedAt_ = lastDigitAt_;
    else failed_ = false;
    if (failed_) return Base64DecodeStatus{false, failedAt_, 0};
    acc_ <<= 6 * (4 - count_);
    *o++ = static_cast<uint8_t>(acc_ >> 16);
    if (count_ == 3) *o++ = static_cast<uint8_t>(acc_ >> 8);
    count_ = 0;
  }
  return Base64DecodeStatus{true, 0, static_cast<size_t>(o - out)};
}

bool Base64Decoder::SpareBitsSet(int digits) const {
  return how_.strictBits && ((digits == 2 && (lastDigit_ & 0x0F)) || (digits == 3 && (lastDigit_ & 0x03)));
}

Base64DecodeStatus Base64DecodeTo(std::string_view text, uint8_t* out, const Base64Decoding& how) {
  Base64Decoder decoder(how);
  Base64DecodeStatus status = decoder.Update(text, out);
  if (!status.ok) return status;
  Base64DecodeStatus last = decoder.Finish(out + status.written);
  last.written += status.written;
  return last;
}

std::optional<std::string> Base64Decode(std::string_view text, const Base64Decoding& how) {
  // A piece at a time: text refused early costs what was read up to the
  // refusal, not a zeroed buffer of the whole text's size. Callers try many
  // candidates of a hostile value (each opening of an encoded word up to one
  // far close), and a buffer per candidate made that quadratic.
  constexpr size_t kPiece = 4096;
  Base64Decoder decoder(how);
  std::string out;
  size_t written = 0;
  for (size_t at = 0; at < text.size(); at += kPiece) {
    const std::string_view piece = text.substr(at, kPiece);
    out.resize(written + Base64DecodedMaxSize(piece.size()));
    const Base64DecodeStatus status = decoder.Update(piece, reinterpret_cast<uint8_t*>(out.data()) + written);
    if (!status.ok) return std::nullopt;
    written += status.written;
  }
  out.resize(written + 3);
  const Base64DecodeStatus last = decoder.Finish(reinterpret_cast<uint8_t*>(out.data()) + written);
  if (!last.ok) return std::nullopt;
  out.resize(written + last.written);
  return out;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

}  // namespace base::codec
