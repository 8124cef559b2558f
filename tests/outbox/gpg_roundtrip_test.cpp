// A PGP/MIME message encrypted by gpg to a recipient, saved as an outbox
// record, rebuilt and rendered the way the filer and the sender render it:
// the encrypted part of the rendering opens with gpg --decrypt.
#include <gtest/gtest.h>

#include "models/outbox/rebuild.h"
#include "outbox/outbox_fixture.h"
#include "support/accounts_env/test_keys.h"

namespace outbox_test {
namespace {

class GpgRoundTrip : public OutboxTest {};

TEST_F(GpgRoundTrip, TheRenderedBodyOpensWithGpg) {
  kestrelle_test::Gpg gpg;
  const std::string fingerprint = gpg.Generate("Ann", "a@y.org", "");
  ASSERT_FALSE(fingerprint.empty());
  // A complete MIME entity with its own header, as PGP/MIME encrypts it. The bytes \xc3\xa9 are é
  // in UTF-8, so a change of charset on the way would show in the final comparison.
  const std::string body = "Content-Type: text/html; charset=utf-8\r\n\r\n<p>The figures, \xc3\xa9t\xc3\xa9 2026</p>\r\n";
  // Trust model "always" lets gpg encrypt to the key just generated without asking whether it is
  // trusted.
  auto encrypted = gpg.Run({"--trust-model", "always", "--armor", "--encrypt", "--recipient", "a@y.org"}, body);
  ASSERT_EQ(encrypted.Status, 0) << encrypted.Errors;
  const std::string armored = encrypted.Output;
  ASSERT_NE(armored.find("-----BEGIN PGP MESSAGE-----"), std::string::npos);

  smtp::Message m = PlainMessage("gpg@x.org");
  // With both plain bodies emptied, the content can come only from EncryptedParts.
  m.Body.clear();
  m.TextBody.clear();
  m.IsEncrypted = true;
  m.EncryptedParts = armored;
  m.Attachments = {File("inside.txt", "already inside the encrypted body")};
  auto saved = models::SaveEmailAsLocalDraft(account_, Request(1), "regular_encrypted", m, nullptr);
  ASSERT_TRUE(saved.ok()) << saved.err.message();
  auto meta = models::GetKtlEmailMetaByEmailId(saved.value.Id);
  auto data = models::GetKtlEmailDataByMessageId(account_.Id, saved.value.MessageId);
  ASSERT_TRUE(meta.ok() && data.ok());
  // Rebuilt from the stored rows rather than from `m`, so anything lost in saving shows up here.
  auto rebuilt = models::BuildMailMessage(saved.value, meta.value, data.value);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.err.message();
  ASSERT_TRUE(rebuilt.value.Message.IsEncrypted);
  const std::string rendered = rebuilt.value.Message.EncryptedBytes();

  const size_t begin = rendered.find("-----BEGIN PGP MESSAGE-----");
  const size_t end = rendered.find("-----END PGP MESSAGE-----");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // The END line is 25 characters long (5 dashes, 15 letters and spaces, 5 dashes), so the cut
  // runs from the first dash of BEGIN to the last dash of END; the newline after it is added back.
  const std::string part = rendered.substr(begin, end + 25 - begin) + "\n";
  auto opened = gpg.Decrypt(part, "");
  ASSERT_EQ(opened.Status, 0) << opened.StatusLines;
  // Byte for byte, line endings included: saving, rebuilding and rendering must leave the armored
  // text intact.
  EXPECT_EQ(opened.Plain, body);
}

}  // namespace
}  // namespace outbox_test
