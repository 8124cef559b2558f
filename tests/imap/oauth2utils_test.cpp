// The mail providers' OAuth configuration and the refresh-token grant,
// against the fake service's provider token endpoint.
#include "lib/oauth2utils/oauth2utils.h"

#include <gtest/gtest.h>

#include <ctime>

#include "conf/config.h"
#include "imap/imap_env.h"
#include "platform/https.h"

namespace {

using imap_test::Service;

// Points the google provider at the local fake service and gives it known client credentials. The
// configuration, the token endpoint and the CA file outlive a single test, so each test sets them
// afresh and undoes them afterwards; otherwise a value changed in one test would leak into the
// next.
class OauthRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy has to be taken before the defaults overwrite the global, because TearDown restores
    // from it.
    saved_ = conf::Config;
    conf::Config = conf::DefaultConfiguration();
    conf::Config.Oauth.Google.ClientId = "google-client";
    conf::Config.Oauth.Google.ClientSecret = "google-secret";
    oauth2utils::SetTokenEndpoint("google", Service().BaseUrl() + "provider/oauth2/token");
    platform::SetDeploymentCaFile(Service().CaFile());
    Service().ClearRequests();
  }
  void TearDown() override {
    // GoogleTest runs this even when a failed ASSERT has left the test body early, so the
    // overrides don't outlive a failing test.
    oauth2utils::SetTokenEndpoint("google", "");
    platform::SetDeploymentCaFile("");
    conf::Config = saved_;
  }
  conf::Configuration saved_;
};

// Google and Microsoft are expected to have built-in token URLs, while those of Yahoo and Aol have
// to come from the configuration, which is why only these two are filled in here.
TEST_F(OauthRefreshTest, ConfigurationsOfTheFourMailProviders) {
  conf::Config.Oauth.Yahoo.TokenUrl = "https://yahoo.example/token";
  conf::Config.Oauth.Aol.TokenUrl = "https://aol.example/token";
  conf::Config.Oauth.Aol.RequestAuthUrl = "https://aol.example/auth";
  struct Case {
    std::string key;
    std::string tokenUrl;
    std::vector<std::string> scopes;
  };
  // Drops the override from SetUp; with it in place the google row would see the fake service's
  // URL instead of the built-in one.
  oauth2utils::SetTokenEndpoint("google", "");
  const std::vector<Case> cases = {
      {"google", "https://oauth2.googleapis.com/token", {"https://mail.google.com/", "openid", "profile", "email"}},
      {"microsoft",
       "https://login.microsoftonline.com/common/oauth2/v2.0/token",
       {"openid", "email", "profile", "offline_access", "https://outlook.office.com/IMAP.AccessAsUser.All",
        "https://outlook.office.com/SMTP.Send"}},
      {"yahoo", "https://yahoo.example/token", {"sdct-w", "msgr-w", "sdpp-w"}},
      {"aol", "https://aol.example/token", {}},
  };
  for (const auto& c : cases) {
    auto config = oauth2utils::GetConfig(c.key);
    ASSERT_TRUE(config) << c.key;
    EXPECT_EQ(config->Endpoint.TokenURL, c.tokenUrl) << c.key;
    EXPECT_EQ(config->Scopes, c.scopes) << c.key;
  }
  EXPECT_EQ(oauth2utils::GetConfig("aol")->Endpoint.AuthURL, "https://aol.example/auth");
  // Provider keys match exactly, case included: "google" is known but "Google" is not, and an
  // unknown key gives an empty result.
  for (const char* other : {"twitter", "facebook", "Google", ""}) EXPECT_FALSE(oauth2utils::GetConfig(other)) << other;
}

TEST_F(OauthRefreshTest, RefreshGrant) {
  // Each grant maps a refresh token to the access token, the replacement refresh token and the
  // lifetime in seconds. The second one has neither a replacement nor a lifetime, to exercise the
  // fallbacks checked below.
  Service().WithData([](fake_service::ServiceData& d) {
    d.ProviderGrants["rt-rotates"] = {"at-new-1", "rt-next", 3600};
    d.ProviderGrants["rt-stays"] = {"at-new-2", "", 0};
  });
  for (const char* s : {"rt-rotates", "rt-next", "at-new-1", "rt-stays", "at-new-2"}) imap_test::AddSecret(s);
  // Read before the call so that the expiry check is a lower bound that holds however long the
  // request takes: with a start of 1000 and an answer handled at 1002, Expiry is 4602, still at
  // least 4600.
  auto before = std::time(nullptr);
  auto rotated = oauth2utils::GetClientAccessTokenByRefreshToken("google", "rt-rotates");
  ASSERT_FALSE(rotated.err) << rotated.err.message();
  EXPECT_EQ(rotated.value.AccessToken, "at-new-1");
  EXPECT_EQ(rotated.value.TokenType, "Bearer");
  EXPECT_EQ(rotated.value.RefreshToken, "rt-next");
  EXPECT_GE(rotated.value.Expiry, before + 3600);
  auto request = Service().LastRequest();
  ASSERT_TRUE(request);
  // The client credentials are expected as form fields of the request body, with the values set in
  // SetUp, and exactly once each.
  EXPECT_EQ(request->FormValues("client_id"), std::vector<std::string>{"google-client"});
  EXPECT_EQ(request->FormValues("client_secret"), std::vector<std::string>{"google-secret"});

  auto kept = oauth2utils::GetClientAccessTokenByRefreshToken("google", "rt-stays");
  ASSERT_FALSE(kept.err) << kept.err.message();
  EXPECT_EQ(kept.value.RefreshToken, "rt-stays") << "no new refresh token: the old one stays";
  // Zero stands for an unknown expiry; adding a zero lifetime to the current time would instead
  // make the token look expired at once.
  EXPECT_EQ(kept.value.Expiry, 0);
}

TEST_F(OauthRefreshTest, RefreshFailures) {
  // Counted up front so that the check below shows an unknown provider is turned down before
  // anything is sent.
  size_t requests = Service().Requests().size();
  auto twitter = oauth2utils::GetClientAccessTokenByRefreshToken("twitter", "anything");
  ASSERT_TRUE(twitter.err);
  EXPECT_EQ(twitter.err.message(), "Not valid service provider");
  EXPECT_EQ(oauth2utils::GetClientAccessTokenByRefreshToken("", "x").err.message(), "Not valid service provider");
  EXPECT_EQ(Service().Requests().size(), requests) << "no request for an unknown provider";

  auto refused = oauth2utils::GetClientAccessTokenByRefreshToken("google", "unknown-refresh-token");
  ASSERT_TRUE(refused.err);
  // rfind with position 0 can match only at the start, so this is a prefix test: the status must
  // come first, and whatever follows it is left open.
  EXPECT_EQ(refused.err.message().rfind("oauth2: cannot fetch token: 400", 0), 0u) << refused.err.message();

  // A refusal that quotes the request keeps the refresh token and the client
  // secret (as sent, or form-encoded) out of the error text that is logged.
  const std::string token = "rt-quoted/by+the=provider";
  imap_test::AddSecret(token);
  Service().Script("POST", "provider/oauth2/token",
                   fake_service::Answer::Text(400, "invalid_grant: refresh_token=" + token +
                                                       " (rt-quoted%2Fby%2Bthe%3Dprovider) client_secret=google-secret"));
  auto quoted = oauth2utils::GetClientAccessTokenByRefreshToken("google", token);
  ASSERT_TRUE(quoted.err);
  EXPECT_NE(quoted.err.message().find("invalid_grant"), std::string::npos) << quoted.err.message();
  // "rt-quoted" is the part the raw and the form-encoded token have in common, since only /, + and
  // = change to %2F, %2B and %3D. One search therefore catches a leak in either form.
  for (const char* secret : {"rt-quoted", "google-secret"}) {
    EXPECT_EQ(quoted.err.message().find(secret), std::string::npos) << quoted.err.message();
  }

  // From here on the server answers 200, so the errors must come from checking the body: first one
  // that isn't JSON, then JSON without an access token.
  Service().Script("POST", "provider/oauth2/token", fake_service::Answer::Text(200, "not json"));
  EXPECT_EQ(oauth2utils::GetClientAccessTokenByRefreshToken("google", "x").err.message(),
            "oauth2: cannot parse the token answer");
  Service().Script("POST", "provider/oauth2/token", fake_service::Answer::Json(200, {{"token_type", "Bearer"}}));
  EXPECT_EQ(oauth2utils::GetClientAccessTokenByRefreshToken("google", "x").err.message(),
            "oauth2: server response missing access_token");
  // The answer is well-formed and has its access_token, so the refusal has to come from its size,
  // a little over 102400 bytes.
  Service().Script("POST", "provider/oauth2/token",
                   fake_service::Answer::Json(200, {{"access_token", std::string(100 * 1024, 'a')}}));
  EXPECT_TRUE(oauth2utils::GetClientAccessTokenByRefreshToken("google", "x").err) << "an oversized answer";

  // Tokens never go over plain HTTP, nor to an untrusted server.
  oauth2utils::SetTokenEndpoint("google", "http://127.0.0.1:" + std::to_string(Service().Port()) + "/t");
  EXPECT_TRUE(oauth2utils::GetClientAccessTokenByRefreshToken("google", "x").err.Is(ktl::ErrorKind::Transport));
  // The HTTPS endpoint goes back in before the CA file is removed, so that the last failure comes
  // from the unverifiable certificate and not from the plain HTTP address.
  oauth2utils::SetTokenEndpoint("google", Service().BaseUrl() + "provider/oauth2/token");
  platform::SetDeploymentCaFile("");
  EXPECT_TRUE(oauth2utils::GetClientAccessTokenByRefreshToken("google", "x").err.Is(ktl::ErrorKind::Transport));
}

}  // namespace
