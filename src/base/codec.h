#pragma once
// The program's one Base64 codec and its one set of ASCII case helpers.
//
// Base64 (RFC 4648) in the standard alphabet ("+", "/") or the URL-safe one
// ("-", "_"), with or without "=" padding. Decoding is as strict or as lenient
// as the caller's format demands: which characters are skipped, whether
// padding must, may or must not be there, and whether a last group whose
// unused low bits are not zero is refused (strict: one spelling per value).
// The encoder writes into the caller's buffer too, so that armor writers can
// lay out their own lines around it without an intermediate copy.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::codec {

enum class Alphabet { Standard, UrlSafe };

enum class Padding {
  Required,   // a last group of 2 or 3 characters must be completed with "="
  Optional,   // "=" may complete the last group or be left out
  Forbidden,  // "=" is not part of the text at all
};

enum class Skip {
  Nothing,     // every character must belong to the alphabet (or be padding)
  LineBreaks,  // CR and LF are ignored wherever they stand
  Whitespace,  // spaces, tabs, CR and LF are ignored wherever they stand
};

struct Base64Decoding {
  Alphabet alphabet = Alphabet::Standard;
  Padding padding = Padding::Required;
  Skip skip = Skip::Nothing;
  bool strictBits = true;  // refuse a last group whose unused bits are not zero
};

// Padded, nothing skipped, unused bits must be zero.
inline constexpr Base64Decoding kStrict{};
// Padded, whitespace skipped, unused bits ignored: text that travelled in
// mail or was wrapped by hand.
inline constexpr Base64Decoding kLenient{Alphabet::Standard, Padding::Required, Skip::Whitespace, false};

// Characters needed for n bytes.
constexpr size_t Base64EncodedSize(size_t n, bool padding = true) {
  return padding ? (n + 2) / 3 * 4 : (n * 4 + 2) / 3;
}
// Bytes that decoding text of n characters can produce at most.
constexpr size_t Base64DecodedMaxSize(size_t n) { return n / 4 * 3 + 3; }

// Writes the Base64 of data to out, which has room for Base64EncodedSize
// characters; answers how many were written.
size_t Base64EncodeTo(const uint8_t* data, size_t size, char* out, Alphabet alphabet = Alphabet::Standard,
                      bool padding = true);
std::string Base64Encode(std::string_view data, Alphabet alphabet = Alphabet::Standard, bool padding = true);

struct Base64DecodeStatus {
  bool ok = true;
  size_t errorAt = 0;  // offset in the text of the first character that fails it
  size_t written = 0;  // bytes written to the output
};

// Decodes text into out, which has room for Base64DecodedMaxSize(text.size())
// bytes.
Base64DecodeStatus Base64DecodeTo(std::string_view text, uint8_t* out, const Base64Decoding& how = kStrict);

// Decodes a text that arrives in pieces, which may be cut anywhere (even
// inside a group): the same answers as decoding the whole text at once.
class Base64Decoder {
 public:
  explicit Base64Decoder(const Base64Decoding& how = kStrict) : how_(how) {}
  // Decodes the next piece into out, which has room for
  // Base64DecodedMaxSize(piece.size()) bytes; errorAt counts from the start
  // of the whole text. Once refused, the decoder refuses everything after.
  Base64DecodeStatus Update(std::string_view piece, uint8_t* out);
  // The end of the text: a group cut short is decoded where padding may be
  // left out (at most 2 bytes are written), else refused.
  Base64DecodeStatus Finish(uint8_t* out);

 private:
  // A final group of `digits` characters whose unused bits are set, where
  // decoding is strict.
  bool SpareBitsSet(int digits) const;

  Base64Decoding how_;
  size_t offset_ = 0;     // characters of the text seen before the current piece
  uint32_t acc_ = 0;
  int count_ = 0;         // characters of the current group seen so far
  int pads_ = 0;          // "=" in the current group
  bool closed_ = false;   // a padded group ended the data
  bool failed_ = false;
  size_t failedAt_ = 0;
  uint8_t lastDigit_ = 0;  // value of the last alphabet character
  size_t lastDigitAt_ = 0;
};
// The decoded bytes, or no value when the text does not decode under `how`.
std::optional<std::string> Base64Decode(std::string_view text, const Base64Decoding& how = kStrict);

// ASCII letters A-Z made a-z; every other byte (UTF-8 included) unchanged,
// whatever the locale. Protocol tokens, header names and file endings are
// compared this way: a locale's own case rules must not change what they mean.
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string AsciiLower(std::string_view text);
// The same the other way: a-z made A-Z, every other byte unchanged.
constexpr char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
std::string AsciiUpper(std::string_view text);
// Whether the two texts are equal but for the case of ASCII letters (without
// a lower-cased copy of either).
constexpr bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// Appends the UTF-8 form of a Unicode scalar value (at most U+10FFFF, not a
// surrogate: callers substitute U+FFFD for anything else by their own rule).
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace base::codec
