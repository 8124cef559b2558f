/*
 * Checks the MIME entity that lib::EncryptMessage builds and the signature that lib::SignMessage
 * makes. The first tests compare raw text, the next read it back through GMime, and the last use
 * gpg as the other side. EncryptMessage returns plain text here; encrypting it is a separate
 * ktlpgp::EncryptString call. The boundary changes with each call, so tests take it from the text
 * with BoundaryOf and build their expectations around it. The gpg tests share one imported key in
 * static fixture members.
 */
#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <botan/base64.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/logs.h"
#include "ktlpgp/ktlpgp.h"
#include "lib/pgp_mime.h"
#include "support/kit/gpg.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"

namespace {

namespace fs = std::filesystem;

// The base64 of 57 bytes of 'x': each xxx becomes eHh4, and 19 such groups fill one full line of
// encoded attachment data.
const std::string kX19 = "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4";  // 76 chars

// Matches the parameter with its quotes, semicolon and line break, so a change in that spelling
// fails here. Without a match it records a failure, lets the test go on and returns an empty
// string.
std::string BoundaryOf(const std::string& entity) {
  std::smatch m;
  static const std::regex re("boundary=\"([0-9A-Xa-x]{33})\";\r\n");
  EXPECT_TRUE(std::regex_search(entity, m, re)) << entity.substr(0, 200);
  return m.size() > 1 ? m[1].str() : std::string();
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Moves on by one character, not by the length of the match, so overlapping matches count too. Two
// delimiter lines that share a line break, as around an empty part, count as two.
size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

using kestrelle_test::ReadFile;

// ---- the entity as written ----

TEST(PgpMimeEntity, HtmlBodyWithoutAttachmentsExactly) {
  smtp::Message m;
  m.Body = "<p>Hello <b>there</b></p>";
  m.BodyContentType = "text/html";
  const std::string entity = lib::EncryptMessage(m);
  const std::string b = BoundaryOf(entity);
  // The header block ends at the first empty line; the line break after that belongs to the first
  // delimiter. Behind the body, one line break comes from the part and one belongs to the close
  // delimiter. The whole text is compared, so spacing and header order matter.
  EXPECT_EQ(entity,
            "Version: GnuPG v1\r\n"
            "Content-Type: multipart/alternative;boundary=\"" + b + "\";\r\n"
            "charset: UTF-8\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n\r\n"
            "--" + b + "\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "\r\n"
            "<p>Hello <b>there</b></p>\r\n"
            "\r\n"
            "--" + b + "--\r\n");
}

TEST(PgpMimeEntity, AttachmentParts) {
  struct Case {
    const char* name;
    smtp::Attachment attachment;
    std::string want_part;  // from after the first delimiter to the close delimiter
  };
  // The first name picks the media type and the second is the one shown: logo.PNG gives image/png
  // in spite of its capitals. Encoded data is broken after each full 76 characters, so 114 bytes
  // give 152 characters in two lines that both end in a line break, while shorter data has none.
  // The evil name has an explicit length because a plain literal would stop at the NUL in its
  // middle.
  const std::vector<Case> cases = {
      {"pdf file",
       {"report.pdf", "Report Q3.pdf", "%PDF-1.4 tiny", false, false, ""},
       "Content-Type: application/pdf\r\n"
       "Content-Transfer-Encoding: base64\r\n"
       "Content-Disposition: attachment; filename=\"=?UTF-8?B?UmVwb3J0IFEzLnBkZg==?=\"\r\n"
       "filename: Report Q3.pdf\r\n"
       "name: Report Q3.pdf\r\n"
       "\r\n"
       "JVBERi0xLjQgdGlueQ=="},
      {"inline image with an identifier",
       {"logo.PNG", "Grüße.png", "PNGDATA", true, false, "ii_abc_def"},
       "Content-Type: image/png\r\n"
       "Content-Transfer-Encoding: base64\r\n"
       "X-Attachment-Id: ii_abc_def\r\n"
       "Content-ID: <ii_abc_def>\r\n"
       "Content-Disposition: inline; filename=\"=?UTF-8?B?R3LDvMOfZS5wbmc=?=\"\r\n"
       "filename: Grüße.png\r\n"
       "name: Grüße.png\r\n"
       "\r\n"
       "UE5HREFUQQ=="},
      {"file with an identifier gets no Content-ID",
       {"notes.txt", "notes", "PNGDATA", false, false, "f_123456789"},
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Content-Transfer-Encoding: base64\r\n"
       "X-Attachment-Id: f_123456789\r\n"
       "Content-Disposition: attachment; filename=\"=?UTF-8?B?bm90ZXM=?=\"\r\n"
       "filename: notes\r\n"
       "name: notes\r\n"
       "\r\n"
       "UE5HREFUQQ=="},
      {"unknown extension, data of exactly two lines",
       {"data.bin", "data.bin", std::string(114, 'x'), false, false, ""},
       "Content-Type: application/octet-stream\r\n"
       "Content-Transfer-Encoding: base64\r\n"
       "Content-Disposition: attachment; filename=\"=?UTF-8?B?ZGF0YS5iaW4=?=\"\r\n"
       "filename: data.bin\r\n"
       "name: data.bin\r\n"
       "\r\n" +
           kX19 + "\r\n" + kX19 + "\r\n"},
      {"no data",
       {"empty", "data.bin", "", false, false, ""},
       "Content-Type: application/octet-stream\r\n"
       "Content-Transfer-Encoding: base64\r\n"
       "Content-Disposition: attachment; filename=\"=?UTF-8?B?ZGF0YS5iaW4=?=\"\r\n"
       "filename: data.bin\r\n"
       "name: data.bin\r\n"
       "\r\n"},
      {"line breaks and NUL cannot start new headers",
       {"x.pdf", std::string("evil\r\nBcc: x@y\0.pdf", 20), "PNGDATA", true, false, "id\r\nX-Injected: 1"},
       "Content-Type: application/pdf\r\n"
       "Content-Transfer-Encoding: base64\r\n"
       "X-Attachment-Id: idX-Injected: 1\r\n"
       "Content-ID: <idX-Injected: 1>\r\n"
       "Content-Disposition: inline; filename=\"=?UTF-8?B?ZXZpbEJjYzogeEB5LnBkZg==?=\"\r\n"
       "filename: evilBcc: x@y.pdf\r\n"
       "name: evilBcc: x@y.pdf\r\n"
       "\r\n"
       "UE5HREFUQQ=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    smtp::Message m;
    m.Body = "body";
    m.BodyContentType = "text/html";
    m.Attachments.push_back(c.attachment);
    const std::string entity = lib::EncryptMessage(m);
    const std::string b = BoundaryOf(entity);
    // With an attachment the body is followed by three line breaks, not the two of a message
    // without one; the last belongs to the delimiter.
    const std::string head = "--" + b + "\r\n"
                             "Content-Type: text/html; charset=utf-8\r\n\r\n"
                             "body\r\n"
                             "\r\n\r\n"
                             "--" + b + "\r\n";
    const size_t at = entity.find(head);
    ASSERT_NE(at, std::string::npos) << entity;
    // The comparison runs to the end of the entity, so it also proves that nothing follows the
    // close delimiter.
    EXPECT_EQ(entity.substr(at + head.size()), c.want_part + "\r\n--" + b + "--\r\n");
  }
}

// A line break in the content type would let the value open a header of its own. The break is
// removed and the rest kept, so both pieces run together in one line.
TEST(PgpMimeEntity, HeaderValuesOfTheBodyPartCannotBreakLines) {
  smtp::Message m;
  m.Body = "b";
  m.BodyContentType = "text/html\r\nBcc: someone@example.com";
  const std::string entity = lib::EncryptMessage(m);
  EXPECT_NE(entity.find("Content-Type: text/htmlBcc: someone@example.com; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(entity.find("\r\nBcc:"), std::string::npos);
}

// Once both boundaries are replaced by the same letter the texts must be equal, so nothing else
// may differ between two calls with the same message.
TEST(PgpMimeEntity, EachCallDrawsANewBoundary) {
  for (int attachments : {0, 1}) {
    SCOPED_TRACE(attachments);
    smtp::Message m;
    m.Body = "same";
    m.BodyContentType = "text/html";
    if (attachments) m.Attachments.push_back({"a.txt", "a.txt", "content", false, false, ""});
    const std::string first = lib::EncryptMessage(m);
    const std::string second = lib::EncryptMessage(m);
    const std::string b1 = BoundaryOf(first);
    const std::string b2 = BoundaryOf(second);
    EXPECT_NE(b1, b2);
    EXPECT_EQ(ReplaceAll(first, b1, "B"), ReplaceAll(second, b2, "B"));
  }
}

// ---- the entity as a MIME reader sees it ----

struct GObjectDeleter {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

struct ParsedPart {
  std::string mime_type;
  std::string charset;
  std::string filename;
  std::string disposition;
  std::string content_id;
  std::string x_attachment_id;
  std::string content;  // decoded
};

struct ParsedEntity {
  std::string mime_type;
  std::string boundary;
  std::vector<ParsedPart> parts;
};

std::string Str(const char* s) { return s ? s : ""; }

// Reads one level deep: children of a nested multipart are not visited. Text that does not parse
// gives an empty result, and a missing header looks like an empty one. Parts and content types
// belong to the root and must not be released here.
ParsedEntity ParseWithGMime(const std::string& text) {
  static const bool initialised = [] {
    g_mime_init();
    return true;
  }();
  (void)initialised;
  ParsedEntity out;
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeObject> root(g_mime_parser_construct_part(parser.get(), nullptr));
  if (!root) return out;
  GMimeContentType* ct = g_mime_object_get_content_type(root.get());
  // The caller owns this string, unlike the parameter values and headers below, so it is copied
  // and freed.
  char* type = g_mime_content_type_get_mime_type(ct);
  out.mime_type = Str(type);
  g_free(type);
  out.boundary = Str(g_mime_content_type_get_parameter(ct, "boundary"));
  if (!GMIME_IS_MULTIPART(root.get())) return out;
  GMimeMultipart* multipart = GMIME_MULTIPART(root.get());
  for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
    GMimeObject* obj = g_mime_multipart_get_part(multipart, i);
    ParsedPart p;
    GMimeContentType* pct = g_mime_object_get_content_type(obj);
    char* ptype = g_mime_content_type_get_mime_type(pct);
    p.mime_type = Str(ptype);
    g_free(ptype);
    p.charset = Str(g_mime_content_type_get_parameter(pct, "charset"));
    p.disposition = Str(g_mime_object_get_disposition(obj));
    p.content_id = Str(g_mime_object_get_content_id(obj));
    p.x_attachment_id = Str(g_mime_object_get_header(obj, "X-Attachment-Id"));
    if (GMIME_IS_PART(obj)) {
      GMimePart* part = GMIME_PART(obj);
      p.filename = Str(g_mime_part_get_filename(part));
      GPtr<GMimeStream> mem(g_mime_stream_mem_new());
      g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(part), mem.get());
      // The array belongs to the memory stream, so its bytes are copied before the stream goes out
      // of scope, with their length because they may hold NUL.
      GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
      p.content.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    }
    out.parts.push_back(p);
  }
  return out;
}

smtp::Message TwoAttachmentMessage() {
  smtp::Message m;
  m.Body = "<p>See the two files.</p>";
  m.BodyContentType = "text/html";
  std::string binary;
  // 300 bytes hold each byte value at least once, NUL and line breaks included, and then 0 to 43
  // again. Their base64 has 400 characters, which fill five lines of 76 and leave 20 for a sixth.
  for (int i = 0; i < 300; ++i) binary += static_cast<char>(i % 256);
  m.Attachments.push_back({"report.pdf", "Quarterly report.pdf", binary, false, false, "f_abcdefghi"});
  m.Attachments.push_back({"logo.png", "Grüße.png", "PNGDATA", true, false, "ii_123456789_abcdefghijklmnop"});
  return m;
}

void ExpectTwoAttachmentTree(const std::string& entity, const smtp::Message& m) {
  const std::string b = BoundaryOf(entity);
  EXPECT_EQ(Count(entity, "\r\n--" + b + "\r\n"), 3u) << "one delimiter per part, no empty part between";
  EXPECT_EQ(Count(entity, "--" + b + "--"), 1u);

  ParsedEntity parsed = ParseWithGMime(entity);
  EXPECT_EQ(parsed.mime_type, "multipart/alternative");
  EXPECT_EQ(parsed.boundary, b);
  ASSERT_EQ(parsed.parts.size(), 3u);

  EXPECT_EQ(parsed.parts[0].mime_type, "text/html");
  EXPECT_EQ(parsed.parts[0].charset, "utf-8");
  // Tests that the content starts with the body. The next line allows only line breaks behind it:
  // of the three written after the body, the parser gives one to the delimiter and leaves two in
  // the content.
  EXPECT_EQ(parsed.parts[0].content.rfind(m.Body, 0), 0u);
  EXPECT_EQ(parsed.parts[0].content.find_first_not_of("\r\n", m.Body.size()), std::string::npos);

  for (size_t i = 1; i < 3; ++i) {
    const ParsedPart& p = parsed.parts[i];
    SCOPED_TRACE(p.filename);
    const smtp::Attachment* a = nullptr;
    for (const auto& att : m.Attachments) {
      if (att.DisplayName == p.filename) a = &att;
    }
    ASSERT_NE(a, nullptr) << "the encoded file name reads back as the display name";
    EXPECT_EQ(p.content, a->Data);
    EXPECT_EQ(p.x_attachment_id, a->XAttachmentId);
    EXPECT_EQ(p.disposition, a->Inline ? "inline" : "attachment");
    // GMime returns the identifier without its angle brackets. Only the inline attachment has a
    // Content-ID.
    EXPECT_EQ(p.content_id, a->Inline ? a->XAttachmentId : "");
    EXPECT_EQ(p.mime_type, a->Filename == "report.pdf" ? "application/pdf" : "image/png");
  }
}

TEST(PgpMimeEntity, TwoAttachmentsParseIntoThreeParts) {
  const smtp::Message m = TwoAttachmentMessage();
  ExpectTwoAttachmentTree(lib::EncryptMessage(m), m);
}

// Part 0 is the body, so attachments start at 1. Sorting by name would move z.png to the end, and
// keying by name would lose one of the two image.png files.
TEST(PgpMimeEntity, AttachmentsKeepTheOrderAddedAndShareABaseName) {
  smtp::Message m;
  m.Body = "b";
  m.BodyContentType = "text/html";
  m.Attachments.push_back({"z.png", "z.png", "Z", false, false, "f_z"});
  m.Attachments.push_back({"image.png", "image.png", "FIRST", true, false, "ii_1"});
  m.Attachments.push_back({"image.png", "image.png", "SECOND", true, false, "ii_2"});
  const ParsedEntity parsed = ParseWithGMime(lib::EncryptMessage(m));
  ASSERT_EQ(parsed.parts.size(), 4u);
  EXPECT_EQ(parsed.parts[1].content, "Z");
  EXPECT_EQ(parsed.parts[2].content, "FIRST");
  EXPECT_EQ(parsed.parts[2].content_id, "ii_1");
  EXPECT_EQ(parsed.parts[3].content, "SECOND");
  EXPECT_EQ(parsed.parts[3].content_id, "ii_2");
}

// ---- interoperability with gpg ----

// gpg holds the checked-in test key (tests/ktlpgp/data: Ed25519 signing,
// Curve25519 encryption), imported rather than generated on every run.
class WithGpg : public ::testing::Test {
 protected:
  // Runs once for the suite. The result of the import is only stored here; SetUp turns a failed
  // one into a failure of each test before its body runs.
  static void SetUpTestSuite() {
    folder_ = std::make_unique<kestrelle_test::TempDir>("pgpmime");
    gpg_ = std::make_unique<kestrelle_test::Gpg>();
    const fs::path data = fs::path(KESTRELLE_SOURCE_DIR) / "tests" / "ktlpgp" / "data";
    public_key_ = ReadFile(data / "gee.pub.asc");
    private_key_ = ReadFile(data / "gee.sec.asc");
    setup_ok_ = gpg_->Import(private_key_, kPassphrase) == 0;
  }
  static void TearDownTestSuite() {
    gpg_.reset();
    folder_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(setup_ok_) << "gpg could not import the test key";
    ASSERT_FALSE(public_key_.empty());
    ASSERT_FALSE(private_key_.empty());
  }

  // The JSON array has one entry, the base64 of the whole armored key text. Base64 has no quotes,
  // backslashes or line breaks here, so the entry needs no escaping.
  static std::string PublicKeyList() {
    const std::string b64 =
        Botan::base64_encode(reinterpret_cast<const uint8_t*>(public_key_.data()), public_key_.size());
    return "[\"" + b64 + "\"]";
  }

  static constexpr const char* kPassphrase = "gee passphrase";
  static inline std::unique_ptr<kestrelle_test::TempDir> folder_;
  static inline std::unique_ptr<kestrelle_test::Gpg> gpg_;
  static inline bool setup_ok_ = false;
  static inline std::string public_key_;
  static inline std::string private_key_;
};

TEST_F(WithGpg, EncryptedEntityDecryptsToTheExpectedMime) {
  const smtp::Message m = TwoAttachmentMessage();
  const std::string entity = lib::EncryptMessage(m);
  auto encrypted = ktlpgp::EncryptString(entity, PublicKeyList());
  ASSERT_FALSE(encrypted.err) << encrypted.err.message();
  const auto opened = gpg_->Decrypt(encrypted.value.Message, kPassphrase);
  ASSERT_EQ(opened.Status, 0) << opened.StatusLines;
  const std::string& decrypted = opened.Plain;
  EXPECT_EQ(decrypted, entity);
  ExpectTwoAttachmentTree(decrypted, m);
}

TEST_F(WithGpg, SignatureVerifiesOverTheCanonicalBody) {
  const fs::path log_dir = folder_->path() / "log";
  ASSERT_FALSE(base::logs::OpenFile(log_dir.string(), {.midnightTimer = false}));
  // Has bare line feeds, and blanks at the end of the first and third lines, so the canonical form
  // differs from it in both respects.
  const std::string body = "first line  \nsecond line\n-- \nsecret body words\n";
  auto signature = lib::SignMessage(body, private_key_, kPassphrase);
  auto wrong = lib::SignMessage(body, private_key_, "not the passphrase");
  // Closed before the first fatal check, so a failure cannot leave the log open for later tests,
  // and before the file is read below.
  base::logs::Close();
  ASSERT_FALSE(signature.err) << signature.err.message();
  EXPECT_EQ(signature.value.rfind("-----BEGIN PGP SIGNATURE-----", 0), 0u);
  EXPECT_EQ(wrong.err.message(), "Your passphrase might be wrong");

  struct Case {
    const char* name;
    std::string signed_bytes;
    bool verifies;
  };
  // Both cases use the same signature. The changed word shows that gpg notices a difference, so
  // the first case pins down the exact signed bytes.
  const std::vector<Case> cases = {
      {"canonical form: CRLF, no trailing blanks", "first line\r\nsecond line\r\n--\r\nsecret body words\r\n", true},
      {"a changed word", "first line\r\nsecond line\r\n--\r\nsecret body wordz\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verified = gpg_->Verify(signature.value, c.signed_bytes);
    EXPECT_EQ(verified.Status == 0, c.verifies) << verified.Errors;
  }

  const std::string log = ReadFile(log_dir / base::logs::kLogFileName);
  EXPECT_EQ(Count(log, "SignMessage.Exec"), 2u);
  // The logged length is that of the body as passed in, 47 bytes, not the 48 of its canonical
  // form.
  EXPECT_EQ(Count(log, "len(rawMessageBody) " + std::to_string(body.size())), 2u);
  EXPECT_EQ(Count(log, "SignMessage successful."), 1u) << "only the call that signed";
  EXPECT_EQ(log.find("secret body words"), std::string::npos);
  EXPECT_EQ(log.find(kPassphrase), std::string::npos);
  EXPECT_EQ(log.find("not the passphrase"), std::string::npos);
}

}  // namespace
