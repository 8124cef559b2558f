#pragma once
// Routes only the tests add: handlers that fail, and one that hands its
// upgraded server-side websocket to the test.
#include <condition_variable>
#include <memory>
#include <mutex>

namespace Poco::Net {
class WebSocket;
}
namespace framework {
class Router;
}

namespace kestrelle_test {

void AddTestRoutes(framework::Router& router);

// The server side of the last connection to /test/ws_capture.
struct CapturedSocket {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Poco::Net::WebSocket> ws;
  bool release = false;
};
CapturedSocket& Captured();

}  // namespace kestrelle_test
