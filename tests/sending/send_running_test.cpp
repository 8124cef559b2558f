// Sending through the running program, the way the interface does it: the
// staged executable in a throw-away home, the fake service as the Kestrelle
// service, Dovecot as the user's IMAP server and aiosmtpd as the SMTP server.
// A user signs in, adds the address, generates a key pair and sends: a plain
// signed message, a signed and encrypted one to a recipient with a verified
// key, a password-protected one held by the service, and a reply. Each is
// checked where it arrives (aiosmtpd, the fake's record, opened by gpg and by
// the second implementation of the password format) and in Dovecot's Sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "support/kit/gpg.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"
#include "support/send_world/send_world.h"
#include "support/smtp/smtp_server.h"
#include "sending/arrived_mail.h"

namespace sending_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kestrelle_test::SmtpServer;

using kestrelle_test::kKeyPassphrase;
using kestrelle_test::kSender;
using kestrelle_test::kVerified;
const std::string kUnknown = "nobody@example.net";  // U: no key anywhere
const auto kBound = std::chrono::minutes(1);

// The first armored block of the kind ("PGP MESSAGE", "KTL MESSAGE") in the text.
std::string ArmorIn(const std::string& text, const std::string& kind) {
  const std::string begin = "-----BEGIN " + kind + "-----", end = "-----END " + kind + "-----";
  const size_t at = text.find(begin);
  if (at == std::string::npos) return "";
  const size_t stop = text.find(end, at);
  if (stop == std::string::npos) return "";
  return WithLf(text.substr(at, stop + end.size() - at));
}

// The world of this binary, made before the first case.
class WorldEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    world_ = std::make_unique<kestrelle_test::SendWorld>();
    ASSERT_EQ(world_->Error(), "") << world_->program().LogText();
  }
  void TearDown() override { world_.reset(); }
  static inline std::unique_ptr<kestrelle_test::SendWorld> world_;
};
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new WorldEnvironment);

class RunningSend : public ::testing::Test {
 protected:
  kestrelle_test::SendWorld& W() { return *WorldEnvironment::world_; }

  // Posts the send form (the account and a fresh subject added); the answer.
  kestrelle_test::HttpReply Send(std::vector<std::pair<std::string, std::string>> form, const std::string& subject) {
    form.push_back({"email_account_id", std::to_string(W().AccountId())});
    form.push_back({"subject", subject});
    return W().Call("POST", "/api/emails/send", kestrelle_test::Form(form));
  }
  // The first delivery since the mark (each case sends one message, and
  // the subject may go out as an encoded word).
  std::optional<kestrelle_test::SmtpDelivery> Delivered(const SmtpServer::Mark& mark) {
    std::optional<kestrelle_test::SmtpDelivery> found;
    kestrelle_test::WaitUntil(
        [&] {
          auto all = SmtpServer::Get().DeliveriesSince(mark);
          if (!all.empty()) found = all.front();
          return found.has_value();
        },
        kBound);
    return found;
  }
  // The messages of the user's Sent folder at Dovecot that carry the subject
  // (flags and full text), once there is one.
  std::string SentCopies(const std::string& subject) {
    std::string out;
    kestrelle_test::WaitUntil(
        [&] {
          auto r = W().Imap().Doveadm({"fetch", "-u", kSender, "uid flags text", "mailbox", "Sent", "subject", subject});
          out = r.ok() ? r.Output : "";
          return out.find("uid: ") != std::string::npos;
        },
        kBound);
    return out;
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
  std::string Db(const std::string& sql) { return W().Sql(sql); }
};

TEST_F(RunningSend, APlainSignedMessageArrivesWithItsSignatureAndIsFiledInSent) {
  const std::string subject = "Plain signed e2e";
  const auto mark = SmtpServer::Get().Now();
  auto reply = Send({{"to", kUnknown},
                     {"cc", kVerified},
                     {"bcc", "hidden@example.net"},
                     {"content", "<p>Signed line with trailing blank </p><p>caf\xC3\xA9 " + std::string(90, 'x') + "</p>"},
                     {"is_signed", "1"},
                     {"passphrase", kKeyPassphrase}},
                    subject);
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.body, "\"success\"");

  auto d = Delivered(mark);
  ASSERT_TRUE(d) << W().program().LogText();
  EXPECT_EQ(d->mail_from, kSender);
  EXPECT_EQ(d->rcpt_tos, (std::vector<std::string>{kUnknown, kVerified, "hidden@example.net"}));
  EXPECT_EQ(d->data.find("\r\nBcc:"), std::string::npos);

  // The detached signature verifies with the sender's key over the text part as it went out.
  const std::string text = PartBody(d->data, "Content-Type: text/plain");
  const auto decoded = base::codec::Base64Decode(PartBody(d->data, "name=\"signature.asc\""), base::codec::kLenient);
  ASSERT_TRUE(decoded);
  const std::string& signature = *decoded;
  ASSERT_NE(signature.find("BEGIN PGP SIGNATURE"), std::string::npos) << d->data;
  kestrelle_test::Gpg gpg;
  ASSERT_EQ(gpg.Import(W().SenderPublicKey()), 0);
  const auto verified = gpg.Verify(signature, text);
  const std::string& status = verified.Output;
  EXPECT_EQ(verified.Status, 0) << status;
  EXPECT_NE(status.find("GOODSIG"), std::string::npos) << status;

  const std::string copies = SentCopies(subject);
  EXPECT_EQ(Count(copies, "uid: "), 1u) << copies;
  EXPECT_NE(copies.find("\\Seen"), std::string::npos) << copies;
}

TEST_F(RunningSend, ASignedEncryptedMessageOpensForTheRecipientAndTheSender) {
  const std::string subject = "Signed encrypted e2e";
  const std::string secretLine = "the figures of the quarter, for Bob only";
  const auto mark = SmtpServer::Get().Now();
  auto reply = Send({{"to", kVerified},
                     {"content", "<p>" + secretLine + "</p>"},
                     {"is_encrypted", "1"},
                     {"is_signed", "1"},
                     {"passphrase", kKeyPassphrase}},
                    subject);
  ASSERT_EQ(reply.status, 201) << reply.body;

  auto d = Delivered(mark);
  ASSERT_TRUE(d) << W().program().LogText();
  EXPECT_EQ(d->rcpt_tos, (std::vector<std::string>{kVerified}));
  EXPECT_NE(d->data.find("multipart/encrypted"), std::string::npos);
  EXPECT_EQ(d->data.find(secretLine), std::string::npos) << "the text went out in clear";
  const std::string armored = ArmorIn(d->data, "PGP MESSAGE");
  ASSERT_FALSE(armored.empty()) << d->data;

  struct Reader {
    std::string name, secretKey, passphrase;
  };
  for (const Reader& r : {Reader{"recipient", kestrelle_test::ReadFile(kestrelle_test::VerifiedSecretKeyFile()), kestrelle_test::kVerifiedPassphrase},
                          Reader{"sender", W().SenderPrivateKey(), kKeyPassphrase}}) {
    SCOPED_TRACE(r.name);
    kestrelle_test::Gpg gpg;
    ASSERT_EQ(gpg.Import(r.secretKey), 0);
    ASSERT_EQ(gpg.Import(W().SenderPublicKey()), 0);
    const auto opened = gpg.Decrypt(armored, r.passphrase);
    const std::string &status = opened.StatusLines, &plain = opened.Plain;
    EXPECT_EQ(opened.Status, 0) << status;
    EXPECT_NE(plain.find(secretLine), std::string::npos) << plain;
    EXPECT_NE(status.find("GOODSIG"), std::string::npos) << status;
  }

  const std::string copies = SentCopies(subject);
  EXPECT_EQ(Count(copies, "uid: "), 1u) << copies;
  EXPECT_EQ(copies.find(secretLine), std::string::npos);
}

TEST_F(RunningSend, APasswordProtectedMessageIsHeldByTheServiceAndSealedForTheKeyHolder) {
  const std::string subject = "Password protected e2e";
  const std::string password = " a message password ";
  const std::string secretLine = "meet at the north gate";
  W().Service().ClearRequests();
  const auto mark = SmtpServer::Get().Now();
  auto reply = Send({{"to", kVerified},
                     {"cc", kUnknown},
                     {"content", "<p>" + secretLine + "</p>"},
                     {"is_encrypted", "1"},
                     {"message_type", "symmetric"},
                     {"message_passphrase", password},
                     {"confirm_message_passphrase", password},
                     {"password_hint", "the usual"},
                     {"passphrase", kKeyPassphrase}},
                    subject);
  ASSERT_EQ(reply.status, 201) << reply.body;

  // The service got the record for U, sealed under the password.
  ASSERT_TRUE(kestrelle_test::WaitUntil(
      [&] { return !W().Service().RequestsTo("POST", "encrypted_emails").empty(); }, kBound))
      << W().program().LogText();
  const auto posts = W().Service().RequestsTo("POST", "encrypted_emails");
  ASSERT_EQ(posts.size(), 1u);
  const Json record = posts[0].JsonBody();
  EXPECT_EQ(record["message_type"], "symmetric");
  EXPECT_EQ(record["recipients"]["cc"][0]["email"], kUnknown);
  EXPECT_EQ(record["recipients"]["verified"]["to"], Json::array({kVerified}));
  auto body = SecondOpen(WithLf(record["message"]["body"].get<std::string>()), password);
  ASSERT_TRUE(body);
  EXPECT_NE(body->find(secretLine), std::string::npos) << *body;
  EXPECT_EQ(posts[0].Body.find(secretLine), std::string::npos);

  // The SMTP leg goes to V alone, with the serial, and opens under the password.
  auto d = Delivered(mark);
  ASSERT_TRUE(d) << W().program().LogText();
  EXPECT_EQ(d->rcpt_tos, (std::vector<std::string>{kVerified}));
  EXPECT_NE(d->data.find("KTL-Message-ID: "), std::string::npos);
  EXPECT_EQ(d->data.find(secretLine), std::string::npos);
  const std::string sealed = ArmorIn(d->data, "KTL MESSAGE");
  ASSERT_FALSE(sealed.empty()) << d->data;
  auto entity = SecondOpen(sealed, password);
  ASSERT_TRUE(entity) << sealed;
  EXPECT_NE(entity->find(secretLine), std::string::npos) << *entity;
  // The password itself travels to V's key as "password.asc".
  const std::string passwordArmor = ArmorIn(d->data.substr(d->data.find("password.asc")), "PGP MESSAGE");
  ASSERT_FALSE(passwordArmor.empty());
  kestrelle_test::Gpg gpg;
  ASSERT_EQ(gpg.Import(kestrelle_test::ReadFile(kestrelle_test::VerifiedSecretKeyFile())), 0);
  const auto opened = gpg.Decrypt(passwordArmor, kestrelle_test::kVerifiedPassphrase);
  const std::string &status = opened.StatusLines, &plain = opened.Plain;
  EXPECT_EQ(opened.Status, 0) << status;
  EXPECT_EQ(plain, password);

  const std::string serial = Db("SELECT ktl_message_id FROM email WHERE subject = '" + subject + "'");
  EXPECT_FALSE(serial.empty());
  EXPECT_NE(d->data.find("KTL-Message-ID: " + serial), std::string::npos);
  const std::string copies = SentCopies(subject);
  EXPECT_EQ(Count(copies, "uid: "), 1u) << copies;
}

TEST_F(RunningSend, AReplyAnswersTheMessageItNames) {
  const std::string inbox = Db("SELECT id FROM folder WHERE folder_email_account_id = " +
                               std::to_string(W().AccountId()) + " AND full_name = 'INBOX'");
  std::string parent;
  ASSERT_TRUE(kestrelle_test::WaitUntil(
      [&] {
        parent = Db("SELECT identifier FROM email WHERE folder_id = " + inbox +
                    " AND message_id <> '' ORDER BY id LIMIT 1");
        return !parent.empty() && parent != "<error>";
      },
      kBound));
  const std::string parentMessageId = Db("SELECT message_id FROM email WHERE identifier = '" + parent + "'");
  ASSERT_FALSE(parentMessageId.empty());

  const std::string subject = "Re: reply e2e";
  const auto mark = SmtpServer::Get().Now();
  auto reply = Send({{"to", kUnknown}, {"content", "<p>my answer</p>"}, {"message_parent_id", parent}}, subject);
  ASSERT_EQ(reply.status, 201) << reply.body;

  auto d = Delivered(mark);
  ASSERT_TRUE(d) << W().program().LogText();
  std::string bare = parentMessageId;
  if (!bare.empty() && bare.front() == '<') bare = bare.substr(1, bare.size() - 2);
  const size_t header = d->data.find("\r\nIn-Reply-To: ");
  ASSERT_NE(header, std::string::npos) << d->data;
  EXPECT_EQ(d->data.substr(header, d->data.find("\r\n", header + 2) - header), "\r\nIn-Reply-To: <" + bare + ">");
  const std::string copies = SentCopies(subject);
  EXPECT_EQ(Count(copies, "uid: "), 1u) << copies;

  // An unknown message to answer is refused before anything is sent.
  const auto before = SmtpServer::Get().Now();
  auto refused = Send({{"to", kUnknown}, {"content", "<p>x</p>"}, {"message_parent_id", "no-such-message"}}, "Re: none");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Json::parse(refused.body)["error_description"], "Invalid reply to message.");
  EXPECT_TRUE(SmtpServer::Get().DeliveriesSince(before).empty());
}

// Nothing secret reaches the log or the console.
TEST_F(RunningSend, TheLogHoldsNoSecret) {
  const std::string written = W().program().LogText() + W().program().Console();
  for (const std::string& secret :
       {std::string(kKeyPassphrase), std::string(" a message password "), std::string(SmtpServer::kPassword), W().Bearer()})
    EXPECT_EQ(written.find(secret), std::string::npos) << "a secret was written";
}

}  // namespace
}  // namespace sending_test
