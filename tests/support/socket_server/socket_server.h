#pragma once
// A TCP server for tests on a free port: each accepted connection runs the
// test's script on a thread of its own. Stop (or the destructor) cuts every
// open connection (shutdown) and joins all threads, so a script that waits
// on its socket ends with the server.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrelle_test {

class SocketServer {
 public:
  // Runs on the connection's thread; the server is passed for WaitForStop.
  using Script = std::function<void(int fd, const SocketServer& server)>;
  // Listens on `address` (IPv4) with the given backlog. With accept false
  // nothing is ever accepted: once the backlog is full, connects hang.
  explicit SocketServer(Script script, const std::string& address = "127.0.0.1", int backlog = 16,
                        bool accept = true);
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  uint16_t port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  // Blocks until Stop is called (for scripts that hold their connection).
  void WaitForStop() const;
  // Waits up to `ms` for Stop; true when it came.
  bool WaitForStop(int ms) const;
  void Stop();

 private:
  Script script_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
};

}  // namespace kestrelle_test
