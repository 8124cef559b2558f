#include "base/codec.h"

#include <array>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define KESTRELLE_BASE64_AVX2 1
#include <immintrin.h>
#endif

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

#ifdef KESTRELLE_BASE64_AVX2

// Standard-alphabet text 32 characters at a time (armored messages run to
// megabytes). Each character is classified by its two nibbles: a character
// outside the alphabet (padding and whitespace included) stops the run, and
// the caller's byte-wise loop takes over from the block that holds it, so
// what is accepted and where text is refused stay the byte-wise loop's own.
// Answers the characters decoded, a multiple of 32 (out gets 3/4 of that),
// and where the first character outside the alphabet stands after them, if
// one stopped the run.
__attribute__((target("avx2"))) size_t DecodeBlocksAvx2(const unsigned char* s, size_t n, uint8_t* out,
                                                        size_t& stoppedAt) {
  // Bits of the high-nibble classes (0x10: no valid character has this high
  // nibble) and, per low nibble, the classes in which it is not valid.
  const __m256i lutHigh = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                           0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutLow = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  // What each class adds to a character to make its value ("/" has a
  // class of its own through the comparison below).
  const __m256i lutShift = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                        9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  size_t done = 0;
  for (; n - done >= 32; done += 32) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + done));
    const __m256i highNibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask2F);
    const __m256i lowNibbles = _mm256_and_si256(text, mask2F);
    const __m256i high = _mm256_shuffle_epi8(lutHigh, highNibbles);
    const __m256i low = _mm256_shuffle_epi8(lutLow, lowNibbles);
    if (!_mm256_testz_si256(low, high)) {
      const auto valid = static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(low, high), _mm256_setzero_si256())));
      stoppedAt = done + static_cast<size_t>(__builtin_ctz(~valid));
      break;
    }
    const __m256i slash = _mm256_cmpeq_epi8(text, mask2F);
    const __m256i values = _mm256_add_epi8(text, _mm256_shuffle_epi8(lutShift, _mm256_add_epi8(slash, highNibbles)));
    // Four 6-bit values to one 24-bit value per 32-bit lane, then 3 bytes of
    // each lane, most significant first, packed together.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
    uint8_t* o = out + done / 4 * 3;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return done;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

#endif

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

#ifdef KESTRELLE_BASE64_AVX2
  const bool wide = how_.alphabet == Alphabet::Standard && HasAvx2();
  size_t wideFrom = 0;  // the wide path is not tried again before the character that stopped it
#endif
  size_t i = 0;
  while (i < n) {
#ifdef KESTRELLE_BASE64_AVX2
    if (wide && i >= wideFrom && count_ == 0 && !closed_ && n - i >= 32) {
      size_t stoppedAt = n - i;
      const size_t done = DecodeBlocksAvx2(s + i, n - i, o, stoppedAt);
      wideFrom = i + stoppedAt + 1;
      if (done > 0) {
        o += done / 4 * 3;
        lastDigit_ = table[s[i + done - 1]];
        lastDigitAt_ = offset_ + i + done - 1;
        i += done;
        continue;
      }
    }
#endif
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

void AppendUtf8(std::string& out, uint32_t cp) {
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

}  // namespace base::codec
