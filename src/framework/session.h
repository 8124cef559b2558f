#pragma once
// In-memory web sessions, identified by a cookie. A session left idle for the
// lifetime is dropped by a clean-up pass on a thread of its own; the thread
// can be stopped (tests, shut-down). Every request without a known cookie
// makes a session, so the store is bounded: past its capacity the session
// used least recently goes first.
#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace framework {

class Session {
 public:
  explicit Session(std::string id) : id_(std::move(id)) {}
  const std::string& Id() const { return id_; }

  void Set(const std::string& key, std::any value);
  // Takes a copy of every value `other` holds.
  void CopyValuesFrom(const Session& other);
  void Delete(const std::string& key);
  bool Has(const std::string& key) const;
  // A copy of the value stored under `key`, when it is there and of type T.
  template <typename T>
  std::optional<T> Get(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (const T* v = std::any_cast<T>(&it->second)) return *v;
    return std::nullopt;
  }

 private:
  const std::string id_;
  mutable std::mutex mu_;
  std::map<std::string, std::any> values_;
};

class SessionStore {
 public:
  SessionStore() = default;
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Sets the cookie name and idle lifetime and starts the clean-up thread,
  // which runs one pass every lifetime. Calling it again restarts it.
  void Start(const std::string& cookie_name, std::chrono::seconds lifetime);
  void Stop();

  const std::string& CookieName() const { return cookie_name_; }

  // The live session with this id (its idle clock restarts), or none.
  std::shared_ptr<Session> Find(const std::string& id);
  // A new session with a fresh random id.
  std::shared_ptr<Session> Create();
  // A new session with a fresh id holding what `old` holds; the old id is
  // forgotten.
  std::shared_ptr<Session> Renew(const Session& old);
  void Destroy(const std::string& id);
  // Drops every session idle for longer than the lifetime; answers how many.
  size_t CollectGarbage();
  size_t Count() const;

  // At most this many sessions are kept (default 10,000).
  void SetCapacity(size_t capacity);
  static constexpr size_t kDefaultCapacity = 10000;

  // Tests: the clock that decides idleness.
  void SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock);

 private:
  struct Entry {
    std::shared_ptr<Session> session;
    std::chrono::steady_clock::time_point last_access;
  };
  std::chrono::steady_clock::time_point Now() const;
  void EvictOverCapacity();  // mu_ held

  std::string cookie_name_ = "begoosessionID";
  std::chrono::seconds lifetime_{3600};
  size_t capacity_ = kDefaultCapacity;
  mutable std::mutex mu_;
  // Most recently used first; the index finds an entry by id.
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::function<std::chrono::steady_clock::time_point()> clock_;

  std::mutex gc_mu_;
  std::condition_variable gc_cv_;
  bool gc_stop_ = false;
  std::thread gc_thread_;
};

// The process-wide session store the server uses unless told otherwise.
SessionStore& GlobalSessions();

// Starts GlobalSessions() with the configured cookie name and lifetime
// (conf Session group) and its clean-up thread.
void StartSessionManager();
void StopSessionManager();

// A random identifier of `bytes` random bytes, hex-encoded, from the
// operating system's secure source.
std::string RandomHexId(size_t bytes);

}  // namespace framework
