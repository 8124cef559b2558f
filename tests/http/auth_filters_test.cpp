// The filters on the real server: Host check, CORS, no-cache, the bearer
// token (header rules, expiry, session cache, sign-out), the application
// signature per guarded namespace, the download guard and static files.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

#include "conf/config.h"
#include "framework/http_context.h"
#include "framework/http_server.h"
#include "framework/session.h"
#include "http/http_fixture.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "orm/crud.h"
#include "rest_api_auth/rest_api_auth.h"

namespace {

using kestrelle_test::HttpReply;
using kestrelle_test::HttpRequestSpec;
using kestrelle_test::TestServer;

const char* kInvalidTokenBody =
    "{\n  \"error\": \"invalid_access_token\",\n  \"error_description\": \"The access token is invalid\"\n}";

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string CookieOf(const HttpReply& reply) {
  for (const auto& c : reply.cookies) {
    if (c.rfind("begoosessionID=", 0) == 0) return c.substr(0, c.find(';'));
  }
  return "";
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.RemoveAllTokens(); }
  TestServer& server_ = TestServer::Get();
};

TEST_F(ServerTest, OnlyLoopbackHostsWithOurPortAreServed) {
  const std::string port = std::to_string(server_.Port());
  const std::string other_port = std::to_string(server_.Port() == 65535 ? 1 : server_.Port() + 1);
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},
      {"[::1]:" + port, 200},
      {"evil.example:" + port, 403},
      {"localhost.evil.example:" + port, 403},
      {"127.0.0.1", 403},
      {"127.0.0.1:" + other_port, 403},
      {"127.0.0.2:" + port, 403},
      {"127.0.0.1:" + port + "0", 403},
  };
  for (const auto& c : cases) {
    HttpRequestSpec spec;
    spec.path = "/static/assets/app.css";
    spec.host = c.host;
    EXPECT_EQ(server_.Send(spec).status, c.status) << "Host: " << c.host;
  }
  // Nothing past the Host check runs for a foreign name: not even the API.
  HttpRequestSpec api;
  api.method = "OPTIONS";
  api.path = "/api/keys";
  api.host = "evil.example:" + port;
  api.headers = {{"Origin", "http://evil.example:" + port}, {"Access-Control-Request-Method", "GET"}};
  auto reply = server_.Send(api);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "");
}

TEST_F(ServerTest, BearerTokenHeaderRules) {
  const std::string valid(64, 'v');
  const std::string expired(64, 'e');
  const std::string boundary(64, 'n');
  server_.AddToken(valid, Now(), 3600);
  server_.AddToken(expired, Now() - 7200, 3600);
  // CreatedAt + ExpiresIn is now (or already past): refused.
  server_.AddToken(boundary, Now() - 3600, 3600);
  auto stored = orm::GetOneBy<models::OauthAccessToken>("resource_owner_id", orm::Value(int64_t{7}));
  ASSERT_FALSE(stored.err);

  struct Case {
    std::string name;
    std::optional<std::string> header;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"no header", std::nullopt, false},
      {"empty header", "", false},
      {"valid", "Bearer " + valid, true},
      {"scheme in lower case", "bearer " + valid, true},
      {"scheme in capitals", "BEARER " + valid, true},
      {"other scheme", "Basic " + valid, false},
      {"two blanks", "Bearer  " + valid, false},
      {"third part", "Bearer " + valid + " x", false},
      {"scheme only", "Bearer", false},
      {"token only", valid, false},
      {"unknown token", "Bearer " + std::string(64, 'u'), false},
      {"expired", "Bearer " + expired, false},
      {"expires this second", "Bearer " + boundary, false},
      {"stored digest replayed", "Bearer " + stored.value.ClientToken, false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.header) headers.push_back({"Authorization", *c.header});
    auto reply = server_.Probe("GET", "/api/keys", headers);
    if (c.passes) {
      EXPECT_EQ(reply.status, 204) << c.name;
    } else {
      EXPECT_EQ(reply.status, 401) << c.name;
      EXPECT_EQ(reply.body, kInvalidTokenBody) << c.name;
      EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8") << c.name;
    }
  }
}

TEST_F(ServerTest, EveryTokenNamespaceIsGuardedAndTheOpenOnesAreNot) {
  struct Case {
    std::string method, path;
    int status_without_token;
  };
  const Case cases[] = {
      {"GET", "/api/contacts/friends", 401},   {"GET", "/api/invitations", 401},
      {"GET", "/api/keys/private_key", 401},   {"GET", "/api/email_servers", 401},
      {"GET", "/api/email_addresses", 401},    {"DELETE", "/api/emails", 401},
      {"PUT", "/api/conversations/read", 401}, {"GET", "/api/sites", 401},
      {"GET", "/api/folders/sync", 401},       {"GET", "/api/google/x", 401},
      {"GET", "/api/email_attachment/3", 401}, {"GET", "/api/signature_attachment", 401},
      {"GET", "/api/notifications", 401},      {"GET", "/api/version", 401},
      {"GET", "/api/log/download", 401},       {"GET", "/api/account", 401},
      {"GET", "/api/accounts/7/x", 401},       {"DELETE", "/api/account/logout", 401},
      {"GET", "/api/oauth2/urls", 204},  // open
      {"GET", "/api/unknown", 204},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_.Probe(c.method, c.path).status, c.status_without_token) << c.method << " " << c.path;
  }
}

TEST_F(ServerTest, SessionCacheFollowsSignOutAndNewSignIn) {
  const std::string token(64, 's');
  server_.AddToken(token, Now(), 3600);
  auto first = server_.Probe("GET", "/api/keys", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(first.status, 204);
  const std::string cookie = CookieOf(first);
  ASSERT_FALSE(cookie.empty()) << "the validated token is cached in a new web session";
  for (const auto& c : first.cookies) {
    if (c.rfind("begoosessionID=", 0) != 0) continue;
    EXPECT_NE(c.find("HttpOnly"), std::string::npos) << c;
    EXPECT_NE(c.find("SameSite=Strict"), std::string::npos) << c;
    EXPECT_NE(c.find("path=/"), std::string::npos) << c;
    EXPECT_EQ(c.find("xpires"), std::string::npos) << "a session cookie carries no expiry: " << c;
  }
  ASSERT_TRUE(models::CurrentAccessToken());
  EXPECT_EQ(models::CurrentAccessToken()->ServerToken, "server-" + token);

  // Served from the session cache: still valid, and still the current record.
  EXPECT_EQ(server_.Probe("GET", "/api/keys", {{"Authorization", "Bearer " + token}, {"Cookie", cookie}}).status, 204);
  // The cached entry answers only its own token.
  EXPECT_EQ(server_.Probe("GET", "/api/keys", {{"Authorization", "Bearer " + std::string(64, 'x')}, {"Cookie", cookie}}).status,
            401);

  // Signing out removes the rows and the current record: the session copy
  // must not keep the old token alive.
  server_.RemoveAllTokens();
  EXPECT_EQ(server_.Probe("GET", "/api/keys", {{"Authorization", "Bearer " + token}, {"Cookie", cookie}}).status, 401);

  // Signed in again with a new pair; the old token stays dead everywhere.
  const std::string fresh(64, 'f');
  auto record = server_.AddToken(fresh, Now(), 3600);
  models::SetCurrentAccessToken(record);
  EXPECT_EQ(server_.Probe("GET", "/api/keys", {{"Authorization", "Bearer " + token}, {"Cookie", cookie}}).status, 401);
  EXPECT_EQ(server_.Probe("GET", "/api/keys", {{"Authorization", "Bearer " + fresh}, {"Cookie", cookie}}).status, 204);
}

TEST_F(ServerTest, DownloadsNeedAValidTokenOrASessionHoldingOne) {
  const std::string token(64, 'd');
  server_.AddToken(token, Now(), 3600);
  const std::vector<std::string> downloads = {"/attachment/download/5", "/signature_attachment/download/5",
                                              "/address_book_avatar/preview/5"};
  auto signed_in = server_.Probe("GET", "/api/keys", {{"Authorization", "Bearer " + token}});
  const std::string cookie = CookieOf(signed_in);
  ASSERT_FALSE(cookie.empty());
  for (const auto& path : downloads) {
    EXPECT_EQ(server_.Probe("GET", path).status, 401) << path << " without anything";
    EXPECT_EQ(server_.Probe("GET", path, {{"Authorization", "Bearer " + std::string(64, 'z')}}).status, 401) << path;
    EXPECT_EQ(server_.Probe("GET", path, {{"Cookie", "begoosessionID=forged"}}).status, 401) << path;
    EXPECT_EQ(server_.Probe("GET", path, {{"Authorization", "Bearer " + token}}).status, 204) << path;
    EXPECT_EQ(server_.Probe("GET", path, {{"Cookie", cookie}}).status, 204) << path << " with the signed-in session";
  }
  // A row of the token table that changed since (renewed service tokens)
  // does not cut the session off: the row is read again.
  auto stored = orm::GetOneBy<models::OauthAccessToken>("resource_owner_id", orm::Value(int64_t{7}));
  ASSERT_FALSE(stored.err);
  ASSERT_FALSE(models::UpdateOauthAccessTokenColumnsById(stored.value, {"ExpiresIn"}));
  EXPECT_EQ(server_.Probe("GET", downloads[0], {{"Cookie", cookie}}).status, 204) << "after the row was written";
  server_.RemoveAllTokens();
  for (const auto& path : downloads) {
    EXPECT_EQ(server_.Probe("GET", path, {{"Cookie", cookie}}).status, 401) << path << " after sign-out";
  }
}

// A session caches the token record its request named; another user's
// request makes its own record the process-wide current one meanwhile. The
// request still acts for the user of its own token, through the session or
// not, and a session alone (a download) never acts for whoever is current.
TEST_F(ServerTest, ASessionActsForTheUserOfItsOwnTokenWhateverIsCurrent) {
  const std::string a(64, 'A'), b(64, 'B');
  server_.AddToken(a, Now(), 3600, 71);
  server_.AddToken(b, Now(), 3600, 72);
  // Calls with a session cookie (when given), which follows the session
  // when the server renews its id; answers the id of the request's user.
  auto as = [&](const std::string& path, const std::string& token, std::string* cookie) {
    HttpRequestSpec spec;
    spec.method = "GET";
    spec.path = path;
    spec.headers.emplace_back(kestrelle_test::kUserProbeHeader, "1");
    if (!token.empty()) spec.headers.emplace_back("Authorization", "Bearer " + token);
    if (cookie) spec.headers.emplace_back("Cookie", *cookie);
    auto reply = server_.Send(spec);
    if (cookie && !CookieOf(reply).empty()) *cookie = CookieOf(reply);
    return reply.status == 200 ? reply.body : "status " + std::to_string(reply.status);
  };
  std::string a_cookie = CookieOf(server_.Probe("GET", "/api/keys", {{"Authorization", "Bearer " + a}}));
  std::string b_cookie = CookieOf(server_.Probe("GET", "/api/keys", {{"Authorization", "Bearer " + b}}));
  ASSERT_FALSE(a_cookie.empty());
  ASSERT_FALSE(b_cookie.empty());
  ASSERT_EQ(models::CurrentAccessToken()->ResourceOwnerId, 72);

  EXPECT_EQ(as("/api/keys", a, &a_cookie), "71") << "A's own session while B is current";
  EXPECT_EQ(as("/api/keys", b, &b_cookie), "72") << "B's own session while A is current";
  // A download with the session alone: only while its record is current.
  EXPECT_EQ(as("/attachment/download/5", "", &a_cookie), "status 401") << "A's session while B is current";
  EXPECT_EQ(as("/attachment/download/5", "", &b_cookie), "72");
  EXPECT_EQ(as("/attachment/download/5", a, nullptr), "71");
  EXPECT_EQ(as("/attachment/download/5", "", &a_cookie), "71") << "A's record current again";
  EXPECT_EQ(as("/attachment/download/5", "", &b_cookie), "status 401") << "B's session while A is current";
  // A token with another user's session: the token's user.
  EXPECT_EQ(as("/api/keys", b, &a_cookie), "72") << "B's token, A's session";
  EXPECT_EQ(as("/api/keys", a, &b_cookie), "71") << "A's token, B's session";
  // An open route acts for nobody, whatever is current.
  EXPECT_EQ(as("/api/oauth2/urls", a, &a_cookie), "0");
}

// Browsers send the session cookie to pages of other ports of this host as
// well (ports are not part of a site): the cookie alone opens a download
// only for requests that do not come from such a page, while a bearer token
// opens it from anywhere the server serves.
TEST_F(ServerTest, TheSessionAloneOpensDownloadsOnlyForThisOriginsPages) {
  const std::string token(64, 'o');
  server_.AddToken(token, Now(), 3600);
  const std::string cookie = CookieOf(server_.Probe("GET", "/api/keys", {{"Authorization", "Bearer " + token}}));
  ASSERT_FALSE(cookie.empty());
  const std::string other_port = std::to_string(server_.Port() == 65535 ? 1 : server_.Port() + 1);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 204},
      {{{"Sec-Fetch-Site", "same-origin"}}, 204},
      {{{"Sec-Fetch-Site", "none"}}, 204},       // typed in, a bookmark
      {{{"Sec-Fetch-Site", "cross-site"}}, 204},  // as before: a strict cookie does not come along from there
      {{{"Origin", server_.Origin()}}, 204},
      {{{"Sec-Fetch-Site", "same-site"}}, 401},  // a page of another port of this host
      {{{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://127.0.0.1:" + other_port}}, 403},
      {{{"Origin", "http://localhost:" + other_port}}, 403},
      {{{"Origin", "null"}}, 403},  // refused by the server before any filter
  };
  for (const std::string path : {"/attachment/download/5", "/signature_attachment/download/5",
                                 "/address_book_avatar/preview/5"}) {
    for (const auto& c : cases) {
      auto headers = c.headers;
      headers.emplace_back("Cookie", cookie);
      std::string described = path;
      for (const auto& [k, v] : c.headers) described += " " + k + ": " + v;
      EXPECT_EQ(server_.Probe("GET", path, headers).status, c.status) << described;
    }
    // The bearer token is no ambient credential: a page that holds it may
    // send it from anywhere.
    EXPECT_EQ(server_.Probe("GET", path, {{"Sec-Fetch-Site", "same-site"}, {"Authorization", "Bearer " + token}})
                  .status,
              204)
        << path;
  }
}

// A session id known before sign-in may be known to someone else too (a
// local page on another port can plant the cookie): a session the client
// named gets a fresh id when it takes the signed-in user's token, so the
// old id never opens the downloads. What the session held goes along.
TEST_F(ServerTest, ASessionNamedBeforeSignInIsRenewedWhenItTakesTheToken) {
  const std::string token(64, 'n');
  server_.AddToken(token, Now(), 3600);
  const std::string planted = CookieOf(server_.Probe("GET", "/api/oauth2/urls"));
  ASSERT_FALSE(planted.empty()) << "an open route starts a session";
  const std::string planted_id = planted.substr(planted.find('=') + 1);
  auto before = framework::GlobalSessions().Find(planted_id);
  ASSERT_TRUE(before);
  before->Set("kept", std::string("value"));

  auto signed_in = server_.Probe("GET", "/api/keys", {{"Authorization", "Bearer " + token}, {"Cookie", planted}});
  ASSERT_EQ(signed_in.status, 204);
  const std::string renewed = CookieOf(signed_in);
  ASSERT_FALSE(renewed.empty()) << "the session that took the token kept the id the client named";
  EXPECT_NE(renewed, planted);
  auto after = framework::GlobalSessions().Find(renewed.substr(renewed.find('=') + 1));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Get<std::string>("kept"), std::optional<std::string>("value"));

  EXPECT_EQ(server_.Probe("GET", "/attachment/download/5", {{"Cookie", planted}}).status, 401)
      << "the id named before sign-in opens the downloads";
  EXPECT_EQ(server_.Probe("GET", "/attachment/download/5", {{"Cookie", renewed}}).status, 204);
  // Once it holds the token, the session keeps its id.
  auto again = server_.Probe("GET", "/api/keys", {{"Authorization", "Bearer " + token}, {"Cookie", renewed}});
  EXPECT_EQ(again.status, 204);
  EXPECT_EQ(CookieOf(again), "");
}

TEST_F(ServerTest, ApplicationSignaturePerGuardedRoute) {
  const std::string app_id = conf::Config.RestApi.ClientId;
  const std::string right = rest_api_auth::Signature(app_id, conf::Config.RestApi.ClientSecret);
  ASSERT_EQ(right.size(), 44u);
  std::string wrong = right;
  wrong[5] = wrong[5] == 'A' ? 'B' : 'A';
  auto q = [](const std::string& s) { return framework::QueryEscape(s); };

  struct Route {
    std::string method, path, missing_signature_text;
    int signed_status = 404;  // past the filter: the handler's answer, 404 while none is bound
  };
  const Route routes[] = {
      {"POST", "/api/oauth/token", "miss query param: signature"},
      {"POST", "/api/users/password", "miss query param: signature", 401},  // no address given
      {"POST", "/api/account", "missing query param: signature"},
      {"POST", "/api/account/", "missing query param: signature"},
      {"PUT", "/api/account/verify", "missing query param: signature"},
      {"POST", "/api/account/email_check", "missing query param: signature"},
  };
  struct Case {
    std::string query;
    int status;
    std::string body;  // "*" = the route's missing-signature text
  };
  const std::vector<Case> cases = {
      {"", 403, "miss query param: appid"},
      {"?appid=", 403, "miss query param: appid"},
      {"?appid=" + std::string(64, 'c') + "&signature=" + q(right), 403, "not exist this appid"},
      {"?appid=" + app_id, 403, "*"},
      {"?appid=" + app_id + "&signature=", 403, "*"},
      {"?appid=" + app_id + "&signature=" + q(wrong), 403, "auth failed"},
      {"?appid=" + app_id + "&signature=" + q(right.substr(0, 43)), 403, "auth failed"},
      {"?appid=" + app_id + "&signature=" + q(right), 204, ""},
  };
  for (const auto& r : routes) {
    for (const auto& c : cases) {
      HttpRequestSpec spec;
      spec.method = r.method;
      spec.path = r.path + c.query;
      auto reply = server_.Probe(spec);
      EXPECT_EQ(reply.status, c.status == 404 ? r.signed_status : c.status) << r.method << " " << spec.path;
      if (c.status == 403) {
        EXPECT_EQ(reply.body, c.body == "*" ? r.missing_signature_text : c.body) << r.method << " " << spec.path;
      }
    }
  }
  // The parameters may come in a form body as well.
  HttpRequestSpec form;
  form.method = "POST";
  form.path = "/api/oauth/token";
  form.content_type = "application/x-www-form-urlencoded";
  form.body = "appid=" + app_id + "&signature=" + q(right) + "&grant_type=password";
  EXPECT_EQ(server_.Probe(form).status, 204);
}

// Header values as the check sees them (HTTP itself trims the ends of a
// header value, so a trailing blank only reaches the check from code).
TEST(BearerHeader, SplitsAtEverySingleBlank) {
  struct Case {
    std::string header;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"bEaReR abc", "abc"},
      {"Bearer abc ", std::nullopt},
      {" Bearer abc", std::nullopt},
      {"Bearer  abc", std::nullopt},
      {"Bearer\tabc", std::nullopt},
      {"Bearer", std::nullopt},
      {"Token abc", std::nullopt},
      {"", std::nullopt},
      {"Bearer ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(models::BearerTokenOf(c.header), c.token) << "[" << c.header << "]";
}

TEST(Signature, IsBase64OfHmacSha256) {
  // RFC 4231 test case 2: key "Jefe", data "what do ya want for nothing?".
  EXPECT_EQ(rest_api_auth::Signature("Jefe", "what do ya want for nothing?"),
            "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
}

TEST_F(ServerTest, CorsGrantsOnlyTheInterfacesOwnOrigin) {
  const std::string origin = server_.Origin();
  // A preflight from our origin ends with 200 before any token check.
  HttpRequestSpec pre;
  pre.method = "OPTIONS";
  pre.path = "/api/keys";
  pre.headers = {{"Origin", origin},
                 {"Access-Control-Request-Method", "GET"},
                 {"Access-Control-Request-Headers", "authorization, X-Custom ,Origin"}};
  auto reply = server_.Send(pre);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(reply.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(reply.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(reply.Header("Access-Control-Allow-Headers"), "authorization,Origin");
  EXPECT_EQ(reply.Header("Access-Control-Expose-Headers"), "Content-Length,Access-Control-Allow-Origin");
  EXPECT_EQ(reply.Header("Access-Control-Max-Age"), "");

  // A method outside the list gets no method list; no allowed header, no
  // header list.
  pre.headers = {{"Origin", origin}, {"Access-Control-Request-Method", "PATCH"},
                 {"Access-Control-Request-Headers", "X-Custom"}};
  reply = server_.Send(pre);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(reply.Header("Access-Control-Allow-Methods"), "");
  EXPECT_EQ(reply.Header("Access-Control-Allow-Headers"), "");

  // Our own server under another loopback name is no foreign site: served,
  // but granted nothing. Every other origin is refused before the filters.
  struct Case {
    std::string origin;
    bool granted;
    bool refused;
  };
  const std::string port = std::to_string(server_.Port());
  const Case cases[] = {
      {origin, true, false},
      {origin + "/", true, false},
      {"http://localhost:" + port, false, false},  // not the Host this request used
      {"http://evil.example:" + port, false, true},
      {"https://127.0.0.1:" + port, false, true},
      {"http://127.0.0.1:1", false, true},
      {"null", false, true},
  };
  for (const auto& c : cases) {
    pre.headers = {{"Origin", c.origin}, {"Access-Control-Request-Method", "GET"}};
    reply = server_.Send(pre);
    EXPECT_EQ(reply.status, c.refused ? 403 : 200) << c.origin;
    EXPECT_EQ(!reply.Header("Access-Control-Allow-Origin").empty(), c.granted) << c.origin;

    auto plain = server_.Probe("GET", "/api/oauth2/urls", {{"Origin", c.origin}});
    EXPECT_EQ(plain.status, c.refused ? 403 : 204) << c.origin;
    EXPECT_EQ(plain.Header("Access-Control-Allow-Origin"), c.granted ? c.origin : "") << c.origin;
    EXPECT_EQ(plain.Header("Access-Control-Allow-Headers"),
              c.granted ? "Origin,Authorization,Access-Control-Allow-Origin" : "")
        << c.origin;
  }
  // No Origin at all: no CORS headers.
  EXPECT_EQ(server_.Get("/api/oauth2/urls").Header("Access-Control-Allow-Origin"), "");
}

TEST_F(ServerTest, NoCacheHeadersOnStaticFilesAndRoutes) {
  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {
      // The script bundle answers without authentication: the tray polls it
      // to learn that the interface is up.
      {"/static/assets/ktl-web-app.js", 200},
      {"/api/keys", 401},
      {"/nothing", 404},
  };
  for (const auto& c : cases) {
    auto reply = server_.Get(c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.Header("Cache-Control"), "no-cache, no-store") << c.path;
    EXPECT_EQ(reply.Header("Pragma"), "no-cache") << c.path;
    EXPECT_EQ(reply.Header("Expires"), "Mon, 01 Jan 1990 00:00:00 GMT") << c.path;
  }
}

TEST_F(ServerTest, RootAnswersGetOnlyAndUnknownPathsAre404) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "/", 405, "Method Not Allowed"},
      {"PUT", "/", 405, "Method Not Allowed"},
      {"DELETE", "/", 405, "Method Not Allowed"},
      {"GET", "/", 200, ""},
      {"GET", "/no/such/page", 404, ""},
      {"POST", "/websocket", 404, ""},
  };
  for (const auto& c : cases) {
    HttpRequestSpec spec;
    spec.method = c.method;
    spec.path = c.path;
    auto reply = server_.Send(spec);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.method << " " << c.path;
    }
  }
}

TEST(StaticFiles, ServedOnlyFromInsideTheStaticFolder) {
  namespace fs = std::filesystem;
  const kestrelle_test::TempDir folder("static");
  const fs::path dir = folder.path();
  fs::create_directories(dir / "static" / "css");
  std::ofstream(dir / "static" / "css" / "site.css") << "body{}";
  std::ofstream(dir / "secret.txt") << "secret";
  fs::create_symlink(dir / "secret.txt", dir / "static" / "escape.txt");
  fs::create_directory_symlink(dir, dir / "static" / "up");
  fs::create_symlink(dir / "static" / "css" / "site.css", dir / "static" / "inside.css");

  framework::HttpServer server;
  framework::HttpServerOptions options;
  options.port = 0;
  options.static_dir = (dir / "static").string();
  ASSERT_FALSE(server.Start(options));

  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"/static/css/site.css", 200},
      {"/static/inside.css", 200},
      {"/static/escape.txt", 404},
      {"/static/up/secret.txt", 404},
      {"/static/../secret.txt", 404},
      {"/static/css/../../secret.txt", 404},
      {"/static/%2e%2e/secret.txt", 404},
      {"/static/css%2f..%2f..%2fsecret.txt", 404},
      {"/static/missing.css", 404},
  };
  for (const auto& c : cases) {
    auto reply = kestrelle_test::HttpGet(server.Port(), c.path);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << reply.error;
    EXPECT_EQ(reply.body.find("secret"), std::string::npos) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(reply.Header("Content-Type"), "text/css; charset=utf-8") << c.path;
    }
  }
  server.Stop();
}

TEST(StaticFiles, DevelopmentRunListsFoldersAndServesSwagger) {
  namespace fs = std::filesystem;
  const kestrelle_test::TempDir folder("static-dev");
  const fs::path dir = folder.path();
  fs::create_directories(dir / "static" / "css");
  fs::create_directories(dir / "swagger");
  std::ofstream(dir / "static" / "css" / "site.css") << "body{}";
  std::ofstream(dir / "static" / "css" / "<b>.css") << "b{}";
  std::ofstream(dir / "swagger" / "swagger.json") << "{}";
  std::ofstream(dir / "secret.txt") << "secret";

  auto get = [](uint16_t port, const std::string& path, std::string& body) {
    auto reply = kestrelle_test::HttpGet(port, path);
    body = reply.body;
    return reply.status;
  };

  for (bool dev : {false, true}) {
    framework::HttpServer server;
    framework::HttpServerOptions options;
    options.port = 0;
    options.static_dir = (dir / "static").string();
    if (dev) {
      options.directory_listing = true;
      options.extra_static.emplace_back("/swagger", (dir / "swagger").string());
    }
    ASSERT_FALSE(server.Start(options));
    std::string body;
    EXPECT_EQ(get(server.Port(), "/static/css/", body), dev ? 200 : 404);
    if (dev) {
      EXPECT_NE(body.find("site.css"), std::string::npos);
      EXPECT_NE(body.find("&lt;b&gt;.css"), std::string::npos);
      EXPECT_EQ(body.find("<b>"), std::string::npos);
    }
    EXPECT_EQ(get(server.Port(), "/swagger/swagger.json", body), dev ? 200 : 404);
    EXPECT_EQ(get(server.Port(), "/swagger/../secret.txt", body), 404);
    EXPECT_EQ(body.find("secret"), std::string::npos);
    server.Stop();
  }
}

}  // namespace
