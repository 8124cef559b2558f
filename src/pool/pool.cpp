/*
 * Holds what the pool template needs but does not depend on the connection type: two error values,
 * a replaceable clock and the log lines. The clock function is the only mutable state here,
 * guarded by its own mutex.
 */
#include "pool/pool.h"

#include "base/logs.h"

namespace pool {

const ktl::Error ErrPoolExhausted(ktl::ErrorKind::Busy, "imapPool: connection pool exhausted");
const ktl::Error ErrPoolClosed("imapPool: get on closed pool");

namespace {
std::mutex g_clockMutex;
std::function<TimePoint()> g_now;
}  // namespace

TimePoint Now() {
  // The copy is called after the lock is gone, so the function may itself call SetNowFunc without
  // deadlock. The pool calls Now with its own mutex held, so a replacement must not call back into
  // that pool.
  std::function<TimePoint()> now;
  {
    std::lock_guard<std::mutex> lock(g_clockMutex);
    now = g_now;
  }
  return now ? now() : Clock::now();
}

void SetNowFunc(std::function<TimePoint()> now) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  g_now = std::move(now);
}

namespace detail {

void LogReused(const std::string& address) {
  base::logs::Error(address + "::(p *Pool) get() Get idle connection.", "Reusing idle connection");
}

void LogGetOnClosed(const std::string& address) {
  base::logs::Error(address + "::(p *Pool) get() Get idle connection.",
                    "Trying to get imap connection from already closed pool");
}

void LogDialFailed(const std::string& address, const ktl::Error& err) {
  base::logs::Error(address + "::(p *Pool) get() Dial new connection", "Dial failed.", err.message());
}

void LogExhausted(const std::string& address) { base::logs::Error(address + "::imapPool is exhausted"); }

void LogPut(const std::string& address, bool closed, bool forceClose) {
  // The last value mirrors the test in put; even when it is true, an idle list above MaxIdle still
  // drops its oldest entry.
  base::logs::Error(address + "::(p *Pool) put() Pool put", "p.closed", closed, "forceClose", forceClose,
                    "reuse the client?", !closed && !forceClose);
}

void LogKeep(const std::string& address) {
  base::logs::Info(address + "::(pc *pooledConnection) Close()", "storing imap connection in the pool on close.");
}

}  // namespace detail
}  // namespace pool
