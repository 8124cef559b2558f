/*
 * Gives each test mail accounts stored in a test database, with the shared Dovecot as their
 * default incoming server, and a websocket client receiving their owner's events. The HTTP server
 * and websocket service live for a whole suite, while the database, the client and the
 * process-wide settings are set up per test. Those settings outlive a test object, so TearDown
 * resets what SetUp installed.
 */
#include "imap/imap_account_fixture.h"

#include <chrono>
#include <thread>

#include "controllers/websocket_controller.h"
#include "lib/oauth2utils/oauth2utils.h"
#include "mailtls/mailtls.h"
#include "websocket_service/websocket_service.h"
#include "platform/https.h"

namespace imap_test {

using namespace std::chrono_literals;

// Port 0 lets the system pick a free port; SetUp reads the real one from the running server when
// it connects its client.
void ImapAccountTest::SetUpTestSuite() {
  websocket_service::InitializeWebsocket();
  server_ = std::make_unique<framework::HttpServer>();
  server_->GetRouter().Add("GET", "/websocket", controllers::WebSocketController::Connect);
  framework::HttpServerOptions options;
  options.port = 0;
  ASSERT_FALSE(server_->Start(options));
}

// Undoes the setup in reverse: the server stops taking connections before the service behind its
// route ends.
void ImapAccountTest::TearDownTestSuite() {
  server_->Stop();
  server_.reset();
  websocket_service::StopWebsocket();
}

void ImapAccountTest::SetUp() {
  ModelsDbTest::SetUp();
  mailtls::SetExtraCaFile(Dovecot().CaFile());
  mailtls::SetDefaultTimeouts({5s, 5s, 5s});
  imap::SetDefaultResponseLimits({});
  models::SetImapDeploymentSettings({});
  // Stands in for real decryption: "stored:abc" yields "abc", 7 being the length of the prefix.
  // Anything else, an empty password included, is an error, which lets a test provoke a failed
  // decryption.
  models::SetEmailPasswordDecryptor([](int64_t, const std::string& stored) -> ktl::Result<std::string> {
    if (stored.rfind("stored:", 0) != 0) return ktl::Error("No pgp key found");
    return stored.substr(7);
  });
  for (const char* key : {"google", "microsoft", "yahoo", "aol"}) {
    oauth2utils::SetTokenEndpoint(key, Service().BaseUrl() + "provider/oauth2/token");
  }
  platform::SetDeploymentCaFile(Service().CaFile());
  // The fake service is shared by the whole binary, so requests recorded by earlier tests would
  // otherwise be counted in this one.
  Service().ClearRequests();
  // The interface of the accounts' owner (AddAccount): their events reach it.
  events_ = std::make_unique<EventClient>(server_->Port(), std::chrono::seconds(20),
                                          kestrelle_test::SignedInSessionCookie(kOwner));
}

void ImapAccountTest::TearDown() {
  events_.reset();
  models::DeleteAllImapConnectionPools();
  models::SetEmailPasswordDecryptor(nullptr);
  models::SetImapDeploymentSettings({});
  mailtls::SetExtraCaFile("");
  mailtls::SetDefaultTimeouts({});
  imap::SetDefaultResponseLimits({});
  for (const char* key : {"google", "microsoft", "yahoo", "aol"}) oauth2utils::SetTokenEndpoint(key, "");
  platform::SetDeploymentCaFile("");
  ModelsDbTest::TearDown();
}

// The account goes in first because its settings row refers to the new id. A failed insert is
// recorded without stopping, since ASSERT cannot be used in a function that returns a value.
models::EmailAccount ImapAccountTest::AddAccount(const AccountSpec& spec) {
  models::EmailAccount account;
  account.EmailAccountEmail = spec.email;
  account.EmailAccountKtlUserId = kOwner;
  account.EmailAccountKtlEmailAccountId = 900;
  account.EmailAccountEnabled = spec.enabled;
  account.EmailAccountIsPrimary = 1;
  auto id = models::AddEmailAccount(account);
  EXPECT_FALSE(id.err) << id.err.message();
  account.Id = id.value;

  models::EmailSettings s;
  s.EmailAccountId = account.Id;
  s.EmailAddress = spec.email;
  s.IncomingUsername = spec.username;
  s.IncomingPassword = spec.storedPassword;
  s.IncomingServerHost = spec.host;
  s.IncomingServerPort = spec.port ? spec.port : Dovecot().ImapsPort();
  s.IncomingSecurityType = spec.security;
  s.IsAuthenticated = spec.isAuthenticated;
  s.UseOauth = spec.useOauth;
  s.AccessToken = models::SealOauthToken(spec.accessToken).value;
  s.RefreshToken = models::SealOauthToken(spec.refreshToken).value;
  s.EmailProvider = spec.emailProvider;
  auto sid = models::AddEmailSettings(s);
  EXPECT_FALSE(sid.err) << sid.err.message();
  return account;
}

// Reads the row anew on each call, so a test sees what the code under test has saved. Changing the
// returned object does not change the row.
models::EmailSettings ImapAccountTest::Settings(int64_t accountId) {
  auto s = models::GetEmailSettingsByEmailAccountId(accountId);
  EXPECT_FALSE(s.err) << s.err.message();
  return s.value;
}

// Reads the log once without waiting, unlike DovecotLogins; a test expecting a recent logout has
// to poll.
int ImapAccountTest::Logouts(const std::string& user) {
  // "imap(<user>)<pid><session>: Info: Logged out in=..." (a LOGOUT; a
  // dropped connection says "Disconnected" instead).
  std::string log = Dovecot().Log();
  int n = 0;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // A last line without a newline still counts: for "a\nb" the second pass takes end = 3, reads
    // "b", and start = 4 ends the loop.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find("imap(" + user + ")") != std::string::npos && line.find("Logged out") != std::string::npos) ++n;
    start = end + 1;
  }
  return n;
}

std::vector<std::string> ImapAccountTest::DovecotSessions(const std::string& user) {
  auto who = Dovecot().Doveadm({"who", "-1", user});  // one line per connection
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < who.Output.size()) {
    size_t end = who.Output.find('\n', start);
    if (end == std::string::npos) end = who.Output.size();
    std::string line = who.Output.substr(start, end - start);
    // Drops output lines that don't mention the user, such as column headings.
    if (line.find(user) != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace imap_test
