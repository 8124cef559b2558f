#include "controllers/websocket_controller.h"

#include <Poco/Buffer.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <algorithm>
#include <memory>

#include "framework/filter.h"
#include "framework/http_context.h"
#include "framework/http_server.h"
#include "base/logs.h"
#include "websocket_service/websocket_service.h"

namespace controllers {
namespace {

bool HeaderHasToken(const std::string& value, const std::string& token) {
  std::string lower = value;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t start = 0;
  while (start <= lower.size()) {
    size_t end = lower.find(',', start);
    if (end == std::string::npos) end = lower.size();
    std::string item = lower.substr(start, end - start);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item == token) return true;
    start = end + 1;
  }
  return false;
}

class SlotGuard {
 public:
  explicit SlotGuard(framework::WebsocketSlots* slots) : slots_(slots) {}
  ~SlotGuard() {
    if (slots_) slots_->Release();
  }

 private:
  framework::WebsocketSlots* slots_;
};

}  // namespace

void WebSocketController::Connect(framework::Context& ctx) {
  const std::string name = websocket_service::CreateRandSocketUser();
  const std::string origin = ctx.Header("Origin");
  const bool handshake = ctx.Method() == "GET" && HeaderHasToken(ctx.Header("Connection"), "upgrade") &&
                         HeaderHasToken(ctx.Header("Upgrade"), "websocket") &&
                         ctx.Header("Sec-WebSocket-Version") == "13" && !ctx.Header("Sec-WebSocket-Key").empty();
  // Only the interface's own page may listen to the events.
  if (!handshake || (ctx.HasHeader("Origin") && !framework::IsSameOrigin(origin, ctx.Header("Host")))) {
    ctx.WriteText(400, "Not a websocket handshake");
    return;
  }
  framework::WebsocketSlots* slots = ctx.Websockets();
  if (slots != nullptr && !slots->TryAcquire()) {
    ctx.WriteText(503, "Too many websocket connections");
    return;
  }
  SlotGuard guard(slots);

  std::shared_ptr<Poco::Net::WebSocket> ws;
  try {
    ws = std::make_shared<Poco::Net::WebSocket>(ctx.Request(), ctx.RawResponse());
  } catch (const Poco::Exception& e) {
    if (!ctx.RawResponse().sent()) {
      ctx.WriteText(400, "Not a websocket handshake");
    } else {
      ctx.Hijack();
    }
    base::logs::Error("Cannot setup WebSocket connection:", e.displayText());
    return;
  }
  ctx.Hijack();
  // A client that stops reading must not hold the hub up for long.
  ws->setSendTimeout(Poco::Timespan(5, 0));
  ws->setMaxPayloadSize(1024 * 1024);
  if (!websocket_service::Subscribe({name, ws})) {
    try {
      ws->shutdown(Poco::Net::WebSocket::WS_ENDPOINT_GOING_AWAY);
    } catch (...) {
    }
    return;
  }

  Poco::Buffer<char> buffer(0);
  while (true) {
    try {
      if (!ws->poll(Poco::Timespan(1, 0), Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR)) {
        if (!websocket_service::WebsocketRunning()) break;
        continue;
      }
      int flags = 0;
      buffer.resize(0);
      int n = ws->receiveFrame(buffer, flags);
      if (n <= 0 && (flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) != Poco::Net::WebSocket::FRAME_OP_PING &&
          (flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) != Poco::Net::WebSocket::FRAME_OP_PONG) {
        break;
      }
      if ((flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_CLOSE) break;
    } catch (...) {
      break;
    }
  }
  websocket_service::Leave(name);
}

}  // namespace controllers
