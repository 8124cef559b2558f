// Opening a stored encrypted message against a real store: who is asked for
// the signer's key, what the record and the attachment rows hold afterwards,
// and that a failed opening changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "ktl_encryption/ktl_encryption.h"
#include "ktlpgp/crypto/unlocked_keys.h"
#include "ktlpgp/ktlpgp.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/passphrase_memory.h"
#include "models/keys/pgp_key.h"
#include "models/reading/decrypt.h"
#include "models/store/email_attachment.h"
#include "models/store/ktl_email_data.h"
#include "models/store/recipient_email.h"
#include "orm/db.h"
#include "support/models/models_db.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error, so a missing key file shows up
// later, in the checks that use the key.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const fs::path kKeys = fs::path(KESTRELLE_SOURCE_DIR) / "tests/corpora/pgp-mime/keys";
const std::string kBobPass = "bob corpus passphrase";
const std::string kAlicePass = "alice corpus passphrase";

// EncryptString takes its recipients as a JSON array of Base64 texts, one for each armored key.
// Base64 keeps the line breaks of the armor out of the JSON.
std::string KeyList(const std::vector<std::string>& armored) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& k : armored) list.push_back(base::codec::Base64Encode(k));
  return list.dump();
}

// An HTML body, an attached PDF and an inline image with a Content-ID: two parts to store besides
// the body. The PDF stands before the image here, so finding the image in the first row shows that
// the parts were reordered.
const char kMime[] =
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
    "--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>secret <b>body</b></p>\r\n"
    "--b1\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nUERGLWJ5dGVz\r\n"
    "--b1\r\nContent-Type: image/png\r\nContent-Disposition: inline; filename=\"logo.png\"\r\nContent-ID: <logo@x>\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\naW1hZ2U=\r\n"
    "--b1--\r\n";

// Bob, with KtlId 2, is the reader in these tests, and his private key is active at the start.
// Store puts an encrypted message and its row in place, Service answers for the key service and
// counts the questions, and AttachmentPaths shows which files the rows name.
class DecryptOnOpen : public models_test::ModelsDbTest {
 protected:
  void SetUp() override {
    ModelsDbTest::SetUp();
    // Decrypted parts are written below XDG_RUNTIME_DIR, in Kestrelle/decrypted. A directory made
    // for the test keeps them out of the user's real session directory and lets a test count the
    // files there. Mode 0700 is what the XDG rules ask of it.
    runtime_ = dir_.MakeDir("runtime");
    ::chmod(runtime_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    bobPub_ = Slurp(kKeys / "bob.pub.asc");
    bobSec_ = Slurp(kKeys / "bob.sec.asc");
    alicePub_ = Slurp(kKeys / "alice.pub.asc");
    aliceSec_ = Slurp(kKeys / "alice.sec.asc");
    models::KtlUser bob;
    bob.KtlId = 2;
    bob.PrimaryEmailAddress = "bob@example.net";
    ASSERT_TRUE(models::AddKtlUser(bob).ok());
    AddKey(2, "private", bobSec_, 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    ModelsDbTest::TearDown();
  }

  // An active private key is tried before retired ones. The ASSERT below returns from this helper
  // alone; the calling test goes on, with the failure recorded.
  void AddKey(int64_t owner, const std::string& type, const std::string& content, int64_t active) {
    models::PgpKey k;
    k.PgpKeyKtlUserId = owner;
    k.KeyType = type;
    k.Purpose = "email";
    k.Content = content;
    k.IsActive = active;
    ASSERT_TRUE(models::AddPgpKey(k).ok());
  }

  // A stored message to Bob, signed by `signerSec` when given.
  models::KtlEmailData Store(const std::string& mime, const std::string& signerSec = "",
                             const std::string& signerPass = "") {
    // Without a signer the text is encrypted but not signed. A failure is noticed by the empty
    // Message, and with EXPECT, because gtest's ASSERT cannot be used in a function that returns a
    // value.
    std::string armored = signerSec.empty()
                              ? ktlpgp::EncryptString(mime, KeyList({bobPub_})).value.Message
                              : ktlpgp::EncryptAndSignString(mime, KeyList({bobPub_}), signerSec, signerPass).value.Message;
    EXPECT_FALSE(armored.empty());
    models::KtlEmailData d;
    d.EmailAccountId = 1;
    d.MessageId = "<m" + std::to_string(++count_) + "@example.org>";
    d.FromEmailAddress = "alice@example.org";
    d.KtlUserId = 2;
    d.EncryptedDataFileName = dir_.WriteFile("data" + std::to_string(count_) + ".asc", armored).string();
    auto id = models::AddKtlEmailData(d);
    EXPECT_TRUE(id.ok());
    d.Id = id.value;
    return d;
  }

  std::vector<std::string> AttachmentPaths() {
    auto rows = orm::Query("SELECT attachment_path FROM email_attachment ORDER BY id", {});
    std::vector<std::string> out;
    for (const auto& r : rows.value) out.push_back(std::get<std::string>(r[0]));
    return out;
  }

  // An empty key makes the answer an error. The function captures this in order to count, so it
  // must not be used after the fixture is gone; key and retry are copied into it.
  models::SenderKeyLookup Service(const std::string& key, bool retry = false) {
    return [this, key, retry](const std::string&) {
      ++lookups_;
      return models::PublicKeyLookup{key.empty() ? ktl::Error("none") : ktl::Error(), key, retry};
    };
  }

  fs::path runtime_;
  std::string bobPub_, bobSec_, alicePub_, aliceSec_;
  int count_ = 0;
  int lookups_ = 0;
};

TEST_F(DecryptOnOpen, SignatureStateFollowsWhoseKeyVerifies) {
  struct Case {
    const char* what;
    bool signedByAlice;
    std::string serviceKey;  // the key the service answers for Alice ("" = 404)
    bool aliceIsContact;     // Alice known locally with her key
    bool skip;               // IsVerified already 1
    int wantSigned, wantVerified, wantLookups;
  };
  // The unsigned message still costs one lookup: the key is asked for whether or not a signature
  // turns up. With skip set, nobody is asked and the earlier verdict is kept.
  const std::vector<Case> cases = {
      {"unknown sender, the service's key", true, alicePub_, false, false, 1, 1, 1},
      {"unknown sender, no key anywhere", true, "", false, false, 1, 0, 1},
      {"sender is a contact", true, "", true, false, 1, 1, 0},
      {"not signed", false, alicePub_, false, false, 0, 0, 1},
      {"already verified: no lookup, stays verified", true, "", false, true, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one database, so Alice is removed before each of them; otherwise the contact
    // case would leave her known to the ones after it. An error counts as true, hence ASSERT_FALSE
    // for success.
    ASSERT_FALSE(orm::Exec("DELETE FROM ktl_user WHERE ktl_id = 1"));
    if (c.aliceIsContact) {
      models::KtlUser alice;
      alice.KtlId = 1;
      alice.PrimaryEmailAddress = "alice@example.org";
      auto aliceRow = models::AddKtlUser(alice);
      ASSERT_TRUE(aliceRow.ok());
      AddKey(1, "public", alicePub_, 1);
      // The lookup finds people through their mail accounts and friendships.
      ASSERT_FALSE(orm::Exec("INSERT INTO email_account (email_account_ktl_user_id, email_account_email) VALUES (1, ?)",
                             {orm::Value(std::string("alice@example.org"))}));
      // Friendships hold row ids, not KtlIds: 1 is the row Bob got as the first user, while his
      // KtlId is 2.
      ASSERT_FALSE(orm::Exec("INSERT INTO friendship (user_id, friend_user_id) VALUES (?, ?)",
                             {orm::Value(int64_t{1}), orm::Value(aliceRow.value)}));
    }
    models::KtlEmailData d = c.signedByAlice ? Store(kMime, aliceSec_, kAlicePass) : Store(kMime);
    // Set in memory and not stored, so the IsVerified read back further down was written by the
    // call.
    if (c.skip) d.IsVerified = 1;
    lookups_ = 0;
    const models::OpenedEmail opened = models::DownloadEncryptedEmail(d, kBobPass, c.skip, Service(c.serviceKey));
    ASSERT_FALSE(opened.err) << opened.err.message();
    EXPECT_NE(opened.body.find("<p>secret <b>body</b></p>"), std::string::npos);
    auto stored = models::GetKtlEmailDataByMessageId(1, d.MessageId);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored.value.IsSigned, c.wantSigned);
    EXPECT_EQ(stored.value.IsVerified, c.wantVerified);
    EXPECT_EQ(stored.value.IsDownloaded, 1);
    EXPECT_EQ(stored.value.HasAttachments, 1);
    if (!c.aliceIsContact) {
      EXPECT_EQ(lookups_, c.wantLookups);
    }
  }
}

TEST_F(DecryptOnOpen, ARecipientsSignatureIsNotTheSenders) {
  // Signed by Bob, the recipient, whose key is stored with the message's
  // recipients: signed, but not verified as Alice's.
  models::KtlEmailData d = Store(kMime, bobSec_, kBobPass);
  models::RecipientEmail r;
  r.MessageId = d.MessageId;
  r.RecipientType = "To";
  r.PublicKeyContent = bobPub_;
  ASSERT_TRUE(models::AddRecipientEmail(r).ok());
  const models::OpenedEmail opened = models::DownloadEncryptedEmail(d, kBobPass, false, Service(""));
  ASSERT_FALSE(opened.err) << opened.err.message();
  // The call updates the record it is given, so d can be checked without reading the row again.
  EXPECT_EQ(d.IsSigned, 1);
  EXPECT_EQ(d.IsVerified, 0);

  // The same key on the message's From row is the sender's.
  models::KtlEmailData again = Store(kMime, bobSec_, kBobPass);
  // r still carries the id of the first row; 0 makes the next call add a new one.
  r.Id = 0;
  r.MessageId = again.MessageId;
  r.RecipientType = "From";
  ASSERT_TRUE(models::AddRecipientEmail(r).ok());
  ASSERT_FALSE(models::DownloadEncryptedEmail(again, kBobPass, false, Service("")).err);
  EXPECT_EQ(again.IsVerified, 1);
}

TEST_F(DecryptOnOpen, OpeningTwiceKeepsOneSetAndAFailureChangesNothing) {
  models::KtlEmailData d = Store(kMime, aliceSec_, kAlicePass);
  ASSERT_FALSE(models::DownloadEncryptedEmail(d, kBobPass, false, Service(alicePub_)).err);
  const std::vector<std::string> first = AttachmentPaths();
  ASSERT_EQ(first.size(), 2u);
  auto rows = models::GetEmailAttachmentById(1);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value.FileName, "logo.png") << "inline parts first";
  EXPECT_EQ(rows.value.Inline, 1);

  // Old files must be gone and new ones present, so the second opening has to write under new
  // paths rather than over the old files.
  ASSERT_FALSE(models::DownloadEncryptedEmail(d, kBobPass, false, Service(alicePub_)).err);
  const std::vector<std::string> second = AttachmentPaths();
  ASSERT_EQ(second.size(), 2u);
  for (const std::string& p : first) EXPECT_FALSE(fs::exists(p)) << "the replaced part's file is removed";
  for (const std::string& p : second) EXPECT_TRUE(fs::exists(p));

  // A wrong passphrase: an error, the record, rows and files as they were.
  models::KtlEmailData before = d;
  const models::OpenedEmail wrong = models::DownloadEncryptedEmail(d, "not the passphrase", false, Service(alicePub_));
  EXPECT_TRUE(wrong.err);
  EXPECT_EQ(AttachmentPaths(), second);
  for (const std::string& p : second) EXPECT_TRUE(fs::exists(p));
  // Counting the directory finds what the rows cannot show: a file the failed opening wrote and
  // left behind. Two are expected, the image and the PDF of the second opening.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(runtime_ / "Kestrelle" / "decrypted")) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(d.IsDownloaded, before.IsDownloaded);
}

TEST_F(DecryptOnOpen, OtherFormsAndKeys) {
  // Text only: an HTML document with <br> line breaks.
  models::KtlEmailData text = Store("Content-Type: text/plain; charset=utf-8\r\n\r\nline one\r\nline <two>\r\n");
  models::OpenedEmail opened = models::DownloadEncryptedEmail(text, kBobPass, false, Service(""));
  ASSERT_FALSE(opened.err) << opened.err.message();
  EXPECT_NE(opened.body.find("line one<br>line &lt;two&gt;"), std::string::npos) << opened.body;
  EXPECT_EQ(text.HasAttachments, 0);

  // Mail to a retired key opens: the active key (another, with another
  // passphrase) is tried first, then the retired one.
  ASSERT_TRUE(orm::Exec("UPDATE pgp_key SET is_active = 0", {}).ok());
  // Alice's key now stands as Bob's active one, though the message is encrypted to Bob's old key
  // and kBobPass does not open Alice's. The failure of the first key must therefore not end the
  // search.
  AddKey(2, "private", aliceSec_, 1);
  models::KtlEmailData retired = Store(kMime);
  EXPECT_FALSE(models::DownloadEncryptedEmail(retired, kBobPass, false, Service("")).err);

  // The password form: never signed nor verified.
  auto password = ktl_encryption::EncryptStringToArmor(kMime, "message password");
  ASSERT_TRUE(password.ok()) << password.err.message();
  auto passwordFile = ktlpgp::EncryptString("message password", KeyList({bobPub_}));
  models::KtlEmailData sym = Store(kMime);
  sym.EncryptedDataFileName = dir_.WriteFile("sym.asc", password.value).string();
  sym.PasswordDataFileName = dir_.WriteFile("password.asc", passwordFile.value.Message).string();
  // Preset to 1 so that the 0 expected below shows the call clearing it, not a default left alone.
  sym.IsVerified = 1;
  ASSERT_FALSE(models::UpdateKtlEmailDataById(sym));
  opened = models::DownloadEncryptedEmail(sym, kBobPass, false, Service(alicePub_));
  ASSERT_FALSE(opened.err) << opened.err.message();
  EXPECT_EQ(sym.IsSigned, 0);
  EXPECT_EQ(sym.IsVerified, 0);

  // No private key at all.
  ASSERT_TRUE(orm::Exec("DELETE FROM pgp_key", {}).ok());
  // This message opened earlier in the test, so the missing key is the one cause left; NotFound
  // sets it apart from a wrong passphrase.
  EXPECT_TRUE(models::DownloadEncryptedEmail(text, kBobPass, false, Service("")).err.Is(ktl::ErrorKind::NotFound));
}

}  // namespace

// While the owner's passphrase may be remembered, the key opened for one
// message stays open for the next; a wrong passphrase still fails, and the
// memory's "never" and expiry let the key go.
TEST_F(DecryptOnOpen, AHeldPassphraseKeepsTheKeyOpenUntilTheMemoryLetsItGo) {
  namespace unlocked_keys = ktlpgp::crypto::unlocked_keys;
  const std::string holder = models::UnlockedKeyHolder(2);
  models::AccountSettings settings;
  settings.KtlAccountId = 2;
  settings.RememberPassphraseDuration = "forever";
  ASSERT_TRUE(models::AddAccountSettings(settings).ok());
  // Opened keys live outside the fixture and can outlast a test, so leftovers would disturb the
  // counts.
  ktlpgp::DropAllUnlockedKeys();

  models::KtlEmailData one = Store(kMime, aliceSec_, kAlicePass);
  models::KtlEmailData two = Store(kMime, aliceSec_, kAlicePass);
  const models::OpenedEmail first = models::DownloadEncryptedEmail(one, kBobPass, false, Service(alicePub_));
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(ktlpgp::UnlockedKeyCount(holder), 1u);
  // A running total. If it is the same after the second message, no key was opened in between,
  // which the count of held keys could not tell: it would be 1 either way.
  const uint64_t openings = unlocked_keys::Openings();
  const models::OpenedEmail second = models::DownloadEncryptedEmail(two, kBobPass, false, Service(alicePub_));
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(two.IsVerified, 1);
  EXPECT_EQ(unlocked_keys::Openings(), openings) << "the second message used the open key";

  models::KtlEmailData before = two;
  // A held key does not stand in for the passphrase: the wrong one is refused, and the refusal
  // leaves the held key in place.
  EXPECT_TRUE(models::DownloadEncryptedEmail(two, "not the passphrase", false, Service(alicePub_)).err);
  EXPECT_EQ(two.IsDownloaded, before.IsDownloaded);
  EXPECT_EQ(ktlpgp::UnlockedKeyCount(holder), 1u);

  struct Case {
    const char* what;
    std::function<void(models::AccountSettings&)> letGo;
  };
  // The two ways differ in what triggers the release: under never it is the call that sets an
  // empty passphrase, after expiry it is the mere reading, which finds the time 1 long past and
  // returns nothing.
  const Case cases[] = {
      {"the memory set to never",
       [](models::AccountSettings& s) {
         s.RememberPassphraseDuration = "never";
         s.SetPassphraseValue("");
       }},
      {"the memory expired",
       [](models::AccountSettings& s) {
         s.RememberPassphraseDuration = "60";
         s.EncryptedPassphrase = "sealed";
         s.PassphraseExpiresIn = 1;
         EXPECT_EQ(s.GetPassphraseValue(), "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Opens the key anew, since the previous case let it go. The count of 1 makes sure that the 0
    // after letGo is a change.
    ASSERT_FALSE(models::DownloadEncryptedEmail(one, kBobPass, false, Service(alicePub_)).err);
    ASSERT_EQ(ktlpgp::UnlockedKeyCount(holder), 1u);
    auto row = models::GetAccountSettingsByKtlUserId(2);
    ASSERT_TRUE(row.ok());
    c.letGo(row.value);
    EXPECT_EQ(ktlpgp::UnlockedKeyCount(holder), 0u);
  }

  // Under "never" the passphrase is typed for the message alone: nothing stays open.
  auto row = models::GetAccountSettingsByKtlUserId(2);
  ASSERT_TRUE(row.ok());
  row.value.RememberPassphraseDuration = "never";
  // Stored this time, because DownloadEncryptedEmail is not handed the settings and has to read
  // them itself.
  ASSERT_FALSE(models::UpdateAccountSettingsById(row.value));
  ASSERT_FALSE(models::DownloadEncryptedEmail(one, kBobPass, false, Service(alicePub_)).err);
  // Asked without a holder, so a key kept under another name would be noticed too.
  EXPECT_EQ(ktlpgp::UnlockedKeyCount(), 0u);
}
