#pragma once
// The local HTTP server: loopback only, a bounded pool of connection threads,
// the filter chain, static files, the route table, web sessions and crash
// recovery. One request runs:
//   Host check -> filters before static -> static files -> filters before
//   routing -> route handler (failures recovered) -> answer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/filter.h"
#include "framework/router.h"
#include "framework/session.h"
#include "base/error.h"

namespace Poco::Net {
class HTTPServer;
}
namespace Poco {
class ThreadPool;
}

namespace framework {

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
  int max_threads = 48;      // connection threads
  int max_websockets = 16;   // at most this many of them held by websockets
  int max_queued = 128;      // connections waiting for a thread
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

  // Starts listening; the error says why it could not.
  ktl::Error Start(const HttpServerOptions& options);
  // Stops accepting, ends open connections and waits for the threads.
  void Stop();
  bool Running() const;
  // The bound port (the chosen one when started with port 0).
  uint16_t Port() const { return port_; }
  const HttpServerOptions& Options() const { return options_; }

  // Serves one request (the connection threads call this).
  void Serve(class Context& ctx);
  WebsocketSlots* Websockets() { return slots_.get(); }
  SessionStore* Sessions() { return options_.sessions; }

 private:
  void ServeStatic(class Context& ctx, const std::string& prefix, const std::string& dir);
  void Dispatch(class Context& ctx);

  Router router_;
  FilterChain filters_;
  HttpServerOptions options_;
  std::unique_ptr<WebsocketSlots> slots_;
  std::unique_ptr<Poco::ThreadPool> pool_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
};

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
