#include "websocket_service/websocket_service.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "framework/json_output.h"
#include "base/logs.h"

namespace websocket_service {
namespace {

constexpr size_t kChannelCapacity = 10;
constexpr size_t kArchiveSize = 20;
constexpr char kPingPayload[] = "kestrelle";

using Clock = std::chrono::steady_clock;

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
    sockets_.clear();  // a MakeRoom still waiting learns of it (broken promise)
  }

  bool Running() {
    std::lock_guard<std::mutex> lock(mu_);
    return running_ && !stopping_;
  }

  void SetPingTiming(std::chrono::milliseconds interval, std::chrono::milliseconds bound) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ping_interval_ = interval.count() > 0 ? interval : kDefaultPingInterval;
      ping_bound_ = bound.count() > 0 ? bound : kDefaultPingBound;
      timing_changed_ = true;
    }
    cv_.notify_all();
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
  bool Subscribe(Subscriber s) { return Send(sockets_, SocketRequest{Work::kSubscribe, std::move(s), {}, {}}); }
  void Pong(std::string name, std::string payload) {
    Send(sockets_, SocketRequest{Work::kPong, Subscriber{std::move(name), nullptr, {}}, std::move(payload), {}});
  }
  void Answered(std::string name) {
    Send(sockets_, SocketRequest{Work::kAnswered, Subscriber{std::move(name), nullptr, {}}, {}, {}});
  }
  void Unsubscribe(std::string name) {
    Send(sockets_, SocketRequest{Work::kUnsubscribe, Subscriber{std::move(name), nullptr, {}}, {}, {}});
  }
  bool MakeRoom(std::chrono::milliseconds wait) {
    auto answer = std::make_shared<std::promise<bool>>();
    auto closed = answer->get_future();
    if (!Send(sockets_, SocketRequest{Work::kMakeRoom, {}, {}, answer})) return false;
    answer.reset();  // the hub's copy alone keeps the promise
    if (closed.wait_for(wait) != std::future_status::ready) return false;
    try {
      return closed.get();
    } catch (const std::future_error&) {
      return false;  // the hub stopped first
    }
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
    enum Kind { kSubscribe, kPublish, kUnsubscribe, kPong, kAnswered, kMakeRoom } kind;
    Subscriber subscriber;
    Event event;
    std::string name;
    std::string payload;
    std::shared_ptr<std::promise<bool>> answer;
  };

  // What a connection handler asks of the hub about its socket: to join, to
  // answer a ping, to leave. One channel keeps them in the order the handler
  // sent them: a socket that leaves right after joining (or pings before the
  // hub saw it join) is never handled out of turn and left listed.
  struct SocketRequest {
    Work::Kind kind;
    Subscriber subscriber;
    std::string payload;
    std::shared_ptr<std::promise<bool>> answer;
  };

  // A listed socket with the hub's own record of its pings.
  struct Member {
    Subscriber subscriber;
    bool ping_outstanding = false;
    Clock::time_point ping_sent;
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    // Which channel to try first alternates, so a busy one cannot starve
    // the other.
    int turn = 0;
    Clock::time_point next_ping = Clock::now() + ping_interval_;
    while (true) {
      cv_.wait_until(lock, next_ping, [this] {
        return stopping_ || timing_changed_ || !publish_.empty() || !sockets_.empty();
      });
      if (stopping_) break;
      if (timing_changed_) {
        timing_changed_ = false;
        next_ping = Clock::now() + ping_interval_;
      }
      // The ping round comes before more work, so a steady stream of events
      // cannot put it off.
      if (Clock::now() >= next_ping) {
        const auto bound = ping_bound_;
        next_ping = Clock::now() + ping_interval_;
        lock.unlock();
        PingRound(bound);
        lock.lock();
        continue;
      }
      Work work;
      bool got = false;
      for (int i = 0; i < 2 && !got; ++i) {
        if ((turn + i) % 2 == 0) {
          if (!sockets_.empty()) {
            SocketRequest& r = sockets_.front();
            if (r.kind == Work::kSubscribe) {
              work = Work{Work::kSubscribe, std::move(r.subscriber), {}, {}, {}, {}};
            } else {
              work = Work{r.kind, {}, {}, std::move(r.subscriber.Name), std::move(r.payload), std::move(r.answer)};
            }
            sockets_.pop_front();
            got = true;
          }
        } else if (!publish_.empty()) {
          work = Work{Work::kPublish, {}, std::move(publish_.front()), {}, {}, {}};
          publish_.pop_front();
          got = true;
        }
      }
      turn = (turn + 1) % 2;
      room_cv_.notify_all();
      if (!got) continue;
      lock.unlock();
      std::deque<Work> own;
      own.push_back(std::move(work));
      Handle(std::move(own));
      lock.lock();
    }
    lock.unlock();
    // Shut-down: close every socket so their readers end.
    for (auto& m : subscribers_) Close(m.subscriber);
    subscribers_.clear();
    lock.lock();
    names_.clear();
  }

  static Work Removal(std::string name) { return Work{Work::kUnsubscribe, {}, {}, std::move(name), {}, {}}; }

  // The user whose token the socket's session holds now: 0 for none (also
  // when it has no session), nothing when its session has ended.
  static std::optional<int64_t> UserOf(const Member& m) {
    if (!m.subscriber.SessionUser) return 0;
    try {
      return m.subscriber.SessionUser();
    } catch (...) {
      return 0;
    }
  }

  // Runs on the hub thread. Work the hub produces itself (join and leave
  // events, removals after failed writes) is done right here, in order,
  // never by waiting on its own channels.
  void Handle(std::deque<Work> own) {
    while (!own.empty()) {
      Work w = std::move(own.front());
      own.pop_front();
      switch (w.kind) {
        case Work::kSubscribe: {
          if (Find(w.subscriber.Name) != nullptr) {
            base::logs::Info("Old user rejoined websocket");
            break;
          }
          subscribers_.push_back(Member{std::move(w.subscriber), false, {}});
          SyncNames();
          own.push_front(Work{Work::kPublish, {}, NewEvent(EVENT_JOIN, subscribers_.back().subscriber.Name, ""), {}, {}, {}});
          base::logs::Info("New Client joined  Websocket.");
          break;
        }
        case Work::kPublish: {
          std::vector<std::string> failed = Broadcast(w.event);
          KeepInArchive(std::move(w.event));
          for (auto& name : failed) own.push_back(Removal(std::move(name)));
          break;
        }
        case Work::kPong: {
          Member* m = Find(w.name);
          if (m == nullptr || !m->subscriber.Conn) break;
          try {
            m->subscriber.Conn->sendFrame(w.payload.data(), static_cast<int>(w.payload.size()),
                                          static_cast<int>(Poco::Net::WebSocket::FRAME_FLAG_FIN) |
                                              Poco::Net::WebSocket::FRAME_OP_PONG);
          } catch (...) {
            own.push_back(Removal(w.name));
          }
          break;
        }
        case Work::kAnswered: {
          if (Member* m = Find(w.name)) m->ping_outstanding = false;
          break;
        }
        case Work::kMakeRoom: {
          // Signed-in sockets are the interface's: only one whose session
          // holds no token gives way, the one that joined first.
          bool closed = false;
          for (const Member& m : subscribers_) {
            if (!m.subscriber.Conn) continue;
            const auto user = UserOf(m);
            if (user && *user > 0) continue;
            base::logs::Info("WebSocket closed to make room for a new one:", m.subscriber.Name);
            own.push_front(Removal(m.subscriber.Name));
            closed = true;
            break;
          }
          if (w.answer) w.answer->set_value(closed);
          break;
        }
        case Work::kUnsubscribe: {
          for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
            if (it->subscriber.Name != w.name) continue;
            Subscriber gone = std::move(it->subscriber);
            subscribers_.erase(it);
            SyncNames();
            if (gone.Conn) {
              Close(gone);
              base::logs::Error("WebSocket closed:", gone.Name);
            }
            own.push_front(Work{Work::kPublish, {}, NewEvent(EVENT_LEAVE, gone.Name, ""), {}, {}, {}});
            break;
          }
          break;
        }
      }
    }
  }

  // Each socket gets a ping when it has none unanswered; one whose ping
  // stayed unanswered for `bound` is closed, and so is one whose session
  // has ended.
  void PingRound(std::chrono::milliseconds bound) {
    std::deque<Work> own;
    const auto now = Clock::now();
    for (Member& m : subscribers_) {
      if (!m.subscriber.Conn) continue;
      if (!UserOf(m)) {
        base::logs::Info("WebSocket of an ended session:", m.subscriber.Name);
        own.push_back(Removal(m.subscriber.Name));
        continue;
      }
      if (m.ping_outstanding) {
        if (now - m.ping_sent >= bound) {
          base::logs::Info("WebSocket answered no ping:", m.subscriber.Name);
          own.push_back(Removal(m.subscriber.Name));
        }
        continue;
      }
      try {
        m.subscriber.Conn->sendFrame(kPingPayload, static_cast<int>(sizeof kPingPayload - 1),
                                     static_cast<int>(Poco::Net::WebSocket::FRAME_FLAG_FIN) |
                                         Poco::Net::WebSocket::FRAME_OP_PING);
        m.ping_outstanding = true;
        m.ping_sent = now;
      } catch (...) {
        own.push_back(Removal(m.subscriber.Name));
      }
    }
    Handle(std::move(own));
  }

  // Writes the event to the sockets it is meant for; answers the sockets to
  // remove (a failed write, an ended session).
  std::vector<std::string> Broadcast(const Event& event) {
    std::vector<std::string> failed;
    if (event.Owner != kEveryone && event.Owner <= 0) return failed;
    const std::string text = EncodeContent(event.Content) + "\n";
    for (auto& m : subscribers_) {
      if (!m.subscriber.Conn) continue;
      if (event.Owner != kEveryone) {
        // Asked now, not at the socket's start: a session signs in and out
        // while its socket stays open.
        const auto user = UserOf(m);
        if (!user) {
          failed.push_back(m.subscriber.Name);
          continue;
        }
        if (*user != event.Owner) continue;
      }
      try {
        int sent = m.subscriber.Conn->sendFrame(text.data(), static_cast<int>(text.size()),
                                                Poco::Net::WebSocket::FRAME_TEXT);
        if (sent < 0) failed.push_back(m.subscriber.Name);
      } catch (...) {
        failed.push_back(m.subscriber.Name);
      }
    }
    return failed;
  }

  Member* Find(const std::string& name) {
    for (auto& m : subscribers_) {
      if (m.subscriber.Name == name) return &m;
    }
    return nullptr;
  }

  void KeepInArchive(Event event) {
    std::lock_guard<std::mutex> lock(mu_);
    if (archive_.size() >= kArchiveSize) archive_.pop_front();
    archive_.push_back(std::move(event));
  }

  void SyncNames() {
    std::vector<std::string> names;
    for (const auto& m : subscribers_) names.push_back(m.subscriber.Name);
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
  bool running_ = false, stopping_ = false, timing_changed_ = false;
  std::chrono::milliseconds ping_interval_ = kDefaultPingInterval, ping_bound_ = kDefaultPingBound;
  std::thread thread_;
  std::deque<Event> publish_;
  std::deque<SocketRequest> sockets_;
  std::deque<Event> archive_;
  std::vector<std::string> names_;
  std::vector<Member> subscribers_;  // hub thread only
};

Hub& TheHub() {
  static Hub hub;
  return hub;
}

}  // namespace

Event NewEvent(EventType type, const std::string& user, nlohmann::ordered_json content) {
  Event e{type, user, static_cast<int64_t>(std::time(nullptr)), std::move(content)};
  e.Owner = kEveryone;
  return e;
}

void Publish(Event event) { TheHub().Publish(std::move(event)); }

namespace {
void PublishContent(int64_t owner, nlohmann::ordered_json content) {
  Event e;
  e.Content = std::move(content);
  e.Owner = owner;
  TheHub().Publish(std::move(e));
}
}  // namespace

void PublishFor(int64_t ktlUserId, nlohmann::json content) {
  PublishContent(ktlUserId > 0 ? ktlUserId : 0, nlohmann::ordered_json(content));  // a map: its keys stay sorted
}

void PublishFor(int64_t ktlUserId, nlohmann::ordered_json content) {
  PublishContent(ktlUserId > 0 ? ktlUserId : 0, std::move(content));
}

void PublishToEveryone(nlohmann::json content) { PublishContent(kEveryone, nlohmann::ordered_json(content)); }

void PublishToEveryone(nlohmann::ordered_json content) { PublishContent(kEveryone, std::move(content)); }

void InitializeWebsocket() { TheHub().Start(); }
void StopWebsocket() { TheHub().Stop(); }
bool WebsocketRunning() { return TheHub().Running(); }

bool Subscribe(Subscriber subscriber) { return TheHub().Subscribe(std::move(subscriber)); }
void Leave(const std::string& name) { TheHub().Unsubscribe(name); }
void Pong(const std::string& name, std::string payload) { TheHub().Pong(name, std::move(payload)); }
void Answered(const std::string& name) { TheHub().Answered(name); }
bool MakeRoom(std::chrono::milliseconds wait) { return TheHub().MakeRoom(wait); }
void SetPingTiming(std::chrono::milliseconds interval, std::chrono::milliseconds bound) {
  TheHub().SetPingTiming(interval, bound);
}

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
