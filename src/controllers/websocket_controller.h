#pragma once
// GET /websocket: upgrades the connection, hands the socket to the event hub
// and reads (and discards) what the interface sends until the socket closes.
namespace framework {
class Context;
}

namespace controllers {

struct WebSocketController {
  static void Connect(framework::Context& ctx);
};

}  // namespace controllers
