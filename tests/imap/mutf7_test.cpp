/*
 * Checks the mailbox-name codec against tables of paired names, in both directions. The first test
 * encodes each UTF-8 name and compares the result with the wire form, then decodes the table's
 * wire form rather than the encoder's output, so matching mistakes in the two directions can't
 * cancel out. The second feeds each direction input it has to refuse and requires a BadInput error
 * instead of a best-effort result.
 */
#include "imap/mutf7.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ModifiedUtf7, RoundTrips) {
  struct Case {
    std::string utf8;
    std::string wire;
  };
  // In "Entwürfe", ü is U+00FC, whose 16 bits split into 000000, 001111 and 1100 plus two zero
  // padding bits: 0, 15 and 48, or A, P and w in base64.
  const std::vector<Case> cases = {
      {"INBOX", "INBOX"},
      {"", ""},
      {"&", "&-"},
      {"Tom & Jerry", "Tom &- Jerry"},
      {"&&", "&-&-"},
      {"Entwürfe", "Entw&APw-rfe"},
      {"Gelöschte Elemente", "Gel&APY-schte Elemente"},
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},  // the RFC's example
      {"Überlauf/ä&ö", "&ANw-berlauf/&AOQ-&-&APY-"},
      {"😀", "&2D3eAA-"},                        // outside the BMP: a surrogate pair
      {"a😀b€", "a&2D3eAA-b&IKw-"},
      {"😀€", "&2D3eACCs-"},                   // consecutive ones share one run
      {"tab\there", "tab&AAk-here"},             // controls other than CR, LF, NUL travel shifted
      {"[Gmail]/Sent Mail", "[Gmail]/Sent Mail"},
      {"~-+,/", "~-+,/"},
  };
  for (const auto& c : cases) {
    auto enc = imap::EncodeMailboxName(c.utf8);
    ASSERT_FALSE(enc.err) << c.utf8 << ": " << enc.err.message();
    EXPECT_EQ(enc.value, c.wire) << c.utf8;
    auto dec = imap::DecodeMailboxName(c.wire);
    ASSERT_FALSE(dec.err) << c.wire << ": " << dec.err.message();
    EXPECT_EQ(dec.value, c.utf8) << c.wire;
  }
}

TEST(ModifiedUtf7, RefusesWhatIsNotAName) {
  // The explicit length keeps the NUL row whole; from the bare literal the string would end after
  // "a" and encode without error.
  const std::vector<std::pair<std::string, std::string>> badUtf8 = {
      {"a\rb", "CR"},
      {"a\nb", "LF"},
      {std::string("a\0b", 3), "NUL"},
      {"Entw\xFCrfe", "Latin-1 byte"},
      {"\xC0\xAF", "overlong slash"},
      {"\xED\xA0\x80", "encoded surrogate"},
      {"\xF4\x90\x80\x80", "past U+10FFFF"},
      {"\xE2\x82", "cut-off sequence"},
  };
  for (const auto& [text, why] : badUtf8) {
    auto r = imap::EncodeMailboxName(text);
    ASSERT_TRUE(r.err) << why;
    EXPECT_TRUE(r.err.Is(ktl::ErrorKind::BadInput)) << why;
  }

  // Several rows carry readable text but break the rule of one wire form per name: x is 49 where w
  // is 48, so &APx- holds the same 16 bits as &APw- with a padding bit set.
  const std::vector<std::pair<std::string, std::string>> badWire = {
      {"Entw&APw", "shift never closed"},
      {"Entw\xC3\xBCrfe", "raw 8-bit byte"},
      {"a\tb", "raw control byte"},
      {"&AGE-", "printable ASCII inside a shift"},
      {"&APw-&AOQ-", "a run split in two"},
      {"&APx-", "non-zero padding bits"},
      {"&AP-", "truncated run"},
      {"&A-", "half a byte"},
      {"&2D0-", "lone high surrogate"},
      {"&3gA-", "lone low surrogate"},
      {"&AP/w-", "\"/\" instead of \",\""},
      {"&APw=-", "padding"},
      {"&AA0-", "CR inside a shift"},
      {"&AAA-", "NUL inside a shift"},
  };
  for (const auto& [text, why] : badWire) {
    auto r = imap::DecodeMailboxName(text);
    ASSERT_TRUE(r.err) << why << " decoded to " << r.value;
    EXPECT_TRUE(r.err.Is(ktl::ErrorKind::BadInput)) << why;
  }
}

}  // namespace
