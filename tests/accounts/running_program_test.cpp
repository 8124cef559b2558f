// The program as a user runs it: the staged executable started as a child in
// a throw-away home, its deployment file naming the fake service and its CA.
// A new user signs up, verifies, signs in, reads the account, changes a
// setting and signs out; requests from another site never reach the service;
// nothing secret lands in the log or on the console.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "controllers/oauth_controller.h"
#include "framework/http_context.h"
#include "rest_api_auth/rest_api_auth.h"
#include "support/fake_service/fake_service.h"
#include "support/kit/http_call.h"
#include "support/kit/temp_dir.h"
#include "support/program/program.h"

namespace {

using Json = nlohmann::json;

constexpr const char* kAppId = "e2e-app";
constexpr const char* kAppSecret = "e2e-app-secret";

class RunningProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = kestrelle_test::StartFakeService(work_);
    const auto file = kestrelle_test::WriteDeployment(work_, *service_, kAppId, kAppSecret);
    port_ = kestrelle_test::FreeLoopbackPort();
    ASSERT_TRUE(program_.Start(port_, {{"KESTRELLE_DEPLOYMENT_FILE", file.string()}}));
    ASSERT_TRUE(program_.WaitForStartUp()) << program_.Console();
    ASSERT_NE(program_.Console().find("Kestrelle: http://"), std::string::npos) << program_.Console();
  }
  void TearDown() override {
    EXPECT_EQ(program_.Stop(), 0) << program_.Console();
    service_->Stop();
  }

  static std::string Signed(const std::string& path) {
    return path + "?appid=" + kAppId + "&signature=" +
           framework::QueryEscape(rest_api_auth::Signature(kAppId, kAppSecret));
  }
  kestrelle_test::HttpReply Call(const std::string& method, const std::string& path, const std::string& form = "",
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    kestrelle_test::HttpRequestSpec spec;
    spec.method = method;
    spec.path = path;
    spec.body = form;
    spec.content_type = form.empty() ? "" : "application/x-www-form-urlencoded";
    spec.headers = std::move(headers);
    spec.timeout_seconds = 60;
    return kestrelle_test::HttpCall(port_, spec);
  }
  static std::string Form(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) out += (out.empty() ? "" : "&") + framework::QueryEscape(k) + "=" + framework::QueryEscape(v);
    return out;
  }

  kestrelle_test::TempDir work_{"e2e"};
  std::unique_ptr<fake_service::FakeService> service_;
  kestrelle_test::Program program_{"e2e-program"};
  uint16_t port_ = 0;
};

TEST_F(RunningProgramTest, SignUpToLogout) {
  const std::string email = "e2e.user+tag@example.org", password = "a long enough password";
  auto up = Call("POST", Signed("/api/account"),
                 Form({{"first_name", "Eve"}, {"last_name", "Ende"}, {"email", email}, {"password", password}}));
  ASSERT_EQ(up.status, 201) << up.body;
  const int64_t id = Json::parse(up.body)["id"];

  auto verified = Call("PUT", Signed("/api/account/verify"), Form({{"code", fake_service::SignUpVerificationCode(id)}}));
  ASSERT_EQ(verified.status, 204) << verified.body;

  auto in = Call("POST", Signed("/api/oauth/token"),
                 Form({{"grant_type", "password"}, {"username", email}, {"password", password}}));
  ASSERT_EQ(in.status, 200) << in.body;
  const Json tokens = Json::parse(in.body);
  const std::string access = tokens["access_token"], refresh = tokens["refresh_token"];
  EXPECT_EQ(tokens["account"]["id"], id);
  EXPECT_EQ(tokens["account"]["status"], "verified");
  const std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer " + access}};

  auto view = Call("GET", "/api/account", "", bearer);
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(Json::parse(view.body)["account"]["primary_email_address"], email);
  EXPECT_EQ(Json::parse(view.body)["account"]["ktl_user"], true);

  ASSERT_EQ(Call("PUT", "/api/account/settings", Form({{"name", "theme"}, {"value", "dark"}}), bearer).status, 204);
  auto settings = Call("GET", "/api/account/settings", "", bearer);
  ASSERT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ(Json::parse(settings.body)["account_settings"]["theme"], "dark");

  EXPECT_EQ(Call("DELETE", "/api/account/logout", "", bearer).status, 204);
  EXPECT_EQ(Call("GET", "/api/account", "", bearer).status, 401);
  EXPECT_EQ(Call("POST", Signed("/api/oauth/token"), Form({{"grant_type", "refresh_token"}, {"refresh_token", refresh}}))
                .status,
            401);

  // Neither the password, its digest nor a local token is in the log or on the console.
  const std::string written = program_.LogText() + program_.Console();
  for (const std::string& secret : {password, controllers::PasswordDigest(password), access, refresh})
    EXPECT_EQ(written.find(secret), std::string::npos) << "a secret was written";
}

TEST_F(RunningProgramTest, RequestsFromAnotherSiteNeverReachTheService) {
  // The program talks to the service on its own meanwhile (installation,
  // providers): only the endpoint a case would reach counts.
  struct Case {
    std::string method, path, form, servicePath;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/oauth/token", Form({{"grant_type", "password"}, {"username", "x@example.org"}, {"password", "p"}}),
       "oauth/token"},
      {"POST", "/api/account",
       Form({{"first_name", "A"}, {"last_name", "B"}, {"email", "cross@example.org"}, {"password", "12345678"}}),
       "account"},
      {"PUT", "/api/account/verify", Form({{"code", "424242"}}), "account/verify"},
      {"POST", "/api/account/email_check", Form({{"email", "cross@example.org"}}), "email_check"},
  };
  const std::vector<std::pair<std::string, std::string>> foreign[] = {
      {{"Origin", "https://elsewhere.example"}},
      {{"Sec-Fetch-Site", "cross-site"}},
  };
  for (const auto& c : cases) {
    for (const auto& headers : foreign) {
      SCOPED_TRACE(c.method + " " + c.path + " " + headers[0].first);
      service_->ClearRequests();
      auto reply = Call(c.method, Signed(c.path), c.form, headers);
      EXPECT_EQ(reply.status, 403) << reply.body;
      EXPECT_TRUE(service_->RequestsTo("*", c.servicePath).empty());
    }
  }
}

}  // namespace

namespace {

// One statement on the program's database file, between runs.
std::string Sql(const std::filesystem::path& db, const std::string& sql) {
  return kestrelle_test::ProgramDbValue(db, sql, kestrelle_test::DbAccess::ReadWrite);
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A database last used by a version before conversations has its cached mail
// wiped at the next start, once: the start stamps the running version.
TEST(RunningProgramMigration, AStoreStampedBeforeConversationsIsWipedOnce) {
  kestrelle_test::Program program("wipe-once");
  auto run = [&] {
    ASSERT_TRUE(program.Start(kestrelle_test::FreeLoopbackPort()));
    ASSERT_TRUE(program.WaitForStartUp()) << program.Console();
    ASSERT_EQ(program.Stop(), 0) << program.Console() << "\n--- log:\n" << program.LogText();
  };
  run();  // the first start makes the database
  const auto db = program.Database();
  const auto mailFile = program.DataDir() / "mail" / "1" / "INBOX" / "old.part";
  auto seed = [&] {
    ASSERT_EQ(Sql(db, "INSERT INTO folder DEFAULT VALUES"), "");
    ASSERT_EQ(Sql(db, "INSERT INTO ktl_email_conversations DEFAULT VALUES"), "");
    std::filesystem::create_directories(mailFile.parent_path());
    std::ofstream(mailFile) << "cached";
  };
  seed();
  ASSERT_EQ(Sql(db, "UPDATE version SET app_version = '2.0.9'"), "");
  ASSERT_EQ(Sql(db, "SELECT count(*) FROM version WHERE app_version = '2.0.9'"), "1");

  run();
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM folder"), "0");
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM ktl_email_conversations"), "0");
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM email"), "0");  // dropped and made again
  EXPECT_FALSE(std::filesystem::exists(mailFile));
  EXPECT_EQ(Occurrences(program.LogText(), "WipeOutEmailAccountData completed"), 1u);
  EXPECT_NE(Sql(db, "SELECT app_version FROM version"), "2.0.9");

  // The next start finds the running version and keeps what was cached.
  seed();
  run();
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM folder"), "1");
  EXPECT_TRUE(std::filesystem::exists(mailFile));
  EXPECT_EQ(Occurrences(program.LogText(), "WipeOutEmailAccountData completed"), 1u);
}

}  // namespace
