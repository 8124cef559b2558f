#pragma once
// A scripted plain-text server for the cases a real IMAP server will not
// play: no STARTTLS on offer, LOGINDISABLED, a broken upgrade, an endless
// line, silence. Each accepted connection runs the script on its own thread;
// Stop (or the destructor) cuts the connections and joins.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace imap_test {

class LineConnection {
 public:
  explicit LineConnection(int fd) : fd_(fd) {}
  // One line without its CR LF; false when the peer closed or after 5 s.
  bool ReadLine(std::string& line);
  void Write(const std::string& text);
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buffer_;
};

class LineServer {
 public:
  using Script = std::function<void(LineConnection&)>;
  // Listens on `address` ("127.0.0.1", or another local address) at a free port.
  LineServer(Script script, const std::string& address = "127.0.0.1");
  ~LineServer();
  uint16_t port() const { return port_; }
  void Stop();
  // Every line the server read, over all connections.
  std::vector<std::string> Lines() const;
  void Record(const std::string& line);
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  Script script_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
  std::vector<std::string> lines_;
};

// A local address that is not loopback (for the rule about credentials over
// plain connections), or "" when the machine has none.
std::string NonLoopbackAddress();

}  // namespace imap_test
