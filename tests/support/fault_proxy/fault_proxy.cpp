#include "support/fault_proxy/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kestrelle_test {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Dials the target with a bounded connect; -1 when it does not answer.
int Dial(const std::string& host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A peer that stops reading meets the send time-out, not an endless wait.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One direction of a relayed connection and where it stands on its rule.
struct Direction {
  int from;
  int to;
  FaultRule rule;
  uint64_t passed = 0;  // bytes passed so far
  bool stalled = false;
};

}  // namespace

FaultProxy::FaultProxy(uint16_t targetPort, std::string targetHost)
    : host_(std::move(targetHost)), targetPort_(targetPort) {
  server_ = std::make_unique<SocketServer>([this](int fd, const SocketServer&) { Relay(fd); });
}

FaultProxy::~FaultProxy() { Stop(); }

void FaultProxy::Stop() { server_->Stop(); }

void FaultProxy::Arm(const FaultPlan& plan, int connections, int skip) {
  std::lock_guard<std::mutex> lock(mu_);
  armed_ = plan;
  armedFor_ = connections;
  skip_ = skip;
}

FaultPlan FaultProxy::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  if (armedFor_ <= 0) return {};
  if (skip_ > 0) {
    --skip_;
    return {};
  }
  --armedFor_;
  return armed_;
}

void FaultProxy::Relay(int clientFd) {
  const FaultPlan plan = Take();
  timeval tv{10, 0};
  ::setsockopt(clientFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int serverFd = Dial(host_, targetPort_);
  if (serverFd < 0) return;  // the socket server closes the client's socket
  Direction up{clientFd, serverFd, plan.toServer, 0, false};
  Direction down{serverFd, clientFd, plan.toClient, 0, false};
  std::vector<char> buf(kReadChunk);
  bool cut = false;
  while (!cut) {
    pollfd fds[2] = {{up.from, POLLIN, 0}, {down.from, POLLIN, 0}};
    int n = ::poll(fds, 2, 1000);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;  // Stop shuts the client's socket down, which ends the loop
    bool ended = false;
    for (int i = 0; i < 2 && !ended && !cut; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Direction& d = i == 0 ? up : down;
      ssize_t r = ::recv(d.from, buf.data(), buf.size(), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ended = true;
        break;
      }
      size_t have = static_cast<size_t>(r);
      if (d.stalled) continue;  // read and dropped
      size_t pass = have;
      Direction& other = i == 0 ? down : up;
      if (d.rule.fault == Fault::MuteReplies) {
        // Everything of this way passes; once its bytes are through, the
        // other way goes silent.
        if (!SendAll(d.to, buf.data(), have)) {
          ended = true;
          break;
        }
        if (i == 1) toClient_ += have;
        d.passed += have;
        if (!other.stalled && d.passed >= d.rule.afterBytes) {
          other.stalled = true;
          ++struck_;
        }
        continue;
      }
      const bool faulty = d.rule.fault != Fault::Pass;
      if (faulty) pass = static_cast<size_t>(std::min<uint64_t>(have, d.rule.afterBytes - std::min(d.rule.afterBytes, d.passed)));
      if (pass > 0 && !SendAll(d.to, buf.data(), pass)) {
        ended = true;
        break;
      }
      d.passed += faulty ? pass : 0;
      if (i == 1) toClient_ += pass;
      if (faulty && d.passed >= d.rule.afterBytes) {
        ++struck_;
        if (d.rule.fault == Fault::Cut) cut = true;
        else d.stalled = true;
      }
    }
    if (ended) break;
  }
  ::shutdown(serverFd, SHUT_RDWR);
  ::shutdown(clientFd, SHUT_RDWR);
  ::close(serverFd);
}

}  // namespace kestrelle_test
