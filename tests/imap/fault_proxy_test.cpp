// The proxy the fault tests put between the program and Dovecot: what it
// lets through before a cut or a stall, that a stalled connection stays open
// until Stop, and that a plan strikes only the connections it was armed for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/fault_proxy/fault_proxy.h"
#include "support/kit/wait.h"
#include "support/line_server/line_server.h"

namespace {

using kestrelle_test::Fault;
using kestrelle_test::FaultPlan;
using kestrelle_test::FaultProxy;

constexpr size_t kServerBytes = 200000;

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// What arrives until the peer closes (ended) or nothing came for `quiet`.
struct Received {
  size_t bytes = 0;
  bool ended = false;
};
Received Read(int fd, std::chrono::milliseconds quiet) {
  Received r;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return r;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.ended = true;
      return r;
    }
    r.bytes += static_cast<size_t>(n);
  }
}

TEST(FaultProxyTest, LetsThroughItsBytesThenCutsOrStalls) {
  // The server sends its bytes at once, then waits for a line or the end.
  imap_test::LineServer server([](imap_test::LineConnection& c) {
    c.Write(std::string(kServerBytes, 'x'));
    std::string line;
    (void)c.ReadLine(line);
  });
  struct Case {
    const char* what;
    Fault fault;
    uint64_t after;
    size_t received;
    bool endsAlone;  // the client sees the end without Stop
  };
  const Case cases[] = {
      {"untouched", Fault::Pass, 0, kServerBytes, false},
      {"cut at once", Fault::Cut, 0, 0, true},
      {"cut after some bytes", Fault::Cut, 70001, 70001, true},
      {"stalled after some bytes", Fault::Stall, 70001, 70001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultProxy proxy(server.port());
    proxy.Arm(FaultPlan::ToClient(c.fault, c.after));
    const int fd = Connect(proxy.port());
    const Received first = Read(fd, std::chrono::milliseconds(700));
    EXPECT_EQ(first.bytes, c.received);
    EXPECT_EQ(first.ended, c.endsAlone);
    EXPECT_EQ(proxy.Struck(), c.fault == Fault::Pass ? 0 : 1);
    // Stop ends every relay, a stalled one too, and joins its thread.
    kestrelle_test::FinishWithin(std::chrono::minutes(1), [&] { proxy.Stop(); }, "the proxy's stop");
    if (!first.ended) {
      EXPECT_TRUE(Read(fd, kestrelle_test::Scaled(std::chrono::seconds(10))).ended);
    }
    ::close(fd);
  }
}

TEST(FaultProxyTest, APlanStrikesOnlyTheConnectionsItWasArmedFor) {
  imap_test::LineServer server([](imap_test::LineConnection& c) {
    c.Write(std::string(1000, 'y'));
    std::string line;
    (void)c.ReadLine(line);
  });
  FaultProxy proxy(server.port());
  proxy.Arm(FaultPlan::ToClient(Fault::Cut, 10), 2);
  for (size_t want : {10u, 10u, 1000u}) {
    const int fd = Connect(proxy.port());
    EXPECT_EQ(Read(fd, std::chrono::milliseconds(700)).bytes, want);
    ::close(fd);
  }
  EXPECT_EQ(proxy.Struck(), 2);
  EXPECT_EQ(proxy.Connections(), 3);
}

}  // namespace
