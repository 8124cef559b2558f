/*
 * Checks the base64 encoder and decoder and the ASCII case helpers against fixed tables, against
 * Botan's encoder and against each other. The base64 tests go from short known texts to the
 * streaming decoder, which takes its input through repeated Update calls closed by one Finish. A
 * refusal is compared by its offset as well as by the fact that it happened. RandomBytes supplies
 * repeatable data and DecodeInPieces folds a whole streaming run into one comparable string; the
 * long-text tests are built on these two.
 */
#include "base/codec.h"

#include <botan/base64.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using base::codec::Alphabet;
using base::codec::Base64Decoding;
using base::codec::Padding;
using base::codec::Skip;

TEST(Base64, EncodesRfc4648Vectors) {
  struct Case {
    std::string in, padded, unpadded;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  // The two size checks tie the computed length to the text really produced: "foob" is 4 bytes and
  // gives 8 characters with padding, 6 without.
  for (const auto& c : cases) {
    EXPECT_EQ(base::codec::Base64Encode(c.in), c.padded) << c.in;
    EXPECT_EQ(base::codec::Base64Encode(c.in, Alphabet::Standard, false), c.unpadded) << c.in;
    EXPECT_EQ(base::codec::Base64Decode(c.padded), c.in) << c.padded;
    EXPECT_EQ(base::codec::Base64EncodedSize(c.in.size()), c.padded.size());
    EXPECT_EQ(base::codec::Base64EncodedSize(c.in.size(), false), c.unpadded.size());
  }
}

TEST(Base64, AlphabetsDifferInTwoDigits) {
  // The first three bytes split into the six-bit values 62, 63, 62, 63, the two digits on which
  // the alphabets disagree. The fourth byte leaves a short group, so padding is exercised in the
  // same text.
  const std::string bytes("\xfb\xff\xbf\x3e", 4);
  EXPECT_EQ(base::codec::Base64Encode(bytes), "+/+/Pg==");
  EXPECT_EQ(base::codec::Base64Encode(bytes, Alphabet::UrlSafe), "-_-_Pg==");
  EXPECT_EQ(base::codec::Base64Encode(bytes, Alphabet::UrlSafe, false), "-_-_Pg");
  // With Optional padding the same options must accept the text both with and without its "==".
  const Base64Decoding url{Alphabet::UrlSafe, Padding::Optional, Skip::Nothing, true};
  EXPECT_EQ(base::codec::Base64Decode("-_-_Pg", url), bytes);
  EXPECT_EQ(base::codec::Base64Decode("-_-_Pg==", url), bytes);
  // Each alphabet refuses the other's two digits.
  EXPECT_EQ(base::codec::Base64Decode("+/+/Pg==", url), std::nullopt);
  EXPECT_EQ(base::codec::Base64Decode("-_-_Pg=="), std::nullopt);
}

TEST(Base64, MatchesTheReferenceCodec) {
  // Consecutive sizes pass through each remainder modulo 3, so full groups and both kinds of short
  // final group are compared.
  for (size_t size = 0; size < 200; ++size) {
    std::string data(size, '\0');
    // 131 is odd, so the values modulo 256 don't repeat within these sizes; a swapped or dropped
    // byte therefore shows up.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + 7) & 0xff);
    const std::string ours = base::codec::Base64Encode(data);
    EXPECT_EQ(ours, Botan::base64_encode(reinterpret_cast<const uint8_t*>(data.data()), data.size())) << size;
    EXPECT_EQ(base::codec::Base64Decode(ours), data) << size;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 37 leaves remainder 1 when divided by 3, so successive lengths end in a full group, then one
  // spare byte, then two.
  for (size_t len = 0; len <= all.size(); len += 37) {
    const std::string part = all.substr(0, len);
    for (Alphabet a : {Alphabet::Standard, Alphabet::UrlSafe}) {
      for (bool pad : {true, false}) {
        // The decoder's padding rule follows the encoder's flag exactly. Optional would accept
        // both forms and hide an encoder that ignored the flag.
        const Base64Decoding how{a, pad ? Padding::Required : Padding::Forbidden, Skip::Nothing, true};
        EXPECT_EQ(base::codec::Base64Decode(base::codec::Base64Encode(part, a, pad), how), part) << len;
      }
    }
  }
}

TEST(Base64, StrictAndLenientDecoding) {
  const Base64Decoding strict = base::codec::kStrict;
  const Base64Decoding lenient = base::codec::kLenient;
  // Required refuses a text that ends without its padding, Forbidden treats '=' like a character
  // outside the alphabet, and Optional takes complete padding or none: "Zg=" is still refused.
  const Base64Decoding lineBreaks{Alphabet::Standard, Padding::Required, Skip::LineBreaks, true};
  const Base64Decoding unpadded{Alphabet::Standard, Padding::Forbidden, Skip::Nothing, true};
  const Base64Decoding optional{Alphabet::Standard, Padding::Optional, Skip::Nothing, true};
  struct Case {
    const char* name;
    std::string text;
    // Points at the option sets above, which must stay alive as long as the table.
    const Base64Decoding* how;
    std::optional<std::string> value;  // none: refused
    // Counts characters of the input text, skipped ones included, so in "Zg==\nZg==" the second
    // 'Z' is at 5. Missing characters are reported at the end of the text ("Zm8" at 3), but a
    // single leftover digit at its own place ("Zm9vY" at 4). Spare bits are reported at the digit
    // that carries them: in "Zh==" 'h' is 33, binary 100001, whose low four bits belong to no
    // byte, hence 1. Accepted texts hold an unused 0 here.
    size_t errorAt;                    // where it is refused
  } cases[] = {
      {"strict: plain", "Zm9vYmFy", &strict, "foobar", 0},
      {"strict: line break", "Zm9v\nYmFy", &strict, std::nullopt, 4},
      {"strict: blank", "Zm9v YmFy", &strict, std::nullopt, 4},
      {"strict: bad character", "Zm9v*mFy", &strict, std::nullopt, 4},
      {"strict: missing padding", "Zm8", &strict, std::nullopt, 3},
      {"strict: spare bits set", "Zm9=", &strict, std::nullopt, 2},
      {"strict: spare bits set, two digits", "Zh==", &strict, std::nullopt, 1},
      {"strict: data after padding", "Zg==Zg==", &strict, std::nullopt, 4},
      {"strict: padding too early", "Z===", &strict, std::nullopt, 1},
      {"strict: lone padding", "====", &strict, std::nullopt, 0},
      {"strict: three paddings", "Zg===", &strict, std::nullopt, 4},
      {"strict: half padding", "Zg=", &strict, std::nullopt, 3},
      {"strict: empty", "", &strict, "", 0},
      {"lenient: whitespace anywhere", " Zm9v\r\n\tYm\nFy \n", &lenient, "foobar", 0},
      {"lenient: whitespace inside padding", "Zg=\n=", &lenient, "f", 0},
      {"lenient: spare bits ignored", "Zh==", &lenient, "f", 0},
      {"lenient: missing padding", "Zm8", &lenient, std::nullopt, 3},
      {"lenient: bad character", "Zm9v\n!mFy", &lenient, std::nullopt, 5},
      {"lenient: data after padding", "Zg==\nZg==", &lenient, std::nullopt, 5},
      {"line breaks: CR and LF skipped", "Zm9v\r\nYmFy\n", &lineBreaks, "foobar", 0},
      {"line breaks: blank refused", "Zm9v YmFy", &lineBreaks, std::nullopt, 4},
      {"unpadded: plain", "Zm8", &unpadded, "fo", 0},
      {"unpadded: padding is a bad character", "Zm8=", &unpadded, std::nullopt, 3},
      {"unpadded: one character left over", "Zm9vY", &unpadded, std::nullopt, 4},
      {"unpadded: bad character before a short tail", "Zm*vY", &unpadded, std::nullopt, 2},
      {"unpadded: spare bits set", "Zm9", &unpadded, std::nullopt, 2},
      {"optional padding: absent", "Zm8", &optional, "fo", 0},
      {"optional padding: present", "Zm8=", &optional, "fo", 0},
      {"optional padding: half", "Zg=", &optional, std::nullopt, 3},
      // Armor bodies as the OpenPGP package reads them.
      {"lenient: padded", "aGVsbG8=", &lenient, "hello", 0},
      {"lenient: wrapped and indented", "aGVs\r\n bG8=\n", &lenient, "hello", 0},
      {"lenient: two paddings", "aGVsbA==", &lenient, "hell", 0},
      {"lenient: empty", "", &lenient, "", 0},
      {"lenient: truncated group", "aGVsbG8", &lenient, std::nullopt, 7},
      {"lenient: a character after padding", "aGVsbG8=x", &lenient, std::nullopt, 8},
      {"lenient: padding too early", "a===", &lenient, std::nullopt, 1},
      {"lenient: outside the alphabet", "aGV*bG8=", &lenient, std::nullopt, 3},
      {"lenient: a group after padding", "aGVsbG8=aGVs", &lenient, std::nullopt, 8},
  };
  for (const auto& c : cases) {
    // An empty result and a refusal are different answers: "" must give an empty string, not an
    // absent value.
    EXPECT_EQ(base::codec::Base64Decode(c.text, *c.how), c.value) << c.name;
    // Base64DecodeTo is handed a bare pointer without a size, so the buffer has to be made large
    // enough beforehand. This second call is needed because the string form does not tell where a
    // text was refused.
    std::string out(base::codec::Base64DecodedMaxSize(c.text.size()), '\0');
    auto status = base::codec::Base64DecodeTo(c.text, reinterpret_cast<uint8_t*>(out.data()), *c.how);
    EXPECT_EQ(status.ok, c.value.has_value()) << c.name;
    if (!c.value) {
      EXPECT_EQ(status.errorAt, c.errorAt) << c.name;
    }
  }
}

// Decoding a text in two pieces cut anywhere answers what decoding it whole
// answers: the same bytes, or the refusal at the same offset.
TEST(Base64, PiecesCutAnywhereDecodeAsTheWhole) {
  const Base64Decoding unpadded{Alphabet::Standard, Padding::Forbidden, Skip::Nothing, true};
  struct Case {
    std::string text;
    const Base64Decoding* how;
  } cases[] = {
      {"Zm9v\r\nYmFy\nZm8=\n", &base::codec::kLenient},
      {"Zm9vYmE=", &base::codec::kStrict},
      {"Zm9vYh==", &base::codec::kStrict},
      {"Zm9vY!Fy", &base::codec::kStrict},
      {"Zm9vYmE", &base::codec::kStrict},
      {"Zm9vYmE", &unpadded},
      {"Zm9vY", &unpadded},
      {"Zg==\nZg==", &base::codec::kLenient},
  };
  // Decoding the whole text in one call sets the expected answer, so the table needs no results of
  // its own.
  for (const auto& c : cases) {
    std::string whole(base::codec::Base64DecodedMaxSize(c.text.size()), '\0');
    auto expected = base::codec::Base64DecodeTo(c.text, reinterpret_cast<uint8_t*>(whole.data()), *c.how);
    whole.resize(expected.written);
    // Both ends are included, so the first or the second piece is empty once for each text.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      base::codec::Base64Decoder decoder(*c.how);
      std::string out(base::codec::Base64DecodedMaxSize(c.text.size()) + 6, '\0');
      auto* o = reinterpret_cast<uint8_t*>(out.data());
      // The three calls append to one buffer, each starting where the bytes counted so far end.
      // Finish is needed for what only the end of the text can decide, such as the missing padding
      // of "Zm9vYmE" under strict rules.
      auto first = decoder.Update(std::string_view(c.text).substr(0, cut), o);
      auto second = decoder.Update(std::string_view(c.text).substr(cut), o + first.written);
      auto last = decoder.Finish(o + first.written + second.written);
      const bool ok = first.ok && second.ok && last.ok;
      EXPECT_EQ(ok, expected.ok) << c.text << " cut at " << cut;
      if (ok) {
        out.resize(first.written + second.written + last.written);
        EXPECT_EQ(out, whole) << c.text << " cut at " << cut;
      } else {
        // The earliest failing call gives the answer, as the later calls are made even after a
        // refusal. Offsets count from the start of the whole text, not of the piece: "Zm9vY!Fy"
        // cut at 3 has '!' at 2 in its second piece but must report 5. The offset can even lie in
        // an earlier piece: "Zm9vYh==" cut at 6 shows its spare bits only when the padding
        // arrives, yet reports 5.
        const size_t at = !first.ok ? first.errorAt : !second.ok ? second.errorAt : last.errorAt;
        EXPECT_EQ(at, expected.errorAt) << c.text << " cut at " << cut;
      }
    }
  }
}

// Same size and seed give the same bytes, so a failure can be repeated and callers can regenerate
// the data instead of keeping it.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (auto& c : out) {
    seed = seed * 1103515245u + 12345u;
    // Takes bits 23 to 30 of the state, because the low bits of such a generator repeat after
    // short periods. Seed 7 steps to 3429651764; shifted that is 408, and the cast keeps 0x98.
    c = static_cast<char>(seed >> 23);
  }
  return out;
}

// What the decoder answers for text fed in pieces of `piece` characters:
// the bytes, or the offset of the refusal as "refused at N".
std::string DecodeInPieces(std::string_view text, const Base64Decoding& how, size_t piece) {
  base::codec::Base64Decoder decoder(how);
  std::string out(base::codec::Base64DecodedMaxSize(text.size()) + 3, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  size_t written = 0;
  // `piece` must not be 0 for a text that isn't empty, or the loop would never advance. The last
  // piece may be shorter, since substr stops at the end; an empty text goes straight to Finish.
  for (size_t at = 0; at < text.size(); at += piece) {
    auto status = decoder.Update(text.substr(at, piece), o + written);
    // Returns at the first refusal, so the decoder is not fed again after it.
    if (!status.ok) return "refused at " + std::to_string(status.errorAt);
    written += status.written;
  }
  auto last = decoder.Finish(o + written);
  if (!last.ok) return "refused at " + std::to_string(last.errorAt);
  out.resize(written + last.written);
  return out;
}

// Long runs of the standard alphabet are decoded many characters at a time,
// and the first character outside the alphabet hands over to the byte-wise
// loop. Every byte value put at every place of texts over several such runs
// answers as the byte-wise loop does alone (pieces too short for the wide
// path): the same bytes, or the refusal at the same offset.
TEST(Base64, EveryByteAnywhereInALongTextAnswersAsByteWise) {
  const Base64Decoding lineBreaks{Alphabet::Standard, Padding::Required, Skip::LineBreaks, true};
  const Base64Decoding unpadded{Alphabet::Standard, Padding::Forbidden, Skip::Nothing, true};
  const Base64Decoding url{Alphabet::UrlSafe, Padding::Optional, Skip::Nothing, true};
  struct Case {
    const char* name;
    const Base64Decoding* how;
    // The encoded texts come out 95 to 104 characters long, enough for more than three pieces of
    // 31.
    size_t bytes;
    bool padded;
  } cases[] = {
      {"strict", &base::codec::kStrict, 76, true},
      {"strict, two padding characters", &base::codec::kStrict, 73, true},
      {"lenient", &base::codec::kLenient, 74, true},
      {"line breaks", &lineBreaks, 75, true},
      {"unpadded", &unpadded, 71, false},
      {"URL-safe", &url, 76, false},
  };
  for (const auto& c : cases) {
    const std::string clean = base::codec::Base64Encode(RandomBytes(c.bytes, 7), c.how->alphabet, c.padded);
    // Anchors the comparison below, which only sets two decodings against each other: here the
    // undamaged text must give back the original bytes.
    ASSERT_EQ(DecodeInPieces(clean, *c.how, clean.size()), RandomBytes(c.bytes, 7)) << c.name;
    for (size_t at = 0; at < clean.size(); ++at) {
      for (int value = 0; value < 256; ++value) {
        std::string text = clean;
        text[at] = static_cast<char>(value);
        // 31 is not a multiple of 4, so the short pieces also cut through groups. The assertion
        // ends the test at the first difference, which keeps one fault from printing thousands of
        // failures.
        ASSERT_EQ(DecodeInPieces(text, *c.how, text.size()), DecodeInPieces(text, *c.how, 31))
            << c.name << ": byte " << value << " at " << at;
      }
    }
  }
}

// Random bytes of every length up to a few wide runs and some long ones, as
// one line and wrapped at 64 characters as armor is, in one piece and in
// pieces that cut groups and lines.
TEST(Base64, OddLengthsRoundTrip) {
  std::vector<size_t> sizes;
  for (size_t size = 0; size <= 200; ++size) sizes.push_back(size);
  // None of these is a multiple of 3, so the long texts end in padding.
  for (size_t size : {1000u, 4097u, 65537u, 100003u}) sizes.push_back(size);
  for (size_t size : sizes) {
    const std::string data = RandomBytes(size, static_cast<uint32_t>(size));
    const std::string line = base::codec::Base64Encode(data);
    std::string wrapped;
    // The last line gets its break too, however short: 100 bytes encode to 136 characters, wrapped
    // as 64, 64 and 8 with three breaks, 142 in total.
    for (size_t at = 0; at < line.size(); at += 64) wrapped += line.substr(at, 64) + "\r\n";
    // One more than the length keeps the piece size above 0 for the empty text and still passes
    // the text in a single Update.
    EXPECT_EQ(DecodeInPieces(line, base::codec::kStrict, line.size() + 1), data) << size;
    EXPECT_EQ(DecodeInPieces(wrapped, base::codec::kLenient, wrapped.size() + 1), data) << size;
    // A full wrapped line is 66 characters, so pieces of 33 cut it in the middle of a group and
    // again after its break, while 100 and 4099 shift their cuts from line to line.
    for (size_t piece : {33u, 100u, 4099u}) {
      EXPECT_EQ(DecodeInPieces(wrapped, base::codec::kLenient, piece), data) << size << " in pieces of " << piece;
    }
  }
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  // '@', '[', '`' and '{' are the direct neighbours of the letter ranges, where a bound that is
  // off by one would show. The entries with an embedded zero byte give their length, since a plain
  // literal would end at it.
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"starttls 8bitmime", "starttls 8bitmime", "STARTTLS 8BITMIME"},
      {"ABCXYZ abcxyz 0129 @[`{", "abcxyz abcxyz 0129 @[`{", "ABCXYZ ABCXYZ 0129 @[`{"},
      // UTF-8 bytes stay as they are
      {"\xc3\x84rger \xc3\x9c", "\xc3\x84rger \xc3\x9c", "\xc3\x84RGER \xc3\x9c"},
      {"\xc3\xa4rger \xc3\xbc", "\xc3\xa4rger \xc3\xbc", "\xc3\xa4RGER \xc3\xbc"},
      {std::string("A\0B", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::codec::AsciiLower(c.in), c.lower) << c.in;
    EXPECT_EQ(base::codec::AsciiUpper(c.in), c.upper) << c.in;
  }
  EXPECT_EQ(base::codec::AsciiLower('Q'), 'q');
  // 0xC4 and 0xE4 differ only in bit 0x20, as an ASCII letter's two cases do, so changing that bit
  // without a range check would alter them.
  EXPECT_EQ(base::codec::AsciiLower('\xc4'), '\xc4');
  EXPECT_EQ(base::codec::AsciiUpper('q'), 'Q');
  EXPECT_EQ(base::codec::AsciiUpper('\xe4'), '\xe4');
}

// Equal but for ASCII case; bytes beyond ASCII must match exactly (the
// Latin-1 byte of "\xc4" is not folded onto "\xe4", as a Latin-1 locale's
// own rules would).
TEST(AsciiEqualFold, FoldsAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"UTF-8", "utf-8", true},
      {"Bearer", "bEARER", true},
      {"", "", true},
      {"inbox", "inbox ", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are not letters
      {"@", "`", false},
      {"\xc4", "\xe4", false},
      {"\xc3\x84", "\xc3\x84", true},
  };
  // Each pair is compared in both orders, so folding only one of the arguments would be noticed.
  for (const auto& c : cases) {
    EXPECT_EQ(base::codec::AsciiEqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(base::codec::AsciiEqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
