/*
 * Checks how a mail message is put together, validated and written out, largely by comparing whole
 * renderings byte for byte. HeaderMessage supplies a plain message that tests alter,
 * EncryptedMessage builds on it, and kEncryptedHead is the text with which both encrypted forms
 * begin. Boundaries are normally random, so a test that compares exact text must hold a
 * FixedBoundaries object before it renders; its count continues from one rendering to the next.
 * Rendering an encrypted form also changes the message, because the line ends of EncryptedParts
 * are rewritten in place.
 */
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <botan/base64.h>
#include <nlohmann/json.hpp>

#include <clocale>
#include <functional>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/kit/temp_dir.h"
#include "mime/word_decoder.h"
#include "smtp/message.h"

namespace {

using namespace std::string_literals;

// kEncryptedHead below is built from this string. Globals of one source file are initialised from
// top to bottom, so this one must stay above it.
const std::string kDate = "Mon, 02 Jan 2006 15:04:05 -0700";
// 57 bytes of "a" in Base64: exactly one 76-character line.
const std::string kLine57 = [] {
  std::string line;
  // "YWFh" is Base64 for "aaa": 19 groups cover 57 bytes and give 76 characters.
  for (int i = 0; i < 19; ++i) line += "YWFh";
  return line;
}();

// Boundaries "B1", "B2", ... for as long as the object lives.
class FixedBoundaries {
 public:
  FixedBoundaries() {
    // The counter lives inside the lambda, so each new object starts again at B1, while renderings
    // under the same object go on to B2, B3 and further.
    smtp::testing::SetBoundarySource([n = 0]() mutable { return "B" + std::to_string(++n); });
  }
  // Puts the normal source back. Without this, later tests that expect random boundaries would
  // still get the counted ones.
  ~FixedBoundaries() { smtp::testing::SetBoundarySource(nullptr); }
};

std::string B64(const std::string& s) {
  return Botan::base64_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// ---- building ----

TEST(MessageAttachments, AttachReadsFilesAndKeepsEveryPartInOrder) {
  kestrelle_test::TempDir dir("smtp-msg");
  dir.MakeDir("a");
  dir.MakeDir("b");
  smtp::Message m;
  // The length is given because the data starts with a NUL, where a plain C string would end. The
  // literal is split because "\xffe" would be read as one longer hex escape; three bytes and "end"
  // make 6.
  const std::string binary("\x00\x01\xff" "end", 6);
  ASSERT_FALSE(m.Attach(dir.WriteFile("a/report.pdf", binary), "Quarterly report.pdf", "f_abc", false));
  // No argument says that this is a signature, yet the table below expects Attach to have marked
  // it as one.
  ASSERT_FALSE(m.Attach(dir.WriteFile("a/sig", "-----BEGIN PGP SIGNATURE-----"), "signature.asc", "", false));
  ASSERT_FALSE(m.Inline(dir.WriteFile("a/image.png", "first png"), "ii_one"));
  // A buffer keeps the name it is given, folder included, whereas a file is stored under the last
  // part of its path. The last argument makes it inline.
  ASSERT_FALSE(m.AttachBuffer("dir/buffer.txt", "text", true));
  // A second pasted image of the same name is a part of its own.
  ASSERT_FALSE(m.Inline(dir.WriteFile("b/image.png", "second png"), "ii_two"));

  struct Want {
    std::string filename, display, data, id;
    bool is_inline, is_signed;
  };
  const std::vector<Want> wants = {
      {"report.pdf", "Quarterly report.pdf", binary, "f_abc", false, false},
      {"sig", "signature.asc", "-----BEGIN PGP SIGNATURE-----", "", false, true},
      {"image.png", "", "first png", "ii_one", true, false},
      {"dir/buffer.txt", "", "text", "", true, false},
      {"image.png", "", "second png", "ii_two", true, false},
  };
  // Stops the test on a wrong count, since the loop below indexes the attachments by the expected
  // number.
  ASSERT_EQ(m.Attachments.size(), wants.size());
  for (size_t i = 0; i < wants.size(); ++i) {
    const auto& w = wants[i];
    const smtp::Attachment& a = m.Attachments[i];
    SCOPED_TRACE(w.filename + " #" + std::to_string(i));
    EXPECT_EQ(a.Filename, w.filename);
    EXPECT_EQ(a.DisplayName, w.display);
    EXPECT_EQ(a.Data, w.data);
    EXPECT_EQ(a.XAttachmentId, w.id);
    EXPECT_EQ(a.Inline, w.is_inline);
    EXPECT_EQ(a.IsSignedAttachment, w.is_signed);
  }

  struct Case {
    const char* name;
    std::string path;
    std::string error_prefix;
  };
  // The two failures come from different steps: a missing file cannot be opened, whereas a folder
  // can be opened but not read. The prefix of the error tells them apart.
  const std::vector<Case> cases = {
      {"missing file", (dir / "missing.pdf").string(), "open "},
      {"a folder", (dir / "a").string(), "read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ktl::Error err = m.Attach(c.path, "x", "", false);
    ASSERT_TRUE(err);
    // rfind with position 0 tests only whether the message starts with this text. The reason that
    // follows is left open, as its wording comes from elsewhere.
    EXPECT_EQ(err.message().rfind(c.error_prefix + c.path + ": ", 0), 0u) << err.message();
    EXPECT_TRUE(m.Inline(c.path, "id"));
    // A failed call must leave the list as it was, with no half-filled entry.
    EXPECT_EQ(m.Attachments.size(), wants.size());
  }
  EXPECT_TRUE(m.Attach((dir / "missing.pdf").string(), "", "", false).Is(ktl::ErrorKind::NotFound));
}

TEST(MessageRecipients, TolistKeepsOrderAndDuplicates) {
  smtp::Message m;
  EXPECT_TRUE(m.Tolist().empty());
  m.To = {"a@x", "b@x"};
  m.Cc = {"c@x", "a@x"};
  m.Bcc = {"d@x"};
  // The order is To, Cc, Bcc. "a@x" stands in both To and Cc and comes out twice, so a caller that
  // needs each address once has to remove repeats itself.
  EXPECT_EQ(m.Tolist(), (std::vector<std::string>{"a@x", "b@x", "c@x", "a@x", "d@x"}));
}

// ---- boundaries and the sender ----

TEST(MessageBoundary, ThirtyThreeSymbolsOfFiftyEightFromAnyThread) {
  // Ten digits, A to X and a to x: 10 + 24 + 24 = 58 symbols. Y and Z are missing in both cases.
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXabcdefghijklmnopqrstuvwx";
  // All eight lists exist before the first thread starts, and each thread fills only its own. That
  // way no lock is needed, and no list moves while a thread holds a reference to it.
  std::vector<std::vector<std::string>> drawn(8);
  std::vector<std::thread> threads;
  for (auto& out : drawn) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 2000; ++i) out.push_back(smtp::createBoundary());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  std::set<char> symbols;
  for (const auto& list : drawn) {
    for (const auto& b : list) {
      ASSERT_EQ(b.size(), 33u);
      ASSERT_EQ(b.find_first_not_of(alphabet), std::string::npos) << b;
      distinct.insert(b);
      symbols.insert(b.begin(), b.end());
    }
  }
  // Eight threads draw 2000 boundaries each. With 33 symbols of 58 a chance repeat is out of the
  // question, so a smaller set would mean that threads share or repeat a random state.
  EXPECT_EQ(distinct.size(), 16000u);
  EXPECT_EQ(symbols.size(), 58u) << "every symbol of the alphabet turns up";
}

TEST(MessageSender, FromValues) {
  struct Case {
    smtp::MailAddress from;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"", "alice@example.org"}, "<alice@example.org>"},
      {{"Alice Example", "alice@example.org"}, "\"Alice Example\" <alice@example.org>"},
      {{"Doe, John", "j@x.org"}, "\"Doe, John\" <j@x.org>"},
      {{"Say \"hi\" \\o/\tnow", "s@x.org"}, "\"Say \\\"hi\\\" \\\\o/\tnow\" <s@x.org>"},
      {{"Grüße, Welt", "g@x.org"}, "=?utf-8?b?R3LDvMOfZSwgV2VsdA==?= <g@x.org>"},
      {{"Jürgen Müller", "j@x.org"}, "=?utf-8?q?J=C3=BCrgen_M=C3=BCller?= <j@x.org>"},
      {{"a_b=c?", "q@x.org"}, "\"a_b=c?\" <q@x.org>"},
      {{"é_=?", "q@x.org"}, "=?utf-8?q?=C3=A9=5F=3D=3F?= <q@x.org>"},
      {{"", "john doe@x.org"}, "<\"john doe\"@x.org>"},
      {{"", "a.b@x.org"}, "<a.b@x.org>"},
      {{"", ".a@x.org"}, "<\".a\"@x.org>"},
      {{"", "a.@x.org"}, "<\"a.\"@x.org>"},
      {{"", "a..b@x.org"}, "<\"a..b\"@x.org>"},
      {{"", "a\"b\\c@x.org"}, "<\"a\\\"b\\\\c\"@x.org>"},
      {{"", "\"quoted@at\"@x.org"}, "<\"\\\"quoted@at\\\"\"@x.org>"},
      {{"", "jörg@x.org"}, "<jörg@x.org>"},
      {{"", "nodomain"}, "<nodomain@>"},
      {{"", "a@x.org\r\nBcc: e@v"}, "<\"a@x.orgBcc: e\"@v>"},
      {{"Evil\r\nBcc: e@v", "a@x.org"}, "=?utf-8?b?RXZpbA0KQmNjOiBlQHY=?= <a@x.org>"},
      {{"Evil\r\nBcc e", "a@x.org"}, "=?utf-8?q?Evil=0D=0ABcc_e?= <a@x.org>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.Name + " / " + c.from.Address);
    EXPECT_EQ(smtp::FormatAddress(c.from), c.want);
  }
}

TEST(MessageSender, LongNamesSplitIntoWordsOfAtMostSeventyFiveCharacters) {
  // The euro sign takes three bytes, so a cut made by byte count alone can fall inside a
  // character. The stray 0xE2 bytes before it are each the start of a character that never comes.
  const std::vector<std::string> names = {
      std::string(80, 'x') + "é",                  // Q words
      "Ünïcödé, " + std::string(120, 'y') + "ß",   // B words (comma)
      std::string(40, '\xE2') + "€€€€€€€€€€€€€€",  // invalid bytes and three-byte characters
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::string value = smtp::FormatAddress({name, "n@x.org"});
    // Cuts off the address, leaving only the encoded words with single blanks between them.
    const std::string words = value.substr(0, value.rfind(" <"));
    size_t start = 0;
    int count = 0;
    while (start < words.size()) {
      size_t end = words.find(' ', start);
      if (end == std::string::npos) end = words.size();
      // 75 characters is the limit that the MIME standard sets for one encoded word, its charset
      // and markers included.
      EXPECT_LE(end - start, 75u) << words.substr(start, end - start);
      start = end + 1;
      ++count;
    }
    // Guards the test itself: a name that fitted into one word would not exercise the splitting.
    EXPECT_GT(count, 1);
    auto decoded = mime::WordDecoder{}.DecodeHeader(words);
    ASSERT_FALSE(decoded.err);
    // Invalid bytes cannot come back unchanged, so the expectation is the name after the same
    // UTF-8 repair. A name that was valid from the start must return exactly.
    EXPECT_EQ(decoded.value, mime::ValidUtf8(name));
  }
}

// ---- the plain form, byte for byte ----

smtp::Message HeaderMessage() {
  smtp::Message m;
  m.From = {"", "alice@example.org"};
  m.To = {"bob@example.org", "carol@example.org"};
  m.Subject = "Hi";
  // Already in quoted-printable: the rendering announces that encoding and copies the text as it
  // stands.
  m.TextBody = "Hello=20\r\nthere";
  m.Body = "<p>Hello</p>";
  m.BodyContentType = "text/html";
  m.MessageId = "id1@example.org";
  // A fixed date replaces the clock; otherwise no whole rendering could be compared.
  m.HardcodedSentTime = kDate;
  return m;
}

TEST(MessagePlainForm, WithoutAttachmentsExactly) {
  FixedBoundaries fixed;
  smtp::Message m = HeaderMessage();
  m.ReplyTo = "alice@example.org";
  m.Bcc = {"hidden@example.org"};  // not a draft: no Bcc row
  // Even a plain ASCII subject becomes a Base64 word: "Hi" is "SGk=". The message identifier is
  // stored bare and gets its angle brackets here, and the short HTML body goes out without a
  // transfer encoding.
  EXPECT_EQ(m.Bytes(),
            "From: <alice@example.org>\r\n"
            "Date: " + kDate + "\r\n"
            "To: bob@example.org,carol@example.org\r\n"
            "Message-ID: <id1@example.org>\r\n"
            "Subject: =?UTF-8?B?SGk=?=\r\n"
            "Reply-To: alice@example.org\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/alternative; boundary=\"B1\"\r\n"
            "\r\n"
            "--B1\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "Hello=20\r\nthere"
            "\r\n--B1\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "\r\n"
            "<p>Hello</p>"
            "\r\n--B1--\r\n");
}

TEST(MessagePlainForm, WithAttachmentsExactly) {
  FixedBoundaries fixed;
  smtp::Message m = HeaderMessage();
  m.From = {"Alice Example", "alice@example.org"};
  // The To row is written even without recipients, whereas the test above shows no Cc row when
  // that list is empty.
  m.To = {};
  m.Cc = {"c1@example.org", "c2@example.org"};
  m.Bcc = {"hidden@example.org"};
  // Only as a draft does the message show its Bcc recipients; the same field gives no row in the
  // test before.
  m.IsDraft = true;
  m.ReplyToMessageId = "parent@example.org";
  // The extra headers come out sorted by name, not in the order given here: KTL-Message-ID stands
  // before References.
  m.AdditionalHeaders = {{"References", "<root@example.org> <parent@example.org>"}, {"KTL-Message-ID", "42"}};
  m.Subject = "";
  m.TextBody = "";
  m.Body = "";
  m.Attachments.push_back({"report.pdf", "Report Q3.pdf", std::string(57, 'a'), false, false, "f_abc"});
  m.Attachments.push_back({"sig", "signature.asc", "SIG", false, true, ""});
  // Without a display name the type row carries an empty name, while the disposition row falls
  // back to the file name.
  m.Attachments.push_back({"blob.unknownext", "", "x", true, false, "ii_x"});
  // The outer container takes its boundary first, so the mixed part is B1 and the alternative part
  // inside it B2. B2 must close before the next B1 line. The signature has no identifier and
  // therefore neither of the two identifier rows.
  EXPECT_EQ(m.Bytes(),
            "From: \"Alice Example\" <alice@example.org>\r\n"
            "Date: " + kDate + "\r\n"
            "To: \r\n"
            "Cc: c1@example.org,c2@example.org\r\n"
            "Bcc: hidden@example.org\r\n"
            "KTL-Message-ID: 42\r\n"
            "References: <root@example.org> <parent@example.org>\r\n"
            "Message-ID: <id1@example.org>\r\n"
            "In-Reply-To: <parent@example.org>\r\n"
            "Subject: =?UTF-8?B?" "?=\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"B1\"\r\n"
            "\r\n"
            "--B1\r\n"
            "Content-Type: multipart/alternative; boundary=\"B2\"\r\n"
            "\r\n"
            "--B2\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "\r\n--B2\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "\r\n"
            "\r\n--B2--"
            "\r\n\r\n--B1\r\n"
            "Content-Type: application/pdf\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "X-Attachment-Id: f_abc\r\n"
            "Content-ID: <f_abc>\r\n"
            "Content-Disposition: attachment; filename=\"=?UTF-8?B?UmVwb3J0IFEzLnBkZg==?=\"\r\n"
            "\r\n" +
                kLine57 + "\r\n"
            "\r\n\r\n--B1\r\n"
            "Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"=?UTF-8?B?c2lnbmF0dXJlLmFzYw==?=\"\r\n"
            "\r\n"
            "U0lH"
            "\r\n\r\n--B1\r\n"
            "Content-Type: application/octet-stream; name=\"\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "X-Attachment-Id: ii_x\r\n"
            "Content-ID: <ii_x>\r\n"
            "Content-Disposition: inline; filename=\"=?UTF-8?B?YmxvYi51bmtub3duZXh0?=\"\r\n"
            "\r\n"
            "eA=="
            "\r\n--B1--\r\n");
}

TEST(MessagePlainForm, AttachmentBase64Lines) {
  // The encoded text breaks after every 76th character; a full last line
  // keeps its own CRLF, a shorter one has none.
  struct Case {
    size_t bytes;
    std::vector<size_t> lines;  // lengths of the encoded lines
    bool final_crlf;
  };
  // Base64 writes four characters for every three bytes begun. So 55, 56 and 57 bytes all give 19
  // groups, a full line of 76, while 54 give 72 and 58 give 80, which leaves a second line of 4.
  const std::vector<Case> cases = {
      {0, {}, false},       {1, {4}, false},          {54, {72}, false},
      {55, {76}, true},     {56, {76}, true},
      {57, {76}, true},     {58, {76, 4}, false},     {114, {76, 76}, true},
      {115, {76, 76, 4}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    FixedBoundaries fixed;
    smtp::Message m = HeaderMessage();
    std::string data;
    for (size_t i = 0; i < c.bytes; ++i) data += static_cast<char>(i * 7);
    m.Attachments.push_back({"d.bin", "d.bin", data, false, false, ""});
    const std::string out = m.Bytes();
    const std::string head = "filename=\"=?UTF-8?B?ZC5iaW4=?=\"\r\n\r\n";
    const size_t from = out.find(head) + head.size();
    // The CRLF before the boundary belongs to the boundary, so it is left out of the body. A CRLF
    // that still ends the body was written by the encoder.
    const size_t to = out.find("\r\n--B1--\r\n", from);
    ASSERT_NE(to, std::string::npos);
    std::string body = out.substr(from, to - from);
    EXPECT_EQ(body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0, c.final_crlf);
    std::string joined;
    std::vector<size_t> lines;
    // A body that ends in CRLF leaves at equal to its size, so no empty last line is counted. For
    // 57 bytes the body has 78 characters, one line of 76 is recorded, and the loop ends at 78.
    for (size_t at = 0; at < body.size();) {
      size_t end = body.find("\r\n", at);
      if (end == std::string::npos) end = body.size();
      lines.push_back(end - at);
      joined += body.substr(at, end - at);
      at = end + 2;
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(joined, B64(data));
  }
}

TEST(MessagePlainForm, ReservesItsSizeOnce) {
  smtp::Message m = HeaderMessage();
  m.Attachments.push_back({"big.bin", "big.bin", std::string(300000, 'z'), false, false, "f_1"});
  m.Attachments.push_back({"small.txt", "Grüße.txt", "hi", true, false, "ii_2"});
  m.AdditionalHeaders["X-Long"] = std::string(500, 'h');
  // The strings are built directly in the list. A copy would get a buffer of its own and hide the
  // capacity under test. Both growth after too small an estimate and slack from too large a one
  // show as a capacity above the size.
  for (const std::string& out : {m.Bytes(), m.EncryptedBytes(), m.SymmetricEncryptedBytes()}) {
    EXPECT_EQ(out.capacity(), out.size()) << "the buffer grew past its reservation";
  }
}

TEST(MessagePlainForm, DateInEnglishWhateverTheLocale) {
  for (const char* locale : {"de_DE.UTF-8", "fr_FR.UTF-8", "C"}) {
    SCOPED_TRACE(locale);
    // If the system lacks this locale, the call returns null and the old locale stays in force.
    // The check still runs, and the failure text says which case it was.
    const bool have = std::setlocale(LC_ALL, locale) != nullptr;
    smtp::Message m = HeaderMessage();
    // Without a fixed date the rendering takes the current time, which is the path under test.
    m.HardcodedSentTime.clear();
    auto expected = [] {
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      char buf[64];
      // strftime would translate the names of days and months, so only numbers are asked of it and
      // the English names come from the tables below.
      std::strftime(buf, sizeof buf, "%d %Y %H:%M:%S %z", &tm);  // no names: locale-free
      static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
      static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
      std::string s = buf;
      // The buffer reads like "02 2006 15:04:05 -0700". Its first two characters are the day; the
      // month goes in after them, and the rest follows with its leading blank, giving "Mon, 02 Jan
      // 2006 15:04:05 -0700".
      return std::string(days[tm.tm_wday]) + ", " + s.substr(0, 2) + " " + months[tm.tm_mon] + s.substr(2);
    };
    // The clock is read before and after the rendering, because a second may turn over in between.
    // The date must match one of the two.
    const std::string before = expected();
    const std::string out = m.Bytes();
    const std::string after = expected();
    // The 8 skips the CRLF and the six characters of "Date: ".
    const size_t at = out.find("\r\nDate: ") + 8;
    const std::string date = out.substr(at, out.find("\r\n", at) - at);
    EXPECT_TRUE(date == before || date == after) << date << " (locale " << (have ? "set" : "missing") << ")";
    // The locale belongs to the whole process, so it must not leak into the tests that follow.
    std::setlocale(LC_ALL, "C");
  }
}

TEST(MessagePlainForm, HeaderValuesCannotStartHeadersOrParts) {
  // Every unencoded value loses its CR, LF and NUL; a quoted name escapes
  // '"' and '\'.
  smtp::Message m = HeaderMessage();
  const std::string evil = "x\r\nBcc: victim@example.org\n\0y"s;
  m.From.Address = "a@example.org" + evil;
  m.To = {"b@example.org" + evil};
  m.Cc = {"c@example.org" + evil};
  m.Bcc = {"d@example.org" + evil};
  m.IsDraft = true;
  m.ReplyTo = evil;
  m.MessageId = evil;
  m.ReplyToMessageId = evil;
  m.HardcodedSentTime = evil;
  m.BodyContentType = "text/html" + evil;
  m.AdditionalHeaders["X-Extra" + evil] = evil;
  m.Attachments.push_back({"n.unknown", "a\"b\\c" + evil, "data", false, false, "id" + evil});
  m.EncryptedParts = "CIPHER";
  m.PasswordAttachment = smtp::Attachment{"p.unknown", "p\"w" + evil, "PW", false, false, "pid" + evil};
  for (const std::string& out : {m.Bytes(), m.EncryptedBytes(), m.SymmetricEncryptedBytes()}) {
    // The words may appear inside a value, but not at the start of a row, where a mail program
    // would take them for a header.
    EXPECT_EQ(out.find("\nBcc: victim"), std::string::npos) << out;
    EXPECT_EQ(out.find('\0'), std::string::npos);
    // Counts each LF without a CR before it and each CR without an LF after it. The pairs that the
    // rendering itself writes do not count.
    size_t bare = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) ++bare;
      if (out[i] == '\r' && (i + 1 == out.size() || out[i + 1] != '\n')) ++bare;
    }
    EXPECT_EQ(bare, 0u) << "a lone CR or LF";
  }
  const std::string plain = m.Bytes();
  // These show that only the control characters were dropped: the remaining text stays in place,
  // and the quote and backslash of the name are escaped.
  EXPECT_NE(plain.find("name=\"a\\\"b\\\\cxBcc: victim@example.orgy\"\r\n"), std::string::npos);
  EXPECT_NE(plain.find("\r\nX-ExtraxBcc: victim@example.orgy: xBcc: victim@example.orgy\r\n"), std::string::npos);
  EXPECT_NE(m.SymmetricEncryptedBytes().find("name=\"p\\\"wxBcc: victim@example.orgy\"\r\n"), std::string::npos);
}

TEST(MessageHeaderCheck, NamesTheFieldThatHoldsALineBreak) {
  struct Case {
    const char* field;
    std::function<void(smtp::Message&, const std::string&)> set;
  };
  const std::vector<Case> cases = {
      {"the From address", [](smtp::Message& m, const std::string& v) { m.From.Address += v; }},
      {"a To address", [](smtp::Message& m, const std::string& v) { m.To.push_back("t@x" + v); }},
      {"a Cc address", [](smtp::Message& m, const std::string& v) { m.Cc.push_back("c@x" + v); }},
      {"a Bcc address", [](smtp::Message& m, const std::string& v) { m.Bcc.push_back("b@x" + v); }},
      {"the ReplyTo", [](smtp::Message& m, const std::string& v) { m.ReplyTo = v; }},
      {"the MessageId", [](smtp::Message& m, const std::string& v) { m.MessageId = v; }},
      {"the ReplyToMessageId", [](smtp::Message& m, const std::string& v) { m.ReplyToMessageId = v; }},
      {"the HardcodedSentTime", [](smtp::Message& m, const std::string& v) { m.HardcodedSentTime = v; }},
      {"the BodyContentType", [](smtp::Message& m, const std::string& v) { m.BodyContentType = v; }},
      {"the additional header X-A", [](smtp::Message& m, const std::string& v) { m.AdditionalHeaders["X-A"] = v; }},
      {"the additional header X-B", [](smtp::Message& m, const std::string& v) { m.AdditionalHeaders["X-B" + v] = ""; }},
      {"the additional header X-Bcc: x@y",  // the name without its line break
       [](smtp::Message& m, const std::string& v) { m.AdditionalHeaders["X-B" + v + "cc: x@y"] = ""; }},
      {"the DisplayName of attachment f.pdf",
       [](smtp::Message& m, const std::string& v) { m.Attachments.push_back({"f.pdf", "n" + v, "", false, false, ""}); }},
      {"the XAttachmentId of attachment f.pdf",
       [](smtp::Message& m, const std::string& v) { m.Attachments.push_back({"f.pdf", "n", "", false, false, v}); }},
      {"the DisplayName of attachment password.asc",
       [](smtp::Message& m, const std::string& v) {
         // The error names the password part by its file name, in the same words as an ordinary
         // attachment.
         m.PasswordAttachment = smtp::Attachment{"password.asc", v, "", false, false, ""};
       }},
  };
  // The unchanged message passes, so an error below can only come from the value that the case
  // puts in.
  EXPECT_FALSE(HeaderMessage().CheckHeaderValues());
  for (const auto& c : cases) {
    // The suffix matters for the NUL: as a plain literal it would become an empty string, and
    // there would be nothing to find.
    for (const std::string& bad : {"\r"s, "\n"s, "\0"s, "\r\n"s}) {
      SCOPED_TRACE(std::string(c.field) + " with " + std::to_string(bad.size()) + " bytes");
      smtp::Message m = HeaderMessage();
      c.set(m, bad);
      // Rendering drops these characters without a word, as the test above shows. This check
      // reports them instead, so a caller can refuse the message before it is written.
      ktl::Error err = m.CheckHeaderValues();
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Is(ktl::ErrorKind::BadInput));
      // The field name in the message is cleaned as well. A header name "X-B", a line break and
      // "cc: x@y" is reported as "X-Bcc: x@y", so the error text stays on one line.
      EXPECT_EQ(err.message(), "smtp: " + std::string(c.field) + " holds a line break or NUL");
    }
  }
  // Encoded values may hold anything: the subject, the display name of the
  // sender, the bodies.
  smtp::Message m = HeaderMessage();
  m.Subject = "a\r\nb";
  m.From.Name = "n\r\n";
  m.Body = "x\r\n.\r\ny";
  m.TextBody = "\0"s;
  EXPECT_FALSE(m.CheckHeaderValues());
}

// ---- the encrypted forms ----

smtp::Message EncryptedMessage() {
  smtp::Message m = HeaderMessage();
  m.From = {"Alice", "alice@example.org"};
  m.Cc = {"c@example.org"};
  // The encrypted forms write no Reply-To row, and kEncryptedHead has none; if this address
  // appeared, the comparison would fail.
  m.ReplyTo = "never@example.org";
  m.ReplyToMessageId = "parent@example.org";
  m.AdditionalHeaders = {{"KTL-Message-ID", "42"}};
  m.Subject = "Secret plans";
  m.IsEncrypted = true;
  // Bare line feeds and no line end at the close, so the tests show both the rewriting to CRLF and
  // exactly what the rendering adds after the text.
  m.EncryptedParts = "-----BEGIN PGP MESSAGE-----\n\nwcBMA\n-----END PGP MESSAGE-----";
  return m;
}

// It stops right after the ciphertext, because what follows is where the forms differ. Unlike in
// the plain form, the extra header comes after the subject and the boundary stands without quotes.
const std::string kEncryptedHead =
    "From: \"Alice\" <alice@example.org>\r\n"
    "Date: " + kDate + "\r\n"
    "To: bob@example.org,carol@example.org\r\n"
    "Cc: c@example.org\r\n"
    "Message-ID: <id1@example.org>\r\n"
    "In-Reply-To: <parent@example.org>\r\n"
    "Subject: =?UTF-8?B?U2VjcmV0IHBsYW5z?=\r\n"
    "KTL-Message-ID: 42\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/encrypted;\r\n"
    " protocol=\"application/pgp-encrypted\";\r\n"
    " boundary=B1\r\n"
    "\r\n"
    "This is an OpenPGP/MIME encrypted message (RFC 4880 and 3156)\r\n"
    "--B1\r\n"
    "Content-Type: application/pgp-encrypted\r\n"
    "Content-Description: PGP/MIME version identification\r\n"
    "\r\n"
    "Version: 1\r\n"
    "\r\n--B1\r\n"
    "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
    "Content-Description: OpenPGP encrypted message\r\n"
    "Content-Disposition: attachment; filename=\"encrypted.asc\"\r\n"
    "\r\n"
    "-----BEGIN PGP MESSAGE-----\r\n\r\nwcBMA\r\n-----END PGP MESSAGE-----";

TEST(MessageEncryptedForms, PgpMimeExactly) {
  FixedBoundaries fixed;
  smtp::Message m = EncryptedMessage();
  EXPECT_EQ(m.EncryptedBytes(), kEncryptedHead + "\r\n\r\n--B1--\r\n");
  // Rendering has a lasting effect: the message now holds the ciphertext with CRLF line ends, not
  // the text it was given.
  EXPECT_EQ(m.EncryptedParts, "-----BEGIN PGP MESSAGE-----\r\n\r\nwcBMA\r\n-----END PGP MESSAGE-----")
      << "the normalised text is kept";
}

TEST(MessageEncryptedForms, PasswordFormExactly) {
  struct Case {
    const char* name;
    smtp::Attachment password;
    std::string part;
  };
  // The password part is written as it is, with no transfer encoding. An extension that stands for
  // a signature is replaced by application/octet-stream whatever its case, and so is an unknown
  // one even if the attachment is flagged as a signature. Other known types stay.
  const std::vector<Case> cases = {
      {"password.asc with an identifier: an encrypted message, never typed as a signature",
       {"password.asc", "password.asc", "-----BEGIN PGP MESSAGE-----\r\nx\r\n", false, false, "f_pw"},
       "Content-Type: application/octet-stream; name=\"password.asc\"\r\n"
       "X-Attachment-Id: f_pw\r\n"
       "Content-ID: <f_pw>\r\n"
       "Content-Disposition: attachment; filename=\"=?UTF-8?B?cGFzc3dvcmQuYXNj?=\"\r\n"
       "\r\n"
       "-----BEGIN PGP MESSAGE-----\r\nx\r\n"},
      {"another extension the table types as a signature, in capitals",
       {"PASSWORD.SIG", "password.sig", "PW", false, false, ""},
       "Content-Type: application/octet-stream; name=\"password.sig\"\r\n"
       "Content-Disposition: attachment; filename=\"=?UTF-8?B?cGFzc3dvcmQuc2ln?=\"\r\n"
       "\r\n"
       "PW"},
      {"an extension the table knows otherwise keeps its type",
       {"password.txt", "password.txt", "PW", false, false, ""},
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Content-Disposition: attachment; filename=\"=?UTF-8?B?cGFzc3dvcmQudHh0?=\"\r\n"
       "\r\n"
       "PW"},
      {"unknown extension: its display name in quotes; never typed as a signature",
       {"pw.unknown", "signature.asc", "PW", true, true, ""},
       "Content-Type: application/octet-stream; name=\"signature.asc\"\r\n"
       "Content-Disposition: inline; filename=\"=?UTF-8?B?c2lnbmF0dXJlLmFzYw==?=\"\r\n"
       "\r\n"
       "PW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedBoundaries fixed;
    smtp::Message m = EncryptedMessage();
    m.IsEncrypted = false;
    m.IsSymmetricEncrypted = true;
    m.PasswordAttachment = c.password;
    // One CRLF closes the ciphertext when a password part follows; the pair of CRLFs then comes
    // after the password part, just before the closing boundary.
    EXPECT_EQ(m.SymmetricEncryptedBytes(), kEncryptedHead + "\r\n--B1\r\n" + c.part + "\r\n\r\n--B1--\r\n");
  }
  FixedBoundaries fixed;
  smtp::Message without = EncryptedMessage();
  // The form is chosen by the method called here, not by the flags: this message is still marked
  // for PGP/MIME.
  EXPECT_EQ(without.SymmetricEncryptedBytes(), kEncryptedHead + "\r\n\r\n--B1--\r\n")
      << "without a password part: exactly the PGP/MIME form";
}

TEST(MessageEncryptedForms, CiphertextLineEnds) {
  struct Case {
    const char* name;
    std::string in, out;
    bool rewritten;
  };
  // A line feed gets a CR only if none stands before it. In "c\r\n\n" the first feed has its CR
  // and the second does not, which gives "c\r\n\r\n". A CR on its own is left alone.
  const std::vector<Case> cases = {
      {"LF", "a\nb\n", "a\r\nb\r\n", true},
      {"CRLF stays", "a\r\nb\r\n", "a\r\nb\r\n", false},
      {"mixed, no doubled CR", "a\r\nb\nc\r\n\n", "a\r\nb\r\nc\r\n\r\n", true},
      {"lone CR stays", "a\rb\nc", "a\rb\r\nc", true},
      {"leading LF", "\nx", "\r\nx", true},
      {"empty", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedBoundaries fixed;
    smtp::Message m = EncryptedMessage();
    m.EncryptedParts = c.in;
    // Kept to show that text which already has CRLF throughout stays in the same buffer and is not
    // copied. For empty text the address would prove nothing, so that case is left out below.
    const char* before = m.EncryptedParts.data();
    const std::string out = m.EncryptedBytes();
    EXPECT_EQ(m.EncryptedParts, c.out);
    if (!c.rewritten && !c.in.empty()) {
      EXPECT_EQ(m.EncryptedParts.data(), before) << "left untouched";
    }
    const std::string head = "filename=\"encrypted.asc\"\r\n\r\n";
    const size_t at = out.find(head) + head.size();
    EXPECT_EQ(out.substr(at, out.size() - at), c.out + "\r\n\r\n--B1--\r\n");
    // A second rendering finds the text done.
    const std::string again = m.EncryptedBytes();
    // Each encrypted rendering takes one boundary, so the second under the same object gets B2.
    // Line ends that were already rewritten must not gain another CR.
    EXPECT_EQ(again.substr(again.find(head) + head.size()), c.out + "\r\n\r\n--B2--\r\n");
  }
}

TEST(MessageRendering, TwoRenderingsDifferOnlyInTheirBoundaries) {
  smtp::Message m = HeaderMessage();
  m.Attachments.push_back({"a.txt", "a.txt", "content", false, false, ""});
  const std::string first = m.Bytes(), second = m.Bytes();
  auto boundaries = [](const std::string& s) {
    std::vector<std::string> found;
    for (size_t at = s.find("boundary=\""); at != std::string::npos; at = s.find("boundary=\"", at + 1)) {
      // 'boundary="' has 10 characters, and the 33 after it are the length that createBoundary
      // produces.
      found.push_back(s.substr(at + 10, 33));
    }
    return found;
  };
  auto strip = [&](std::string s) {
    // The list is computed once, before the loop changes s. Each boundary is then replaced
    // wherever it occurs, in its header row and in every separator line.
    for (const auto& b : boundaries(s)) {
      for (size_t at = s.find(b); at != std::string::npos; at = s.find(b, at)) s.replace(at, b.size(), "B");
    }
    return s;
  };
  // An attachment gives two containers, one inside the other, each with a boundary of its own.
  ASSERT_EQ(boundaries(first).size(), 2u);
  EXPECT_NE(boundaries(first), boundaries(second));
  EXPECT_EQ(strip(first), strip(second));
}


TEST(MessageRendering, WriteToStreamsTheFormItsFlagsName) {
  struct Case {
    const char* name;
    std::function<void(smtp::Message&)> setup;
    std::function<std::string(smtp::Message&)> form;
    bool streamsCiphertext;  // EncryptedParts goes out as itself, not copied
  };
  const smtp::Attachment password{"password.asc", "password.asc", "-----BEGIN PGP MESSAGE-----\nx\n", false, false, "f_pw"};
  const std::vector<Case> cases = {
      {"plain, with an attachment",
       [](smtp::Message& m) {
         m.IsEncrypted = false;
         m.Attachments.push_back({"a.txt", "a.txt", "content", false, false, ""});
       },
       [](smtp::Message& m) { return m.Bytes(); }, false},
      {"PGP/MIME, ciphertext with bare line feeds", [](smtp::Message&) {},
       [](smtp::Message& m) { return m.EncryptedBytes(); }, true},
      {"PGP/MIME wins over a password part", [&](smtp::Message& m) { m.PasswordAttachment = password; },
       [](smtp::Message& m) { return m.EncryptedBytes(); }, true},
      {"password form",
       [&](smtp::Message& m) {
         m.IsEncrypted = false;
         m.IsSymmetricEncrypted = true;
         m.PasswordAttachment = password;
       },
       [](smtp::Message& m) { return m.SymmetricEncryptedBytes(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    smtp::Message rendered = EncryptedMessage();
    c.setup(rendered);
    // The copy is taken before the first rendering, so its ciphertext still has bare line feeds.
    // WriteTo must therefore rewrite them itself.
    smtp::Message streamed = rendered;
    std::string expected;
    {
      // This object has to be gone before the next one is made. With a shared count the streamed
      // form would start at a later number than B1 and could not equal the expected text.
      FixedBoundaries fixed;
      expected = c.form(rendered);
    }
    FixedBoundaries fixed;
    std::string got;
    bool ciphertextInPlace = false;
    ASSERT_FALSE(streamed.WriteTo([&](std::string_view piece) {
      // The address is read at the time of the call, because rewriting the line ends may have
      // moved the text. Equal addresses mean that the writer sees the message's own ciphertext and
      // no copy.
      if (!piece.empty() && piece.data() == streamed.EncryptedParts.data()) ciphertextInPlace = true;
      got.append(piece);
      return ktl::Error();
    }));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(ciphertextInPlace, c.streamsCiphertext);
    // Held as pieces (an APPEND counts them before it writes them): the
    // length of the rendering, and the same bytes at every writing.
    const smtp::RenderedPieces pieces = streamed.Pieces();
    EXPECT_EQ(pieces.size(), expected.size());
    EXPECT_EQ(!pieces.Middle.empty() && pieces.Middle.data() == streamed.EncryptedParts.data(), c.streamsCiphertext);
    std::string first, second;
    // The comma discards the result of append and returns an empty error, which tells the writer
    // to go on.
    ASSERT_FALSE(pieces.WriteTo([&](std::string_view piece) { return first.append(piece), ktl::Error(); }));
    ASSERT_FALSE(pieces.WriteTo([&](std::string_view piece) { return second.append(piece), ktl::Error(); }));
    EXPECT_EQ(first.size(), expected.size());
    EXPECT_EQ(first, second);
  }

  // The writer's first error ends the rendering and is returned.
  smtp::Message m = EncryptedMessage();
  int calls = 0;
  const ktl::Error err = m.WriteTo([&](std::string_view) {
    ++calls;
    return ktl::Error("broken pipe");
  });
  EXPECT_EQ(err.message(), "broken pipe");
  // A single call shows that nothing more is written once the writer has failed.
  EXPECT_EQ(calls, 1);
}

}  // namespace
