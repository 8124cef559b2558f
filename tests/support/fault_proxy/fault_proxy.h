#pragma once
// A loopback TCP proxy between the program and a real server, for network
// faults the server will not make by itself: a connection cut, or left
// silent, after a given number of bytes in one direction.
//
//   kestrelle_test::FaultProxy proxy(dovecot.ImapPort());
//   proxy.Arm(FaultPlan::ToClient(Fault::Cut, 4096));
//   ... point the account at 127.0.0.1:proxy.port() ...
//
// Each accepted connection dials the target and relays both ways on a
// thread of its own (the socket server's), reading at most 64 KiB at a time.
// An armed plan goes to the next connection(s) accepted; the others pass
// untouched. Stop (or the destructor) ends every relay, stalled or not, and
// joins its thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "support/socket_server/socket_server.h"

namespace kestrelle_test {

enum class Fault {
  Pass,   // everything goes through
  Cut,    // after the bytes, both sockets are shut down
  Stall,  // after the bytes, nothing more goes this way (what comes is read and dropped); the connection stays open
  // After the bytes, this way passes on but nothing more goes the other way
  // (read and dropped): a request that reached the server whole, whose
  // answer never comes back.
  MuteReplies,
};

// The fault of one direction of a connection.
struct FaultRule {
  Fault fault = Fault::Pass;
  // Bytes of this direction that go through before the fault (TLS records
  // included: through an encrypted session, a test places its fault by a
  // share of the bytes a clean run took).
  uint64_t afterBytes = 0;
};

struct FaultPlan {
  FaultRule toServer = {};
  FaultRule toClient = {};

  // The server's answers meet `fault` after `bytes`; the client's commands pass.
  static FaultPlan ToClient(Fault fault, uint64_t bytes) {
    FaultPlan p;
    p.toClient.fault = fault;
    p.toClient.afterBytes = bytes;
    return p;
  }
  // The client's commands meet `fault` after `bytes`; the answers pass.
  static FaultPlan ToServer(Fault fault, uint64_t bytes) {
    FaultPlan p;
    p.toServer.fault = fault;
    p.toServer.afterBytes = bytes;
    return p;
  }
};

class FaultProxy {
 public:
  explicit FaultProxy(uint16_t targetPort, std::string targetHost = "127.0.0.1");
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  uint16_t port() const { return server_->port(); }
  // The next `connections` connections accepted after `skip` more get
  // `plan` (a login check, say, passes before the connection that matters).
  void Arm(const FaultPlan& plan, int connections = 1, int skip = 0);
  // Connections accepted so far.
  int Connections() const { return server_->Accepted(); }
  // Connections whose fault struck (a cut made, or a stall begun).
  int Struck() const { return struck_.load(); }
  // Bytes passed from the server to clients, over every connection: what a
  // clean run measures, to place a fault inside a later one.
  uint64_t BytesToClient() const { return toClient_.load(); }
  void Stop();

 private:
  void Relay(int clientFd);
  FaultPlan Take();

  const std::string host_;
  const uint16_t targetPort_;
  std::mutex mu_;
  FaultPlan armed_;
  int armedFor_ = 0;
  int skip_ = 0;
  std::atomic<int> struck_{0};
  std::atomic<uint64_t> toClient_{0};
  std::unique_ptr<SocketServer> server_;  // last: stops first
};

}  // namespace kestrelle_test
