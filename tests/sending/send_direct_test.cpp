// The direct sender against real peers: aiosmtpd takes the delivery,
// Dovecot holds the Sent copy or the draft. Also the refusals that must end
// the call in bounded time (an untrusted certificate, a silent port), the
// uploads kept when a send fails, and the secrets that must never reach the
// log or the process's output.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>

#include "base/codec.h"
#include "base/logs.h"
#include "base/settings.h"
#include "framework/delay_runner.h"
#include "imap/client.h"
#include "ktlpgp/ktlpgp.h"
#include "mailtls/mailtls.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/keys/pgp_key.h"
#include "models/mail/imap_connection.h"
#include "models/outbox/outbox_ports.h"
#include "models/sending/send_email.h"
#include "models/sending/send_email_backup.h"
#include "models/sending/send_email_from_draft.h"
#include "models/store/compose_uploads.h"
#include "models/store/email_attachment.h"
#include "orm/db.h"
#include "smtp/client.h"
#include "support/dovecot/dovecot.h"
#include "support/kit/log_capture.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"
#include "support/models/store_fixture.h"
#include "support/smtp/smtp_server.h"
#include "support/socket_server/socket_server.h"

namespace sending_test {
namespace {

namespace fs = std::filesystem;
using kestrelle_test::SmtpServer;
using namespace std::chrono_literals;

// The one mailbox user Dovecot is started with. Its name is also the sender's address, and the
// fixture stores both values as the account's IMAP login.
const dovecot_test::User kBox{"me@x.org", "direct-Secret-1"};
const fs::path kKeys = fs::path(KESTRELLE_SOURCE_DIR) / "tests/corpora/pgp-mime/keys";
// These open alice.sec.asc and bob.sec.asc from the key directory above. Alice's keys belong to
// the sending user, Bob's stand for a recipient.
constexpr const char* kAlicePassphrase = "alice corpus passphrase";
constexpr const char* kBobPassphrase = "bob corpus passphrase";

// Starts one Dovecot for the whole test program and stops it after the last test. Its mailboxes
// therefore outlive a single test, which is why the fixture empties them.
class DovecotEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    imap::Initialize();
    dovecot_ = std::make_unique<dovecot_test::Dovecot>(dovecot_test::Options{{kBox}});
  }
  void TearDown() override { dovecot_.reset(); }
  static inline std::unique_ptr<dovecot_test::Dovecot> dovecot_;
};
// Registered while globals are initialised, before any test runs. GoogleTest takes ownership of
// the object and deletes it, so nothing here may.
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new DovecotEnvironment);

// Usable only between the environment's SetUp and TearDown; outside them the pointer is null.
dovecot_test::Dovecot& Dovecot() { return *DovecotEnvironment::dovecot_; }

// A file that cannot be opened gives an empty string, not an error.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The armored PGP message inside a message text.
std::string ArmoredMessage(const std::string& text) {
  const size_t begin = text.find("-----BEGIN PGP MESSAGE-----");
  const std::string endMark = "-----END PGP MESSAGE-----";
  // The end mark is looked for from the begin mark onwards, so one standing earlier in the text
  // cannot give a negative length. Without a begin mark the search starts at 0, and its result is
  // thrown away below.
  const size_t end = text.find(endMark, begin == std::string::npos ? 0 : begin);
  if (begin == std::string::npos || end == std::string::npos) return "";
  return text.substr(begin, end + endMark.size() - begin);
}

// A peer that accepts and never says a word, until the test ends.
kestrelle_test::SocketServer SilentPeer() {
  // The handler blocks until the server object is stopped, which keeps the accepted connection
  // open. A client thus meets silence and not a closed socket.
  return kestrelle_test::SocketServer([](int, const kestrelle_test::SocketServer& server) { server.WaitForStop(); });
}

// An SMTP peer that greets and takes everything but refuses every recipient.
kestrelle_test::SocketServer RefusingPeer() {
  // Answers line by line until QUIT or until the client goes away. Only RCPT is refused, so a
  // sender gets through greeting and MAIL and fails at its recipients.
  return kestrelle_test::SocketServer([](int fd, const kestrelle_test::SocketServer&) {
    // MSG_NOSIGNAL turns a write to a client that has left into an error; the default SIGPIPE
    // would end the whole test program.
    auto say = [fd](const std::string& line) { return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) > 0; };
    if (!say("220 refusing peer\r\n")) return;
    std::string buffer;
    char chunk[512];
    while (true) {
      // One recv may bring half a line or several lines. Bytes are gathered until a line end is
      // there, and what follows it stays in the buffer for the next round.
      const size_t eol = buffer.find("\r\n");
      if (eol == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
        continue;
      }
      const std::string line = buffer.substr(0, eol);
      buffer.erase(0, eol + 2);
      // The first four characters are enough to tell the commands apart. A shorter line is taken
      // whole and gets the 250 answer.
      const std::string verb = line.substr(0, 4);
      if (verb == "QUIT") {
        say("221 bye\r\n");
        return;
      }
      say(verb == "RCPT" ? "550 no such user here\r\n" : "250 ok\r\n");
    }
  });
}

// Gives each test a sender with a PGP key pair, an outgoing server that asks for no login, an IMAP
// account on Dovecot and empty Sent and Drafts mailboxes. Tests call SendEmailBackup and then look
// at what each server holds, what was recorded in calls_ and what is left in the database.
class DirectSend : public models_test::StoreTest {
 protected:
  // Much of what is set here is global to the process: settings, certificate file, decryptor,
  // delay runner, outbox operations. TearDown puts back those that would disturb a later test.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(SmtpServer::Get().error(), "");
    base::UpdateSettings([&](base::Settings& s) {
      s.ktl_mail_dir = (dir_.path() / "mail").string();
      s.AppUserCacheDir = (dir_.path() / "cache").string();
    });
    account_ = Account("me@x.org");
    drafts_ = Folder(account_.Id, "drafts", "Drafts");
    sent_ = Folder(account_.Id, "sent", "Sent");

    models::PgpKey pub;
    pub.PgpKeyKtlUserId = kUser;
    pub.Content = Slurp(kKeys / "alice.pub.asc");
    pub.KeyType = "public";
    pub.IsActive = 1;
    pub.Purpose = "email";
    auto pubId = models::AddPgpKey(pub);
    // Copied from the public key's row, so both halves share owner, purpose and active flag, and
    // only content and type differ.
    models::PgpKey sec = pub;
    sec.Content = Slurp(kKeys / "alice.sec.asc");
    sec.KeyType = "private";
    auto secId = models::AddPgpKey(sec);
    ASSERT_TRUE(pubId.ok() && secId.ok());
    models::KtlUser me;
    me.KtlId = kUser;
    // The user row names both keys by id, so they have to be stored before it.
    me.ActivePublicKeyId = pubId.value;
    me.ActivePrivateKeyId = secId.value;
    ASSERT_TRUE(models::AddKtlUser(me).ok());

    models::EmailSettings s;
    s.EmailAccountId = account_.Id;
    s.EmailAddress = kBox.Name;
    s.IsAuthenticated = 1;
    s.OutgoingServerHost = "127.0.0.1";
    s.OutgoingServerPort = SmtpServer::Get().Port("noauth");
    s.OutgoingSecurityType = "None";
    s.IncomingUsername = kBox.Name;
    s.IncomingPassword = kBox.Password;
    s.IncomingServerHost = "localhost";
    s.IncomingServerPort = Dovecot().ImapsPort();
    s.IncomingSecurityType = "SSL/TLS";
    auto added = models::AddEmailSettings(s);
    ASSERT_TRUE(added.ok());
    settingsId_ = added.value;

    // Dovecot's certificate is accepted only while this file is set; the refusal test takes it
    // away to get a certificate error.
    mailtls::SetExtraCaFile(Dovecot().CaFile());
    // The stored passwords of these rows are the passwords themselves.
    models::SetEmailPasswordDecryptor([](int64_t, const std::string& stored) -> ktl::Result<std::string> { return stored; });
    // Holds the five-second folder reload back until a test calls Drain.
    framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>(nullptr, /*startThread=*/false));
    // Saved before the change, because only two operations are replaced and TearDown has to
    // restore the whole set.
    savedOps_ = models::InstalledOutboxOperations();
    models::UpdateOutboxOperations([this](models::OutboxOperations& ops) {
      ops.ReloadEmailbox = [this](int64_t user, int64_t accountId, const std::string& name) {
        EXPECT_EQ(user, kUser);  // the sender's, whoever is signed in by then
        calls_.Add("reload " + std::to_string(accountId) + " " + name);
      };
      // Notes the call and reports success without removing anything, so a test can check which
      // message would have been removed.
      ops.RemoveEmail = [this](const models::EmailAccount&, const std::string& identifier) {
        calls_.Add("remove " + identifier);
        return ktl::Error();
      };
    });
    for (const char* box : {"Sent", "Drafts"})
      (void)Dovecot().Doveadm({"expunge", "-u", kBox.Name, "mailbox", box, "all"});  // an empty box has nothing to expunge
    auto uploads = models::ComposeUploadDir();
    ASSERT_TRUE(uploads.ok()) << uploads.err.message();
    uploads_ = uploads.value;
  }
  // The pooled IMAP connections were opened with this test's login and certificate file, so they
  // go before these are reset. The time-outs are reset for the sake of the refusal test, which
  // shortens them.
  void TearDown() override {
    models::DeleteAllImapConnectionPools();
    models::SetOutboxOperations(savedOps_);
    models::SetEmailPasswordDecryptor(nullptr);
    mailtls::SetExtraCaFile("");
    mailtls::SetDefaultTimeouts(mailtls::Timeouts{});
    smtp::SetTimeouts(smtp::Timeouts{});
    framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>());
    StoreTest::TearDown();
  }

  // Reads the stored row, lets the caller alter it and writes it back, so fields the caller does
  // not touch keep their values.
  void ChangeSettings(const std::function<void(models::EmailSettings&)>& change) {
    auto s = models::GetEmailSettingsByEmailAccountId(account_.Id);
    ASSERT_TRUE(s.ok());
    change(s.value);
    ASSERT_FALSE(models::UpdateEmailSettingsById(s.value));
  }

  // Makes both halves of an upload, the file in the compose directory and its database row.
  // Callers put the returned Id into the request's Attachments. The same name used again
  // overwrites the file.
  models::EmailAttachment Upload(const std::string& name, const std::string& data) {
    models::EmailAttachment a;
    a.FileName = name;
    a.AttachmentPath = (fs::path(uploads_) / name).string();
    a.KtlUserId = kUser;
    a.XAttachmentId = "f_" + name;
    // The stream is a temporary and closes at the end of the statement, so the bytes are in the
    // file before any send reads it.
    std::ofstream(a.AttachmentPath, std::ios::binary) << data;
    EXPECT_TRUE(models::AddEmailAttachment(a).ok());
    return a;
  }
  // True only while both the row and the file are there; false does not tell which of them went.
  static bool UploadKept(const models::EmailAttachment& a) {
    return models::GetEmailAttachmentById(a.Id).ok() && fs::exists(a.AttachmentPath);
  }

  // Four addresses in all, two in To and one each in Cc and Bcc. The delivery test counts on that
  // number for the envelope and for the remembered addresses.
  static models::SendEmailRequest Request() {
    models::SendEmailRequest r;
    r.To = "a@y.org,b@y.org";
    r.Cc = "c@y.org";
    r.Bcc = "d@y.org";
    r.Subject = "Direct";
    r.Content = "<p>Hello direct</p>";
    return r;
  }

  // doveadm's view of a mailbox: each message's flags and whole text.
  static std::string Mailbox(const std::string& box) {
    auto r = Dovecot().Doveadm({"fetch", "-u", kBox.Name, "flags text", "mailbox", box, "all"});
    EXPECT_TRUE(r.ok()) << r.Output;
    return r.Output;
  }
  static size_t Messages(const std::string& box) {
    auto r = Dovecot().Doveadm({"search", "-u", kBox.Name, "mailbox", box, "all"});
    EXPECT_TRUE(r.ok()) << r.Output;
    size_t n = 0;
    std::stringstream in(r.Output);
    // The search prints one line per message, so the lines that are not empty give the count, and
    // an empty mailbox gives 0.
    for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
    return n;
  }

  models::EmailAccount account_;
  models::EmailFolder drafts_, sent_;
  int64_t settingsId_ = 0;
  std::string uploads_;
  models::OutboxOperations savedOps_;
  kestrelle_test::Recorder calls_;
};

// One send followed through all its effects: envelope, headers, Sent copy, removed upload,
// remembered addresses and the delayed reload.
TEST_F(DirectSend, DeliversFilesTheSentCopyAndRemembersTheAddresses) {
  auto upload = Upload("notes.txt", "upload bytes");
  auto r = Request();
  r.Attachments = std::to_string(upload.Id);
  const auto mark = SmtpServer::Get().Now();
  models::SendOutcome out = models::SendEmailBackup(account_, r, kUser);
  ASSERT_FALSE(out.err) << out.kind << ": " << out.err.message();
  EXPECT_EQ(out.kind, "");

  auto deliveries = SmtpServer::Get().DeliveriesSince(mark);
  ASSERT_EQ(deliveries.size(), 1u);
  // The Bcc address must be among the envelope recipients, or it would get no mail, while the
  // header check below makes sure the others cannot see it.
  EXPECT_EQ(deliveries[0].rcpt_tos, (std::vector<std::string>{"a@y.org", "b@y.org", "c@y.org", "d@y.org"}));
  EXPECT_EQ(deliveries[0].mail_from, kBox.Name);
  EXPECT_EQ(deliveries[0].data.find("\r\nBcc:"), std::string::npos);
  EXPECT_NE(deliveries[0].data.find("notes.txt"), std::string::npos);
  const size_t id = deliveries[0].data.find("Message-ID: <");
  ASSERT_NE(id, std::string::npos);
  // "Message-ID: <" is 13 characters long, so the id starts at id + 13 and runs up to the next
  // ">". The same id is then looked for in the Sent copy.
  const std::string messageId = deliveries[0].data.substr(id + 13, deliveries[0].data.find('>', id) - id - 13);

  // One \Seen copy in Sent, with the delivered Message-ID and no Bcc.
  const std::string sent = Mailbox("Sent");
  EXPECT_EQ(Messages("Sent"), 1u);
  EXPECT_NE(sent.find("\\Seen"), std::string::npos) << sent;
  EXPECT_NE(sent.find(messageId), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Bcc:"), std::string::npos) << sent;

  // Nothing through the outbox; the upload went after the delivery.
  EXPECT_EQ(Count("email"), 0);
  EXPECT_EQ(Count("task"), 0);
  EXPECT_FALSE(UploadKept(upload));
  EXPECT_EQ(Count("saved_email_user", "ktl_user_id = " + std::to_string(kUser)), 4);

  // The Sent folder is read again five seconds later.
  EXPECT_TRUE(calls_.Calls().empty());
  framework::DefaultDelayRunner().Drain();
  EXPECT_EQ(calls_.Calls(), std::vector<std::string>{"reload " + std::to_string(account_.Id) + " Sent"});
}

// The test server does not file sent mail as such a provider would, so a message in Sent could
// only come from the sender itself. The reload is still due, to fetch the copy the provider makes.
TEST_F(DirectSend, AProviderThatFilesSentMailGetsNoCopyButTheReload) {
  ChangeSettings([](models::EmailSettings& s) { s.EmailProvider = models::GetImapDeploymentSettings().GoogleProviderId; });
  const auto mark = SmtpServer::Get().Now();
  models::SendOutcome out = models::SendEmailBackup(account_, Request(), kUser);
  ASSERT_FALSE(out.err) << out.kind << ": " << out.err.message();
  EXPECT_EQ(SmtpServer::Get().DeliveriesSince(mark).size(), 1u);
  EXPECT_EQ(Messages("Sent"), 0u);
  framework::DefaultDelayRunner().Drain();
  EXPECT_EQ(calls_.Calls(), std::vector<std::string>{"reload " + std::to_string(account_.Id) + " Sent"});
}

// A draft goes to IMAP alone. Unlike the Sent copy it keeps its Bcc line, since the hidden
// recipients would otherwise be lost when the draft is taken up again.
TEST_F(DirectSend, ADraftIsAppendedWithItsBccAndReplacesTheEarlierOne) {
  Msg m;
  m.account = account_.Id;
  m.folder = drafts_.Id;
  m.messageId = "earlier@x.org";
  auto earlier = Copy(m);
  // The earlier message exists only as a local row. It is marked as a draft in the database
  // directly, and the request names it by its identifier.
  ASSERT_FALSE(orm::Exec("UPDATE email SET is_draft = 1 WHERE id = ?", {orm::Value(earlier.Id)}));
  auto upload = Upload("draft.txt", "draft upload");
  auto r = Request();
  r.IsDraft = true;
  r.To = "";  // a draft may have no recipient
  r.Bcc = "hidden@y.org";
  r.DraftEmailIdentifier = earlier.Identifier;
  r.Attachments = std::to_string(upload.Id);
  const auto mark = SmtpServer::Get().Now();
  models::SendOutcome out = models::SendEmailBackup(account_, r, kUser);
  ASSERT_FALSE(out.err) << out.kind << ": " << out.err.message();

  EXPECT_TRUE(SmtpServer::Get().DeliveriesSince(mark).empty());
  EXPECT_EQ(Messages("Drafts"), 1u);
  const std::string drafts = Mailbox("Drafts");
  EXPECT_NE(drafts.find("\\Draft"), std::string::npos) << drafts;
  EXPECT_NE(drafts.find("Bcc: hidden@y.org"), std::string::npos) << drafts;
  EXPECT_EQ(Messages("Sent"), 0u);
  EXPECT_FALSE(UploadKept(upload));
  // The whole list is compared before Drain, so the removal is the only call made during the send.
  // The reload may come only afterwards.
  EXPECT_EQ(calls_.Calls(), std::vector<std::string>{"remove " + earlier.Identifier});
  framework::DefaultDelayRunner().Drain();
  EXPECT_EQ(calls_.Calls().back(), "reload " + std::to_string(account_.Id) + " Drafts");
}

// Three sends from one request that is altered between them, so each step inherits what the one
// before left: the passphrase and Bob's key stay throughout, and signing is off from the draft on.
TEST_F(DirectSend, EncryptedToTheSenderAndEachRecipientADraftToTheSenderAlone) {
  auto r = Request();
  r.To = "bob@y.org";
  r.Cc = "";
  r.Bcc = "";
  r.IsEncrypted = 1;
  r.IsSigned = 1;
  r.Passphrase = kAlicePassphrase;
  // Keyed by the address used in To. The last step changes To but not this map, which is what
  // leaves that recipient without a key.
  r.RecipientsWithPublicKey["bob@y.org"] = models::EmailRecipientInfo{true, Slurp(kKeys / "bob.pub.asc"), "api"};
  const auto mark = SmtpServer::Get().Now();
  models::SendOutcome out = models::SendEmailBackup(account_, r, kUser);
  ASSERT_FALSE(out.err) << out.kind << ": " << out.err.message();
  auto deliveries = SmtpServer::Get().DeliveriesSince(mark);
  ASSERT_EQ(deliveries.size(), 1u);
  const std::string sent = ArmoredMessage(deliveries[0].data);
  ASSERT_FALSE(sent.empty()) << deliveries[0].data;
  // The plain text must not stand beside the armored block, for instance as an alternative part.
  EXPECT_EQ(deliveries[0].data.find("Hello direct"), std::string::npos);
  // The same armored text is opened with each key in turn, which shows that it was encrypted to
  // both and not to the recipient alone.
  auto asAlice = ktlpgp::DecryptString(sent, Slurp(kKeys / "alice.sec.asc"), kAlicePassphrase);
  auto asBob = ktlpgp::DecryptString(sent, Slurp(kKeys / "bob.sec.asc"), kBobPassphrase);
  ASSERT_TRUE(asAlice.ok()) << asAlice.err.message();
  ASSERT_TRUE(asBob.ok()) << asBob.err.message();
  EXPECT_NE(asBob.value.Message.find("Hello direct"), std::string::npos);
  EXPECT_TRUE(asBob.value.IsSigned);

  // The same as a draft: only the sender's key opens it.
  r.IsDraft = true;
  r.IsSigned = 0;
  out = models::SendEmailBackup(account_, r, kUser);
  ASSERT_FALSE(out.err) << out.kind << ": " << out.err.message();
  // SetUp emptied Drafts, so the armored block found here belongs to the draft just appended.
  const std::string draft = ArmoredMessage(Mailbox("Drafts"));
  ASSERT_FALSE(draft.empty());
  EXPECT_TRUE(ktlpgp::DecryptString(draft, Slurp(kKeys / "alice.sec.asc"), kAlicePassphrase).ok());
  // Bob is still in To and his key is still known, so this fails only because drafts leave the
  // recipients' keys out.
  EXPECT_FALSE(ktlpgp::DecryptString(draft, Slurp(kKeys / "bob.sec.asc"), kBobPassphrase).ok());

  // A recipient without a known key: nothing goes out.
  r.IsDraft = false;
  r.To = "nokey@y.org";
  // A new mark, because the first send's delivery would still count from the old one.
  const auto before = SmtpServer::Get().Now();
  out = models::SendEmailBackup(account_, r, kUser);
  EXPECT_EQ(out.kind, "netpgp");
  EXPECT_TRUE(SmtpServer::Get().DeliveriesSince(before).empty());
}

// Every refusal ends the call with its error, leaves no message behind and
// keeps the upload for the retry; a silent peer meets a time-out.
TEST_F(DirectSend, RefusalsEndInTimeAndKeepTheUpload) {
  // Both peers are declared before the table, whose functions hold references to them, and live to
  // the end of the test.
  auto silent = SilentPeer();
  auto refusing = RefusingPeer();
  mailtls::Timeouts tls;
  // Two seconds for each phase, for TLS connections here and for SMTP below, so a silent peer is
  // given up quickly and the test need not sit through the usual limits.
  tls.Connect = tls.Handshake = tls.Io = 2s;
  mailtls::SetDefaultTimeouts(tls);
  smtp::Timeouts quick;
  quick.Connect = quick.Handshake = quick.Reply = quick.DataEnd = 2s;
  smtp::SetTimeouts(quick);
  struct Case {
    std::string name;
    bool draft;
    std::function<void(models::EmailSettings&)> change;
    std::string kind;
    std::string error;  // a part of the error text
  };
  // Failures while saving a draft carry an empty kind, a failed SMTP connection "smtp", and
  // refused recipients "mail". An empty error text fits any message, because searching for an
  // empty string always succeeds; those rows check only that there is an error.
  const std::vector<Case> cases = {
      {"draft: untrusted IMAP certificate", true, [](models::EmailSettings&) { mailtls::SetExtraCaFile(""); }, "", "certificate"},
      {"draft: silent IMAP port", true,
       [&](models::EmailSettings& s) { s.IncomingServerPort = silent.port(); s.IncomingServerHost = "127.0.0.1"; }, "", ""},
      {"draft: refused login", true, [](models::EmailSettings& s) { s.IncomingPassword = "wrong"; }, "", ""},
      {"untrusted SMTP certificate", false,
       [](models::EmailSettings& s) {
         s.OutgoingServerPort = SmtpServer::Get().Port("untrusted");
         s.OutgoingServerHost = "localhost";
         s.OutgoingSecurityType = "SSL/TLS";
       },
       "smtp", "certificate"},
      {"silent SMTP port", false, [&](models::EmailSettings& s) { s.OutgoingServerPort = silent.port(); }, "smtp", ""},
      {"recipients refused", false, [&](models::EmailSettings& s) { s.OutgoingServerPort = refusing.port(); }, "mail",
       "550"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto upload = Upload("keep.txt", "kept bytes");
    ChangeSettings(c.change);
    auto r = Request();
    r.IsDraft = c.draft;
    r.Attachments = std::to_string(upload.Id);
    const auto mark = SmtpServer::Get().Now();
    models::SendOutcome out;
    // The limit is far above the two-second time-outs, so it trips only when a call really hangs.
    // The outcome is declared outside the function passed in, as it is read after that has ended.
    kestrelle_test::FinishWithin(60s, [&] { out = models::SendEmailBackup(account_, r, kUser); }, c.name + " ended");
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_NE(out.err.message().find(c.error), std::string::npos) << out.err.message();
    EXPECT_TRUE(UploadKept(upload));
    EXPECT_TRUE(SmtpServer::Get().DeliveriesSince(mark).empty());
    // Both counts are unsigned, so a sum of 0 means that both mailboxes are empty.
    EXPECT_EQ(Messages("Drafts") + Messages("Sent"), 0u);
    // Connection failures leave the account usable.
    auto s = models::GetEmailSettingsByEmailAccountId(account_.Id);
    EXPECT_EQ(s.value.IsAuthenticated, 1);
    // Back to the working peers for the next case.
    mailtls::SetExtraCaFile(Dovecot().CaFile());
    // Sets back every field that some row of the table changes. A new row that changes another
    // field needs it added here, or the rows after it run with the altered value.
    ChangeSettings([](models::EmailSettings& s) {
      s.OutgoingServerHost = "127.0.0.1";
      s.OutgoingServerPort = SmtpServer::Get().Port("noauth");
      s.OutgoingSecurityType = "None";
      s.IncomingServerHost = "localhost";
      s.IncomingServerPort = Dovecot().ImapsPort();
      s.IncomingPassword = kBox.Password;
    });
    // Removes the row that the refused send rightly kept. Its file stays, and the next Upload of
    // the same name writes over it.
    ASSERT_FALSE(orm::Exec("DELETE FROM email_attachment"));
  }
  // No Drafts folder at all.
  ASSERT_FALSE(orm::Exec("DELETE FROM folder WHERE id = ?", {orm::Value(drafts_.Id)}));
  auto r = Request();
  r.IsDraft = true;
  models::SendOutcome out = models::SendEmailBackup(account_, r, kUser);
  EXPECT_EQ(out.kind, "");
  // The text is compared in full; a send without an error gives "" here and fails the comparison.
  EXPECT_EQ(out.err ? out.err.message() : "", "Draft folder not found");
}

// A signed send with its passphrase and text, queued and direct, and one
// with a wrong passphrase: neither the passphrase nor the text reaches
// ktl.log, the log tap, standard output or standard error.
TEST_F(DirectSend, PassphraseAndTextStayOutOfTheLogAndOutput) {
  const std::string marker = "Quiet body marker 5c1e9";
  kestrelle_test::TempDir logs("send-logs");
  kestrelle_test::LogCapture capture;
  base::logs::FileOptions options;
  options.midnightTimer = false;
  ASSERT_FALSE(base::logs::OpenFile(logs.str(), options));
  const std::string logFile = base::logs::FilePath();
  // Text still in the stdio buffers belongs to the time before the switch and would otherwise end
  // up in the captured file.
  std::fflush(stdout);
  std::fflush(stderr);
  // Copies of the real descriptors, needed to undo the redirection, which replaces 1 and 2
  // themselves.
  const int savedOut = ::dup(STDOUT_FILENO), savedErr = ::dup(STDERR_FILENO);
  const std::string outFile = logs.File("output.txt");
  const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Checked before the first dup2, so that giving up here leaves the real streams in place.
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);

  auto r = Request();
  r.Content = "<p>" + marker + "</p>";
  r.IsSigned = 1;
  r.Passphrase = kAlicePassphrase;
  const auto mark = SmtpServer::Get().Now();
  models::SendOutcome queued = models::SendEmail(account_, r, kUser);
  ktl::Error delivered;
  // The queued send has just added its row, so the highest id is the record to deliver. If no row
  // is found, delivered stays without an error and the count of two deliveries below catches it.
  auto row = orm::Query("SELECT id FROM email ORDER BY id DESC LIMIT 1");
  if (row.ok() && !row.value.empty()) {
    auto email = models::GetKtlEmailById(orm::detail::ToInt(row.value[0][0]));
    if (email.ok()) delivered = models::SendEmailFromDraft(email.value);
  }
  models::SendOutcome direct = models::SendEmailBackup(account_, r, kUser);
  r.Passphrase = "wrong passphrase 77f2";
  models::SendOutcome wrong = models::SendEmailBackup(account_, r, kUser);

  // Flushed while the descriptors still point to the file, so that everything printed during the
  // sends is in it when it is searched.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(savedOut, STDOUT_FILENO);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedOut);
  ::close(savedErr);
  // Closed before the file is read back below.
  base::logs::Close();

  ASSERT_FALSE(queued.err) << queued.err.message();
  ASSERT_FALSE(delivered) << delivered.message();
  ASSERT_FALSE(direct.err) << direct.err.message();
  EXPECT_EQ(wrong.kind, "netpgp");
  // The queued and the direct send make two; the one with the wrong passphrase must have sent
  // nothing.
  ASSERT_EQ(SmtpServer::Get().DeliveriesSince(mark).size(), 2u);
  const std::string log = kestrelle_test::ReadFile(logFile);
  const std::string output = kestrelle_test::ReadFile(outFile);
  // Guards the searches below: an empty log would pass them without showing anything.
  EXPECT_FALSE(log.empty());
  // Three texts, each plain and in Base64, make six strings, and each is searched for in the log
  // file, the output and the log tap. The second text must stay the same as the wrong passphrase
  // set above, or the search looks for something that was never used.
  for (const std::string& secret : {std::string(kAlicePassphrase), std::string("wrong passphrase 77f2"), marker}) {
    for (const std::string& form : {secret, base::codec::Base64Encode(secret)}) {
      EXPECT_EQ(log.find(form), std::string::npos) << "ktl.log holds " << form;
      EXPECT_EQ(output.find(form), std::string::npos) << "the output holds " << form;
      EXPECT_FALSE(capture.Contains(form)) << "the log tap holds " << form;
    }
  }
}

}  // namespace
}  // namespace sending_test
