// The executors against the fake service: wire format, status mapping,
// refresh-and-retry, and transport failures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "service_fixture.h"
#include "support/kit/log_capture.h"
#include "support/kit/temp_dir.h"
#include "platform/https.h"

namespace sdk_test {
namespace {

using ktl_api_sdk::ApiResult;
using ktl_api_sdk::FormData;
using fake_service::Answer;

enum class Exec { Form, Json, AuthJson, AuthJsonString };

const char* Name(Exec e) {
  switch (e) {
    case Exec::Form: return "Execute";
    case Exec::Json: return "ExecuteJson";
    case Exec::AuthJson: return "ExecuteAuthJson";
    case Exec::AuthJsonString: return "ExecuteAuthJsonString";
  }
  return "?";
}

ApiResult Call(Exec e, const std::string& method, const std::string& path) {
  switch (e) {
    case Exec::Form: return ktl_api_sdk::Execute(method, path, {});
    case Exec::Json: return ktl_api_sdk::ExecuteJson(method, path, {});
    case Exec::AuthJson: return ktl_api_sdk::ExecuteAuthJson(method, path, "tok", {});
    case Exec::AuthJsonString: return ktl_api_sdk::ExecuteAuthJsonString(method, path, "tok", "{\"x\":1}");
  }
  return {};
}

class ExecutorTest : public ServiceTest {};

TEST_F(ExecutorTest, StatusMappingOfEachExecutor) {
  const std::string body = R"({"error":"e","error_description":"d"})";
  struct Row {
    Exec exec;
    int status;
    std::string error;  // expected Error text
    bool bodyKept;
  };
  std::vector<Row> rows;
  for (Exec e : {Exec::Form, Exec::Json}) {
    rows.push_back({e, 400, "400 Bad Request", e == Exec::Json});
    rows.push_back({e, 404, "404 page not found", e == Exec::Json});
    rows.push_back({e, 500, "500 Internal server error", e == Exec::Json});
  }
  for (Exec e : {Exec::AuthJson, Exec::AuthJsonString}) {
    rows.push_back({e, 400, "", true});  // a 400 comes back with its body to read
    rows.push_back({e, 404, "404 page not found", true});
    rows.push_back({e, 500, "500 Internal server error", true});
  }
  for (Exec e : {Exec::Form, Exec::Json, Exec::AuthJson, Exec::AuthJsonString})
    for (int status : {200, 201, 202, 401, 403, 409, 422, 503}) rows.push_back({e, status, "", true});

  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(Name(row.exec)) + " " + std::to_string(row.status));
    Service().ClearScripts();
    Service().Script("*", "probe", Answer::Text(row.status, body));
    ApiResult r = Call(row.exec, "POST", "probe");
    EXPECT_EQ(r.StatusCode, row.status);
    EXPECT_EQ(r.Error, row.error);
    EXPECT_EQ(r.Response, row.bodyKept ? body : "");
    EXPECT_FALSE(r.AccessTokenReloaded);
    EXPECT_FALSE(r.NewAccessToken);
  }
}

TEST_F(ExecutorTest, WireFormOfEachExecutor) {
  struct Row {
    std::string name;
    std::function<ApiResult()> call;
    std::string method;
    std::string body;                         // exact body on the wire
    std::optional<std::string> contentType;   // none: no Content-Type header at all
    std::optional<std::string> authorization; // none: no Authorization header
  };
  const std::string credentials = "client_id=" + Service().ClientId() + "&client_secret=" + Service().ClientSecret();
  std::vector<Row> rows = {
      {"form without pairs: exactly the credentials, client_id first",
       [] { return ktl_api_sdk::Execute("POST", "probe", {}); }, "POST", credentials, std::nullopt, std::nullopt},
      {"form pairs sorted by key, repeated keys kept in order, values query-escaped",
       [] {
         return ktl_api_sdk::Execute("POST", "probe",
                                     {{"otp", "12 34"}, {"grant_type", "password"}, {"a", "x+y@z/1"}, {"a", "2"},
                                      {"client_id", "extra"}});
       },
       "POST",
       "a=x%2By%40z%2F1&a=2&client_id=" + Service().ClientId() + "&client_id=extra&client_secret=" +
           Service().ClientSecret() + "&grant_type=password&otp=12+34",
       std::nullopt, std::nullopt},
      {"json: members in ascending key order, all strings, later pair wins",
       [] { return ktl_api_sdk::ExecuteJson("PUT", "probe", {{"b", "2"}, {"a", "1"}, {"b", "3"}}); }, "PUT",
       R"({"a":"1","b":"3"})", "application/json", std::nullopt},
      {"json GET without pairs still sends {}", [] { return ktl_api_sdk::ExecuteJson("GET", "probe", {}); }, "GET",
       "{}", "application/json", std::nullopt},
      {"auth json carries the bearer token", [] {
         return ktl_api_sdk::ExecuteAuthJson("DELETE", "probe", "abc", {{"k", "v"}});
       }, "DELETE", R"({"k":"v"})", "application/json", "Bearer abc"},
      {"auth json with an empty token still says Bearer",
       [] { return ktl_api_sdk::ExecuteAuthJson("GET", "probe", "", {}); }, "GET", "{}", "application/json",
       "Bearer"},
      {"auth string sends the bytes unchanged",
       [] { return ktl_api_sdk::ExecuteAuthJsonString("POST", "probe", "t", "{\"z\":1,\"a\":[]}"); }, "POST",
       "{\"z\":1,\"a\":[]}", "application/json", "Bearer t"},
      {"auth string with no bytes sends an empty body",
       [] { return ktl_api_sdk::ExecuteAuthJsonString("DELETE", "probe", "t", ""); }, "DELETE", "",
       "application/json", "Bearer t"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Service().ClearRequests();
    Service().Script("*", "probe", Answer::Text(200, "ok"));
    ApiResult r = row.call();
    EXPECT_EQ(r.StatusCode, 200);
    auto req = OnlyRequest(row.method, "probe");
    EXPECT_EQ(req.Body, row.body);
    auto ct = req.Header("Content-Type");
    EXPECT_EQ(ct.has_value(), row.contentType.has_value());
    if (ct && row.contentType) {
      EXPECT_EQ(*ct, *row.contentType);
    }
    auto auth = req.Header("Authorization");
    EXPECT_EQ(auth.has_value(), row.authorization.has_value());
    if (auth && row.authorization) {
      std::string value = *auth;
      while (!value.empty() && value.back() == ' ') value.pop_back();
      EXPECT_EQ(value, *row.authorization);
    }
  }
}

// The retry executors: a 401 leads to one refresh with the refresh token and
// one repeat with the new access token; the renewed pair is reported in every
// case where the refresh succeeded.
TEST_F(ExecutorTest, RefreshAndRetryOnce) {
  struct Row {
    std::string name;
    std::function<void(const SignedIn&)> arrange;
    int status;               // of the returned result
    bool reloaded;            // a renewed pair comes back
    size_t exchanges;         // requests the call made
  };
  std::vector<Row> rows = {
      {"access token valid: no refresh", [](const SignedIn&) {}, 200, false, 1},
      {"refresh cures the 401",
       [](const SignedIn& u) { Service().ExpireAccessToken(u.Tokens.AccessToken); }, 200, true, 3},
      {"refresh refused (spent refresh token): the first 401 comes back",
       [](const SignedIn& u) {
         Service().ExpireAccessToken(u.Tokens.AccessToken);
         Service().RevokeRefreshToken(u.Tokens.RefreshToken);
       },
       401, false, 2},
      {"refresh answered 400: the first 401 comes back",
       [](const SignedIn& u) {
         Service().ExpireAccessToken(u.Tokens.AccessToken);
         Service().Script("POST", "oauth/token", Answer::Json(400, {{"error", "invalid_request"}}));
       },
       401, false, 2},
      {"refresh cannot be reached: the first 401 comes back",
       [](const SignedIn& u) {
         Service().ExpireAccessToken(u.Tokens.AccessToken);
         Answer drop;
         drop.Kind = Answer::Mode::Drop;
         Service().Script("POST", "oauth/token", drop);
       },
       401, false, 2},
      {"repeat still refused: the second 401 comes back with the renewed pair",
       [](const SignedIn&) { Service().Script("GET", "account", Answer::Json(401, {{"error", "nope"}}, 2)); }, 401,
       true, 3},
      {"repeat fails with 404: mapped, and the renewed pair still comes back",
       [](const SignedIn& u) {
         Service().ExpireAccessToken(u.Tokens.AccessToken);
         auto a = Answer::Json(404, {{"error", "gone"}});
         a.OnlyAuthorized = true;
         Service().Script("GET", "account", a);
       },
       404, true, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool stringTwin : {false, true}) {
      SCOPED_TRACE(stringTwin ? "ExecuteAuthJsonStringRetry" : "ExecuteAuthJsonRetry");
      SignedIn u = NewUser("retry");
      Service().ClearScripts();
      Service().ClearRequests();
      row.arrange(u);
      ApiResult r = stringTwin ? ktl_api_sdk::ExecuteAuthJsonStringRetry("GET", "account", u.Tokens.AccessToken,
                                                                          u.Tokens.RefreshToken, "")
                               : ktl_api_sdk::ExecuteAuthJsonRetry("GET", "account", u.Tokens.AccessToken,
                                                                    u.Tokens.RefreshToken, {});
      EXPECT_EQ(r.StatusCode, row.status);
      EXPECT_EQ(r.AccessTokenReloaded, row.reloaded);
      EXPECT_EQ(r.NewAccessToken.has_value(), row.reloaded);
      auto requests = Service().Requests();
      ASSERT_EQ(requests.size(), row.exchanges);
      if (row.exchanges >= 2) {
        const auto& refresh = requests[1];
        EXPECT_EQ(refresh.Path, "oauth/token");
        EXPECT_EQ(refresh.FormValues("grant_type"), std::vector<std::string>{"refresh_token"});
        EXPECT_EQ(refresh.FormValues("refresh_token"), std::vector<std::string>{u.Tokens.RefreshToken});
        EXPECT_EQ(refresh.FormValues("client_id"), std::vector<std::string>{Service().ClientId()});
      }
      if (row.reloaded) {
        ASSERT_TRUE(r.NewAccessToken);
        EXPECT_NE(r.NewAccessToken->AccessToken, u.Tokens.AccessToken);
        EXPECT_EQ(requests[2].Header("Authorization").value_or(""), "Bearer " + r.NewAccessToken->AccessToken);
        EXPECT_TRUE(Service().RefreshTokenValid(r.NewAccessToken->RefreshToken));
        EXPECT_FALSE(Service().RefreshTokenValid(u.Tokens.RefreshToken));  // the old one is spent
      }
    }
  }
}

TEST_F(ExecutorTest, RefreshReplyThatDoesNotDecodeRepeatsWithAnEmptyToken) {
  Service().ExpireAccessToken(user.Tokens.AccessToken);
  Service().Script("POST", "oauth/token", Answer::Text(200, "not json"));
  ApiResult r = ktl_api_sdk::ExecuteAuthJsonRetry("GET", "account", user.Tokens.AccessToken, user.Tokens.RefreshToken, {});
  EXPECT_EQ(r.StatusCode, 401);
  EXPECT_TRUE(r.AccessTokenReloaded);
  ASSERT_TRUE(r.NewAccessToken);
  EXPECT_EQ(*r.NewAccessToken, ktl_api_sdk::response::AccessToken{});
  auto requests = Service().Requests();
  ASSERT_EQ(requests.size(), 3u);
  std::string auth = requests[2].Header("Authorization").value_or("");
  while (!auth.empty() && auth.back() == ' ') auth.pop_back();
  EXPECT_EQ(auth, "Bearer");
}

// Every way of not getting a complete reply is a transport failure: 503, the
// transport's text, no body. The four executors of a row run at the same time,
// so a row that waits for the time-out waits for it once; stalled answers are
// released when the row ends.
TEST_F(ExecutorTest, IncompleteRepliesAreTransportFailures) {
  // Broken connections must fail by themselves, well inside the bound; only
  // the two time-out rows rely on it, kept short for them.
  const auto brief = std::chrono::milliseconds(300);
  const std::string body(4000, 'x');
  struct Row {
    std::string name;
    Answer answer;
    std::chrono::milliseconds timeout;
  };
  auto make = [&](Answer::Mode mode, size_t cut, std::chrono::milliseconds delay) {
    Answer a = Answer::Text(200, body, 0);
    a.Kind = mode;
    a.CutAfter = cut;
    a.Delay = delay;
    return a;
  };
  std::vector<Row> rows = {
      {"connection dropped before any reply", make(Answer::Mode::Drop, 0, std::chrono::milliseconds(0)), kCallBound},
      {"connection broken in the middle of the body", make(Answer::Mode::Truncate, 100, std::chrono::milliseconds(0)),
       kCallBound},
      {"connection broken right after the headers", make(Answer::Mode::Truncate, 0, std::chrono::milliseconds(0)),
       kCallBound},
      {"time-out while reading the body", make(Answer::Mode::Stall, 100, std::chrono::milliseconds(0)), brief},
      {"time-out waiting for the reply", make(Answer::Mode::Reply, 0, std::chrono::seconds(20)), brief},
  };
  const std::vector<Exec> executors = {Exec::Form, Exec::Json, Exec::AuthJson, Exec::AuthJsonString};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ktl_api_sdk::SetTimeout(row.timeout);
    Service().ClearScripts();
    Service().Script("*", "probe", row.answer);
    std::vector<ApiResult> results(executors.size());
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < executors.size(); ++i)
      threads.emplace_back([&, i] { results[i] = Call(executors[i], "POST", "probe"); });
    for (auto& t : threads) t.join();
    std::string out = testing::internal::GetCapturedStdout();
    Service().ReleaseWaits();
    for (size_t i = 0; i < executors.size(); ++i) {
      SCOPED_TRACE(Name(executors[i]));
      const ApiResult& r = results[i];
      EXPECT_EQ(r.StatusCode, 503);
      EXPECT_FALSE(r.Error.empty());
      EXPECT_EQ(r.Response, "");
      EXPECT_NE(out.find("Ktl Server Error\n" + r.Error + "\n"), std::string::npos) << out;
    }
  }
}

TEST_F(ExecutorTest, ReplyBodiesOverTheCapAreTransportFailures) {
  ktl_api_sdk::SetMaxReplyBytes(1000);
  struct Row {
    size_t size;
    int status;
  };
  for (const auto& row : std::vector<Row>{{1000, 200}, {1001, 503}, {1 << 20, 503}}) {
    SCOPED_TRACE(row.size);
    Service().ClearScripts();
    Service().Script("GET", "probe", Answer::Text(200, std::string(row.size, 'b')));
    testing::internal::CaptureStdout();
    ApiResult r = ktl_api_sdk::ExecuteAuthJson("GET", "probe", "t", {});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.StatusCode, row.status);
    EXPECT_EQ(r.Response.size(), row.status == 200 ? row.size : 0u);
    if (row.status == 503) {
      EXPECT_EQ(r.Error, "reply body larger than 1000 bytes");
    }
  }
}

uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // nothing listens there any more
  return ntohs(addr.sin_port);
}

TEST_F(ExecutorTest, UnreachableServiceGives503WithTheTransportText) {
  ktl_api_sdk::Configure("https://127.0.0.1:" + std::to_string(ClosedPort()) + "/api/", "id", "secret");
  for (Exec e : {Exec::Form, Exec::Json, Exec::AuthJson, Exec::AuthJsonString}) {
    SCOPED_TRACE(Name(e));
    testing::internal::CaptureStdout();
    ApiResult r = Call(e, "GET", "keys/private_key");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.StatusCode, 503);
    EXPECT_NE(r.Error.find("onnect"), std::string::npos) << r.Error;
    EXPECT_EQ(r.Response, "");
    // The log line names the relative path, not the URL.
    EXPECT_NE(out.find("KTL API benchmark end with error for ::  GET keys/private_key "), std::string::npos) << out;
  }
}

TEST_F(ExecutorTest, CertificatesTheTrustStoreDoesNotVouchForAreRefused) {
  struct Row {
    std::string name;
    fake_service::Options::Certificate cert;
    bool trustTestCa;
  };
  std::vector<Row> rows = {
      {"self-signed server certificate", fake_service::Options::Certificate::SelfSigned, true},
      {"certificate for another host name", fake_service::Options::Certificate::WrongHost, true},
      {"test CA not added to the trust store", fake_service::Options::Certificate::Trusted, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake_service::Options options;
    options.Cert = row.cert;
    fake_service::FakeService other(options);
    ktl_api_sdk::Configure(other.BaseUrl(), other.ClientId(), other.ClientSecret());
    platform::SetDeploymentCaFile(row.trustTestCa ? other.CaFile() : "");
    testing::internal::CaptureStdout();
    ApiResult r = ktl_api_sdk::Execute("POST", "oauth/token", {{"grant_type", "password"}});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.StatusCode, 503);
    EXPECT_FALSE(r.Error.empty());
    EXPECT_TRUE(other.Requests().empty()) << "a request got through the refused connection";
  }
  // The same service with its CA trusted is accepted.
  fake_service::FakeService good;
  ktl_api_sdk::Configure(good.BaseUrl(), good.ClientId(), good.ClientSecret());
  platform::SetDeploymentCaFile(good.CaFile());
  EXPECT_EQ(ktl_api_sdk::Execute("POST", "oauth/token", {{"grant_type", "x"}}).StatusCode, 400);
}

TEST_F(ExecutorTest, RequestsThatCannotBeBuiltAreReportedNotSent) {
  for (std::string method : {"GET\r\nX-Evil: 1", "", "get"}) {
    SCOPED_TRACE(method);
    kestrelle_test::LogCapture log;
    testing::internal::CaptureStdout();
    ApiResult r = ktl_api_sdk::ExecuteJson(method, "probe", {});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.StatusCode, 503);
    EXPECT_FALSE(r.Error.empty());
    // Nothing was started: the log says so.
    EXPECT_FALSE(log.Contains(" started ")) << log.All();
    EXPECT_TRUE(log.Contains("KTL API benchmark end with error for ::")) << log.All();
    EXPECT_EQ(log.All().find("X-Evil: 1\n"), std::string::npos) << "the method's line break reached the log";
  }
  EXPECT_TRUE(Service().Requests().empty());
  // A base URL that is not https is refused before anything is sent.
  ktl_api_sdk::Configure("http://127.0.0.1:" + std::to_string(Service().Port()) + "/", "id", "secret");
  testing::internal::CaptureStdout();
  ApiResult r = ktl_api_sdk::Execute("POST", "oauth/token", {{"password", "p"}});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.StatusCode, 503);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_TRUE(Service().Requests().empty());
}

// Calls that meet a 401 with the same refresh token at the same moment share
// one refresh: every call succeeds with the renewed pair, and the service sees
// one refresh (it rotates refresh tokens, so a second one would fail).
TEST_F(ExecutorTest, ConcurrentCallsMeetingA401ShareOneRefresh) {
  for (int threadCount : {2, 8}) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::to_string(threadCount) + " threads, round " + std::to_string(round));
      SignedIn u = NewUser("together");
      Service().ExpireAccessToken(A(u));
      Service().ClearRequests();
      std::vector<ApiResult> results(static_cast<size_t>(threadCount));
      std::atomic<int> ready{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < threadCount; ++i)
        threads.emplace_back([&, i] {
          ++ready;
          while (ready.load() < threadCount) std::this_thread::yield();
          results[static_cast<size_t>(i)] = i % 2 ? ktl_api_sdk::ExecuteAuthJsonRetry("GET", "account", A(u), R(u), {})
                                                  : ktl_api_sdk::ExecuteAuthJsonStringRetry("GET", "account", A(u),
                                                                                            R(u), "");
        });
      for (auto& t : threads) t.join();
      EXPECT_EQ(Service().RequestsTo("POST", "oauth/token").size(), 1u);
      for (const auto& r : results) {
        EXPECT_EQ(r.StatusCode, 200);
        EXPECT_TRUE(r.AccessTokenReloaded);
        ASSERT_TRUE(r.NewAccessToken);
        EXPECT_EQ(r.NewAccessToken->AccessToken, results[0].NewAccessToken->AccessToken);
        EXPECT_TRUE(Service().RefreshTokenValid(r.NewAccessToken->RefreshToken));
      }
    }
  }
}

// A call that meets its 401 just after another call refreshed with the same
// token takes that refresh's pair instead of spending the token again.
TEST_F(ExecutorTest, ALate401WithTheSameRefreshTokenTakesTheRenewedPair) {
  Service().ExpireAccessToken(A(user));
  ApiResult first = ktl_api_sdk::ExecuteAuthJsonRetry("GET", "account", A(user), R(user), {});
  ApiResult late = ktl_api_sdk::ExecuteAuthJsonRetry("GET", "account", A(user), R(user), {});
  ASSERT_TRUE(first.NewAccessToken && late.NewAccessToken);
  EXPECT_EQ(late.StatusCode, 200);
  EXPECT_EQ(late.NewAccessToken->RefreshToken, first.NewAccessToken->RefreshToken);
  EXPECT_EQ(Service().RequestsTo("POST", "oauth/token").size(), 1u);
}

// What is remembered of a refresh never hands a call a pair the service has
// already spent or a pair the call itself just failed with: storing either
// would sign the user out.
TEST_F(ExecutorTest, ARememberedRefreshNeverHandsBackAStalePair) {
  struct Row {
    std::string name;
    // Arranges the refreshes before the late call; answers the late call's
    // tokens.
    std::function<fake_service::TokenPair(const SignedIn&)> before;
    int status;        // of the late call
    size_t refreshes;  // the service saw in all
  };
  std::vector<Row> rows = {
      {"the renewed pair was refreshed in turn: a late call with the first token takes the newest pair",
       [](const SignedIn& u) {
         Service().ExpireAccessToken(A(u));
         ApiResult first = ktl_api_sdk::ExecuteAuthJsonRetry("GET", "account", A(u), R(u), {});
         EXPECT_TRUE(first.NewAccessToken);
         if (!first.NewAccessToken) return u.Tokens;
         Service().ExpireAccessToken(first.NewAccessToken->AccessToken);
         ApiResult second = ktl_api_sdk::ExecuteAuthJsonRetry("GET", "account", first.NewAccessToken->AccessToken,
                                                              first.NewAccessToken->RefreshToken, {});
         EXPECT_TRUE(second.NewAccessToken);
         return u.Tokens;
       },
       200, 2},
      {"a service that keeps the refresh token: a call already holding the renewed pair refreshes for real",
       [](const SignedIn& u) {
         Service().ExpireAccessToken(A(u));
         auto same = Answer::Json(200, {{"access_token", "renewed-but-refused"},
                                        {"token_type", "Bearer"},
                                        {"expires_in", 7200},
                                        {"refresh_token", R(u)},
                                        {"created_at", 1}});
         Service().Script("POST", "oauth/token", same);
         ApiResult first = ktl_api_sdk::ExecuteAuthJsonRetry("GET", "account", A(u), R(u), {});
         EXPECT_EQ(first.StatusCode, 401);
         return fake_service::TokenPair{"renewed-but-refused", R(u)};
       },
       200, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SignedIn u = NewUser("stale");
    Service().ClearScripts();
    Service().ClearRequests();
    fake_service::TokenPair late = row.before(u);
    ApiResult r = ktl_api_sdk::ExecuteAuthJsonRetry("GET", "account", late.AccessToken, late.RefreshToken, {});
    EXPECT_EQ(r.StatusCode, row.status);
    ASSERT_TRUE(r.NewAccessToken);
    EXPECT_TRUE(Service().RefreshTokenValid(r.NewAccessToken->RefreshToken)) << "a spent refresh token was handed back";
    EXPECT_TRUE(Service().AccessTokenValid(r.NewAccessToken->AccessToken)) << "a refused access token was handed back";
    EXPECT_EQ(Service().RequestsTo("POST", "oauth/token").size(), row.refreshes);
  }
}

// A refresh that fails is shared too: every waiting call gets its own first
// 401 back, and a later call may try again.
TEST_F(ExecutorTest, AFailedSharedRefreshLeavesEveryCallWithItsFirst401) {
  constexpr int kThreads = 4;
  Service().ExpireAccessToken(A(user));
  auto slow = Answer::Json(400, {{"error", "invalid_request"}});
  slow.Delay = std::chrono::milliseconds(200);  // lets the other calls meet their 401 meanwhile
  Service().Script("POST", "oauth/token", slow);
  std::vector<ApiResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back(
        [&, i] { results[i] = ktl_api_sdk::ExecuteAuthJsonRetry("GET", "account", A(user), R(user), {}); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.StatusCode, 401);
    EXPECT_FALSE(r.AccessTokenReloaded);
  }
  EXPECT_GE(Service().RequestsTo("POST", "oauth/token").size(), 1u);
  // The token was not spent: the next call refreshes for real.
  ApiResult again = ktl_api_sdk::ExecuteAuthJsonRetry("GET", "account", A(user), R(user), {});
  EXPECT_EQ(again.StatusCode, 200);
  EXPECT_TRUE(again.AccessTokenReloaded);
}

// Calls ride on one kept connection, but only GETs: every other method takes
// a new connection, so that it can never be sent twice.
TEST_F(ExecutorTest, OnlyGetsRideOnKeptConnections) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ktl_api_sdk::ExecuteAuthJson("GET", "account", A(user), {}).StatusCode, 200);
  EXPECT_EQ(ktl_api_sdk::Execute("POST", "oauth/token", {{"grant_type", "x"}}).StatusCode, 400);
  EXPECT_EQ(ktl_api_sdk::ExecuteAuthJson("PUT", "account", A(user), {{"first_name", "K"}}).StatusCode, 200);
  EXPECT_EQ(ktl_api_sdk::ExecuteAuthJsonString("DELETE", "keys/1", A(user), "").StatusCode, 404);
  EXPECT_EQ(ktl_api_sdk::ExecuteAuthJson("GET", "account", A(user), {}).StatusCode, 200);
  auto requests = Service().Requests();
  ASSERT_EQ(requests.size(), 7u);
  std::set<uint16_t> ports;
  for (const auto& r : requests) ports.insert(r.ClientPort);
  EXPECT_EQ(requests[1].ClientPort, requests[0].ClientPort);
  EXPECT_EQ(requests[2].ClientPort, requests[0].ClientPort);
  EXPECT_EQ(ports.size(), 4u) << "the POST, PUT and DELETE each on a new connection, the GETs on one";
  for (size_t i : {3, 4, 5})
    for (size_t j = 0; j < requests.size(); ++j)
      if (j != i) {
        EXPECT_NE(requests[i].ClientPort, requests[j].ClientPort) << i << " shares with " << j;
      }

  // A settings change closes the kept connections: the next call connects anew.
  platform::SetDeploymentCaFile(Service().CaFile());
  EXPECT_EQ(ktl_api_sdk::ExecuteAuthJson("GET", "account", A(user), {}).StatusCode, 200);
  EXPECT_EQ(ports.count(Service().Requests().back().ClientPort), 0u);
}

// The one resend there is: a GET whose kept connection closes before any byte
// of the reply goes once more on a new connection. A PUT is never resent.
TEST_F(ExecutorTest, OnlyAGetIsSentAgainWhenItsKeptConnectionCloses) {
  struct Row {
    std::string method;
    int times;  // how many requests are dropped; 0 for every one
    int status;
    size_t sent;
  };
  // Dropped on the new connection as well: no third send.
  for (const auto& row : std::vector<Row>{{"GET", 1, 200, 2}, {"GET", 0, 503, 2}, {"PUT", 1, 503, 1}}) {
    SCOPED_TRACE(row.method + " " + std::to_string(row.times));
    EXPECT_EQ(ktl_api_sdk::ExecuteAuthJson("GET", "account", A(user), {}).StatusCode, 200);  // a kept connection
    Service().ClearRequests();
    Answer drop;
    drop.Kind = Answer::Mode::Drop;
    drop.Times = row.times;
    Service().Script(row.method, "account", drop);
    testing::internal::CaptureStdout();
    ApiResult r = ktl_api_sdk::ExecuteAuthJson(row.method, "account", A(user), {});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.StatusCode, row.status);
    EXPECT_EQ(Service().RequestsTo(row.method, "account").size(), row.sent);
    Service().ClearScripts();
  }
}

// A kept handle starts each call from the library's defaults and gets every
// option again: a redirect is answered to the caller, never followed (to
// another path of the service or to plain HTTP), on the handle and the
// connection of an earlier call as on a new one.
TEST_F(ExecutorTest, NoRedirectIsFollowedOnAKeptHandle) {
  const std::string elsewhere = ktl_api_sdk::CurrentSettings().APIBaseUrl + "elsewhere";
  const std::string plain = "http://127.0.0.1:" + std::to_string(Service().Port()) + "/elsewhere";
  for (const std::string& target : {elsewhere, plain}) {
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method + " to " + target);
      ASSERT_EQ(ktl_api_sdk::ExecuteAuthJson("GET", "account", A(user), {}).StatusCode, 200);  // a kept handle
      Service().ClearRequests();
      Answer moved = Answer::Text(302, "");
      moved.Location = target;
      Service().Script(method, "moved", moved);
      testing::internal::CaptureStdout();
      ApiResult r = ktl_api_sdk::ExecuteAuthJson(method, "moved", A(user), {});
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(r.StatusCode, 302) << r.Error;
      EXPECT_TRUE(Service().RequestsTo("*", "elsewhere").empty()) << "the redirect was followed";
      EXPECT_EQ(Service().Requests().size(), 1u);
      Service().ClearScripts();
    }
  }
}

// Each call's kept connection is closed by the service under its request:
// each is sent again on a new connection, however many times that happened
// on the same handle before (libcurl counts those resends on the handle and,
// unreset, gives up at once after five: "Connection died, tried 5 times").
TEST_F(ExecutorTest, EveryCallWhoseKeptConnectionDiesIsSentAgain) {
  ASSERT_EQ(ktl_api_sdk::ExecuteAuthJson("GET", "account", A(user), {}).StatusCode, 200);  // a kept connection
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    Answer drop;
    drop.Kind = Answer::Mode::Drop;
    Service().Script("GET", "account", drop);
    testing::internal::CaptureStdout();
    ApiResult r = ktl_api_sdk::ExecuteAuthJson("GET", "account", A(user), {});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.StatusCode, 200) << r.Error;
  }
}

// A service that closes idle connections after 1 s, and calls spaced below
// and above that on several threads: a call that meets a connection the
// service closed (before libcurl sees it is gone, or while its request goes
// out) is sent again on a new one, however often that happened on the same
// handle before. No call may fail for it.
TEST_F(ExecutorTest, NoCallFailsBecauseTheServiceClosedAnIdleConnection) {
  fake_service::Options options;
  options.KeepAlive = true;
  options.KeepAliveTimeout = std::chrono::seconds(1);
  fake_service::FakeService closing(options);
  ktl_api_sdk::Configure(closing.BaseUrl(), closing.ClientId(), closing.ClientSecret());
  platform::SetDeploymentCaFile(closing.CaFile());
  const auto tokens = closing.IssueTokens(closing.AddUser("idle@example.org", "pw-idle-Secret!"));

  constexpr int kThreads = 5;
  constexpr int kCallsEach = 20;
  // Gaps from 0.6 s to 1.4 s: reuses before, at and after the service's limit.
  const std::vector<int> gapsMs = {600, 1400, 950, 1050, 1000, 800, 1200, 990, 1010, 1100};
  std::atomic<int> failed{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  testing::internal::CaptureStdout();  // the trace of failed calls
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gapsMs[(t * 3 + i) % gapsMs.size()]));
        ApiResult r = ktl_api_sdk::ExecuteAuthJson("GET", "account", tokens.AccessToken, {});
        if (r.StatusCode != 200) {
          ++failed;
          std::lock_guard lock(mu);
          failures.push_back(std::to_string(r.StatusCode) + " " + r.Error);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(failed.load(), 0) << "of " << kThreads * kCallsEach
                              << ", first: " << (failures.empty() ? "" : failures[0]);
  closing.Stop();
  UseSharedService();
}

TEST_F(ExecutorTest, AnExtraCaFileThatCannotBeReadTrustsOnlyTheSystemStore) {
  kestrelle_test::TempDir dir("extra-ca");
  for (const std::string& file : {(dir / "missing.pem").string(), dir.WriteFile("junk.pem", "not a certificate").string()}) {
    SCOPED_TRACE(file);
    kestrelle_test::LogCapture log;
    platform::SetDeploymentCaFile(file);
    testing::internal::CaptureStdout();
    ApiResult r = ktl_api_sdk::Execute("POST", "oauth/token", {{"grant_type", "x"}});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.StatusCode, 503);
    EXPECT_TRUE(log.Contains("extra CA file cannot be read")) << log.All();
  }
  EXPECT_TRUE(Service().Requests().empty());
}

}  // namespace
}  // namespace sdk_test
