#pragma once
// The interface event hub. One hub thread alone owns the list of connected
// sockets and writes to them; every other thread hands it events through
// Publish. Each event's content goes as one text message (its JSON followed
// by a line feed) to the sockets it is meant for; a socket that joins or
// leaves makes every socket receive the JSON text "".
//
// Any local process can open a socket, so events that carry a user's data
// name that user (their service id, the ResourceOwnerId of their token) and
// go only to sockets whose web session holds that user's token when the hub
// writes the event. A socket opened before its session signed in starts
// receiving them as soon as it has. Events that belong to nobody (join and
// leave, a sign-out the interface must learn of) go to every socket.
//
// Content keeps the order its objects were built in: a map (nlohmann::json)
// arrives with its keys sorted, a record built as nlohmann::ordered_json with
// its fields in their declared order, as each would marshal.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// The audience of an event that belongs to no user.
inline constexpr int64_t kEveryone = -1;

struct Event {
  EventType Type = EVENT_JOIN;
  std::string User;        // the socket name of join and leave events
  int64_t Timestamp = 0;   // Unix seconds of join and leave events
  nlohmann::ordered_json Content;  // the only part that leaves the process
  // Whose data the content is: a user's service id, or kEveryone. Any other
  // value (0: the owner could not be found) reaches no socket.
  int64_t Owner = 0;
};

// A join or leave event (for every socket) stamped with the current Unix time.
Event NewEvent(EventType type, const std::string& user, nlohmann::ordered_json content);

struct Subscriber {
  std::string Name;
  std::shared_ptr<Poco::Net::WebSocket> Conn;
  // Asked by the hub whenever it needs to know: the service id of the user
  // whose token the socket's web session holds now (0: none), or nothing
  // once that session has ended (expired, or renewed under a fresh id),
  // which closes the socket. Unset: the socket has no session at all.
  std::function<std::optional<int64_t>()> SessionUser;
};

// Hands an event to the hub; waits while 10 events are queued. When the hub
// is not running the event reaches nobody and the call returns at once.
void Publish(Event event);
// An event carrying the data of the user with this service id. An id of 0
// or below reaches nobody (the publisher could not tell whose it is).
void PublishFor(int64_t ktlUserId, nlohmann::json content);
void PublishFor(int64_t ktlUserId, nlohmann::ordered_json content);
// An event that belongs to no user: every socket receives it.
void PublishToEveryone(nlohmann::json content);
void PublishToEveryone(nlohmann::ordered_json content);

// Starts the hub thread (once; later calls do nothing while it runs).
void InitializeWebsocket();
// Stops the hub thread and closes every socket (tests, shut-down).
void StopWebsocket();
bool WebsocketRunning();

// The hub pings every socket each `interval`; a socket that has not
// answered a ping (with a pong) within `bound` of sending it is closed.
// Defaults 30 s and 60 s; tests shorten them.
void SetPingTiming(std::chrono::milliseconds interval, std::chrono::milliseconds bound);
inline constexpr std::chrono::milliseconds kDefaultPingInterval{30000};
inline constexpr std::chrono::milliseconds kDefaultPingBound{60000};

// Called by the connection handler: hand a new socket to the hub. Waits while
// 10 subscriptions are queued; false when the hub is not running.
bool Subscribe(Subscriber subscriber);
// Asks the hub to remove the socket of that name (unknown names do nothing).
void Leave(const std::string& name);
// Asks the hub to answer a ping of that socket with a pong carrying the same
// payload (the hub alone writes to sockets). Handled in order with the
// socket's subscription.
void Pong(const std::string& name, std::string payload);
// Tells the hub that the socket of that name sent a pong: it is alive.
void Answered(const std::string& name);
// When every socket slot is taken: asks the hub to close the socket that
// joined first among those whose session holds no user's token. Answers
// whether one was closed (false: every socket is signed in, or the hub did
// not answer within `wait`).
bool MakeRoom(std::chrono::milliseconds wait = std::chrono::seconds(10));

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
