// /api/sites through the program's server with a real bearer token, against
// the fake service.
#include <gtest/gtest.h>

#include "models/accounts/oauth_access_token_auth.h"
#include "models/accounts/social_media.h"
#include "support/accounts_env/accounts_env.h"

namespace {

using accounts_env::Env;
using accounts_env::Form;
using fake_service::Answer;
using Json = nlohmann::json;

class SitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::Get().ResetDatabase();
    user_ = Env::Get().SignIn("sites");
  }
  void SeedSites(const fake_service::Json& sites) {
    Env::Get().Service().WithData([&](fake_service::ServiceData& d) { d.FindUser(user_.KtlId)->Sites = sites; });
  }
  kestrelle_test::HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Env::Get().Call(method, path, user_, body);
  }
  accounts_env::User user_;
};

TEST_F(SitesTest, PassThroughOfEveryHandler) {
  struct Case {
    std::string name;
    std::string method, path, body;
    std::function<void()> script;  // scripts the fake before the call
    int status;
    Json expected;  // the answer's JSON; null: no body
  };
  const auto site = fake_service::Json{{"id", 71}, {"site_type", "linkedin"}, {"profile_url", "https://l/ann"}};
  const std::vector<Case> cases = {
      {"list", "GET", "/api/sites/", "", [] {}, 200,
       Json{{"sites", Json::array({Json(site)})}}},
      {"list refused", "GET", "/api/sites/", "",
       [] { Env::Get().Service().Script("GET", "sites", Answer::Json(422, {{"error", "nope"}, {"error_description", "no"}})); },
       422, Json{{"error", "nope"}, {"error_description", "no"}}},
      {"list fails at the service", "GET", "/api/sites/", "",
       [] { Env::Get().Service().Script("GET", "sites", Answer::Json(500, {{"error", "x"}})); }, 500,
       Json{{"error", "500 Internal server error"}, {"error_description", ""}}},
      {"one", "GET", "/api/sites/71", "", [] {}, 200, Json{{"site", Json(site)}}},
      // The client's record of these endpoints carries the status text alone.
      {"one missing", "GET", "/api/sites/999", "", [] {}, 404,
       Json{{"error", "404 page not found"}, {"error_description", ""}}},
      {"add", "POST", "/api/sites/", Form({{"site_type", "twitter"}, {"profile_url", "https://t/ann"}}), [] {}, 201,
       nullptr},
      {"add refused", "POST", "/api/sites/", Form({{"site_type", "twitter"}, {"profile_url", "https://t/ann"}}),
       [] { Env::Get().Service().Script("POST", "sites", Answer::Json(422, {{"error", "dup"}, {"error_description", "taken"}})); },
       422, Json{{"error", "dup"}, {"error_description", "taken"}}},
      {"change", "PUT", "/api/sites/71", Form({{"site_type", "linkedin"}, {"profile_url", "https://l/new"}}), [] {}, 204,
       nullptr},
      {"change refused", "PUT", "/api/sites/71", Form({{"site_type", "linkedin"}, {"profile_url", "https://l/new"}}),
       [] { Env::Get().Service().Script("PUT", "sites/71", Answer::Json(409, {{"error", "c"}, {"error_description", "d"}})); },
       409, Json{{"error", "c"}, {"error_description", "d"}}},
      {"delete", "DELETE", "/api/sites/71", "", [] {}, 204, nullptr},
      {"delete refused", "DELETE", "/api/sites/71", "",
       [] { Env::Get().Service().Script("DELETE", "sites/71", Answer::Json(422, {{"error", "e"}})); }, 422, nullptr},
      {"service unreachable", "GET", "/api/sites/71", "",
       [] {
         Answer drop;
         drop.Kind = Answer::Mode::Drop;
         Env::Get().Service().Script("GET", "sites/71", drop);
       },
       503, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env::Get().Service().ClearScripts();
    SeedSites(fake_service::Json::array({site}));
    c.script();
    auto reply = Call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.name == "add" && reply.status == 201) {
      auto body = Json::parse(reply.body);
      EXPECT_EQ(body["site"]["site_type"], "twitter");
      EXPECT_EQ(body["site"]["profile_url"], "https://t/ann");
      EXPECT_GT(body["site"]["id"].get<int64_t>(), 0);
      continue;
    }
    if (c.name == "service unreachable") {
      auto body = Json::parse(reply.body);
      EXPECT_FALSE(body["error"].get<std::string>().empty());
      continue;
    }
    if (c.expected.is_null()) {
      EXPECT_EQ(reply.body, "");
    } else {
      EXPECT_EQ(Json::parse(reply.body, nullptr, false), c.expected);
      EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

TEST_F(SitesTest, TheListIsMirroredForTheSignedInUser) {
  // A link of the user the service no longer lists, and another person's link.
  models::SocialMedia gone{0, 11, user_.KtlId, "https://gone", "twitter"};
  EXPECT_TRUE(models::AddSocialMedia(gone).ok());
  models::SocialMedia foreign{0, 12, user_.KtlId + 1000, "https://other", "twitter"};
  EXPECT_TRUE(models::AddSocialMedia(foreign).ok());
  models::SocialMedia stale{0, 72, user_.KtlId, "https://old", "linkedin"};
  EXPECT_TRUE(models::AddSocialMedia(stale).ok());
  SeedSites(fake_service::Json::array({{{"id", 71}, {"site_type", "linkedin"}, {"profile_url", "https://l/a"}},
                                       {{"id", 72}, {"site_type", "twitter"}, {"profile_url", "https://t/a"}}}));
  ASSERT_EQ(Call("GET", "/api/sites/").status, 200);
  auto mine = models::GetAllSocialMediaByKtlId(user_.KtlId);
  ASSERT_EQ(mine.size(), 2u);
  std::map<int64_t, models::SocialMedia> byServer;
  for (const auto& m : mine) byServer[m.ServerId] = m;
  EXPECT_EQ(byServer.count(11), 0u);
  EXPECT_EQ(byServer[71].ProfileUrl, "https://l/a");
  EXPECT_EQ(byServer[72].ProfileUrl, "https://t/a");
  EXPECT_EQ(byServer[72].SiteType, "twitter");
  EXPECT_EQ(byServer[72].Id, stale.Id);  // updated in place
  EXPECT_EQ(models::GetAllSocialMediaByKtlId(user_.KtlId + 1000).size(), 1u);

  // The same list again changes nothing.
  ASSERT_EQ(Call("GET", "/api/sites/").status, 200);
  auto again = models::GetAllSocialMediaByKtlId(user_.KtlId);
  ASSERT_EQ(again.size(), 2u);
  for (const auto& m : again) {
    EXPECT_EQ(m.Id, byServer[m.ServerId].Id);
    EXPECT_EQ(m.ProfileUrl, byServer[m.ServerId].ProfileUrl);
  }
}

TEST_F(SitesTest, ARecordThatFailsValidationNeverReachesTheService) {
  struct Case {
    std::string method, path, body, description;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/sites/", Form({{"site_type", "twitter"}, {"profile_url", ""}}), "ProfileUrl Can not be empty"},
      {"POST", "/api/sites/", "", "SiteType Can not be empty, ProfileUrl Can not be empty"},
      {"PUT", "/api/sites/71", Form({{"profile_url", "https://x"}}), "SiteType Can not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    Env::Get().Service().ClearRequests();
    auto reply = Call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(Json::parse(reply.body, nullptr, false),
              (Json{{"error", "validation_error"}, {"error_description", c.description}}));
    EXPECT_TRUE(Env::Get().Service().RequestsTo("*", "sites*").empty());
  }
}

TEST_F(SitesTest, APathIdThatIsNoNumberIsSentAsZero) {
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"PUT", Form({{"site_type", "a"}, {"profile_url", "b"}})}, {"DELETE", ""}}) {
    SCOPED_TRACE(method);
    Env::Get().Service().ClearRequests();
    Call(method, "/api/sites/abc", body);
    EXPECT_EQ(Env::Get().Service().RequestsTo(method, "sites/0").size(), 1u);
    EXPECT_TRUE(Env::Get().Service().RequestsTo(method, "sites/abc").empty());
  }
  Env::Get().Service().ClearRequests();
  Call("GET", "/api/sites/12abc");
  EXPECT_EQ(Env::Get().Service().RequestsTo("GET", "sites/0").size(), 1u);
}

TEST_F(SitesTest, ADeclaredRouteNotBuiltYetIsNotTakenForAnId) {
  Env::Get().Service().ClearRequests();
  auto reply = Call("GET", "/api/sites/twitter_auth_url");
  EXPECT_EQ(reply.status, 404);
  EXPECT_TRUE(Env::Get().Service().Requests().empty());
  EXPECT_EQ(Call("POST", "/api/sites/linkedin", Form({{"code", "c"}})).status, 404);
  EXPECT_TRUE(Env::Get().Service().Requests().empty());
}

TEST_F(SitesTest, WithoutTheBearerTokenNothingHappens) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/sites/"}, {"POST", "/api/sites/"}, {"GET", "/api/sites/1"}, {"DELETE", "/api/sites/1"}}) {
    auto reply = Env::Get().CallPlain(method, path);
    EXPECT_EQ(reply.status, 401) << method << " " << path;
  }
  EXPECT_TRUE(Env::Get().Service().Requests().empty());
}

TEST_F(SitesTest, RenewedServiceTokensAreStoredOnEveryOutcome) {
  struct Case {
    std::string name, method, path, body;
    std::function<void()> script;
    int status;
  };
  auto refused = [](const std::string& method, const std::string& path, int status) {
    return [=] {
      Answer a = Answer::Json(status, {{"error", "refused"}});
      a.OnlyAuthorized = true;
      Env::Get().Service().Script(method, path, a);
    };
  };
  const std::vector<Case> cases = {
      {"list", "GET", "/api/sites/", "", [] {}, 200},
      {"list refused", "GET", "/api/sites/", "", refused("GET", "sites", 422), 422},
      {"add refused", "POST", "/api/sites/", Form({{"site_type", "a"}, {"profile_url", "b"}}),
       refused("POST", "sites", 422), 422},
      {"change refused", "PUT", "/api/sites/71", Form({{"site_type", "a"}, {"profile_url", "b"}}),
       refused("PUT", "sites/71", 422), 422},
      {"delete", "DELETE", "/api/sites/71", "", [] {}, 204},
      {"delete refused", "DELETE", "/api/sites/71", "", refused("DELETE", "sites/71", 422), 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env::Get().ResetDatabase();
    user_ = Env::Get().SignIn("renew");
    SeedSites(fake_service::Json::array({{{"id", 71}, {"site_type", "x"}, {"profile_url", "y"}}}));
    c.script();
    Env::Get().ExpireServiceAccessToken(user_);
    auto reply = Call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    Env::Get().ExpectRenewedPairStored(user_);
    // The next call goes through with what was stored.
    Env::Get().Service().ClearScripts();
    EXPECT_EQ(Call("GET", "/api/sites/").status, 200);
  }
}

}  // namespace
