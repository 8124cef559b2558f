// Adding an address with an OAuth code, POST /api/email_addresses with
// "oauth_code", against the fake OAuth providers and the fake service.
#include <gtest/gtest.h>

#include "conf/config.h"
#include "lib/oauth2utils/oauth2utils.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/jobs/channels.h"
#include "orm/crud.h"
#include "platform/https.h"
#include "support/accounts_env/accounts_env.h"
#include "support/accounts_env/catalogue.h"
#include "oauth_harness.h"
#include "support/kit/log_capture.h"
#include "support/kit/temp_dir.h"
#include "tasker/task.h"

namespace {

using accounts_env::Env;
using accounts_env::Form;
using Json = nlohmann::json;

using accounts_test::Providers;

// Counts the stored tasks with this topic for all users together, so an exact figure can only be
// expected after the reset in SetUp.
size_t FirstFetchJobs() {
  orm::ListArgs args;
  args.query = {{"Topic", "AfterEmailAuthenticationTask"}};
  args.limit = -1;
  auto rows = orm::GetAll<tasker::Task>(args);
  EXPECT_FALSE(rows.err);
  return rows.value.rows.size();
}

// TryReceive gives nothing once the channel is empty, which ends the loop without blocking.
// Reading removes the requests, so each call reports just those published since the call before
// it. The fixture also calls it for that side effect alone.
std::vector<std::string> EncryptedRequests() {
  std::vector<std::string> out;
  while (auto r = models::PublishEncryptedEmailRequest().TryReceive()) out.push_back(r->TriggeredBy);
  return out;
}

// Each test gets the fake providers, an empty database, one signed-in user with a local row, and a
// catalogue of two mail providers. Post goes through the API as that user, while RowOf looks
// straight into the database.
class AddEmailOauthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration in use before the switch is kept here, because TearDown needs it to put
    // things back for later tests.
    saved_ = accounts_test::UseFakeProviders();

    Env::Get().ResetDatabase();
    user_ = Env::Get().SignIn("oauth-adding");
    models::KtlUser row;
    row.KtlId = user_.KtlId;
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without the user's
    // row.
    ASSERT_TRUE(models::AddKtlUser(row).ok());
    // The domains decide which servers a new address gets: one at gmail.com is expected to end up
    // with imap.gmail.test, and one at hotmail.com with imap.hotmail.test.
    accounts_env::SeedProviders(Json::array(
        {accounts_env::Provider(5, "gmail", false, {"gmail.com"},
                                Json::array({accounts_env::Server(51, 5, "imap", "imap.gmail.test", 993, "SSL/TLS"),
                                             accounts_env::Server(52, 5, "smtp", "smtp.gmail.test", 465, "SSL/TLS")})),
         accounts_env::Provider(6, "hotmail", false, {"hotmail.com"},
                                Json::array({accounts_env::Server(61, 6, "imap", "imap.hotmail.test", 993, "SSL/TLS"),
                                             accounts_env::Server(62, 6, "smtp", "smtp.hotmail.test", 587,
                                                                  "STARTTLS")}))}));
    // Requests still waiting from earlier work would otherwise show up in the first comparison of
    // this test.
    EncryptedRequests();
  }
  void TearDown() override {
    accounts_test::RestoreConfiguration(saved_);
    EncryptedRequests();
  }
  // Plays the user's consent at the fake provider and takes the code out of the redirect it
  // answers with. The check is non-fatal because ASSERT cannot be used in a function that returns
  // a value; a refused consent is reported with the provider's error.
  std::string CodeFor(const std::string& provider) {
    auto redirect = Providers().Consent(oauth2utils::GetAuthorizationURL(provider));
    EXPECT_FALSE(redirect.Location.empty()) << redirect.Error;
    return redirect.Param("code");
  }
  kestrelle_test::HttpReply Post(const std::vector<std::pair<std::string, std::string>>& form) {
    return Env::Get().Call("POST", "/api/email_addresses", user_, Form(form));
  }
  // Looks for the address among this user's rows only. When there is none it returns a default
  // account, whose Id of 0 the tests read as "no such row".
  models::EmailAccount RowOf(const std::string& address) {
    auto rows = models::GetAllEmailAccount(
        {{"EmailAccountEmail", address}, {"EmailAccountKtlUserId", std::to_string(user_.KtlId)}}, {}, {}, {}, 0, 1);
    EXPECT_TRUE(rows.ok());
    return rows.value.rows.empty() ? models::EmailAccount{} : rows.value.rows.front();
  }

  conf::Configuration saved_;
  accounts_env::User user_;
};

// Walks one new address per provider through consent, POST and the stored settings, then searches
// the log for every code and token collected on the way.
TEST_F(AddEmailOauthTest, NewAddresses) {
  struct Case {
    std::string provider, address, incomingHost;
  };
  static int n = 0;
  const std::string google = "g" + std::to_string(++n) + "@gmail.com";
  const std::string microsoft = "m" + std::to_string(n) + "@hotmail.com";
  // The fake Microsoft account has to report the address posted below, so its profile is set
  // before any code is requested.
  Providers().SetProfile("microsoft", {{"name", "Em Ess"}, {"email", microsoft}, {"preferred_username", microsoft}});
  const std::vector<Case> cases = {
      {"google", google, "imap.gmail.test"},
      {"microsoft", microsoft, "imap.hotmail.test"},
  };
  // Opened before the first consent, so that the search at the end covers both rounds in full.
  kestrelle_test::LogCapture log;
  std::vector<std::string> secrets;  // codes and the providers' tokens
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    const std::string code = CodeFor(c.provider);
    secrets.push_back(code);
    // The address is posted with a space on either side but looked up without them, so the case
    // passes only if the spaces are trimmed before the row is stored.
    auto reply = Post({{"oauth_code", code},
                       {"oauth_service", c.provider},
                       {"email", " " + c.address + " "},
                       {"personal", "Gee"}});
    ASSERT_EQ(reply.status, 201) << reply.body;
    auto row = RowOf(c.address);
    ASSERT_GT(row.Id, 0);
    EXPECT_EQ(Json::parse(reply.body)["email_address"]["id"], row.Id);
    auto s = models::GetEmailSettingsByEmailAccountId(row.Id);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value.UseOauth, 1);
    EXPECT_EQ(s.value.OauthServiceProvider, c.provider);
    EXPECT_EQ(s.value.IncomingServerHost, c.incomingHost);
    EXPECT_FALSE(s.value.AccessToken.empty());
    EXPECT_TRUE(models::OpenOauthToken(s.value.AccessToken).ok()) << "sealed, not plain";
    // Opening could also succeed by handing a plain value back unchanged. Requiring a different
    // value rules that out.
    EXPECT_NE(models::OpenOauthToken(s.value.AccessToken).value, s.value.AccessToken);
    secrets.push_back(models::OpenOauthToken(s.value.AccessToken).value);
    secrets.push_back(models::OpenOauthToken(s.value.RefreshToken).value);
    // Draining inside the loop gives each provider its own comparison: exactly one request, with
    // this trigger.
    EXPECT_EQ(EncryptedRequests(), std::vector<std::string>{"Oauth Email settings update"});
  }
  // One first-fetch task per added address, hence two after both rounds.
  EXPECT_EQ(FirstFetchJobs(), 2u);
  for (const auto& secret : secrets) {
    // Every text contains the empty string, so searching for an empty entry would tell nothing
    // about the log.
    if (secret.empty()) continue;
    EXPECT_FALSE(log.Contains(secret)) << "a code or token reached the log";
  }
}

// Runs seven forms in order against one database. They differ in who holds the address or account
// and in whether the code is good, and the rows left behind are checked at the end.
TEST_F(AddEmailOauthTest, HeldAddressesReauthenticationAndRefusals) {
  static int n = 0;
  const std::string mine = "mine" + std::to_string(++n) + "@gmail.com";
  const std::string theirs = "theirs" + std::to_string(n) + "@gmail.com";
  // The service knows both addresses. What separates them is the local row added below: mine gets
  // one, theirs does not.
  Env::Get().Service().WithData([&](fake_service::ServiceData& d) {
    d.EnsurePerson(theirs, "T", "U");
    d.EnsurePerson(mine, "M", "E");
  });
  models::EmailAccount own;  // the user's local row of an address the service holds
  own.EmailAccountEmail = mine;
  own.EmailAccountKtlUserId = user_.KtlId;
  ASSERT_TRUE(models::AddEmailAccount(own).ok());
  models::EmailAccount contact;
  contact.EmailAccountEmail = "friend@gmail.com";
  // The next user id makes this a row that exists locally but does not belong to the signed-in
  // user.
  contact.EmailAccountKtlUserId = user_.KtlId + 1;
  ASSERT_TRUE(models::AddEmailAccount(contact).ok());

  // extra holds the fields that vary, and the code and service name are added in the loop.
  // encrypted lists the triggers expected on the channel, so an empty list means that nothing may
  // be published.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> extra;
    bool goodCode;
    int status;
    std::function<void(const std::string& body)> check;
    std::vector<std::string> encrypted;
  };
  // Built after both inserts, because own.Id and contact.Id are turned into form text right here.
  // The re-authentication case sends an account id together with a different address, and the
  // answer must still name the account with that id.
  const std::vector<Case> cases = {
      {"held, with a local row", {{"email", mine}}, true, 201,
       [&](const std::string& body) { EXPECT_EQ(Json::parse(body)["email_address"]["id"], own.Id); },
       {"Oauth Email settings update for existing email"}},
      {"held by another user", {{"email", theirs}}, true, 400,
       [](const std::string& body) {
         EXPECT_EQ(Json::parse(body), (Json{{"error", "address_taken"}, {"error_description", "The address is taken"}}));
       },
       {}},
      {"re-authentication", {{"email_account_id", std::to_string(own.Id)}, {"email", "other@gmail.com"}}, true, 201,
       [&](const std::string& body) { EXPECT_EQ(Json::parse(body)["email_address"]["id"], own.Id); },
       {"Oauth Email settings update"}},
      {"unknown account", {{"email_account_id", "999999"}}, true, 401,
       [](const std::string& body) {
         // An id without a row gets this message, while the next case, a row owned by somebody
         // else, gets the same status with an empty body.
         EXPECT_EQ(Json::parse(body), (Json{{"error", "oauth"}, {"error_description", "Email Account not found"}}));
       },
       {}},
      {"another owner's account", {{"email_account_id", std::to_string(contact.Id)}}, true, 401,
       [](const std::string& body) { EXPECT_EQ(body, ""); }, {}},
      {"refused code", {{"email", "x@gmail.com"}}, false, 401,
       [](const std::string& body) { EXPECT_EQ(Json::parse(body)["error"], "oauth"); }, {}},
      {"no address", {}, true, 401,
       [](const std::string& body) {
         EXPECT_EQ(Json::parse(body), (Json{{"error", "oauth"}, {"error_description", "No email found by oauth"}}));
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = c.extra;
    // Each good case goes through a consent of its own, so no case depends on a code that an
    // earlier one has already sent.
    form.push_back({"oauth_code", c.goodCode ? CodeFor("google") : "not-a-code"});
    form.push_back({"oauth_service", "google"});
    auto reply = Post(form);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    c.check(reply.body);
    EXPECT_EQ(EncryptedRequests(), c.encrypted);
  }
  // Only the user's own row got settings; nothing for the other addresses.
  EXPECT_EQ(models::GetEmailSettingsByEmailAccountId(own.Id).value.UseOauth, 1);
  EXPECT_FALSE(models::GetEmailSettingsByEmailAccountId(contact.Id).ok());
  // Id 0 is RowOf's answer for a missing row: the refused address left no account behind.
  EXPECT_EQ(RowOf(theirs).Id, 0);
}

}  // namespace
