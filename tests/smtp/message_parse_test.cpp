// What other mail programs make of our renderings: GMime (the reader this
// program uses) and Python's e-mail package (an independent one).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "readers.h"
#include "smtp/message.h"

namespace {

using namespace smtp_test;

// Drops the CR of each CRLF pair; a CR that stands alone stays.
std::string WithLf(std::string s) {
  for (size_t at = s.find("\r\n"); at != std::string::npos; at = s.find("\r\n", at)) s.erase(at, 1);
  return s;
}

// Parses the text with both readers and holds each result against the same expectation. Two fields
// of want can switch a check off: an empty recipient list, and a leaf file name equal to
// kUnchecked.
void ExpectReaders(const std::string& text, const Parsed& want) {
  struct Reader {
    const char* name;
    Parsed (*parse)(const std::string&);
  };
  for (const Reader& r : {Reader{"GMime", WithGMime}, Reader{"python email", WithPython}}) {
    SCOPED_TRACE(r.name);
    // The name is turned into a std::string because comparing two char pointers would compare
    // addresses. A missing interpreter counts as a failure, not as a skipped check.
    if (std::string(r.name) == "python email" && !std::filesystem::exists(kPython)) {
      ADD_FAILURE() << "no " << kPython;
      continue;
    }
    const Parsed got = r.parse(text);
    EXPECT_EQ(got.from_name, want.from_name);
    EXPECT_EQ(got.from_addr, want.from_addr);
    EXPECT_EQ(got.subject, want.subject);
    if (!want.to.empty()) {
      EXPECT_EQ(got.to, want.to);
    }
    EXPECT_EQ(got.references, want.references);
    EXPECT_EQ(got.structure, want.structure);
    // The loop below indexes both lists by the expected count, so a different count must end the
    // function here. That also leaves out a reader still to come.
    ASSERT_EQ(got.leaves.size(), want.leaves.size());
    for (size_t i = 0; i < want.leaves.size(); ++i) {
      SCOPED_TRACE("part " + std::to_string(i) + " " + want.leaves[i].type);
      const Leaf &g = got.leaves[i], &w = want.leaves[i];
      EXPECT_EQ(g.type, w.type);
      if (w.filename != kUnchecked) {
        EXPECT_EQ(g.filename, w.filename);
      }
      EXPECT_EQ(g.content_id, w.content_id);
      EXPECT_EQ(g.disposition, w.disposition);
      EXPECT_EQ(g.name, w.name);
      // Expected data is written with CRLF. Where the reader marks a part as text, the expectation
      // is reduced to line feeds first; other parts must match byte for byte.
      EXPECT_EQ(g.data, g.text ? WithLf(w.data) : w.data);
    }
  }
}

TEST(MessageReaders, PlainFormWithAttachments) {
  smtp::Message m;
  m.From = {"Grüße, Welt", "sender@example.org"};
  m.To = {"bob@example.org"};
  m.Subject = "Überweisung: Ä – 日本語 " + std::string(300, 's');
  // The text body is handed over already in quoted-printable, so the readers must turn "Hello=20"
  // into "Hello" and a blank, as the expected leaf says.
  m.TextBody = "Hello=20\r\nthere";
  m.Body = "<p>Hello</p>";
  m.BodyContentType = "text/html";
  m.MessageId = "id@example.org";
  std::string binary;
  for (int i = 0; i < 1000; ++i) binary += static_cast<char>((i * 31) % 256);
  m.Attachments.push_back({"report.pdf", "Jahresbericht März.pdf", binary, false, false, "f_abc"});
  // These two have no display name, so the readers are expected to see the plain file name, twice,
  // told apart by the identifiers.
  m.Attachments.push_back({"image.png", "", "first image", true, false, "ii_one"});
  m.Attachments.push_back({"image.png", "", "second image", true, false, "ii_two"});
  // The extension has no known type, which gives application/octet-stream. The 57 bytes fill one
  // Base64 line of 76 characters exactly.
  m.Attachments.push_back({"data.unknownext", "Daten roh.bin", std::string(57, '\x01'), false, false, ""});
  m.Attachments.push_back({"q.unknownext", "a \"quoted\" \\ name", "q", false, false, ""});
  m.Attachments.push_back({"sig", "signature.asc", "-----BEGIN PGP SIGNATURE-----", false, true, ""});

  Parsed want;
  want.from_name = "Grüße, Welt";
  want.from_addr = "sender@example.org";
  want.subject = m.Subject;
  // The structure lists containers and parts in the order they open, while the leaves hold only
  // parts with content: ten entries here against eight leaves.
  want.structure = {"multipart/mixed", "multipart/alternative", "text/plain", "text/html", "application/pdf",
                    "image/png", "image/png", "application/octet-stream", "application/octet-stream",
                    "application/pgp-signature"};
  want.leaves = {
      {"text/plain", "", "", "", "Hello \r\nthere"},
      {"text/html", "", "", "", "<p>Hello</p>"},
      {"application/pdf", "Jahresbericht März.pdf", "f_abc", "attachment", binary},
      {"image/png", "image.png", "ii_one", "inline", "first image"},
      {"image/png", "image.png", "ii_two", "inline", "second image"},
      {"application/octet-stream", "Daten roh.bin", "", "attachment", std::string(57, '\x01'), "Daten roh.bin"},
      // The quoted type parameter keeps its quotes and backslash. The name
      // in the disposition is an encoded word inside quotes: Python reads it
      // whole, GMime only up to the quote the name holds.
      {"application/octet-stream", kUnchecked, "", "attachment", "q", "a \"quoted\" \\ name"},
      {"application/pgp-signature", "signature.asc", "", "attachment", "-----BEGIN PGP SIGNATURE-----",
       "signature.asc"},
  };
  ExpectReaders(m.Bytes(), want);
}

TEST(MessageReaders, EncryptedForms) {
  smtp::Message m;
  m.From = {"Jürgen", "j@example.org"};
  m.To = {"bob@example.org"};
  m.Subject = "Geheim";
  m.MessageId = "id@example.org";
  // The ciphertext has bare line feeds, but the expected leaf has CRLF, since rendering the
  // encrypted forms rewrites the line ends.
  m.EncryptedParts = "-----BEGIN PGP MESSAGE-----\n\nwcBMA\n-----END PGP MESSAGE-----\n";
  const std::string pw = "-----BEGIN PGP MESSAGE-----\r\n\r\nPW\r\n-----END PGP MESSAGE-----\r\n";
  m.PasswordAttachment = smtp::Attachment{"password.asc", "password.asc", pw, false, false, "f_pw"};

  Parsed want;
  want.from_name = "Jürgen";
  want.from_addr = "j@example.org";
  want.subject = "Geheim";
  want.structure = {"multipart/encrypted", "application/pgp-encrypted", "application/octet-stream"};
  // The ciphertext leaf ends in one CRLF more than the ciphertext. The rendering writes two before
  // the closing boundary, and MIME counts only the last as part of the boundary.
  want.leaves = {
      {"application/pgp-encrypted", "", "", "", "Version: 1\r\n", ""},
      {"application/octet-stream", "encrypted.asc", "", "attachment",
       "-----BEGIN PGP MESSAGE-----\r\n\r\nwcBMA\r\n-----END PGP MESSAGE-----\r\n\r\n", "encrypted.asc"},
  };
  {
    SCOPED_TRACE("PGP/MIME");
    ExpectReaders(m.EncryptedBytes(), want);
  }
  want.structure.push_back("application/octet-stream");
  // With a password part following, the ciphertext is closed by a single CRLF, so its leaf loses
  // two bytes. The extra CRLF now falls to the password part, which has become the last one.
  want.leaves.back().data.resize(want.leaves.back().data.size() - 2);
  want.leaves.push_back(
      {"application/octet-stream", "password.asc", "f_pw", "attachment", pw + "\r\n", "password.asc"});
  {
    SCOPED_TRACE("password form");
    ExpectReaders(m.SymmetricEncryptedBytes(), want);
  }
}

TEST(MessageReaders, RowsAndLinesTooLongForSmtpAreFoldedOrEncoded) {
  smtp::Message m;
  m.From = {"Sender", "sender@example.org"};
  // Sixty addresses of 22 or 23 characters and their 59 commas make 1429 characters, well over the
  // 998 that a line may hold, so the row has to be folded.
  for (int i = 0; i < 60; ++i) m.To.push_back("recipient" + std::to_string(i) + "@example.org");
  std::string refs;
  for (int i = 0; i < 40; ++i) refs += (i ? " " : "") + std::string("<id") + std::to_string(i) + "@mail.example.org>";
  m.AdditionalHeaders["References"] = refs;
  m.Subject = "Lang: ";
  for (int i = 0; i < 200; ++i) m.Subject += "äöü€ ";
  m.TextBody = "short";
  // The run of 3000 letters cannot go out as one line, which forces quoted-printable for this
  // part. The equals sign must then be escaped, and both readers must give back the exact body.
  m.Body = "<p>" + std::string(3000, 'x') + " = \t</p>\r\n<p>second line ends in a blank </p>";
  m.BodyContentType = "text/html";
  m.MessageId = "id@example.org";
  const std::string out = m.Bytes();
  size_t longest = 0;
  // Measures lines without their CRLF, which is how the limit of 998 is counted. After a last line
  // without a CRLF, start passes the end and the loop stops.
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find("\r\n", start);
    if (end == std::string::npos) end = out.size();
    longest = std::max(longest, end - start);
    start = end + 2;
  }
  EXPECT_LE(longest, 998u);
  EXPECT_NE(out.find("Content-Transfer-Encoding: quoted-printable\r\n\r\n<p>xxx"), std::string::npos);

  Parsed want;
  want.from_name = m.From.Name;
  want.from_addr = "sender@example.org";
  want.subject = m.Subject;
  want.to = m.To;
  want.references = refs;
  want.structure = {"multipart/alternative", "text/plain", "text/html"};
  want.leaves = {{"text/plain", "", "", "", "short"}, {"text/html", "", "", "", m.Body}};
  ExpectReaders(out, want);

  // Rows that fit stay on one line, as the golden renderings show.
  m.To.resize(3);
  m.AdditionalHeaders.clear();
  m.Subject = "short";
  m.From.Name = "Short";
  const std::string short_rows = m.Bytes();
  EXPECT_NE(short_rows.find("\r\nTo: recipient0@example.org,recipient1@example.org,recipient2@example.org\r\n"),
            std::string::npos);
}

}  // namespace
