/*
 * Lets a test script play the server side of a line protocol. The socket server's handler wraps
 * the descriptor it is given in a LineConnection and runs the script on it; the connection keeps
 * bytes read past a line end for the next read. Recorded lines sit in the LineServer under a
 * mutex, as scripts and the test may touch them from different threads.
 */
#include "support/line_server/line_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


namespace imap_test {

bool LineConnection::ReadLine(std::string& line) {
  for (;;) {
    // The buffer is searched before the socket is read: if "a\r\nb\r\n" arrives at once, this call
    // gives "a" and the next one "b" without waiting.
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
    if (buffer_.size() > 1 << 20) return false;
  }
}

bool LineConnection::Write(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    // send() may take only part of the text, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error here instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void LineConnection::Flood(const std::string& head, const std::string& unit) {
  // An empty unit would never move `sent` forward.
  if (!Write(head) || unit.empty()) return;
  for (size_t sent = 0; sent < (size_t{2} << 30); sent += unit.size()) {
    if (!Write(unit)) return;
  }
}

LineServer::LineServer(Script script, const std::string& address)
    : server_(std::make_unique<kestrelle_test::SocketServer>(
          [script](int fd, const kestrelle_test::SocketServer&) {
            LineConnection conn(fd);
            script(conn);
          },
          address)) {}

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
