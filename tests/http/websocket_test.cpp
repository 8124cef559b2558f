// The event hub through real websocket clients on the real server.
#include <gtest/gtest.h>

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <regex>
#include <thread>

#include <Poco/StreamCopier.h>

#include "controllers/websocket_controller.h"
#include "framework/http_context.h"
#include "framework/http_server.h"
#include "http/http_fixture.h"
#include "http/test_routes.h"
#include "websocket_service/websocket_service.h"

namespace {

using kestrelle_test::TestServer;

// One interface connected to /websocket.
class Client {
 public:
  explicit Client(const std::string& path = "/websocket", const std::string& origin = "")
      : session_("127.0.0.1", TestServer::Get().Port()) {
    Poco::Net::HTTPRequest request("GET", path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(TestServer::Get().HostHeader());
    request.set("Origin", origin.empty() ? TestServer::Get().Origin() : origin);
    Poco::Net::HTTPResponse response;
    ws_ = std::make_unique<Poco::Net::WebSocket>(session_, request, response);
    // A bound for a broken test, not a timing assertion.
    ws_->setReceiveTimeout(Poco::Timespan(60, 0));
  }

  // The next text message, without its final line feed.
  std::string Next() {
    Poco::Buffer<char> buffer(0);
    int flags = 0;
    int n = 0;
    try {
      n = ws_->receiveFrame(buffer, flags);
    } catch (const Poco::TimeoutException&) {
      ADD_FAILURE() << "no message came within a minute";
      return "";
    }
    std::string text(buffer.begin(), buffer.end());
    EXPECT_GT(n, 0);
    EXPECT_FALSE(text.empty());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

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
    for (int i = 0; i < 3000 && !websocket_service::SubscriberNames().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(websocket_service::SubscriberNames().empty()) << "sockets of earlier cases did not leave within a minute";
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

  for (int i = 0; i < 25; ++i) websocket_service::Publish(Typed("EMAILS", i));
  for (Client* client : {&a, &b, &c}) {
    for (int i = 0; i < 25; ++i) EXPECT_EQ(client->Next(), Encoded(Typed("EMAILS", i)));
  }

  c.Close();
  EXPECT_EQ(a.Next(), "\"\"");  // c left
  EXPECT_EQ(b.Next(), "\"\"");
  websocket_service::Publish(Typed("FOLDER_UPDATE", 1));
  EXPECT_EQ(a.Next(), Encoded(Typed("FOLDER_UPDATE", 1)));
  EXPECT_EQ(b.Next(), Encoded(Typed("FOLDER_UPDATE", 1)));
  a.Close();
  EXPECT_EQ(b.Next(), "\"\"");
  b.Close();
}

TEST_F(WebsocketTest, ContentIsSortedJsonWithMarkupCharactersEscaped) {
  Client a;
  EXPECT_EQ(a.Next(), "\"\"");
  websocket_service::Publish(nlohmann::json{{"type", "EMAIL_SENT"}, {"data", "<b>Tom & Jerry</b>"}, {"meta", 1}});
  EXPECT_EQ(a.Next(), R"({"data":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e","meta":1,"type":"EMAIL_SENT"})");
  // Invalid UTF-8 from a peer does not stop the event.
  websocket_service::Publish(nlohmann::json{{"type", "EMAILS"}, {"data", std::string("caf\xe9")}});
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
  websocket_service::Publish(nlohmann::ordered_json{{"type", "EMAIL"}, {"data", record}});
  EXPECT_EQ(a.Next(), R"({"type":"EMAIL","data":{"Id":7,"Subject":"hi","Attachments":[]}})");
  websocket_service::Publish(nlohmann::json{{"type", "EMAIL"}, {"data", {{"Id", 7}, {"Subject", "hi"}}}});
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
  websocket_service::Publish(Typed("EMAILS", 3));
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
    ASSERT_TRUE(websocket_service::Subscribe({name, nullptr}));
    websocket_service::Leave(name);
  }
  for (int i = 0; i < 3000 && !websocket_service::SubscriberNames().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(websocket_service::SubscriberNames().empty())
      << websocket_service::SubscriberNames().size() << " sockets stayed listed after leaving";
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
  ASSERT_TRUE(websocket_service::Subscribe({"dead-socket", server_side}));
  EXPECT_EQ(a.Next(), "\"\"");     // it joined
  EXPECT_EQ(dead.Next(), "\"\"");  // the join broadcast is over
  server_side->impl()->shutdownSend();

  websocket_service::Publish(Typed("EMAILS", 1));
  EXPECT_EQ(a.Next(), Encoded(Typed("EMAILS", 1)));
  EXPECT_EQ(a.Next(), "\"\"");  // the dead socket was removed after its failed write
  websocket_service::Publish(Typed("EMAILS", 2));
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
  for (int i = 0; i < 21; ++i) websocket_service::Publish(Typed("ARCHIVED", i));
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

// Websockets each hold a connection thread; past their cap a new one is
// refused while ordinary requests are still served.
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
      *status = 101;
      return ws;
    } catch (const Poco::Net::WebSocketException&) {
      *status = response.getStatus();
      return nullptr;
    }
  };
  Poco::Net::HTTPClientSession s1("127.0.0.1", server.Port()), s2("127.0.0.1", server.Port()),
      s3("127.0.0.1", server.Port());
  int status = 0;
  auto w1 = open(s1, &status);
  EXPECT_EQ(status, 101);
  auto w2 = open(s2, &status);
  EXPECT_EQ(status, 101);
  auto w3 = open(s3, &status);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(w3, nullptr);
  s3.reset();  // its keep-alive connection would hold a thread for a while

  for (int i = 0; i < 5; ++i) {
    auto reply = kestrelle_test::HttpGet(server.Port(), "/ping");
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.body, "pong");
  }
  w1->close();
  w2->close();
  server.Stop();
}

}  // namespace
