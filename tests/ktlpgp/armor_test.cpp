/*
 * Checks the text form of OpenPGP data in both directions: what ArmorWithType and the piecewise
 * ArmorWriter write, and what Unarmor accepts or turns down. Body bytes come from Pattern(), which
 * gives the same bytes for the same size, so a decoded block is compared with a fresh call instead
 * of a saved copy. The CRC-24 is tested both inside a finished block, against a known value, and
 * by itself, against Botan's implementation.
 */
#include <botan/hash.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "ktlpgp/armor/armor.h"
#include "ktlpgp/internal/armor_headers.h"
#include "ktlpgp/internal/crc24.h"
#include "ktlpgp/ktlpgp.h"

namespace {

using ktlpgp::armor::ArmorWithType;
using ktlpgp::internal::TrimNewlines;
using ktlpgp::internal::Unarmor;

// Repeatable bytes: 7, 138, 13 and so on. The factor is odd, so all 256 values appear before the
// sequence repeats.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + 7) & 0xff);
  return v;
}

// Splits at "\n" and keeps empty pieces: "a\n" gives "a" and "". A block ending in a newline would
// thus have an empty last line, which the test of lines.back() would notice.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(Armor, BlocksCarryBothHeadersThenAnEmptyLine) {
  for (const char* type : {"PGP MESSAGE", "PGP SIGNATURE", "PGP PRIVATE KEY BLOCK"}) {
    auto armored = ArmorWithType(Pattern(100), type);
    ASSERT_FALSE(armored.err) << armored.err.message();
    auto lines = Lines(armored.value);
    // The fixed indices below need at least BEGIN, two headers, the empty line, some content and
    // END.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], std::string("-----BEGIN ") + type + "-----");
    // Sorted because the order of the two headers is left open; "Comment" then comes first.
    std::vector<std::string> headers{lines[1], lines[2]};
    std::sort(headers.begin(), headers.end());
    EXPECT_EQ(headers[0].rfind("Comment: ", 0), 0u) << headers[0];
    EXPECT_GT(headers[0].size(), std::string("Comment: ").size());
    EXPECT_EQ(headers[1], "Version: Kestrelle Version 1.3.0");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines.back(), std::string("-----END ") + type + "-----");
    EXPECT_EQ(armored.value.find('\r'), std::string::npos);
  }
}

TEST(Armor, CommentFollowsTheDeploymentSetting) {
  ktlpgp::SetArmorComment("https://mail.example.net");
  auto armored = ArmorWithType(Pattern(3), "PGP MESSAGE");
  // The setting outlasts the call, so the default is put back before anything else writes armor.
  ktlpgp::internal::SetArmorComment(ktlpgp::internal::kDefaultArmorComment);
  EXPECT_NE(armored.value.find("\nComment: https://mail.example.net\n"), std::string::npos) << armored.value;
}

TEST(Armor, RoundTripsAndWrapsBodyAt64Characters) {
  std::vector<size_t> sizes{1000, 3071, 3072, 3073, 10000};  // around the writer's 3 KiB blocks too
  // The lengths 0 to 199 meet all three Base64 padding cases and several line wraps, as 48 bytes
  // fill one line of 64 characters.
  for (size_t size = 0; size < 200; ++size) sizes.push_back(size);
  for (size_t size : sizes) {
    auto armored = ArmorWithType(Pattern(size), "PGP MESSAGE");
    ASSERT_FALSE(armored.err);
    for (const auto& line : Lines(armored.value)) EXPECT_LE(line.size(), 64u) << "size " << size;
    auto block = Unarmor(armored.value);
    ASSERT_FALSE(block.err) << "size " << size << ": " << block.err.message();
    EXPECT_EQ(block.value.Type, "PGP MESSAGE");
    EXPECT_EQ(block.value.Body, Pattern(size)) << "size " << size;
    EXPECT_EQ(block.value.Headers.at("Version"), "Kestrelle Version 1.3.0");
  }
}

TEST(Armor, KnownChecksumLine) {
  // CRC-24 of "hello" is 0x47F58A, RFC 4880 initial value 0xB704CE.
  std::vector<uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
  auto armored = ArmorWithType(hello, "PGP MESSAGE");
  // The checksum bytes 47 F5 8A split into the six-bit groups 17, 63, 22 and 10, which Base64
  // writes as R/WK.
  EXPECT_NE(armored.value.find("\naGVsbG8=\n=R/WK\n"), std::string::npos) << armored.value;
}

// Long runs are folded 64 and 16 bytes at a time and the rest goes through
// tables: sizes on each side of those steps, cut so that each piece takes
// either way, over bytes with no period.
TEST(Armor, Crc24MatchesTheReferenceInAnyPieces) {
  auto reference = Botan::HashFunction::create_or_throw("CRC24");
  for (size_t size : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u, 255u, 256u, 257u, 271u, 272u, 319u, 320u, 321u, 1000u,
                      10007u, 65536u + 47u}) {
    std::vector<uint8_t> data(size);
    // A small generator seeded by the size, so runs repeat. Each byte comes from bits 23 to 30,
    // since the low bits of such a generator have short periods.
    uint32_t state = static_cast<uint32_t>(size) * 2654435761u + 1;
    for (auto& byte : data) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<uint8_t>(state >> 23);
    }
    reference->update(data.data(), data.size());
    // final() also resets the hash, so the one object serves the next size.
    const Botan::secure_vector<uint8_t> expected = reference->final();
    // No cut exceeds `size`, and cuts at either end make one piece empty. The cut at size - 260
    // leaves 4 * 64 + 4 bytes for the second Update.
    for (size_t cut : {size_t{0}, std::min<size_t>(1, size), size / 3, size > 260 ? size - 260 : size, size}) {
      ktlpgp::internal::Crc24 crc;
      crc.Update({data.data(), cut});
      crc.Update({data.data() + cut, size - cut});
      uint8_t sum[3];
      crc.Final(sum);
      EXPECT_TRUE(std::equal(sum, sum + 3, expected.begin())) << size << " cut at " << cut;
    }
  }
}

TEST(Armor, WriterFedInPiecesWritesTheSameBlock) {
  const auto data = Pattern(5000);
  const std::string whole = ktlpgp::armor::ArmorWithHeaders(data, "PGP MESSAGE", {{"Version", "v"}});
  // 48 bytes make one full line, so pieces of 47 and 49 split lines and Base64 groups between
  // writes; 4999 leaves a single byte for the last one.
  for (size_t piece : {1u, 5u, 47u, 48u, 49u, 3072u, 4999u}) {
    // Told a wrong size up front, it still writes the whole block.
    for (size_t told : {data.size(), size_t{0}}) {
      ktlpgp::armor::ArmorWriter writer("PGP MESSAGE", {{"Version", "v"}}, told);
      for (size_t at = 0; at < data.size(); at += piece) {
        writer.Write({data.data() + at, std::min(piece, data.size() - at)});
      }
      EXPECT_EQ(writer.Finish(), whole) << "pieces of " << piece << ", told " << told;
    }
  }
}

TEST(Unarmor, ReadsTheFirstBlockOfAnyTypeAmongOtherText) {
  auto sig = ArmorWithType(Pattern(10), "PGP SIGNATURE").value;
  auto msg = ArmorWithType(Pattern(20), "PGP MESSAGE").value;
  struct Case {
    std::string text;
    std::string type;
    size_t size;
  } cases[] = {
      {sig, "PGP SIGNATURE", 10},
      {msg, "PGP MESSAGE", 20},
      {"some words before\n\n" + sig + "\ntrailing words\n" + msg, "PGP SIGNATURE", 10},
      {msg + "\r\n", "PGP MESSAGE", 20},
  };
  for (const auto& c : cases) {
    // The same text with a "\r" put before each "\n"; the row that already ends in "\r\n" then
    // ends in "\r\r\n" and must still read.
    std::string crlf;
    for (char ch : c.text) {
      if (ch == '\n') crlf += '\r';
      crlf += ch;
    }
    for (const std::string& text : {c.text, crlf}) {
      auto block = Unarmor(text);
      ASSERT_FALSE(block.err) << block.err.message();
      EXPECT_EQ(block.value.Type, c.type);
      EXPECT_EQ(block.value.Body, Pattern(c.size));
    }
  }
}

TEST(Unarmor, RejectsDamagedBlocks) {
  const std::string good = ArmorWithType(Pattern(40), "PGP MESSAGE").value;
  // Works on a copy of the good block and first expects `from` to be there, so that a row cannot
  // pass with undamaged text.
  auto replace = [&good](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Index 4 follows BEGIN, two headers and the empty line. 40 bytes make 56 characters, so the
  // whole body is on this line.
  const std::string body = Lines(good)[4];
  std::string flipped = body;
  // Swaps in another valid Base64 character, so the line still decodes and only the checksum can
  // tell.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty text", ""},
      {"no block", "just some text\nwithout armor\n"},
      {"checksum does not match", replace(body, flipped)},
      {"missing end line", good.substr(0, good.find("-----END"))},
      {"end line of another type", replace("-----END PGP MESSAGE-----", "-----END PGP SIGNATURE-----")},
      {"invalid Base64", replace(body, body.substr(0, 10) + "*!" + body.substr(12))},
  };
  for (const auto& c : cases) {
    auto block = Unarmor(c.text);
    EXPECT_TRUE(block.err) << c.name;
    EXPECT_FALSE(block.err.message().empty()) << c.name;
  }
}

// Spaces and tabs directly before "\n" or at the end of the text go, while the newlines themselves
// stay. Blanks before "\r\n" are kept, because the "\r" stands between them and the "\n".
TEST(TrimNewlines, RemovesBlanksThatEndLines) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a \nb", "a\nb"},
      {"a\t\nb", "a\nb"},
      {"a \t \nb \t", "a\nb"},
      {"end  ", "end"},
      {"keep \r\nx", "keep \r\nx"},
      {"no blanks\nat all", "no blanks\nat all"},
      {"  inner  blanks stay\n", "  inner  blanks stay\n"},
      {" \n \n", "\n\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimNewlines(c.in), c.out) << "input: [" << c.in << "]";
}

}  // namespace
