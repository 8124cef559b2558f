#include "controllers/websocket_controller.h"

#include <Poco/Buffer.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <memory>
#include <thread>

#include "base/codec.h"
#include "framework/filter.h"
#include "framework/http_context.h"
#include "framework/http_server.h"
#include "framework/session.h"
#include "rest_api_auth/rest_api_auth.h"
#include "base/logs.h"
#include "websocket_service/websocket_service.h"

namespace controllers {
namespace {

bool HeaderHasToken(const std::string& value, const std::string& token) {
  const std::string lower = base::codec::AsciiLower(value);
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

// Whether the frame that comes next on the socket is masked, as every frame a
// client sends must be (RFC 6455, 5.1). Poco reads frames whole, so between
// two receiveFrame calls the socket stands at a frame's first byte. False
// also when its first two bytes do not arrive within a few seconds.
bool NextFrameMasked(int fd) {
  for (int wait = 0; wait < 300; ++wait) {
    unsigned char head[2];
    const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n == 2) return (head[1] & 0x80) != 0;
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return true;  // closed or failed: the next read reports it
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Every slot taken: the socket that joined first among those whose session
// is not signed in gives way (sockets that sit idle cannot lock the
// interface out), and the new one takes the slot it leaves. Signed-in
// sockets never give way; when all are, the new one is refused.
bool AcquireSlot(framework::WebsocketSlots& slots) {
  if (slots.TryAcquire()) return true;
  if (!websocket_service::MakeRoom()) return false;
  // The closed socket's handler frees its slot once its reader wakes; another
  // newcomer may take it first.
  for (int wait = 0; wait < 500; ++wait) {
    if (slots.TryAcquire()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The socket is tied to the session of its handshake (the server opened one
// for the request, from its cookie or new with the 101 answer). The hub asks
// at each event whether that session holds a user's token; once the session
// is gone from the store (idle past its lifetime, or renewed under a fresh
// id when it took a token, since its old id may have been planted by
// another local page) the socket is closed, and the interface reconnects
// with the cookie it holds now. Looking the session up keeps it in use
// while its socket is open.
std::function<std::optional<int64_t>()> SessionUserOf(framework::Context& ctx) {
  framework::SessionStore* store = ctx.Sessions();
  auto session = ctx.ExistingSession();
  if (store == nullptr || !session) return nullptr;
  return [store, id = session->Id()]() -> std::optional<int64_t> {
    auto live = store->Find(id);
    if (!live) return std::nullopt;
    return rest_api_auth::SessionTokenOwner(*live, static_cast<int64_t>(std::time(nullptr)));
  };
}

}  // namespace

void WebSocketController::Connect(framework::Context& ctx) {
  const std::string name = websocket_service::CreateRandSocketUser();
  const std::string origin = ctx.Header("Origin");
  const bool handshake = ctx.Method() == "GET" && HeaderHasToken(ctx.Header("Connection"), "upgrade") &&
                         HeaderHasToken(ctx.Header("Upgrade"), "websocket") &&
                         ctx.Header("Sec-WebSocket-Version") == "13" && !ctx.Header("Sec-WebSocket-Key").empty();
  // Only the interface's own page may listen to the events.
  // A client waits for the upgrade before it sends frames; bytes sent ahead
  // could not be checked for their masks.
  if (!handshake || (ctx.HasHeader("Origin") && !framework::IsSameOrigin(origin, ctx.Header("Host"))) ||
      !ctx.NothingReceivedAfterHead()) {
    ctx.WriteText(400, "Not a websocket handshake");
    ctx.CloseAfterAnswer();
    return;
  }
  framework::WebsocketSlots* slots = ctx.Websockets();
  if (slots != nullptr && !AcquireSlot(*slots)) {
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
  if (!websocket_service::Subscribe({name, ws, SessionUserOf(ctx)})) {
    try {
      ws->shutdown(Poco::Net::WebSocket::WS_ENDPOINT_GOING_AWAY);
    } catch (...) {
    }
    return;
  }

  using Poco::Net::WebSocket;
  const int fd = ws->impl()->sockfd();
  Poco::Buffer<char> buffer(0);
  while (true) {
    try {
      if (!ws->poll(Poco::Timespan(1, 0), Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR)) {
        if (!websocket_service::WebsocketRunning()) break;
        continue;
      }
      if (!NextFrameMasked(fd)) {
        base::logs::Error("WebSocket refused an unmasked frame:", name);
        break;
      }
      int flags = 0;
      buffer.resize(0);
      const int n = ws->receiveFrame(buffer, flags);
      const int opcode = flags & WebSocket::FRAME_OP_BITMASK;
      // Control frames come whole and short (RFC 6455, 5.5).
      if ((opcode & 0x8) != 0 && ((flags & WebSocket::FRAME_FLAG_FIN) == 0 || n > 125)) {
        base::logs::Error("WebSocket refused a malformed control frame:", name);
        break;
      }
      if (opcode == WebSocket::FRAME_OP_CLOSE) break;
      if (opcode == WebSocket::FRAME_OP_PING) {
        websocket_service::Pong(name, std::string(buffer.begin(), buffer.size()));
        continue;
      }
      if (opcode == WebSocket::FRAME_OP_PONG) {
        websocket_service::Answered(name);
        continue;
      }
      if (n <= 0) break;
      // Whatever else the interface sends is read and dropped.
    } catch (...) {
      break;
    }
  }
  websocket_service::Leave(name);
}

}  // namespace controllers
