#include "websocket_service/websocket_service.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "framework/json_output.h"
#include "base/logs.h"

namespace websocket_service {
namespace {

constexpr size_t kChannelCapacity = 10;
constexpr size_t kArchiveSize = 20;

// The channels of the hub (events; the sockets' own requests) share one lock;
// each has its own capacity.
class Hub {
 public:
  ~Hub() { Stop(); }

  void Start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    thread_ = std::thread([this] { Loop(); });
  }

  void Stop() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!running_) return;
      stopping_ = true;
      t = std::move(thread_);
    }
    cv_.notify_all();
    room_cv_.notify_all();
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    publish_.clear();
    sockets_.clear();
  }

  bool Running() {
    std::lock_guard<std::mutex> lock(mu_);
    return running_ && !stopping_;
  }

  template <typename T>
  bool Send(std::deque<T>& channel, T item) {
    std::unique_lock<std::mutex> lock(mu_);
    room_cv_.wait(lock, [&] { return !running_ || stopping_ || channel.size() < kChannelCapacity; });
    if (!running_ || stopping_) return false;
    channel.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  bool Publish(Event e) { return Send(publish_, std::move(e)); }
  bool Subscribe(Subscriber s) { return Send(sockets_, SocketRequest{Work::kSubscribe, std::move(s), {}}); }
  void Pong(std::string name, std::string payload) {
    Send(sockets_, SocketRequest{Work::kPong, Subscriber{std::move(name), nullptr}, std::move(payload)});
  }
  void Unsubscribe(std::string name) {
    Send(sockets_, SocketRequest{Work::kUnsubscribe, Subscriber{std::move(name), nullptr}, {}});
  }

  std::vector<Event> Archive() {
    std::lock_guard<std::mutex> lock(mu_);
    return {archive_.begin(), archive_.end()};
  }

  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(mu_);
    return names_;
  }

 private:
  // One unit of work the hub takes from a channel.
  struct Work {
    enum Kind { kSubscribe, kPublish, kUnsubscribe, kPong } kind;
    Subscriber subscriber;
    Event event;
    std::string name;
    std::string payload;
  };

  // What a connection handler asks of the hub about its socket: to join, to
  // answer a ping, to leave. One channel keeps them in the order the handler
  // sent them: a socket that leaves right after joining (or pings before the
  // hub saw it join) is never handled out of turn and left listed.
  struct SocketRequest {
    Work::Kind kind;
    Subscriber subscriber;
    std::string payload;
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    // Which channel to try first alternates, so a busy one cannot starve
    // the other.
    int turn = 0;
    while (true) {
      cv_.wait(lock, [this] {
        return stopping_ || !publish_.empty() || !sockets_.empty();
      });
      if (stopping_) break;
      Work work;
      bool got = false;
      for (int i = 0; i < 2 && !got; ++i) {
        if ((turn + i) % 2 == 0) {
          if (!sockets_.empty()) {
            SocketRequest& r = sockets_.front();
            if (r.kind == Work::kSubscribe) {
              work = Work{Work::kSubscribe, std::move(r.subscriber), {}, {}, {}};
            } else {
              work = Work{r.kind, {}, {}, std::move(r.subscriber.Name), std::move(r.payload)};
            }
            sockets_.pop_front();
            got = true;
          }
        } else if (!publish_.empty()) {
          work = Work{Work::kPublish, {}, std::move(publish_.front()), {}, {}};
          publish_.pop_front();
          got = true;
        }
      }
      turn = (turn + 1) % 2;
      room_cv_.notify_all();
      lock.unlock();
      Handle(std::move(work));
      lock.lock();
    }
    lock.unlock();
    // Shut-down: close every socket so their readers end.
    for (auto& s : subscribers_) Close(s);
    subscribers_.clear();
    lock.lock();
    names_.clear();
  }

  // Runs on the hub thread. Work the hub produces itself (join and leave
  // events, removals after failed writes) is done right here, in order,
  // never by waiting on its own channels.
  void Handle(Work work) {
    std::deque<Work> own;
    own.push_back(std::move(work));
    while (!own.empty()) {
      Work w = std::move(own.front());
      own.pop_front();
      switch (w.kind) {
        case Work::kSubscribe: {
          if (isUserExist(subscribers_, w.subscriber.Name)) {
            base::logs::Info("Old user rejoined websocket");
            break;
          }
          subscribers_.push_back(std::move(w.subscriber));
          SyncNames();
          own.push_front(Work{Work::kPublish, {}, NewEvent(EVENT_JOIN, subscribers_.back().Name, ""), {}, {}});
          base::logs::Info("New Client joined  Websocket.");
          break;
        }
        case Work::kPublish: {
          std::vector<std::string> failed = Broadcast(w.event);
          KeepInArchive(std::move(w.event));
          for (auto& name : failed) own.push_back(Work{Work::kUnsubscribe, {}, {}, std::move(name), {}});
          break;
        }
        case Work::kPong: {
          for (auto& s : subscribers_) {
            if (s.Name != w.name || !s.Conn) continue;
            try {
              s.Conn->sendFrame(w.payload.data(), static_cast<int>(w.payload.size()),
                                static_cast<int>(Poco::Net::WebSocket::FRAME_FLAG_FIN) | Poco::Net::WebSocket::FRAME_OP_PONG);
            } catch (...) {
              own.push_back(Work{Work::kUnsubscribe, {}, {}, s.Name, {}});
            }
            break;
          }
          break;
        }
        case Work::kUnsubscribe: {
          for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
            if (it->Name != w.name) continue;
            Subscriber gone = std::move(*it);
            subscribers_.erase(it);
            SyncNames();
            if (gone.Conn) {
              Close(gone);
              base::logs::Error("WebSocket closed:", gone.Name);
            }
            own.push_front(Work{Work::kPublish, {}, NewEvent(EVENT_LEAVE, gone.Name, ""), {}, {}});
            break;
          }
          break;
        }
      }
    }
  }

  std::vector<std::string> Broadcast(const Event& event) {
    const std::string text = EncodeContent(event.Content) + "\n";
    std::vector<std::string> failed;
    for (auto& s : subscribers_) {
      if (!s.Conn) continue;
      try {
        int sent = s.Conn->sendFrame(text.data(), static_cast<int>(text.size()), Poco::Net::WebSocket::FRAME_TEXT);
        if (sent < 0) failed.push_back(s.Name);
      } catch (...) {
        failed.push_back(s.Name);
      }
    }
    return failed;
  }

  void KeepInArchive(Event event) {
    std::lock_guard<std::mutex> lock(mu_);
    if (archive_.size() >= kArchiveSize) archive_.pop_front();
    archive_.push_back(std::move(event));
  }

  void SyncNames() {
    std::vector<std::string> names;
    for (const auto& s : subscribers_) names.push_back(s.Name);
    std::lock_guard<std::mutex> lock(mu_);
    names_ = std::move(names);
  }

  static void Close(Subscriber& s) {
    if (!s.Conn) return;
    try {
      s.Conn->shutdown(Poco::Net::WebSocket::WS_NORMAL_CLOSE);
    } catch (...) {
    }
    try {
      // Wakes the connection's reader; the handler owns the socket's end.
      s.Conn->impl()->shutdown();
    } catch (...) {
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, room_cv_;
  bool running_ = false, stopping_ = false;
  std::thread thread_;
  std::deque<Event> publish_;
  std::deque<SocketRequest> sockets_;
  std::deque<Event> archive_;
  std::vector<std::string> names_;
  std::vector<Subscriber> subscribers_;  // hub thread only
};

Hub& TheHub() {
  static Hub hub;
  return hub;
}

}  // namespace

Event NewEvent(EventType type, const std::string& user, nlohmann::ordered_json content) {
  return Event{type, user, static_cast<int64_t>(std::time(nullptr)), std::move(content)};
}

void Publish(Event event) { TheHub().Publish(std::move(event)); }

void Publish(nlohmann::json content) {
  Event e;
  e.Content = nlohmann::ordered_json(content);  // a map: its keys stay sorted
  TheHub().Publish(std::move(e));
}

void Publish(nlohmann::ordered_json content) {
  Event e;
  e.Content = std::move(content);
  TheHub().Publish(std::move(e));
}

void InitializeWebsocket() { TheHub().Start(); }
void StopWebsocket() { TheHub().Stop(); }
bool WebsocketRunning() { return TheHub().Running(); }

bool Subscribe(Subscriber subscriber) { return TheHub().Subscribe(std::move(subscriber)); }
void Leave(const std::string& name) { TheHub().Unsubscribe(name); }
void Pong(const std::string& name, std::string payload) { TheHub().Pong(name, std::move(payload)); }

std::string CreateRandSocketUser() {
  thread_local std::mt19937 gen(std::random_device{}());
  std::uniform_int_distribution<int> dist(0, 57);
  std::string name(33, '0');
  for (auto& c : name) {
    int n = dist(gen);
    if (n < 10) c = static_cast<char>('0' + n);
    else if (n < 34) c = static_cast<char>('A' + (n - 10));
    else c = static_cast<char>('a' + (n - 34));
  }
  return name;
}

bool isUserExist(const std::vector<Subscriber>& subscribers, const std::string& name) {
  for (const auto& s : subscribers) {
    if (s.Name == name) return true;
  }
  return false;
}

std::vector<Event> ArchiveSnapshot() { return TheHub().Archive(); }
std::vector<std::string> SubscriberNames() { return TheHub().Names(); }

std::string EncodeContent(const nlohmann::ordered_json& content) { return framework::DumpJsonHtmlSafe(content); }

}  // namespace websocket_service
