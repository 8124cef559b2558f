// The re-check of a signed message over the forms its signed text may have
// taken, and the quoted-printable form it is checked in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ktlpgp/ktlpgp.h"
#include "models/keys/mail_verify.h"
#include "smtp/message.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps CR LF as stored, which matters for signed bytes. A file that cannot be opened
// gives an empty string and no error here.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const fs::path kKeys = fs::path(KESTRELLE_SOURCE_DIR) / "tests/corpora/pgp-mime/keys";

TEST(QuotedPrintable, WritesTheSignedBytes) {
  struct Case {
    std::string in;
    std::string any;   // bare CR a line end
    std::string crlf;  // the composer's form
  };
  // An encoded line holds at most 76 characters, the "=" of a soft break included: 80 letters
  // become 75 and "=", then 5. After 74 letters, "=3D" would end at column 77, so it moves down.
  // Blanks are encoded only before a line end or the end of the text. In "a \rb" the blank becomes
  // =20 when the bare CR ends the line, but stays when the CR itself is written as =0D. A bare LF
  // ends a line in both forms.
  const std::vector<Case> cases = {
      {"a=b", "a=3Db", "a=3Db"},
      {"x \r\ny\t\nz ", "x=20\r\ny=09\r\nz=20", "x=20\r\ny=09\r\nz=20"},
      {"a\rb", "a\r\nb", "a=0Db"},
      {"a \rb", "a=20\r\nb", "a =0Db"},
      {"caf\xC3\xA9", "caf=C3=A9", "caf=C3=A9"},
      {std::string(80, 'a'), std::string(75, 'a') + "=\r\n" + std::string(5, 'a'),
       std::string(75, 'a') + "=\r\n" + std::string(5, 'a')},
      // An encoded byte is never split: it moves whole to the next line.
      {std::string(74, 'a') + "=", std::string(74, 'a') + "=\r\n=3D", std::string(74, 'a') + "=\r\n=3D"},
      {"\n\n", "\r\n\r\n", "\r\n\r\n"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(smtp::QuotedPrintable(c.in, smtp::QpBreaks::AnyLineEnd), c.any) << c.in;
    // Without the second argument the composer's form is used, so this call also pins the default.
    EXPECT_EQ(smtp::QuotedPrintable(c.in), c.crlf) << c.in;
  }
}

class RetryVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    alicePub_ = Slurp(kKeys / "alice.pub.asc");
    aliceSec_ = Slurp(kKeys / "alice.sec.asc");
    bobSec_ = Slurp(kKeys / "bob.sec.asc");
  }
  // The signature comes back apart from the text, so a case can pair it with a different text.
  // `bob` signs with a key that does not match alicePub_.
  std::string Sign(const std::string& text, bool bob = false) {
    auto sig = bob ? ktlpgp::SignMessage(bobSec_, "bob corpus passphrase", text)
                   : ktlpgp::SignMessage(aliceSec_, "alice corpus passphrase", text);
    EXPECT_TRUE(sig.ok()) << sig.err.message();
    return sig.value;
  }
  // Stands in for the key service and counts its calls. An empty key gives an error, and `retry`
  // is passed on unchanged. The address is ignored, so cases may give any. The function holds
  // `this` and must not outlive the fixture.
  models::SenderKeyLookup Lookup(const std::string& key, bool retry) {
    return [this, key, retry](const std::string&) {
      ++lookups_;
      return models::PublicKeyLookup{key.empty() ? ktl::Error("x") : ktl::Error(), key, retry};
    };
  }
  std::string alicePub_, aliceSec_, bobSec_;
  // Adds up over calls, so a case sets it to 0 before each count it checks.
  int lookups_ = 0;
};

TEST_F(RetryVerify, EachFormVerifiesInItsAttempt) {
  const std::string raw = "\r\n\r\nPrice: 10 \xE2\x82\xAC = fair\r\nline with trailing blank \r\n";
  // Drops the two leading CR LF pairs (4 bytes) and the last one (2 bytes), hence size minus 6.
  // The blank before that last line end stays.
  std::string trimmed = raw.substr(4, raw.size() - 6);
  struct Case {
    const char* form;
    std::string signedText;
    int attempts;
  };
  // The text is chosen so that the four forms differ: the euro sign and "=" change under
  // quoted-printable, the outer line ends under trimming. A signature over one form therefore
  // fails on the others.
  const std::vector<Case> cases = {
      {"raw", raw, 1},
      {"quoted-printable", smtp::QuotedPrintable(raw, smtp::QpBreaks::AnyLineEnd), 2},
      {"trimmed", trimmed, 3},
      {"trimmed quoted-printable", smtp::QuotedPrintable(trimmed, smtp::QpBreaks::AnyLineEnd), 4},
  };
  for (const Case& c : cases) {
    lookups_ = 0;
    const auto out = models::RetryVerifySignedMessage(Lookup(alicePub_, false), raw, Sign(c.signedText), "alice@example.org");
    EXPECT_TRUE(out.verified) << c.form;
    EXPECT_FALSE(out.retry) << c.form;
    // The key is looked up once per attempt and the attempts stop at the first match, so the count
    // tells which form verified.
    EXPECT_EQ(lookups_, c.attempts) << c.form;
  }
}

TEST_F(RetryVerify, MissingKeysAndOtherSigners) {
  const std::string raw = "hello\r\n";
  // The service has no key (404): four attempts, not verified, no retry.
  lookups_ = 0;
  auto out = models::RetryVerifySignedMessage(Lookup("", false), raw, Sign(raw), "alice@example.org");
  EXPECT_FALSE(out.verified);
  EXPECT_FALSE(out.retry);
  // A missing key does not end the run: the lookup is repeated for each of the four forms.
  EXPECT_EQ(lookups_, 4);
  // The service failed otherwise (503): one attempt, retry later.
  lookups_ = 0;
  out = models::RetryVerifySignedMessage(Lookup("", true), raw, Sign(raw), "alice@example.org");
  EXPECT_FALSE(out.verified);
  EXPECT_TRUE(out.retry);
  // A lookup that asks for a retry ends the run at once, before the other forms are tried.
  EXPECT_EQ(lookups_, 1);
  // Signed by another key, or a changed text: not verified.
  EXPECT_FALSE(models::RetryVerifySignedMessage(Lookup(alicePub_, false), raw, Sign(raw, true), "a").verified);
  // The capital O survives trimming and quoted-printable alike, so none of the four forms equals
  // the signed text.
  EXPECT_FALSE(models::RetryVerifySignedMessage(Lookup(alicePub_, false), "hellO\r\n", Sign(raw), "a").verified);
}

}  // namespace
