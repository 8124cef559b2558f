#pragma once
// How the local server holds its connections.
//
// One event-loop thread owns every connection that is between requests: it
// reads request heads without a thread per connection, closes connections
// whose head does not arrive in time or that stay idle too long, and hands
// each complete head to a worker of a pool that grows with the load and
// shrinks when idle. A worker serves one request and gives the connection
// back. So idle and slow clients cost a file descriptor, never a thread, and
// a busy keep-alive connection cannot keep a thread from the others.
#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Net/StreamSocketImpl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace framework::detail {

using Clock = std::chrono::steady_clock;

// At most `max` holders at once; the last `reserved` of them only for
// holders that may use them.
class SlotCounter {
 public:
  explicit SlotCounter(int max, int reserved = 0) : max_(max), reserved_(reserved) {}
  bool TryAcquire(bool may_use_reserved = true);
  void Release() { in_use_.fetch_sub(1); }
  int InUse() const { return in_use_.load(); }

 private:
  const int max_;
  const int reserved_;
  std::atomic<int> in_use_{0};
};

// The slowest a body may come once it holds a body wait: after `grace`, at
// least `bytes_per_second` on average since the wait was taken (0: no floor).
struct BodyRate {
  size_t bytes_per_second = 0;
  std::chrono::milliseconds grace{1000};
};

// A read that would wait for body bytes still on their way while every
// body wait is taken (ConnectionSocket::EnterBodyPhase).
POCO_DECLARE_EXCEPTION(, BodyWaitRefused, Poco::IOException)

// A client socket as Poco sees it. Bytes the event loop read ahead are handed
// out before the socket is read again; every wait for the peer is bounded by
// the socket's time-out and by the deadline of the current phase (the request
// head, the body), so a client that drips bytes cannot hold a worker longer.
// The descriptor is closed when the last reference goes (a websocket that the
// hub still holds keeps it), never by Poco's close() calls.
class ConnectionSocket : public Poco::Net::StreamSocketImpl {
 public:
  explicit ConnectionSocket(int fd);

  int receiveBytes(void* buffer, int length, int flags = 0) override;
  int sendBytes(const void* buffer, int length, int flags = 0) override;
  void close() override {}
  void setSendTimeout(const Poco::Timespan& timeout) override;
  Poco::Timespan getSendTimeout() override;
  void setReceiveTimeout(const Poco::Timespan& timeout) override;
  Poco::Timespan getReceiveTimeout() override;

  // Bytes read from the peer that no one has consumed yet. Only the thread
  // that currently owns the connection touches them.
  std::string& ReadAhead();
  size_t ReadAheadSize() const { return read_ahead_.size() - read_ahead_pos_; }
  // Waits up to `wait` for the peer's next bytes and adds what came to the
  // read-ahead, never more than `limit` in all; false when nothing came (or
  // the peer closed).
  bool ReadMore(std::chrono::milliseconds wait, size_t limit);
  // Puts bytes back in front of what is read ahead.
  void Unread(const char* data, size_t size);

  // Reads wait at most until then (on top of the per-read time-out).
  void SetReadDeadline(Clock::time_point deadline);
  void ClearReadDeadline();
  // Writes give up then (on top of the send time-out, which bounds each
  // write call as a whole: a peer that reads a little at a time cannot
  // stretch one answer or one frame without end).
  void SetWriteDeadline(Clock::time_point deadline);
  void ClearWriteDeadline();

  // While a request body is read, a thread waits on a peer that may drip
  // its bytes: the first read that has to wait takes one of `waits` (kept
  // until LeaveBodyPhase), and throws BodyWaitRefused when none is free.
  // Bytes already here are read without one. A body that comes slower than
  // `rate` while holding a wait times out (Poco::TimeoutException) and so
  // gives its wait back.
  void EnterBodyPhase(SlotCounter* waits, BodyRate rate = {});
  void LeaveBodyPhase();
  // The request proved a valid sign-in: its body may take the waits kept
  // for such requests.
  void AllowReservedBodyWaits() { reserved_allowed_ = true; }

 protected:
  ~ConnectionSocket() override;

 private:
  // Waits until the descriptor is ready for `events`; throws
  // Poco::TimeoutException when the time-out (0: none) or the deadline (a
  // steady-clock count, 0: none) passes first.
  void WaitFor(short events, int64_t timeout_us, Clock::rep deadline);
  void Compact();

  std::string read_ahead_;
  size_t read_ahead_pos_ = 0;
  SlotCounter* body_waits_ = nullptr;  // only the thread that owns the connection
  bool holds_body_wait_ = false;
  bool reserved_allowed_ = false;
  BodyRate body_rate_;
  Clock::time_point body_wait_since_{};
  size_t body_bytes_since_ = 0;  // received since the wait was taken
  std::atomic<int64_t> receive_timeout_us_{10'000'000};
  std::atomic<int64_t> send_timeout_us_{30'000'000};
  std::atomic<Clock::rep> read_deadline_{0};  // 0: none
  std::atomic<Clock::rep> write_deadline_{0};  // 0: none
};

// One client connection, owned by the event loop; a worker borrows it for
// one request at a time.
struct Connection {
  enum class State { Waiting, Busy, Lingering };
  Poco::AutoPtr<ConnectionSocket> socket;
  int fd = -1;
  State state = State::Waiting;
  Clock::time_point deadline{};       // when the loop gives up waiting on it
  Clock::time_point head_deadline{};  // the head of the request being served
  Clock::time_point last_active{};
  bool head_started = false;  // a byte of the next request head arrived
  size_t scanned = 0;         // where the search for the head's end resumes
  int served = 0;             // requests answered on this connection
};

// Where the request head at the start of `buffer` ends (just past its empty
// line), or 0 while it is not complete within `max_head` bytes. `scanned`
// keeps where the search may resume once more bytes came.
size_t HeadEnd(const std::string& buffer, size_t max_head, size_t& scanned);
// Drops the line ends a client may send between requests.
void SkipLineEnds(std::string& buffer);

// What a worker tells the loop after a request.
enum class Outcome {
  KeepAlive,  // wait for the next request
  Close,      // close now
  Linger,     // the answer is out and the write side shut; read and drop
              // what the peer still sends for a moment, then close (closing
              // at once with unread input would reset the connection and
              // could destroy the answer before the peer read it)
};

// Threads for requests: at least `min` kept, more started while every thread
// is busy, up to `max`; a thread idle for `idle` ends while more than `min`
// are left.
class WorkerPool {
 public:
  WorkerPool(int min, int max, Clock::duration idle);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> job);
  // Lets queued jobs finish and waits for every thread.
  void Stop();
  int Threads() const;

 private:
  void Work();
  void Retire(std::unique_lock<std::mutex>& lock);

  const int min_, max_;
  const Clock::duration idle_time_;
  mutable std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;
  int idle_ = 0;
  bool stop_ = false;
};

struct LoopLimits {
  size_t max_connections = 512;
  size_t max_head = 32 * 1024;
  Clock::duration head_timeout = std::chrono::seconds(10);
  Clock::duration idle_timeout = std::chrono::seconds(5);
  Clock::duration linger_timeout = std::chrono::seconds(2);
};

class ConnectionLoop {
 public:
  using ServeFn = std::function<Outcome(Connection&)>;
  // Takes the listening descriptor (non-blocking) but does not own it.
  ConnectionLoop(int listen_fd, LoopLimits limits, ServeFn serve, WorkerPool& pool);
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  void Start();
  // Stops accepting, ends every connection (shutting down those a worker
  // holds) and returns once the loop thread ended. The pool is stopped by the
  // caller afterwards; connections still borrowed are released by Release().
  void Stop();
  // Drops what is left after the pool stopped.
  void Release();
  size_t OpenConnections() const { return open_.load(); }

 private:
  void Run();
  void Accept();
  void OnReadable(Connection* c);
  void Discard(Connection* c);
  void Dispatch(Connection* c);
  void TakeReturned();
  void Sweep(Clock::time_point now);
  void Rearm(Connection* c);
  void Drop(Connection* c);
  bool MakeRoom();
  bool HeadComplete(Connection* c);
  void Return(Connection* c, Outcome outcome);

  const int listen_fd_;
  const LoopLimits limits_;
  ServeFn serve_;
  WorkerPool& pool_;
  base::Fd epoll_fd_;
  base::Fd wake_fd_;
  // Kept in reserve: when the process runs out of descriptors, closing it
  // lets the loop take a waiting client off the queue and refuse it, where
  // the queue would otherwise stay ready and the loop spin on it.
  base::Fd spare_fd_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> open_{0};
  std::unordered_map<Connection*, std::unique_ptr<Connection>> conns_;  // loop thread only
  std::mutex returned_mu_;
  std::vector<std::pair<Connection*, Outcome>> returned_;
  std::vector<char> scratch_;
};

}  // namespace framework::detail
