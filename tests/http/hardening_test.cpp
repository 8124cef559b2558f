// The server against hostile and clumsy clients: pages of other sites,
// smuggled requests, bodies past their cap, malformed heads, slow and idle
// connections, many keep-alive clients, and more connections than it keeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conf/config.h"
#include "framework/http_context.h"
#include "framework/http_server.h"
#include "framework/session.h"
#include "http/http_fixture.h"
#include "http/test_routes.h"
#include "rest_api_auth/rest_api_auth.h"
#include "websocket_service/websocket_service.h"

namespace {

using kestrelle_test::HttpReply;
using kestrelle_test::HttpRequestSpec;
using kestrelle_test::RawConnection;
using kestrelle_test::StatusOf;
using kestrelle_test::TestServer;
using namespace std::chrono_literals;

std::string Head(const std::string& method, const std::string& target, const std::string& host,
                 const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

// Whether an answer announces that the server closes the connection.
bool AnnouncesClose(std::string answer) {
  for (auto& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer.find("\r\nconnection: close\r\n") != std::string::npos;
}

std::string SignatureQuery() {
  const std::string app_id = conf::Config.RestApi.ClientId;
  return "appid=" + app_id + "&signature=" +
         framework::QueryEscape(rest_api_auth::Signature(app_id, conf::Config.RestApi.ClientSecret));
}

// A page of another site can make the browser send a form here without any
// preflight; the browser names the page's origin, and its site relation on
// newer browsers. Neither reaches a filter.
TEST(ForeignPages, AreRefusedBeforeAnyFilterRuns) {
  TestServer& server = TestServer::Get();
  const std::string own = server.Origin();
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", {}, 204},  // a local tool: no browser headers at all
      {"POST", {{"Origin", own}}, 204},
      {"POST", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 204},
      {"POST", {{"Sec-Fetch-Site", "none"}}, 204},
      {"POST", {{"Origin", "http://localhost:" + port}}, 204},
      {"POST", {{"Origin", "http://evil.example"}}, 403},
      {"POST", {{"Origin", "http://evil.example:" + port}}, 403},
      {"POST", {{"Origin", "null"}}, 403},
      {"POST", {{"Origin", "http://127.0.0.1:" + port + ".evil.example"}}, 403},
      {"POST", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"POST", {{"Origin", own}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"PUT", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"DELETE", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"GET", {{"Sec-Fetch-Site", "cross-site"}}, 204},  // a link from elsewhere opens the page
      {"GET", {{"Origin", "http://evil.example"}}, 403},
  };
  for (const auto& c : cases) {
    HttpRequestSpec spec;
    spec.method = c.method;
    // Correctly signed: only the page's origin can make it fail.
    spec.path = "/api/oauth/token?" + SignatureQuery();
    spec.headers = c.headers;
    auto reply = server.Probe(spec);
    std::string described = c.method;
    for (const auto& [k, v] : c.headers) described += " " + k + ": " + v;
    EXPECT_EQ(reply.status, c.status) << described;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "Forbidden") << described;
    }
  }
}

// The refusal comes before every kind of route: static files, the page,
// the websocket upgrade, a preflight, downloads, unknown paths.
TEST(ForeignPages, AreRefusedOnEveryKindOfRoute) {
  TestServer& server = TestServer::Get();
  const std::vector<std::pair<std::string, std::string>> upgrade = {
      {"Upgrade", "websocket"}, {"Connection", "Upgrade"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}};
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {"GET", "/static/assets/app.css", {}},
      {"GET", "/", {}},
      {"GET", "/websocket", upgrade},
      {"OPTIONS", "/api/keys", {{"Access-Control-Request-Method", "GET"}}},
      {"GET", "/attachment/download/1", {}},
      {"GET", "/no/such/route", {}},
  };
  for (const auto& c : cases) {
    for (const auto& foreign : std::vector<std::pair<std::string, std::string>>{
             {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}) {
      // Browsers send no site relation that could refuse a GET.
      if (foreign.first == "Sec-Fetch-Site" && c.method == "GET") continue;
      HttpRequestSpec spec;
      spec.method = c.method;
      spec.path = c.path;
      spec.headers = c.headers;
      spec.headers.push_back(foreign);
      spec.timeout_seconds = 60;
      auto reply = server.Send(spec);
      EXPECT_EQ(reply.status, 403) << c.method << " " << c.path << " " << foreign.first << ": " << foreign.second;
      EXPECT_EQ(reply.body, "Forbidden") << c.method << " " << c.path;
    }
  }
  EXPECT_TRUE(websocket_service::SubscriberNames().empty()) << "a foreign page's socket joined";
}

// Requests whose head leaves room for two readings of it.
TEST(Protocol, AmbiguousHeadsAreRefusedAndTheConnectionClosed) {
  TestServer& server = TestServer::Get();
  const std::string host = server.HostHeader();
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string name, request;
    int status;
  };
  const std::vector<Case> cases = {
      {"two Host headers", "GET / HTTP/1.1\r\nHost: " + host + "\r\nHost: evil.example\r\n\r\n", 400},
      {"two Host headers, same value", "GET / HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host + "\r\n\r\n", 400},
      {"absolute form naming another authority", Head("GET", "http://evil.example/", host), 403},
      {"absolute form naming our port on another name", Head("GET", "http://evil.example:" + port + "/", host), 403},
      {"Content-Length not a number", Head("POST", "/test/body_size", host, "Content-Length: abc\r\n"), 400},
      {"Content-Length negative", Head("POST", "/test/body_size", host, "Content-Length: -1\r\n"), 400},
      {"Content-Length with a sign", Head("POST", "/test/body_size", host, "Content-Length: +3\r\n") + "abc", 400},
      {"Content-Length twice", Head("POST", "/test/body_size", host, "Content-Length: 3\r\nContent-Length: 3\r\n") + "abc", 400},
      {"Content-Length beside chunked",
       Head("POST", "/test/body_size", host, "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n", 400},
      {"a coding other than chunked", Head("POST", "/test/body_size", host, "Transfer-Encoding: gzip, chunked\r\n"),
       400},
      {"a request line Poco cannot read", "GET\r\nHost: " + host + "\r\n\r\n", 400},
      // A blank before the colon: no Content-Length to some readers, one to
      // others, to whom its body may be a request of its own.
      {"a blank before a field's colon",
       "POST /test/body_size HTTP/1.1\r\nHost: " + host + "\r\nContent-Length : 3\r\n\r\nabc", 400},
      {"a tab before a field's colon",
       "POST /test/body_size HTTP/1.1\r\nHost: " + host + "\r\nContent-Length\t: 3\r\n\r\nabc", 400},
      // Chunked framing read one way by us and another by a peer in between.
      {"a chunk size of nine hex digits",
       Head("POST", "/test/body_size", host, "Transfer-Encoding: chunked\r\n") + "000000003\r\nabc\r\n0\r\n\r\n",
       400},
      {"a chunk size past 32 bits",
       Head("POST", "/test/body_size", host, "Transfer-Encoding: chunked\r\n") + "100000003\r\nabc\r\n0\r\n\r\n",
       400},
      {"trailer fields after the last chunk",
       Head("POST", "/test/body_size", host, "Transfer-Encoding: chunked\r\n") +
           "3\r\nabc\r\n0\r\nX-Trailer: a\r\n\r\n",
       400},
      {"a chunk line ended by LF alone",
       Head("POST", "/test/body_size", host, "Transfer-Encoding: chunked\r\n") + "3\nabc\r\n0\r\n\r\n", 400},
      {"chunk data longer than its size",
       Head("POST", "/test/body_size", host, "Transfer-Encoding: chunked\r\n") + "3\r\nabcd\r\n0\r\n\r\n", 400},
      {"a chunk size followed by more than an extension",
       Head("POST", "/test/body_size", host, "Transfer-Encoding: chunked\r\n") + "3 0\r\nabc\r\n0\r\n\r\n", 400},
      {"a chunk without a size",
       Head("POST", "/test/body_size", host, "Transfer-Encoding: chunked\r\n") + ";x\r\nabc\r\n0\r\n\r\n", 400},
      // Poco joins a line that starts with a blank to the field before it
      // (here Host), skips a line without a colon and decodes encoded words
      // in values: a length or coding others read would be none to us, or
      // the other way round.
      {"a length folded into the field before",
       Head("POST", "/test/body_size", host, " Content-Length: 3\r\n") + "abc", 400},
      {"a blank line start before the first field",
       "POST /test/body_size HTTP/1.1\r\n Content-Length: 3\r\nHost: " + host + "\r\n\r\nabc", 400},
      {"a folded coding", Head("POST", "/test/body_size", host, "Transfer-Encoding:\r\n chunked\r\n") + "0\r\n\r\n",
       400},
      {"a field line without a colon", Head("POST", "/test/body_size", host, "Content-Length 3\r\n") + "abc", 400},
      {"a length as an encoded word",
       Head("POST", "/test/body_size", host, "Content-Length: =?us-ascii?q?3?=\r\n") + "abc", 400},
      {"a coding as an encoded word",
       Head("POST", "/test/body_size", host, "Transfer-Encoding: =?utf-8?q?chunked?=\r\n") + "0\r\n\r\n", 400},
      {"a NUL in a value",
       Head("POST", "/test/body_size", host, std::string("X-A: a") + '\0' + "b\r\nContent-Length: 3\r\n") + "abc", 400},
      // Refused requests whose line names no version, or one we do not
      // speak, still get an HTTP/1.1 status line.
      {"a request line without a version",
       "POST /test/body_size\r\nHost: " + host + "\r\nContent-Length: -1\r\n\r\n", 400},
      {"a request line with an unknown version",
       "POST /test/body_size HTTP/9.9\r\nHost: " + host + "\r\nContent-Length: -1\r\n\r\n", 400},
  };
  // A handler that streams its body reads the same framing the same way.
  const auto streamed = [](auto list) {
    const std::string whole = "/test/body_size", piecewise = "/test/body_stream";
    for (size_t i = 0, n = list.size(); i < n; ++i) {
      const size_t at = list[i].request.find(whole);
      if (at == std::string::npos) continue;
      auto copy = list[i];
      copy.name += " (streamed)";
      copy.request.replace(at, whole.size(), piecewise);
      list.push_back(copy);
    }
    return list;
  };
  for (const auto& c : streamed(cases)) {
    RawConnection conn(server.Port());
    ASSERT_TRUE(conn.Connected());
    // A second, well-formed request follows in the same write: it must not
    // be answered on a connection whose framing is in doubt.
    ASSERT_TRUE(conn.Send(c.request + Head("GET", "/", host)));
    bool closed = false;
    const std::string answers = conn.ReadUntilClosed(60s, &closed);
    EXPECT_EQ(StatusOf(answers), c.status) << c.name << ": " << answers.substr(0, 200);
    EXPECT_TRUE(closed) << c.name << ": the connection stayed open";
    EXPECT_EQ(answers.find("HTTP/1.1", 8), std::string::npos) << c.name << ": a second answer came";
  }
  // Sound framing in its allowed forms keeps the connection for the
  // request behind it.
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Sound {
    std::string name, request;
    int body_size;
  };
  const std::vector<Sound> sound = {
      {"extensions, upper-case hex, several chunks",
       Head("POST", "/test/body_size", host, chunked) + "3;name=value\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", 13},
      {"blanks around an extension, one on the last chunk",
       Head("POST", "/test/body_size", host, chunked) + "3 ; name = \"v;w\"\r\nabc\r\n0;x\r\n\r\n", 3},
      {"a coding in capitals after a tab",
       Head("POST", "/test/body_size", host, "Transfer-Encoding:\tChunked \r\n") + "3\r\nabc\r\n0\r\n\r\n", 3},
      {"a length with leading zeros and blanks",
       Head("POST", "/test/body_size", host, "Content-Length:  003 \r\n") + "abc", 3},
      {"line ends of LF alone in the head",
       "POST /test/body_size HTTP/1.1\nHost: " + host + "\nX-Name: \xc3\xa9t\xc3\xa9\nContent-Length: 3\n\nabc", 3},
  };
  for (const auto& c : streamed(sound)) {
    RawConnection conn(server.Port());
    ASSERT_TRUE(conn.Send(c.request + Head("GET", "/static/assets/app.css", host)));
    const std::string first = conn.ReadAnswer(60s);
    EXPECT_EQ(StatusOf(first), 200) << c.name << ": " << first.substr(0, 200);
    EXPECT_EQ(first.substr(first.rfind("\r\n\r\n") + 4), std::to_string(c.body_size)) << c.name << ": the body read";
    EXPECT_EQ(StatusOf(conn.ReadAnswer(60s)), 200) << c.name << ": the request sent behind it";
  }
  // The absolute form naming us is served like the origin form.
  RawConnection ok(server.Port());
  ASSERT_TRUE(ok.Send(Head("GET", "http://" + host + "/static/assets/app.css", host)));
  EXPECT_EQ(StatusOf(ok.ReadAnswer(60s)), 200);
}

// An answer that did not read its request's body must not leave the body to
// be read as the next request.
TEST(Protocol, AnUnreadBodyIsNeverReadAsTheNextRequest) {
  TestServer& server = TestServer::Get();
  const std::string host = server.HostHeader();
  const std::string smuggled = Head("GET", "/static/assets/app.css", host);
  struct Case {
    std::string name, head;
    int status;
  };
  const std::vector<Case> cases = {
      {"refused by the Host check", "POST / HTTP/1.1\r\nHost: evil.example\r\n", 403},
      {"refused by the bearer filter", "POST /api/keys HTTP/1.1\r\nHost: " + host + "\r\n", 401},
      {"a method the route does not take", "PUT / HTTP/1.1\r\nHost: " + host + "\r\n", 405},
  };
  for (const auto& c : cases) {
    RawConnection conn(server.Port());
    ASSERT_TRUE(conn.Send(c.head + "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled));
    bool closed = false;
    const std::string answers = conn.ReadUntilClosed(60s, &closed);
    EXPECT_EQ(StatusOf(answers), c.status) << c.name;
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(answers.find("HTTP/1.1 200"), std::string::npos) << c.name << ": the body was served as a request";
  }
  // A body the request did read keeps the connection for the next one.
  RawConnection conn(server.Port());
  const std::string body = "abc";
  ASSERT_TRUE(conn.Send(Head("POST", "/test/body_size", host, "Content-Length: 3\r\n") + body +
                        Head("GET", "/static/assets/app.css", host)));
  const std::string first = conn.ReadAnswer(60s);
  EXPECT_EQ(StatusOf(first), 200);
  EXPECT_EQ(first.substr(first.size() - 1), "3");
  EXPECT_EQ(StatusOf(conn.ReadAnswer(60s)), 200) << "the request sent behind it";
}

TEST(Bodies, AreReadUpToTheirRoutesCapAndNoFurther) {
  TestServer& server = TestServer::Get();
  const size_t mib = 1024 * 1024;
  struct Case {
    std::string name, path;
    size_t size;
    bool chunked;
    int status;
  };
  const std::vector<Case> cases = {
      {"at the default cap", "/test/body_size", mib, false, 200},
      {"one byte past it", "/test/body_size", mib + 1, false, 413},
      {"chunked, at the cap", "/test/body_size", mib, true, 200},
      {"chunked, past it", "/test/body_size", 2 * mib, true, 413},
      {"a route that takes files", "/test/upload", 3 * mib, false, 200},
      {"past that route's cap", "/test/upload", kestrelle_test::kTestUploadLimit + 1, false, 413},
      {"streamed, at the default cap", "/test/body_stream", mib, false, 200},
      {"streamed, one byte past it", "/test/body_stream", mib + 1, false, 413},
      {"streamed chunked, at the cap", "/test/body_stream", mib, true, 200},
      {"streamed chunked, past it", "/test/body_stream", 2 * mib, true, 413},
      {"streamed, a route that takes files", "/test/upload_stream", 3 * mib, true, 200},
      {"streamed chunked, past that route's cap", "/test/upload_stream", kestrelle_test::kTestUploadLimit + 1, true,
       413},
      {"a signed route reading its form", "/api/oauth/token", 2 * mib, false, 413},
  };
  for (const auto& c : cases) {
    RawConnection conn(server.Port());
    std::string head = Head("POST", c.path, server.HostHeader(),
                            std::string("Content-Type: application/x-www-form-urlencoded\r\n") +
                                (c.chunked ? "Transfer-Encoding: chunked\r\n"
                                           : "Content-Length: " + std::to_string(c.size) + "\r\n"));
    std::string body;
    if (c.chunked) {
      for (size_t sent = 0; sent < c.size; sent += 64 * 1024) {
        const size_t n = std::min<size_t>(64 * 1024, c.size - sent);
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        body += size_line + std::string(n, 'x') + "\r\n";
      }
      body += "0\r\n\r\n";
    } else {
      body.assign(c.size, 'x');
    }
    // The server may stop reading early; the writer must not hang the test.
    std::thread writer([&] { conn.Send(head + body); });
    const std::string answer = conn.ReadAnswer(60s);
    ::shutdown(conn.Fd(), SHUT_RDWR);
    writer.join();
    EXPECT_EQ(StatusOf(answer), c.status) << c.name << ": " << answer.substr(0, 120);
    if (c.status == 200) {
      EXPECT_EQ(answer.substr(answer.rfind("\r\n\r\n") + 4), std::to_string(c.size)) << c.name;
    } else {
      EXPECT_TRUE(AnnouncesClose(answer)) << c.name;
    }
  }
}

// A signed route whose query already refuses it answers at once: the body
// it announced is never waited for (a client that drips it would hold a
// body wait all the while).
TEST(Bodies, ASignedRouteRefusedByItsQueryIsAnsweredBeforeItsBody) {
  TestServer& server = TestServer::Get();
  const std::string app_id = conf::Config.RestApi.ClientId;
  struct Case {
    std::string query, text;
  };
  const std::vector<Case> cases = {
      {"appid=" + app_id + "&signature=wrong", "auth failed"},
      {"appid=" + std::string(64, 'c') + "&signature=wrong", "not exist this appid"},
  };
  for (const auto& c : cases) {
    RawConnection conn(server.Port());
    // The head only; the 100 bytes of form it announces never come.
    ASSERT_TRUE(conn.Send(Head("POST", "/api/oauth/token?" + c.query, server.HostHeader(),
                               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n")));
    const std::string answer = conn.ReadAnswer(60s);
    EXPECT_EQ(StatusOf(answer), 403) << c.query << ": " << answer.substr(0, 120);
    EXPECT_EQ(answer.substr(answer.rfind("\r\n\r\n") + 4), c.text) << c.query;
  }
}

TEST(Heads, PastTheirSizeAnswer431AndClose) {
  TestServer& server = TestServer::Get();
  RawConnection conn(server.Port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: " + server.HostHeader() + "\r\nX-Big: " + std::string(40000, 'a') +
                        "\r\n\r\n"));
  bool closed = false;
  const std::string answer = conn.ReadUntilClosed(60s, &closed);
  EXPECT_EQ(StatusOf(answer), 431);
  EXPECT_TRUE(closed);
}

TEST(KeepAlive, SeveralRequestsInOneWriteAreAnsweredInOrder) {
  TestServer& server = TestServer::Get();
  RawConnection conn(server.Port());
  const std::string host = server.HostHeader();
  ASSERT_TRUE(conn.Send(Head("GET", "/static/assets/app.css", host) + Head("GET", "/no/such/page", host) +
                        Head("GET", "/static/assets/app.css", host)));
  EXPECT_EQ(StatusOf(conn.ReadAnswer(60s)), 200);
  EXPECT_EQ(StatusOf(conn.ReadAnswer(60s)), 404);
  EXPECT_EQ(StatusOf(conn.ReadAnswer(60s)), 200);
}

// Every request past the static files runs in a web session, whose cookie
// the first answer sets; a known cookie is kept.
TEST(Sessions, StartOnEveryRequestPastTheStaticFiles) {
  TestServer& server = TestServer::Get();
  auto has_cookie = [](const HttpReply& r) {
    for (const auto& c : r.cookies) {
      if (c.rfind("begoosessionID=", 0) == 0) return true;
    }
    return false;
  };
  auto api = server.Get("/api/oauth2/urls");
  EXPECT_TRUE(has_cookie(api)) << "an open route";
  EXPECT_TRUE(has_cookie(server.Get("/no/such/page"))) << "an unknown path";
  EXPECT_TRUE(has_cookie(server.Get("/api/keys"))) << "a refused request";
  EXPECT_FALSE(has_cookie(server.Get("/static/assets/app.css"))) << "a static file";
  std::string cookie;
  for (const auto& c : api.cookies) {
    if (c.rfind("begoosessionID=", 0) == 0) cookie = c.substr(0, c.find(';'));
  }
  EXPECT_FALSE(has_cookie(server.Get("/api/oauth2/urls", {{"Cookie", cookie}}))) << "a known session";
}

// A flood of requests without a cookie makes as many sessions: the signed-in
// user's session (its token, the passphrase it caches) is not the one that
// makes room for them.
TEST(Sessions, ASignedInSessionOutlivesAFloodOfRequestsWithoutCookie) {
  TestServer& server = TestServer::Get();
  server.RemoveAllTokens();
  const std::string token(64, 'f');
  server.AddToken(token, static_cast<int64_t>(std::time(nullptr)), 3600);
  framework::GlobalSessions().SetCapacity(50);
  auto signed_in = server.Probe("GET", "/api/keys", {{"Authorization", "Bearer " + token}});
  std::string cookie;
  for (const auto& c : signed_in.cookies) {
    if (c.rfind("begoosessionID=", 0) == 0) cookie = c.substr(0, c.find(';'));
  }
  ASSERT_FALSE(cookie.empty());
  for (int i = 0; i < 200; ++i) ASSERT_EQ(server.Get("/no/such/page").status, 404);
  // Fifty without a sign-in, at most fifty with one (earlier cases left some).
  EXPECT_LE(framework::GlobalSessions().Count(), 100u) << "the flood grew the store past its bounds";
  const int status = server.Probe("GET", "/attachment/download/5", {{"Cookie", cookie}}).status;
  framework::GlobalSessions().SetCapacity(framework::SessionStore::kDefaultCapacity);
  server.RemoveAllTokens();
  EXPECT_EQ(status, 204) << "the signed-in session was dropped to make room";
}

// A server of its own with short limits, for the slow and the many.
class SmallServer : public ::testing::Test {
 protected:
  void StartWith(framework::HttpServerOptions options) {
    TestServer::Get();  // sessions and the hub
    kestrelle_test::AddTestRoutes(server_.GetRouter());
    server_.GetRouter().Add("GET", "/ping", [](framework::Context& ctx) { ctx.WriteText(200, "pong"); });
    options.port = 0;
    ASSERT_FALSE(server_.Start(options));
    host_ = "127.0.0.1:" + std::to_string(server_.Port());
  }
  void TearDown() override { server_.Stop(); }
  HttpReply Ping() {
    HttpRequestSpec spec;
    spec.path = "/ping";
    spec.timeout_seconds = 60;
    return kestrelle_test::HttpCall(server_.Port(), spec);
  }
  framework::HttpServer server_;
  std::string host_;
};

TEST_F(SmallServer, SlowAndIdleConnectionsNeitherHoldThreadsNorStayForever) {
  framework::HttpServerOptions options;
  options.max_threads = 2;
  options.min_threads = 1;
  options.head_timeout = 400ms;
  options.idle_timeout = 400ms;
  StartWith(options);

  // Many more held connections than threads.
  std::vector<std::unique_ptr<RawConnection>> idle, dripping;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server_.Port()));
    dripping.push_back(std::make_unique<RawConnection>(server_.Port()));
    ASSERT_TRUE(dripping.back()->Send("GET /ping HTTP/1.1\r\nHost: " + host_ + "\r\nX-Drip: a"));
  }
  for (int i = 0; i < 5; ++i) {
    for (auto& d : dripping) d->Send("a");
    auto reply = Ping();
    EXPECT_EQ(reply.status, 200) << "the interface's request while others drip: " << reply.error;
  }
  // Past their deadlines the server lets them go: the dripping ones with 408.
  bool closed = false;
  const std::string answer = dripping.front()->ReadUntilClosed(60s, &closed);
  EXPECT_TRUE(closed) << "a head that never ends keeps its connection";
  EXPECT_EQ(StatusOf(answer), 408);
  idle.front()->ReadUntilClosed(60s, &closed);
  EXPECT_TRUE(closed) << "an idle connection is kept";
}

// A body that drips holds a thread while it is read: only a few requests at
// once may wait for body bytes still on their way, so the interface's own
// requests always find a thread; one past them is answered 503 at once. The
// last waits are kept for requests that proved a sign-in, which clients
// without one cannot take.
TEST_F(SmallServer, BodiesThatDripCannotHoldEveryThread) {
  framework::HttpServerOptions options;
  options.max_threads = 5;
  options.min_threads = 1;
  options.max_websockets = 1;
  options.max_body_waits = 3;
  options.reserved_body_waits = 1;
  options.body_min_rate = 0;  // here only the number of waits is looked at
  server_.Filters().Insert("*", framework::FilterStage::BeforeRouter, [](framework::Context& ctx) {
    if (ctx.HasHeader("X-Signed-In")) ctx.GrantReservedBodyWaits();
  });
  StartWith(options);

  const int drippers = 6;
  std::vector<std::unique_ptr<RawConnection>> dripping;
  for (int i = 0; i < drippers; ++i) {
    dripping.push_back(std::make_unique<RawConnection>(server_.Port()));
    ASSERT_TRUE(dripping.back()->Send(Head("POST", "/test/body_size", host_, "Content-Length: 100\r\n") + "x"));
  }
  // Those past the waits that may be held without a sign-in are refused,
  // without waiting for their bodies.
  int refused = 0;
  std::vector<bool> answered(drippers, false);
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (refused < drippers - 2 && std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < drippers; ++i) {
      if (answered[static_cast<size_t>(i)]) continue;
      const std::string answer = dripping[static_cast<size_t>(i)]->ReadAnswer(20ms);
      if (answer.empty()) continue;
      answered[static_cast<size_t>(i)] = true;
      EXPECT_EQ(StatusOf(answer), 503) << answer.substr(0, 120);
      EXPECT_TRUE(AnnouncesClose(answer));
      ++refused;
    }
  }
  EXPECT_EQ(refused, drippers - 2) << "requests without a sign-in waiting for their bodies past the allowed number";

  auto reply = Ping();
  EXPECT_EQ(reply.status, 200) << "the interface's request while bodies drip: " << reply.error;
  // A body that came with its head needs no wait.
  RawConnection whole(server_.Port());
  ASSERT_TRUE(whole.Send(Head("POST", "/test/body_size", host_, "Content-Length: 3\r\n") + "abc"));
  const std::string answer = whole.ReadAnswer(60s);
  EXPECT_EQ(StatusOf(answer), 200) << "a whole body while bodies drip: " << answer.substr(0, 120);
  // A signed-in request whose body comes after its head takes the kept wait.
  RawConnection signed_in(server_.Port());
  ASSERT_TRUE(signed_in.Send(Head("POST", "/test/body_size", host_, "Content-Length: 3\r\nX-Signed-In: 1\r\n")));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(signed_in.Send("abc"));
  const std::string late = signed_in.ReadAnswer(60s);
  EXPECT_EQ(StatusOf(late), 200) << "a signed-in body after its head while bodies drip: " << late.substr(0, 120);
}

// A body that holds a wait must keep coming at a floor rate after its first
// second, or it loses the wait: a client that drips bytes just often enough
// to beat the per-read time-out cannot keep it for the whole body time-out.
TEST_F(SmallServer, ABodySlowerThanTheFloorLosesItsWait) {
  framework::HttpServerOptions options;
  options.max_threads = 4;
  options.min_threads = 1;
  options.max_websockets = 1;
  options.max_body_waits = 1;
  options.body_timeout = std::chrono::minutes(10);  // only the floor can end the dripping one
  StartWith(options);

  RawConnection dripping(server_.Port());
  ASSERT_TRUE(dripping.Send(Head("POST", "/test/body_size", host_, "Content-Length: 100000\r\n") + "x"));
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    while (!stop.load() && dripping.Send("x")) std::this_thread::sleep_for(100ms);
  });
  const std::string answer = dripping.ReadAnswer(60s);
  stop = true;
  drip.join();
  EXPECT_EQ(StatusOf(answer), 408) << "a body dripping at 10 bytes a second kept its wait: " << answer.substr(0, 120);
  EXPECT_TRUE(AnnouncesClose(answer));

  // The wait is free again, and a body well above the floor (256 KiB/s
  // against 16 KiB/s) keeps it to its end.
  RawConnection steady(server_.Port());
  const size_t chunk = 64 * 1024, chunks = 8;
  ASSERT_TRUE(steady.Send(Head("POST", "/test/body_size", host_,
                               "Content-Length: " + std::to_string(chunk * chunks) + "\r\n")));
  for (size_t i = 0; i < chunks; ++i) {
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(steady.Send(std::string(chunk, 'y')));
  }
  const std::string steady_answer = steady.ReadAnswer(60s);
  EXPECT_EQ(StatusOf(steady_answer), 200) << steady_answer.substr(0, 120);
  EXPECT_EQ(steady_answer.substr(steady_answer.rfind("\r\n\r\n") + 4), std::to_string(chunk * chunks));
}

// A client that takes its answer a little at a time, each bit well within
// the per-write wait, would keep its thread for as long as the answer lasts:
// a few of them asking for a large answer would hold every thread. Writing
// one answer has a deadline of its own.
TEST_F(SmallServer, AnswersReadSlowlyCannotHoldEveryThread) {
  framework::HttpServerOptions options;
  options.max_threads = 2;
  options.min_threads = 1;
  options.max_websockets = 1;
  options.send_timeout = 1s;
  server_.GetRouter().Add("GET", "/large", [](framework::Context& ctx) {
    ctx.WriteText(200, std::string(64u << 20, 'x'));
  });
  StartWith(options);

  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::unique_ptr<RawConnection>> readers;
  std::vector<std::thread> trickles;
  for (int i = 0; i < 2; ++i) {
    readers.push_back(std::make_unique<RawConnection>(server_.Port()));
    const int window = 256 * 1024;
    ::setsockopt(readers.back()->Fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    ASSERT_TRUE(readers.back()->Send(Head("GET", "/large", host_)));
    // 64 KiB every 10 ms: every write the server waits on goes on well
    // within its wait, and the whole answer takes about ten seconds.
    trickles.emplace_back([&stop, &started, fd = readers.back()->Fd()] {
      std::vector<char> chunk(64 * 1024);
      bool first = true;
      while (!stop.load()) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n == 0) return;
        if (n > 0 && first) {
          first = false;
          ++started;
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  for (int wait = 0; wait < 6000 && started.load() < 2; ++wait) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(started.load(), 2) << "the large answers did not start within a minute";
  auto reply = Ping();
  stop = true;
  for (auto& t : trickles) t.join();
  EXPECT_EQ(reply.status, 200) << "the interface's request while two answers are read slowly: " << reply.error;
}

TEST_F(SmallServer, ManyKeepAliveClientsAllGetAnswersAndBurstThreadsGoBack) {
  framework::HttpServerOptions options;
  options.max_threads = 4;
  options.min_threads = 1;
  options.thread_idle = 100ms;
  options.max_requests_per_connection = 3;
  StartWith(options);

  // 32 keep-alive connections on 4 threads: each gets its answers.
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 32; ++i) clients.push_back(std::make_unique<RawConnection>(server_.Port()));
  for (int round = 0; round < 3; ++round) {
    for (auto& c : clients) ASSERT_TRUE(c->Send(Head("GET", "/test/slow", host_)));
    for (size_t i = 0; i < clients.size(); ++i) {
      const std::string answer = clients[i]->ReadAnswer(60s);
      ASSERT_EQ(StatusOf(answer), 200) << "client " << i << " in round " << round << " got no answer";
      // The third request of a connection is its last.
      EXPECT_EQ(AnnouncesClose(answer), round == 2) << "client " << i;
    }
  }
  bool closed = false;
  clients.front()->ReadUntilClosed(60s, &closed);
  EXPECT_TRUE(closed) << "a connection past its request count is closed";

  EXPECT_GT(server_.Threads(), 1) << "the burst started threads";
  for (int wait = 0; wait < 6000 && server_.Threads() > 1; ++wait) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_.Threads(), 1) << "threads started for the burst stayed";
}

// With every descriptor of the process taken, a client that connects is
// told so and closed, not left waiting in the queue while the server spins
// on it; once descriptors are free again the server serves as before.
TEST_F(SmallServer, OutOfDescriptorsAClientIsToldAndServingGoesOn) {
  StartWith({});
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  // One descriptor left: the client's own socket takes it.
  ::close(taken.back());
  taken.pop_back();
  std::string answer;
  {
    RawConnection client(server_.Port());
    if (client.Connected()) answer = client.ReadAnswer(60s);
    EXPECT_TRUE(client.Connected()) << "the test's own connection found no descriptor";
  }
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(StatusOf(answer), 503) << "a client that came while no descriptor was free got no answer";
  EXPECT_TRUE(AnnouncesClose(answer));
  auto reply = Ping();
  EXPECT_EQ(reply.status, 200) << "after the descriptors came back: " << reply.error;
}

TEST_F(SmallServer, PastItsConnectionLimitTheLongestWaitingGoes) {
  framework::HttpServerOptions options;
  options.max_connections = 4;
  StartWith(options);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawConnection>(server_.Port()));
  for (int wait = 0; wait < 6000 && server_.OpenConnections() < 4; ++wait) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_.OpenConnections(), 4u) << "the held connections were not all accepted";
  auto reply = Ping();
  EXPECT_EQ(reply.status, 200) << "a new client behind idle ones: " << reply.error;
  bool closed = false;
  held.front()->ReadUntilClosed(60s, &closed);
  EXPECT_TRUE(closed) << "the oldest idle connection made room";
}

}  // namespace

