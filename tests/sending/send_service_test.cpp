// The senders of mail the service holds: the record each writes beside its
// outbox message, read back from the request file the delivery job posts,
// and the message itself, opened by independent readers (gpg for what is
// encrypted to keys, the second implementation of the password format for
// what is sealed under a password). V is a recipient whose key the lookup
// verified (the corpus key of Bob), U one without a key; the sender is Alice.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/settings.h"
#include "conf/config.h"
#include "framework/delay_runner.h"
#include "ktl_encryption/ktl_encryption.h"
#include "ktlpgp/ktlpgp.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/signature_attachment.h"
#include "models/keys/pgp_key.h"
#include "models/keys/pgp_key_ops.h"
#include "models/keys/sealed_secret.h"
#include "models/outbox/rebuild.h"
#include "models/sending/service_senders.h"
#include "models/store/compose_uploads.h"
#include "models/store/email_attachment.h"
#include "models/store/ktl_email_data.h"
#include "models/store/ktl_email_meta.h"
#include "orm/db.h"
#include "support/kit/gpg.h"
#include "support/kit/log_capture.h"
#include "support/kit/temp_dir.h"
#include "support/models/store_fixture.h"
#include "support/smtp/smtp_server.h"
#include "sending/arrived_mail.h"

namespace sending_test {
namespace {

namespace fs = std::filesystem;
using kestrelle_test::SmtpServer;
using Json = nlohmann::ordered_json;

const fs::path kKeys = fs::path(KESTRELLE_SOURCE_DIR) / "tests/corpora/pgp-mime/keys";
const char* const kPython = "/usr/bin/python3";

// The message password, blanks at both ends kept, and its SHA-256 as
// `printf '%s' ' Tr0ub4dor &3 ' | sha256sum` prints it.
const std::string kPassword = " Tr0ub4dor &3 ";
const std::string kDigest = "fb498b25614fa903a48d672fc4e6e66f72f44d47efceaaa4ff0f6577fd9253cd";
const std::string kHint = "hint: the horse";
const std::string kHintBase64 = "aGludDogdGhlIGhvcnNl";
// Bytes whose Base64 holds "+/" pairs and a lone "+": "+/+/+AAAaGVsbG8=".
const std::string kPhoto = std::string("\xfb\xff\xbf\xf8\x00\x00", 6) + "hello";
const std::string kSignatureImage = "GIF89a signature image bytes";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text of an armored message opened with the secret key of `who`
// ("alice" or "bob") alone in a gpg home, or nothing when that key does not
// open it.
std::optional<std::string> OpenAs(const std::string& armored, const std::string& who) {
  kestrelle_test::Gpg gpg;
  const std::string passphrase = who + " corpus passphrase";
  if (gpg.Import(Slurp(kKeys / (who + ".sec.asc")), passphrase) != 0) return std::nullopt;
  auto opened = gpg.Decrypt(armored, passphrase);
  if (opened.Status != 0) return std::nullopt;
  return opened.Plain;
}

// How many keys the message is encrypted to.
int Recipients(const std::string& armored) {
  kestrelle_test::Gpg gpg;
  const std::string listed = gpg.ListPackets(armored);
  int n = 0;
  for (size_t at = 0; (at = listed.find(":pubkey enc packet:", at)) != std::string::npos; ++at) ++n;
  return n;
}

// "-_" pairs turned back into "+/", then standard Base64.
std::string FromServiceBase64(std::string text) {
  for (size_t at = 0; (at = text.find("-_", at)) != std::string::npos; at += 2) text.replace(at, 2, "+/");
  auto decoded = base::codec::Base64Decode(text);
  return decoded ? *decoded : std::string("<not base64>");
}

std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

struct Outbox {
  models::KtlEmail email;
  models::KtlEmailMeta meta;
  models::KtlEmailData data;
  std::string requestText;
  Json record;
};

class ServiceSend : public models_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(SmtpServer::Get().error(), "");
    base::UpdateSettings([&](base::Settings& s) {
      s.ktl_mail_dir = (dir_.path() / "mail").string();
      s.AppUserCacheDir = (dir_.path() / "cache").string();
    });
    account_ = Account("me@x.org");
    Folder(account_.Id, "drafts", "Drafts");
    Folder(account_.Id, "sent", "Sent");
    const int64_t pub = Key(Slurp(kKeys / "alice.pub.asc"), "public", "email");
    const int64_t sec = Key(Slurp(kKeys / "alice.sec.asc"), "private", "email");
    models::KtlUser me;
    me.KtlId = kUser;
    me.ActivePublicKeyId = pub;
    me.ActivePrivateKeyId = sec;
    ASSERT_TRUE(models::AddKtlUser(me).ok());
    // The pair that protects stored secrets, from the corpus rather than
    // generated (an RSA-4096 key per test): Bob's key locked with this
    // installation's secret.
    auto secret = models::InstallationSecret(models::kEmailPasswordKeySecret);
    ASSERT_TRUE(secret.ok()) << secret.err.message();
    auto relocked = ktlpgp::ChangePassphrase(Slurp(kKeys / "bob.sec.asc"), "bob corpus passphrase", secret.value);
    ASSERT_TRUE(relocked.ok()) << relocked.err.message();
    Key(Slurp(kKeys / "bob.pub.asc"), "public", "password");
    Key(relocked.value.PrivateKey, "private", "password");

    models::EmailSettings s;
    s.EmailAccountId = account_.Id;
    s.EmailAddress = "me@x.org";
    s.IsAuthenticated = 1;
    s.OutgoingServerHost = "127.0.0.1";
    s.OutgoingServerPort = SmtpServer::Get().Port("noauth");
    s.OutgoingSecurityType = "None";
    ASSERT_TRUE(models::AddEmailSettings(s).ok());
    framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>(nullptr, /*startThread=*/false));
    auto dir = models::ComposeUploadDir();
    ASSERT_TRUE(dir.ok()) << dir.err.message();
    uploads_ = dir.value;
    photo_ = Upload("photo.bin", kPhoto);
    signature_ = Signature("sig.gif", kSignatureImage);
  }
  void TearDown() override {
    framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>());
    StoreTest::TearDown();
  }

  static int64_t Key(const std::string& content, const std::string& type, const std::string& purpose) {
    models::PgpKey key;
    key.PgpKeyKtlUserId = kUser;
    key.Content = content;
    key.KeyType = type;
    key.IsActive = 1;
    key.Purpose = purpose;
    auto id = models::AddPgpKey(key);
    EXPECT_TRUE(id.ok()) << id.err.message();
    return id.ok() ? id.value : 0;
  }
  models::EmailAttachment Upload(const std::string& name, const std::string& data) {
    models::EmailAttachment a;
    a.FileName = name;
    a.AttachmentPath = (fs::path(uploads_) / name).string();
    a.KtlUserId = kUser;
    a.XAttachmentId = "f_" + name;
    std::ofstream(a.AttachmentPath, std::ios::binary) << data;
    EXPECT_TRUE(models::AddEmailAttachment(a).ok());
    return a;
  }
  models::SignatureAttachment Signature(const std::string& name, const std::string& data) {
    models::SignatureAttachment a;
    a.EmailAccountId = account_.Id;
    a.FileName = name;
    a.AttachmentPath = (dir_.path() / name).string();
    a.KtlUserId = kUser;
    a.XAttachmentId = "ii_signature";
    a.Inline = 1;
    std::ofstream(a.AttachmentPath, std::ios::binary) << data;
    EXPECT_TRUE(models::AddSignatureAttachment(a).ok());
    return a;
  }

  std::string Body() const {
    return "<p>see <img src=\"http://127.0.0.1:59269/api/attachment/download/" + std::to_string(photo_.Id) +
           "\"></p><p><img src=\"http://127.0.0.1:59269/api/signature_attachment/download/" +
           std::to_string(signature_.Id) + "\"></p>";
  }
  std::string RewrittenBody() const {
    return "<p>see <img src=\"http://127.0.0.1:59269/api/cid:f_photo.bin\"></p><p><img "
           "src=\"http://127.0.0.1:59269/api/cid:ii_signature\"></p>";
  }
  models::RecipientKeyMap VerifiedV() const {
    return {{"v@y.org", models::EmailRecipientInfo{true, Slurp(kKeys / "bob.pub.asc"), "api"}}};
  }

  // A new message to U and V (in that order), V also in Cc, with the upload
  // and the signature image.
  models::SendKtlEncryptedEmailRequest NewRequest(const std::string& type) const {
    models::SendKtlEncryptedEmailRequest r;
    r.To = "u@y.org,v@y.org";
    r.Cc = "v@y.org";
    r.Subject = "Held";
    r.Content = Body();
    r.Attachments = std::to_string(photo_.Id);
    r.SignatureAttachments = std::to_string(signature_.Id);
    r.MessagePassphrase = kPassword;
    r.ConfirmMessagePassphrase = kPassword;
    r.PasswordHint = kHint;
    r.ExpirationTime = "2027-01-01T00:00:00Z";
    r.RecipientsWithPublicKey = VerifiedV();
    r.MessageType = type;
    return r;
  }
  models::SendKtlEncryptedEmailReplyRequest ReplyRequest(const std::string& serial) const {
    models::SendKtlEncryptedEmailReplyRequest r;
    r.To = "v@y.org";
    r.Subject = "Re: Held";
    r.Content = "<p>my answer</p>";
    r.Passphrase = "alice corpus passphrase";
    r.KtlMessageId = serial;
    r.RecipientsWithPublicKey = VerifiedV();
    return r;
  }

  // A held message the user received, with the serial number the service
  // gave it; `passwordFile` is stored as its "password.asc" when not empty.
  void Parent(const std::string& serial, const std::string& passwordFile, int64_t accountId = 0) {
    const int64_t account = accountId ? accountId : account_.Id;
    auto inbox = Folder(account, "inbox", "INBOX");
    models::KtlEmail e = Copy({.account = account, .folder = inbox.Id, .messageId = "parent-" + serial + "@y.org"});
    ASSERT_FALSE(orm::Exec("UPDATE email SET ktl_message_id = ? WHERE id = ?", {orm::Value(serial), orm::Value(e.Id)}));
    if (passwordFile.empty()) return;
    auto dir = models::AccountMailDir(account);
    ASSERT_TRUE(dir.ok()) << dir.err.message();
    fs::create_directories(dir.value);
    const std::string path = (fs::path(dir.value) / ("parent-" + serial + "_password.asc")).string();
    std::ofstream(path, std::ios::binary) << passwordFile;
    ASSERT_FALSE(orm::Exec("UPDATE ktl_email_data SET password_data_file_name = ? WHERE message_id = ?",
                           {orm::Value(path), orm::Value(e.MessageId)}));
  }

  // The newest outbox record with its rows, request file and record.
  Outbox Last() {
    Outbox o;
    auto row = orm::Query("SELECT id FROM email WHERE is_local = 1 ORDER BY id DESC LIMIT 1");
    EXPECT_TRUE(row.ok());
    if (!row.ok() || row.value.empty()) {
      ADD_FAILURE() << "no outbox record";
      return o;
    }
    auto email = models::GetKtlEmailById(orm::detail::ToInt(row.value[0][0]));
    EXPECT_TRUE(email.ok());
    o.email = email.value;
    auto meta = models::GetKtlEmailMetaByEmailId(o.email.Id);
    EXPECT_TRUE(meta.ok());
    o.meta = meta.value;
    auto data = models::GetKtlEmailDataByMessageId(o.email.EmailAccountId, o.email.MessageId);
    EXPECT_TRUE(data.ok());
    o.data = data.value;
    o.requestText = Slurp(o.meta.RequestDataFilePath);
    o.record = Json::parse(o.requestText, nullptr, false);
    EXPECT_TRUE(o.record.is_object()) << o.requestText.substr(0, 200);
    return o;
  }

  static void ExpectOwnerOnly(const std::string& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }

  models::EmailAccount account_;
  std::string uploads_;
  models::EmailAttachment photo_;
  models::SignatureAttachment signature_;
};

TEST_F(ServiceSend, HeldMessageRecordFieldByField) {
  kestrelle_test::LogCapture log;
  const models::SendOutcome out = models::SendKtlEncryptedEmail(account_, NewRequest("encrypted_plus"), kUser);
  ASSERT_FALSE(out.err) << out.kind << ": " << out.err.message();
  EXPECT_EQ(out.kind, "");

  Outbox o = Last();
  EXPECT_EQ(o.meta.EmailType, "ktl_api_encrypted");
  EXPECT_EQ(o.meta.Status + "/" + o.meta.State, "upload/start");
  EXPECT_EQ(o.data.KtlApiEncryptedMessageType, "encrypted_plus");
  EXPECT_EQ(Count("task", "topic = 'SendKtlEncryptedEmailTask'"), 1);
  ExpectOwnerOnly(o.meta.RequestDataFilePath);

  const Json& r = o.record;
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"from", "recipients", "message", "passphrase", "passphrase_hint",
                                               "expiration_time", "message_type"}));
  EXPECT_EQ(r["from"], "me@x.org");
  EXPECT_EQ(r["recipients"], Json::parse(R"({"to":[{"email":"u@y.org","name":""}],"cc":[],"bcc":[],
                                             "verified":{"to":["v@y.org"],"cc":["v@y.org"],"bcc":[]}})"));
  EXPECT_EQ(Keys(r["message"]), (std::vector<std::string>{"subject", "body", "attachments"}));
  EXPECT_EQ(r["message"]["subject"], "Held");
  EXPECT_EQ(r["message"]["body"], RewrittenBody());
  const Json& parts = r["message"]["attachments"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["filename"], "photo.bin");
  EXPECT_EQ(parts[0]["identifier"], "f_photo.bin");
  EXPECT_EQ(parts[0]["is_password"], false);
  EXPECT_EQ(parts[0]["content"], "-_-_+AAAaGVsbG8=");  // only the pairs are rewritten
  EXPECT_EQ(FromServiceBase64(parts[0]["content"]), kPhoto);
  EXPECT_EQ(parts[1]["filename"], "sig.gif");
  EXPECT_EQ(parts[1]["identifier"], "ii_signature");
  EXPECT_EQ(FromServiceBase64(parts[1]["content"]), kSignatureImage);

  // The passphrase: Base64 of a PGP message that the user's password key
  // opens to the digest of exactly the typed bytes.
  auto sealed = base::codec::Base64Decode(r["passphrase"].get<std::string>());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->rfind("-----BEGIN PGP MESSAGE-----", 0), 0u);
  auto digest = models::DecryptEmailPassword(kUser, *sealed);
  ASSERT_TRUE(digest.ok()) << digest.err.message();
  EXPECT_EQ(digest.value, kDigest);
  EXPECT_EQ(r["passphrase_hint"], kHintBase64);
  EXPECT_EQ(r["expiration_time"], "2027-01-01T00:00:00Z");
  EXPECT_EQ(r["message_type"], "encrypted_plus");

  // The outbox message: verified recipients first, encrypted once to each
  // key (V is in To and Cc), opened by V and by the sender.
  EXPECT_EQ(o.data.ToEmailAddress, "v@y.org,u@y.org");
  const std::string encrypted = Slurp(o.data.EncryptedDataFileName);
  EXPECT_EQ(Recipients(encrypted), 2);
  for (const char* who : {"bob", "alice"}) {
    auto inner = OpenAs(encrypted, who);
    ASSERT_TRUE(inner) << who;
    EXPECT_NE(inner->find("cid:f_photo.bin"), std::string::npos) << who;
    // The signature image is not a part of the outbox message.
    EXPECT_EQ(inner->find("name: sig.gif"), std::string::npos) << who;
  }

  // Neither the password nor its digest is written anywhere.
  for (const std::string& secret : {kPassword, kDigest}) {
    EXPECT_EQ(o.requestText.find(secret), std::string::npos);
    EXPECT_FALSE(log.Contains(secret));
  }
}

TEST_F(ServiceSend, PassphraseAndRecipientListsFollowTheTypeAndTheKeys) {
  struct Case {
    std::string name;
    std::string type;
    std::string hint;
    models::RecipientKeyMap keys;
    bool passphrase;  // a protected passphrase is written
    std::string hintWritten;
    Json recipients;
    int encryptedTo;
  };
  const std::string bob = Slurp(kKeys / "bob.pub.asc");
  const std::vector<Case> cases = {
      {"passwordless: no passphrase, no hint", "passwordless", kHint, {}, false, "",
       Json::parse(R"({"to":[{"email":"u@y.org","name":""},{"email":"v@y.org","name":""}],"cc":[],"bcc":[],
                       "verified":{"to":[],"cc":[],"bcc":[]}})"),
       1},
      {"empty hint", "encrypted_plus", "", {}, true, "",
       Json::parse(R"({"to":[{"email":"u@y.org","name":""},{"email":"v@y.org","name":""}],"cc":[],"bcc":[],
                       "verified":{"to":[],"cc":[],"bcc":[]}})"),
       1},
      {"every recipient verified", "passwordless", "",
       {{"u@y.org", {true, bob, "api"}}, {"v@y.org", {true, bob, "api"}}}, false, "",
       Json::parse(R"({"to":[],"cc":[],"bcc":[],"verified":{"to":["u@y.org","v@y.org"],"cc":[],"bcc":[]}})"), 2},
      {"a key that is not verified still encrypts", "passwordless", "", {{"u@y.org", {false, bob, "local"}}}, false,
       "",
       Json::parse(R"({"to":[{"email":"u@y.org","name":""},{"email":"v@y.org","name":""}],"cc":[],"bcc":[],
                       "verified":{"to":[],"cc":[],"bcc":[]}})"),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::SendKtlEncryptedEmailRequest r = NewRequest(c.type);
    r.Cc.clear();
    r.Attachments.clear();
    r.SignatureAttachments.clear();
    r.PasswordHint = c.hint;
    r.RecipientsWithPublicKey = c.keys;
    const models::SendOutcome out = models::SendKtlEncryptedEmail(account_, r, kUser);
    ASSERT_FALSE(out.err) << out.kind << ": " << out.err.message();
    Outbox o = Last();
    EXPECT_EQ(o.record["passphrase"].get<std::string>().empty(), !c.passphrase);
    EXPECT_EQ(o.record["passphrase_hint"], c.hintWritten);
    EXPECT_EQ(o.record["message_type"], c.type);
    EXPECT_EQ(o.record["recipients"], c.recipients);
    EXPECT_EQ(o.record["message"]["attachments"], Json::array());
    EXPECT_EQ(Recipients(Slurp(o.data.EncryptedDataFileName)), c.encryptedTo);
  }
}

TEST_F(ServiceSend, PasswordProtectedMessageOpensUnderThePasswordAndItsFileUnderTheKeys) {
  kestrelle_test::LogCapture log;
  if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  // The record's type is "symmetric" whatever type the request names.
  const models::SendOutcome out =
      models::SendKtlSymmetricEncryptedEmail(account_, NewRequest("encrypted_plus"), kUser);
  ASSERT_FALSE(out.err) << out.kind << ": " << out.err.message();

  Outbox o = Last();
  EXPECT_EQ(o.meta.EmailType, "ktl_api_encrypted");
  EXPECT_EQ(o.data.KtlApiEncryptedMessageType, "symmetric");
  ExpectOwnerOnly(o.meta.RequestDataFilePath);
  const Json& r = o.record;
  EXPECT_EQ(r["message_type"], "symmetric");
  EXPECT_EQ(r["passphrase"], "");
  EXPECT_EQ(r["passphrase_hint"], kHintBase64);
  EXPECT_EQ(r["recipients"]["verified"]["to"], Json::array({"v@y.org"}));
  EXPECT_EQ(SecondOpen(r["message"]["body"], kPassword), RewrittenBody());

  const Json& parts = r["message"]["attachments"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["filename"], "photo.bin");
  EXPECT_EQ(SecondOpen(parts[0]["content"], kPassword), kPhoto);
  EXPECT_EQ(parts[1]["filename"], "sig.gif");
  EXPECT_EQ(SecondOpen(parts[1]["content"], kPassword), kSignatureImage);
  EXPECT_EQ(SecondOpen(parts[1]["content"], "not the password"), std::nullopt);
  // The password file comes last and opens with V's key and the sender's.
  const Json& password = parts[2];
  EXPECT_EQ(password["filename"], "password.asc");
  EXPECT_EQ(password["is_password"], true);
  EXPECT_EQ(password["identifier"].get<std::string>().rfind("f_", 0), 0u);
  EXPECT_EQ(OpenAs(password["content"], "bob"), kPassword);
  EXPECT_EQ(OpenAs(password["content"], "alice"), kPassword);

  // The outbox keeps the same password file beside a part sealed under the
  // password that holds the message with its upload.
  EXPECT_EQ(Slurp(o.data.PasswordDataFileName), password["content"].get<std::string>());
  auto inner = SecondOpen(WithLf(Slurp(o.data.EncryptedDataFileName)), kPassword);
  ASSERT_TRUE(inner);
  EXPECT_NE(inner->find("cid:f_photo.bin"), std::string::npos);
  EXPECT_NE(inner->find("name: photo.bin"), std::string::npos);

  for (const std::string& secret : {kPassword, kDigest}) {
    EXPECT_EQ(o.requestText.find(secret), std::string::npos);
    EXPECT_FALSE(log.Contains(secret));
  }
}

TEST_F(ServiceSend, ReplyToAHeldMessageIsEncryptedToTheRecipientsKeys) {
  Parent("serial-1", "");
  const models::SendOutcome out = models::SendKtlEncryptedEmailReply(account_, ReplyRequest("serial-1"), kUser);
  ASSERT_FALSE(out.err) << out.kind << ": " << out.err.message();
  Outbox o = Last();
  EXPECT_EQ(o.meta.EmailType, "ktl_api_encrypted_reply");
  EXPECT_EQ(o.data.KtlApiEncryptedMessageType, "");
  const Json& r = o.record;
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"from", "recipients", "message", "relationships"}));
  EXPECT_EQ(r["recipients"], Json::parse(R"({"to":[],"cc":[],"bcc":[],"verified":{"to":["v@y.org"],"cc":[],"bcc":[]}})"));
  EXPECT_EQ(r["message"]["subject"], "Re: Held");
  EXPECT_TRUE(r["message"]["encrypted-attachments"].is_null());
  EXPECT_EQ(r["relationships"], Json::parse(R"({"reply-to":{"data":{"type":"encrypted-emails","serial_num":"serial-1"}}})"));
  const std::string body = r["message"]["encrypted-body"];
  EXPECT_EQ(body, Slurp(o.data.EncryptedDataFileName));
  for (const char* who : {"bob", "alice"}) {
    auto inner = OpenAs(body, who);
    ASSERT_TRUE(inner) << who;
    EXPECT_NE(inner->find("my answer"), std::string::npos);
  }
}

TEST_F(ServiceSend, PasswordReplyUsesTheParentsPasswordAndOnlyTheSendersKey) {
  if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  // The parent's "password.asc", encrypted by gpg to the user's key.
  const std::string parentPassword = "parent's own password";
  kestrelle_test::Gpg gpg;
  auto armored = gpg.Run({"--quiet", "--armor", "--trust-model", "always", "--recipient-file",
                          (kKeys / "alice.pub.asc").string(), "--output", "-", "--encrypt"},
                         parentPassword);
  ASSERT_TRUE(armored.Status == 0 && armored.Output.find("BEGIN PGP MESSAGE") != std::string::npos);
  Parent("serial-2", armored.Output);

  kestrelle_test::LogCapture log;
  const models::SendOutcome out =
      models::SendKtlSymmetricEncryptedEmailReply(account_, ReplyRequest("serial-2"), kUser);
  ASSERT_FALSE(out.err) << out.kind << ": " << out.err.message();
  Outbox o = Last();
  EXPECT_EQ(o.meta.EmailType, "ktl_api_encrypted_reply");
  const Json& r = o.record;
  auto inner = SecondOpen(r["message"]["encrypted-body"], parentPassword);
  ASSERT_TRUE(inner);
  EXPECT_NE(inner->find("my answer"), std::string::npos);
  // Sealed twice, separately: the outbox part is not the service's body.
  EXPECT_NE(Slurp(o.data.EncryptedDataFileName), r["message"]["encrypted-body"].get<std::string>());
  EXPECT_TRUE(SecondOpen(WithLf(Slurp(o.data.EncryptedDataFileName)), parentPassword));

  const Json& parts = r["message"]["encrypted-attachments"];
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]["filename"], "password.asc");
  EXPECT_EQ(parts[0]["is_password"], true);
  EXPECT_EQ(OpenAs(parts[0]["content"], "alice"), parentPassword);
  EXPECT_EQ(OpenAs(parts[0]["content"], "bob"), std::nullopt);  // V's key is not listed
  EXPECT_EQ(Slurp(o.data.PasswordDataFileName), parts[0]["content"].get<std::string>());

  EXPECT_EQ(o.requestText.find(parentPassword), std::string::npos);
  EXPECT_FALSE(log.Contains(parentPassword));
  EXPECT_FALSE(log.Contains("alice corpus passphrase"));
}

TEST_F(ServiceSend, RefusalsLeaveNoOutboxRecord) {
  Parent("serial-3", "");  // no password file
  Parent("serial-4", ktlpgp::EncryptString("pw", nlohmann::json::array({base::codec::Base64Encode(
                                                      Slurp(kKeys / "alice.pub.asc"))})
                                                      .dump())
                             .value.Message);
  auto other = Account("other@x.org", 1, true, 0, /*owner=*/9);
  Parent("serial-of-another-user", "", other.Id);

  enum class Sender { Held, Password, Reply, PasswordReply };
  struct Case {
    std::string name;
    Sender sender;
    std::function<void(models::SendKtlEncryptedEmailRequest&, models::SendKtlEncryptedEmailReplyRequest&)> change;
    std::string kind;
    std::string error;  // empty: any text
    bool loginChecked;
  };
  using NewReq = models::SendKtlEncryptedEmailRequest;
  using ReplyReq = models::SendKtlEncryptedEmailReplyRequest;
  const std::vector<Case> cases = {
      {"empty message password", Sender::Password, [](NewReq& n, ReplyReq&) { n.MessagePassphrase.clear(); },
       "netpgp", "Secure message passphrase is required.", false},
      {"unknown serial", Sender::Reply, [](NewReq&, ReplyReq& r) { r.KtlMessageId = "no-such-serial"; }, "db",
       "Parent ktl message not found.", false},
      {"unknown serial, password reply", Sender::PasswordReply,
       [](NewReq&, ReplyReq& r) { r.KtlMessageId = "no-such-serial"; }, "db", "Parent ktl message not found.", false},
      {"another user's message", Sender::PasswordReply,
       [](NewReq&, ReplyReq& r) { r.KtlMessageId = "serial-of-another-user"; }, "db", "Parent ktl message not found.",
       false},
      {"parent without password file", Sender::PasswordReply, [](NewReq&, ReplyReq& r) { r.KtlMessageId = "serial-3"; },
       "netpgp", "", true},
      {"wrong key passphrase, password reply", Sender::PasswordReply,
       [](NewReq&, ReplyReq& r) {
         r.KtlMessageId = "serial-4";
         r.Passphrase = "wrong";
       },
       "netpgp", "", true},
      {"wrong key passphrase, signed reply", Sender::Reply,
       [](NewReq&, ReplyReq& r) {
         r.KtlMessageId = "serial-3";
         r.IsSigned = 1;
         r.Passphrase = "wrong";
       },
       "netpgp", "", true},
      {"wrong key passphrase, signed message", Sender::Held,
       [](NewReq& n, ReplyReq&) {
         n.IsSigned = 1;
         n.Passphrase = "wrong";
       },
       "netpgp", "", true},
      {"a reply recipient without a key", Sender::Reply,
       [](NewReq&, ReplyReq& r) {
         r.KtlMessageId = "serial-3";
         r.To = "u@y.org";
       },
       "netpgp", "", true},
      {"invalid recipient", Sender::Held, [](NewReq& n, ReplyReq&) { n.To = "u@y.org, v@y.org"; }, "netpgp",
       "Invalid Recipient Address", true},
      {"upload file gone", Sender::Password,
       [this](NewReq&, ReplyReq&) { fs::remove(photo_.AttachmentPath); }, "attachment", "Attachment read error.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewReq n = NewRequest("encrypted_plus");
    ReplyReq r = ReplyRequest("serial-3");
    c.change(n, r);
    const auto mark = SmtpServer::Get().Now();
    models::SendOutcome out;
    switch (c.sender) {
      case Sender::Held: out = models::SendKtlEncryptedEmail(account_, n, kUser); break;
      case Sender::Password: out = models::SendKtlSymmetricEncryptedEmail(account_, n, kUser); break;
      case Sender::Reply: out = models::SendKtlEncryptedEmailReply(account_, r, kUser); break;
      case Sender::PasswordReply: out = models::SendKtlSymmetricEncryptedEmailReply(account_, r, kUser); break;
    }
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.kind, c.kind) << out.err.message();
    if (!c.error.empty()) {
      EXPECT_EQ(out.err.message(), c.error);
    }
    EXPECT_EQ(SmtpServer::Get().EventsSince(mark).empty(), !c.loginChecked);
    EXPECT_EQ(Count("email_meta"), 0);
    EXPECT_EQ(Count("email", "is_local = 1"), 0);
    EXPECT_EQ(Count("task"), 0);
  }
}

TEST_F(ServiceSend, KeyChecksComeBeforeTheLogin) {
  // Without a private key: a signed message is refused (also when it is
  // password-protected and never signed), an unsigned one goes, and every
  // reply is refused.
  ASSERT_FALSE(orm::Exec("UPDATE ktl_user SET active_private_key_id = 0"));
  Parent("serial-5", "");
  struct Case {
    std::string name;
    std::function<models::SendOutcome()> send;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"signed held message",
       [&] {
         auto n = NewRequest("passwordless");
         n.IsSigned = 1;
         return models::SendKtlEncryptedEmail(account_, n, kUser);
       },
       "No active private key exist"},
      {"signed password message",
       [&] {
         auto n = NewRequest("symmetric");
         n.IsSigned = 1;
         return models::SendKtlSymmetricEncryptedEmail(account_, n, kUser);
       },
       "No active private key exist"},
      {"unsigned reply", [&] { return models::SendKtlEncryptedEmailReply(account_, ReplyRequest("serial-5"), kUser); },
       "No active private key exist"},
      {"unsigned held message", [&] { return models::SendKtlEncryptedEmail(account_, NewRequest("passwordless"), kUser); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mark = SmtpServer::Get().Now();
    const models::SendOutcome out = c.send();
    EXPECT_EQ(out.err ? out.err.message() : "", c.error);
    EXPECT_EQ(out.kind, c.error.empty() ? "" : "netpgp");
    if (!c.error.empty()) {
      EXPECT_TRUE(SmtpServer::Get().EventsSince(mark).empty());
    }
  }
}

TEST_F(ServiceSend, AnAttachmentLargerThanTheLimitIsRefusedUnread) {
  const double saved = conf::Config.MaxAttachmentSize;
  conf::Config.MaxAttachmentSize = 1.0 / 1024;  // 1 KiB
  auto big = Upload("big.bin", std::string(2048, 'x'));
  models::SendKtlEncryptedEmailRequest n = NewRequest("passwordless");
  n.Attachments = std::to_string(big.Id);
  const models::SendOutcome held = models::SendKtlEncryptedEmail(account_, n, kUser);
  const models::SendOutcome locked = models::SendKtlSymmetricEncryptedEmail(account_, n, kUser);
  conf::Config.MaxAttachmentSize = saved;
  for (const models::SendOutcome& out : {held, locked}) {
    EXPECT_EQ(out.kind, "max_upload_limit");
    EXPECT_EQ(out.err ? out.err.message() : "", "Max file size exceeded.");
  }
  EXPECT_EQ(Count("email_meta"), 0);
  EXPECT_TRUE(models::GetEmailAttachmentById(big.Id).ok());  // kept for the retry
}

}  // namespace
}  // namespace sending_test
