/*
 * Accepts connections on one thread and runs the script for each on another, with mu_ guarding the
 * lists of open sockets and worker threads. Stop writes one byte to a pipe that nobody reads, so
 * the pipe stays readable and wakes the accept loop and each WaitForStop, early or late. Stop then
 * ends the accept thread before the workers, so no worker is added behind its back.
 */
#include "support/socket_server/socket_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace kestrelle_test {

SocketServer::SocketServer(Script script, const std::string& address, int backlog, bool accept)
    : script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one, read back below with getsockname.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, backlog) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("socket server: cannot listen on " + address);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("socket server: pipe");
  if (!accept) return;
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
        script_(fd, *this);
        // Removal and close share one lock, so Stop cannot shut down a number already reused. The
        // script must leave fd open.
        std::lock_guard<std::mutex> lock(mu_);
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
        ::close(fd);
      });
    }
  });
}

SocketServer::~SocketServer() {
  Stop();
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void SocketServer::WaitForStop() const { WaitForStop(-1); }

bool SocketServer::WaitForStop(int ms) const {
  pollfd p{stopPipe_[0], POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

void SocketServer::Stop() {
  if (stopping_.exchange(true)) return;
  (void)!::write(stopPipe_[1], "x", 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // shutdown wakes a blocked read but leaves the close to the worker.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without mu_, which each worker needs to finish; holding it would deadlock.
  for (auto& t : workers) t.join();
  ::close(listenFd_);
}

}  // namespace kestrelle_test
