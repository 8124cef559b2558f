// The running program killed (SIGKILL) in the middle of a send or of the
// filing of its sent copy, then started again: the message reaches the SMTP
// server (aiosmtpd) exactly once, Sent on Dovecot holds exactly one copy, and
// the record settles. The program runs as a child in a throw-away home whose
// database this test seeds between runs: a signed-in user, one account whose
// IMAP and SMTP go through fault proxies, and an outbox record with its send
// job queued. The proxies hold the program at the point a case names; the
// test kills it once the peers show that point was reached.
//
// The account's IMAP security is "None" on Dovecot's plain listener, which
// offers STARTTLS: our client upgrades there and checks the certificate, so
// the program is given the harness's CA (Mail.ExtraCaFile) and dials
// "localhost", the one name the certificate carries.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/oauth_access_token.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/keys/pgp_key_ops.h"
#include "models/mail/folder.h"
#include "models/outbox/jobs.h"
#include "models/outbox/local_draft.h"
#include "models/register_all.h"
#include "orm/db.h"
#include "orm/model.h"
#include "platform/secret_store.h"
#include "smtp/message.h"
#include "support/dovecot/dovecot.h"
#include "support/fault_proxy/fault_proxy.h"
#include "support/program/program.h"
#include "support/smtp/smtp_server.h"

namespace outbox_test {
namespace {

using kestrelle_test::Fault;
using kestrelle_test::FaultPlan;
using kestrelle_test::FaultProxy;
using kestrelle_test::SmtpServer;

const dovecot_test::User kBox{"kill@x.org", "restart-Secret-1"};
constexpr int64_t kOwner = 41;
// Larger than any command before the message's bytes: a fault placed this
// far into a connection strikes inside the SMTP data or the APPEND literal.
constexpr uint64_t kInsideTheMessage = 64 * 1024;

class DovecotEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { dovecot_ = std::make_unique<dovecot_test::Dovecot>(dovecot_test::Options{{kBox}}); }
  void TearDown() override { dovecot_.reset(); }
  static inline std::unique_ptr<dovecot_test::Dovecot> dovecot_;
};
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new DovecotEnvironment);

dovecot_test::Dovecot& Dovecot() { return *DovecotEnvironment::dovecot_; }

// doveadm's answer: the UIDs of the mailbox's messages with this Message-ID.
std::vector<std::string> InMailbox(const std::string& box, const std::string& messageId) {
  auto r = Dovecot().Doveadm({"search", "-u", kBox.Name, "mailbox", box, "header", "message-id", messageId});
  std::vector<std::string> lines;
  std::stringstream in(r.Output);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// What aiosmtpd says before it reads MAIL: its greeting and its answer to
// EHLO, in bytes (neither depends on the client).
uint64_t SmtpBytesBeforeMail() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(SmtpServer::Get().Port("noauth")));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  auto readUntil = [&](const std::function<bool()>& done) {
    char buf[4096];
    while (!done()) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  // The EHLO answer is whole once its last line ("250 ...") has ended.
  auto answered = [&] {
    const size_t last = got.find("\r\n250 ");
    return last != std::string::npos && got.find("\r\n", last + 2) != std::string::npos;
  };
  uint64_t bytes = 0;
  const std::string ehlo = "EHLO probe\r\n", quit = "QUIT\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && readUntil([&] { return got.find("\r\n") != std::string::npos; }) &&
      ::send(fd, ehlo.data(), ehlo.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ehlo.size()) && readUntil(answered)) {
    bytes = got.find("\r\n", got.find("\r\n250 ") + 2) + 2;
    (void)::send(fd, quit.data(), quit.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
  return bytes;
}

class ProgramRestart : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SmtpServer::Get().error(), ""); }
  void TearDown() override {
    if (program_ && program_->Running()) program_->Stop();
  }

  // A program in a new home, started once to make its database.
  void NewProgram() {
    program_ = std::make_unique<kestrelle_test::Program>("outbox-restart");
    const auto deployment = program_->Home() / "deployment.json";
    // The service is never reached: a refused port answers at once.
    std::ofstream(deployment) << nlohmann::json{{"KtlRestApi.BaseUrl", "https://127.0.0.1:1/"},
                                                {"Mail.ExtraCaFile", Dovecot().CaFile()}}
                                     .dump();
    env_ = {{"KESTRELLE_DEPLOYMENT_FILE", deployment.string()}};
    // The first start makes the database; the record is seeded after it.
    ASSERT_TRUE(program_->Start(kestrelle_test::FreeLoopbackPort(), env_));
    ASSERT_TRUE(program_->WaitForStartUp()) << program_->Console();
    ASSERT_EQ(program_->Stop(), 0) << program_->Console();
  }

  // The user, the account, its folders and settings, and one outbox record
  // with its send job, written into the program's database as the program
  // itself writes them (its secret store's key file seals the passwords).
  void Seed(const std::string& messageId) {
    const auto keyDir = program_->Home() / "config/com.kestrelle.desktop";
    std::filesystem::create_directories(keyDir);
    std::filesystem::permissions(keyDir, std::filesystem::perms::owner_all);
    platform::SecretStore::SetDefaultForTests(platform::SecretStore::WithKeyFile((keyDir / "master.key").string()));
    orm::ResetRegistry();
    models::RegisterAll();
    ASSERT_FALSE(orm::OpenDatabaseFile(program_->Database().string()));
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = (program_->DataDir() / "mail").string(); });
    struct Closer {
      ~Closer() {
        orm::CloseDatabase();
        orm::ResetRegistry();
        platform::SecretStore::SetDefaultForTests(nullptr);
      }
    } closer;

    models::KtlUser user;
    user.KtlId = kOwner;
    user.FirstName = "Kim";
    user.LastName = "Ill";
    user.PrimaryEmailAddress = kBox.Name;
    ASSERT_TRUE(models::AddKtlUser(user).ok());
    models::OauthAccessToken token;
    token.ResourceOwnerId = kOwner;
    token.ServerToken = "service-token";
    token.ClientToken = "local-token";
    token.ExpiresIn = 86400;
    token.CreatedAt = static_cast<int64_t>(::time(nullptr));
    // Sealed as sign-in stores it.
    ASSERT_TRUE(models::StoreOauthAccessToken(token).ok());

    account_ = {};
    account_.EmailAccountKtlUserId = kOwner;
    account_.EmailAccountEmail = kBox.Name;
    account_.EmailAccountEnabled = 1;
    account_.EmailAccountIsPrimary = 1;
    ASSERT_TRUE(models::AddEmailAccount(account_).ok());
    for (const auto& [type, name] : std::vector<std::pair<std::string, std::string>>{
             {"inbox", "INBOX"}, {"sent", "Sent"}, {"drafts", "Drafts"}}) {
      models::EmailFolder f;
      f.Name = name;
      f.FullName = name;
      f.FolderType = type;
      f.FolderEmailAccountId = account_.Id;
      f.KtlUserId = kOwner;
      ASSERT_TRUE(models::AddEmailFolder(f).ok());
    }
    auto password = models::EncryptEmailPassword(kOwner, kBox.Password);
    ASSERT_TRUE(password.ok()) << password.err.message();
    models::EmailSettings s;
    s.EmailAccountId = account_.Id;
    s.EmailAddress = kBox.Name;
    s.IncomingServerType = "imap";
    s.IncomingUsername = kBox.Name;
    s.IncomingPassword = password.value;
    s.IncomingServerHost = "localhost";
    s.IncomingServerPort = imap_.port();
    s.IncomingSecurityType = "None";
    s.OutgoingServerType = "smtp";
    s.OutgoingServerHost = "127.0.0.1";
    s.OutgoingServerPort = smtp_.port();
    s.OutgoingSecurityType = "None";
    s.IsAuthenticated = 1;
    ASSERT_TRUE(models::AddEmailSettings(s).ok());

    smtp::Message m;
    m.From = {"Kim Ill", kBox.Name};
    m.To = {"a@y.org"};
    m.Subject = "Crash course";
    m.Body = "<p>Hello there</p>";
    m.TextBody = smtp::QuotedPrintable("Hello there\n");
    m.BodyContentType = "text/html";
    m.IsMixed = true;
    m.MessageId = messageId;
    // Large enough that the faults placed inside the message strike there.
    smtp::Attachment a;
    a.Filename = a.DisplayName = "big.bin";
    a.Data.resize(4 * kInsideTheMessage);
    for (size_t i = 0; i < a.Data.size(); ++i) a.Data[i] = static_cast<char>((i * 7919u) >> 3);
    m.Attachments = {a};
    models::SendEmailRequest r;
    r.To = "a@y.org";
    r.Subject = m.Subject;
    r.Content = m.Body;
    auto saved = models::SaveEmailAsLocalDraft(account_, r, "regular", m, nullptr);
    ASSERT_TRUE(saved.ok()) << saved.err.message();
    emailId_ = saved.value.Id;
    ASSERT_FALSE(models::ScheduleUploadedEmailsTask(emailId_));
  }

  bool Start() { return program_->Start(kestrelle_test::FreeLoopbackPort(), env_); }
  std::string Log() { return program_->Console() + "\n--- log:\n" + program_->LogText(); }
  std::string Db(const std::string& sql) { return kestrelle_test::ProgramDbValue(program_->Database(), sql); }
  // The record's meta row is gone once the sent copy is filed.
  bool Settled() { return Db("SELECT count(*) FROM email_meta WHERE email_id = " + std::to_string(emailId_)) == "0"; }

  std::unique_ptr<kestrelle_test::Program> program_;
  std::vector<std::pair<std::string, std::string>> env_;
  FaultProxy smtp_{static_cast<uint16_t>(SmtpServer::Get().Port("noauth"))};
  FaultProxy imap_{Dovecot().ImapPort()};
  models::EmailAccount account_;
  int64_t emailId_ = 0;
};

// Each case: seed, start with the case's fault armed, kill the program when
// the peers show the point, start again without faults, and wait until the
// record settled.
TEST_F(ProgramRestart, AKilledSendOrFilingDeliversAndFilesOnce) {
  const uint64_t beforeMail = SmtpBytesBeforeMail();
  ASSERT_GT(beforeMail, 0u);
  std::string messageId;
  SmtpServer::Mark mark;
  auto eventSince = [&](const std::string& command) {
    for (const auto& e : SmtpServer::Get().EventsSince(mark))
      if (e.listener == "noauth" && e.event == command) return true;
    return false;
  };
  auto copyJobs = [&](const std::string& status) {
    return Db("SELECT count(*) FROM task WHERE topic = 'CopyToImapFolderTask' AND status = '" + status + "'");
  };
  auto delivered = [&] {
    size_t n = 0;
    for (const auto& d : SmtpServer::Get().DeliveriesSince(mark))
      if (d.data.find("Message-ID: <" + messageId + ">") != std::string::npos) ++n;
    return n;
  };
  struct Case {
    std::string name;
    std::function<void()> arm;
    std::function<bool()> reached;
  };
  // The delivery's connection comes after the login check's (skipped).
  const std::vector<Case> cases = {
      {"the SMTP server read MAIL, its answer held",
       [&] { smtp_.Arm(FaultPlan::ToClient(Fault::Stall, beforeMail), 1, /*skip=*/1); },
       [&] { return eventSince("MAIL"); }},
      {"in the middle of the data, the server stalled",
       [&] { smtp_.Arm(FaultPlan::ToServer(Fault::Stall, kInsideTheMessage), 1, /*skip=*/1); },
       [&] { return eventSince("DATA") && smtp_.Struck() > 0; }},
      {"after the server's 250, the sent copy's APPEND held",
       [&] { imap_.Arm(FaultPlan::ToServer(Fault::Stall, kInsideTheMessage), 1000); },
       [&] { return delivered() == 1 && imap_.Struck() > 0; }},
      {"Dovecot stored the APPEND, its OK held",
       [&] { imap_.Arm(FaultPlan::ToServer(Fault::MuteReplies, kInsideTheMessage), 1000); },
       [&] { return imap_.Struck() > 0 && InMailbox("Sent", messageId).size() == 1; }},
      // Every IMAP connection is cut at once: the copy job fails its runs and
      // is done with; only the next start can file the delivered record.
      {"delivered, the sent copy's job failed its runs with IMAP out of reach",
       [&] { imap_.Arm(FaultPlan::ToClient(Fault::Cut, 0), 1000); },
       [&] { return delivered() == 1 && copyJobs("failed") == "1" && copyJobs("pending") == "0" && copyJobs("retry") == "0"; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    messageId = "killed" + std::to_string(++n) + "@x.org";
    NewProgram();
    if (HasFatalFailure()) return;
    Seed(messageId);
    if (HasFatalFailure()) return;
    mark = SmtpServer::Get().Now();
    c.arm();
    ASSERT_TRUE(Start());
    ASSERT_TRUE(program_->WaitFor(c.reached)) << Log();
    program_->Kill();
    smtp_.Arm({}, 0);
    imap_.Arm({}, 0);

    ASSERT_TRUE(Start());
    // The copy job records its outcome after the settling: the run is over
    // once no send or copy job waits.
    const std::string waiting =
        "FROM task WHERE topic IN ('UploadedEmailsTask', 'CopyToImapFolderTask') AND status IN ('pending', 'running', 'retry')";
    ASSERT_TRUE(program_->WaitFor([&] {
      return Settled() && InMailbox("Sent", messageId).size() == 1 && Db("SELECT count(*) " + waiting) == "0";
    })) << Db("SELECT group_concat(topic || ' ' || input || ' ' || status, '; ') " + waiting) << "\n" << Log();
    EXPECT_EQ(program_->Stop(), 0) << Log();
    EXPECT_EQ(delivered(), 1u);
    EXPECT_EQ(InMailbox("Sent", messageId).size(), 1u);
  }
}

}  // namespace
}  // namespace outbox_test
