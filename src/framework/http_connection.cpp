/*
 * Accepts HTTP clients and collects their request heads on one epoll thread, then lets a thread
 * pool run the serve callback for each complete head. Dispatch marks a connection Busy and lends
 * it to a worker; Return queues it under a mutex and wakes the loop, and TakeReturned decides
 * whether it waits again, lingers or closes. Connections are registered one-shot, so handling an
 * event has to end in Rearm, Dispatch or Drop. Bytes read past a head stay in the socket's
 * read-ahead, which receiveBytes hands out before it reads the descriptor. Shutdown runs in the
 * order loop Stop, pool Stop, Release.
 */
#include "framework/http_connection.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/logs.h"

namespace framework::detail {

POCO_IMPLEMENT_EXCEPTION(BodyWaitRefused, Poco::IOException, "Every body wait is taken")

bool SlotCounter::TryAcquire(bool may_use_reserved) {
  // With max 8 and reserved 2, an ordinary caller is refused once 6 slots are in use, while one
  // allowed the reserve can go on to 8.
  const int limit = may_use_reserved ? max_ : max_ - reserved_;
  int current = in_use_.load();
  while (current < limit) {
    // A failed exchange reloads current, so the limit is tested again before the next try and the
    // count cannot pass it.
    if (in_use_.compare_exchange_weak(current, current + 1)) return true;
  }
  return false;
}

// ----- ConnectionSocket

ConnectionSocket::ConnectionSocket(int fd) : Poco::Net::StreamSocketImpl(fd) {}

ConnectionSocket::~ConnectionSocket() {
  const int fd = sockfd();
  if (fd >= 0) {
    ::close(fd);
    // The base destructor would close a descriptor it still holds; forgetting it here prevents a
    // second close, which could hit a number already reused by another thread.
    reset();
  }
}

void ConnectionSocket::EnterBodyPhase(SlotCounter* waits, BodyRate rate) {
  // Gives back a slot still held from an earlier phase before the counter pointer is replaced.
  // This also clears reserved_allowed_, so AllowReservedBodyWaits counts only when called after
  // this method.
  LeaveBodyPhase();
  body_waits_ = waits;
  body_rate_ = rate;
}

void ConnectionSocket::LeaveBodyPhase() {
  // The flag is cleared right after, so leaving twice releases the slot once.
  if (holds_body_wait_ && body_waits_ != nullptr) body_waits_->Release();
  holds_body_wait_ = false;
  body_waits_ = nullptr;
  reserved_allowed_ = false;
}

std::string& ConnectionSocket::ReadAhead() {
  // Callers append to and erase from this string directly, so it must start at the first
  // unconsumed byte with no offset pending.
  Compact();
  return read_ahead_;
}

void ConnectionSocket::Compact() {
  if (read_ahead_pos_ == 0) return;
  // receiveBytes only moves the position; the bytes are shifted here, once, and not on every small
  // read.
  read_ahead_.erase(0, read_ahead_pos_);
  read_ahead_pos_ = 0;
}

void ConnectionSocket::Unread(const char* data, size_t size) {
  if (size == 0) return;
  // With the position at 5, inserting 3 bytes at the front without this would skip the new bytes
  // and hand out 3 consumed ones again.
  Compact();
  read_ahead_.insert(0, data, size);
}

void ConnectionSocket::SetReadDeadline(Clock::time_point deadline) {
  read_deadline_.store(deadline.time_since_epoch().count());
}

void ConnectionSocket::ClearReadDeadline() { read_deadline_.store(0); }

void ConnectionSocket::SetWriteDeadline(Clock::time_point deadline) {
  write_deadline_.store(deadline.time_since_epoch().count());
}

void ConnectionSocket::ClearWriteDeadline() { write_deadline_.store(0); }

void ConnectionSocket::setSendTimeout(const Poco::Timespan& timeout) {
  send_timeout_us_.store(timeout.totalMicroseconds());
}
Poco::Timespan ConnectionSocket::getSendTimeout() { return Poco::Timespan(send_timeout_us_.load()); }
void ConnectionSocket::setReceiveTimeout(const Poco::Timespan& timeout) {
  receive_timeout_us_.store(timeout.totalMicroseconds());
}
Poco::Timespan ConnectionSocket::getReceiveTimeout() { return Poco::Timespan(receive_timeout_us_.load()); }

void ConnectionSocket::WaitFor(short events, int64_t timeout_us, Clock::rep deadline) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  // The time left is measured from here on every round, so a signal that interrupts poll does not
  // extend the wait.
  const auto start = Clock::now();
  while (true) {
    // A time-out of zero means none, as for Poco's sockets.
    std::optional<int64_t> wait_us;
    const auto now = Clock::now();
    // With a 10 s time-out and 4 s gone, 6 s are left; a deadline 2 s away then wins, since the
    // smaller value is used.
    if (timeout_us > 0) wait_us = timeout_us - duration_cast<microseconds>(now - start).count();
    if (deadline != 0) {
      const int64_t left = duration_cast<microseconds>(Clock::time_point(Clock::duration(deadline)) - now).count();
      wait_us = wait_us ? std::min(*wait_us, left) : left;
    }
    // Throws without polling when the time is already up. receiveBytes and sendBytes try the
    // socket before they wait, so data that is ready is still taken after a deadline.
    if (wait_us && *wait_us <= 0) throw Poco::TimeoutException();
    pollfd p{sockfd(), events, 0};
    // Rounds up to whole milliseconds, so 1,500 us becomes 2 ms. Rounding down would turn the last
    // fraction into poll calls with 0 that spin. Without any limit, -1 waits until the descriptor
    // is ready.
    const int ms = wait_us ? static_cast<int>(std::min<int64_t>((*wait_us + 999) / 1000, 1 << 30)) : -1;
    const int rc = ::poll(&p, 1, ms);
    // This includes an error or hang-up on the socket, which the caller's next recv or send then
    // reports.
    if (rc > 0) return;
    if (rc < 0 && errno != EINTR) error(errno);
  }
}

int ConnectionSocket::receiveBytes(void* buffer, int length, int flags) {
  if (length <= 0) return 0;
  if (read_ahead_pos_ < read_ahead_.size()) {
    const size_t n = std::min(static_cast<size_t>(length), read_ahead_.size() - read_ahead_pos_);
    std::memcpy(buffer, read_ahead_.data() + read_ahead_pos_, n);
    // A peek copies the bytes but leaves the position, so the next read sees them again.
    if ((flags & MSG_PEEK) == 0) {
      read_ahead_pos_ += n;
      if (read_ahead_pos_ == read_ahead_.size()) {
        read_ahead_.clear();
        read_ahead_pos_ = 0;
      }
    }
    // May be fewer bytes than asked for; the socket is not touched while read-ahead was available.
    return static_cast<int>(n);
  }
  while (true) {
    // Tries without waiting first, so a body slot is needed only when nothing has arrived yet. End
    // of stream comes back as 0.
    const ssize_t n = ::recv(sockfd(), buffer, static_cast<size_t>(length), flags | MSG_DONTWAIT);
    if (n >= 0) {
      // Peeked bytes are left out, as they would count again when they are really read.
      if (holds_body_wait_ && (flags & MSG_PEEK) == 0) body_bytes_since_ += static_cast<size_t>(n);
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error(errno);
    if (body_waits_ != nullptr && !holds_body_wait_) {
      // Throws before holds_body_wait_ is set, so LeaveBodyPhase will not release a slot that was
      // never taken.
      if (!body_waits_->TryAcquire(reserved_allowed_)) throw BodyWaitRefused();
      holds_body_wait_ = true;
      // The rate is measured from the first wait, so bytes that were here before it neither help
      // nor hurt the client.
      body_wait_since_ = Clock::now();
      body_bytes_since_ = 0;
    }
    Clock::rep deadline = read_deadline_.load();
    // At 1,000 bytes per second with 1 s of grace, 5,000 bytes received since the wait began put
    // the due time 6 s after its start. The byte count is capped at 2^40 so that multiplying by
    // 1,000,000 stays within 64 bits.
    if (holds_body_wait_ && body_rate_.bytes_per_second > 0) {
      // The bytes come at the floor rate at least: what came so far may
      // wait until the floor reaches it.
      const auto due = body_wait_since_ + body_rate_.grace +
                       std::chrono::microseconds(static_cast<int64_t>(
                           std::min<size_t>(body_bytes_since_, size_t{1} << 40) * 1'000'000 /
                           body_rate_.bytes_per_second));
      const Clock::rep floor = due.time_since_epoch().count();
      deadline = deadline == 0 ? floor : std::min(deadline, floor);
    }
    WaitFor(POLLIN, receive_timeout_us_.load(), deadline);
  }
}

int ConnectionSocket::sendBytes(const void* buffer, int length, int flags) {
  const char* p = static_cast<const char*>(buffer);
  int left = length;
  // The send time-out bounds the whole call, not each wait within it.
  Clock::rep deadline = write_deadline_.load();
  // The earlier of the write deadline and the end of this call applies; 0 stands for none in both.
  if (const int64_t timeout_us = send_timeout_us_.load(); timeout_us > 0) {
    const Clock::rep call_end = (Clock::now() + std::chrono::microseconds(timeout_us)).time_since_epoch().count();
    deadline = deadline == 0 ? call_end : std::min(deadline, call_end);
  }
  while (left > 0) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE here; otherwise SIGPIPE could end the
    // process.
    const ssize_t n = ::send(sockfd(), p, static_cast<size_t>(left), flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The time-out is passed as 0 because deadline already contains it; passing it again would
      // restart it for each wait.
      WaitFor(POLLOUT, 0, deadline);
      continue;
    }
    // A send that returns 0 is treated as a broken pipe, so the loop cannot spin without progress.
    error(n < 0 ? errno : EPIPE);
  }
  // Reached only when everything was sent; a partial write followed by a failure throws instead.
  return length;
}

bool ConnectionSocket::ReadMore(std::chrono::milliseconds wait, size_t limit) {
  std::string& buf = ReadAhead();
  // A full buffer returns at once without waiting, which also keeps want below from being zero.
  if (buf.size() >= limit) return false;
  pollfd p{sockfd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char chunk[16 * 1024];
  const size_t want = std::min(sizeof chunk, limit - buf.size());
  ssize_t n;
  do {
    n = ::recv(sockfd(), chunk, want, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

size_t HeadEnd(const std::string& buf, size_t max_head, size_t& scanned) {
  // The head ends at the first empty line ("\n\n" or "\n\r\n").
  const size_t limit = std::min(buf.size(), max_head);
  // For "GET / HTTP/1.1\r\n\r\n" the newline at index 15 is followed by "\r\n", so the result is
  // 18, the length of the whole head.
  for (size_t i = scanned; i < limit; ++i) {
    if (buf[i] != '\n') continue;
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  // Steps back two bytes because a newline there may still lack what follows it. With a limit of
  // 100 the search resumes at 98.
  scanned = limit > 2 ? limit - 2 : 0;
  return 0;
}

void SkipLineEnds(std::string& buf) {
  size_t skip = 0;
  while (skip < buf.size() && (buf[skip] == '\r' || buf[skip] == '\n')) ++skip;
  // Erasing shifts the buffer, so an earlier scan offset no longer fits; both callers begin the
  // next head with scanned at 0.
  buf.erase(0, skip);
}

// ----- WorkerPool

WorkerPool::WorkerPool(int min, int max, Clock::duration idle)
    : min_(std::max(0, min)), max_(std::max(1, max)), idle_time_(idle) {}

WorkerPool::~WorkerPool() { Stop(); }

int WorkerPool::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(threads_.size());
}

void WorkerPool::Submit(std::function<void()> job) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
    // A thread is added only when none is idle. At max_ the job waits in the queue, and once stop_
    // is set none is added, since Stop waits for threads_ to empty.
    if (idle_ == 0 && static_cast<int>(threads_.size()) < max_ && !stop_) {
      // The new thread blocks on mu_ until this method lets go, so its entry is in threads_ before
      // Retire can look for it.
      std::thread t([this] { Work(); });
      const auto id = t.get_id();
      threads_.emplace(id, std::move(t));
    } else {
      cv_.notify_one();
    }
    done.swap(finished_);
  }
  // Joined after mu_ is released, so threads that are still exiting do not hold up other users of
  // the pool.
  for (auto& t : done) t.join();
}

// Must be called with mu_ held. A thread cannot join itself, so it leaves its handle in finished_
// for a later Submit or Stop to join.
void WorkerPool::Retire(std::unique_lock<std::mutex>&) {
  auto it = threads_.find(std::this_thread::get_id());
  if (it != threads_.end()) {
    finished_.push_back(std::move(it->second));
    threads_.erase(it);
  }
  done_cv_.notify_all();
}

void WorkerPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    while (jobs_.empty() && !stop_) {
      ++idle_;
      // Returns false only when the time passed with no job and no stop. With min_ 2 and three
      // idle threads, the first to time out retires and the other two go back to waiting.
      const bool woken = cv_.wait_for(lock, idle_time_, [this] { return stop_ || !jobs_.empty(); });
      --idle_;
      if (!woken && static_cast<int>(threads_.size()) > min_) {
        // A thread started for a burst goes back once the burst is over.
        Retire(lock);
        return;
      }
    }
    if (jobs_.empty()) {  // stopping, nothing left to do
      Retire(lock);
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Jobs run without the lock, so they run side by side and may call Submit themselves.
    lock.unlock();
    // An exception that left the thread function would terminate the process.
    try {
      job();
    } catch (...) {
      // A job reports its own failures; the thread stays usable.
    }
    lock.lock();
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> done;
  {
    std::unique_lock<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
    // Waiting releases mu_, so the threads can drain the queue and retire. Calling Stop from a job
    // would wait for the calling thread itself and never return.
    done_cv_.wait(lock, [this] { return threads_.empty(); });
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

// ----- ConnectionLoop

namespace {
// Markers for the two descriptors that are no connection.
char kListenTag, kWakeTag;

void SendBestEffort(int fd, const char* text) {
  (void)!::send(fd, text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT);
}
}  // namespace

ConnectionLoop::ConnectionLoop(int listen_fd, LoopLimits limits, ServeFn serve, WorkerPool& pool)
    : listen_fd_(listen_fd), limits_(limits), serve_(std::move(serve)), pool_(pool), scratch_(64 * 1024) {}

ConnectionLoop::~ConnectionLoop() {
  // The order matters: Release touches conns_, which belongs to the loop thread until it has
  // ended. Queued jobs hold raw pointers into conns_ too, so the pool must be stopped before this
  // destructor runs.
  Stop();
  Release();
}

void ConnectionLoop::Start() {
  epoll_fd_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  wake_fd_.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  spare_fd_.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The spare descriptor is not required, as Accept copes without it.
  if (!epoll_fd_.ok() || !wake_fd_.ok()) throw Poco::SystemException("cannot create the connection loop");
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Only the address of the tag counts; Run compares it with the event's pointer. Both special
  // descriptors lack EPOLLONESHOT, so they stay reported while there is something to take.
  ev.data.ptr = &kListenTag;
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.ptr = &kWakeTag;
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &ev);
  thread_ = std::thread([this] { Run(); });
}

void ConnectionLoop::Stop() {
  // Makes a second call, or one without Start, do nothing.
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // Wakes epoll_wait at once; otherwise the flag could go unnoticed for up to 250 ms.
  uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
  thread_.join();
}

void ConnectionLoop::Release() {
  // The loop thread has ended; what workers gave back since is dropped here.
  TakeReturned();
  for (auto& [ptr, conn] : conns_) {
    // Removed explicitly because a socket referenced elsewhere keeps its descriptor open, and then
    // dropping the connection would not take it out of epoll.
    if (conn->fd >= 0) ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, conn->fd, nullptr);
  }
  conns_.clear();
  open_.store(0);
}

// Runs on a worker thread. Once the entry is queued the loop may destroy the connection, so the
// worker must not touch it afterwards.
void ConnectionLoop::Return(Connection* c, Outcome outcome) {
  {
    std::lock_guard<std::mutex> lock(returned_mu_);
    returned_.emplace_back(c, outcome);
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

void ConnectionLoop::Run() {
  std::vector<epoll_event> events(256);
  auto next_sweep = Clock::now();
  while (!stopping_.load()) {
    // The 250 ms limit lets Sweep enforce deadlines even when no descriptor becomes ready.
    const int n = ::epoll_wait(epoll_fd_.get(), events.data(), static_cast<int>(events.size()), 250);
    if (n < 0 && errno != EINTR) {
      base::logs::Error("HTTP connection loop failed:", std::strerror(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      void* tag = events[static_cast<size_t>(i)].data.ptr;
      if (tag == &kListenTag) {
        Accept();
      } else if (tag == &kWakeTag) {
        // The counter is cleared before the list is taken. A Return that comes in between makes
        // the descriptor readable again, so its entry is not missed.
        uint64_t count = 0;
        (void)!::read(wake_fd_.get(), &count, sizeof count);
        TakeReturned();
      } else {
        auto* c = static_cast<Connection*>(tag);
        // An earlier event of this batch may have dropped the connection, for example when Accept
        // made room, so the pointer is looked up before it is followed.
        if (conns_.count(c) == 0) continue;
        if (c->state == Connection::State::Waiting) {
          OnReadable(c);
        } else if (c->state == Connection::State::Lingering) {
          Discard(c);
        }
      }
    }
    const auto now = Clock::now();
    if (now >= next_sweep) {
      Sweep(now);
      next_sweep = now + std::chrono::milliseconds(250);
    }
  }
  // Shutting down: every connection ends, also those a worker holds (its
  // reads and writes fail at once and it gives the connection back).
  for (auto& [ptr, conn] : conns_) ::shutdown(conn->fd, SHUT_RDWR);
  // Collected first because Drop erases from conns_. Busy entries stay in the map, since a worker
  // still uses them, until Release.
  std::vector<Connection*> idle;
  for (auto& [ptr, conn] : conns_) {
    if (conn->state != Connection::State::Busy) idle.push_back(ptr);
  }
  for (auto* c : idle) Drop(c);
}

bool ConnectionLoop::MakeRoom() {
  if (conns_.size() < limits_.max_connections) return true;
  // The connection that has waited longest without a request in progress
  // makes room; one being served is never cut.
  Connection* oldest = nullptr;
  for (auto& [ptr, conn] : conns_) {
    if (conn->state == Connection::State::Busy) continue;
    // A lingering connection goes before a waiting one, as its answer is already out; within the
    // same state the longest inactive goes. Lingering for 1 s thus loses to waiting for 4 s.
    const bool better = oldest == nullptr ||
                        (conn->state == Connection::State::Lingering && oldest->state != Connection::State::Lingering) ||
                        (conn->state == oldest->state && conn->last_active < oldest->last_active);
    if (better) oldest = conn.get();
  }
  if (oldest == nullptr) return false;
  Drop(oldest);
  return true;
}

void ConnectionLoop::Accept() {
  while (true) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: a connection of ours may make room; else the
        // client is taken with the spare descriptor and refused.
        if (conns_.size() >= limits_.max_connections && MakeRoom()) continue;
        if (!spare_fd_.ok()) return;
        // Frees one descriptor number for the accept below. The inner scope closes the refused
        // client before the spare is opened again, which needs that number.
        spare_fd_.Reset();
        bool took = false;
        {
          base::Fd refused(::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
          took = refused.ok();
          if (took) SendBestEffort(refused.get(), "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        }
        spare_fd_.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (took) continue;
      }
      return;  // EAGAIN, or a failure the next readiness retries
    }
    if (!MakeRoom()) {
      base::Fd refused(fd);
      SendBestEffort(refused.get(), "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Connection>();
    // From here the socket owns the descriptor; conn->fd is only a copy for epoll and direct
    // reads.
    conn->socket = Poco::AutoPtr<ConnectionSocket>(new ConnectionSocket(fd));
    conn->fd = fd;
    conn->state = Connection::State::Waiting;
    conn->last_active = Clock::now();
    // No byte has arrived yet, so the idle limit applies; OnReadable switches to the head limit at
    // the first byte.
    conn->deadline = conn->last_active + limits_.idle_timeout;
    Connection* c = conn.get();
    conns_.emplace(c, std::move(conn));
    open_.store(conns_.size());
    epoll_event ev{};
    // One event disarms the descriptor, so the loop is not woken by data that a worker is reading.
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = c;
    if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) Drop(c);
  }
}

void ConnectionLoop::Rearm(Connection* c) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = c;
  // Input already waiting in the socket is reported again after this call. On failure the
  // connection is destroyed, so callers must not use c afterwards.
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, c->fd, &ev) != 0) Drop(c);
}

void ConnectionLoop::Drop(Connection* c) {
  auto it = conns_.find(c);
  if (it == conns_.end()) return;
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, c->fd, nullptr);
  // The descriptor closes with the socket's last reference.
  conns_.erase(it);
  open_.store(conns_.size());
}

bool ConnectionLoop::HeadComplete(Connection* c) {
  return HeadEnd(c->socket->ReadAhead(), limits_.max_head, c->scanned) != 0;
}

void ConnectionLoop::OnReadable(Connection* c) {
  std::string& buf = c->socket->ReadAhead();
  bool closed = false;
  // Read into the loop's own buffer and keep only what came: an idle or
  // slow connection holds no more memory than the bytes it sent.
  while (buf.size() <= limits_.max_head) {
    // Allows one byte over max_head, which is how an oversized head is noticed below. With a limit
    // of 32768 and 30000 bytes held, at most 2769 more are read.
    const size_t want = std::min<size_t>(scratch_.size(), limits_.max_head + 1 - buf.size());
    const ssize_t n = ::recv(c->fd, scratch_.data(), want, MSG_DONTWAIT);
    if (n > 0) {
      buf.append(scratch_.data(), static_cast<size_t>(n));
      // A short read means the socket was drained, which saves a further recv.
      if (static_cast<size_t>(n) < want) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    closed = true;  // end of stream or an error
    break;
  }
  const auto now = Clock::now();
  if (!c->head_started) {
    // Line ends between requests are allowed and mean nothing.
    SkipLineEnds(buf);
    if (!buf.empty()) {
      c->head_started = true;
      c->scanned = 0;
      // Set once, at the first byte, and not moved by later reads, so a client sending its head
      // byte by byte still runs out of time.
      c->deadline = now + limits_.head_timeout;
    }
  }
  c->last_active = now;
  // Checked before closed, so a client that sends a full request and then shuts its write side is
  // still served.
  if (HeadComplete(c)) {
    Dispatch(c);
    return;
  }
  if (closed) {
    Drop(c);
    return;
  }
  if (buf.size() > limits_.max_head) {
    SendBestEffort(c->fd,
                   "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 31\r\n\r\n"
                   "Request Header Fields Too Large");
    ::shutdown(c->fd, SHUT_WR);
    // The rest of the oversized request is read and dropped by Discard, so that closing does not
    // reset the connection before the client sees the answer.
    c->state = Connection::State::Lingering;
    c->deadline = now + limits_.linger_timeout;
    buf.clear();
    Rearm(c);
    return;
  }
  Rearm(c);
}

void ConnectionLoop::Discard(Connection* c) {
  while (true) {
    const ssize_t n = ::recv(c->fd, scratch_.data(), scratch_.size(), MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The deadline is left as it was, so more input does not prolong the lingering.
      Rearm(c);
      return;
    }
    Drop(c);
    return;
  }
}

void ConnectionLoop::Dispatch(Connection* c) {
  // Sweep and MakeRoom skip Busy connections, which keeps the object alive while the job holds a
  // bare pointer to it.
  c->state = Connection::State::Busy;
  c->head_deadline = c->deadline;
  pool_.Submit([this, c] {
    Outcome outcome = Outcome::Close;
    try {
      outcome = serve_(*c);
    } catch (...) {
      // Return has to run even after a failure, or the connection would stay Busy and keep its
      // place in conns_.
      outcome = Outcome::Close;
    }
    Return(c, outcome);
  });
}

void ConnectionLoop::TakeReturned() {
  std::vector<std::pair<Connection*, Outcome>> batch;
  {
    std::lock_guard<std::mutex> lock(returned_mu_);
    // Swapping keeps the lock short, so workers giving connections back do not wait for the work
    // below.
    batch.swap(returned_);
  }
  const auto now = Clock::now();
  for (auto [c, outcome] : batch) {
    if (conns_.count(c) == 0) continue;
    if (outcome == Outcome::Close || stopping_.load()) {
      Drop(c);
      continue;
    }
    c->last_active = now;
    if (outcome == Outcome::Linger) {
      c->state = Connection::State::Lingering;
      c->deadline = now + limits_.linger_timeout;
      Rearm(c);
      continue;
    }
    c->state = Connection::State::Waiting;
    c->head_started = false;
    c->scanned = 0;
    c->deadline = now + limits_.idle_timeout;
    // A request the client sent ahead (pipelining) may already be here.
    std::string& buf = c->socket->ReadAhead();
    // epoll reports only what is still in the socket, so a request already in the read-ahead has
    // to be found here or it would sit unnoticed.
    SkipLineEnds(buf);
    if (!buf.empty()) {
      c->head_started = true;
      c->deadline = now + limits_.head_timeout;
      if (HeadComplete(c)) {
        Dispatch(c);
        // No Rearm here, as the connection is Busy with a worker again.
        continue;
      }
    }
    Rearm(c);
  }
}

void ConnectionLoop::Sweep(Clock::time_point now) {
  std::vector<Connection*> expired;
  for (auto& [ptr, conn] : conns_) {
    if (conn->state != Connection::State::Busy && now >= conn->deadline) expired.push_back(ptr);
  }
  for (auto* c : expired) {
    // Only a client that began a head is told of the time-out; an idle keep-alive connection just
    // closes.
    if (c->state == Connection::State::Waiting && c->head_started) {
      SendBestEffort(c->fd, "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    }
    Drop(c);
  }
}

}  // namespace framework::detail
