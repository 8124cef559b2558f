#include "support/events/event_client.h"

#include <gtest/gtest.h>

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/WebSocket.h>

#include <atomic>
#include <ctime>
#include <optional>
#include <string>

#include "controllers/websocket_controller.h"
#include "framework/http_server.h"
#include "framework/session.h"
#include "models/accounts/oauth_access_token.h"
#include "rest_api_auth/rest_api_auth.h"
#include "websocket_service/websocket_service.h"

namespace kestrelle_test {

namespace {

constexpr const char* kMarkerType = "TEST_MARKER";

// The next data frame's text; nothing when none came within the receive
// bound or the socket closed. The hub's pings are answered on the way, as a
// browser answers them, so a long test's socket stays subscribed.
std::optional<std::string> Receive(Poco::Net::WebSocket& ws, std::string* why) {
  while (true) {
    Poco::Buffer<char> buffer(0);
    int flags = 0;
    int n = 0;
    try {
      n = ws.receiveFrame(buffer, flags);
      const int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
      if (opcode == Poco::Net::WebSocket::FRAME_OP_PING) {
        ws.sendFrame(buffer.begin(), static_cast<int>(buffer.size()),
                     static_cast<int>(Poco::Net::WebSocket::FRAME_FLAG_FIN) | Poco::Net::WebSocket::FRAME_OP_PONG);
        continue;
      }
      if (opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE) n = 0;
    } catch (const std::exception& e) {
      *why = std::string("no websocket frame arrived within the bound (") + e.what() + ")";
      return std::nullopt;
    }
    if (n <= 0) {
      *why = "the websocket was closed";
      return std::nullopt;
    }
    return std::string(buffer.begin(), buffer.end());
  }
}

// Opens the program's websocket, with the session cookie when one is given,
// and waits within `bound` for the hub's first frame: the hub announces every
// join with "" to every socket, this one included, so once it arrives the
// subscription is in place. False (and a failure) when it never came.
bool OpenEventSocket(uint16_t port, const std::string& cookie, std::chrono::seconds bound,
                     std::unique_ptr<Poco::Net::HTTPClientSession>& session,
                     std::unique_ptr<Poco::Net::WebSocket>& ws) {
  session = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", port);
  Poco::Net::HTTPRequest request("GET", "/websocket", Poco::Net::HTTPMessage::HTTP_1_1);
  request.setHost("127.0.0.1:" + std::to_string(port));
  if (!cookie.empty()) request.set("Cookie", cookie);
  Poco::Net::HTTPResponse response;
  ws = std::make_unique<Poco::Net::WebSocket>(*session, request, response);
  ws->setReceiveTimeout(Poco::Timespan(static_cast<long>(bound.count()), 0));  // a bound for a broken case
  std::string why;
  if (Receive(*ws, &why)) return true;
  ADD_FAILURE() << "the event hub never took the test's socket on: " << why;
  return false;
}

// A socket the program may have closed already: neither step may throw out
// of a destructor.
void CloseEventSocket(std::unique_ptr<Poco::Net::WebSocket>& ws) {
  if (!ws) return;
  try {
    ws->shutdown();
  } catch (...) {
  }
  try {
    ws->close();
  } catch (...) {
  }
  ws.reset();
}

}  // namespace

EventClient::EventClient(uint16_t port, std::chrono::seconds bound, const std::string& cookie) {
  if (!OpenEventSocket(port, cookie, bound, session_, ws_)) return;
  // The hub takes joins and publications from two queues in turn, so events
  // published just before this client was made can still reach it after its
  // join, where a test would count them as its own. They are read off here:
  // the marker is queued behind them. Next and Drain see only what was
  // published after the constructor returned.
  (void)Drain();  // what came before the client belongs to no test's count
}

EventClient::~EventClient() { Close(); }

void EventClient::Close() { CloseEventSocket(ws_); }

namespace {

// The next event as sent, markers included; a null value (and a failure)
// when the client is closed or nothing came within the bound.
nlohmann::json ReadEvent(Poco::Net::WebSocket* ws) {
  if (!ws) {
    ADD_FAILURE() << "the event client was closed";
    return nullptr;
  }
  while (true) {
    std::string why;
    auto text = Receive(*ws, &why);
    if (!text) {
      ADD_FAILURE() << why;
      return nullptr;
    }
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_string() && value.get<std::string>().empty()) continue;  // a join or leave notice
    return value;
  }
}

bool IsMarker(const nlohmann::json& event) {
  return event.is_object() && event.value("type", "") == kMarkerType;
}

// Markers reach every socket, so their numbers are unique in the process:
// one client's Drain never stops at another's marker.
std::atomic<int> g_markers{0};

}  // namespace

nlohmann::json EventClient::Next() {
  while (true) {
    auto event = ReadEvent(ws_.get());
    // Another client's markers are no event of the program.
    if (!IsMarker(event)) return event;
  }
}

std::vector<nlohmann::json> EventClient::Drain() {
  const int marker = marker_ = ++g_markers;
  websocket_service::PublishToEveryone(nlohmann::json{{"type", kMarkerType}, {"data", {{"n", marker}}}});
  std::vector<nlohmann::json> out;
  while (true) {
    auto event = ReadEvent(ws_.get());
    if (event.is_null()) {
      ADD_FAILURE() << "the marker event never arrived";
      return out;
    }
    if (IsMarker(event)) {
      if (event["data"].is_object() && event["data"].value("n", 0) == marker) return out;
      continue;  // another client's marker, or one of a Drain that gave up earlier
    }
    out.push_back(event);
  }
}

RemoteEventClient::RemoteEventClient(uint16_t port, const std::string& cookie, std::chrono::seconds bound) {
  (void)OpenEventSocket(port, cookie, bound, session_, ws_);
}

RemoteEventClient::~RemoteEventClient() { CloseEventSocket(ws_); }

std::vector<nlohmann::json> RemoteEventClient::ReadUntilQuiet(std::chrono::milliseconds quiet) {
  std::vector<nlohmann::json> out;
  if (!ws_) return out;
  ws_->setReceiveTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(quiet).count()));
  std::string why;
  while (auto text = Receive(*ws_, &why)) {
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_string() && value.get<std::string>().empty()) continue;  // a join or leave notice
    out.push_back(std::move(value));
  }
  if (why.rfind("the websocket was closed", 0) == 0) {
    ADD_FAILURE() << "the program closed the test's websocket";
    ws_.reset();
  }
  return out;
}

std::string SignedInSessionCookie(int64_t ktlUserId) {
  auto& store = framework::GlobalSessions();
  auto session = store.Create();
  models::OauthAccessToken token;
  token.Id = 1;
  token.ResourceOwnerId = ktlUserId;
  token.CreatedAt = static_cast<int64_t>(std::time(nullptr));
  token.ExpiresIn = 3600;
  rest_api_auth::StoreTokenInSession(*session, token);
  return store.CookieName() + "=" + session->Id();
}

WebsocketServer::WebsocketServer() : server_(std::make_unique<framework::HttpServer>()) {
  websocket_service::InitializeWebsocket();
  server_->GetRouter().Add("GET", "/websocket", controllers::WebSocketController::Connect);
  framework::HttpServerOptions options;
  options.port = 0;
  EXPECT_FALSE(server_->Start(options));
}

WebsocketServer::~WebsocketServer() {
  server_->Stop();
  server_.reset();
  websocket_service::StopWebsocket();
}

uint16_t WebsocketServer::Port() const { return server_->Port(); }

}  // namespace kestrelle_test
