// /api/sites through the program's server with a real bearer token, against
// the fake service.
#include <gtest/gtest.h>

#include "models/accounts/oauth_access_token_auth.h"
#include "models/accounts/social_media.h"
#include "lib/oauth2utils/oauth2utils.h"
#include "oauth_harness.h"
#include "support/accounts_env/accounts_env.h"
#include "support/kit/log_capture.h"

namespace {

using accounts_env::Env;
using accounts_env::Form;
using fake_service::Answer;
using Json = nlohmann::json;

// Every test gets an emptied database and a newly signed-in user. SeedSites and Call both work on
// user_, so a test that assigns another user to it also changes whose sites are seeded and whose
// token is sent.
class SitesTest : public ::testing::Test {
 protected:
  // The reset has to come first, or it would wipe what the sign-in leaves in the database.
  void SetUp() override {
    Env::Get().ResetDatabase();
    user_ = Env::Get().SignIn("sites");
  }
  // Replaces the user's whole list at the fake instead of adding to it. The result of FindUser is
  // dereferenced unchecked, so user_ must already be known to the fake, which means after SignIn.
  void SeedSites(const fake_service::Json& sites) {
    Env::Get().Service().WithData([&](fake_service::ServiceData& d) { d.FindUser(user_.KtlId)->Sites = sites; });
  }
  kestrelle_test::HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Env::Get().Call(method, path, user_, body);
  }
  accounts_env::User user_;
};

// Runs one table through all the handlers: success, a refusal by the service, and a failure to
// answer. A 4xx refusal with an error and description comes back with the same status and JSON,
// while the service's 500 is replaced by a fixed text, so its "x" never shows. A refused delete
// passes on the status but no body.
TEST_F(SitesTest, PassThroughOfEveryHandler) {
  // The name is more than a label: the loop below treats "add" and "service unreachable" specially
  // by comparing it, so renaming either row changes which checks it gets. For the other rows a
  // null expected value demands an empty body.
  struct Case {
    std::string name;
    std::string method, path, body;
    std::function<void()> script;  // scripts the fake before the call
    int status;
    Json expected;  // the answer's JSON; null: no body
  };
  // The same object is seeded at the fake and expected back from "list" and "one", so those rows
  // prove the record passes through with no field added, lost or renamed.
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
         // The fake gives no usable answer here, so there is no status to pass on and the program
         // has to supply its own 503.
         Answer drop;
         drop.Kind = Answer::Mode::Drop;
         Env::Get().Service().Script("GET", "sites/71", drop);
       },
       503, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts must not leak between rows: "list refused" sets a 422 for GET sites, and the next
    // row calls the same endpoint. Clearing has to come before c.script(), which sets up this
    // row's own answer.
    Env::Get().Service().ClearScripts();
    // Add, change and delete rows alter the list at the fake, so each row starts again with site
    // 71 alone.
    SeedSites(fake_service::Json::array({site}));
    c.script();
    auto reply = Call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // The service picks the new site's id, so the answer cannot be compared as a whole; the sent
    // fields must match and the id must be positive. With any other status the row falls through
    // to the empty-body check instead of parsing a body of unknown shape.
    if (c.name == "add" && reply.status == 201) {
      auto body = Json::parse(reply.body);
      EXPECT_EQ(body["site"]["site_type"], "twitter");
      EXPECT_EQ(body["site"]["profile_url"], "https://t/ann");
      EXPECT_GT(body["site"]["id"].get<int64_t>(), 0);
      continue;
    }
    // The wording of this error is left open; it only has to be there.
    if (c.name == "service unreachable") {
      auto body = Json::parse(reply.body);
      EXPECT_FALSE(body["error"].get<std::string>().empty());
      continue;
    }
    if (c.expected.is_null()) {
      EXPECT_EQ(reply.body, "");
    } else {
      // With exceptions turned off, a malformed body parses to a discarded value that equals
      // nothing. The row then fails here and the loop goes on to the next one.
      EXPECT_EQ(Json::parse(reply.body, nullptr, false), c.expected);
      EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

// Listing the sites also brings the local table in line with the service. Three rows cover the
// outcomes: 11 is the user's but no longer listed and must go, 12 belongs to someone else and must
// stay, 72 is listed with new values and must be updated. Site 71 has no local row and must be
// added.
TEST_F(SitesTest, TheListIsMirroredForTheSignedInUser) {
  // A link of the user the service no longer lists, and another person's link.
  models::SocialMedia gone{0, 11, user_.KtlId, "https://gone", "twitter"};
  EXPECT_TRUE(models::AddSocialMedia(gone).ok());
  // Server id 12 is missing from the list just like 11. Only the different owner protects it, so a
  // cleanup that forgot to filter by user would delete this row.
  models::SocialMedia foreign{0, 12, user_.KtlId + 1000, "https://other", "twitter"};
  EXPECT_TRUE(models::AddSocialMedia(foreign).ok());
  // Shares server id 72 with a listed site but differs in both URL and type. Its Id starts at 0
  // and is compared after the call, so this relies on AddSocialMedia filling it in.
  models::SocialMedia stale{0, 72, user_.KtlId, "https://old", "linkedin"};
  EXPECT_TRUE(models::AddSocialMedia(stale).ok());
  SeedSites(fake_service::Json::array({{{"id", 71}, {"site_type", "linkedin"}, {"profile_url", "https://l/a"}},
                                       {{"id", 72}, {"site_type", "twitter"}, {"profile_url", "https://t/a"}}}));
  ASSERT_EQ(Call("GET", "/api/sites/").status, 200);
  auto mine = models::GetAllSocialMediaByKtlId(user_.KtlId);
  ASSERT_EQ(mine.size(), 2u);
  // Keyed by the service's id, because the local query promises no order here. A missing row would
  // be created empty by the [] lookups below and then fail on its URL.
  std::map<int64_t, models::SocialMedia> byServer;
  for (const auto& m : mine) byServer[m.ServerId] = m;
  EXPECT_EQ(byServer.count(11), 0u);
  EXPECT_EQ(byServer[71].ProfileUrl, "https://l/a");
  EXPECT_EQ(byServer[72].ProfileUrl, "https://t/a");
  EXPECT_EQ(byServer[72].SiteType, "twitter");
  EXPECT_EQ(byServer[72].Id, stale.Id);  // updated in place
  // The row of the other owner is still there, although the service did not list it.
  EXPECT_EQ(models::GetAllSocialMediaByKtlId(user_.KtlId + 1000).size(), 1u);

  // The same list again changes nothing.
  ASSERT_EQ(Call("GET", "/api/sites/").status, 200);
  auto again = models::GetAllSocialMediaByKtlId(user_.KtlId);
  ASSERT_EQ(again.size(), 2u);
  for (const auto& m : again) {
    // Equal local Ids show that the rows were kept. A delete followed by a fresh insert would
    // leave the same URLs and go unnoticed without this check.
    EXPECT_EQ(m.Id, byServer[m.ServerId].Id);
    EXPECT_EQ(m.ProfileUrl, byServer[m.ServerId].ProfileUrl);
  }
}

// Validation runs before anything is sent to the service and answers 401, not 400 or 422. When
// both fields are missing, the messages are joined with a comma, SiteType first.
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
    // Makes the check at the end of the loop body speak for this row alone.
    Env::Get().Service().ClearRequests();
    auto reply = Call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, 401);
    // The extra parentheses keep the commas inside the braces from being read by the preprocessor
    // as further macro arguments.
    EXPECT_EQ(Json::parse(reply.body, nullptr, false),
              (Json{{"error", "validation_error"}, {"error_description", c.description}}));
    // Looks only at the sites endpoints, so a request to some other endpoint of the service would
    // not fail the row.
    EXPECT_TRUE(Env::Get().Service().RequestsTo("*", "sites*").empty());
  }
}

TEST_F(SitesTest, APathIdThatIsNoNumberIsSentAsZero) {
  // PUT carries both fields because a record that fails validation would stop before the service
  // and leave no request to count.
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"PUT", Form({{"site_type", "a"}, {"profile_url", "b"}})}, {"DELETE", ""}}) {
    SCOPED_TRACE(method);
    Env::Get().Service().ClearRequests();
    // The reply is ignored on purpose: what matters is which path the service was asked for.
    Call(method, "/api/sites/abc", body);
    EXPECT_EQ(Env::Get().Service().RequestsTo(method, "sites/0").size(), 1u);
    EXPECT_TRUE(Env::Get().Service().RequestsTo(method, "sites/abc").empty());
  }
  Env::Get().Service().ClearRequests();
  // Leading digits do not count: "12abc" becomes 0, not 12, so the id is taken only when the whole
  // segment is a number.
  Call("GET", "/api/sites/12abc");
  EXPECT_EQ(Env::Get().Service().RequestsTo("GET", "sites/0").size(), 1u);
}

// The literal routes beside "/:id" reach their own handlers, never the
// service's record 0.
TEST_F(SitesTest, ALiteralRouteIsNotTakenForAnId) {
  Env::Get().Service().ClearRequests();
  auto reply = Call("GET", "/api/sites/twitter_auth_url");
  EXPECT_EQ(reply.status, 200);
  // Only the presence of the key is checked, since this fixture does not install the fake
  // providers and the token may be anything.
  EXPECT_TRUE(Json::parse(reply.body, nullptr, false).contains("oauth_token"));
  // Had "/:id" caught the path, the word would have become id 0 and a request for sites/0 would be
  // recorded here.
  EXPECT_TRUE(Env::Get().Service().Requests().empty());
  reply = Call("POST", "/api/sites/linkedin", Form({{"code", "c"}}));
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(Json::parse(reply.body, nullptr, false)["error"], "oauth2");
  EXPECT_TRUE(Env::Get().Service().Requests().empty());
}

TEST_F(SitesTest, WithoutTheBearerTokenNothingHappens) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/sites/"}, {"POST", "/api/sites/"}, {"GET", "/api/sites/1"}, {"DELETE", "/api/sites/1"}}) {
    auto reply = Env::Get().CallPlain(method, path);
    EXPECT_EQ(reply.status, 401) << method << " " << path;
  }
  // Checked once after the loop, so it covers all four calls: the 401 comes from the program
  // itself, without asking the service.
  EXPECT_TRUE(Env::Get().Service().Requests().empty());
}

// An expired access token makes the program obtain a new pair during the call. That pair must be
// stored even when the call itself ends in a refusal, or the next call would start from tokens
// that are out of date.
TEST_F(SitesTest, RenewedServiceTokensAreStoredOnEveryOutcome) {
  struct Case {
    std::string name, method, path, body;
    std::function<void()> script;
    int status;
  };
  // Returns a function to be run later as a row's script. It copies method, path and status,
  // because these parameters are gone by the time the loop calls it.
  auto refused = [](const std::string& method, const std::string& path, int status) {
    return [=] {
      Answer a = Answer::Json(status, {{"error", "refused"}});
      // Without this the scripted refusal could also answer the request made with the expired
      // token, and the row would no longer show a renewal followed by a refusal.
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
    // Each row needs a token pair that has not been renewed yet, so the user signs in again.
    // Assigning user_ makes the seeding and the calls below follow the new sign-in.
    Env::Get().ResetDatabase();
    user_ = Env::Get().SignIn("renew");
    SeedSites(fake_service::Json::array({{{"id", 71}, {"site_type", "x"}, {"profile_url", "y"}}}));
    c.script();
    // Comes last before the call, so that the call under test is the one that meets the expired
    // token.
    Env::Get().ExpireServiceAccessToken(user_);
    auto reply = Call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    Env::Get().ExpectRenewedPairStored(user_);
    // The next call goes through with what was stored.
    Env::Get().Service().ClearScripts();
    // In the "list refused" row this is the very request scripted to return 422, which is why the
    // scripts are cleared first.
    EXPECT_EQ(Call("GET", "/api/sites/").status, 200);
  }
}

class SiteLinksTest : public SitesTest {
 protected:
  // The configuration is switched before the base SetUp, so the sign-in already runs under it. The
  // user's list is emptied so that tests count links from zero.
  void SetUp() override {
    saved_ = accounts_test::UseFakeProviders();
    SitesTest::SetUp();
    SeedSites(fake_service::Json::array());
    accounts_test::Providers().SetTwitterUser({{"id", 4242}, {"id_str", "4242"}, {"screen_name", "tess"}});
  }
  // Puts back the whole configuration, including what a test changes in conf::Config itself, as
  // Refusals does with the Twitter settings.
  void TearDown() override { accounts_test::RestoreConfiguration(saved_); }
  // Sets the profile first, then follows the program's own authorization link through the consent
  // and takes the code from the redirect. The check is an EXPECT because gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  std::string LinkedinCode(const Json& profile) {
    accounts_test::Providers().SetProfile("linkedin", profile);
    auto redirect = accounts_test::Providers().Consent(oauth2utils::GetAuthorizationURL("linkedin"));
    EXPECT_FALSE(redirect.Location.empty()) << redirect.Error;
    return redirect.Param("code");
  }
  // The request token of the program's authorization link, and the
  // verifier of the user's consent to it.
  std::pair<std::string, std::string> TwitterConsent() {
    auto reply = Call("GET", "/api/sites/twitter_auth_url");
    EXPECT_EQ(reply.status, 200);
    const std::string token = Json::parse(reply.body)["oauth_token"];
    EXPECT_FALSE(token.empty());
    // Built from the configured address and the token just issued, as the user's browser would
    // open it. The token and the verifier belong together and are posted back as a pair.
    const std::string url = conf::Config.Oauth.Twitter.AuthorizeUrl + "?oauth_token=" + token;
    return {token, accounts_test::Providers().TwitterConsent(url)};
  }
  // Reads the user's local rows keyed by site type. Two rows of one type are reported as a failure
  // here, so every caller also checks that there is no duplicate.
  std::map<std::string, models::SocialMedia> LocalLinks() {
    std::map<std::string, models::SocialMedia> out;
    for (const auto& m : models::GetAllSocialMediaByKtlId(user_.KtlId)) {
      EXPECT_EQ(out.count(m.SiteType), 0u) << "one link per site type";
      out[m.SiteType] = m;
    }
    return out;
  }
  conf::Configuration saved_;
};

// Linking the same provider twice must update the existing link, and linking one provider must not
// disturb the other. Each step is checked in the answer and in the local table, and the service's
// own list is checked at the end.
TEST_F(SiteLinksTest, LinkedinThenTwitterEachKeepOneLink) {
  kestrelle_test::LogCapture log;
  struct Step {
    std::string name;
    std::function<kestrelle_test::HttpReply(std::vector<std::string>& secrets)> call;
    std::string siteType, profileUrl;
  };
  // The inner function copies url, since the parameter ends with this call while the step runs
  // later. Both LinkedIn steps use the same member id with another profile address.
  auto linkedin = [&](const std::string& url) {
    return [&, url](std::vector<std::string>& secrets) {
      const std::string code = LinkedinCode({{"id", "li-9"}, {"publicProfileUrl", url}});
      secrets.push_back(code);
      return Call("POST", "/api/sites/linkedin", Form({{"code", code}}));
    };
  };
  auto twitter = [&](const std::string& screenName) {
    return [&, screenName](std::vector<std::string>& secrets) {
      accounts_test::Providers().SetTwitterUser({{"id", 4242}, {"id_str", "4242"}, {"screen_name", screenName}});
      auto [token, verifier] = TwitterConsent();
      secrets.push_back(verifier);
      return Call("POST", "/api/sites/twitter", Form({{"oauth_token", token}, {"oauth_verifier", verifier}}));
    };
  };
  const std::vector<Step> steps = {
      {"first LinkedIn link", linkedin("https://linkedin.example/in/dee"), "linkedin", "https://linkedin.example/in/dee"},
      {"second LinkedIn link", linkedin("https://linkedin.example/in/dee2"), "linkedin", "https://linkedin.example/in/dee2"},
      {"Twitter beside it", twitter("tess"), "twitter", "https://twitter.com/tess"},
      {"Twitter again", twitter("tess2"), "twitter", "https://twitter.com/tess2"},
  };
  std::vector<std::string> secrets;
  std::map<std::string, int64_t> ids;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto reply = s.call(secrets);
    // Stops the test, since later steps build on the link this one made.
    ASSERT_EQ(reply.status, 201) << reply.body;
    auto site = Json::parse(reply.body)["site"];
    EXPECT_EQ(site["site_type"], s.siteType);
    EXPECT_EQ(site["profile_url"], s.profileUrl);
    // The first step of a type only records the id; the second must return the same one.
    // LinkedIn's id is noted in step one and compared in step two.
    if (ids.count(s.siteType)) {
      EXPECT_EQ(site["id"], ids[s.siteType]) << "the same link, updated";
    }
    ids[s.siteType] = site["id"].get<int64_t>();
    auto local = LocalLinks();
    EXPECT_EQ(local[s.siteType].ProfileUrl, s.profileUrl);
    EXPECT_EQ(local[s.siteType].ServerId, ids[s.siteType]);
  }
  // The service holds one link per type, the LinkedIn one untouched by Twitter's.
  Env::Get().Service().WithData([&](fake_service::ServiceData& d) {
    const auto& sites = d.FindUser(user_.KtlId)->Sites;
    // Inside the lambda an ASSERT leaves only the lambda, so the log check after it still runs.
    ASSERT_EQ(sites.size(), 2u);
    for (const auto& s : sites)
      EXPECT_EQ(s.value("profile_url", ""), s.value("site_type", "") == "linkedin" ? "https://linkedin.example/in/dee2"
                                                                                    : "https://twitter.com/tess2");
  });
  // The capture was opened before the first step, so no code or verifier may appear in the log of
  // any of the four.
  for (const auto& secret : secrets) EXPECT_EQ(log.All().find(secret), std::string::npos);
}

// A missing field and a credential the provider rejects both give 401 and differ only in the error
// name, "validation_error" or "oauth2". Neither may reach the sites endpoints of the service.
TEST_F(SiteLinksTest, Refusals) {
  struct Case {
    std::string name, method, path, body;
    std::function<void()> before;
    int status;
    std::string error;  // the answer's "error"
  };
  const std::vector<Case> cases = {
      {"LinkedIn code refused", "POST", "/api/sites/linkedin", Form({{"code", "not-a-code"}}), [] {}, 401, "oauth2"},
      {"no LinkedIn code", "POST", "/api/sites/linkedin", "", [] {}, 401, "validation_error"},
      {"Twitter verifier refused", "POST", "/api/sites/twitter",
       Form({{"oauth_token", "no-such-token"}, {"oauth_verifier", "nope"}}), [] {}, 401, "oauth2"},
      {"no Twitter verifier", "POST", "/api/sites/twitter", Form({{"oauth_token", "t"}}), [] {}, 401,
       "validation_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    Env::Get().Service().ClearRequests();
    auto reply = Call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(Json::parse(reply.body, nullptr, false)["error"], c.error);
    EXPECT_TRUE(Env::Get().Service().RequestsTo("*", "sites*").empty());
  }
  // Twitter refusing the request token: 200 with an empty token, logged.
  kestrelle_test::LogCapture log;
  // Changed in the global configuration that the program reads, so its own request for a token is
  // what gets refused.
  conf::Config.Oauth.Twitter.ConsumerSecret = "not-the-secret";
  auto reply = Call("GET", "/api/sites/twitter_auth_url");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Json::parse(reply.body), (Json{{"oauth_token", ""}}));
  EXPECT_NE(log.All().find("GetTwitterOauthLink"), std::string::npos);
  // The service refusing the new link: its status with an empty object.
  conf::Config.Oauth.Twitter.ConsumerSecret = "tw-secret";
  Env::Get().Service().Script("POST", "sites", Answer::Json(422, {{"error", "dup"}, {"error_description", "taken"}}));
  // The code has to be a valid one, or the call would end with "oauth2" before the scripted 422 is
  // ever asked for.
  reply = Call("POST", "/api/sites/linkedin", Form({{"code", LinkedinCode({{"id", "x"}, {"publicProfileUrl", "https://l/x"}})}}));
  EXPECT_EQ(reply.status, 422);
  // Unlike a plain POST to /api/sites/, which passes on the service's error and description, this
  // route drops them.
  EXPECT_EQ(Json::parse(reply.body), Json::object());
  // The local row may only follow a link the service accepted.
  EXPECT_TRUE(LocalLinks().empty());
}

}  // namespace
