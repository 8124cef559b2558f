#pragma once
// The local HTTP server: loopback only, connections held by an event loop
// and requests served by a pool of threads (framework/http_connection.h),
// the filter chain, static files, the route table, web sessions and crash
// recovery. One request runs:
//   protocol checks (one Host, a sound length, no foreign authority) ->
//   Host check -> foreign Origin / Sec-Fetch-Site refusal -> filters before
//   static -> static files -> web session -> filters before routing ->
//   route handler (failures recovered) -> answer.
// Bodies are read only on demand and never past their cap; a connection
// whose body was not read to its end is closed after the answer.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Poco/AutoPtr.h>

#include "framework/filter.h"
#include "framework/http_context.h"
#include "framework/router.h"
#include "framework/session.h"
#include "base/error.h"

namespace Poco::Net {
class HTTPServerParams;
class ServerSocket;
}  // namespace Poco::Net

namespace framework {

namespace detail {
struct Connection;
class ConnectionLoop;
class SlotCounter;
class WorkerPool;
enum class Outcome;
}  // namespace detail

// Websockets hold a connection thread each for as long as they are open;
// their number is capped below the pool size so requests always find a
// thread.
class WebsocketSlots {
 public:
  explicit WebsocketSlots(int max) : max_(max) {}
  bool TryAcquire();
  void Release();
  int InUse() const { return in_use_.load(); }

 private:
  const int max_;
  std::atomic<int> in_use_{0};
};

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 59269;     // 0 picks a free port (tests)
  std::string static_dir;    // served under static_prefix
  std::string static_prefix = "/static";
  std::string server_name;   // the Server header, when set
  // Request threads: started while every thread is busy, up to max_threads;
  // one idle for thread_idle ends while more than min_threads are left.
  int max_threads = 64;
  int min_threads = 2;
  std::chrono::milliseconds thread_idle{10000};
  int max_websockets = 16;   // at most this many threads held by websockets
  // Open connections; past it the one that waited longest without a request
  // in progress is closed.
  size_t max_connections = 512;
  size_t max_head = 32 * 1024;               // request line and headers
  size_t max_body = kDefaultBodyLimit;      // routes may declare more
  std::chrono::milliseconds head_timeout{10000};  // from the head's first byte
  std::chrono::milliseconds idle_timeout{5000};   // waiting for the next request
  std::chrono::milliseconds body_timeout{30000};  // reading one request body
  // Requests that may wait at once for body bytes still on their way (each
  // holds a thread while the peer sends); one past them is answered 503.
  // Bodies that came with their heads need no wait.
  int max_body_waits = 16;
  // The last of those waits are kept for requests that proved a valid
  // sign-in (Context::GrantReservedBodyWaits): clients without one cannot
  // take every wait.
  int reserved_body_waits = 4;
  // A body that holds a wait must come at least this fast after the first
  // second, or it loses the wait (408 and close); 0: no floor.
  size_t body_min_rate = 16 * 1024;  // bytes per second
  std::chrono::milliseconds body_rate_grace{1000};
  std::chrono::milliseconds send_timeout{30000};  // writing one answer
  int max_requests_per_connection = 100;
  // After an answer the thread waits this long for the same client's next
  // request before it gives the connection back to the loop: a client that
  // sends one request after the other then keeps its thread, one that
  // pauses or drips costs none.
  std::chrono::milliseconds next_request_wait{2};
  SessionStore* sessions = nullptr;  // default: GlobalSessions()
  // Further static folders by URL prefix (run mode "dev" serves "/swagger").
  std::vector<std::pair<std::string, std::string>> extra_static{};
  // List a static folder that has no index.html (run mode "dev").
  bool directory_listing = false;
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  Router& GetRouter() { return router_; }
  FilterChain& Filters() { return filters_; }

  // Starts listening; the error says why it could not. A port that is
  // taken answers an error of kind Conflict.
  ktl::Error Start(const HttpServerOptions& options);
  // Stops accepting, ends open connections and waits for the threads.
  void Stop();
  bool Running() const;
  // The bound port (the chosen one when started with port 0).
  uint16_t Port() const { return port_; }
  const HttpServerOptions& Options() const { return options_; }

  // Serves one request up to its answer, which the caller writes with
  // Context::Finish (the connection code does).
  void Serve(class Context& ctx);
  WebsocketSlots* Websockets() { return slots_.get(); }
  SessionStore* Sessions() { return options_.sessions; }

  // Tests and measurements: request threads now, open connections now.
  int Threads() const;
  size_t OpenConnections() const;

 private:
  void ServeStatic(class Context& ctx, const std::string& prefix, const std::string& dir);
  void Dispatch(class Context& ctx, const Router::Match& match);
  detail::Outcome ServeConnection(detail::Connection& connection);
  detail::Outcome ServeRequest(detail::Connection& connection);

  Router router_;
  FilterChain filters_;
  HttpServerOptions options_;
  std::unique_ptr<WebsocketSlots> slots_;
  std::unique_ptr<detail::SlotCounter> body_waits_;
  Poco::AutoPtr<Poco::Net::HTTPServerParams> params_;
  std::unique_ptr<Poco::Net::ServerSocket> listener_;
  std::unique_ptr<detail::WorkerPool> pool_;
  std::unique_ptr<detail::ConnectionLoop> loop_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
};

// Why a request is refused before anything else looks at it: a field name
// that is no token (a blank before its colon), more than one Host, a
// Content-Length that is not one plain number, a transfer coding
// other than chunked (or beside a length) answer 400; an absolute-form
// target naming another authority answers 403. Nothing: the request may go
// on.
struct Refusal {
  int status;
  std::string text;
};
std::optional<Refusal> ProtocolRefusal(class Context& ctx, unsigned port);

// Whether the field lines of a head, as they came, could be read another
// way than Poco reads them: a line that starts with a blank (a folded
// field, RFC 9112 obsoletes it), one without a colon or with a name that
// is no token, a control character in a value, or a Content-Length or
// Transfer-Encoding whose raw value is not one number or "chunked". Such
// a head answers 400 and the connection closes.
bool HeadFieldsAmbiguous(std::string_view head);

// Where the interface's files lie: with BuildMode "MacApp" the bundle's
// Resources folder beside the executable's folder, else the executable's
// own folder; "static" and "views" inside it.
struct ResourceFolders {
  std::string static_dir;
  std::string views_dir;
};
ResourceFolders ResourceFoldersFor(const std::string& build_mode);

// The program's server, whose router and filters start-up fills.
HttpServer& App();

// Starts App() on the configured loopback port (conf HTTPPort, ServerName)
// with the given static folder; logs at critical level and answers the error
// when it cannot listen.
ktl::Error StartHttpServer(const std::string& static_dir);
// The same with the start-up setting "StaticDir".
ktl::Error StartHttpServer();
void StopHttpServer();

// Content-Type for a file name, by extension.
std::string ContentTypeFor(const std::string& path);

}  // namespace framework
