// The local server's request reader: request heads (line, headers, their
// caps) and bodies (lengths, chunked coding, the body cap) as a client on
// loopback sends them, one connection per input that the client closes after
// sending. "@PORT@" in the input is replaced by the server's port, so that
// inputs can name the one Host the server serves.
//
// Whatever comes, the server answers with an HTTP status line or closes, and
// a handler never sees more body than its route's cap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "framework/http_server.h"
#include "framework/session.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kEchoLimit = 4096;
std::atomic<size_t> g_largestBody{0};

framework::HttpServer& Server() {
  static framework::HttpServer* server = [] {
    framework::GlobalSessions().Start("begoosessionID", std::chrono::seconds(3600));
    auto* s = new framework::HttpServer();  // serves until the process ends
    auto echo = [](framework::Context& ctx) {
      const std::string& body = ctx.Body();
      size_t seen = g_largestBody.load();
      while (body.size() > seen && !g_largestBody.compare_exchange_weak(seen, body.size())) {
      }
      ctx.WriteText(200, std::to_string(body.size()));
    };
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) s->GetRouter().Add(method, "/echo/*", echo, kEchoLimit);
    s->GetRouter().Add("POST", "/form", [](framework::Context& ctx) { ctx.WriteText(200, ctx.Input("a")); });
    framework::HttpServerOptions options;
    options.port = 0;
    options.max_threads = 4;
    options.head_timeout = std::chrono::milliseconds(2000);
    options.body_timeout = std::chrono::milliseconds(2000);
    options.idle_timeout = std::chrono::milliseconds(500);
    options.max_head = 8 * 1024;
    FUZZ_CHECK(!s->Start(options));
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t port = Server().Port();
  std::string request = fuzz::Text(data, size);
  const std::string portText = std::to_string(port);
  for (size_t at = request.find("@PORT@"); at != std::string::npos; at = request.find("@PORT@", at + portText.size()))
    request.replace(at, 6, portText);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  timeval wait{30, 0};  // only a hang takes this long
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Closed with a reset once the answer is read, so that hundreds of
  // connections a second leave no ports waiting in TIME_WAIT; a connect that
  // finds no free port waits for one rather than counting as a finding.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  int connected = -1;
  for (int attempt = 0; attempt < 100 && connected != 0; ++attempt) {
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (connected != 0 && errno != EADDRNOTAVAIL) break;
    if (connected != 0) ::usleep(100 * 1000);
  }
  FUZZ_CHECK(connected == 0);
  size_t at = 0;
  while (at < request.size()) {
    const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // A server that neither answers nor closes within the wait is a hang.
      FUZZ_CHECK(!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)));
      break;
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!answer.empty()) FUZZ_CHECK(answer.rfind("HTTP/1.", 0) == 0);
  FUZZ_CHECK(g_largestBody.load() <= kEchoLimit);
  return 0;
}
