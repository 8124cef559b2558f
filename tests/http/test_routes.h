#pragma once
// Routes only the tests add: handlers that fail, ones that report the body
// they could read (POST /test/body_size with the default cap, POST
// /test/upload with kTestUploadLimit; /test/body_stream and
// /test/upload_stream the same read in small pieces, answering the body
// itself with ?echo=1), a slow one (GET /test/slow), and one
// that hands its upgraded server-side websocket to the test.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace Poco::Net {
class WebSocket;
}
namespace framework {
class Router;
}

namespace kestrelle_test {

inline constexpr size_t kTestUploadLimit = 4 * 1024 * 1024;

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
