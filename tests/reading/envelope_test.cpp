// The one MIME reader: bodies in UTF-8 whatever charset they came in (or
// claimed), parts sorted into inline and attached, and a decrypted message
// split into what is stored.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/html_audit/utf8_check.h"
#include "models/reading/envelope.h"
#include "support/kit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const fs::path kCorpora = fs::path(KESTRELLE_SOURCE_DIR) / "tests/corpora";

TEST(ReadEnvelope, EveryTextBodyComesOutAsUtf8) {
  struct Case {
    const char* file;
    bool html;
    std::vector<std::string> holds;
  };
  const std::vector<Case> cases = {
      {"charsets/iso-8859-2.eml", false, {"Zażółć gęślą jaźń"}},
      {"charsets/windows-1252-as-us-ascii.eml", false, {"\u201cSmart quotes\u201d", "euro sign \u20ac", "café crème brûlée"}},
      {"charsets/shift-jis-undeclared.eml", false, {"こんにちは、世界。", "東京"}},
      {"charsets/broken-utf-8.eml", false, {"Good: café.", "Cut: caf\xEF\xBF\xBD", "End."}},
      {"charsets/html-meta-charset.eml", true, {"<p>Zażółć gęślą jaźń"}},
      {"charsets/unknown-charset.eml", false, {"Grüße aus Köln"}},
      {"basic/charset-latin1.eml", false, {}},
      {"basic/charsets.eml", false, {"Привет"}},
  };
  for (const Case& c : cases) {
    auto env = models::ReadEnvelope(Slurp(kCorpora / c.file));
    ASSERT_TRUE(env.ok()) << c.file << ": " << env.err.message();
    const std::string& body = c.html ? env.value.HTML : env.value.Text;
    EXPECT_FALSE(body.empty()) << c.file;
    EXPECT_TRUE(fuzz::IsUtf8(body)) << c.file;
    for (const std::string& want : c.holds) EXPECT_NE(body.find(want), std::string::npos) << c.file << "\n" << body;
  }
}

TEST(TextToUtf8, DecidesByDeclarationThenGuess) {
  struct Case {
    std::string bytes;
    std::string charset;
    bool html;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain ascii", "", false, "plain ascii"},
      {"caf\xE9", "iso-8859-1", false, "café"},
      {"caf\xE9", "latin1", false, "café"},  // an alias
      {"caf\xC3\xA9", "", false, "café"},    // undeclared UTF-8 stays
      {"caf\xC3\xA9", "us-ascii", false, "café"},
      {"\x1B$B$3$s$K$A$O\x1B(B", "iso-2022-jp", false, "こんにちは"},
      {"\xC3\xA9 a\xFF" "b", "utf-8", false, "é a\xEF\xBF\xBD" "b"},
      {"caf\xC3\xA9 a\xFF" "b", "", false, "café a\xEF\xBF\xBD" "b"},
      // Declared UTF-8 without one UTF-8 character: mislabelled 8-bit text.
      {"Ce caf\xE9 cr\xE8me est tr\xE8s bon, la cr\xE8me br\xFBl\xE9" "e aussi.", "utf-8", false,
       "Ce café crème est très bon, la crème brûlée aussi."},
      {"<meta charset=\"koi8-r\"><p>\xF0\xD2\xC9\xD7\xC5\xD4", "", true, "<meta charset=\"koi8-r\"><p>Привет"},
  };
  for (const Case& c : cases) {
    const std::string got = models::TextToUtf8(c.bytes, c.charset, c.html);
    EXPECT_EQ(got, c.want) << c.charset;
    EXPECT_TRUE(fuzz::IsUtf8(got));
  }
}

TEST(ReadEnvelope, SortsPartsAndSurvivesBrokenMail) {
  auto inlineImage = models::ReadEnvelope(Slurp(kCorpora / "basic/inline-image.eml"));
  ASSERT_TRUE(inlineImage.ok());
  EXPECT_FALSE(inlineImage.value.HTML.empty());
  ASSERT_EQ(inlineImage.value.Inlines.size(), 1u);
  EXPECT_FALSE(inlineImage.value.Inlines[0].ContentId.empty());
  EXPECT_EQ(inlineImage.value.Inlines[0].ContentId.find('<'), std::string::npos);

  auto attachments = models::ReadEnvelope(Slurp(kCorpora / "basic/attachments.eml"));
  ASSERT_TRUE(attachments.ok());
  ASSERT_GE(attachments.value.Attachments.size(), 2u);
  for (const auto& a : attachments.value.Attachments) {
    EXPECT_FALSE(a.FileName.empty());
    EXPECT_TRUE(fuzz::IsUtf8(a.FileName)) << a.FileName;
    EXPECT_FALSE(a.Content.empty());
  }

  // A raw 8-bit file name comes out as UTF-8.
  auto rawName = models::ReadEnvelope(
      "From: a@b\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n"
      "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"caf\xE9.pdf\"\r\n\r\n"
      "PDF\r\n--x--\r\n");
  ASSERT_TRUE(rawName.ok());
  ASSERT_EQ(rawName.value.Attachments.size(), 1u);
  EXPECT_TRUE(fuzz::IsUtf8(rawName.value.Attachments[0].FileName)) << rawName.value.Attachments[0].FileName;

  // Whatever the damage, a reader answers and its texts are UTF-8.
  for (const char* folder : {"broken", "basic", "threading", "pgp-mime", "hostile", "html", "charsets"}) {
    for (const auto& entry : fs::directory_iterator(kCorpora / folder)) {
      if (entry.path().extension() != ".eml") continue;
      auto env = models::ReadEnvelope(Slurp(entry.path()));
      if (!env.ok()) continue;
      EXPECT_TRUE(fuzz::IsUtf8(env.value.Text)) << entry.path();
      EXPECT_TRUE(fuzz::IsUtf8(env.value.HTML)) << entry.path();
    }
  }

  // Nesting beyond the cap is not walked.
  models::EnvelopeLimits shallow;
  shallow.maxDepth = 4;
  auto deep = models::ReadEnvelope(Slurp(kCorpora / "broken/deep-nesting.eml"), shallow);
  ASSERT_TRUE(deep.ok());
  EXPECT_TRUE(deep.value.Text.empty());
}

const char kDecrypted[] =
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
    "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello <Bob>\r\nsecond line\r\n"
    "--b1\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\nContent-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nUERGLWJ5dGVz\r\n"
    "--b1\r\nContent-Type: image/png\r\nContent-Disposition: inline; filename=\"logo.png\"\r\nContent-ID: <logo@x>\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\naW1hZ2U=\r\n"
    "--b1\r\nContent-Type: application/pgp-signature; name=\"OpenPGP_signature\"\r\n"
    "Content-Disposition: attachment; filename=\"OpenPGP_signature\"\r\n\r\n-----BEGIN PGP SIGNATURE-----\r\n"
    "--b1--\r\n";

TEST(ExtractNestedMailPartsByEnmime, StoresInlinesThenAttachmentsInThePrivateFolder) {
  kestrelle_test::TempDir dir("reading");
  const fs::path runtime = dir.MakeDir("runtime");
  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  models::KtlEmailParts parts;
  const ktl::Error err = models::ExtractNestedMailPartsByEnmime(parts, kDecrypted);
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_FALSE(err) << err.message();

  EXPECT_TRUE(parts.HtmlMessage.empty());
  EXPECT_NE(parts.PlainTextMessage.find("Hello &lt;Bob&gt;<br>second line"), std::string::npos) << parts.PlainTextMessage;
  EXPECT_EQ(parts.PlainTextMessage.rfind("<html lang=\"en\">", 0), 0u);
  ASSERT_EQ(parts.Attachments.size(), 2u) << "the signature part is not kept";
  EXPECT_EQ(parts.Attachments[0].FileName, "logo.png");
  EXPECT_EQ(parts.Attachments[0].Inline, 1);
  EXPECT_EQ(parts.Attachments[0].XAttachmentId, "logo@x");
  EXPECT_EQ(parts.Attachments[1].FileName, "report.pdf");
  EXPECT_EQ(parts.Attachments[1].Inline, 0);
  for (const auto& a : parts.Attachments) {
    EXPECT_EQ(fs::path(a.AttachmentPath).parent_path(), runtime / "Kestrelle" / "decrypted");
    struct stat st {};
    ASSERT_EQ(::stat(a.AttachmentPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(Slurp(parts.Attachments[1].AttachmentPath), "PDF-bytes");

  models::KtlEmailParts none;
  EXPECT_TRUE(models::ExtractNestedMailPartsByEnmime(none, "").Is(ktl::ErrorKind::BadInput));
}

}  // namespace
