#pragma once
// In-memory web sessions, identified by a cookie. A session left idle for the
// lifetime is dropped by a clean-up pass on a thread of its own; the thread
// can be stopped (tests, shut-down). Every request without a known cookie
// makes a session, so the store is bounded: past its capacity the session
// used least recently goes first. A session that holds a sign-in is not
// among those: a flood of requests without a cookie must not sign the user
// out. Such sessions have a bound of their own, past which the least
// recently used of them goes, and otherwise end only when idle too long.
//
// Every request that is not a static file looks up or makes a session, so
// the store is cut into shards by id, each with its own lock and its own
// share of the capacity (one shard while the capacity is small).
#include <any>
#include <array>
#include <atomic>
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
#include <vector>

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
  // Whether the session holds a sign-in (kept until it is idle too long,
  // never dropped to make room for other sessions). CopyValuesFrom copies it.
  void SetHoldsSignIn(bool holds) { holds_sign_in_.store(holds); }
  bool HoldsSignIn() const { return holds_sign_in_.load(); }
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
  std::atomic<bool> holds_sign_in_{false};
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

  // At most this many sessions without a sign-in are kept (default
  // 10,000), and at most as many with one. It sorts every session into the
  // shards anew: set it before requests use the store (start-up, tests).
  void SetCapacity(size_t capacity);
  static constexpr size_t kDefaultCapacity = 10000;

  // Tests: the clock that decides idleness.
  void SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock);

 private:
  struct Entry {
    std::shared_ptr<Session> session;
    std::chrono::steady_clock::time_point last_access;
    bool signed_in = false;  // which of the shard's lists holds it
  };
  using List = std::list<Entry>;
  struct Shard {
    mutable std::mutex mu;
    // Most recently used first, one list for sessions without a sign-in
    // and one for those with one; the index finds an entry by id.
    List plain, signed_in;
    std::unordered_map<std::string, List::iterator> index;
  };
  static constexpr size_t kMaxShards = 16;
  // Below this many sessions per shard the store keeps one shard, so its
  // order is exact for small capacities.
  static constexpr size_t kMinPerShard = 256;

  std::chrono::steady_clock::time_point Now() const;
  Shard& ShardOf(const std::string& id);
  // Drops what is past the shard's share; answers the dropped sessions so
  // that they are destroyed after the lock is let go. Shard lock held.
  std::vector<std::shared_ptr<Session>> EvictOverCapacity(Shard& shard);
  void Erase(Shard& shard, std::unordered_map<std::string, List::iterator>::iterator it);

  std::string cookie_name_ = "begoosessionID";
  std::atomic<int64_t> lifetime_s_{3600};
  std::atomic<size_t> shard_capacity_{(kDefaultCapacity + kMaxShards - 1) / kMaxShards};
  std::atomic<size_t> shard_count_{kMaxShards};
  std::array<Shard, kMaxShards> shards_;
  mutable std::mutex clock_mu_;
  std::function<std::chrono::steady_clock::time_point()> clock_;
  std::atomic<bool> has_clock_{false};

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
