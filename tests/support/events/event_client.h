#pragma once
// One interface connected to the program's /websocket: reads the events the
// program publishes, skipping the hub's join and leave notices (""). Every
// wait is bounded; one that ends without what it waited for fails the
// running test with what did not arrive.
//
// A user's data reaches only sockets whose web session holds that user's
// token: a client that is to see a user's events connects with the cookie
// of such a session (SignedInSessionCookie).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace framework {
class HttpServer;
}  // namespace framework

namespace Poco::Net {
class HTTPClientSession;
class WebSocket;
}  // namespace Poco::Net

namespace kestrelle_test {

class EventClient {
 public:
  // Connects to /websocket on the loopback port (sending `cookie` as the
  // Cookie header when given) and waits until the hub has taken the socket
  // on (its own join notice came back).
  explicit EventClient(uint16_t port, std::chrono::seconds bound = std::chrono::seconds(20),
                       const std::string& cookie = "");
  ~EventClient();
  EventClient(const EventClient&) = delete;
  EventClient& operator=(const EventClient&) = delete;

  // The next event's content; a null value when none came within the bound.
  nlohmann::json Next();
  // Publishes a marker event and answers every event read before it: what
  // the program published between the client's start (or the last Drain)
  // and now.
  std::vector<nlohmann::json> Drain();
  // Shuts the socket down and closes it (the destructor does it too).
  void Close();

 private:
  std::unique_ptr<Poco::Net::HTTPClientSession> session_;
  std::unique_ptr<Poco::Net::WebSocket> ws_;
  int marker_ = 0;
};

// The hub and a server that has only /websocket, on a free loopback port, for
// tests whose events are published in their own process; both stop when it
// goes. Fails the running test when the server does not start.
class WebsocketServer {
 public:
  WebsocketServer();
  ~WebsocketServer();
  WebsocketServer(const WebsocketServer&) = delete;
  WebsocketServer& operator=(const WebsocketServer&) = delete;
  uint16_t Port() const;

 private:
  std::unique_ptr<framework::HttpServer> server_;
};

// One interface connected to the /websocket of another process (the running
// program). No marker can be published there, so events are read until the
// socket has been quiet for a while; a quiet socket is no failure here.
class RemoteEventClient {
 public:
  // Connects with `cookie` (the Cookie header of a signed-in web session)
  // and waits, at most `bound`, until the hub has taken the socket on.
  RemoteEventClient(uint16_t port, const std::string& cookie, std::chrono::seconds bound = std::chrono::seconds(20));
  ~RemoteEventClient();
  RemoteEventClient(const RemoteEventClient&) = delete;
  RemoteEventClient& operator=(const RemoteEventClient&) = delete;

  // Every event that arrives until none has come for `quiet` (the hub's
  // pings are answered meanwhile, so a long test's socket stays subscribed).
  std::vector<nlohmann::json> ReadUntilQuiet(std::chrono::milliseconds quiet);
  // False once the program has closed the socket (or it never opened).
  bool Open() const { return ws_ != nullptr; }

 private:
  std::unique_ptr<Poco::Net::HTTPClientSession> session_;
  std::unique_ptr<Poco::Net::WebSocket> ws_;
};

// A web session in the process's session store that holds an unexpired
// token of the user with this service id, as a sign-in leaves it; answers
// the Cookie header that names it.
std::string SignedInSessionCookie(int64_t ktlUserId);

}  // namespace kestrelle_test
