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
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void SessionStore::SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard<std::mutex> lock(mu_);
  clock_ = std::move(clock);
}

void SessionStore::Start(const std::string& cookie_name, std::chrono::seconds lifetime) {
  Stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cookie_name.empty()) cookie_name_ = cookie_name;
    if (lifetime.count() > 0) lifetime_ = lifetime;
  }
  std::lock_guard<std::mutex> lock(gc_mu_);
  gc_stop_ = false;
  gc_thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lk(gc_mu_);
    while (!gc_stop_) {
      std::chrono::seconds period;
      {
        std::lock_guard<std::mutex> l(mu_);
        period = lifetime_;
      }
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
    t = std::move(gc_thread_);
  }
  gc_cv_.notify_all();
  if (t.joinable()) t.join();
}

std::shared_ptr<Session> SessionStore::Find(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return nullptr;
  const auto now = Now();
  if (now - it->second->last_access > lifetime_) {
    order_.erase(it->second);
    index_.erase(it);
    return nullptr;
  }
  it->second->last_access = now;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->session;
}

std::shared_ptr<Session> SessionStore::Create() {
  auto session = std::make_shared<Session>(RandomHexId(32));
  std::lock_guard<std::mutex> lock(mu_);
  order_.push_front(Entry{session, Now()});
  index_[session->Id()] = order_.begin();
  EvictOverCapacity();
  return session;
}

std::shared_ptr<Session> SessionStore::Renew(const Session& old) {
  auto session = Create();
  session->CopyValuesFrom(old);
  Destroy(old.Id());
  return session;
}

void SessionStore::EvictOverCapacity() {
  while (order_.size() > capacity_) {
    index_.erase(order_.back().session->Id());
    order_.pop_back();
  }
}

void SessionStore::SetCapacity(size_t capacity) {
  std::lock_guard<std::mutex> lock(mu_);
  capacity_ = capacity > 0 ? capacity : 1;
  EvictOverCapacity();
}

void SessionStore::Destroy(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

size_t SessionStore::CollectGarbage() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = Now();
  size_t dropped = 0;
  // The list runs from most to least recently used: the idle ones are at
  // its end.
  while (!order_.empty() && now - order_.back().last_access > lifetime_) {
    index_.erase(order_.back().session->Id());
    order_.pop_back();
    ++dropped;
  }
  return dropped;
}

size_t SessionStore::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return order_.size();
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
