/*
 * Keeps server sessions in memory, spread over shards that each have a mutex, an index by id and
 * two lists, one for sessions with a sign-in and one for the rest. Create adds a session, Find
 * refreshes or expires it, and Renew carries its values to a new id. A background thread begun by
 * Start sweeps out expired sessions. Index entries point at list nodes, so both must change
 * together under the shard's mutex.
 */
#include "framework/session.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "conf/config.h"

namespace framework {

void Session::Set(const std::string& key, std::any value) {
  std::lock_guard<std::mutex> lock(mu_);
  values_[key] = std::move(value);
}

void Session::CopyValuesFrom(const Session& other) {
  if (&other == this) return;
  if (other.HoldsSignIn()) SetHoldsSignIn(true);
  // Copied out first so the two mutexes are never held together; two sessions copying from each
  // other at once could otherwise deadlock.
  std::map<std::string, std::any> copy;
  {
    std::lock_guard<std::mutex> lock(other.mu_);
    copy = other.values_;
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [key, value] : copy) values_[key] = std::move(value);
}

void Session::Delete(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  values_.erase(key);
}

bool Session::Has(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  return values_.count(key) > 0;
}

namespace {
// Bytes from the operating system's secure source, fetched a block at a
// time: a session per request would otherwise cost a system call each.
// Each byte is handed out once and the block stays in this thread.
void SecureRandom(unsigned char* out, size_t size) {
  thread_local unsigned char block[4096];
  // Starting at the full size marks the block as spent, so the first call in a thread fills it.
  // One fill serves 128 ids of 32 bytes.
  thread_local size_t used = sizeof block;
  while (size > 0) {
    if (used == sizeof block) {
      size_t got = 0;
      while (got < sizeof block) {
        ssize_t n = getrandom(block + got, sizeof block - got, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          throw std::runtime_error("getrandom failed");
        }
        got += static_cast<size_t>(n);
      }
      used = 0;
    }
    const size_t take = std::min(size, sizeof block - used);
    std::memcpy(out, block + used, take);
    std::memset(block + used, 0, take);
    used += take;
    out += take;
    size -= take;
  }
}
}  // namespace

std::string RandomHexId(size_t bytes) {
  std::string raw(bytes, '\0');
  SecureRandom(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

SessionStore::~SessionStore() { Stop(); }

std::chrono::steady_clock::time_point SessionStore::Now() const {
  // The flag spares the usual path the mutex; clock_ is tested again because it may have been
  // cleared in between.
  if (!has_clock_.load()) return std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(clock_mu_);
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void SessionStore::SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard<std::mutex> lock(clock_mu_);
  clock_ = std::move(clock);
  has_clock_.store(static_cast<bool>(clock_));
}

void SessionStore::Start(const std::string& cookie_name, std::chrono::seconds lifetime) {
  // A running thread must be joined first: assigning over a joinable std::thread ends the program.
  Stop();
  if (!cookie_name.empty()) cookie_name_ = cookie_name;
  if (lifetime.count() > 0) lifetime_s_.store(lifetime.count());
  std::lock_guard<std::mutex> lock(gc_mu_);
  gc_stop_ = false;
  gc_thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lk(gc_mu_);
    while (!gc_stop_) {
      // Read each round, so a changed lifetime counts from the next wait. With 3600 seconds, a
      // session last used just after a sweep survives the next one and goes after nearly 7200,
      // though Find refuses it once 3600 have passed.
      const std::chrono::seconds period(lifetime_s_.load());
      if (gc_cv_.wait_for(lk, period, [this] { return gc_stop_; })) break;
      lk.unlock();
      CollectGarbage();
      lk.lock();
    }
  });
}

void SessionStore::Stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(gc_mu_);
    gc_stop_ = true;
    // Moved out so the join runs without gc_mu_, which the thread needs to leave its wait; a
    // second Stop finds nothing to join.
    t = std::move(gc_thread_);
  }
  gc_cv_.notify_all();
  if (t.joinable()) t.join();
}

SessionStore::Shard& SessionStore::ShardOf(const std::string& id) {
  return shards_[std::hash<std::string>{}(id) % shard_count_.load()];
}

// Goes by the entry's signed_in, which names the list it is in; the session's own state may have
// changed since. A caller that needs the session moves it out first.
void SessionStore::Erase(Shard& shard, std::unordered_map<std::string, List::iterator>::iterator it) {
  (it->second->signed_in ? shard.signed_in : shard.plain).erase(it->second);
  shard.index.erase(it);
}

std::shared_ptr<Session> SessionStore::Find(const std::string& id) {
  Shard& shard = ShardOf(id);
  std::shared_ptr<Session> expired;  // destroyed after the lock is let go
  std::vector<std::shared_ptr<Session>> dropped;
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.index.find(id);
  if (it == shard.index.end()) return nullptr;
  const auto now = Now();
  Entry& entry = *it->second;
  if (now - entry.last_access > std::chrono::seconds(lifetime_s_.load())) {
    expired = std::move(entry.session);
    Erase(shard, it);
    return nullptr;
  }
  entry.last_access = now;
  // A session that took or gave up a sign-in since moves to the other list.
  const bool signed_in = entry.session->HoldsSignIn();
  List& to = signed_in ? shard.signed_in : shard.plain;
  // Chosen from the entry's old mark, so this must come before the mark is updated. Splicing keeps
  // the iterator in the index valid.
  List& from = entry.signed_in ? shard.signed_in : shard.plain;
  const bool moved = entry.signed_in != signed_in;
  entry.signed_in = signed_in;
  to.splice(to.begin(), from, it->second);
  auto session = it->second->session;
  if (moved) dropped = EvictOverCapacity(shard);
  return session;
}

std::shared_ptr<Session> SessionStore::Create() {
  auto session = std::make_shared<Session>(RandomHexId(32));
  std::string id = session->Id();
  Shard& shard = ShardOf(id);
  // Declared before the lock, so the evicted sessions are destroyed after it is released.
  std::vector<std::shared_ptr<Session>> dropped;
  std::lock_guard<std::mutex> lock(shard.mu);
  shard.plain.push_front(Entry{session, Now(), false});
  shard.index.emplace(std::move(id), shard.plain.begin());
  dropped = EvictOverCapacity(shard);
  return session;
}

// The old session goes last: if making the new id throws, it stays usable. The new one is listed
// as plain until Find or an eviction sees its sign-in.
std::shared_ptr<Session> SessionStore::Renew(const Session& old) {
  auto session = Create();
  session->CopyValuesFrom(old);
  Destroy(old.Id());
  return session;
}

// The caller holds shard.mu. The limit applies to each list separately, and the plain list goes
// first because it can push sessions into the other, which is then trimmed too.
std::vector<std::shared_ptr<Session>> SessionStore::EvictOverCapacity(Shard& shard) {
  std::vector<std::shared_ptr<Session>> dropped;
  const size_t capacity = shard_capacity_.load();
  // Room is made among the sessions without a sign-in only; one that took
  // a sign-in since it was listed there moves over instead of going.
  while (shard.plain.size() > capacity) {
    auto last = std::prev(shard.plain.end());
    if (last->session->HoldsSignIn()) {
      last->signed_in = true;
      // Its place in the order is not known here; it counts as recent.
      shard.signed_in.splice(shard.signed_in.begin(), shard.plain, last);
      continue;
    }
    // Moved before the erasures, so the id is read from a live session and the caller decides when
    // it is destroyed.
    dropped.push_back(std::move(last->session));
    shard.index.erase(dropped.back()->Id());
    shard.plain.erase(last);
  }
  while (shard.signed_in.size() > capacity) {
    auto last = std::prev(shard.signed_in.end());
    dropped.push_back(std::move(last->session));
    shard.index.erase(dropped.back()->Id());
    shard.signed_in.erase(last);
  }
  return dropped;
}

void SessionStore::SetCapacity(size_t capacity) {
  capacity = capacity > 0 ? capacity : 1;
  const size_t count = std::clamp<size_t>(capacity / kMinPerShard, 1, kMaxShards);
  std::array<std::unique_lock<std::mutex>, kMaxShards> locks;
  // All shards are locked, in index order, since a new count can change the shard of every id.
  for (size_t i = 0; i < kMaxShards; ++i) locks[i] = std::unique_lock<std::mutex>(shards_[i].mu);
  // Every session goes to the shard its id falls in under the new count.
  std::vector<Entry> all;
  for (auto& shard : shards_) {
    for (List* list : {&shard.signed_in, &shard.plain}) {
      for (auto& entry : *list) all.push_back(std::move(entry));
      list->clear();
    }
    shard.index.clear();
  }
  shard_count_.store(count);
  // Rounded up: 10 sessions over 4 shards give 13 / 4 = 3 each, so there is room for at least the
  // number asked.
  shard_capacity_.store((capacity + count - 1) / count);
  std::vector<std::shared_ptr<Session>> dropped;
  // Lists were gathered front first, so adding to the front in reverse keeps each old list's
  // order: A, B, C goes in as C, B, A.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    Shard& shard = ShardOf(it->session->Id());
    List& list = it->signed_in ? shard.signed_in : shard.plain;
    const std::string id = it->session->Id();
    list.push_front(std::move(*it));
    shard.index[id] = list.begin();
  }
  for (auto& shard : shards_) {
    auto more = EvictOverCapacity(shard);
    for (auto& s : more) dropped.push_back(std::move(s));
  }
}

void SessionStore::Destroy(const std::string& id) {
  Shard& shard = ShardOf(id);
  std::shared_ptr<Session> gone;
  std::lock_guard<std::mutex> lock(shard.mu);
  auto it = shard.index.find(id);
  if (it == shard.index.end()) return;
  gone = std::move(it->second->session);
  Erase(shard, it);
}

size_t SessionStore::CollectGarbage() {
  const auto lifetime = std::chrono::seconds(lifetime_s_.load());
  size_t dropped = 0;
  for (size_t i = 0; i < shard_count_.load(); ++i) {
    Shard& shard = shards_[i];
    std::vector<std::shared_ptr<Session>> gone;
    std::lock_guard<std::mutex> lock(shard.mu);
    const auto now = Now();
    // The whole list is looked at: a session that took a sign-in joins its
    // list at the front whatever its last use.
    for (List* list : {&shard.plain, &shard.signed_in}) {
      for (auto it = list->begin(); it != list->end();) {
        if (now - it->last_access <= lifetime) {
          ++it;
          continue;
        }
        gone.push_back(std::move(it->session));
        shard.index.erase(gone.back()->Id());
        it = list->erase(it);
        ++dropped;
      }
    }
  }
  return dropped;
}

// Shards are locked one after another, so under load the total is no single-moment figure, and
// expired sessions count until removed.
size_t SessionStore::Count() const {
  size_t count = 0;
  for (const auto& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mu);
    count += shard.index.size();
  }
  return count;
}

SessionStore& GlobalSessions() {
  static SessionStore store;
  return store;
}

void StartSessionManager() {
  const auto& s = conf::Config.Session;
  GlobalSessions().Start(s.SessionName.empty() ? "begoosessionID" : s.SessionName,
                         std::chrono::seconds(s.SessionGCMaxLifetime > 0 ? s.SessionGCMaxLifetime : 3600));
}

void StopSessionManager() { GlobalSessions().Stop(); }

}  // namespace framework
