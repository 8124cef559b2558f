// The event hub through real websocket clients on the real server.
#include <gtest/gtest.h>

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <Poco/StreamCopier.h>

#include "controllers/websocket_controller.h"
#include "framework/http_context.h"
#include "framework/http_server.h"
#include "framework/session.h"
#include "models/accounts/oauth_access_token.h"
#include "rest_api_auth/rest_api_auth.h"
#include "http/http_fixture.h"
#include "http/test_routes.h"
#include "support/kit/wait.h"
#include "websocket_service/websocket_service.h"

namespace {

using kestrelle_test::TestServer;

// One interface connected to /websocket.
class Client {
 public:
  explicit Client(const std::string& path = "/websocket", const std::string& origin = "",
                  const std::string& cookie = "")
      : session_("127.0.0.1", TestServer::Get().Port()) {
    Poco::Net::HTTPRequest request("GET", path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(TestServer::Get().HostHeader());
    request.set("Origin", origin.empty() ? TestServer::Get().Origin() : origin);
    if (!cookie.empty()) request.set("Cookie", cookie);
    Poco::Net::HTTPResponse response;
    ws_ = std::make_unique<Poco::Net::WebSocket>(session_, request, response);
    std::vector<Poco::Net::HTTPCookie> cookies;
    response.getCookies(cookies);
    for (const auto& c : cookies) {
      if (c.getName() == "begoosessionID") session_cookie_ = c.getName() + "=" + c.getValue();
    }
    // A bound for a broken test, not a timing assertion.
    ws_->setReceiveTimeout(Poco::Timespan(60, 0));
  }

  // The next text message, without its final line feed; "" when the socket
  // was closed. The hub's pings are answered on the way, as a browser does.
  std::string Next() {
    while (true) {
      Poco::Buffer<char> buffer(0);
      int flags = 0;
      int n = 0;
      try {
        n = ws_->receiveFrame(buffer, flags);
      } catch (const Poco::TimeoutException&) {
        ADD_FAILURE() << "no message came within a minute";
        return "";
      } catch (const Poco::Exception&) {
        return "";  // reset: closed
      }
      const int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
      if (opcode == Poco::Net::WebSocket::FRAME_OP_PING) {
        try {
          ws_->sendFrame(buffer.begin(), static_cast<int>(buffer.size()),
                         static_cast<int>(Poco::Net::WebSocket::FRAME_FLAG_FIN) | Poco::Net::WebSocket::FRAME_OP_PONG);
        } catch (const Poco::Exception&) {
          return "";  // the server closed it meanwhile
        }
        continue;
      }
      if (opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE || n <= 0) return "";
      std::string text(buffer.begin(), buffer.end());
      if (!text.empty() && text.back() == '\n') text.pop_back();
      return text;
    }
  }

  // The texts of the events up to the marker event `marker` (published to
  // everyone after what is checked), join and leave notices left out.
  std::vector<std::string> UntilMarker(const std::string& marker) {
    std::vector<std::string> got;
    while (true) {
      std::string text = Next();
      if (text.empty()) {
        ADD_FAILURE() << "the socket closed before the marker " << marker;
        return got;
      }
      if (text == marker) return got;
      if (text != "\"\"") got.push_back(text);
    }
  }

  // "begoosessionID=<id>" when the handshake's answer set the session cookie.
  const std::string& SessionCookie() const { return session_cookie_; }

  void Close() {
    try {
      ws_->shutdown();
    } catch (...) {
    }
    ws_->close();
  }

  Poco::Net::WebSocket& Socket() { return *ws_; }

 private:
  Poco::Net::HTTPClientSession session_;
  std::unique_ptr<Poco::Net::WebSocket> ws_;
  std::string session_cookie_;
};

nlohmann::json Typed(const std::string& type, int n) { return {{"type", type}, {"data", {{"n", n}}}}; }

std::string Encoded(const nlohmann::json& content) { return websocket_service::EncodeContent(content); }

// What the hub archives for a published map.
nlohmann::ordered_json Archived(const nlohmann::json& content) { return nlohmann::ordered_json(content); }

class WebsocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestServer::Get();
    // Earlier cases may leave sockets that are still leaving.
    // A socket's slot is given back by its connection thread after the hub
    // has dropped it: wait for both.
    framework::WebsocketSlots* slots = TestServer::Get().Server().Websockets();
    for (int i = 0; i < 3000 && (!websocket_service::SubscriberNames().empty() || slots->InUse() != 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(websocket_service::SubscriberNames().empty()) << "sockets of earlier cases did not leave within a minute";
    ASSERT_EQ(slots->InUse(), 0) << "connections of earlier cases did not end within a minute";
  }
};

TEST_F(WebsocketTest, EventsReachEverySocketInOrderWithJoinAndLeave) {
  Client a;
  EXPECT_EQ(a.Next(), "\"\"");  // its own join
  Client b;
  EXPECT_EQ(a.Next(), "\"\"");  // b joined
  EXPECT_EQ(b.Next(), "\"\"");
  Client c;
  EXPECT_EQ(a.Next(), "\"\"");
  EXPECT_EQ(b.Next(), "\"\"");
  EXPECT_EQ(c.Next(), "\"\"");

  for (int i = 0; i < 25; ++i) websocket_service::PublishToEveryone(Typed("EMAILS", i));
  for (Client* client : {&a, &b, &c}) {
    for (int i = 0; i < 25; ++i) EXPECT_EQ(client->Next(), Encoded(Typed("EMAILS", i)));
  }

  c.Close();
  EXPECT_EQ(a.Next(), "\"\"");  // c left
  EXPECT_EQ(b.Next(), "\"\"");
  websocket_service::PublishToEveryone(Typed("FOLDER_UPDATE", 1));
  EXPECT_EQ(a.Next(), Encoded(Typed("FOLDER_UPDATE", 1)));
  EXPECT_EQ(b.Next(), Encoded(Typed("FOLDER_UPDATE", 1)));
  a.Close();
  EXPECT_EQ(b.Next(), "\"\"");
  b.Close();
}

TEST_F(WebsocketTest, ContentIsSortedJsonWithMarkupCharactersEscaped) {
  Client a;
  EXPECT_EQ(a.Next(), "\"\"");
  websocket_service::PublishToEveryone(nlohmann::json{{"type", "EMAIL_SENT"}, {"data", "<b>Tom & Jerry</b>"}, {"meta", 1}});
  EXPECT_EQ(a.Next(), R"({"data":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e","meta":1,"type":"EMAIL_SENT"})");
  // Invalid UTF-8 from a peer does not stop the event.
  websocket_service::PublishToEveryone(nlohmann::json{{"type", "EMAILS"}, {"data", std::string("caf\xe9")}});
  EXPECT_EQ(a.Next(), "{\"data\":\"caf\xef\xbf\xbd\",\"type\":\"EMAILS\"}");
  a.Close();
}

TEST_F(WebsocketTest, RecordsKeepTheirDeclaredFieldOrder) {
  Client a;
  EXPECT_EQ(a.Next(), "\"\"");
  // A record marshals its fields in the order it declares them; a map sorts.
  nlohmann::ordered_json record;
  record["Id"] = 7;
  record["Subject"] = "hi";
  record["Attachments"] = nlohmann::ordered_json::array();
  websocket_service::PublishToEveryone(nlohmann::ordered_json{{"type", "EMAIL"}, {"data", record}});
  EXPECT_EQ(a.Next(), R"({"type":"EMAIL","data":{"Id":7,"Subject":"hi","Attachments":[]}})");
  websocket_service::PublishToEveryone(nlohmann::json{{"type", "EMAIL"}, {"data", {{"Id", 7}, {"Subject", "hi"}}}});
  EXPECT_EQ(a.Next(), R"({"data":{"Id":7,"Subject":"hi"},"type":"EMAIL"})");
  a.Close();
}

TEST_F(WebsocketTest, APingIsAnsweredWithAPongOfTheSamePayload) {
  Client a;
  EXPECT_EQ(a.Next(), "\"\"");
  const std::string payload = "are you there";
  a.Socket().sendFrame(payload.data(), static_cast<int>(payload.size()),
                       static_cast<int>(Poco::Net::WebSocket::FRAME_FLAG_FIN) | Poco::Net::WebSocket::FRAME_OP_PING);
  Poco::Buffer<char> buffer(0);
  int flags = 0;
  try {
    a.Socket().receiveFrame(buffer, flags);
  } catch (const Poco::TimeoutException&) {
    FAIL() << "no pong within a minute";
  }
  EXPECT_EQ(flags & Poco::Net::WebSocket::FRAME_OP_BITMASK, Poco::Net::WebSocket::FRAME_OP_PONG);
  EXPECT_EQ(std::string(buffer.begin(), buffer.size()), payload);
  // The socket stays subscribed.
  websocket_service::PublishToEveryone(Typed("EMAILS", 3));
  EXPECT_EQ(a.Next(), Encoded(Typed("EMAILS", 3)));
  a.Close();
}

// The upgrade done by hand, so frames can be sent as a broken client would.
std::unique_ptr<kestrelle_test::RawConnection> RawUpgrade(const std::string& sent_ahead, int* status) {
  auto conn = std::make_unique<kestrelle_test::RawConnection>(TestServer::Get().Port());
  conn->Send("GET /websocket HTTP/1.1\r\nHost: " + TestServer::Get().HostHeader() +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n" + sent_ahead);
  *status = kestrelle_test::StatusOf(conn->ReadAnswer(std::chrono::seconds(60)));
  return conn;
}

// A masked client frame: opcode and FIN in the first byte.
std::string MaskedFrame(unsigned char first, const std::string& payload) {
  std::string frame(1, static_cast<char>(first));
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  const char mask[4] = {1, 2, 3, 4};
  frame.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

TEST_F(WebsocketTest, UnmaskedFramesAndFramesSentBeforeTheUpgradeEndTheConnection) {
  // Frames no client may send: unmasked (as only a server sends), and
  // control frames longer than 125 bytes or cut into fragments.
  const struct {
    const char* name;
    std::string frame;
  } refused[] = {
      {"an unmasked text frame", std::string("\x81\x02hi", 4)},
      {"a ping of 126 bytes", MaskedFrame(0x89, std::string(126, 'p'))},
      {"a ping without its final flag", MaskedFrame(0x09, "part")},
      // Announces 2 MiB, past what a frame may hold; nothing more follows.
      {"a frame past the payload cap", std::string("\x81\xff\0\0\0\0\0\x20\0\0\x01\x02\x03\x04", 14)},
  };
  for (const auto& c : refused) {
    int status = 0;
    auto conn = RawUpgrade("", &status);
    ASSERT_EQ(status, 101) << c.name;
    conn->Send(c.frame);
    bool closed = false;
    const std::string answer = conn->ReadUntilClosed(std::chrono::seconds(60), &closed);
    EXPECT_TRUE(closed) << c.name << " was taken";
    // No pong came back (0x8A), whatever else did (the join event).
    EXPECT_EQ(answer.find('\x8a'), std::string::npos) << c.name << " was answered";
  }

  // Frames that did not wait for the upgrade cannot be checked: refused.
  int status = 0;
  auto early = RawUpgrade(std::string("\x81\x82\x01\x02\x03\x04\x69\x6b", 8), &status);
  EXPECT_EQ(status, 400);
  for (int i = 0; i < 3000 && !websocket_service::SubscriberNames().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(websocket_service::SubscriberNames().empty()) << "a refused socket stayed subscribed";
}

// A handler whose socket ends at once asks to leave right after it asked to
// join: the hub must take the two in that order.
TEST_F(WebsocketTest, ASocketThatLeavesAtOnceIsNotLeftListed) {
  for (int i = 0; i < 200; ++i) {
    const std::string name = "brief-" + std::to_string(i);
    ASSERT_TRUE(websocket_service::Subscribe({name, nullptr, {}}));
    websocket_service::Leave(name);
  }
  // Only this test's sockets count: a socket of an earlier test may still be
  // joining or leaving the hub meanwhile.
  auto briefOnes = [] {
    size_t n = 0;
    for (const auto& name : websocket_service::SubscriberNames()) n += name.rfind("brief-", 0) == 0 ? 1 : 0;
    return n;
  };
  // The hub takes requests in order: once a later join is listed, every
  // join and leave above has been taken (before it, "none listed" may only
  // mean the hub has not begun).
  ASSERT_TRUE(websocket_service::Subscribe({"brief-end", nullptr, {}}));
  auto listed = [] {
    const auto names = websocket_service::SubscriberNames();
    return std::find(names.begin(), names.end(), "brief-end") != names.end();
  };
  for (int i = 0; i < 6000 && !listed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(listed()) << "the hub took no join within a minute";
  websocket_service::Leave("brief-end");
  for (int i = 0; i < 6000 && briefOnes() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(briefOnes(), 0u) << "sockets stayed listed after leaving";
}

TEST_F(WebsocketTest, AFailedWriteDropsOnlyThatSocket) {
  Client a;
  EXPECT_EQ(a.Next(), "\"\"");

  // A second socket whose server side the test holds: its writes will fail.
  Client dead("/test/ws_capture");
  auto& captured = kestrelle_test::Captured();
  std::shared_ptr<Poco::Net::WebSocket> server_side;
  {
    std::unique_lock<std::mutex> lock(captured.mu);
    ASSERT_TRUE(captured.cv.wait_for(lock, std::chrono::seconds(60), [&] { return captured.ws != nullptr; }))
        << "the capture route never got its socket";
    server_side = captured.ws;
  }
  ASSERT_TRUE(websocket_service::Subscribe({"dead-socket", server_side, {}}));
  EXPECT_EQ(a.Next(), "\"\"");     // it joined
  EXPECT_EQ(dead.Next(), "\"\"");  // the join broadcast is over
  server_side->impl()->shutdownSend();

  websocket_service::PublishToEveryone(Typed("EMAILS", 1));
  EXPECT_EQ(a.Next(), Encoded(Typed("EMAILS", 1)));
  EXPECT_EQ(a.Next(), "\"\"");  // the dead socket was removed after its failed write
  websocket_service::PublishToEveryone(Typed("EMAILS", 2));
  EXPECT_EQ(a.Next(), Encoded(Typed("EMAILS", 2)));
  const auto names = websocket_service::SubscriberNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "dead-socket"), 0);
  EXPECT_EQ(names.size(), 1u);

  {
    std::lock_guard<std::mutex> lock(captured.mu);
    captured.release = true;
  }
  captured.cv.notify_all();
  a.Close();
}

TEST_F(WebsocketTest, HandshakeRefusedFromAnotherOriginOrWithoutUpgrade) {
  const std::string port = std::to_string(TestServer::Get().Port());
  for (const std::string& origin :
       std::vector<std::string>{"http://evil.example:" + port, "http://127.0.0.1:1", "https://127.0.0.1:" + port}) {
    try {
      Client c("/websocket", origin);
      ADD_FAILURE() << "handshake accepted from " << origin;
    } catch (const Poco::Net::WebSocketException&) {
    }
  }
  auto reply = TestServer::Get().Get("/websocket");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Not a websocket handshake");
  EXPECT_TRUE(websocket_service::SubscriberNames().empty());
}

TEST(WebsocketArchive, KeepsTheLatestTwentyEvents) {
  TestServer::Get();
  for (int i = 0; i < 21; ++i) websocket_service::PublishToEveryone(Typed("ARCHIVED", i));
  // Publishing is asynchronous: wait until the hub has archived the last one.
  std::vector<websocket_service::Event> archive;
  for (int spin = 0; spin < 12000; ++spin) {
    archive = websocket_service::ArchiveSnapshot();
    if (!archive.empty() && archive.back().Content == Archived(Typed("ARCHIVED", 20))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(archive.size(), 20u) << "the hub did not archive the 21 events within a minute";
  EXPECT_EQ(archive.front().Content, Archived(Typed("ARCHIVED", 1)));
  EXPECT_EQ(archive.back().Content, Archived(Typed("ARCHIVED", 20)));
}

TEST(WebsocketNames, AreThirtyThreeCharactersWithoutYZ) {
  const std::regex pattern("[0-9A-Xa-x]{33}");
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string name = websocket_service::CreateRandSocketUser();
    EXPECT_TRUE(std::regex_match(name, pattern)) << name;
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 500u);
}

}  // namespace

namespace {

// Websockets each hold a connection thread; past their cap the socket that
// joined first among those not signed in gives way to the new one, and
// ordinary requests are still served.
TEST(WebsocketCap, OpenSocketsNeverTakeTheLastThreads) {
  TestServer::Get();  // the hub runs
  framework::HttpServer server;
  server.GetRouter().Add("GET", "/websocket", controllers::WebSocketController::Connect);
  server.GetRouter().Add("GET", "/ping", [](framework::Context& ctx) { ctx.WriteText(200, "pong"); });
  framework::HttpServerOptions options;
  options.port = 0;
  options.max_threads = 3;  // without the cap three sockets would hold them all
  options.max_websockets = 2;
  ASSERT_FALSE(server.Start(options));
  const std::string host = "127.0.0.1:" + std::to_string(server.Port());

  auto open = [&](Poco::Net::HTTPClientSession& session, int* status) -> std::unique_ptr<Poco::Net::WebSocket> {
    Poco::Net::HTTPRequest request("GET", "/websocket", Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(host);
    Poco::Net::HTTPResponse response;
    try {
      auto ws = std::make_unique<Poco::Net::WebSocket>(session, request, response);
      ws->setReceiveTimeout(Poco::Timespan(60, 0));
      *status = 101;
      return ws;
    } catch (const Poco::Net::WebSocketException&) {
      *status = response.getStatus();
      return nullptr;
    }
  };
  // Whether the server closed the socket (frames before the close skipped).
  auto closed = [](Poco::Net::WebSocket& ws) {
    for (int i = 0; i < 100; ++i) {
      Poco::Buffer<char> buffer(0);
      int flags = 0;
      try {
        if (ws.receiveFrame(buffer, flags) <= 0 ||
            (flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_CLOSE)
          return true;
      } catch (const Poco::TimeoutException&) {
        return false;
      } catch (const Poco::Exception&) {
        return true;
      }
    }
    return false;
  };
  Poco::Net::HTTPClientSession s1("127.0.0.1", server.Port()), s2("127.0.0.1", server.Port()),
      s3("127.0.0.1", server.Port());
  int status = 0;
  auto w1 = open(s1, &status);
  EXPECT_EQ(status, 101);
  auto w2 = open(s2, &status);
  EXPECT_EQ(status, 101);
  auto w3 = open(s3, &status);
  EXPECT_EQ(status, 101) << "the third socket was refused instead of taking the first one's place";
  ASSERT_NE(w3, nullptr);
  EXPECT_TRUE(closed(*w1)) << "the oldest socket was not closed to make room";

  for (int i = 0; i < 5; ++i) {
    auto reply = kestrelle_test::HttpGet(server.Port(), "/ping");
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, "pong");
  }
  w2->close();
  w3->close();
  server.Stop();
}

}  // namespace

// ----- who receives what
namespace {

using websocket_service::PublishFor;
using websocket_service::PublishToEveryone;

// The Cookie header naming a session the server gave for a bearer request
// that came without one: the session then holds that token, as the
// interface's does after its first request once signed in.
std::string SignedInCookie(int64_t owner) {
  static int counter = 0;
  const std::string token = "ws-token-" + std::to_string(owner) + "-" + std::to_string(++counter) + std::string(40, 'w');
  TestServer::Get().AddToken(token, static_cast<int64_t>(std::time(nullptr)), 3600, owner);
  auto reply = TestServer::Get().Probe("GET", "/api/keys/", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(reply.status, 204) << reply.body;
  for (const auto& c : reply.cookies) {
    if (c.rfind("begoosessionID=", 0) == 0) return c.substr(0, c.find(';'));
  }
  ADD_FAILURE() << "the bearer request got no session cookie";
  return "";
}

// The session the cookie names, from the server's store.
std::shared_ptr<framework::Session> SessionOf(const std::string& cookie) {
  return framework::GlobalSessions().Find(cookie.substr(cookie.find('=') + 1));
}

models::OauthAccessToken TokenOf(int64_t owner, int64_t createdAt) {
  models::OauthAccessToken token;
  token.Id = 1;
  token.ResourceOwnerId = owner;
  token.CreatedAt = createdAt;
  token.ExpiresIn = 3600;
  return token;
}

std::string Marker(int n) { return Encoded(Typed("MARKER", n)); }

// A client the hub has taken on (its own join notice came back).
std::unique_ptr<Client> Joined(const std::string& cookie = "") {
  auto client = std::make_unique<Client>("/websocket", "", cookie);
  EXPECT_EQ(client->Next(), "\"\"");
  return client;
}

// Reads until the server closes the socket; answers the user events read
// (join and leave notices and markers left out). A socket still open a
// minute later fails the case (the pings it answers would keep it reading).
std::vector<std::string> UntilClosed(Client& client) {
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (std::string text = client.Next(); !text.empty(); text = client.Next()) {
    if (text != "\"\"" && text.find("MARKER") == std::string::npos) got.push_back(text);
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the server did not close the socket within a minute";
      break;
    }
  }
  return got;
}
std::string Data(const std::string& type, int n) { return Encoded(Typed(type, n)); }

class WebsocketAudienceTest : public WebsocketTest {
 protected:
  void TearDown() override {
    websocket_service::SetPingTiming(websocket_service::kDefaultPingInterval, websocket_service::kDefaultPingBound);
    TestServer::Get().RemoveAllTokens();
  }
  // Publishes a marker to everyone: what a client reads before it is what
  // reached it of what was published before.
  std::string PublishMarker() {
    PublishToEveryone(Typed("MARKER", ++markers_));
    return Marker(markers_);
  }
  int markers_ = 0;
};

TEST_F(WebsocketAudienceTest, EachSessionReceivesOnlyItsUsersDataAndEveryoneTheUserlessEvents) {
  auto ann = Joined(SignedInCookie(7));
  auto bob = Joined(SignedInCookie(8));
  auto stranger = Joined();  // a local process with no session of its own
  // A session whose token ran out an hour ago.
  auto stale = framework::GlobalSessions().Create();
  rest_api_auth::StoreTokenInSession(*stale, TokenOf(7, static_cast<int64_t>(std::time(nullptr)) - 7200));
  auto expired = Joined("begoosessionID=" + stale->Id());

  const struct {
    std::function<void()> publish;
    std::string text;
    std::vector<Client*> receivers;
  } cases[] = {
      {[] { PublishFor(7, Typed("EMAIL", 1)); }, Data("EMAIL", 1), {ann.get()}},
      {[] { PublishFor(8, Typed("EMAIL", 2)); }, Data("EMAIL", 2), {bob.get()}},
      {[] { PublishFor(7, nlohmann::ordered_json{{"type", "CONTACTS"}, {"data", 3}}); },
       websocket_service::EncodeContent(nlohmann::ordered_json{{"type", "CONTACTS"}, {"data", 3}}), {ann.get()}},
      {[] { PublishToEveryone(Typed("ACCOUNT_DELETED", 4)); }, Data("ACCOUNT_DELETED", 4), {ann.get(), bob.get(), stranger.get(), expired.get()}},
      {[] { PublishFor(9, Typed("EMAIL", 5)); }, Data("EMAIL", 5), {}},  // nobody of user 9 is connected
      {[] { PublishFor(0, Typed("EMAIL", 6)); }, Data("EMAIL", 6), {}},  // an owner that was not found
      {[] { PublishFor(-1, Typed("EMAIL", 7)); }, Data("EMAIL", 7), {}},  // never "everyone" by accident
  };
  std::map<Client*, std::vector<std::string>> expected;
  for (const auto& c : cases) {
    c.publish();
    for (Client* r : c.receivers) expected[r].push_back(c.text);
  }
  const std::string marker = PublishMarker();
  for (auto [client, name] : std::vector<std::pair<Client*, const char*>>{
           {ann.get(), "ann"}, {bob.get(), "bob"}, {stranger.get(), "stranger"}, {expired.get(), "expired"}}) {
    EXPECT_EQ(client->UntilMarker(marker), expected[client]) << name;
  }
}

TEST_F(WebsocketAudienceTest, ASocketOpenedBeforeSignInReceivesOnceItsSessionHoldsTheToken) {
  auto opened = Joined();
  Client& page = *opened;
  ASSERT_FALSE(page.SessionCookie().empty()) << "the handshake's answer carried no session cookie";
  auto session = SessionOf(page.SessionCookie());
  ASSERT_NE(session, nullptr);

  PublishFor(7, Typed("EMAIL", 1));
  EXPECT_TRUE(page.UntilMarker(PublishMarker()).empty());

  // The sign-in stores the token in the request's session.
  rest_api_auth::StoreTokenInSession(*session, TokenOf(7, static_cast<int64_t>(std::time(nullptr))));
  PublishFor(7, Typed("EMAIL", 2));
  PublishFor(8, Typed("EMAIL", 3));
  EXPECT_EQ(page.UntilMarker(PublishMarker()), std::vector<std::string>{Data("EMAIL", 2)});

  // Signed out: its token left the session; the interface still learns so.
  rest_api_auth::ForgetTokenInSession(*session);
  PublishFor(7, Typed("EMAIL", 4));
  PublishToEveryone(Typed("ACCOUNT_DELETED", 5));
  EXPECT_EQ(page.UntilMarker(PublishMarker()), std::vector<std::string>{Data("ACCOUNT_DELETED", 5)});
}

// A bearer request naming a session without a token gives the token to a
// fresh session id (the old one may have been planted by another local
// page): a socket of the old id must not follow it, and is closed so the
// interface reconnects with the cookie it holds now.
TEST_F(WebsocketAudienceTest, ASocketOfASessionRenewedAtSignInIsClosedAndTheNewIdReceives) {
  auto opened = Joined();
  Client& planted = *opened;
  const std::string old_cookie = planted.SessionCookie();
  ASSERT_FALSE(old_cookie.empty());
  const std::string token = "ws-renewed-token" + std::string(40, 'r');
  TestServer::Get().AddToken(token, static_cast<int64_t>(std::time(nullptr)), 3600, 7);
  auto reply = TestServer::Get().Probe("GET", "/api/keys/", {{"Authorization", "Bearer " + token}, {"Cookie", old_cookie}});
  ASSERT_EQ(reply.status, 204);
  std::string new_cookie;
  for (const auto& c : reply.cookies) {
    if (c.rfind("begoosessionID=", 0) == 0) new_cookie = c.substr(0, c.find(';'));
  }
  ASSERT_FALSE(new_cookie.empty());
  ASSERT_NE(new_cookie, old_cookie);

  PublishFor(7, Typed("EMAIL", 1));
  EXPECT_TRUE(UntilClosed(planted).empty()) << "the socket of the old id received the user's data";

  auto page = Joined(new_cookie);
  PublishFor(7, Typed("EMAIL", 2));
  EXPECT_EQ(page->UntilMarker(PublishMarker()), std::vector<std::string>{Data("EMAIL", 2)});
}

TEST_F(WebsocketAudienceTest, ASocketThatAnswersNoPingIsClosedOneThatAnswersStays) {
  auto answering = Joined();  // Next answers pings
  auto silent = Joined();     // never reads from now on
  ASSERT_EQ(websocket_service::SubscriberNames().size(), 2u);
  // A bound long enough for a loaded machine (and a sanitizer build) to
  // answer in: the answering socket's reader may wait seconds for a core.
  const auto bound = kestrelle_test::Scaled(std::chrono::milliseconds(6000));
  websocket_service::SetPingTiming(std::chrono::milliseconds(100), bound);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      std::string text = answering->Next();
      if (text.empty() || text == Marker(-1)) break;
    }
  });
  bool gone = false;
  for (int i = 0; i < 6000 && !gone; ++i) {
    gone = websocket_service::SubscriberNames().size() == 1;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the silent socket was still listed a minute later";
  // Pinged in the same rounds as the silent one, and a bound later still there.
  std::this_thread::sleep_for(bound + std::chrono::milliseconds(500));
  EXPECT_EQ(websocket_service::SubscriberNames().size(), 1u);
  stop = true;
  PublishToEveryone(Typed("MARKER", -1));
  reader.join();
  websocket_service::SetPingTiming(websocket_service::kDefaultPingInterval, websocket_service::kDefaultPingBound);
  // The silent one's stream ends with the close (after its pings).
  EXPECT_TRUE(UntilClosed(*silent).empty());
}

// Sixteen idle sockets (any local process can open them) hold every slot:
// the interface's socket still gets in, signed in or not yet; signed-in
// sockets never give way.
TEST_F(WebsocketAudienceTest, SixteenIdleSocketsDoNotLockTheInterfaceOut) {
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(Joined());
  ASSERT_EQ(websocket_service::SubscriberNames().size(), 16u);

  std::vector<std::unique_ptr<Client>> pages;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "interface signed in" : "interface not signed in yet");
    std::unique_ptr<Client> page;
    try {
      page = std::make_unique<Client>("/websocket", "", round == 0 ? SignedInCookie(7) : "");
    } catch (const Poco::Exception& e) {
      FAIL() << "the interface's socket was refused: " << e.displayText();
    }
    // The socket that joined first among those not signed in gave way.
    EXPECT_TRUE(UntilClosed(*idle[round]).empty());
    // The handshake's answer comes before the hub lists the socket: what is
    // published before its own join notice is not for it.
    ASSERT_EQ(page->Next(), "\"\"") << "the socket's own join notice";
    PublishFor(7, Typed("EMAIL", round));
    EXPECT_EQ(page->UntilMarker(PublishMarker()),
              round == 0 ? std::vector<std::string>{Data("EMAIL", round)} : std::vector<std::string>{});
    pages.push_back(std::move(page));
  }
  EXPECT_EQ(websocket_service::SubscriberNames().size(), 16u);

  // Sixteen signed-in sockets: a newcomer is refused, none of them closed.
  idle.clear();
  pages.clear();
  // A socket's slot is given back by its connection thread after the hub has
  // dropped it: wait for both, or a newcomer below may meet a full house.
  framework::WebsocketSlots* slots = TestServer::Get().Server().Websockets();
  for (int i = 0; i < 3000 && (!websocket_service::SubscriberNames().empty() || slots->InUse() != 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(websocket_service::SubscriberNames().empty());
  ASSERT_EQ(slots->InUse(), 0);
  const std::string cookie = SignedInCookie(7);
  for (int i = 0; i < 16; ++i) idle.push_back(Joined(cookie));
  int status = 0;
  auto refused = RawUpgrade("", &status);
  EXPECT_EQ(status, 503);
  PublishFor(7, Typed("EMAIL", 9));
  const std::string marker = PublishMarker();
  for (auto& c : idle) EXPECT_EQ(c->UntilMarker(marker), std::vector<std::string>{Data("EMAIL", 9)});
}

TEST_F(WebsocketAudienceTest, InterleavedPublishesFromSeveralThreadsReachOnlyTheirAudience) {
  auto ann = Joined(SignedInCookie(7));
  auto bob = Joined(SignedInCookie(8));
  auto stranger = Joined();
  constexpr int kThreads = 4, kEach = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        const int n = t * 1000 + i;
        switch (i % 3) {
          case 0: PublishFor(7, Typed("ANN", n)); break;
          case 1: PublishFor(8, Typed("BOB", n)); break;
          default: PublishToEveryone(Typed("ALL", n)); break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string marker = PublishMarker();

  // Per client: every event of its audience, each thread's in its order.
  auto check = [&](Client& client, const std::set<std::string>& types, const char* name) {
    SCOPED_TRACE(name);
    auto got = client.UntilMarker(marker);
    std::map<int, std::vector<int>> perThread;
    for (const auto& text : got) {
      auto event = nlohmann::json::parse(text);
      ASSERT_TRUE(types.count(event["type"].get<std::string>())) << text;
      const int n = event["data"]["n"].get<int>();
      perThread[n / 1000].push_back(n % 1000);
    }
    for (int t = 0; t < kThreads; ++t) {
      std::vector<int> expected;
      for (int i = 0; i < kEach; ++i) {
        const char* type = i % 3 == 0 ? "ANN" : i % 3 == 1 ? "BOB" : "ALL";
        if (types.count(type)) expected.push_back(i);
      }
      EXPECT_EQ(perThread[t], expected) << "thread " << t;
    }
  };
  check(*ann, {"ANN", "ALL"}, "ann");
  check(*bob, {"BOB", "ALL"}, "bob");
  check(*stranger, {"ALL"}, "stranger");
}

}  // namespace
