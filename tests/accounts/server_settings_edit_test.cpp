// The manual server form, PUT /api/email_addresses/:id, through the program's
// server with a real bearer token: Dovecot and aiosmtpd for the logins, the
// fake service for the server registration.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "mail_login_harness.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_provider.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/server_settings_edit.h"
#include "models/jobs/channels.h"
#include "models/keys/pgp_key_ops.h"
#include "models/mail/imap_connection.h"
#include "conf/config.h"
#include "orm/crud.h"
#include "support/accounts_env/accounts_env.h"
#include "support/kit/log_capture.h"
#include "support/socket_server/socket_server.h"
#include "tasker/task.h"

namespace {

using accounts_env::Env;
using accounts_env::Form;
using accounts_test::Imap;
using kestrelle_test::SmtpServer;
using Json = nlohmann::json;

const std::string kUser = SmtpServer::kUser;
const std::string kPassword = SmtpServer::kPassword;

// Reads the stored job rows of one topic, so a test can check both how many were queued and the
// input each carries.
std::vector<tasker::Task> JobRows(const std::string& topic) {
  orm::ListArgs args;
  args.query = {{"Topic", topic}};
  args.limit = -1;
  auto rows = orm::GetAll<tasker::Task>(args);
  EXPECT_FALSE(rows.err);
  return rows.value.rows;
}

// The IDLE stops the form asks for.
struct IdleStops {
  // Guards ids, which the installed stopper fills while a request is handled and the test empties.
  std::mutex mu;
  std::vector<int64_t> ids;
  // Hands over the ids and leaves the list empty, so each call answers only the stops since the
  // one before.
  std::vector<int64_t> Take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(ids, {});
  }
};

// Signs a user in, gives them one enabled mail account and hooks the IDLE stopper to record its
// calls. Table tests call SetUp and TearDown by hand for each case, besides gtest's own calls, so
// both must bear being run repeatedly in one test.
class ServerSettingsEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SmtpServer::Get().error().empty()) << SmtpServer::Get().error();
    accounts_test::TrustBothServers();
    Env::Get().ResetDatabase();
    user_ = Env::Get().SignIn("settings-form");
    models::KtlUser row;
    row.KtlId = user_.KtlId;
    ASSERT_TRUE(models::AddKtlUser(row).ok());
    models::SetEmailPasswordDecryptor(&models::DecryptEmailPassword);
    account_.EmailAccountEmail = kUser;
    account_.EmailAccountKtlUserId = user_.KtlId;
    account_.EmailAccountEnabled = 1;
    ASSERT_TRUE(models::AddEmailAccount(account_).ok());
    // The callback captures this fixture; TearDown takes it out again before the fixture is gone.
    models::SetImapIdleStopper([this](int64_t id) {
      std::lock_guard<std::mutex> lock(stops_.mu);
      stops_.ids.push_back(id);
    });
    // The channel outlives a test, so messages left by an earlier one are drained here. Otherwise
    // they could pass for a message of this test's save.
    while (models::PublishEncryptedEmailRequest().TryReceive()) {
    }
    // Comes last because the steps before it may make the secret store write its key file, which
    // closes the root to Dovecot's processes.
    accounts_test::OpenRootForDovecot();
  }
  void TearDown() override {
    models::SetImapIdleStopper(nullptr);
    while (models::PublishEncryptedEmailRequest().TryReceive()) {
    }
  }

  // A form that logs in to both harness servers; `change` edits it.
  static std::map<std::string, std::string> WorkingForm() {
    // Port and label belong together: IMAP speaks TLS from the first byte, while SMTP starts plain
    // and upgrades. A test that changes one of the pair usually has to change the other.
    return {{"incoming_username", kUser},
            {"incoming_password", kPassword},
            {"incoming_server_type", "Incoming"},
            {"incoming_server_host", "localhost"},
            {"incoming_server_port", std::to_string(Imap().ImapsPort())},
            {"incoming_security_type", "SSL/TLS"},
            {"outgoing_username", kUser},
            {"outgoing_password", kPassword},
            {"outgoing_server_type", "Outgoing"},
            {"outgoing_server_host", "localhost"},
            {"outgoing_server_port", std::to_string(SmtpServer::Get().Port("starttls"))},
            {"outgoing_security_type", "STARTTLS"}};
  }
  // A form whose servers refuse at once (nothing listens there).
  static std::map<std::string, std::string> DeadForm() {
    // User names, passwords and labels stay as in the working form, so the address alone makes the
    // login fail.
    auto f = WorkingForm();
    f["incoming_server_host"] = f["outgoing_server_host"] = "127.0.0.1";
    f["incoming_server_port"] = f["outgoing_server_port"] = "1";
    return f;
  }
  // Sends the form through the server as the signed-in user, so routing, the ownership check and
  // validation all take part.
  kestrelle_test::HttpReply Put(int64_t id, const std::map<std::string, std::string>& form) {
    std::vector<std::pair<std::string, std::string>> pairs(form.begin(), form.end());
    return Env::Get().Call("PUT", "/api/email_addresses/" + std::to_string(id), user_, Form(pairs));
  }
  kestrelle_test::HttpReply Put(const std::map<std::string, std::string>& form) { return Put(account_.Id, form); }
  models::EmailSettings Stored() {
    auto s = models::GetEmailSettingsByEmailAccountId(account_.Id);
    EXPECT_TRUE(s.ok());
    return s.value;
  }
  // An existing row with passwords stored.
  models::EmailSettings SeedRow(const std::string& incomingPassword = "old-in",
                                const std::string& outgoingPassword = "old-out") {
    // Encrypted for the signed-in user, as Opened later decrypts with the same user id.
    models::EmailSettings s;
    s.EmailAccountId = account_.Id;
    s.EmailAddress = kUser;
    s.IncomingPassword = models::EncryptEmailPassword(user_.KtlId, incomingPassword).value;
    s.OutgoingPassword = models::EncryptEmailPassword(user_.KtlId, outgoingPassword).value;
    // This name and the OAuth flag below are values that a manual save is expected to replace, so
    // a field left untouched shows up.
    s.EmailProvider = "was-named";
    s.UseOauth = 1;
    s.AccessToken = models::SealOauthToken("an access token").value;
    s.OauthServiceProvider = "google";
    // Set although the default passwords differ, so a save that keeps both has to work the flag
    // out again and arrive at 0.
    s.SameIncomingOutgoingPassword = 1;
    EXPECT_TRUE(models::AddEmailSettings(s).ok());
    return s;
  }
  std::string Opened(const std::string& armored) {
    auto plain = models::DecryptEmailPassword(user_.KtlId, armored);
    EXPECT_TRUE(plain.ok());
    return plain.value;
  }

  accounts_env::User user_;
  models::EmailAccount account_;
  IdleStops stops_;
};

// A usable port wins over the label; otherwise label and direction choose. Incoming gives 993 for
// the SSL labels and 143 for everything else. Outgoing gives 465 for SSL, 587 for STARTTLS and 25
// for a label the table does not know.
TEST(ServerPortCompletion, FromTheExactLabel) {
  struct Case {
    std::string port, label;
    bool incoming;
    int64_t expected;
  };
  // Blanks around a port are trimmed, so " 995 " is 995. Zero, letters, "9 9" and a number too
  // large for 64 bits count as no port: "abc" with "SSL/TLS" becomes 993, "0" with an outgoing
  // "STARTTLS" becomes 587.
  const std::vector<Case> cases = {
      {"", "SSL/TLS", true, 993},
      {"", "ssl", true, 993},
      {"", "SSL/TLS (Accept all certificates)", true, 993},
      {"", "STARTTLS", true, 143},
      {"", "starttls_accept_all", true, 143},
      {"", "", true, 143},
      {"", "ssl_accept_all", false, 465},
      {"", "starttls_accept_all", false, 587},
      {"", "STARTTLS (Accept all certificates)", false, 587},
      // Letter case matters: these are no label of the table.
      {"", "Ssl", false, 25},
      {"", "StartTLS", false, 25},
      {"", "ssl/tls", true, 143},
      {" 995 ", "SSL/TLS", true, 995},
      {"995", "", false, 995},
      {"abc", "SSL/TLS", true, 993},
      {"0", "STARTTLS", false, 587},
      {"99999999999999999999", "SSL/TLS", true, 993},
      {"9 9", "", true, 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.port + "' '" + c.label + "'");
    EXPECT_EQ(models::CompleteServerPort(c.port, c.label, c.incoming), c.expected);
  }
}

// Follows a successful save through everything it sets off: the reply, the settings row, the
// registration of both servers, the queued fetch job and the encryption request.
TEST_F(ServerSettingsEditTest, WorkingLoginsSaveRegisterAndQueueTheFirstFetch) {
  struct Case {
    std::string name;
    bool existingRow;
    std::string imapLabel;
    // A function, so the port is asked for when the case runs and not while the table is built.
    std::function<int()> imapPort;
  };
  const std::vector<Case> cases = {
      {"new row over IMAPS", false, "SSL/TLS", [] { return int(Imap().ImapsPort()); }},
      {"existing row, STARTTLS on the plain listener", true, "STARTTLS", [] { return int(Imap().ImapPort()); }},
      // A label without TLS still upgrades where the server offers it.
      {"new row, None on the listener offering STARTTLS", false, "None", [] { return int(Imap().ImapPort()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.existingRow) SeedRow();
    // Forgets earlier requests, so that those counted below come from this form alone.
    Env::Get().Service().ClearRequests();
    auto form = WorkingForm();
    form["incoming_security_type"] = c.imapLabel;
    // The blanks here and around the name must be trimmed before use: the port is compared as a
    // number and the name as "Alice Smith".
    form["incoming_server_port"] = " " + std::to_string(c.imapPort()) + " ";
    form["personal"] = "  Alice Smith ";
    auto reply = Put(form);
    ASSERT_EQ(reply.status, 201) << reply.body;
    auto body = Json::parse(reply.body);
    EXPECT_EQ(body["email_address"]["id"], account_.Id);
    EXPECT_EQ(body["email_address"]["is_authenticated"], 1);
    EXPECT_EQ(models::GetEmailAccountById(account_.Id).value.EmailAccountPersonalString, "Alice Smith");

    auto row = Stored();
    EXPECT_EQ(row.IsAuthenticated, 1);
    EXPECT_EQ(row.UseOauth, 0);
    EXPECT_EQ(row.IncomingServerPort, c.imapPort());
    EXPECT_EQ(Opened(row.IncomingPassword), kPassword);
    // Ids above zero show that the answers of both registrations were written back to the row.
    EXPECT_GT(row.KtlIncomingId, 0);
    EXPECT_GT(row.KtlOutgoingId, 0);
    auto registered = Env::Get().Service().RequestsTo("POST", "email_servers");
    EXPECT_EQ(registered.size(), c.existingRow ? 2u : 2u);
    // The service is told about the servers but must not be sent the password.
    for (const auto& r : registered) EXPECT_EQ(r.Body.find(kPassword), std::string::npos);

    auto jobs = JobRows("AfterEmailAuthenticationTask");
    ASSERT_EQ(jobs.size(), 1u);
    auto input = Json::parse(jobs[0].Input);
    EXPECT_EQ(input["UserId"], user_.KtlId);
    EXPECT_EQ(input["EmailAccountId"], account_.Id);
    EXPECT_EQ(input["OnlyFetchInbox"], true);
    EXPECT_EQ(input["PrefetchNextEmails"], true);
    EXPECT_EQ(input["StartImaplIdle"], true);
    // The field may be missing from the stored JSON; missing counts as false.
    EXPECT_EQ(input.value("OnlyFetchFolders", false), false);
    auto encrypted = models::PublishEncryptedEmailRequest().TryReceive();
    ASSERT_TRUE(encrypted.has_value());
    EXPECT_EQ(encrypted->UserId, user_.KtlId);
    EXPECT_EQ(encrypted->TriggeredBy, "Manual Email settings update");
    // A working login leaves IDLE alone; the failing cases in the next test expect one stop.
    EXPECT_TRUE(stops_.Take().empty());
    TearDown();
  }
}

// A failed login test does not undo the save. The row and both registrations remain, marked as not
// authenticated, while no fetch is queued and IDLE is stopped for this account.
TEST_F(ServerSettingsEditTest, FailedLoginsStillSaveAndRegisterThenStopIdle) {
  struct Case {
    std::string name;
    bool existingRow;
    std::function<std::map<std::string, std::string>()> form;
    std::string code, description;
  };
  // Only the incoming password is wrong, so the failure comes from the IMAP login.
  auto wrongPassword = [] {
    auto f = WorkingForm();
    f["incoming_password"] = "not the password";
    return f;
  };
  // The error code depends on whether a settings row existed before: "authentication" if it did,
  // "incoming_server" if not. For a new row, a wrong password and a dead port get the same answer.
  const std::vector<Case> cases = {
      {"existing row, wrong password", true, wrongPassword, "authentication",
       conf::Config.EmailAccountManualSetupErrorMessage},
      {"new row, wrong password", false, wrongPassword, "incoming_server",
       conf::Config.EmailAccountSetupErrorMessage},
      {"new row, nothing listens", false, DeadForm, "incoming_server", conf::Config.EmailAccountSetupErrorMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.existingRow) SeedRow();
    // Starts after the seeding, so it captures what handling the form writes to the log.
    kestrelle_test::LogCapture log;
    auto reply = Put(c.form());
    ASSERT_EQ(reply.status, 203) << reply.body;
    EXPECT_FALSE(log.Contains(kPassword));
    EXPECT_FALSE(log.Contains("not the password"));
    EXPECT_EQ(Json::parse(reply.body), (Json{{"error", c.code}, {"error_description", c.description}}));
    auto row = Stored();
    EXPECT_EQ(row.IsAuthenticated, 0);
    EXPECT_GT(row.KtlIncomingId, 0);
    EXPECT_GT(row.KtlOutgoingId, 0);
    EXPECT_TRUE(JobRows("AfterEmailAuthenticationTask").empty());
    EXPECT_FALSE(models::PublishEncryptedEmailRequest().TryReceive().has_value());
    // Exactly one stop, for the edited account.
    EXPECT_EQ(stops_.Take(), std::vector<int64_t>{account_.Id});
    TearDown();
  }
}

// An existing row keeps a stored password when the field comes empty, while a new row needs both.
// The dead servers let the save go through without a login, so the stored passwords can be checked
// by themselves.
TEST_F(ServerSettingsEditTest, PasswordRulesOfExistingAndNewRows) {
  struct Case {
    std::string name;
    bool existingRow;
    std::string incomingPassword, outgoingPassword, incomingUser, outgoingUser;
    int status;
    Json body;                 // null: not checked (a login test answer)
    std::string storedIn, storedOut;  // the passwords the row holds after
    // The expected same-password flag; -1 marks a refused form, after which no row may exist.
    int64_t same;
  };
  const Json noIn = {{"error", "Validation Error"}, {"error_description", "Incoming Password is required"}};
  const Json noOut = {{"error", "Validation Error"}, {"error_description", "Outgoing Password is required"}};
  // The flag follows different rules. In an existing row equal passwords are enough, so "same"
  // twice with in-user and out-user gives 1. A new row also needs both user names to be the
  // account's address, so the same input gives 0 there.
  const std::vector<Case> cases = {
      {"existing, both empty: stored ones stay", true, "", "", kUser, kUser, 203, nullptr, "old-in", "old-out", 0},
      {"existing, one replaced", true, "new-in", "", kUser, kUser, 203, nullptr, "new-in", "old-out", 0},
      {"existing, equal, other user names", true, "same", "same", "in-user", "out-user", 203, nullptr, "same",
       "same", 1},
      {"new, equal, other user names", false, "same", "same", "in-user", "out-user", 203, nullptr, "same", "same",
       0},
      {"new, equal, both user names the address", false, "same", "same", kUser, kUser, 203, nullptr, "same", "same",
       1},
      {"new, differing", false, "a", "b", kUser, kUser, 203, nullptr, "a", "b", 0},
      {"new, no incoming password", false, "", "b", kUser, kUser, 403, noIn, "", "", -1},
      {"new, no outgoing password", false, "a", "", kUser, kUser, 403, noOut, "", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.existingRow) SeedRow();
    auto form = DeadForm();
    form["incoming_password"] = c.incomingPassword;
    form["outgoing_password"] = c.outgoingPassword;
    form["incoming_username"] = c.incomingUser;
    form["outgoing_username"] = c.outgoingUser;
    auto reply = Put(form);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.body.is_null()) {
      EXPECT_EQ(Json::parse(reply.body), c.body);
    }
    auto row = models::GetEmailSettingsByEmailAccountId(account_.Id);
    if (c.same < 0) {
      EXPECT_FALSE(row.ok()) << "nothing is stored";
      TearDown();
      continue;
    }
    ASSERT_TRUE(row.ok());
    // Compared after decryption, which also shows that the row still opens with this user's key.
    EXPECT_EQ(Opened(row.value.IncomingPassword), c.storedIn);
    EXPECT_EQ(Opened(row.value.OutgoingPassword), c.storedOut);
    EXPECT_EQ(row.value.SameIncomingOutgoingPassword, c.same);
    if (c.existingRow) {
      // A hand-edited OAuth account signs in with its password from now on;
      // its tokens stay in the row.
      EXPECT_EQ(row.value.UseOauth, 0);
      EXPECT_EQ(models::OpenOauthToken(row.value.AccessToken).value, "an access token");
      EXPECT_EQ(row.value.OauthServiceProvider, "google");
    }
    TearDown();
  }
}

// The saved provider name comes from the cached server row of the incoming host, then from that of
// the outgoing host, and is empty when neither leads to a name.
TEST_F(ServerSettingsEditTest, ProviderNameFromTheCachedServers) {
  // The last number, 501 or 502, is what the server rows below use to point at their provider.
  models::EmailProviderProvider inbound{0, "inbound-provider", 501};
  models::EmailProviderProvider outbound{0, "outbound-provider", 502};
  ASSERT_TRUE(models::AddEmailProviderProvider(inbound).ok());
  ASSERT_TRUE(models::AddEmailProviderProvider(outbound).ok());
  auto server = [](int64_t id, int64_t provider, const std::string& host) {
    models::EmailProviderServer s;
    s.ServerId = id;
    s.EmailProviderProviderServerId = provider;
    s.Host = host;
    EXPECT_TRUE(models::AddEmailProviderServer(s).ok());
  };
  server(1, 0, "127.0.0.1");        // first row of the host, no provider: no name
  server(2, 501, "127.0.0.1");      // not reached: only the first row counts
  server(3, 501, "127.0.0.2");
  server(4, 502, "127.0.0.3");
  server(5, 9999, "127.0.0.4");     // its provider is not cached
  struct Case {
    std::string incoming, outgoing, expected;
  };
  const std::vector<Case> cases = {
      {"127.0.0.2", "127.0.0.3", "inbound-provider"},
      {"127.0.0.5", "127.0.0.3", "outbound-provider"},
      {"127.0.0.1", "127.0.0.3", "outbound-provider"},
      {"127.0.0.4", "127.0.0.5", ""},
      {"127.0.0.5", "127.0.0.5", ""},
      {" 127.0.0.2 ", "127.0.0.5", "inbound-provider"},  // trimmed first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.incoming + " " + c.outgoing);
    // Clears only the settings, so the cached providers and servers stay for the next case.
    ASSERT_TRUE(orm::Exec("DELETE FROM email_settings").ok());
    SeedRow();  // named "was-named": an empty lookup clears it
    auto form = DeadForm();
    form["incoming_server_host"] = c.incoming;
    form["outgoing_server_host"] = c.outgoing;
    EXPECT_EQ(Put(form).status, 203);
    EXPECT_EQ(Stored().EmailProvider, c.expected);
  }
}

// Each refusal must leave no trace of the servers: no settings row and no registration at the
// service. The cases share one SetUp, so a row stored by any of them would also fail the later
// ones.
TEST_F(ServerSettingsEditTest, RefusalsBeforeAnyLogin) {
  models::EmailAccount contact;
  contact.EmailAccountEmail = "friend@example.org";
  // Owned by another user id than the signed-in one, which is what turns the answer into 403
  // instead of 401.
  contact.EmailAccountKtlUserId = user_.KtlId + 1;
  ASSERT_TRUE(models::AddEmailAccount(contact).ok());
  struct Case {
    std::string name;
    std::string id;
    std::map<std::string, std::string> form;
    int status;
    Json body;  // null: no body
  };
  auto noHost = DeadForm();
  // Blanks alone count as empty, because the host is trimmed before it is checked.
  noHost["incoming_server_host"] = "   ";
  noHost["personal"] = "Renamed";
  auto noOutgoingLabel = DeadForm();
  noOutgoingLabel["outgoing_security_type"] = "";
  const std::vector<Case> cases = {
      {"missing row", "999999", DeadForm(), 401, nullptr},
      {"not a number", "abc", DeadForm(), 401, nullptr},
      {"a contact's row", std::to_string(contact.Id), DeadForm(), 403, nullptr},
      {"no incoming host", std::to_string(account_.Id), noHost, 401,
       Json{{"error", "validation_error"}, {"error_description", "IncomingServerHost Can not be empty"}}},
      {"no outgoing label", std::to_string(account_.Id), noOutgoingLabel, 401,
       Json{{"error", "validation_error"}, {"error_description", "OutgoingSecurityType Can not be empty"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env::Get().Service().ClearRequests();
    std::vector<std::pair<std::string, std::string>> pairs(c.form.begin(), c.form.end());
    auto reply = Env::Get().Call("PUT", "/api/email_addresses/" + c.id, user_, Form(pairs));
    EXPECT_EQ(reply.status, c.status);
    if (c.body.is_null()) {
      EXPECT_EQ(reply.body, "");
    } else {
      // Parsing without exceptions turns a malformed body into a value that fails the comparison,
      // so the remaining cases still run.
      EXPECT_EQ(Json::parse(reply.body, nullptr, false), c.body);
    }
    EXPECT_FALSE(models::GetEmailSettingsByEmailAccountId(account_.Id).ok());
    EXPECT_FALSE(models::GetEmailSettingsByEmailAccountId(contact.Id).ok());
    EXPECT_TRUE(Env::Get().Service().RequestsTo("*", "email_servers*").empty());
  }
  // The display name given with an invalid form is kept.
  EXPECT_EQ(models::GetEmailAccountById(account_.Id).value.EmailAccountPersonalString, "Renamed");
  EXPECT_EQ(models::GetEmailAccountById(contact.Id).value.EmailAccountPersonalString, "");
}

// An IPv4 address of this machine that is not loopback; "" when none.
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before its family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// A hand-entered server without TLS on another host never receives the
// password: the login test fails first and answers like any failed test.
TEST_F(ServerSettingsEditTest, NoPasswordInTheClearToAnotherHost) {
  const std::string address = NonLoopbackAddress();
  // The rule under test concerns other hosts, so a loopback address could not stand in for one.
  if (address.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  // Handlers of both servers append to heard, so it is guarded. Both variables are declared before
  // the servers because the handlers hold references to them.
  std::mutex mu;
  std::string heard;
  // Greets as IMAP and SMTP servers without STARTTLS, offers password
  // logins and agrees to anything.
  auto script = [&](const std::string& greeting) {
    // The greeting is captured by value, since the parameter is gone once script returns while the
    // handler lives on in the server.
    return [&, greeting](int fd, const kestrelle_test::SocketServer&) {
      (void)::write(fd, greeting.data(), greeting.size());
      char buf[4096];
      // The round limit and the five-second poll make a handler end even when the client keeps the
      // connection open.
      for (int rounds = 0; rounds < 50; ++rounds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        std::string line(buf, static_cast<size_t>(n));
        {
          std::lock_guard<std::mutex> lock(mu);
          heard += line;
        }
        // An IMAP client waits for its own tag in the answer: "a1 NOOP" gets "a1 OK done". A
        // greeting that begins with '*' marks the IMAP script; the SMTP one answers 250.
        const std::string tag = line.substr(0, line.find(' '));
        std::string reply = greeting[0] == '*' ? tag + " OK done\r\n" : "250 ok\r\n";
        // Offers password logins but no STARTTLS, so a client willing to log in without TLS would
        // do so here.
        if (line.rfind("EHLO", 0) == 0) reply = "250-hello\r\n250 AUTH PLAIN LOGIN\r\n";
        (void)::write(fd, reply.data(), reply.size());
      }
    };
  };
  kestrelle_test::SocketServer imap(script("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n"), address);
  kestrelle_test::SocketServer smtp(script("220 ready\r\n"), address);
  struct Case {
    std::string name;
    bool plainImap;  // else Dovecot over IMAPS, whose login works
    std::string label;
  };
  // In the last case the IMAP login has to work, or the test of the outgoing server might never be
  // reached.
  const std::vector<Case> cases = {
      {"IMAP without TLS", true, "None"},
      {"IMAP labelled plain", true, "plain"},
      {"SMTP without TLS after a working IMAP login", false, "None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto form = WorkingForm();
    if (c.plainImap) {
      form["incoming_server_host"] = address;
      form["incoming_server_port"] = std::to_string(imap.port());
      form["incoming_security_type"] = c.label;
    }
    // The outgoing server is the plain one in all cases, whatever the incoming side uses.
    form["outgoing_server_host"] = address;
    form["outgoing_server_port"] = std::to_string(smtp.port());
    form["outgoing_security_type"] = c.label;
    auto reply = Put(form);
    EXPECT_EQ(reply.status, 203) << reply.body;
    EXPECT_EQ(Stored().IsAuthenticated, 0);
    TearDown();
  }
  // Both servers must have been contacted; without a connection, the silence checked below would
  // prove nothing.
  EXPECT_GT(imap.Accepted(), 0);
  EXPECT_GT(smtp.Accepted(), 0);
  // Stopped before the lock is taken, because a handler still at work needs the same lock to
  // append.
  imap.Stop();
  smtp.Stop();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(heard.find(kPassword), std::string::npos) << heard;
  // AUTH sends credentials in base64, where a search for the plain password finds nothing, so the
  // commands themselves must be absent. heard holds only what clients sent, so the server's own
  // offer of AUTH does not count.
  EXPECT_EQ(heard.find("LOGIN"), std::string::npos) << heard;
  EXPECT_EQ(heard.find("AUTH"), std::string::npos) << heard;
}

}  // namespace
