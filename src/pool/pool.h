#pragma once
// A bounded, waiting pool of server connections with an idle list, used for
// the IMAP connections of one e-mail account. It knows nothing of accounts or
// logins: the owner gives it the function that opens and logs in a
// connection and the two tests that decide about reuse.
//
//   auto p = std::make_shared<pool::Pool<imap::Client>>();
//   p->Dial = [] { return OpenAndLogin(); };
//   p->MaxIdle = p->MaxActive = 5; p->Wait = true;
//   auto handle = p->Get();
//   if (handle.err) return handle.err;
//   handle.value->Examine("INBOX");   // commands on the connection
//   handle.value.Close();             // or let the handle go out of scope
//
// Invariants: active = handles out + idle connections; with MaxActive > 0,
// active never exceeds it (the slot is reserved before dialling); a
// connection is idle, held by exactly one handle, or closed. Network work
// (dial, tests, LOGOUT, closing) runs without the lock.
//
// A connection type C provides:
//   void Close();   // drop the connection without a LOGOUT
//   void Logout();  // send LOGOUT (bounded), then drop the connection
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"

namespace pool {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// "imapPool: connection pool exhausted": MaxActive reached and Wait is false;
// Busy, as the same borrow may succeed once a connection comes back.
extern const ktl::Error ErrPoolExhausted;
// "imapPool: get on closed pool".
extern const ktl::Error ErrPoolClosed;

// The clock the pool reads (the system clock unless a test replaced it).
TimePoint Now();
// Tests: replace the clock; nullptr restores the system clock.
void SetNowFunc(std::function<TimePoint()> now);

namespace detail {
// The pool's log lines, with the account's address as prefix.
void LogReused(const std::string& address);
void LogGetOnClosed(const std::string& address);
void LogDialFailed(const std::string& address, const ktl::Error& err);
void LogExhausted(const std::string& address);
void LogPut(const std::string& address, bool closed, bool forceClose);
void LogKeep(const std::string& address);
}  // namespace detail

template <typename C>
class Pool;

// The handle a borrower receives. It gives the connection back exactly once:
// on Close, or when it is destroyed without one. Movable, not copyable.
template <typename C>
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(std::shared_ptr<Pool<C>> pool, std::unique_ptr<C> conn)
      : P(std::move(pool)), C_(std::move(conn)) {}
  PooledConnection(PooledConnection&& other) noexcept { *this = std::move(other); }
  PooledConnection& operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
      (void)Close();  // a give-back has no error to tell
      P = std::move(other.P);
      C_ = std::move(other.C_);
      state_ = other.state_;
      other.state_ = 0;
    }
    return *this;
  }
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection() { (void)Close(); }  // a give-back has no error to tell

  // The connection borrowers issue their commands on.
  C* operator->() const { return C_.get(); }
  C& conn() const { return *C_; }
  explicit operator bool() const { return C_ != nullptr; }

  // A non-zero state makes the give-back close the connection instead of
  // keeping it (a connection the borrower knows to be broken).
  void SetState(int state) { state_ = state; }
  int state() const { return state_; }

  // Gives the connection back; later calls do nothing. Always no error.
  ktl::Error Close();

 private:
  std::shared_ptr<Pool<C>> P;
  std::unique_ptr<C> C_;
  int state_ = 0;
};

template <typename C>
class Pool : public std::enable_shared_from_this<Pool<C>> {
 public:
  using Conn = std::unique_ptr<C>;

  // Opens (and logs in) a new connection.
  std::function<ktl::Result<Conn>()> Dial;
  // May an idle connection be lent again? An error discards it. May be empty.
  std::function<ktl::Error(C&, TimePoint)> TestOnBorrow;
  // May a returned connection be kept? An error logs it out. May be empty.
  std::function<ktl::Error(C&)> TestState;
  int MaxIdle = 0;
  int MaxActive = 0;  // 0: no limit
  std::chrono::nanoseconds IdleTimeout{0};  // 0: never
  bool Wait = false;
  std::string EmailAddress;  // prefix of the log lines

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Connections still idle are closed with the pool.
  ~Pool() { (void)Close(); }  // a pool's close always succeeds

  // Borrows a connection: an idle one that passes TestOnBorrow (newest
  // first), else a new one when a slot is free, else waits (Wait) or fails.
  // The pool must be owned by a shared_ptr (handles keep it alive).
  ktl::Result<PooledConnection<C>> Get() {
    auto c = get();
    if (c.err) return c.err;
    return PooledConnection<C>(this->shared_from_this(), std::move(c.value));
  }

  int ActiveCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return active_;
  }
  int IdleCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(idle_.size());
  }

  // Closes the idle connections and refuses further borrows; connections
  // lent out are closed when they come back. Waiters wake and fail.
  ktl::Error Close() {
    std::list<IdleConn> detached;
    {
      std::lock_guard<std::mutex> lock(mu_);
      detached.swap(idle_);
      closed_ = true;
      active_ -= static_cast<int>(detached.size());
      if (active_ < 0) active_ = 0;
      cond_.notify_all();
    }
    for (auto& entry : detached) entry.c->Close();
    return {};
  }

 private:
  friend class PooledConnection<C>;
  struct IdleConn {
    Conn c;
    TimePoint t;
  };

  // Lock held.
  void release() {
    if (active_ > 0) active_--;
    cond_.notify_one();
  }

  ktl::Result<Conn> get() {
    std::unique_lock<std::mutex> lock(mu_);
    // Prune from the oldest end, stopping at the first one still fresh.
    if (IdleTimeout.count() > 0) {
      for (size_t n = idle_.size(); n > 0 && !idle_.empty(); --n) {
        auto& oldest = idle_.back();
        if (oldest.t + IdleTimeout > Now()) break;
        Conn c = std::move(oldest.c);
        idle_.pop_back();
        release();
        lock.unlock();
        c->Close();
        lock.lock();
      }
    }
    for (;;) {
      // Reuse, newest first.
      for (size_t n = idle_.size(); n > 0 && !idle_.empty(); --n) {
        IdleConn entry = std::move(idle_.front());
        idle_.pop_front();
        lock.unlock();
        ktl::Error err = TestOnBorrow ? TestOnBorrow(*entry.c, entry.t) : ktl::Error();
        if (!err) {
          detail::LogReused(EmailAddress);
          return std::move(entry.c);
        }
        entry.c->Close();
        lock.lock();
        release();
      }
      if (closed_) {
        lock.unlock();
        detail::LogGetOnClosed(EmailAddress);
        return ErrPoolClosed;
      }
      if (MaxActive == 0 || active_ < MaxActive) {
        active_++;  // the slot is ours before the lock goes
        lock.unlock();
        auto dialled = Dial ? Dial() : ktl::Result<Conn>(ktl::Error("imapPool: no dial function"));
        if (dialled.err || !dialled.value) {
          ktl::Error err = dialled.err ? dialled.err : ktl::Error("imapPool: dial gave no connection");
          detail::LogDialFailed(EmailAddress, err);
          lock.lock();
          release();
          return err;
        }
        return std::move(dialled.value);
      }
      if (!Wait) {
        lock.unlock();
        detail::LogExhausted(EmailAddress);
        return ErrPoolExhausted;
      }
      cond_.wait(lock);
    }
  }

  // Gives a connection back; answers the close error of one that was closed.
  ktl::Error put(Conn c, bool forceClose) {
    Conn toClose;
    {
      std::lock_guard<std::mutex> lock(mu_);
      detail::LogPut(EmailAddress, closed_, forceClose);
      if (!closed_ && !forceClose) {
        idle_.push_front(IdleConn{std::move(c), Now()});
        if (static_cast<int>(idle_.size()) > MaxIdle) {
          toClose = std::move(idle_.back().c);
          idle_.pop_back();
        }
      } else {
        toClose = std::move(c);
      }
      if (!toClose) {
        cond_.notify_one();
        return {};
      }
      release();
    }
    toClose->Close();
    return {};
  }

  // A handle's give-back.
  void giveBack(Conn c, int state) {
    if (TestState) {
      if (ktl::Error err = TestState(*c)) {
        // The connection is discarded as broken; its logout may well fail too.
        (void)c->Logout();
        std::lock_guard<std::mutex> lock(mu_);
        release();
        return;
      }
    }
    detail::LogKeep(EmailAddress);
    // The borrower is done with the connection; a close that fails leaves
    // nothing to do for anyone.
    (void)put(std::move(c), state != 0);
  }

  mutable std::mutex mu_;
  std::condition_variable cond_;
  bool closed_ = false;
  int active_ = 0;
  std::list<IdleConn> idle_;  // most recently given back at the front
};

template <typename C>
ktl::Error PooledConnection<C>::Close() {
  if (!C_) return {};
  auto p = std::move(P);
  auto c = std::move(C_);
  if (p) p->giveBack(std::move(c), state_);
  return {};
}

}  // namespace pool
