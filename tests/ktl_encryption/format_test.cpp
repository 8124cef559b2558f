/*
 * Pins down the sealed message format from the inside out: the binary form with its version line,
 * salt line, nonce, ciphertext and tag, the text armor around it, and the strict Base64 and cipher
 * below. Most tests seal a real message, damage or rewrite one piece of it, and compare the exact
 * error text or the recovered plain text. The helpers cut a sealed message into its pieces and
 * armored text into its lines. The product domain is process-wide state, so the test that changes
 * it must put it back.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ktl_encryption/internal.h"
#include "ktl_encryption/ktl_encryption.h"

namespace ktl_encryption {
namespace {

using internal::RawBase64Encode;

const std::string kPassword = "correct horse battery staple";

// Splits at line feeds and keeps empty pieces, so n line feeds give n + 1 entries: "a\n" becomes
// "a" and "". A final line feed in armored text would therefore show up as an empty last entry.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// A binary form with the given pieces; the sealed part comes from a real seal
// so that only the piece under test is wrong.
struct Sealed {
  // The whole message, equal to version + salt_line + "\n" + rest.
  std::string binary;
  // Includes its line feed, so it can be put in front of a salt as it is.
  std::string version;
  // Excludes its line feed; cases that rebuild a message add "\n" themselves.
  std::string salt_line;
  std::string rest;  // nonce, ciphertext, tag
};

// Cuts a real message at its first two line feeds. No later one may be used as a boundary, since
// the nonce, ciphertext and tag are arbitrary bytes that can contain a line feed. The function
// returns a value, so a failed seal is reported with EXPECT; ASSERT works only in functions
// returning void.
Sealed SealForTest(const std::string& text) {
  auto binary = internal::encrypt(text, kPassword);
  EXPECT_FALSE(binary.err) << binary.err.message();
  Sealed s;
  s.binary = binary.value;
  size_t v = s.binary.find('\n');
  size_t l = s.binary.find('\n', v + 1);
  s.version = s.binary.substr(0, v + 1);
  s.salt_line = s.binary.substr(v + 1, l - v - 1);
  s.rest = s.binary.substr(l + 1);
  return s;
}

TEST(SealedLayout, BinaryFormArmorAndFreshRandomness) {
  for (const std::string& text : {std::string(), std::string("hello"), std::string(1000, 'x')}) {
    SCOPED_TRACE(text.size());
    Sealed s = SealForTest(text);
    EXPECT_EQ(s.version, "www.kestrelle.com/v1\n");
    EXPECT_EQ(s.version.size(), 21u);
    EXPECT_EQ(s.salt_line.size(), 22u);
    EXPECT_EQ(s.salt_line.find('='), std::string::npos);
    // The fixed cost is 72 bytes: 21 for the version line, 22 for the salt, 1 for its line feed,
    // 12 for the nonce and 16 for the tag. The ciphertext is as long as the text, so "hello" gives
    // 77.
    EXPECT_EQ(s.binary.size(), 72 + text.size());
    auto opened = internal::decrypt(s.binary, kPassword);
    ASSERT_FALSE(opened.err) << opened.err.message();
    EXPECT_EQ(opened.value, text);
  }

  auto unsealed = EncryptStringToArmor("text", "");
  EXPECT_TRUE(unsealed.err.Is(ktl::ErrorKind::BadInput)) << "an empty password seals nothing";
  EXPECT_EQ(unsealed.value, "");

  auto first = EncryptStringToArmor("same text", kPassword);
  auto second = EncryptStringToArmor("same text", kPassword);
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(second.err);
  // The same text and password must not give the same message, because salt and nonce are drawn
  // anew for each seal.
  EXPECT_NE(first.value, second.value);
  for (const auto& armored : {first.value, second.value}) {
    auto lines = Lines(armored);
    // Begin line, blank line, at least one body line, checksum line and end line. "same text"
    // seals to 81 bytes, or 108 Base64 symbols, so here the body takes two lines, of 64 and 44
    // symbols.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "-----BEGIN KTL MESSAGE-----");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines.back(), "-----END KTL MESSAGE-----");  // and no line feed after it
    EXPECT_NE(armored.back(), '\n');
    // The checksum is the line before the end line: "=" and four Base64 symbols, which hold three
    // bytes.
    const std::string& crc = lines[lines.size() - 2];
    EXPECT_EQ(crc.size(), 5u);
    EXPECT_EQ(crc[0], '=');
    // Covers only the body, from index 2 up to the checksum line. With six lines that is indexes 2
    // and 3, and the inner condition holds for 2 alone, so index 3 may be short. The additions
    // stand on the left because subtracting from an unsigned size could wrap around.
    for (size_t i = 2; i + 2 < lines.size(); ++i) {
      EXPECT_LE(lines[i].size(), 64u);
      if (i + 3 < lines.size()) {
        EXPECT_EQ(lines[i].size(), 64u) << "only the last body line may be short";
      }
    }
    auto opened = DecryptArmorToBinary(armored, kPassword);
    ASSERT_FALSE(opened.err) << opened.err.message();
    EXPECT_EQ(opened.value, "same text");
  }
}

TEST(SealedLayout, PreparedKeysSealTheSameFormOnceEach) {
  auto unprepared = PrepareSealing("");
  EXPECT_TRUE(unprepared.err.Is(ktl::ErrorKind::BadInput)) << "an empty password derives nothing";

  auto first = PrepareSealing(kPassword);
  auto second = PrepareSealing(kPassword);
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(second.err);
  // Longer than 65536 bytes, so a prepared key is also tried on a text of more than one piece.
  const std::string text(70000, 'p');
  auto a = EncryptStringToArmor(text, std::move(first.value));
  auto b = EncryptStringToArmor(text, std::move(second.value));
  ASSERT_FALSE(a.err) << a.err.message();
  ASSERT_FALSE(b.err) << b.err.message();
  // Opening takes only the password: the salt travels in the message, so the key can be derived
  // again without the prepared one.
  for (const std::string* armored : {&a.value, &b.value}) {
    auto opened = DecryptArmorToBinary(*armored, kPassword);
    ASSERT_FALSE(opened.err) << opened.err.message();
    EXPECT_EQ(opened.value, text);
    EXPECT_TRUE(DecryptArmorToBinary(*armored, "another password").err);
  }
  EXPECT_NE(Lines(a.value)[2], Lines(b.value)[2]) << "each key has a salt of its own";
  // A key is used up by its sealing: one moved from seals nothing.
  auto once = PrepareSealing(kPassword);
  ASSERT_FALSE(once.err);
  // The key gets a name of its own so that it can be passed twice. The first call consumes it, and
  // the second must report BadInput instead of sealing again under the same key.
  SealingKey key = std::move(once.value);
  ASSERT_FALSE(EncryptStringToArmor("x", std::move(key)).err);
  EXPECT_TRUE(EncryptStringToArmor("x", std::move(key)).err.Is(ktl::ErrorKind::BadInput));
}

TEST(SealedOpening, ErrorTable) {
  // Sealed once and shared by the cases, which build their variants from copies.
  const Sealed s = SealForTest("a message long enough to have a middle");
  const std::string salt16 = s.salt_line;
  std::string salt_padded = salt16 + "==";
  // 15 bytes encode to 20 symbols and 17 bytes to 23. Both are valid Base64, so it is the decoded
  // length that gets them refused, with a different message than a decoding error.
  std::string salt15 = RawBase64Encode(std::string(15, '\x07'));
  std::string salt17 = RawBase64Encode(std::string(17, '\x07'));
  // 22 characters whose last symbol has spare bits set: not the canonical spelling.
  std::string salt_spare_bits = salt16.substr(0, 21) + "B";
  // A 16-byte salt has 128 bits but 22 symbols carry 132, so the last symbol's low four bits must
  // be zero. "B" is 000001 and "C" is 000010, so either one breaks that rule.
  if (salt16[21] == 'B') salt_spare_bits[21] = 'C';

  // Returns a copy with the lowest bit of one byte inverted. XOR with 1 changes the byte whatever
  // its value, so the damage is real on every run despite the random salt and nonce.
  auto flip = [&](size_t offset) {
    std::string b = s.binary;
    b[offset] = static_cast<char>(b[offset] ^ 0x01);
    return b;
  };
  // Offset of the nonce: 21 + 22 + 1 = 44. The nonce fills 44 to 55 and the ciphertext starts at
  // 56, so the altered ciphertext byte below is at 61.
  const size_t body = s.version.size() + salt16.size() + 1;

  struct Case {
    const char* name;
    std::string binary;
    std::string password;
    std::string want_error;  // empty: opens to the plain text
  };
  // The order of the checks shows in the messages: version line, salt line, salt decoding, salt
  // length, then the nonce. Fewer than 12 bytes after the salt cannot hold a nonce and are "too
  // short"; 20 bytes hold one but no full tag, and fail like a wrong password. The number in a
  // Base64 error is the zero-based offset within the salt: 22 for the first "=" of a padded salt,
  // 21 for a last symbol with spare bits.
  const std::vector<Case> cases = {
      {"intact", s.binary, kPassword, ""},
      {"wrong password", s.binary, "wrong", "invalid data or password"},
      {"empty password", s.binary, "", "invalid data or password"},
      {"nonce altered", flip(body), kPassword, "invalid data or password"},
      {"last nonce byte altered", flip(body + 11), kPassword, "invalid data or password"},
      {"ciphertext altered", flip(body + 12 + 5), kPassword, "invalid data or password"},
      {"tag altered", flip(s.binary.size() - 1), kPassword, "invalid data or password"},
      {"other domain", "www.example.com/v1\n" + salt16 + "\n" + s.rest, kPassword, "expected ktl version string"},
      {"other version", "www.kestrelle.com/v2\n" + salt16 + "\n" + s.rest, kPassword,
       "expected ktl version string"},
      {"version line with CR", "www.kestrelle.com/v1\r\n" + salt16 + "\n" + s.rest, kPassword,
       "expected ktl version string"},
      {"no line feed at all", "www.kestrelle.com/v1", kPassword, "EOF"},
      {"no line feed after salt", s.version + salt16, kPassword, "malformed binary data"},
      {"padded salt", s.version + salt_padded + "\n" + s.rest, kPassword, "illegal base64 data at input byte 22"},
      {"salt with spare bits", s.version + salt_spare_bits + "\n" + s.rest, kPassword,
       "illegal base64 data at input byte 21"},
      {"salt of 15 bytes", s.version + salt15 + "\n" + s.rest, kPassword, "malformed binary data"},
      {"salt of 17 bytes", s.version + salt17 + "\n" + s.rest, kPassword, "malformed binary data"},
      {"5 bytes after salt", s.version + salt16 + "\n" + s.rest.substr(0, 5), kPassword,
       "cipher text is too short"},
      {"11 bytes after salt", s.version + salt16 + "\n" + s.rest.substr(0, 11), kPassword,
       "cipher text is too short"},
      {"20 bytes after salt", s.version + salt16 + "\n" + s.rest.substr(0, 20), kPassword,
       "invalid data or password"},
      {"tag cut off", s.binary.substr(0, s.binary.size() - 16), kPassword, "invalid data or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The altered binary gets fresh armor with a matching checksum, so the error comes from the
    // binary form and not from the armor reader.
    auto opened = DecryptArmorToBinary(internal::toArmor(c.binary), c.password);
    if (c.want_error.empty()) {
      ASSERT_FALSE(opened.err) << opened.err.message();
      EXPECT_EQ(opened.value, "a message long enough to have a middle");
    } else {
      ASSERT_TRUE(opened.err);
      EXPECT_EQ(opened.err.message(), c.want_error);
      // A wrong password and a damaged seal look alike; a body that is not
      // of the format at all is the caller's bad input.
      EXPECT_EQ(opened.err.kind(), c.want_error == "invalid data or password" ? ktl::ErrorKind::BadPassphrase
                                                                              : ktl::ErrorKind::BadInput);
      EXPECT_TRUE(opened.value.empty());
    }
  }
}

TEST(SealedOpening, ArmorVariants) {
  const std::string text = "armored in another way";
  const Sealed s = SealForTest(text);
  const std::string ktl = internal::toArmor(s.binary);
  const std::string pgp = internal::ArmorWithType(s.binary, "PGP MESSAGE");

  std::string bad_crc = ktl;
  // The last "\n=" starts the checksum line, so two characters on is the first checksum symbol.
  // Swapping it for another valid symbol keeps the Base64 well formed and leaves only the value
  // wrong.
  size_t crc_at = bad_crc.rfind("\n=") + 2;
  bad_crc[crc_at] = bad_crc[crc_at] == 'A' ? 'B' : 'A';
  std::string bad_base64 = ktl;
  // The first "\n\n" ends the begin line and the blank line after it. The body starts 2 characters
  // on, so 5 on is its fourth symbol; "*" is not in the Base64 alphabet.
  bad_base64[bad_base64.find("\n\n") + 5] = '*';
  std::string with_headers = ktl;
  // Goes in between the begin line and the blank line, which then separates the headers from the
  // body.
  with_headers.insert(with_headers.find('\n') + 1, "Version: something\nComment: else\n");
  std::string crlf;
  for (char ch : ktl) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  std::string no_crc = ktl;
  size_t crc_line = no_crc.rfind("\n=");
  // Removes the line feed, "=" and four symbols, six characters in all. The line feed after the
  // checksum stays and now separates the body from the end line.
  no_crc.erase(crc_line, 6);
  // Mail clients quote or indent pasted blocks.
  std::string indented = "  ";
  for (char ch : ktl) {
    indented += ch;
    if (ch == '\n') indented += "  ";
  }
  std::string other_end = ktl;
  // Searching from the back hits the end line, so the begin line keeps its type. Both names are 11
  // characters long.
  other_end.replace(other_end.rfind("KTL MESSAGE"), 11, "PGP MESSAGE");
  // Wrapped by a mail client right before the final padding: a line of "="
  // that is not the checksum line.
  std::string padding_line = ktl;
  // Depends on the length of the text: 22 characters seal to 94 bytes, one more than a multiple of
  // three, so the Base64 ends in "==". A text of another length could end in "=" or nothing, and
  // the insertion below would have no place to go.
  ASSERT_NE(padding_line.rfind("==\n="), std::string::npos);
  padding_line.insert(padding_line.rfind("==\n="), "\n");

  struct Case {
    const char* name;
    std::string armored;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"another block type opens", pgp, ""},
      {"text before the block and a final line feed", "Hello,\nthe message:\n\n" + ktl + "\n", ""},
      {"armor headers are ignored", with_headers, ""},
      {"CRLF line ends", crlf, ""},
      {"checksum line left out", no_crc, ""},
      {"indented lines", indented, ""},
      {"end line of another type", other_end, ""},
      {"padding on a line of its own", padding_line, ""},
      {"checksum mismatch", bad_crc, "armor: checksum mismatch"},
      {"bad Base64", bad_base64, "armor: invalid armored data"},
      {"no end line", ktl.substr(0, ktl.rfind('\n')), "armor: invalid armored data"},
      {"no block", "just some text", "armor: no armored block found"},
      {"empty text", "", "armor: no armored block found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = DecryptArmorToBinary(c.armored, kPassword);
    if (c.want_error.empty()) {
      ASSERT_FALSE(opened.err) << opened.err.message();
      EXPECT_EQ(opened.value, text);
    } else {
      ASSERT_TRUE(opened.err);
      EXPECT_EQ(opened.err.message(), c.want_error);
    }
  }
}

// The text is moved to the front of its buffer and opened a piece at a time:
// lengths on each side of a piece and of the cipher's step come back whole,
// and a damaged tag still refuses a text of several pieces.
TEST(SealedOpening, TextsAcrossPieceBoundariesOpenWhole) {
  // One byte; one past a 64-byte cipher block; exactly one piece of 65536; a piece and all but one
  // byte of a block; three pieces and a tail of 77, which is a block and 13 bytes.
  for (size_t size : {size_t{1}, size_t{65}, size_t{65536}, size_t{65536 + 63}, size_t{3 * 65536 + 77}}) {
    SCOPED_TRACE(size);
    std::string text(size, '\0');
    // The bytes vary along the text, so a result shifted by one byte compares unequal, which a run
    // of one letter would hide.
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7919 + size) >> 3);
    auto sealed = EncryptStringToArmor(text, kPassword);
    ASSERT_FALSE(sealed.err) << sealed.err.message();
    auto opened = DecryptArmorToBinary(sealed.value, kPassword);
    ASSERT_FALSE(opened.err) << opened.err.message();
    // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of up to 196685 bytes.
    EXPECT_TRUE(opened.value == text);
  }
  std::string binary = internal::encrypt(std::string(2 * 65536 + 5, 'x'), kPassword).value;
  // The last byte belongs to the tag, so the ciphertext is intact and only the final check can
  // refuse the message.
  binary.back() ^= 1;
  EXPECT_EQ(internal::decrypt(binary, kPassword).err.message(), "invalid data or password");
}

// Opening in place writes the text over the message a piece at a time before
// the tag is checked. A message of several pieces damaged anywhere, cut
// short or followed by stray bytes is refused, and the refused buffer, still
// the caller's, holds none of the text the pieces opened to.
TEST(SealedOpening, RefusedMessageOfSeveralPiecesLeavesNoText) {
  const std::string text(3 * 65536 + 77, 'P');
  // Long enough not to turn up in random-looking ciphertext by chance, as a single "P" would.
  const std::string run(64, 'P');
  const std::string binary = internal::encrypt(text, kPassword).value;
  // Counted from the end, so it does not depend on the length of the domain: the tag and the text,
  // which is as long as its ciphertext, are taken off. With the default domain this is offset 56.
  const size_t text_at = binary.size() - internal::kTagSize - text.size();
  auto flip = [&](size_t offset) {
    std::string b = binary;
    b[offset] = static_cast<char>(b[offset] ^ 0x01);
    return b;
  };
  struct Case {
    const char* name;
    std::string binary;
  } cases[] = {
      {"first piece altered", flip(text_at + 5)},
      {"last whole piece altered", flip(text_at + 2 * 65536 + 100)},
      {"tail after the last whole step altered", flip(text_at + text.size() - 3)},
      {"tag altered", flip(binary.size() - 1)},
      {"last byte cut off", binary.substr(0, binary.size() - 1)},
      {"one stray byte after the tag", binary + "x"},
      {"a piece of stray bytes after the tag", binary + std::string(65536, 'x')},
  };
  // The cases are neither const nor copied, since each buffer is passed as an rvalue and then
  // searched where it stands.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal hands nothing back: the buffer stays the caller's to read.
    auto opened = internal::decryptInPlace(std::move(c.binary), kPassword);
    EXPECT_EQ(opened.err.message(), "invalid data or password");
    EXPECT_TRUE(opened.value.empty());
    const size_t left = c.binary.find(run);
    EXPECT_EQ(left, std::string::npos) << "text left at " << left;
  }
}

// Blocks many times the size the reader decodes at a time (a few kilobytes):
// damage far into the body, and the pasted forms, are read the same as in a
// small block.
TEST(SealedOpening, LargeBlocksReadInOnePass) {
  std::string binary(200 * 1024 + 7, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919) >> 3);
  const std::string armored = internal::ArmorWithType(binary, "KTL MESSAGE");
  // Rewrites the block as a paste would: the indent goes before each line, the first included, and
  // every line feed becomes lineEnd.
  auto pasted = [&](const std::string& indent, const std::string& lineEnd) {
    std::string out = indent;
    for (char ch : armored) {
      if (ch == '\n') out += lineEnd + indent;
      else out += ch;
    }
    return out;
  };
  // Position of the "=" itself. The 204807 bytes divide by three, so the body has no padding that
  // could be confused with the checksum line.
  const size_t crcLine = armored.rfind("\n=") + 1;
  const size_t endLine = armored.rfind("-----END");
  std::string damagedLate = armored;
  // The character before crcLine is a line feed, so this is the ninth symbol from the end of the
  // body. The last body line has 52 symbols, which keeps the damage inside it.
  damagedLate[crcLine - 10] = '*';
  std::string badChecksum = armored;
  badChecksum[crcLine + 1] = badChecksum[crcLine + 1] == 'A' ? 'B' : 'A';
  // Start of the first line after the middle, so the inserted text forms lines of its own instead
  // of splitting one.
  const size_t middleLine = armored.find('\n', armored.size() / 2) + 1;
  std::string dashesInBody = armored;
  dashesInBody.insert(middleLine, "-----\n");
  std::string blankLinesInBody = armored;
  blankLinesInBody.insert(middleLine, "\n  \n");
  std::string afterChecksum = armored;
  // "AAAA" is valid Base64, so it is refused for its place after the checksum and not for its
  // symbols.
  afterChecksum.insert(endLine, "AAAA\n");
  std::string blankAfterChecksum = armored;
  blankAfterChecksum.insert(endLine, " \t\n\n");
  std::string twoChecksums = armored;
  // Repeats the checksum line with its line feed, so both copies carry the right value and the
  // repetition alone is refused.
  twoChecksums.insert(endLine, armored.substr(crcLine, endLine - crcLine));
  std::string noChecksum = armored;
  noChecksum.erase(crcLine, endLine - crcLine);
  struct Case {
    const char* name;
    std::string text;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"as written", armored, ""},
      {"CRLF line ends", pasted("", "\r\n"), ""},
      {"indented by blanks and tabs", pasted(" \t ", "\n"), ""},
      {"blank lines in the body", blankLinesInBody, ""},
      {"no checksum line", noChecksum, ""},
      {"empty lines after the checksum", blankAfterChecksum, ""},
      {"bad Base64 near the end", damagedLate, "armor: invalid armored data"},
      {"checksum mismatch", badChecksum, "armor: checksum mismatch"},
      {"a dashed line in the body", dashesInBody, "armor: invalid armored data"},
      {"data after the checksum", afterChecksum, "armor: invalid armored data"},
      {"a second checksum line", twoChecksums, "armor: invalid armored data"},
      {"cut before its end line", armored.substr(0, endLine), "armor: invalid armored data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = internal::Unarmor(c.text);
    if (c.want_error.empty()) {
      ASSERT_FALSE(read.err) << read.err.message();
      EXPECT_EQ(read.value, binary);
    } else {
      EXPECT_EQ(read.err.message(), c.want_error);
    }
  }
}

TEST(SealedFormat, DomainIsASettingSharedByBothSides) {
  SetProductWebDomain("mail.example.org");
  auto sealed = EncryptStringToArmor("text", kPassword);
  auto opened_same = DecryptArmorToBinary(sealed.value, kPassword);
  // Restored before any ASSERT, because a failing ASSERT returns at once and would leave the
  // changed domain to the tests that follow.
  SetProductWebDomain(std::string(kDefaultProductWebDomain));
  auto opened_default = DecryptArmorToBinary(sealed.value, kPassword);

  ASSERT_FALSE(sealed.err);
  auto binary = internal::Unarmor(sealed.value);
  ASSERT_FALSE(binary.err);
  EXPECT_EQ(binary.value.substr(0, 20), "mail.example.org/v1\n");
  ASSERT_FALSE(opened_same.err) << opened_same.err.message();
  EXPECT_EQ(opened_same.value, "text");
  EXPECT_EQ(opened_default.err.message(), "expected ktl version string");
}

TEST(SealedFormat, ThreadsSealAndOpenAtTheSameTime) {
  constexpr int kThreads = 4;
  // Sized before the threads start and not resized while they run. Each thread writes only its own
  // element, so no lock is needed.
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &results] {
      const std::string text = "message " + std::to_string(t);
      const std::string password = "password " + std::to_string(t);
      for (int round = 0; round < 2; ++round) {
        auto sealed = EncryptStringToArmor(text, password);
        auto opened = DecryptArmorToBinary(sealed.value, password);
        results[t] = opened.err ? opened.err.message() : opened.value;
        // Stops at the first wrong round, so a later good round cannot overwrite the error or text
        // to be reported. The comparison with EXPECT_EQ waits until the threads have been joined.
        if (results[t] != text) return;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], "message " + std::to_string(t));
}

TEST(RawBase64, StrictDecoding) {
  struct Case {
    std::string in;
    std::string want;
    std::string want_error;
  };
  // "f" is 01100110, which splits into 011001 (Z) and 100000 (g). "Zh" ends in 100001, so a spare
  // bit is set and offset 1 is reported; "Zm9" fails the same way at 2. A lone symbol carries six
  // bits, too few for a byte, hence "Z" fails at 0 and "Zm9vY" at 4. White space, padding and the
  // URL-safe symbols are refused where they stand.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"Zg", "f", ""},
      {"Zm8", "fo", ""},
      {"Zm9v", "foo", ""},
      {"+/+/", "\xfb\xff\xbf", ""},
      {"Zh", "", "illegal base64 data at input byte 1"},
      {"Zm9", "", "illegal base64 data at input byte 2"},
      {"Zg==", "", "illegal base64 data at input byte 2"},
      {"Z", "", "illegal base64 data at input byte 0"},
      {"Zm9vY", "", "illegal base64 data at input byte 4"},
      {"Zm 9v", "", "illegal base64 data at input byte 2"},
      {"Zm9v\n", "", "illegal base64 data at input byte 4"},
      {"-_8", "", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = internal::RawBase64DecodeStrict(c.in);
    // Without an error the message is empty, so one comparison serves both kinds of case.
    EXPECT_EQ(got.err.message(), c.want_error);
    if (c.want_error.empty()) {
      EXPECT_EQ(got.value, c.want);
      // Encoding the result must give back the input exactly, which would fail if two spellings
      // decoded to the same bytes.
      EXPECT_EQ(RawBase64Encode(got.value), c.in) << "one spelling per value";
    }
  }
}

TEST(ChaCha20Poly1305Cipher, KeySizesAndStreams) {
  // Only 32 bytes make a key; 31 and 33 check both sides of that length, and nothing is padded or
  // cut to fit.
  for (size_t size : {0u, 16u, 31u, 33u}) {
    auto bad = NewChaCha20Poly1305(std::string(size, 'k'));
    EXPECT_TRUE(bad.err) << size;
  }
  auto cipher = NewChaCha20Poly1305(std::string(32, 'k'));
  ASSERT_FALSE(cipher.err);

  auto sealed = cipher.value.Encrypt("stream me");
  ASSERT_FALSE(sealed.err);
  // Nonce, nine bytes of ciphertext and tag: 37 bytes, with no version or salt line at this level.
  EXPECT_EQ(sealed.value.size(), 12u + 9u + 16u);
  auto again = cipher.value.Encrypt("stream me");
  EXPECT_NE(sealed.value.substr(0, 12), again.value.substr(0, 12)) << "a fresh nonce for each call";

  std::istringstream plain_in("stream me");
  auto enc = cipher.value.EncryptReader(plain_in);
  ASSERT_FALSE(enc.err);
  auto dec = cipher.value.DecryptReader(*enc.value);
  ASSERT_FALSE(dec.err) << dec.err.message();
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string round((std::istreambuf_iterator<char>(*dec.value)), std::istreambuf_iterator<char>());
  EXPECT_EQ(round, "stream me");

  auto other = NewChaCha20Poly1305(std::string(32, 'K'));
  EXPECT_EQ(other.value.Decrypt(sealed.value).err.message(), "invalid data or password");
  // Five bytes cannot hold the 12-byte nonce, so this is refused by length before any key is
  // tried.
  EXPECT_EQ(cipher.value.Decrypt("short").err.message(), "cipher text is too short");
}

}  // namespace
}  // namespace ktl_encryption
