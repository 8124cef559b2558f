// The one MIME reader: bodies in UTF-8 whatever charset they came in (or
// claimed), parts sorted into inline and attached, and a decrypted message
// split into what is stored.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "support/html_audit/utf8_check.h"
#include "models/reading/envelope.h"
#include "support/kit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that CRLF pairs, NULs and raw 8-bit bytes reach the reader as they are
// on disk. A path that cannot be opened gives an empty string, not an error, so a wrong name shows
// up only in the checks made on the result.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Corpus paths are joined to the source directory, so the tests do not depend on the directory
// they are started from.
const fs::path kCorpora = fs::path(KESTRELLE_SOURCE_DIR) / "tests/corpora";

TEST(ReadEnvelope, EveryTextBodyComesOutAsUtf8) {
  struct Case {
    const char* file;
    // Picks the body under test: HTML when true, Text when false.
    bool html;
    // Substrings looked for in the body. With an empty list, as for charset-latin1.eml, only the
    // checks for a non-empty body and valid UTF-8 apply.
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
    // Fatal, because the value of a failed read says nothing about decoding; the file name tells
    // which case stopped the loop.
    ASSERT_TRUE(env.ok()) << c.file << ": " << env.err.message();
    const std::string& body = c.html ? env.value.HTML : env.value.Text;
    EXPECT_FALSE(body.empty()) << c.file;
    EXPECT_TRUE(fuzz::IsUtf8(body)) << c.file;
    // Looks for fragments, so line ends and surrounding text are free to differ. For
    // broken-utf-8.eml the fragment ends in EF BF BD, which is U+FFFD: a cut character is replaced
    // while the text around it survives.
    for (const std::string& want : c.holds) EXPECT_NE(body.find(want), std::string::npos) << c.file << "\n" << body;
  }
}

// The declared charset is a hint that the bytes can overrule. E9 under iso-8859-1 becomes C3 A9,
// but C3 A9 declared as us-ascii is kept as the UTF-8 it already is.
TEST(TextToUtf8, DecidesByDeclarationThenGuess) {
  struct Case {
    std::string bytes;
    std::string charset;
    // Lets a meta tag name the charset when none is declared. The koi8-r case also shows that the
    // tag stays in the output unchanged, although the text after it is now UTF-8.
    bool html;
    std::string want;
  };
  // The two utf-8 cases mark where the declaration stops counting. "é a\xFF" holds one valid
  // multi-byte character, so the label is believed and FF becomes U+FFFD; the French sentence
  // holds none, so its bytes are read as 8-bit text. Literals such as "\xFF" "b" are split because
  // a hex escape takes in each hex digit that follows it, and b is one.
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

// Goes from well-formed mail to damaged mail: inline and attached parts first, then a raw file
// name, then whole corpus folders, and last a depth limit.
TEST(ReadEnvelope, SortsPartsAndSurvivesBrokenMail) {
  auto inlineImage = models::ReadEnvelope(Slurp(kCorpora / "basic/inline-image.eml"));
  ASSERT_TRUE(inlineImage.ok());
  EXPECT_FALSE(inlineImage.value.HTML.empty());
  ASSERT_EQ(inlineImage.value.Inlines.size(), 1u);
  EXPECT_FALSE(inlineImage.value.Inlines[0].ContentId.empty());
  // The id is given without the angle brackets of the header, the form in which a cid: link in
  // HTML refers to it.
  EXPECT_EQ(inlineImage.value.Inlines[0].ContentId.find('<'), std::string::npos);

  auto attachments = models::ReadEnvelope(Slurp(kCorpora / "basic/attachments.eml"));
  ASSERT_TRUE(attachments.ok());
  // Fatal and placed before the loop, which would otherwise pass without checking anything when
  // the list is empty.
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
  // E9 followed by a full stop is not valid UTF-8, so this passes only if the name was converted.
  // The resulting text is not pinned down.
  EXPECT_TRUE(fuzz::IsUtf8(rawName.value.Attachments[0].FileName)) << rawName.value.Attachments[0].FileName;

  // Whatever the damage, a reader answers and its texts are UTF-8.
  for (const char* folder : {"broken", "basic", "threading", "pgp-mime", "hostile", "html", "charsets"}) {
    // The iterator throws when a folder does not exist, so a renamed corpus folder fails the test
    // and is not skipped.
    for (const auto& entry : fs::directory_iterator(kCorpora / folder)) {
      if (entry.path().extension() != ".eml") continue;
      auto env = models::ReadEnvelope(Slurp(entry.path()));
      // A refused message is an accepted outcome here; only the texts of those that were read are
      // checked.
      if (!env.ok()) continue;
      EXPECT_TRUE(fuzz::IsUtf8(env.value.Text)) << entry.path();
      EXPECT_TRUE(fuzz::IsUtf8(env.value.HTML)) << entry.path();
    }
  }

  // Nesting beyond the cap is not walked.
  models::EnvelopeLimits shallow;
  // Passing the cap is not an error: the read still succeeds, and the message simply yields no
  // text.
  shallow.maxDepth = 4;
  auto deep = models::ReadEnvelope(Slurp(kCorpora / "broken/deep-nesting.eml"), shallow);
  ASSERT_TRUE(deep.ok());
  EXPECT_TRUE(deep.value.Text.empty());
}

// A part's content is the same bytes whether it is seen where it lies in the
// message (no transfer encoding) or decoded: inside a multipart, as the last
// part, and as the whole body of a message that ends without a line end.
TEST(ReadEnvelope, PartContentIsExactWhateverItsEncodingAndPlace) {
  // Each case is tried in three places: first in a multipart, last in a multipart, and as the body
  // of a message without parts.
  struct Case {
    const char* encoding;  // "" for none declared
    std::string body;      // as it is written in the message
    std::string content;   // as it is read
  };
  // The encoded cases by hand: base64 UERGLWJ5dGVz is "PDF-bytes"; in a=3Db=CRLFc the =3D is an
  // equals sign and the = before the line end is a soft break that vanishes, leaving "a=bc". The
  // binary case passes its length of 8, since a string built from the bare literal would end at
  // the NUL and hold only "nul".
  const std::vector<Case> cases = {
      {"", "raw bytes", "raw bytes"},
      {"7bit", "seven bit\r\nline two", "seven bit\r\nline two"},
      {"8bit", "caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},
      {"binary", std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"base64", "UERGLWJ5dGVz", "PDF-bytes"},
      {"quoted-printable", "a=3Db=\r\nc", "a=bc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    // Tests the first character, so an empty encoding leaves the header out altogether and does
    // not write one with no value.
    const std::string cte = *c.encoding ? std::string("Content-Transfer-Encoding: ") + c.encoding + "\r\n" : "";
    const std::string head = "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"f\"\r\n";
    // With last false a text part follows the attachment; with last true a text part comes before
    // it and the closing boundary follows, so both kinds of delimiter end the content once.
    for (const bool last : {false, true}) {
      std::string raw = "From: a@b\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n";
      if (last) raw += "--x\r\nContent-Type: text/plain\r\n\r\nbefore\r\n";
      // The CRLF added after the body belongs to the boundary line that follows, by the MIME
      // rules. The expected content therefore does not include it, and a reader that kept it would
      // fail even the plain "raw bytes" case.
      raw += "--x\r\n" + head + cte + "\r\n" + c.body + "\r\n";
      if (!last) raw += "--x\r\nContent-Type: text/plain\r\n\r\nafter\r\n";
      raw += "--x--\r\n";
      auto env = models::ReadEnvelope(raw);
      ASSERT_TRUE(env.ok());
      // The text part beside it is a body, so it must not be counted as an attachment.
      ASSERT_EQ(env.value.Attachments.size(), 1u);
      EXPECT_EQ(env.value.Attachments[0].Content, c.content) << "last " << last;
    }
    // No CRLF is added after the body here: the content has to run to the very end of the input,
    // with no last byte lost and none added.
    auto whole = models::ReadEnvelope("From: a@b\r\nMIME-Version: 1.0\r\n" + head + cte + "\r\n" + c.body);
    ASSERT_TRUE(whole.ok());
    ASSERT_EQ(whole.value.Attachments.size(), 1u);
    EXPECT_EQ(whole.value.Attachments[0].Content, c.content);
  }
}

// The PDF comes before the inline image, so a result that lists the image first proves that the
// order is by kind and not by place in the message. The text holds angle brackets and a line break
// to make the escaping visible, and the two base64 bodies are "PDF-bytes" and "image".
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

// Follows one decrypted message from its raw text to the stored files: the text turned into an
// HTML page, the order and fields of the parts, then where each file lies and who may read it.
TEST(ExtractNestedMailPartsByEnmime, StoresInlinesThenAttachmentsInThePrivateFolder) {
  kestrelle_test::TempDir dir("reading");
  // The XDG rules ask for a runtime directory open to its owner only, hence mode 0700 before the
  // variable points to it.
  const fs::path runtime = dir.MakeDir("runtime");
  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  models::KtlEmailParts parts;
  const ktl::Error err = models::ExtractNestedMailPartsByEnmime(parts, kDecrypted);
  ::unsetenv("XDG_RUNTIME_DIR");
  // Checked only after the variable is unset. The environment belongs to the whole process, and a
  // fatal failure before that point would leave later tests with this test's folder.
  ASSERT_FALSE(err) << err.message();

  EXPECT_TRUE(parts.HtmlMessage.empty());
  // Plain text is stored as HTML, so its markup characters are escaped and its line break becomes
  // a br tag.
  EXPECT_NE(parts.PlainTextMessage.find("Hello &lt;Bob&gt;<br>second line"), std::string::npos) << parts.PlainTextMessage;
  // A search backwards from position 0 can match only at the start, which makes this a test for a
  // prefix.
  EXPECT_EQ(parts.PlainTextMessage.rfind("<html lang=\"en\">", 0), 0u);
  ASSERT_EQ(parts.Attachments.size(), 2u) << "the signature part is not kept";
  EXPECT_EQ(parts.Attachments[0].FileName, "logo.png");
  EXPECT_EQ(parts.Attachments[0].Inline, 1);
  // Comes from the Content-ID header, <logo@x>, with the brackets taken off.
  EXPECT_EQ(parts.Attachments[0].XAttachmentId, "logo@x");
  EXPECT_EQ(parts.Attachments[1].FileName, "report.pdf");
  EXPECT_EQ(parts.Attachments[1].Inline, 0);
  for (const auto& a : parts.Attachments) {
    // Compares the direct parent, so a file in a subfolder fails as well as one elsewhere.
    EXPECT_EQ(fs::path(a.AttachmentPath).parent_path(), runtime / "Kestrelle" / "decrypted");
    struct stat st {};
    ASSERT_EQ(::stat(a.AttachmentPath.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The file holds the decoded bytes, not the base64 text.
  EXPECT_EQ(Slurp(parts.Attachments[1].AttachmentPath), "PDF-bytes");

  models::KtlEmailParts none;
  // Empty input is reported as an error, not as a message without parts.
  EXPECT_TRUE(models::ExtractNestedMailPartsByEnmime(none, "").Is(ktl::ErrorKind::BadInput));
}

// The check searches the error text and ignores the error kind. A prefix such as "multipart: "
// does not prevent a match, a different letter case does, and an error that is not set never
// counts as retryable.
TEST(EnMimeReadEnvelopeRetry, OnlyTheStalledReadTextMarksTheRetryableFailure) {
  struct Case {
    ktl::Error err;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {ktl::Error(), false},
      {ktl::Error("multipart: multiple Read calls return no data or error"), true},
      {ktl::Error(ktl::ErrorKind::BadInput, "multiple Read calls return no data or error"), true},
      {ktl::Error("multiple read calls return no data or error"), false},  // the text is literal
      {ktl::Error("the message could not be read as MIME"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(models::isReadPartsError(c.err), c.retryable);
  }
  // The reader reads what it is given: a message is never rewritten before a
  // second read, so the bodies are the message's own bytes.
  const std::string raw =
      "Content-Type: text/html; charset=utf-8\r\n\r\n<p><b>  spaced   out</b></p>\r\n";
  // The double and triple spaces, the tags and the final CRLF would show any clean-up of the HTML
  // on the way through.
  auto env = models::EnMimeReadEnvelopeRetry(raw);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env.value.HTML, "<p><b>  spaced   out</b></p>\r\n");
}

// Sends mail and cache files into a temporary folder of the test's own. The settings outlive the
// fixture object, so they are reset after each test.
class ReceivedPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::UpdateSettings([&](base::Settings& s) {
      s.ktl_mail_dir = (dir_ / "mail").string();
      s.AppUserCacheDir = (dir_ / "cache").string();
    });
  }
  void TearDown() override { base::ResetSettings(); }

  // Every file the writes left anywhere under the test folder lies inside the
  // account's folder and is a plain file.
  void ExpectAllInsideAccount() {
    // Resolves links and dots even when the last parts do not exist. Both sides of the comparison
    // get this treatment; otherwise a temporary folder reached through a link would make inner
    // files look foreign.
    const fs::path account = fs::weakly_canonical(dir_ / "mail" / "acct");
    // Starts at the test folder and not at the account, so that a file which left the account but
    // stayed nearby is found too.
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.is_directory()) continue;
      const fs::path p = fs::weakly_canonical(e.path());
      // is_regular_file follows links, so a link to a plain file would pass it; the second test
      // rules that out.
      EXPECT_TRUE(e.is_regular_file() && !e.is_symlink()) << p;
      const auto rel = p.lexically_relative(account);
      // Compares whole path components. A file in a sibling such as "acct2" gives "../acct2/..."
      // and fails, where comparing the strings by prefix would let it through.
      EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << p << " is outside " << account;
    }
  }

  kestrelle_test::TempDir dir_{"received-parts"};
};

TEST_F(ReceivedPartsTest, EveryCorpusMessageIsReadAndWrittenInsideTheAccountFolder) {
  struct Expect {
    // Inline parts count here too: the one attachment of inline-image.eml is its picture.
    size_t attachments;
    bool encrypted, signature;
  };
  // What the protected and attached mail must give; the rest only has to be
  // read and written safely.
  const std::map<std::string, Expect> expected = {
      {"basic/attachments.eml", {3, false, false}},
      {"basic/inline-image.eml", {1, false, false}},
      // The version part ("Version: 1") stays an unnamed attachment.
      {"pgp-mime/encrypted.eml", {1, true, false}},
      {"pgp-mime/signed.eml", {0, false, true}},
  };
  int n = 0;
  // Held as std::string because the name below is built with +, which does not join two character
  // pointers.
  for (const std::string folder : {"basic", "broken", "pgp-mime"}) {
    for (const auto& entry : fs::directory_iterator(kCorpora / folder)) {
      if (entry.path().extension() != ".eml") continue;
      const std::string name = folder + "/" + entry.path().filename().string();
      SCOPED_TRACE(name);
      auto env = models::EnMimeReadEnvelopeRetry(Slurp(entry.path()));
      ASSERT_TRUE(env.ok()) << env.err.message();
      // Gives each message an identifier of its own, corpus1, corpus2 and so on, so files of
      // different messages do not meet in one folder. Directory order is unspecified, so a number
      // is not tied to a certain file.
      const std::string identifier = "corpus" + std::to_string(++n);
      auto parts = models::ProcessEmailParts(env.value, "acct", identifier, "test ");
      ASSERT_TRUE(parts.ok()) << parts.err.message();
      EXPECT_TRUE(fuzz::IsUtf8(parts.value.Text));
      EXPECT_TRUE(fuzz::IsUtf8(parts.value.Html));
      if (auto it = expected.find(name); it != expected.end()) {
        EXPECT_EQ(parts.value.Attachments.size(), it->second.attachments);
        EXPECT_EQ(!parts.value.EncryptedPath.empty(), it->second.encrypted);
        EXPECT_EQ(!parts.value.SignaturePath.empty(), it->second.signature);
      }
      // A reported path has to lead to a file that was really written.
      for (const auto& a : parts.value.Attachments) EXPECT_TRUE(fs::is_regular_file(a.AttachmentPath)) << a.FileName;
    }
  }
  ExpectAllInsideAccount();
}

TEST_F(ReceivedPartsTest, HostilePartNamesStayInsideTheAccountFolder) {
  // Covers climbing with either slash, an absolute path, names made of dots or nothing, a trailing
  // slash, a line break that would start a header, and climbing hidden in percent signs or in an
  // encoded word, which decodes to "../../q.txt". The last name has 404 bytes, above the 255 that
  // common Linux file systems allow.
  const std::vector<std::string> names = {
      "../../../escape.txt", "/etc/passwd",  "..\\..\\win.ini", "a/../../b.txt", "..",
      ".",                   "",             "dir/",                "x\r\nContent-Type: text/html",
      "=?utf-8?q?=2E=2E=2F=2E=2E=2Fq.txt?=", "%2e%2e%2fpct.txt", std::string(400, 'n') + ".pdf",
  };
  std::string raw =
      "Message-ID: <hostile@x>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n";
  for (const auto& name : names) {
    std::string quoted;
    // Inside a quoted header value a quote or backslash needs a backslash before it, so that
    // "..\..\win.ini" arrives with its own backslashes. Other characters, CR and LF included, are
    // written raw.
    for (char c : name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    raw += "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" +
           quoted + "\"\r\n\r\npayload\r\n";
  }
  raw += "--b--\r\n";
  auto env = models::EnMimeReadEnvelopeRetry(raw);
  ASSERT_TRUE(env.ok());
  auto parts = models::ProcessEmailParts(env.value, "acct", "hostile", "test ");
  ASSERT_TRUE(parts.ok()) << parts.err.message();
  // A bad name may change what the file is called, but it does not cost the user the attachment:
  // even the empty name yields one.
  EXPECT_EQ(parts.value.Attachments.size(), names.size());
  for (const auto& a : parts.value.Attachments) {
    SCOPED_TRACE(a.FileName);
    // Equality with the direct parent means that a slash in a name creates no subfolder either.
    EXPECT_EQ(fs::path(a.AttachmentPath).parent_path(), dir_ / "mail" / "acct" / "attachment" / "hostile");
  }
  ExpectAllInsideAccount();
  EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "mail" / "b.txt"));
}

}  // namespace
