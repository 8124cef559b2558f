// The address book read from a folder of vCard files the tests write, through
// GetContacts (so every reply is also decoded).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "base/settings.h"
#include "lib/address_book/address_book.h"
#include "support/kit/log_capture.h"
#include "support/kit/temp_dir.h"

namespace address_book::data_model {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of the
// type; in the tests' own namespace it would be passed over without an error. It shapes the text
// of a failed comparison. The picture is given by its length, since its base64 can run to millions
// of characters in the tests of the caps.
void PrintTo(const AddressBookContactData& c, std::ostream* os) {
  *os << "{first=\"" << c.FirstName << "\" last=\"" << c.LastName << "\" email=\"" << c.PrimaryEmail << "\" uid=\""
      << c.Uid << "\" image=" << c.ImageBase64.size() << " chars}";
}
}  // namespace address_book::data_model

namespace {

namespace fs = std::filesystem;
using address_book::data_model::AddressBookContactData;
using address_book::data_model::AddressBookContactResponse;
using kestrelle_test::TempDir;

// Lines joined into one text, each ended by `eol`.
std::string Lines(std::initializer_list<std::string> lines, const std::string& eol = "\r\n") {
  // The last line is ended too, so a text built here never stops in the middle of a line. Line
  // breaks inside an element are kept as they are: a folded property can be passed as one element
  // that Wrap has already cut.
  std::string out;
  for (const auto& l : lines) out += l + eol;
  return out;
}

// Bytes that look like nothing in particular (a picture, for the reader).
std::string Picture(size_t size, uint32_t seed) {
  // The bytes depend on nothing but size and seed, so a test can write a picture into a file and
  // build the expected one by the same call.
  std::string out(size, '\0');
  // The product wraps modulo 2^32, which is defined for unsigned numbers. The state must not start
  // at zero: each step below is a shift and an exclusive or, so zero would stay zero and the
  // picture would be all NUL bytes. Seed 0 starts at 1.
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    // One xorshift step on 32 bits; the order of the three shifts is part of the sequence. The
    // lowest byte of the state becomes the next byte of the picture.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

// Used for what goes into the files and for what is expected back. The expected text is one
// unbroken, padded run, however the card folded or indented its own copy, so a reader that passed
// the card's text through unchanged would fail.
std::string B64(const std::string& bytes) { return base::codec::Base64Encode(bytes); }

// `text` cut into runs of `width` characters, joined by `sep`.
std::string Wrap(const std::string& text, size_t width, const std::string& sep) {
  // The separator goes between runs, not before the first: a caller that wants the first line
  // indented writes that indent itself, as the 2.1 picture with four blanks does. The width must
  // not be 0, or the loop would not advance. The 4000 characters of kPhoto at width 74 give 55
  // runs, the last of 4 characters, as substr stops at the end of the text.
  std::string out;
  for (size_t i = 0; i < text.size(); i += width) {
    if (i > 0) out += sep;
    out += text.substr(i, width);
  }
  return out;
}

// The arguments are not in the order of the fields: the picture comes last here so that it can be
// left out, but it stands before the uid in the struct. All five are strings filled in by
// position, so a swap would still compile and show up only as failing comparisons.
AddressBookContactData Contact(std::string first, std::string last, std::string email, std::string uid,
                               std::string image = "") {
  return {std::move(first), std::move(last), std::move(email), std::move(image), std::move(uid)};
}

// Points the address-book setting at a folder for one test and back after.
class AddressBookFolder : public ::testing::Test {
 protected:
  // Reset before the test as well, so that a folder set by an earlier test in the same process is
  // not read by this one.
  void SetUp() override { base::ResetSettings(); }
  void TearDown() override { base::ResetSettings(); }

  // Changes this one setting and leaves the others, so a test can set a data folder first and then
  // move the address book about, several times if it likes.
  static void UseFolder(const fs::path& folder) {
    base::UpdateSettings([&](base::Settings& s) { s.address_book_dir = folder.string(); });
  }

  // A folder that cannot be read is still a successful call: it is told by Status and Exception in
  // the value, not by err. The declined cases below therefore pass through here too.
  static AddressBookContactResponse Read() {
    auto reply = address_book::GetContacts();
    // EXPECT and not ASSERT, because ASSERT returns without a value and works only in functions
    // that return void. After a failure the test goes on with whatever value the reply holds.
    EXPECT_TRUE(reply.ok()) << reply.err.message();
    return reply.value;
  }
};

// ---- Cards ------------------------------------------------------------------

const std::string kPhoto = Picture(3000, 1);
// 1201 is 3 * 400 + 1, so the base64 is 1604 characters and ends in two padding signs. The 3000
// bytes of kPhoto divide by 3 and have no padding, so the two cover both endings.
const std::string kPhoto2 = Picture(1201, 2);
// A single byte encodes to four characters, of which the last two are padding. Taking the first
// two gives the unpadded form that one of the data: cards uses.
const std::string kPhoto3 = Picture(1, 3);

// The name is a path below the book folder and may hold a folder of its own (sub.vcf/inner.vcf).
// The content is raw bytes, not text: some cases put NUL bytes or broken UTF-8 in it.
struct File {
  std::string name, content;
};

struct CardCase {
  std::string what;
  // Given in the order they are written, which need not be the order of their names: the case
  // about name order lists b.vcf before a.vcf, so the reader has to sort.
  std::vector<File> files;
  // In the order the reader must list them: by file name, then by place in the file. Byte order
  // puts 10.vcf before 9.vcf and B.VCF before a.vcf.
  std::vector<AddressBookContactData> expected;
};

std::vector<CardCase> CardCases() {
  // Literals are split after a hex escape when a hex digit follows: "\xED" "a" is two characters,
  // while "\xEDa" would be read as one escape too large for a char. Texts with NUL bytes are built
  // with an explicit length (16 for the PNG start, 4 for the raw picture), as a plain literal
  // would end at the first NUL.
  return {
      {"2.1: quoted-printable in a charset, with a soft break inside a word",
       {{"a.vcf", Lines({"BEGIN:VCARD", "VERSION:2.1", "N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=F6rg;;;",
                         "EMAIL;INTERNET:joerg@example.org", "UID:u-1", "END:VCARD",
                         "BEGIN:VCARD", "VERSION:2.1",
                         "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Dupont;Ren=C3=A9 Fran=",
                         "=C3=A7ois;;;", "EMAIL:rene@example.org", "UID:u-2", "END:VCARD",
                         "BEGIN:VCARD", "VERSION:2.1", "FN;CHARSET=WINDOWS-1252;QUOTED-PRINTABLE:=80uro =93Sign=94",
                         "EMAIL:euro@example.org", "UID:u-3", "END:VCARD"})}},
       {Contact("Jörg", "Müller", "joerg@example.org", "u-1"), Contact("René François", "Dupont", "rene@example.org", "u-2"),
        Contact("€uro “Sign”", "", "euro@example.org", "u-3")}},

      {"2.1: bare PREF and a charset on a plain 8-bit value",
       {{"a.vcf", Lines({"BEGIN:VCARD", "VERSION:2.1", "N;CHARSET=ISO-8859-1:Garc\xED" "a;Luc\xED" "a", "EMAIL;INTERNET:first@example.org",
                         "EMAIL;INTERNET;PREF:chosen@example.org", "END:VCARD"})}},
       {Contact("Lucía", "García", "chosen@example.org", "a.vcf#1")}},

      {"3.0: TYPE=pref on the second EMAIL, in a list or on its own",
       {{"a.vcf", Lines({"BEGIN:VCARD", "VERSION:3.0", "N:Doe;Jane;;;", "FN:Jane Doe",
                         "EMAIL;TYPE=INTERNET,HOME:jane.home@example.org",
                         "EMAIL;TYPE=INTERNET;TYPE=WORK;TYPE=pref:jane.work@example.org",
                         "EMAIL;TYPE=INTERNET,pref:jane.late@example.org", "UID:u-30", "END:VCARD",
                         "BEGIN:VCARD", "VERSION:3.0", "N:Roe;Rick;;;", "EMAIL:rick.one@example.org",
                         "EMAIL;TYPE=\"internet,PREF\":rick.two@example.org", "UID:u-31", "END:VCARD"})}},
       {Contact("Jane", "Doe", "jane.work@example.org", "u-30"), Contact("Rick", "Roe", "rick.two@example.org", "u-31")}},

      {"3.0: without any preference the first EMAIL",
       {{"a.vcf", Lines({"BEGIN:VCARD", "VERSION:3.0", "N:Doe;Jon;;;", "EMAIL;TYPE=WORK:jon.first@example.org",
                         "EMAIL;TYPE=HOME:jon.second@example.org", "UID:u-32", "END:VCARD"})}},
       {Contact("Jon", "Doe", "jon.first@example.org", "u-32")}},

      {"4.0: the lowest PREF wins over order and over TYPE=pref",
       {{"a.vcf", Lines({"BEGIN:VCARD", "VERSION:4.0", "FN:Kim Lee", "N:Lee;Kim;;;;;",
                         "EMAIL:none@example.org", "EMAIL;TYPE=pref:typed@example.org", "EMAIL;PREF=30:thirty@example.org",
                         "EMAIL;PREF=4:four@example.org", "EMAIL;PREF=12:twelve@example.org", "EMAIL;PREF=x:bad@example.org",
                         "EMAIL;PREF=4:four.again@example.org",
                         "UID:urn:uuid:4fbe8971-0bc3-424c-9c26-36c3e1eff6b1", "END:VCARD"})}},
       {Contact("Kim", "Lee", "four@example.org", "urn:uuid:4fbe8971-0bc3-424c-9c26-36c3e1eff6b1")}},

      {"groups before property names, in any case",
       {{"a.vcf", Lines({"BEGIN:VCARD", "VERSION:3.0", "N:Grouped;Gus;;;", "item1.X-ABLabel:_$!<Other>!$_",
                         "item1.EMAIL;type=INTERNET:gus@example.org", "item2.email;type=INTERNET;type=pref:gus.pref@example.org",
                         "item3.UID:u-g", "END:VCARD"})}},
       {Contact("Gus", "Grouped", "gus.pref@example.org", "u-g")}},

      {"folded lines: a blank or a tab starts a continuation; LF alone ends lines too",
       {{"a.vcf", Lines({"BEGIN:VCARD", "VERSION:3.0", "N:Anders", " on;Per;;;", "EMAIL:per.ander", "\tson@example.org",
                         "UID:u-f", "END:VCARD"}, "\n")},
        {"b.vcf", Lines({"BEGIN:VCARD", "VERSION:2.1", "N:Long;Mary", " Ann", "EMAIL:mary@example.org", "UID:u-f21",
                         "END:VCARD"})}},
       {Contact("Per", "Anderson", "per.anderson@example.org", "u-f"),
        // 2.1 folds only where there is white space, and keeps it.
        Contact("Mary Ann", "Long", "mary@example.org", "u-f21")}},

      {"escapes: commas, semicolons, backslashes and line breaks",
       {{"a.vcf", Lines({"BEGIN:VCARD", "VERSION:3.0", "N:Doe\\, Jr.;John\\;Jack;;;", "EMAIL:john@example.org",
                         "UID:u\\\\1", "END:VCARD",
                         "BEGIN:VCARD", "VERSION:4.0", "FN:Smith\\, Anna\\nsecond line", "EMAIL:anna@example.org",
                         "UID:u-e2", "END:VCARD"})}},
       {Contact("John;Jack", "Doe, Jr.", "john@example.org", "u\\1"),
        Contact("Smith, Anna\nsecond line", "", "anna@example.org", "u-e2")}},

      {"N and FN: N's given name, FN only without a meaningful N",
       {{"a.vcf", Lines({"BEGIN:VCARD", "VERSION:3.0", "N:Only;Nina;;;", "EMAIL:n1@example.org", "UID:n1", "END:VCARD",
                         "BEGIN:VCARD", "VERSION:3.0", "FN:Frank Full", "EMAIL:n2@example.org", "UID:n2", "END:VCARD",
                         "BEGIN:VCARD", "VERSION:3.0", "N:;;;;", "FN:Empty N", "EMAIL:n3@example.org", "UID:n3", "END:VCARD",
                         "BEGIN:VCARD", "VERSION:3.0", "N:Family;;;;", "FN:Not Used", "EMAIL:n4@example.org", "UID:n4",
                         "END:VCARD",
                         "BEGIN:VCARD", "VERSION:3.0", "EMAIL:n5@example.org", "UID:n5", "END:VCARD"})}},
       {Contact("Nina", "Only", "n1@example.org", "n1"), Contact("Frank Full", "", "n2@example.org", "n2"),
        Contact("Empty N", "", "n3@example.org", "n3"), Contact("", "Family", "n4@example.org", "n4"),
        Contact("", "", "n5@example.org", "n5")}},

      {"middle names join the family name; several names in one part",
       {{"a.vcf", Lines({"BEGIN:VCARD", "VERSION:3.0", "N:Public;John;Quinlan;Mr.;Esq.", "EMAIL:m1@example.org", "UID:m1",
                         "END:VCARD",
                         "BEGIN:VCARD", "VERSION:3.0", "N:;John;Quinlan;;", "EMAIL:m2@example.org", "UID:m2", "END:VCARD",
                         "BEGIN:VCARD", "VERSION:3.0", "N:Public;John;;;", "EMAIL:m3@example.org", "UID:m3", "END:VCARD",
                         "BEGIN:VCARD", "VERSION:3.0", "N:Public,Smith;John,Paul;Quinlan,Adam;;", "EMAIL:m4@example.org",
                         "UID:m4", "END:VCARD",
                         "BEGIN:VCARD", "VERSION:2.1", "N:Public,Smith;John;Quinlan;;", "EMAIL:m5@example.org", "UID:m5",
                         "END:VCARD"})}},
       {Contact("John", "Quinlan Public", "m1@example.org", "m1"), Contact("John", "Quinlan", "m2@example.org", "m2"),
        Contact("John", "Public", "m3@example.org", "m3"),
        Contact("John Paul", "Quinlan Adam Public Smith", "m4@example.org", "m4"),
        // 2.1 has no lists: the comma is part of the name.
        Contact("John", "Quinlan Public,Smith", "m5@example.org", "m5")}},

      {"a card without an address is left out, an empty EMAIL counts as none",
       {{"a.vcf", Lines({"BEGIN:VCARD", "VERSION:3.0", "N:No;Mail;;;", "TEL:+1 555 0100", "UID:x1", "END:VCARD",
                         "BEGIN:VCARD", "VERSION:3.0", "N:Blank;Mail;;;", "EMAIL;TYPE=pref:  ", "UID:x2", "END:VCARD",
                         "BEGIN:VCARD", "VERSION:3.0", "N:Has;Mail;;;", "EMAIL;TYPE=pref:", "EMAIL:has@example.org",
                         "UID:x3", "END:VCARD"})}},
       {Contact("Mail", "Has", "has@example.org", "x3")}},

      {"inline pictures: 3.0 ENCODING=b folded, 2.1 BASE64 indented and unindented, 4.0 data: URIs",
       {{"a.vcf", Lines({"BEGIN:VCARD", "VERSION:3.0", "N:Pic;One;;;", "EMAIL:p1@example.org",
                         "PHOTO;ENCODING=b;TYPE=JPEG:" + Wrap(B64(kPhoto), 74, "\r\n "), "UID:p1", "END:VCARD",
                         "BEGIN:VCARD", "VERSION:2.1", "N:Pic;Two", "EMAIL:p2@example.org",
                         "PHOTO;ENCODING=BASE64;TYPE=JPEG:", "    " + Wrap(B64(kPhoto2), 72, "\r\n    "), "", "UID:p2",
                         "END:VCARD",
                         "BEGIN:VCARD", "VERSION:2.1", "N:Pic;Three", "EMAIL:p3@example.org", "PHOTO;JPEG;BASE64:",
                         Wrap(B64(kPhoto), 76, "\r\n"), "", "UID:p3", "END:VCARD",
                         "BEGIN:VCARD", "VERSION:4.0", "FN:Pic Four", "EMAIL:p4@example.org",
                         "PHOTO:data:image/jpeg;base64," + Wrap(B64(kPhoto2), 74, "\r\n "), "UID:p4", "END:VCARD",
                         "BEGIN:VCARD", "VERSION:4.0", "FN:Pic Five", "EMAIL:p5@example.org",
                         // Unpadded, and percent-encoded bytes.
                         "PHOTO:data:image/png;base64," + B64(kPhoto3).substr(0, 2), "UID:p5", "END:VCARD",
                         "BEGIN:VCARD", "VERSION:4.0", "FN:Pic Six", "EMAIL:p6@example.org",
                         "PHOTO:data:image/x-raw,%00%FFab", "UID:p6", "END:VCARD"})}},
       {Contact("One", "Pic", "p1@example.org", "p1", B64(kPhoto)), Contact("Two", "Pic", "p2@example.org", "p2", B64(kPhoto2)),
        Contact("Three", "Pic", "p3@example.org", "p3", B64(kPhoto)),
        Contact("Pic Four", "", "p4@example.org", "p4", B64(kPhoto2)),
        Contact("Pic Five", "", "p5@example.org", "p5", B64(kPhoto3)),
        Contact("Pic Six", "", "p6@example.org", "p6", B64(std::string("\x00\xFF" "ab", 4)))}},

      {"a picture that does not decode is left out, the card is not",
       {{"a.vcf", Lines({"BEGIN:VCARD", "VERSION:3.0", "N:Broken;Pic;;;", "EMAIL:broken@example.org",
                         "PHOTO;ENCODING=b:not*base64!", "UID:b1", "END:VCARD",
                         "BEGIN:VCARD", "VERSION:4.0", "FN:No Comma", "EMAIL:nocomma@example.org",
                         "PHOTO:data:image/jpeg;base64", "PHOTO:data:image/jpeg;base64," + B64(kPhoto3), "UID:b2",
                         "END:VCARD"})}},
       {Contact("Pic", "Broken", "broken@example.org", "b1"),
        Contact("No Comma", "", "nocomma@example.org", "b2", B64(kPhoto3))}},

      {"bytes that are not UTF-8 become U+FFFD, a byte-order mark is read past",
       {{"a.vcf", "\xEF\xBB\xBF" + Lines({"BEGIN:VCARD", "VERSION:3.0", "FN:Bad \xFF name \xC3", "EMAIL:bad\xC0@example.org",
                                          "UID:u\xE2\x82", "END:VCARD"})}},
       {Contact("Bad \xEF\xBF\xBD name \xEF\xBF\xBD", "", "bad\xEF\xBF\xBD@example.org", "u\xEF\xBF\xBD")}},

      {"several cards in one file; ids of cards without UID by file and place",
       {{"multi.vcf", Lines({"BEGIN:VCARD", "VERSION:3.0", "FN:First", "EMAIL:c1@example.org", "END:VCARD",
                             "BEGIN:VCARD", "VERSION:3.0", "FN:Second", "END:VCARD",
                             "BEGIN:VCARD", "VERSION:3.0", "FN:Third", "EMAIL:c3@example.org", "UID:", "END:VCARD",
                             "BEGIN:VCARD", "VERSION:3.0", "FN:Fourth", "EMAIL:c4@example.org", "UID:own", "END:VCARD"})}},
       {Contact("First", "", "c1@example.org", "multi.vcf#1"), Contact("Third", "", "c3@example.org", "multi.vcf#3"),
        Contact("Fourth", "", "c4@example.org", "own")}},

      {"files in name order (bytes compared); other names, folders and links are not read",
       {{"b.vcf", Lines({"BEGIN:VCARD", "FN:b", "EMAIL:b@example.org", "UID:b", "END:VCARD"})},
        {"a.vcf", Lines({"BEGIN:VCARD", "FN:a", "EMAIL:a@example.org", "UID:a", "END:VCARD"})},
        {"B.VCF", Lines({"BEGIN:VCARD", "FN:B", "EMAIL:B@example.org", "UID:B", "END:VCARD"})},
        {"10.vcf", Lines({"BEGIN:VCARD", "FN:10", "EMAIL:10@example.org", "UID:10", "END:VCARD"})},
        {"9.vcf", Lines({"BEGIN:VCARD", "FN:9", "EMAIL:9@example.org", "UID:9", "END:VCARD"})},
        {"notes.txt", Lines({"BEGIN:VCARD", "FN:txt", "EMAIL:txt@example.org", "END:VCARD"})},
        {"c.vcf.bak", Lines({"BEGIN:VCARD", "FN:bak", "EMAIL:bak@example.org", "END:VCARD"})},
        {"sub.vcf/inner.vcf", Lines({"BEGIN:VCARD", "FN:inner", "EMAIL:inner@example.org", "END:VCARD"})}},
       {Contact("10", "", "10@example.org", "10"), Contact("9", "", "9@example.org", "9"),
        Contact("B", "", "B@example.org", "B"), Contact("a", "", "a@example.org", "a"),
        Contact("b", "", "b@example.org", "b")}},

      {"a file that is no vCard gives nothing, and the others are read",
       {{"a.vcf", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "no card here: END:VCARD\n"},
        {"b.vcf", "Name: Someone\nEmail: someone@example.org\n"},
        {"c.vcf", Lines({"BEGIN:VCARD", "FN:Real", "EMAIL:real@example.org", "UID:r", "END:VCARD"})},
        {"d.vcf", ""}},
       {Contact("Real", "", "real@example.org", "r")}},

      {"a bad card spoils nothing: lines without a colon, a card cut short at the end",
       {{"a.vcf", Lines({"BEGIN:VCARD", "VERSION:3.0", "this line is no property", ":no name", "FN:Good",
                         "EMAIL;TYPE=\"unclosed:first@example.org", "EMAIL:second@example.org", "UID:g", "END:VCARD",
                         "stray text between cards", "END:VCARD",
                         "BEGIN:VCARD", "VERSION:3.0", "FN:Cut", "EMAIL:cut@example.org"})},
        {"b.vcf", Lines({"BEGIN:VCARD", "FN:Next", "EMAIL:next@example.org", "UID:n", "END:VCARD"})}},
       {Contact("Good", "", "first@example.org", "g"), Contact("Next", "", "next@example.org", "n")}},

      {"a card nested in another (2.1 AGENT) lends it nothing and is not listed",
       {{"a.vcf", Lines({"BEGIN:VCARD", "VERSION:2.1", "N:Boss;Bea", "AGENT:", "BEGIN:VCARD", "VERSION:2.1",
                         "N:Helper;Hal", "EMAIL:hal@example.org", "UID:hal", "END:VCARD", "EMAIL:bea@example.org",
                         "UID:bea", "END:VCARD",
                         "BEGIN:VCARD", "VERSION:2.1", "N:Lone;Lou", "AGENT:", "BEGIN:VCARD", "EMAIL:agent@example.org",
                         "END:VCARD", "UID:lou", "END:VCARD"})}},
       {Contact("Bea", "Boss", "bea@example.org", "bea")}},
  };
}

TEST_F(AddressBookFolder, CardsBecomeContacts) {
  for (const CardCase& c : CardCases()) {
    SCOPED_TRACE(c.what);
    // A new root for each case, so no file of an earlier case can add a contact. The book is a
    // folder inside it, not the root itself.
    TempDir root("address-book");
    const fs::path folder = root.MakeDir("book");
    for (const File& f : c.files) root.WriteFile("book/" + f.name, f.content);
    UseFolder(folder);
    const AddressBookContactResponse reply = Read();
    // Also for the cases with broken cards, undecodable pictures or files that are no vCard: bad
    // content is skipped and does not turn the whole read into a failure.
    EXPECT_EQ(reply.Status, "approved");
    EXPECT_EQ(reply.Exception, "");
    // Whole lists are compared, so an extra contact, a missing one or a changed order fails as
    // much as a wrong field does.
    EXPECT_EQ(reply.Contacts, c.expected);
  }
}

// ---- What is never read -----------------------------------------------------

TEST_F(AddressBookFolder, ALinkedFileIsNotFollowed) {
  TempDir root("address-book");
  const fs::path folder = root.MakeDir("book");
  // Written beside the book, not in it, so the link made below is the only way from the book to
  // this card. The card itself is complete: if the link were followed, it would be listed.
  const fs::path outside =
      root.WriteFile("outside.vcf", Lines({"BEGIN:VCARD", "FN:Outside", "EMAIL:out@example.org", "END:VCARD"}));
  root.WriteFile("book/in.vcf", Lines({"BEGIN:VCARD", "FN:Inside", "EMAIL:in@example.org", "UID:in", "END:VCARD"}));
  // Both link names end in .vcf, so they pass the filter on names and are left out only because
  // they are links.
  fs::create_symlink(outside, folder / "link.vcf");
  // The target is never created. Such a link must not make the read fail or keep in.vcf from being
  // listed.
  fs::create_symlink(root / "missing.vcf", folder / "dangling.vcf");
  UseFolder(folder);
  EXPECT_EQ(Read().Contacts, (std::vector<AddressBookContactData>{Contact("Inside", "", "in@example.org", "in")}));
}

// The cards name the picture in three ways: VALUE=uri in 3.0, a bare file: URI in 4.0 and
// VALUE=URL in 2.1. Each card must still be listed with its name and address.
TEST_F(AddressBookFolder, APictureByUriIsNeitherFetchedNorOpened) {
  // A listening socket that would see any fetch, and a real picture file that
  // a file: URI names.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Loopback only. The port stays 0 from the zeroed struct, which lets the kernel pick a free one,
  // so runs side by side do not collide.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // From here on the kernel completes connections by itself and queues them, so an attempt made
  // during the read can still be seen by the accept at the end.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  // Reads back the port the kernel chose; it is needed for the URL and is known only after bind.
  // The length is given as the room available and comes back as the room used.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/photo.jpg";

  TempDir root("address-book");
  const fs::path folder = root.MakeDir("book");
  // A picture that really exists and can be read: the empty image expected for the second card
  // then means that the URI was not followed, not that the file was missing.
  const fs::path picture = root.WriteFile("photo.jpg", kPhoto);
  root.WriteFile("book/a.vcf",
                 Lines({"BEGIN:VCARD", "VERSION:3.0", "FN:Http", "EMAIL:http@example.org", "PHOTO;VALUE=uri:" + url,
                        "UID:h", "END:VCARD",
                        "BEGIN:VCARD", "VERSION:4.0", "FN:File", "EMAIL:file@example.org",
                        "PHOTO;MEDIATYPE=image/jpeg:file://" + picture.string(), "UID:f", "END:VCARD",
                        "BEGIN:VCARD", "VERSION:2.1", "FN:Url", "EMAIL:url@example.org",
                        "PHOTO;VALUE=URL;TYPE=JPEG:" + url, "PHOTO;ENCODING=BASE64:" + B64(kPhoto3), "UID:u", "END:VCARD"}));
  UseFolder(folder);
  EXPECT_EQ(Read().Contacts, (std::vector<AddressBookContactData>{
                                 Contact("Http", "", "http@example.org", "h"), Contact("File", "", "file@example.org", "f"),
                                 // The inline picture after the URI is taken.
                                 Contact("Url", "", "url@example.org", "u", B64(kPhoto3))}));
  // Has to come after the read. The socket is non-blocking, so with nothing queued accept returns
  // -1 at once; on a blocking socket a passing test would hang here.
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the reader connected to the picture's URL";
  ::close(listener);
}

// ---- Caps -------------------------------------------------------------------

TEST_F(AddressBookFolder, OversizedFilesAndPicturesAreSkippedWithALogLine) {
  TempDir root("address-book");
  const fs::path folder = root.MakeDir("book");
  // A complete card with an address, so that only the size of its file can keep it out of the
  // list.
  const std::string card = Lines({"BEGIN:VCARD", "FN:Big", "EMAIL:big@example.org", "UID:big", "END:VCARD"});
  // One byte over the file cap, and one exactly at it.
  root.WriteFile("book/a-big.vcf", card + std::string(address_book::kMaxFileBytes + 1 - card.size(), '\n'));
  // The padding is line feeds after END:VCARD, which add empty lines and no property. The length
  // of the card is taken off the cap, so that card and padding together are exactly kMaxFileBytes.
  const std::string atCap = Lines({"BEGIN:VCARD", "FN:At Cap", "EMAIL:cap@example.org", "UID:cap", "END:VCARD"});
  root.WriteFile("book/b-at-cap.vcf", atCap + std::string(address_book::kMaxFileBytes - atCap.size(), '\n'));
  // 5242881 bytes make 6990508 characters of base64, well below the file cap of 10485760, so it is
  // the picture cap alone that acts here. The picture of 5242880 bytes encodes to just as many
  // characters, one of them padding: the two can be told apart only by their decoded size.
  const std::string large = Picture(address_book::kMaxPhotoBytes + 1, 4);
  const std::string fits = Picture(address_book::kMaxPhotoBytes, 5);
  root.WriteFile("book/c-pictures.vcf",
                 Lines({"BEGIN:VCARD", "FN:Large", "EMAIL:large@example.org", "PHOTO;ENCODING=b:" + B64(large),
                        "UID:large", "END:VCARD"}));
  root.WriteFile("book/d-fits.vcf",
                 Lines({"BEGIN:VCARD", "FN:Fits", "EMAIL:fits@example.org", "PHOTO;ENCODING=b:" + B64(fits), "UID:fits",
                        "END:VCARD"}));
  UseFolder(folder);
  // Has to exist before the read, as the lines looked for below are written during it.
  kestrelle_test::LogCapture log;
  // In order of file names, with nothing from a-big.vcf. An oversized file loses all its cards, an
  // oversized picture only itself: Large is listed with no image.
  EXPECT_EQ(Read().Contacts, (std::vector<AddressBookContactData>{Contact("At Cap", "", "cap@example.org", "cap"),
                                                                   Contact("Large", "", "large@example.org", "large"),
                                                                   Contact("Fits", "", "fits@example.org", "fits", B64(fits))}));
  // The numbers are written out here, 10 * 1024 * 1024 and 5 * 1024 * 1024 below, while the files
  // are sized from the constants. A change to a cap has to be made in these texts too.
  EXPECT_TRUE(log.Contains("a-big.vcf is over 10485760 bytes; skipped")) << log.Log();
  EXPECT_TRUE(log.Contains("a picture of 5242881 bytes in card 1 of c-pictures.vcf is over 5242880 bytes")) << log.Log();
}

// Calls ReadVCards on a text directly, so no folder or setting is needed and the limits can be
// small. Of the four cards the third has no address, and only the first two carry a picture.
TEST(AddressBookBudget, CardsAndPictureBytesOfOneReadAreBounded) {
  const std::string text =
      Lines({"BEGIN:VCARD", "FN:One", "EMAIL:1@example.org", "PHOTO;ENCODING=b:" + B64(kPhoto2), "END:VCARD",
             "BEGIN:VCARD", "FN:Two", "EMAIL:2@example.org", "PHOTO;ENCODING=b:" + B64(kPhoto2), "END:VCARD",
             "BEGIN:VCARD", "FN:Three", "END:VCARD", "BEGIN:VCARD", "FN:Four", "EMAIL:4@example.org", "END:VCARD"});
  struct Case {
    std::string what;
    // The most cards to read and the most picture bytes to keep. Picture bytes are counted
    // decoded: a limit of 1202 takes the first picture of 1201 bytes and has 1 left, too little
    // for the second. Counted as base64, at 1604 characters, not even the first would fit.
    size_t cards, pictureBytes;
    std::vector<std::string> firstNames;
    size_t pictures;
    // Tells of the card limit alone. With 3 cards allowed, One, Two and the unlisted Three use
    // them up and Four is not reached, so it is true; running out of picture bytes leaves it
    // false.
    bool limitReached;
  } cases[] = {
      {"enough for all", 10, 10 * kPhoto2.size(), {"One", "Two", "Four"}, 2, false},
      {"cards run out (cards without an address count)", 3, 10 * kPhoto2.size(), {"One", "Two"}, 2, true},
      {"pictures run out, cards go on without them", 10, kPhoto2.size() + 1, {"One", "Two", "Four"}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Budget, counts and list are new for each case, so nothing used up or collected by one case
    // reaches the next.
    address_book::VCardBudget budget;
    budget.cards = c.cards;
    budget.photoBytes = c.pictureBytes;
    address_book::VCardCounts counts;
    std::vector<AddressBookContactData> out;
    address_book::ReadVCards(text, "f.vcf", budget, counts, out);
    std::vector<std::string> names;
    // Counts the contacts that kept their picture. A contact whose picture did not fit is still in
    // the list, with an empty image.
    size_t pictures = 0;
    for (const auto& contact : out) {
      names.push_back(contact.FirstName);
      if (!contact.ImageBase64.empty()) ++pictures;
    }
    EXPECT_EQ(names, c.firstNames);
    EXPECT_EQ(pictures, c.pictures);
    EXPECT_EQ(counts.cardLimitReached, c.limitReached);
  }
}

TEST(AddressBookBudget, ASetStopFlagEndsTheReadAtTheNextCard) {
  // Set before the read begins, so the result does not depend on timing between threads.
  std::atomic<bool> stop{true};
  address_book::VCardBudget budget;
  // The budget holds only a pointer, so the flag has to outlive the read.
  budget.stop = &stop;
  address_book::VCardCounts counts;
  std::vector<AddressBookContactData> out;
  address_book::ReadVCards(Lines({"BEGIN:VCARD", "FN:One", "EMAIL:1@example.org", "END:VCARD"}), "f.vcf", budget, counts,
                           out);
  // The card is complete and has an address, so without the flag it would be listed. The count
  // below tells a stopped read from a text that simply held no cards.
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(counts.stopped);
}

// ---- The folder -------------------------------------------------------------

TEST_F(AddressBookFolder, TheFolderDecidesTheStatus) {
  struct Case {
    std::string what;
    // Builds what the case needs below the root and returns the path for the setting. Whether
    // anything exists at that path is the point of the case, so it may return one it never made.
    std::function<fs::path(const TempDir&)> make;
    std::string status;
    // Whether a reason is given, not its wording. A missing folder is an ordinary state and has
    // none; something there that is no folder is an error and has one.
    bool exception;
    size_t contacts;
  } cases[] = {
      {"missing: declined, no exception", [](const TempDir& t) { return t / "book"; }, "declined", false, 0},
      {"a parent missing too", [](const TempDir& t) { return t / "none" / "book"; }, "declined", false, 0},
      {"a regular file in its place: declined with the reason",
       [](const TempDir& t) { return t.WriteFile("book", "BEGIN:VCARD\r\n"); }, "declined", true, 0},
      {"empty: approved with no contacts", [](const TempDir& t) { return t.MakeDir("book"); }, "approved", false, 0},
      {"a link to a folder is the folder",
       [](const TempDir& t) {
         // Links to files inside the book are skipped, but the book itself may be a link: the card
         // in the real folder has to be found through it.
         t.MakeDir("real");
         t.WriteFile("real/a.vcf", "BEGIN:VCARD\r\nEMAIL:x@example.org\r\nEND:VCARD\r\n");
         fs::create_directory_symlink(t / "real", t / "book");
         return t / "book";
       },
       "approved", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the path is made and alive until the end of the round, so the folder is
    // still there when Read runs.
    TempDir root("address-book");
    UseFolder(c.make(root));
    const AddressBookContactResponse reply = Read();
    EXPECT_EQ(reply.Status, c.status);
    EXPECT_EQ(!reply.Exception.empty(), c.exception) << reply.Exception;
    EXPECT_EQ(reply.Contacts.size(), c.contacts);
    // The number follows the status alone, 1 for approved and 0 for declined, also when an
    // approved book is empty.
    EXPECT_EQ(reply.NumericStatus(), c.status == "approved" ? 1 : 0);
  }
}

TEST_F(AddressBookFolder, TheSettingIsReadOnEveryCallWithItsDefaultInTheDataFolder) {
  TempDir data("address-book");
  data.WriteFile("address_book/a.vcf", Lines({"BEGIN:VCARD", "FN:Default", "EMAIL:d@example.org", "UID:d", "END:VCARD"}));
  data.WriteFile("other/a.vcf", Lines({"BEGIN:VCARD", "FN:Other", "EMAIL:o@example.org", "UID:o", "END:VCARD"}));
  // Only the data folder is set. The address-book setting stays as SetUp left it, so the default
  // below the data folder is used.
  base::UpdateSettings([&](base::Settings& s) { s.AppUserConfigDir = data.str(); });

  // The namespace has to be written out: inside this test the bare name means the fixture class,
  // which is called the same.
  EXPECT_EQ(address_book::AddressBookFolder(), (data / "address_book").string());
  EXPECT_EQ(Read().Contacts, (std::vector<AddressBookContactData>{Contact("Default", "", "d@example.org", "d")}));
  // The default folder still exists with its card, so this shows that a set folder replaces the
  // default and is not read in addition to it.
  UseFolder(data / "other");
  EXPECT_EQ(Read().Contacts, (std::vector<AddressBookContactData>{Contact("Other", "", "o@example.org", "o")}));
  // A set folder that is missing is declined; the reader does not fall back to the default, which
  // would still have a card to give.
  UseFolder(data / "gone");
  EXPECT_EQ(Read().Status, "declined");

  // Neither the setting nor a data folder: nothing is read from the working
  // folder.
  base::ResetSettings();
  // With both settings empty a folder name alone would be a relative path. The reply gives a
  // reason here, unlike the one for a missing folder, so the two can be told apart.
  const AddressBookContactResponse none = Read();
  EXPECT_EQ(none.Status, "declined");
  EXPECT_NE(none.Exception, "");
}

TEST_F(AddressBookFolder, TheLogGetsCountsNeverNamesAddressesOrPictures) {
  TempDir root("address-book");
  const fs::path folder = root.MakeDir("book");
  // Each private field holds a word found nowhere else, and the file name holds none of them,
  // since the log may name files.
  root.WriteFile("book/a.vcf", Lines({"BEGIN:VCARD", "VERSION:3.0", "N:Secretname;Privy;;;", "EMAIL:privy@example.org",
                                      "PHOTO;ENCODING=b:" + B64(kPhoto), "UID:uid-private", "END:VCARD"}));
  UseFolder(folder);
  kestrelle_test::LogCapture log;
  // Stops the test unless the card was really read; otherwise a read that found nothing would pass
  // the search below.
  ASSERT_EQ(Read().Contacts.size(), 1u);
  // Of the picture only the first 40 characters (30 bytes) are looked for: a log line that held
  // just the start of it would be missed by a search for all 4000.
  for (const std::string& secret : {std::string("Secretname"), std::string("Privy"), std::string("privy@example.org"),
                                    std::string("uid-private"), B64(kPhoto).substr(0, 40)}) {
    EXPECT_EQ(log.All().find(secret), std::string::npos) << secret << " in:\n" << log.All();
  }
  // Shows that the capture did receive the lines of this read, so the searches above did not pass
  // on an empty log.
  EXPECT_TRUE(log.Contains("1 listed")) << log.All();
}

}  // namespace
