// The login check and the password variant of automatic configuration
// against real servers: Dovecot (IMAPS and IMAP with STARTTLS) and aiosmtpd,
// each started once for this binary, with the catalogue on the fake service.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "base/codec.h"
#include "mailtls/mailtls.h"
#include "models/accounts/email_autoconfig.h"
#include "models/accounts/email_provider.h"
#include "models/accounts/ktl_user.h"
#include "models/keys/pgp_key_ops.h"
#include "models/mail/imap_connection.h"
#include "orm/db.h"
#include "support/accounts_env/accounts_env.h"
#include "support/accounts_env/catalogue.h"
#include "mail_login_harness.h"
#include "support/dovecot/dovecot.h"
#include "support/kit/temp_dir.h"
#include "support/smtp/smtp_server.h"
#include "support/socket_server/socket_server.h"

namespace {

using accounts_env::Env;
using accounts_env::Provider;
using accounts_env::Server;
using fake_service::Json;
using kestrelle_test::SmtpServer;

const std::string kUser = SmtpServer::kUser;  // both servers know this account
const std::string kPassword = SmtpServer::kPassword;

using accounts_test::Imap;
using accounts_test::OpenRootForDovecot;
using accounts_test::TrustBothServers;

// What the program wrote to its console (log lines included) while `work`
// ran holds neither the password nor the AUTH forms that carry it.
void ExpectNoSecretOnTheConsole(const std::function<void()>& work) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  work();
  // Reading a capture also ends it, so both streams are collected before the checks, and a failure
  // message below, which prints the secret, goes to the real console.
  const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  // SASL PLAIN sends NUL, user, NUL, password as one base64 text. The explicit length of 1 keeps
  // the NUL, since a string built from "\0" alone would be empty and the value searched for would
  // never match.
  const std::string plain = base::codec::Base64Encode(std::string("\0", 1) + kUser + std::string("\0", 1) + kPassword);
  // The password is looked for in three forms: as typed, inside the PLAIN message, and in base64
  // by itself, which is how AUTH LOGIN sends it.
  for (const std::string& secret : {kPassword, plain, base::codec::Base64Encode(kPassword)})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  EXPECT_EQ(out.find("AUTH PLAIN "), std::string::npos);
}

// Each test gets a fresh database with a signed-in user, that user's row and key pair, and one
// mail account under the name both servers know. The servers themselves are shared by the whole
// binary, so tests must compare their events against a mark instead of expecting an empty record.
class LoginServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SmtpServer::Get().error().empty()) << SmtpServer::Get().error();
    TrustBothServers();
    Env::Get().ResetDatabase();
    user = Env::Get().SignIn("login-servers");
    as = models::SignedInServiceUser();
    models::KtlUser row;
    row.KtlId = user.KtlId;
    // The row is added only when the sign-in has not already left one, so the user does not get a
    // second.
    if (!models::GetKtlUserByKtlId(user.KtlId).ok()) {
      ASSERT_TRUE(models::AddKtlUser(row).ok());
    }
    // The program installs the opener of stored passwords at start-up.
    models::SetEmailPasswordDecryptor(&models::DecryptEmailPassword);
    // These settings are global to the process. TearDown puts them back, so a test that shortens
    // the probe limit does not change the tests after it.
    saved = models::GetAutoConfigSettings();
    account.EmailAccountEmail = kUser;
    account.EmailAccountKtlUserId = user.KtlId;
    ASSERT_TRUE(models::AddEmailAccount(account).ok());
    // The ciphertext is dropped; the call is made for its side effect, so that the user's keys
    // exist before a test encrypts or opens a password.
    ASSERT_TRUE(models::EncryptEmailPassword(user.KtlId, "makes the key pair").ok());
    OpenRootForDovecot();
  }
  void TearDown() override {
    models::SetAutoConfigSettings(saved);
    if (HasFailure()) std::cerr << "Dovecot's log:\n" << Imap().Log() << std::endl;
  }

  // Builds a settings row whose outgoing half is the working STARTTLS submission listener with the
  // right password. Only the incoming half varies, so a failed check in the table below comes from
  // the IMAP side.
  models::EmailSettings Row(const std::string& imapLabel, int imapPort, const std::string& imapPassword) {
    models::EmailSettings s;
    s.IncomingServerHost = "localhost";
    s.IncomingServerPort = imapPort;
    s.IncomingSecurityType = imapLabel;
    s.IncomingUsername = kUser;
    // Passwords go into the row encrypted for the user, because the login check opens them with
    // the decryptor installed in SetUp.
    s.IncomingPassword = models::EncryptEmailPassword(user.KtlId, imapPassword).value;
    s.OutgoingServerHost = "localhost";
    s.OutgoingServerPort = SmtpServer::Get().Port("starttls");
    s.OutgoingSecurityType = "STARTTLS";
    s.OutgoingUsername = kUser;
    s.OutgoingPassword = models::EncryptEmailPassword(user.KtlId, kPassword).value;
    return s;
  }

  accounts_env::User user;
  std::shared_ptr<models::ServiceUser> as;
  models::AutoConfigSettings saved;
  models::EmailAccount account;
};

TEST_F(LoginServersTest, LoginCheckOfARow) {
  auto& smtp = SmtpServer::Get();
  struct Case {
    const char* name;
    std::string label;
    int port;
    std::string imapPassword;
    bool ok;
    // Whether the SMTP server recorded any event during the check. Incoming is checked first, so
    // an IMAP failure must leave this false.
    bool smtpContacted;
  };
  // The last case speaks TLS at once to a listener that begins with a plain-text greeting, so the
  // handshake cannot succeed and the right password does not help.
  const std::vector<Case> cases = {
      {"IMAPS, then submission with STARTTLS", "SSL/TLS", Imap().ImapsPort(), kPassword, true, true},
      {"STARTTLS on the plain listener: upgraded, then logged in", "STARTTLS", Imap().ImapPort(), kPassword, true,
       true},
      {"starttls in small letters", "starttls", Imap().ImapPort(), kPassword, true, true},
      {"a wrong IMAP password: the SMTP server sees nothing", "SSL/TLS", Imap().ImapsPort(), "wrong", false, false},
      {"an implicit-TLS label on the STARTTLS listener fails", "SSL/TLS", Imap().ImapPort(), kPassword, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call, because the SMTP server still holds the events of earlier cases.
    auto mark = smtp.Now();
    auto row = Row(c.label, c.port, c.imapPassword);
    ktl::Error err;
    ExpectNoSecretOnTheConsole([&] { err = models::AuthenticateIncomingOutgoingServer(row, user.KtlId); });
    EXPECT_EQ(!err, c.ok) << err.message();
    EXPECT_EQ(!smtp.EventsSince(mark).empty(), c.smtpContacted);
  }
}

// A STARTTLS label must get STARTTLS: a server that does not offer it never
// sees the password, loopback or not.
TEST_F(LoginServersTest, AStartTlsLabelRefusesAServerWithoutStartTls) {
  // Written on the server's thread and read by the test's thread, hence atomic.
  std::atomic<bool> sawCredentials{false};
  // A minimal IMAP server that never advertises STARTTLS but answers OK to whatever else it is
  // sent, a login included. The refusal therefore has to come from the client; a password sent in
  // the clear would be accepted here and noticed by the flag.
  kestrelle_test::SocketServer server([&](int fd, const kestrelle_test::SocketServer&) {
    auto send = [fd](const std::string& text) { (void)!::write(fd, text.data(), text.size()); };
    send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
    std::string line;
    char c = 0;
    // Reads byte by byte up to a newline. The 4096 limit ends the conversation if a line never
    // finishes.
    while (line.size() < 4096 && ::read(fd, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      // IMAP answers must repeat the client's tag, the first word of the line: "a1 LOGOUT" gives
      // "a1".
      const std::string tag = line.substr(0, line.find(' '));
      if (line.find("LOGIN") != std::string::npos || line.find("AUTHENTICATE") != std::string::npos)
        sawCredentials = true;
      if (line.find("CAPABILITY") != std::string::npos) {
        send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + tag + " OK done\r\n");
      } else if (line.find("LOGOUT") != std::string::npos) {
        send("* BYE bye\r\n" + tag + " OK done\r\n");
        return;
      } else {
        send(tag + " OK done\r\n");
      }
      line.clear();
    }
  });
  for (const char* label : {"STARTTLS", "starttls"}) {
    SCOPED_TRACE(label);
    // The returned error converts to true when it is set, so this expects a refusal.
    EXPECT_TRUE(models::ValidateImapServer(server.port(), "127.0.0.1", label, kUser, kPassword));
  }
  EXPECT_FALSE(sawCredentials.load());
}

// The candidates are tried in the catalogue's order and each direction stops at its first working
// server. The list puts one obstacle of each kind ahead of the server that should win.
TEST_F(LoginServersTest, PasswordAutoConfigurationFindsTheWorkingPair) {
  auto s = models::GetAutoConfigSettings();
  s.ProbeLimit = std::chrono::milliseconds(1500);  // the silent listener's share
  models::SetAutoConfigSettings(s);
  // Takes connections and never says a word.
  kestrelle_test::SocketServer silent([](int, const kestrelle_test::SocketServer& srv) { srv.WaitForStop(); });
  // The handler does nothing; the listener exists for its count of accepted connections, which
  // must stay 0.
  kestrelle_test::SocketServer recording([](int, const kestrelle_test::SocketServer&) {});
  kestrelle_test::SocketServer closed([](int, const kestrelle_test::SocketServer&) {});
  // The port is read while the listener is up and then the listener is stopped, which gives a port
  // number that refuses connections.
  const int closedPort = closed.port();
  closed.Stop();
  auto& smtp = SmtpServer::Get();
  accounts_env::SeedProviders(Json::array({Provider(
      4, "example-org-id", false, {"example.org"},
      Json::array({
          Server(1, 4, "imap", "localhost", closedPort, "SSL/TLS"),                  // closed port
          Server(2, 4, "imap", "127.0.0.1", silent.port(), "SSL/TLS"),             // silent
          Server(3, 4, "imap", "127.0.0.1", recording.port(), "None"),               // skipped, never dialled
          Server(5, 4, "imap", "localhost", Imap().ImapsPort(), "SSL/TLS (Accept all certificates)"),  // skipped
          Server(6, 4, "imap", "localhost", Imap().ImapPort(), "STARTTLS"),          // works
          Server(7, 4, "imap", "localhost", Imap().ImapsPort(), "SSL/TLS"),          // not reached
          Server(8, 4, "smtp", "localhost", smtp.Port("plain"), "None"),             // skipped
          Server(9, 4, "smtp", "localhost", smtp.Port("untrusted"), "STARTTLS"),     // certificate refused
          Server(10, 4, "smtp", "localhost", smtp.Port("starttls"), "STARTTLS"),     // works
      }))}));
  auto mark = smtp.Now();
  ktl::Result<int64_t> id;
  ExpectNoSecretOnTheConsole([&] { id = models::AutoConfigureNonOauthEmailSettings(*as, account, kPassword); });
  ASSERT_TRUE(id.ok()) << id.err.message();
  auto row = models::GetEmailSettingsById(id.value).value;
  // Servers 6 and 7 would both work on localhost, so the port is what shows that the earlier one
  // was taken.
  EXPECT_EQ(row.IncomingServerPort, Imap().ImapPort());
  EXPECT_EQ(row.IncomingSecurityType, "STARTTLS");
  EXPECT_EQ(row.OutgoingServerPort, smtp.Port("starttls"));
  EXPECT_EQ(row.IsAuthenticated, 1);
  EXPECT_EQ(recording.Accepted(), 0);
  // The "plain" listener belongs to server 8, whose type is "None". Any event from it would mean
  // an unencrypted server was contacted.
  for (const auto& e : smtp.EventsSince(mark)) EXPECT_NE(e.listener, "plain") << e.event;
  // The abandoned probe of the silent listener ends when its peer closes.
  silent.Stop();
  // Gives the probe time to see the closed connection and finish before the test's locals are
  // destroyed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

}  // namespace
