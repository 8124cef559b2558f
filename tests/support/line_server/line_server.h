#pragma once
// A scripted plain-text server for the cases a real IMAP server will not
// play: no STARTTLS on offer, LOGINDISABLED, a broken upgrade, an endless
// line, silence.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/socket_server/socket_server.h"

namespace imap_test {

class LineConnection {
 public:
  explicit LineConnection(int fd) : fd_(fd) {}
  // One line without its CR LF; false when the peer closed or after 5 s.
  bool ReadLine(std::string& line);
  // False when the peer is gone.
  bool Write(const std::string& text);
  // Writes `head`, then `unit` again and again until the peer hangs up (or
  // 2 GiB went, far beyond any response bound).
  void Flood(const std::string& head, const std::string& unit);
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buffer_;
};

class LineServer {
 public:
  using Script = std::function<void(LineConnection&)>;
  // Listens on `address` ("127.0.0.1", or another local address) at a free port.
  explicit LineServer(Script script, const std::string& address = "127.0.0.1");
  uint16_t port() const { return server_->port(); }
  int Accepted() const { return server_->Accepted(); }
  void Stop() { server_->Stop(); }
  // Every line the script recorded, over all connections.
  std::vector<std::string> Lines() const;
  void Record(const std::string& line);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<kestrelle_test::SocketServer> server_;  // last: stops first
};

// A local address that is not loopback (for the rule about credentials over
// plain connections), or "" when the machine has none.
std::string NonLoopbackAddress();

}  // namespace imap_test
