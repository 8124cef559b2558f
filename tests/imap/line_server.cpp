/*
 * Runs a caller's script against accepted TCP connections, so that a test can play the server's
 * part line by line. The constructor binds and listens before it starts the accept thread, so the
 * port is known once it returns. The accept thread gives each connection a worker, which runs the
 * script on a LineConnection and then closes the socket. One mutex guards the open descriptors,
 * the workers and the recorded lines. Stop wakes the accept thread through a pipe, shuts down the
 * open sockets and joins the threads.
 */
#include "imap/line_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace imap_test {

bool LineConnection::ReadLine(std::string& line) {
  for (;;) {
    // Bytes after the first LF stay in buffer_, so "a\r\nb\r\n" arriving in one recv serves two
    // calls, the second without touching the socket.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      buffer_.erase(0, nl + 1);
      return true;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buf[1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    // An endless line ends here, once more than 1,048,576 bytes wait without an LF.
    if (buffer_.size() > 1 << 20) return false;
  }
}

void LineConnection::Write(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

LineServer::LineServer(Script script, const std::string& address) : script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error("line server: cannot listen on " + address);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("line server: pipe");
  acceptThread_ = std::thread([this] {
    while (!stopping_) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      accepted_++;
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] {
        LineConnection conn(fd);
        script_(conn);
        // Removal and close share one lock, so Stop cannot shut down a descriptor number the
        // system has already given to another socket.
        std::lock_guard<std::mutex> lock(mu_);
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
        ::close(fd);
      });
    }
  });
}

LineServer::~LineServer() {
  Stop();
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void LineServer::Stop() {
  if (stopping_.exchange(true)) return;
  (void)!::write(stopPipe_[1], "x", 1);
  // Joined first: from here on no new worker or descriptor can appear, so what is taken below is
  // complete.
  acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    // A finishing worker needs mu_, so the threads are moved out and joined after the lock is
    // released; joining under it would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listenFd_);
}

std::vector<std::string> LineServer::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void LineServer::Record(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(line);
}

std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* it = list; it && found.empty(); it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_LOOPBACK) || !(it->ifa_flags & IFF_UP)) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) found = buf;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace imap_test
