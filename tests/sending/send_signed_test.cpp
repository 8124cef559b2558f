// A plain signed send end to end in the process: the request's preparation,
// the delivery job's sender and aiosmtpd; the signature that arrives is
// checked by gpg with the sender's key over the text part as it arrived.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/settings.h"
#include "framework/delay_runner.h"
#include "ktlpgp/ktlpgp.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/passphrase_memory.h"
#include "models/accounts/ktl_user.h"
#include "models/keys/pgp_key.h"
#include "models/sending/send_email.h"
#include "models/sending/send_email_from_draft.h"
#include "models/store/ktl_email.h"
#include "mime/word_decoder.h"
#include "support/kit/gpg.h"
#include "support/models/store_fixture.h"
#include "support/smtp/smtp_server.h"
#include "sending/arrived_mail.h"

namespace sending_test {
namespace {

using kestrelle_test::SmtpServer;

// Built from a macro set at compile time, so the keys are found from any working directory as long
// as the source tree stays where it was built.
const std::filesystem::path kKeys = std::filesystem::path(KESTRELLE_SOURCE_DIR) / "tests/corpora/pgp-mime/keys";

// A file that cannot be opened gives an empty string and no error, so a missing key shows up only
// where its text is used.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The user set up here owns an active private key and no public one: enough for signing, and what
// the last test needs to provoke both key errors.
class SignedSend : public models_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body, while TearDown still runs.
    ASSERT_EQ(SmtpServer::Get().error(), "");
    base::UpdateSettings([&](base::Settings& s) {
      s.ktl_mail_dir = (dir_.path() / "mail").string();
      s.AppUserCacheDir = (dir_.path() / "cache").string();
    });
    account_ = Account("me@x.org");
    Folder(account_.Id, "drafts", "Drafts");
    Folder(account_.Id, "sent", "Sent");
    models::PgpKey key;
    key.PgpKeyKtlUserId = kUser;
    key.Content = Slurp(kKeys / "alice.sec.asc");
    key.KeyType = "private";
    key.IsActive = 1;
    key.Purpose = "email";
    // The key goes in before the user, because the row id it gets is the value ActivePrivateKeyId
    // has to hold.
    auto keyId = models::AddPgpKey(key);
    ASSERT_TRUE(keyId.ok());
    models::KtlUser me;
    me.KtlId = kUser;
    me.ActivePrivateKeyId = keyId.value;
    ASSERT_TRUE(models::AddKtlUser(me).ok());
    models::EmailSettings s;
    s.EmailAccountId = account_.Id;
    s.EmailAddress = "me@x.org";
    s.IsAuthenticated = 1;
    s.OutgoingServerHost = "127.0.0.1";
    s.OutgoingServerPort = SmtpServer::Get().Port("noauth");
    s.OutgoingSecurityType = "None";
    ASSERT_TRUE(models::AddEmailSettings(s).ok());
    // With no thread behind the default runner, the saved email waits until the test passes it to
    // SendEmailFromDraft itself, which is why exactly one delivery can be expected.
    framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>(nullptr, /*startThread=*/false));
  }
  void TearDown() override {
    // The default runner is shared by the process, so a fresh one replaces the threadless one
    // before later tests run.
    framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>());
    StoreTest::TearDown();
  }
  models::SendEmailRequest Request(const std::string& passphrase) {
    models::SendEmailRequest r;
    r.To = "a@y.org";
    r.Cc = "c@y.org";
    r.Bcc = "d@y.org";
    r.Subject = "Signed";
    // Each piece is something a transfer encoding has to alter: a blank at the end of a line, a
    // two-byte UTF-8 character and a line longer than 76 characters. A signature made before such
    // a change would not verify on arrival.
    r.Content = "<p>Signed line with trailing blank </p><p>caf\xC3\xA9 and a long line " + std::string(90, 'x') + "</p>";
    r.IsSigned = 1;
    r.Passphrase = passphrase;
    return r;
  }
  models::EmailAccount account_;
};

TEST_F(SignedSend, TheArrivingSignatureVerifiesOverTheTextPart) {
  // Taken before the send, so that deliveries other tests made to the same server are left out.
  auto mark = SmtpServer::Get().Now();
  models::SendOutcome out = models::SendEmail(account_, Request("alice corpus passphrase"), kUser);
  ASSERT_FALSE(out.err) << out.kind << ": " << out.err.message();
  // The outcome is not used to find the email; the highest id is the row this send has just saved.
  auto row = orm::Query("SELECT id FROM email ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(row.ok());
  ASSERT_EQ(row.value.size(), 1u);
  auto email = models::GetKtlEmailById(orm::detail::ToInt(row.value[0][0]));
  ASSERT_TRUE(email.ok());
  ASSERT_FALSE(models::SendEmailFromDraft(email.value));

  auto deliveries = SmtpServer::Get().DeliveriesSince(mark);
  ASSERT_EQ(deliveries.size(), 1u);
  const auto& d = deliveries[0];
  // The Bcc address has to be in the envelope to be served, yet must not show in the headers,
  // which the next check covers. Its leading CRLF limits the match to the start of a line.
  EXPECT_EQ(d.rcpt_tos, (std::vector<std::string>{"a@y.org", "c@y.org", "d@y.org"}));
  EXPECT_EQ(d.data.find("\r\nBcc:"), std::string::npos);

  // The part stays encoded as it came: one changed byte would break the signature.
  const std::string text = PartBody(d.data, "Content-Type: text/plain");
  std::string armored64 = PartBody(d.data, "name=\"signature.asc\"");
  ASSERT_FALSE(text.empty());
  std::string compact;
  // The strict decoder gets the Base64 with its line breaks taken out.
  for (char c : armored64) {
    if (c != '\r' && c != '\n') compact += c;
  }
  std::string signature;
  ASSERT_TRUE(mime::DecodeStrictBase64(compact, signature));
  ASSERT_NE(signature.find("BEGIN PGP SIGNATURE"), std::string::npos);

  kestrelle_test::Gpg gpg;
  ASSERT_EQ(gpg.Import(Slurp(kKeys / "alice.pub.asc")), 0);
  EXPECT_EQ(gpg.Verify(signature, text).Status, 0) << text;
}

TEST_F(SignedSend, AWrongPassphraseIsTheBadPassphraseKindAndNothingIsSaved) {
  models::SendOutcome out = models::SendEmail(account_, Request("not the passphrase"), kUser);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.kind, "netpgp");
  EXPECT_TRUE(out.err.Is(ktl::ErrorKind::BadPassphrase)) << out.err.message();
  // Signing fails before anything is stored, so neither a draft nor a delivery job is left behind.
  EXPECT_EQ(Count("email"), 0);
  EXPECT_EQ(Count("task"), 0);
}

// While the passphrase may be remembered, the key a send opens stays open
// for its owner (the next signed message does not open it again); under
// "never" it is opened for the one message and kept nowhere.
TEST_F(SignedSend, TheSigningKeyStaysOpenOnlyWhileThePassphraseMayBeHeld) {
  const std::string holder = models::UnlockedKeyHolder(kUser);
  models::AccountSettings settings;
  settings.KtlAccountId = kUser;
  auto id = models::AddAccountSettings(settings);
  ASSERT_TRUE(id.ok());
  // The update below finds its row by this id, which exists only after the insert.
  settings.Id = id.value;
  const struct {
    const char* duration;
    size_t kept;
  } cases[] = {{"reboot", 1}, {"never", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    // Without this, the key kept open under "reboot" would still be counted under "never".
    ktlpgp::DropAllUnlockedKeys();
    settings.RememberPassphraseDuration = c.duration;
    ASSERT_FALSE(models::UpdateAccountSettingsById(settings));
    // The second send shows that the count neither grows when the key is reused (1, then 1) nor
    // creeps up under "never" (0, then 0).
    for (int send = 0; send < 2; ++send) {
      models::SendOutcome out = models::SendEmail(account_, Request("alice corpus passphrase"), kUser);
      ASSERT_FALSE(out.err) << out.kind << ": " << out.err.message();
      EXPECT_EQ(ktlpgp::UnlockedKeyCount(holder), c.kept);
    }
  }
  ktlpgp::DropAllUnlockedKeys();
}

// The signing key is checked first: a user without either key hears of the
// private one, a user with only that one of the public one.
TEST_F(SignedSend, ThePrivateKeyIsCheckedBeforeThePublicOne) {
  struct Case {
    bool keepPrivate;
    std::string text;
  };
  // The order matters, since clearing the private key is stored and lasts: the first pass lacks
  // just the public key, the second lacks both and must report the private one.
  for (const Case& c : {Case{true, "No active public key exist"}, Case{false, "No active private key exist"}}) {
    SCOPED_TRACE(c.text);
    auto user = models::GetKtlUserByKtlId(kUser);
    ASSERT_TRUE(user.ok());
    if (!c.keepPrivate) {
      user.value.ActivePrivateKeyId = 0;
      ASSERT_FALSE(models::UpdateKtlUserById(user.value));
    }
    ASSERT_EQ(user.value.ActivePublicKeyId, 0);
    models::SendEmailRequest r = Request("alice corpus passphrase");
    // Encryption is what brings the public key into play; a send that is signed and nothing more
    // succeeds without one.
    r.IsEncrypted = 1;
    models::SendOutcome out = models::SendEmail(account_, r, kUser);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.kind, "netpgp");
    EXPECT_EQ(out.err.message(), c.text);
    EXPECT_EQ(Count("email"), 0);
  }
}

}  // namespace
}  // namespace sending_test
