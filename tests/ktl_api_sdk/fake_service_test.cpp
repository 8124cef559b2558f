// The scripting and inspection that later tests rely on, and the client under
// concurrent use.
#include <gtest/gtest.h>

#include <thread>

#include "service_fixture.h"

namespace sdk_test {
namespace {

using fake_service::Answer;

class FakeServiceTest : public ServiceTest {};

TEST_F(FakeServiceTest, ScriptsServeInOrderForTheirCountThenFallThrough) {
  struct Step {
    std::string path;
    int status;
  };
  struct Row {
    std::string name;
    std::function<void()> script;
    std::vector<Step> steps;  // successive GETs with the user's valid token
  };
  std::vector<Row> rows = {
      {"one-shot answer, then the service's own", [] { Service().Script("GET", "account", Answer::Empty(418)); },
       {{"account", 418}, {"account", 200}}},
      {"answer for two requests", [] { Service().Script("GET", "account", Answer::Empty(409, 2)); },
       {{"account", 409}, {"account", 409}, {"account", 200}}},
      {"answer for every request", [] { Service().Script("GET", "account", Answer::Empty(410, 0)); },
       {{"account", 410}, {"account", 410}, {"account", 410}}},
      {"earlier scripts first",
       [] {
         Service().Script("GET", "keys/*", Answer::Empty(451));
         Service().Script("GET", "keys/*", Answer::Empty(452));
       },
       {{"keys/1", 451}, {"keys/2", 452}, {"keys/3", 404}}},
      {"pattern spans segments",
       [] { Service().Script("*", "contacts/*/public_key", Answer::Empty(299, 0)); },
       {{"contacts/YQ==/public_key", 299}, {"contacts/a/b/public_key", 299}, {"contacts/1", 404}}},
      {"method must match", [] { Service().Script("POST", "account", Answer::Empty(500, 0)); },
       {{"account", 200}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Service().ClearScripts();
    row.script();
    for (const auto& step : row.steps) {
      auto r = ktl_api_sdk::ExecuteAuthJson("GET", step.path, user.Tokens.AccessToken, {});
      EXPECT_EQ(r.StatusCode, step.status) << step.path;
    }
  }
}

TEST_F(FakeServiceTest, AuthorizedOnlyScriptsLetTheRealRefusalThrough) {
  Service().ExpireAccessToken(user.Tokens.AccessToken);
  auto a = Answer::Json(201, {{"ok", true}});
  a.OnlyAuthorized = true;
  Service().Script("GET", "account", a);
  EXPECT_EQ(ktl_api_sdk::ExecuteAuthJson("GET", "account", user.Tokens.AccessToken, {}).StatusCode, 401);
  auto renewed = Service().IssueTokens(user.UserId);
  EXPECT_EQ(ktl_api_sdk::ExecuteAuthJson("GET", "account", renewed.AccessToken, {}).StatusCode, 201);
}

TEST_F(FakeServiceTest, RecordsWhatArrived) {
  ktl_api_sdk::ExecuteJson("PUT", "email_check?email_address=a%2Bb%40c&x=1+2", {{"k", "v"}});
  auto last = Service().LastRequest();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Method, "PUT");
  EXPECT_EQ(last->Path, "email_check");
  EXPECT_EQ(last->Query, "email_address=a%2Bb%40c&x=1+2");
  EXPECT_EQ(last->QueryParam("email_address").value_or(""), "a+b@c");
  EXPECT_EQ(last->QueryParam("x").value_or(""), "1 2");
  EXPECT_FALSE(last->QueryParam("y"));
  EXPECT_EQ(last->JsonBody()["k"], "v");
  EXPECT_EQ(last->Header("content-type").value_or(""), "application/json");
  EXPECT_EQ(Service().RequestsTo("PUT", "email_*").size(), 1u);
  EXPECT_TRUE(Service().RequestsTo("GET", "email_*").empty());
}

TEST_F(FakeServiceTest, ConcurrentCallsEachGetTheirOwnAnswer) {
  constexpr int kThreads = 8;
  std::vector<SignedIn> users;
  for (int i = 0; i < kThreads; ++i) users.push_back(NewUser("par"));
  // Half of them must refresh first.
  for (int i = 0; i < kThreads; i += 2) Service().ExpireAccessToken(users[i].Tokens.AccessToken);
  std::vector<ktl_api_sdk::ApiResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      results[i] = ktl_api_sdk::ExecuteAuthJsonRetry("GET", "account", users[i].Tokens.AccessToken,
                                                     users[i].Tokens.RefreshToken, {});
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].StatusCode, 200);
    EXPECT_EQ(results[i].AccessTokenReloaded, i % 2 == 0);
    auto account = ktl_api_sdk::json::Decode<ktl_api_sdk::models::KtlUser>(results[i].Response);
    EXPECT_EQ(account.Id, users[i].UserId);
  }
}

}  // namespace
}  // namespace sdk_test
