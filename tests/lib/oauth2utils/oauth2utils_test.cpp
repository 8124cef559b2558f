// The OAuth clients against fake providers: authorization URLs, the code
// exchange with PKCE, refresh, the profiles of each provider, Twitter's OAuth
// 1.0a steps, and what reaches the log.
#include "lib/oauth2utils/oauth2utils.h"

#include <gtest/gtest.h>

#include <botan/base64.h>
#include <botan/hash.h>

#include <chrono>
#include <ctime>
#include <map>

#include "conf/config.h"
#include "framework/http_server.h"
#include "platform/https.h"
#include "routers/router.h"
#include "support/fake_oauth/fake_oauth.h"
#include "support/kit/http_call.h"
#include "support/kit/log_capture.h"
#include "support/kit/temp_dir.h"

namespace {

using Json = nlohmann::json;

// Botan writes the standard alphabet with padding. Swapping two symbols and dropping the "=" gives
// the URL form, so the single byte "a" goes from "YQ==" to "YQ".
std::string Base64Url(const std::string& data) {
  std::string out = Botan::base64_encode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// The PKCE challenge for a verifier, worked out here independently of the client so that the tests
// can compare the two.
std::string S256(const std::string& verifier) {
  auto hash = Botan::HashFunction::create_or_throw("SHA-256");
  hash->update(verifier);
  auto digest = hash->final();
  return Base64Url(std::string(digest.begin(), digest.end()));
}

// The query of a URL as names in order and decoded values.
struct Query {
  std::string base;
  std::vector<std::string> names;
  std::map<std::string, std::string> values;
};

Query ParseUrl(const std::string& url) {
  Query q;
  size_t mark = url.find('?');
  q.base = url.substr(0, mark);
  // Without a query the whole URL is the base. Going on would also be wrong because npos + 1 wraps
  // to 0, and the URL itself would be read as parameters.
  if (mark == std::string::npos) return q;
  // Decoding is left to the fake's own request type, so the tests see the values as the provider
  // does.
  fake_oauth::Request r;
  r.Query = url.substr(mark + 1);
  q.values = r.QueryParams();
  size_t start = mark + 1;
  while (start < url.size()) {
    size_t end = url.find('&', start);
    if (end == std::string::npos) end = url.size();
    // The name ends at the "=" if that comes before the next "&", and otherwise takes the whole
    // piece. For "u?a=1&b" the first round gives "a" (start 2, end 5) and the second "b" (start 6,
    // end 7).
    q.names.push_back(url.substr(start, url.find('=', start) < end ? url.find('=', start) - start : end - start));
    // After the last parameter this lies one past the size of the URL, which ends the loop.
    start = end + 1;
  }
  return q;
}

const std::vector<std::string> kProviders = {"google", "microsoft", "yahoo", "linkedin", "aol"};

// One fake provider serves the whole suite, while the settings are built anew for each test. Tests
// reach the clients through the global conf::Config, change it freely and rely on SetUp and
// TearDown to undo that.
class OauthClientsTest : public ::testing::Test {
 protected:
  // Starting the fake once means its profiles, issued codes and switches carry over between tests.
  // A test that depends on one of them sets it itself.
  static void SetUpTestSuite() { oauth_ = new fake_oauth::FakeOauth(); }
  static void TearDownTestSuite() {
    delete oauth_;
    oauth_ = nullptr;
  }

  void SetUp() override {
    saved_ = conf::Config;
    Configure();
  }

  // Every provider's client at the fake, the fake trusted.
  void Configure() {
    // Starting from the defaults drops whatever an earlier case changed, which is why the table
    // tests call Configure again for each case. The fake's endpoints must be applied after this
    // line or they would be lost.
    conf::Config = conf::DefaultConfiguration();
    auto& o = conf::Config.Oauth;
    o.Google.ClientId = "google-id";
    o.Google.ClientSecret = "google-secret";
    o.Google.AuthorizedCallbackUrl = "https://app.example/google";
    o.Microsoft.ClientId = "ms-id";
    o.Microsoft.ClientSecret = "ms-secret";
    o.Microsoft.AuthorizedCallbackUrl = "https://app.example/microsoft";
    o.Yahoo.ClientId = "yahoo-id";
    o.Yahoo.ClientSecret = "yahoo-secret";
    o.Yahoo.AuthorizedCallbackUrl = "https://app.example/yahoo";
    o.Linkedin.ClientId = "li-id";
    o.Linkedin.ClientSecret = "li-secret";
    o.Linkedin.AuthorizedCallbackUrl = "https://app.example/linkedin";
    o.Aol.ClientId = "aol-id";
    o.Aol.ClientSecret = "aol-secret";
    o.Aol.AuthorizedCallbackUrl = "https://app.example/aol/";
    o.Twitter.ConsumerKey = "tw-key";
    o.Twitter.ConsumerSecret = "tw-secret";
    o.Twitter.AuthorizedCallbackUrl = "https://app.example/twitter?x=1";
    Oauth().ApplyTo(o);
    // The id, secret and callback registered here must equal the settings above, because the fake
    // refuses an exchange where one of them differs. Change both places together.
    Oauth().Register("google", {"google-id", "google-secret", "https://app.example/google"});
    Oauth().Register("microsoft", {"ms-id", "ms-secret", "https://app.example/microsoft"});
    Oauth().Register("yahoo", {"yahoo-id", "yahoo-secret", "https://app.example/yahoo"});
    Oauth().Register("linkedin", {"li-id", "li-secret", "https://app.example/linkedin"});
    Oauth().Register("aol", {"aol-id", "aol-secret", "https://app.example/aol/"});
    Oauth().SetTwitterConsumer("tw-key", "tw-secret");
    platform::SetDeploymentCaFile(Oauth().CaFile());
    // Tests count requests by exact number, so the record starts empty after each configuration.
    Oauth().ClearRequests();
  }

  void TearDown() override {
    // The timeout, the PKCE switches, the stall and the CA file live outside conf::Config, so
    // putting the saved settings back would not undo them. A test that changes another such switch
    // has to reset it here.
    oauth2utils::SetTimeout(std::chrono::seconds(30));
    oauth2utils::SetPkce("google", true);
    oauth2utils::SetPkce("microsoft", true);
    Oauth().SetStall(false);
    platform::SetDeploymentCaFile("");
    conf::Config = saved_;
  }

  static fake_oauth::FakeOauth& Oauth() { return *oauth_; }


 public:
  // A code the fake issued for a fresh authorization URL of the key.
  std::string CodeFor(const std::string& key) {
    // Consent stands in for the user who agrees in the browser, and the code is taken from the
    // redirect it answers. The method is public because the lambdas in the case tables call it
    // through a reference to the fixture. A refusal is recorded and an empty code returned.
    auto redirect = Oauth().Consent(oauth2utils::GetAuthorizationURL(key));
    EXPECT_FALSE(redirect.Location.empty()) << key << ": " << redirect.Error;
    return redirect.Param("code");
  }

 protected:
  static fake_oauth::FakeOauth* oauth_;
  conf::Configuration saved_;
};

fake_oauth::FakeOauth* OauthClientsTest::oauth_ = nullptr;

TEST_F(OauthClientsTest, AuthorizationUrlOfEachProvider) {
  struct Case {
    std::string key;
    std::string scope;
    bool pkce;
  };
  const std::vector<Case> cases = {
      {"google", "https://mail.google.com/ openid profile email", true},
      {"microsoft",
       "openid email profile offline_access https://outlook.office.com/IMAP.AccessAsUser.All "
       "https://outlook.office.com/SMTP.Send",
       true},
      {"yahoo", "sdct-w msgr-w sdpp-w", false},
      {"linkedin", "r_basicprofile", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto config = oauth2utils::GetConfig(c.key);
    ASSERT_TRUE(config);
    // Two URLs are made in a row to tell apart what changes with each URL (the state) and what
    // stays (the challenge).
    Query first = ParseUrl(oauth2utils::GetAuthorizationURL(c.key));
    Query second = ParseUrl(oauth2utils::GetAuthorizationURL(c.key));
    EXPECT_EQ(first.base, Oauth().AuthUrl(c.key));
    // Seven parameters are common to all providers and PKCE adds two. The expected names are
    // sorted after the insertion because the URL lists its parameters in name order, so
    // "code_challenge" comes between "client_id" and "prompt".
    std::vector<std::string> names = {"access_type", "client_id", "prompt", "redirect_uri",
                                      "response_type", "scope", "state"};
    if (c.pkce) names.insert(names.begin(), {"code_challenge", "code_challenge_method"});
    std::sort(names.begin(), names.end());
    EXPECT_EQ(first.names, names) << "the parameters, in name order";
    EXPECT_EQ(first.values["response_type"], "code");
    EXPECT_EQ(first.values["client_id"], config->ClientID);
    EXPECT_EQ(first.values["redirect_uri"], config->RedirectURL);
    EXPECT_EQ(first.values["scope"], c.scope);
    EXPECT_EQ(first.values["access_type"], "offline");
    EXPECT_EQ(first.values["prompt"], "consent");
    // A fresh, unguessable state for every URL.
    EXPECT_GE(first.values["state"].size(), 22u);
    EXPECT_NE(first.values["state"], second.values["state"]);
    if (c.pkce) {
      EXPECT_EQ(first.values["code_challenge_method"], "S256");
      // A SHA-256 digest has 32 bytes, which make 44 Base64 characters with one "=" at the end, so
      // 43 without it.
      EXPECT_EQ(first.values["code_challenge"].size(), 43u);
      EXPECT_EQ(first.values["code_challenge"], second.values["code_challenge"])
          << "one verifier for every URL until an exchange succeeds";
    }
  }
  // Switched off for a provider, its URLs carry no challenge.
  oauth2utils::SetPkce("google", false);
  EXPECT_EQ(ParseUrl(oauth2utils::GetAuthorizationURL("google")).values.count("code_challenge"), 0u);
  // An endpoint that already has a query keeps it.
  conf::Config.Oauth.Yahoo.AuthUrl = Oauth().AuthUrl("yahoo") + "?tenant=x";
  // The client's parameters are joined with "&" since a "?" is already there. The match is tied to
  // position 0, so the endpoint has to stand unchanged at the front.
  EXPECT_EQ(oauth2utils::GetAuthorizationURL("yahoo").rfind(Oauth().AuthUrl("yahoo") + "?tenant=x&", 0), 0u);
  // Keys are compared with regard to case, and Twitter has a function of its own. An unknown key
  // gives an empty URL, so callers have to check for that.
  for (const char* none : {"twitter", "Google", ""}) EXPECT_EQ(oauth2utils::GetAuthorizationURL(none), "") << none;
}

TEST_F(OauthClientsTest, CodeExchangeProvesTheVerifierOfTheUrl) {
  for (const std::string key : {"google", "microsoft"}) {
    SCOPED_TRACE(key);
    Oauth().ClearRequests();
    // This first URL is kept for its challenge. The code is later fetched through a second URL,
    // and the verifier sent with it must still fit the first.
    Query url = ParseUrl(oauth2utils::GetAuthorizationURL(key));
    // A failed exchange leaves the verifier for the URLs already out.
    EXPECT_TRUE(oauth2utils::GetClientAuthorizationTokenFromCode(key, "code-never-issued").err);
    // Drops the failed exchange from the record, so the single request counted below is the
    // successful one.
    Oauth().ClearRequests();
    auto redirect = Oauth().Consent(oauth2utils::GetAuthorizationURL(key));
    ASSERT_FALSE(redirect.Location.empty()) << redirect.Error;
    auto token = oauth2utils::GetClientAuthorizationTokenFromCode(key, redirect.Param("code"));
    ASSERT_FALSE(token.err) << token.err.message();
    EXPECT_FALSE(token.value.AccessToken.empty());
    EXPECT_FALSE(token.value.RefreshToken.empty());
    // Expiry is an absolute time in Unix seconds, not the lifetime that a token answer usually
    // states.
    EXPECT_GT(token.value.Expiry, static_cast<int64_t>(std::time(nullptr)));
    auto requests = Oauth().Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Google's code exchange has its own endpoint.
    EXPECT_EQ(requests[0].Path, key == "google" ? "/google/oauth2/v4/token" : "/microsoft/token");
    auto form = requests[0].Form();
    EXPECT_EQ(form["grant_type"], "authorization_code");
    EXPECT_EQ(form["redirect_uri"], oauth2utils::GetConfig(key)->RedirectURL);
    // Hashing the verifier from the form must give the challenge of the URL, which is the check a
    // PKCE provider makes.
    EXPECT_EQ(S256(form["code_verifier"]), url.values["code_challenge"]);
    // Spent: the next URL has a challenge of a new verifier.
    EXPECT_NE(ParseUrl(oauth2utils::GetAuthorizationURL(key)).values["code_challenge"], url.values["code_challenge"]);
  }
}

TEST_F(OauthClientsTest, CodeExchangeRefusals) {
  struct Case {
    std::string name;
    std::string key;
    // Makes the code to exchange (and may change the settings).
    std::function<std::string(OauthClientsTest&)> code;
    std::string expected;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"a code bound to another program's verifier", "google",
       [](OauthClientsTest&) {
         // The challenge in the URL is replaced by that of a foreign verifier before the user
         // consents. The fake binds the code to it, and the client's own verifier then fails. Both
         // challenges use only URL-safe characters, so no escaping is needed.
         std::string url = oauth2utils::GetAuthorizationURL("google");
         std::string ours = ParseUrl(url).values["code_challenge"];
         url.replace(url.find(ours), ours.size(), S256("someone else's verifier"));
         return Oauth().Consent(url).Param("code");
       },
       "cannot fetch token: 400"},
      {"a code used twice", "yahoo",
       [](OauthClientsTest& t) {
         std::string code = t.CodeFor("yahoo");
         // The first exchange has to succeed, since the case is about the second use of the same
         // code.
         EXPECT_FALSE(oauth2utils::GetClientAuthorizationTokenFromCode("yahoo", code).err);
         return code;
       },
       "invalid_grant"},
      {"a redirect URI other than the code's", "linkedin",
       [](OauthClientsTest& t) {
         std::string code = t.CodeFor("linkedin");
         // The setting changes after the code was issued, so the exchange sends a redirect URI
         // other than the one in the authorization URL.
         conf::Config.Oauth.Linkedin.AuthorizedCallbackUrl = "https://elsewhere.example/";
         return code;
       },
       "invalid_grant"},
      {"a wrong client secret", "aol",
       [](OauthClientsTest& t) {
         std::string code = t.CodeFor("aol");
         // The code itself is good and the client's credentials are not, which the fake answers
         // with 401 instead of the 400 for a bad code.
         conf::Config.Oauth.Aol.ClientSecret = "not-the-secret";
         return code;
       },
       "cannot fetch token: 401"},
      {"a code of another provider", "microsoft", [](OauthClientsTest& t) { return t.CodeFor("yahoo"); },
       "invalid_grant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before the case's own lambda, because several of them change the settings and the next
    // case must not inherit that.
    Configure();
    std::string code = c.code(*this);
    // An empty code would be refused as well, and the case would then seem to meet its error for
    // the wrong reason.
    ASSERT_FALSE(code.empty());
    auto token = oauth2utils::GetClientAuthorizationTokenFromCode(c.key, code);
    ASSERT_TRUE(token.err);
    EXPECT_NE(token.err.message().find(c.expected), std::string::npos) << token.err.message();
    EXPECT_EQ(token.err.message().find(code), std::string::npos) << "the code stays out of the error text";
  }
}

TEST_F(OauthClientsTest, RefreshAndTheValidToken) {
  // The fake hands out a refresh token directly, so refreshing is tested without a consent and a
  // code exchange before it.
  const std::string refresh = Oauth().IssueRefreshToken("microsoft");
  auto fresh = oauth2utils::GetClientAccessTokenByRefreshToken("microsoft", refresh);
  ASSERT_FALSE(fresh.err) << fresh.err.message();
  EXPECT_FALSE(fresh.value.AccessToken.empty());
  // The new token keeps the refresh token it was made with, so a caller can store the result as it
  // is and renew again later.
  EXPECT_EQ(fresh.value.RefreshToken, refresh);
  auto requests = Oauth().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Path, "/microsoft/token");
  EXPECT_EQ(requests[0].Form()["grant_type"], "refresh_token");

  // A valid token is answered as it is, without a request.
  Oauth().ClearRequests();
  // The token is fresh and so comes back unchanged. The empty record two checks below shows that
  // the provider was not asked.
  auto same = oauth2utils::GetClientAccessToken("microsoft", fresh.value);
  ASSERT_FALSE(same.err);
  EXPECT_EQ(same.value.AccessToken, fresh.value.AccessToken);
  EXPECT_TRUE(Oauth().Requests().empty());

  // One about to expire, or expired, is renewed with its refresh token.
  for (int64_t left : {int64_t{-60}, int64_t{5}}) {
    // Works on a copy, so both rounds start from the same token and use the same refresh token.
    oauth2utils::Token old = fresh.value;
    old.Expiry = static_cast<int64_t>(std::time(nullptr)) + left;
    auto renewed = oauth2utils::GetClientAccessToken("microsoft", old);
    ASSERT_FALSE(renewed.err) << renewed.err.message();
    EXPECT_NE(renewed.value.AccessToken, old.AccessToken) << left;
  }
  // Google refreshes at its ordinary token endpoint, not the code one.
  Oauth().ClearRequests();
  EXPECT_FALSE(oauth2utils::GetClientAccessTokenByRefreshToken("google", Oauth().IssueRefreshToken("google")).err);
  ASSERT_EQ(Oauth().Requests().size(), 1u);
  EXPECT_EQ(Oauth().Requests()[0].Path, "/google/token");
  // A refresh token the provider does not know comes back as an error in the result.
  EXPECT_TRUE(oauth2utils::GetClientAccessTokenByRefreshToken("google", "rt-unknown").err);
}

TEST_F(OauthClientsTest, ErrorsAnsweredWithoutARequest) {
  oauth2utils::Token expired;
  expired.AccessToken = "at-old";
  // One second after the Unix epoch, so long past, and with no refresh token set there is no way
  // to renew it.
  expired.Expiry = 1;
  oauth2utils::Token bare;
  bare.AccessToken = "at";
  // Placed in a URL path, ".." would climb out of the profile folder, so the id has to be refused
  // before the URL is used.
  oauth2utils::Token climbing = bare;
  climbing.Extra = {{"xoauth_yahoo_guid", ".."}};
  struct Case {
    std::string name;
    std::function<ktl::Error()> call;
    std::string expected;  // the whole error text
  };
  // The ID token cases fail one step further each time: "abc" has no dot and so no payload, "b*c"
  // holds a character outside the alphabet, and "[1]" decodes and parses but is an array where an
  // object is needed.
  const std::vector<Case> cases = {
      {"refresh, unknown provider",
       [] { return oauth2utils::GetClientAccessTokenByRefreshToken("twitter", "anything").err; },
       "Not valid service provider"},
      {"code exchange, unknown provider",
       [] { return oauth2utils::GetClientAuthorizationTokenFromCode("twitter", "code").err; },
       "Not valid service provider"},
      {"token check, unknown provider",
       [&] { return oauth2utils::GetClientAccessToken("facebook", bare).err; }, "Not valid service provider"},
      {"token check, expired without a refresh token",
       [&] { return oauth2utils::GetClientAccessToken("google", expired).err; },
       "oauth2: token expired and refresh token is not set"},
      {"profile, unknown provider", [&] { return oauth2utils::GetOauthProfile("twitter", bare).err; },
       "Invalid Service"},
      {"profile, Microsoft token without an ID token",
       [&] { return oauth2utils::GetOauthProfile("microsoft", bare).err; },
       "oauth2: the token answer carries no id_token"},
      {"profile, Yahoo token without the user's id",
       [&] { return oauth2utils::GetOauthProfile("yahoo", bare).err; },
       "oauth2: the token answer carries no xoauth_yahoo_guid"},
      {"profile, Yahoo user id that is a dot segment",
       [&] { return oauth2utils::GetOauthProfile("yahoo", climbing).err; },
       "oauth2: the token answer's xoauth_yahoo_guid is not an id"},
      {"empty ID token", [] { return oauth2utils::GetMicrosoftOauthProfileFromIdToken("").err; },
       "Microsoft oauth ID token is empty"},
      {"ID token without a payload", [] { return oauth2utils::GetMicrosoftOauthProfileFromIdToken("abc").err; },
       "Microsoft oauth ID token has no payload"},
      {"ID token payload not Base64url",
       [] { return oauth2utils::GetMicrosoftOauthProfileFromIdToken("a.b*c.d").err; },
       "Microsoft oauth ID token payload is not Base64url"},
      {"ID token payload not JSON",
       [] { return oauth2utils::GetMicrosoftOauthProfileFromIdToken("a." + Base64Url("[1]") + ".").err; },
       "Microsoft oauth ID token payload is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ktl::Error err = c.call();
    ASSERT_TRUE(err);
    // Compares the whole text, so rewording one of these errors in the client means changing the
    // table too.
    EXPECT_EQ(err.message(), c.expected);
  }
  // Proves that the checks come before any network call. SetUp cleared the record, and nothing in
  // this test is meant to add to it.
  EXPECT_TRUE(Oauth().Requests().empty());
}

TEST_F(OauthClientsTest, ProfilesOfEachProvider) {
  Oauth().SetProfile("microsoft", {{"name", "Ann Example"},
                                   {"email", "ann@example.com"},
                                   {"preferred_username", "ann.login@example.org"},
                                   {"oid", "oid-1"},
                                   {"exp", 1900000000}});
  Oauth().SetProfile("yahoo", {{"sub", "y-1"},
                               {"name", "Bo Yahoo"},
                               {"givenName", "Bo"},
                               {"email", "bo@yahoo.example"},
                               {"email_verified", true},
                               {"profile_images", {{"image32", "https://img/32"}}}});
  Oauth().SetProfile("aol", {{"name", "Cy Aol"}, {"email", "cy@aol.example"}, {"nickname", "cy"}});
  Oauth().SetProfile("linkedin", {{"id", "li-9"}, {"publicProfileUrl", "https://linkedin.example/in/dee"}});
  // Capturing starts before the first sign-in, so the search at the end covers the log of all the
  // flows in between.
  kestrelle_test::LogCapture log;

  // The call by code runs the exchange and then fetches the profile, and its result holds both the
  // token and the profile.
  auto ms = oauth2utils::GetOauthUserProfileByCode("microsoft", CodeFor("microsoft"));
  ASSERT_FALSE(ms.err) << ms.err.message();
  // The profile is a variant with one type per answer shape. get_if gives null for another type,
  // so the pointer is asserted before it is used.
  const auto* claims = std::get_if<oauth2utils::MicrosoftOauthProfile>(&ms.value.profile);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->Oid, "oid-1");
  EXPECT_EQ(claims->Exp, 1900000000);
  auto msNormal = oauth2utils::GetOauthNormalizedProfile(ms.value.profile);
  EXPECT_EQ(msNormal.Email, "ann@example.com") << "the email claim, not preferred_username";
  EXPECT_EQ(msNormal.Name, "Ann Example");

  Oauth().ClearRequests();
  auto yahoo = oauth2utils::GetOauthUserProfileByCode("yahoo", CodeFor("yahoo"));
  ASSERT_FALSE(yahoo.err) << yahoo.err.message();
  const auto* y = std::get_if<oauth2utils::YahooOauthProfile>(&yahoo.value.profile);
  ASSERT_TRUE(y);
  EXPECT_EQ(y->GivenName, "Bo");
  EXPECT_TRUE(y->EmailVerified);
  EXPECT_EQ(y->ProfileImages.at("image32"), "https://img/32");
  auto requests = Oauth().Requests();
  ASSERT_FALSE(requests.empty());
  // The user's id came with the token answer and becomes the last part of the profile path. The
  // token request precedes this one, hence the look at the last entry.
  EXPECT_EQ(requests.back().Path, std::string("/yahoo/userinfo/") + fake_oauth::FakeOauth::kYahooGuid);
  EXPECT_EQ(requests.back().Header("Authorization"), "Bearer " + yahoo.value.token.AccessToken);
  auto yNormal = oauth2utils::GetOauthNormalizedProfile(yahoo.value.profile);
  EXPECT_EQ(yNormal.Email, "bo@yahoo.example");
  EXPECT_EQ(yNormal.Name, "Bo Yahoo");

  // AOL's answer takes Yahoo's shape.
  auto aol = oauth2utils::GetOauthUserProfileByCode("aol", CodeFor("aol"));
  ASSERT_FALSE(aol.err) << aol.err.message();
  // The same type as for Yahoo, so code that tells providers apart by the variant's type cannot
  // separate these two.
  const auto* a = std::get_if<oauth2utils::YahooOauthProfile>(&aol.value.profile);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->NickName, "cy");
  EXPECT_EQ(oauth2utils::GetOauthNormalizedProfile(aol.value.profile).Email, "cy@aol.example");

  // LinkedIn answers its id and public URL and is not normalised.
  auto li = oauth2utils::GetOauthUserProfileByCode("linkedin", CodeFor("linkedin"));
  ASSERT_FALSE(li.err) << li.err.message();
  const auto* l = std::get_if<oauth2utils::LinkedinOauthProfile>(&li.value.profile);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Id, "li-9");
  EXPECT_EQ(l->PublicProfileUrl, "https://linkedin.example/in/dee");
  // Normalising a LinkedIn profile gives empty fields and no error, so a caller has to expect a
  // missing address.
  auto liNormal = oauth2utils::GetOauthNormalizedProfile(li.value.profile);
  EXPECT_EQ(liNormal.Email, "");
  EXPECT_EQ(liNormal.Name, "");

  // Google: no profile and no error; nothing to normalise.
  Oauth().ClearRequests();
  oauth2utils::Token token;
  // GetOauthProfile takes a token, so one made by hand is enough and no code has to be exchanged.
  token.AccessToken = "at-google";
  auto google = oauth2utils::GetOauthProfile("google", token);
  ASSERT_FALSE(google.err);
  // The monostate alternative means "no profile". Together with the empty record below it shows
  // that Google's case is answered without asking the provider.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(google.value));
  auto gNormal = oauth2utils::GetOauthNormalizedProfile(google.value);
  EXPECT_EQ(gNormal.Email + gNormal.Name, "");
  EXPECT_TRUE(Oauth().Requests().empty());

  // The log names fields, never the people, and holds no token or code.
  std::string all = log.All();
  // A positive check comes first: if nothing had been captured, all the searches for missing text
  // below would pass without proving anything.
  EXPECT_NE(all.find("oauthProfileLink Content"), std::string::npos);
  for (const std::string& personal : std::vector<std::string>{"ann@example.com", "Ann Example", "ann.login", "bo@yahoo", "Bo Yahoo",
                                      "cy@aol", "li-9", "linkedin.example", std::string(fake_oauth::FakeOauth::kYahooGuid)}) {
    EXPECT_EQ(all.find(personal), std::string::npos) << personal;
  }
  for (const auto* got : {&ms, &yahoo, &aol, &li}) {
    // An empty token would be found at position 0 and fail here, so these lines also show that the
    // tokens were not empty.
    EXPECT_EQ(all.find(got->value.token.AccessToken), std::string::npos);
    EXPECT_EQ(all.find(got->value.token.RefreshToken), std::string::npos);
  }
}

TEST_F(OauthClientsTest, IdTokenPayloads) {
  // A payload whose Base64url needs both "-" and "_" and would need padding.
  std::string payload;
  for (std::string pad; pad.size() < 8; pad += ' ') {
    Json claims = {{"name", "Ann >>>???" + pad}, {"email", "ann@example.com"}, {"preferred_username", "other"}};
    payload = Base64Url(claims.dump());
    if (payload.find('-') != std::string::npos && payload.find('_') != std::string::npos && payload.size() % 4 != 0)
      break;
  }
  // The loop can also end because the spaces run out, so its three conditions are checked again
  // before the payload is used.
  ASSERT_NE(payload.find('-'), std::string::npos);
  ASSERT_NE(payload.find('_'), std::string::npos);
  ASSERT_NE(payload.size() % 4, 0u);
  // For 102 characters this is (4 - 2) % 4 = 2 signs. The outer remainder turns a result of 4 into
  // 0.
  const std::string padding((4 - payload.size() % 4) % 4, '=');
  // The payload may end at a second dot or at the end of the text, and its padding may be there or
  // not. All three forms must read the same.
  for (const std::string& token : {"h." + payload + ".sig", "h." + payload, "h." + payload + padding + ".sig"}) {
    SCOPED_TRACE(token);
    auto profile = oauth2utils::GetMicrosoftOauthProfileFromIdToken(token);
    ASSERT_FALSE(profile.err) << profile.err.message();
    EXPECT_EQ(profile.value.Email, "ann@example.com");
    // Only the start is compared, because the loop may have added spaces to the name.
    EXPECT_EQ(profile.value.DisplayName.rfind("Ann >>>???", 0), 0u);
    EXPECT_EQ(profile.value.PreferredUsername, "other");
  }
}

TEST_F(OauthClientsTest, TwitterSteps) {
  Oauth().SetTwitterUser({{"id", 4242},
                          {"id_str", "4242"},
                          {"name", "Tess Tweet"},
                          {"screen_name", "tess"},
                          {"email", "tess@example.com"}});
  kestrelle_test::LogCapture log;
  // This call already asks the provider for a request token and returns the authorize URL with the
  // token at its end.
  std::string url = oauth2utils::GetTwitterAuthorizationURL();
  const std::string authorize = Oauth().TwitterUrl("oauth/authorize") + "?oauth_token=";
  // Asserted, not just expected, because the next line cuts the token out by the length of this
  // prefix.
  ASSERT_EQ(url.rfind(authorize, 0), 0u) << url;
  const std::string requestToken = url.substr(authorize.size());
  ASSERT_FALSE(requestToken.empty());
  auto requests = Oauth().Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The callback travels in the signed Authorization header of the first request.
  EXPECT_NE(requests[0].Header("Authorization").find("oauth_callback=\""), std::string::npos);

  // The console shows where to go, without the request token.
  EXPECT_NE(log.Console().find("Open this URL in your browser:\n" + Oauth().TwitterUrl("oauth/authorize")),
            std::string::npos)
      << log.Console();
  // The URL shown on the console stops before its query, so the token in the returned URL must not
  // turn up anywhere in the log.
  EXPECT_EQ(log.All().find(requestToken), std::string::npos);

  // The fake plays the user at the authorize page and gives the verifier that a real callback
  // would carry.
  std::string verifier = Oauth().TwitterConsent(url);
  ASSERT_FALSE(verifier.empty());
  // Takes the remaining two steps in one call: trading the request token and verifier for an
  // access token, then reading the user with it.
  auto user = oauth2utils::ParseTwitterAuthorizationURL(requestToken, verifier);
  ASSERT_FALSE(user.err) << user.err.message();
  EXPECT_EQ(user.value.Id, 4242);
  EXPECT_EQ(user.value.ScreenName, "tess");
  EXPECT_EQ(user.value.Email, "tess@example.com");
  requests = Oauth().Requests();
  // One request for the request token, one for the access token and one for the user, so index 2
  // is the user request whose query is checked next.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].QueryParams()["include_email"], "true");
  EXPECT_EQ(requests[2].QueryParams()["skip_status"], "true");
  EXPECT_EQ(log.All().find(verifier), std::string::npos);
  EXPECT_EQ(log.All().find("tas-"), std::string::npos) << "no access token secret in the log";
  EXPECT_EQ(log.All().find("tat-"), std::string::npos) << "no access token in the log";

  // The request token is spent.
  EXPECT_TRUE(oauth2utils::ParseTwitterAuthorizationURL(requestToken, verifier).err);
}

TEST_F(OauthClientsTest, TwitterRefusals) {
  Oauth().SetTwitterUser({{"id", 1}, {"screen_name", "x"}});
  struct Case {
    std::string name;
    std::function<void()> change;  // before the steps
    bool urlMade;                  // the first step succeeds
    std::string verifier;          // "": the consent's
  };
  // The first two cases spoil the consumer's credentials, so the first step is already refused.
  // The third gets a proper URL and fails when the verifier is traded.
  const std::vector<Case> cases = {
      {"signed with a wrong consumer secret", [] { conf::Config.Oauth.Twitter.ConsumerSecret = "forged"; }, false, ""},
      {"an unknown consumer", [] { conf::Config.Oauth.Twitter.ConsumerKey = "other"; }, false, ""},
      {"a verifier the user never gave", [] {}, true, "ver-guessed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure();
    // Must follow Configure, which would otherwise overwrite the changed setting.
    c.change();
    kestrelle_test::LogCapture log;
    std::string url = oauth2utils::GetTwitterAuthorizationURL();
    if (!c.urlMade) {
      // The function returns a plain string, so a refusal shows as an empty URL and its reason,
      // here the 401, is found only in the log.
      EXPECT_EQ(url, "");
      EXPECT_TRUE(log.Contains("request token error"));
      EXPECT_NE(log.All().find("401"), std::string::npos) << log.All();
      continue;
    }
    ASSERT_FALSE(url.empty());
    // The name "oauth_token=" has 12 characters, and the token runs from there to the end of the
    // URL.
    std::string token = url.substr(url.find("oauth_token=") + 12);
    // The user consents in the guessed case too, so the request token is approved and the verifier
    // is the one thing wrong.
    std::string verifier = Oauth().TwitterConsent(url);
    auto user = oauth2utils::ParseTwitterAuthorizationURL(token, c.verifier.empty() ? verifier : c.verifier);
    ASSERT_TRUE(user.err);
    EXPECT_TRUE(log.Contains("authorizationURL error"));
    EXPECT_EQ(log.All().find(token), std::string::npos);
  }
}

TEST_F(OauthClientsTest, FakeSignatureMatchesTheWorkedExample) {
  // The fake's own HMAC-SHA1 signer, checked against the protocol's worked
  // example, so a liboauth signature it accepts is a correct one.
  std::vector<std::pair<std::string, std::string>> params = {
      {"oauth_consumer_key", "dpx95u4j0o4d8s18"}, {"oauth_token", "nnpp935s01sl7vtp"},
      {"oauth_signature_method", "HMAC-SHA1"},    {"oauth_timestamp", "1191242096"},
      {"oauth_nonce", "kllo9940pd9333jh"},        {"oauth_version", "1.0"},
      {"file", "vacation.jpg"},                   {"size", "original"}};
  // The parameters are passed unsorted, and the protocol signs them in name order ("file" before
  // "oauth_consumer_key"), so the signer has to sort them. The key joins both secrets with "&",
  // and the 20 bytes of HMAC-SHA1 make 28 Base64 characters.
  EXPECT_EQ(fake_oauth::Oauth1Signature("GET", "http://photos.example.net/photos", params, "kd94hf93k423kf44",
                                        "pfkkdhi9sl3r4s00"),
            "tR3+Ty81lMeYAr/Fid0kMTYa/WM=");
}

TEST_F(OauthClientsTest, StalledProviderFailsWithinTheLimit) {
  // Half a second keeps the test short. TearDown sets the timeout back to 30 seconds for the tests
  // that follow.
  oauth2utils::SetTimeout(std::chrono::milliseconds(500));
  Oauth().SetStall(true);
  struct Case {
    std::string name;
    std::function<ktl::Error()> call;
  };
  const std::string refresh = Oauth().IssueRefreshToken("yahoo");
  const std::vector<Case> cases = {
      {"refresh", [&] { return oauth2utils::GetClientAccessTokenByRefreshToken("yahoo", refresh).err; }},
      {"code exchange", [&] { return oauth2utils::GetClientAuthorizationTokenFromCode("yahoo", "code-x").err; }},
      {"Twitter request token", [] {
         // The Twitter call reports no error object, so an empty URL is turned into a Transport
         // error here to fit the table. For this case the check of the kind below adds nothing,
         // and what counts is the empty URL and the time.
         return oauth2utils::GetTwitterAuthorizationURL().empty() ? ktl::Error(ktl::ErrorKind::Transport, "empty")
                                                                   : ktl::Error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    ktl::Error err = c.call();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ktl::ErrorKind::Transport)) << err.message();
    // The bound is far above the 500 ms limit, so a slow machine does not fail the test.
    EXPECT_LT(took, std::chrono::seconds(60)) << "only a hang fails this";
    Oauth().Release();
  }
}

}  // namespace

namespace {

// GET /api/oauth2/urls through the program's route table and server.
TEST_F(OauthClientsTest, UrlsRouteAnswersEveryProvider) {
  framework::HttpServer server;
  routers::InstallRoutes(server.GetRouter());
  framework::HttpServerOptions options;
  // Port 0 lets the system choose a free port, which server.Port() tells once the server has
  // started.
  options.port = 0;
  ASSERT_FALSE(server.Start(options));
  struct Case {
    std::string name;
    std::function<void()> change;
    std::map<std::string, std::string> prefixes;  // per answer key; "" : the empty text
  };
  // The answer names Microsoft's URL "outlook", unlike the key "microsoft" used by the clients. In
  // the second case a refusal by Twitter must empty its own entry and leave the other four as they
  // were.
  const std::vector<Case> cases = {
      {"every provider answers",
       [] {},
       {{"google", Oauth().AuthUrl("google") + "?"},
        {"outlook", Oauth().AuthUrl("microsoft") + "?"},
        {"yahoo", Oauth().AuthUrl("yahoo") + "?"},
        {"linkedin", Oauth().AuthUrl("linkedin") + "?"},
        {"twitter", Oauth().TwitterUrl("oauth/authorize") + "?oauth_token="}}},
      {"Twitter refuses: its URL is empty, the others stay",
       [] { conf::Config.Oauth.Twitter.ConsumerSecret = "forged"; },
       {{"google", Oauth().AuthUrl("google") + "?"},
        {"outlook", Oauth().AuthUrl("microsoft") + "?"},
        {"yahoo", Oauth().AuthUrl("yahoo") + "?"},
        {"linkedin", Oauth().AuthUrl("linkedin") + "?"},
        {"twitter", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server runs in this process and reads the same global settings, so a change takes effect
    // without a restart.
    Configure();
    c.change();
    kestrelle_test::HttpRequestSpec spec;
    spec.path = "/api/oauth2/urls";
    spec.timeout_seconds = 60;
    auto reply = kestrelle_test::HttpCall(server.Port(), spec);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // With exceptions off, bad JSON gives a discarded value that is no object, so the next
    // assertion fails and prints the body.
    Json doc = Json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(doc.is_object() && doc.size() == 1 && doc["urls"].is_object()) << reply.body;
    // The sizes are equal and each expected key is looked up below, so together they rule out both
    // a missing and an extra provider.
    ASSERT_EQ(doc["urls"].size(), c.prefixes.size()) << reply.body;
    for (const auto& [key, prefix] : c.prefixes) {
      // Indexing a missing key inserts null, which is not a string, so an absent entry fails here
      // and not in get.
      ASSERT_TRUE(doc["urls"][key].is_string()) << key;
      const std::string url = doc["urls"][key].get<std::string>();
      if (prefix.empty()) EXPECT_EQ(url, "") << key;
      else EXPECT_EQ(url.rfind(prefix, 0), 0u) << key << ": " << url;
    }
  }
  server.Stop();
}

}  // namespace

namespace {

// The deployment file alone points every provider endpoint at the fake.
TEST_F(OauthClientsTest, DeploymentFileNamesEveryEndpoint) {
  kestrelle_test::TempDir dir("oauth-deployment");
  Json file = Json::object();
  // The settings are written as flat members whose names hold dots, such as
  // "Oauth.Google.ClientId", not as nested objects.
  for (const auto& [setting, url] : Oauth().DeploymentSettings()) file[setting] = url;
  const auto& o = conf::Config.Oauth;
  // The credentials go into the file because the new configuration starts from the defaults, and
  // the fake accepts only the pairs that Configure registered.
  file["Oauth.Google.ClientId"] = o.Google.ClientId;
  file["Oauth.Google.ClientSecret"] = o.Google.ClientSecret;
  file["Oauth.Twitter.ConsumerKey"] = o.Twitter.ConsumerKey;
  file["Oauth.Twitter.ConsumerSecret"] = o.Twitter.ConsumerSecret;
  // Starting from the defaults and not from the current settings matters: those already point at
  // the fake, and an endpoint the file failed to set would go unnoticed.
  conf::Configuration deployed = conf::DefaultConfiguration();
  ASSERT_FALSE(conf::ApplyDeploymentFile(deployed, dir.WriteFile("deployment.json", file.dump()).string()));
  // Copied over in code, for the two providers whose flows are run below, since the fake compares
  // Google's callback with the registered one. This must happen before conf::Config is replaced,
  // because "o" refers into it and would then read the new values.
  deployed.Oauth.Google.AuthorizedCallbackUrl = o.Google.AuthorizedCallbackUrl;
  deployed.Oauth.Twitter.AuthorizedCallbackUrl = o.Twitter.AuthorizedCallbackUrl;
  conf::Config = deployed;
  for (const std::string key : {"google", "microsoft", "yahoo", "linkedin", "aol"}) {
    auto config = oauth2utils::GetConfig(key);
    ASSERT_TRUE(config) << key;
    EXPECT_EQ(config->Endpoint.AuthURL, Oauth().AuthUrl(key)) << key;
    EXPECT_EQ(config->Endpoint.TokenURL, Oauth().TokenUrl(key)) << key;
  }
  EXPECT_EQ(conf::Config.Oauth.Yahoo.ProfileUrl, Oauth().ProfileUrl("yahoo"));
  EXPECT_EQ(conf::Config.Oauth.Aol.ProfileUrl, Oauth().ProfileUrl("aol"));
  EXPECT_EQ(conf::Config.Oauth.Linkedin.ProfileUrl, Oauth().ProfileUrl("linkedin"));
  // Google's code endpoint and Twitter's steps too: both flows complete.
  EXPECT_FALSE(oauth2utils::GetClientAuthorizationTokenFromCode("google", CodeFor("google")).err);
  // Twitter's endpoints are checked by use: the URL needs the first of them, and reading the user
  // needs the others.
  std::string url = oauth2utils::GetTwitterAuthorizationURL();
  ASSERT_FALSE(url.empty());
  // Set before the last call, which is the one that fetches the user.
  Oauth().SetTwitterUser({{"id", 5}, {"screen_name", "five"}});
  auto user = oauth2utils::ParseTwitterAuthorizationURL(url.substr(url.find("oauth_token=") + 12),
                                                        Oauth().TwitterConsent(url));
  ASSERT_FALSE(user.err) << user.err.message();
  EXPECT_EQ(user.value.ScreenName, "five");
}

}  // namespace
