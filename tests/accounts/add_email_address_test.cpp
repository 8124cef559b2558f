// Adding an address, POST /api/email_addresses, through the program's server
// with a real bearer token: the fake service registers the address and holds
// the catalogue, which points at Dovecot and aiosmtpd.
#include <gtest/gtest.h>

#include <mutex>

#include "conf/config.h"
#include "mail_login_harness.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_autoconfig.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/server_settings_edit.h"
#include "models/jobs/channels.h"
#include "models/keys/pgp_key_ops.h"
#include "models/mail/imap_connection.h"
#include "orm/crud.h"
#include "orm/db.h"
#include "support/accounts_env/accounts_env.h"
#include "support/accounts_env/catalogue.h"
#include "tasker/task.h"

namespace {

using accounts_env::Env;
using accounts_env::Form;
using accounts_test::Imap;
using kestrelle_test::SmtpServer;
using Json = nlohmann::json;

const std::string kUser = SmtpServer::kUser;
const std::string kPassword = SmtpServer::kPassword;

// Filters the job table by topic. The limit of -1 asks for all rows, so a job queued twice shows
// up in the size.
std::vector<tasker::Task> FirstFetchJobs() {
  orm::ListArgs args;
  args.query = {{"Topic", "AfterEmailAuthenticationTask"}};
  args.limit = -1;
  auto rows = orm::GetAll<tasker::Task>(args);
  EXPECT_FALSE(rows.err);
  return rows.value.rows;
}

// Empties the channel without waiting and returns who triggered each request. Since reading
// removes them, a second call sees only what was published after the first.
std::vector<std::string> EncryptedRequests() {
  std::vector<std::string> out;
  while (auto r = models::PublishEncryptedEmailRequest().TryReceive()) out.push_back(r->TriggeredBy);
  return out;
}

// The setup steps among events, as "step:success".
std::vector<std::string> SetupSteps(const std::vector<Json>& events) {
  // Keeps the order of arrival, so the result can be compared with the expected course of a setup.
  // An event with step "completed" and success false becomes "completed:false".
  std::vector<std::string> out;
  for (const auto& e : accounts_env::OfType(events, "EMAIL_SETUP_MANUAL")) {
    EXPECT_EQ(e["data"]["type"], "email_setup");
    out.push_back(e["data"]["step"].get<std::string>() + ":" + (e["data"]["success"].get<bool>() ? "true" : "false"));
  }
  return out;
}

// Uses real mail servers on the local host together with the fake service. A password is thus
// judged by an actual login, not by a scripted answer.
class AddEmailAddressTest : public ::testing::Test {
 protected:
  // Also called by a test to begin again between its cases, so it must work repeatedly within one
  // test. The order counts: the reset precedes the sign-in, and the user row and key pair need the
  // id the sign-in gives.
  void SetUp() override {
    ASSERT_TRUE(SmtpServer::Get().error().empty()) << SmtpServer::Get().error();
    accounts_test::TrustBothServers();
    Env::Get().ResetDatabase();
    user_ = Env::Get().SignIn("adding");
    models::KtlUser row;
    row.KtlId = user_.KtlId;
    ASSERT_TRUE(models::AddKtlUser(row).ok());
    models::SetEmailPasswordDecryptor(&models::DecryptEmailPassword);
    // Only the side effect is wanted: the first encryption for the user creates the keys that
    // storing a mail password needs. The result is thrown away.
    ASSERT_TRUE(models::EncryptEmailPassword(user_.KtlId, "makes the key pair").ok());
    // No earlier case holds the harness address at the fake.
    Env::Get().Service().WithData([](fake_service::ServiceData& d) {
      for (auto& [id, u] : d.Users) {
        // The list is rebuilt without the harness address and then put in place of the old one, so
        // nothing is erased while it is being walked.
        fake_service::Json kept = fake_service::Json::array();
        for (const auto& e : u.Emails)
          if (e.value("address", "") != kUser) kept.push_back(e);
        u.Emails = kept;
      }
    });
    // Both servers carry the provider's id 4, which ties them to the entry for example.org. The
    // ports are asked from the running servers, one with TLS from the start and one with STARTTLS.
    accounts_env::SeedProviders(Json::array({accounts_env::Provider(
        4, "example-org-id", false, {"example.org"},
        Json::array({accounts_env::Server(1, 4, "imap", "localhost", Imap().ImapsPort(), "SSL/TLS"),
                     accounts_env::Server(2, 4, "smtp", "localhost", SmtpServer::Get().Port("starttls"),
                                          "STARTTLS")}))}));
    // Throws away requests an earlier test left in the channel, which is shared by the process.
    EncryptedRequests();
    accounts_test::OpenRootForDovecot();
  }
  kestrelle_test::HttpReply Post(const std::vector<std::pair<std::string, std::string>>& form) {
    return Env::Get().Call("POST", "/api/email_addresses", user_, Form(form));
  }
  // Looks for the address under this user only. A missing row gives a default account, and the
  // tests read its Id of 0 as "not stored".
  models::EmailAccount RowOf(const std::string& address) {
    auto rows = models::GetAllEmailAccount(
        {{"EmailAccountEmail", address}, {"EmailAccountKtlUserId", std::to_string(user_.KtlId)}}, {}, {}, {}, 0, 1);
    EXPECT_TRUE(rows.ok());
    return rows.value.rows.empty() ? models::EmailAccount{} : rows.value.rows.front();
  }
  accounts_env::User user_;
};

TEST_F(AddEmailAddressTest, ManualRoad) {
  struct Case {
    std::string name, password;
    int status;
    bool authenticated;
  };
  const std::vector<Case> cases = {
      {"working password", kPassword, 201, true},
      {"wrong password", "not " + kPassword, 203, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs the address to be unregistered and the job table empty. This also replaces
    // user_, so the event client must be opened after it.
    SetUp();
    // Cleared after the setup, whose sign-in talks to the service as well, so that only the
    // requests of this case are counted.
    Env::Get().Service().ClearRequests();
    accounts_env::EventClient events(user_);
    // The blanks around the address and the name must be gone in the reply and in the stored row.
    // The password is compared as typed.
    auto reply = Post({{"email", "  " + kUser + " "}, {"personal", " Alice "}, {"password", c.password}});
    ASSERT_EQ(reply.status, c.status) << reply.body;
    auto body = Json::parse(reply.body);
    auto row = RowOf(kUser);
    ASSERT_GT(row.Id, 0) << "the row stays whatever the configuration did";
    EXPECT_EQ(body["email_address"]["id"], row.Id);
    EXPECT_EQ(body["email_address"]["email_account_email"], kUser);
    // Clients get the flag as a number; a JSON true would be another type to them.
    EXPECT_TRUE(body["email_address"]["email_account_enabled"].is_number_integer());
    EXPECT_EQ(row.EmailAccountPersonalString, "Alice");
    EXPECT_EQ(row.EmailAccountEnabled, 1);
    EXPECT_GT(row.EmailAccountKtlEmailAccountId, 0);

    // Registering an address tells the service nothing of the mail password, whatever the
    // configuration does later. The stored settings must not hold it in clear either.
    auto registered = Env::Get().Service().RequestsTo("POST", "emails");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].Body.find(c.password), std::string::npos);
    auto settings = models::GetEmailSettingsByEmailAccountId(row.Id);
    ASSERT_TRUE(settings.ok());
    EXPECT_EQ(settings.value.IsAuthenticated, c.authenticated ? 1 : 0);
    EXPECT_EQ(settings.value.IncomingPassword.find(c.password), std::string::npos);

    // The first two steps succeed in both cases. The wrong password shows only in the last one, so
    // a client has to wait for "completed" before it reports success.
    EXPECT_EQ(SetupSteps(events.Drain()),
              (std::vector<std::string>{"authentication:true", "auto-configure:true",
                                        c.authenticated ? "completed:true" : "completed:false"}));
    if (c.authenticated) {
      EXPECT_FALSE(body.contains("error"));
      auto jobs = FirstFetchJobs();
      ASSERT_EQ(jobs.size(), 1u);
      auto input = Json::parse(jobs[0].Input);
      EXPECT_EQ(input["EmailAccountId"], row.Id);
      EXPECT_EQ(input["UserId"], user_.KtlId);
      EXPECT_EQ(input["OnlyFetchInbox"], true);
      EXPECT_EQ(input["StartImaplIdle"], true);
      EXPECT_EQ(EncryptedRequests(), std::vector<std::string>{"Manual Email settings update"});
      // One request for the incoming and one for the outgoing server.
      EXPECT_EQ(Env::Get().Service().RequestsTo("POST", "email_servers").size(), 2u);
    } else {
      // A 203 carries both the stored address and the error, so the user can correct the settings
      // of an account that already exists.
      EXPECT_EQ(body["error"], (Json{{"error", "autoconfigure_error"},
                                     {"error_description", conf::Config.EmailAccountManualSetupAutoConfigErrorMessage}}));
      EXPECT_TRUE(FirstFetchJobs().empty());
      EXPECT_TRUE(EncryptedRequests().empty());
    }
  }
}

TEST_F(AddEmailAddressTest, RefusalsOfTheManualRoad) {
  // An address another user of the service holds.
  Env::Get().Service().WithData(
      [](fake_service::ServiceData& d) { d.EnsurePerson("taken@example.org", "T", "U"); });
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> form;
    int status;
    Json body;
  };
  // An empty form gives all messages at once, with two for the address because an empty one is
  // also not valid. In the last case the account id "abc" is no number and does not lead to the
  // road for existing accounts: the address is still offered to the service, which refuses it.
  const std::vector<Case> cases = {
      {"nothing", {}, 401,
       Json{{"error", "validation_error"},
            {"error_description", "Email Must be a valid email address, Email Can not be empty, Password Can not be empty"}}},
      {"blank password", {{"email", "new@example.org"}, {"password", ""}}, 401,
       Json{{"error", "validation_error"}, {"error_description", "Password Can not be empty"}}},
      {"held by someone else", {{"email", "taken@example.org"}, {"password", "x"}, {"email_account_id", "abc"}}, 400,
       Json{{"error", "address_taken"}, {"error_description", "The address is taken"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Post(c.form);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(Json::parse(reply.body, nullptr, false), c.body);
    EXPECT_EQ(RowOf("taken@example.org").Id, 0);
    EXPECT_TRUE(FirstFetchJobs().empty());
  }
}

TEST_F(AddEmailAddressTest, PrimaryRoad) {
  // This road starts from an account row that exists already, so the test writes one itself. The
  // id filled in by the call is what the requests send as email_account_id.
  models::EmailAccount own;
  own.EmailAccountEmail = kUser;
  own.EmailAccountKtlUserId = user_.KtlId;
  own.EmailAccountIsPrimary = 1;
  own.EmailAccountEnabled = 1;
  ASSERT_TRUE(models::AddEmailAccount(own).ok());
  models::EmailAccount contact;
  contact.EmailAccountEmail = "friend@example.org";
  // The next id up belongs to somebody else. The row exists, so only the check of its owner can
  // turn the request away.
  contact.EmailAccountKtlUserId = user_.KtlId + 1;
  ASSERT_TRUE(models::AddEmailAccount(contact).ok());

  // Address and password are right and only the id points to the other user's row. The answer is
  // 404, as for a row that does not exist, and no settings may be written for it.
  auto reply = Post({{"email", kUser}, {"password", kPassword}, {"email_account_id", std::to_string(contact.Id)}});
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "");
  EXPECT_FALSE(models::GetEmailSettingsByEmailAccountId(contact.Id).ok());

  accounts_env::EventClient events(user_);
  // The failed attempt leaves the account in place, so the same request with the right password
  // can follow. It queues no job, which is why exactly one is expected after both.
  reply = Post({{"email", kUser}, {"password", "wrong"}, {"email_account_id", std::to_string(own.Id)}});
  ASSERT_EQ(reply.status, 203) << reply.body;
  EXPECT_EQ(Json::parse(reply.body)["error"]["error"], "autoconfigure_error");
  EXPECT_TRUE(FirstFetchJobs().empty());

  reply = Post({{"email", kUser}, {"password", kPassword}, {"email_account_id", std::to_string(own.Id)}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(Json::parse(reply.body)["email_address"]["id"], own.Id);
  EXPECT_EQ(models::GetEmailSettingsByEmailAccountId(own.Id).value.IsAuthenticated, 1);
  EXPECT_EQ(FirstFetchJobs().size(), 1u);
  EXPECT_EQ(EncryptedRequests(), std::vector<std::string>{"Primary Email settings update"});
  // The events of both attempts, in order: three steps for the wrong password and three for the
  // right one. The client was opened after the 404 request, which is not part of this list.
  EXPECT_EQ(SetupSteps(events.Drain()),
            (std::vector<std::string>{"authentication:true", "auto-configure:true", "completed:false",
                                      "authentication:true", "auto-configure:true", "completed:true"}));
  // Nothing was registered for the address at the service on this road.
  EXPECT_TRUE(Env::Get().Service().RequestsTo("POST", "emails").empty());
}

// The service registered the address but the local row cannot be stored:
// 500 naming the storage failure, nothing configured or queued.
TEST_F(AddEmailAddressTest, ARowThatCannotBeStoredStopsTheRoad) {
  // The trigger makes the database itself refuse the insert, with a text that can be recognised in
  // the reply.
  ASSERT_TRUE(orm::Exec("CREATE TRIGGER refuse_accounts BEFORE INSERT ON email_account "
                        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END")
                  .ok());
  Env::Get().Service().ClearRequests();
  accounts_env::EventClient events(user_);
  auto reply = Post({{"email", kUser}, {"password", kPassword}});
  // Removed before the reply is looked at, so a failing check cannot leave it behind for the
  // following tests.
  ASSERT_TRUE(orm::Exec("DROP TRIGGER IF EXISTS refuse_accounts").ok());
  EXPECT_EQ(reply.status, 500);
  auto body = Json::parse(reply.body, nullptr, false);
  EXPECT_EQ(body["error"], "validation_error");
  // The database's own message must come through in the description; the error name alone is the
  // same as for a rejected form.
  EXPECT_NE(body["error_description"].get<std::string>().find("disk says no"), std::string::npos);
  EXPECT_TRUE(SetupSteps(events.Drain()).empty());
  EXPECT_TRUE(Env::Get().Service().RequestsTo("POST", "email_servers").empty());
  EXPECT_TRUE(FirstFetchJobs().empty());
  // The service holds the address: the next list brings the row.
  Env::Get().Service().WithData([&](fake_service::ServiceData& d) {
    // Both lookups return pointers into the service's data, so equal pointers mean that the
    // address belongs to this very user. They are compared inside the callback, while the data is
    // held.
    EXPECT_EQ(d.FindUserByEmail(kUser), d.FindUser(user_.KtlId));
  });
}

}  // namespace
