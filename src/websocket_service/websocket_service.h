#pragma once
// The interface event hub. One hub thread alone owns the list of connected
// sockets and writes to them; every other thread hands it events through
// Publish. Each event's content goes to every socket as one text message
// (its JSON followed by a line feed); a socket that joins or leaves makes
// every socket receive the JSON text "".
//
// Content keeps the order its objects were built in: a map (nlohmann::json)
// arrives with its keys sorted, a record built as nlohmann::ordered_json with
// its fields in their declared order, as each would marshal.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Poco::Net {
class WebSocket;
}

namespace websocket_service {

// 0: a socket joined, and every ordinary event; 1: a socket left.
using EventType = int;
inline constexpr EventType EVENT_JOIN = 0;
inline constexpr EventType EVENT_LEAVE = 1;

struct Event {
  EventType Type = EVENT_JOIN;
  std::string User;        // the socket name of join and leave events
  int64_t Timestamp = 0;   // Unix seconds of join and leave events
  nlohmann::ordered_json Content;  // the only part that leaves the process
};

// An event stamped with the current Unix time.
Event NewEvent(EventType type, const std::string& user, nlohmann::ordered_json content);

struct Subscriber {
  std::string Name;
  std::shared_ptr<Poco::Net::WebSocket> Conn;
};

// Hands an event to the hub; waits while 10 events are queued. When the hub
// is not running the event reaches nobody and the call returns at once.
void Publish(Event event);
// Convenience: an ordinary event with this content.
void Publish(nlohmann::json content);
void Publish(nlohmann::ordered_json content);

// Starts the hub thread (once; later calls do nothing while it runs).
void InitializeWebsocket();
// Stops the hub thread and closes every socket (tests, shut-down).
void StopWebsocket();
bool WebsocketRunning();

// Called by the connection handler: hand a new socket to the hub. Waits while
// 10 subscriptions are queued; false when the hub is not running.
bool Subscribe(Subscriber subscriber);
// Asks the hub to remove the socket of that name (unknown names do nothing).
void Leave(const std::string& name);
// Asks the hub to answer a ping of that socket with a pong carrying the same
// payload (the hub alone writes to sockets). Handled in order with the
// socket's subscription.
void Pong(const std::string& name, std::string payload);

// 33 characters from 0-9, A-X and a-x.
std::string CreateRandSocketUser();
bool isUserExist(const std::vector<Subscriber>& subscribers, const std::string& name);

// The most recent published events, at most 20, oldest first.
std::vector<Event> ArchiveSnapshot();
// The names of the connected sockets, in the order they joined.
std::vector<std::string> SubscriberNames();

// The text written to sockets for an event's content.
std::string EncodeContent(const nlohmann::ordered_json& content);

}  // namespace websocket_service
