#pragma once
// Worker ids of the consume passes: a Sonyflake generator (39 bits of time in
// 10 ms units since 2014-09-01 00:00:00 UTC, an 8-bit sequence, a 16-bit
// machine id). Ids are unique and rising within the process and never 0.
//
// The machine id is the low 16 bits of the host's first private IPv4 address;
// a host without one (a laptop on a public address, a container with loopback
// only) takes the low 16 bits of a stable per-installation value instead, so
// the queue still runs. Ids only need to be unique within this process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace tasker {

class Sonyflake {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // machineId: the 16-bit id; clock nullptr: the system clock.
  explicit Sonyflake(uint16_t machineId, Clock clock = nullptr);

  // The next id; an error once 2^39 time units have passed since the epoch.
  ktl::Result<uint64_t> NextID();

  uint16_t MachineId() const { return machineId_; }

  static constexpr int kBitsTime = 39;
  static constexpr int kBitsSequence = 8;
  static constexpr int kBitsMachine = 16;
  // 2014-09-01 00:00:00 UTC.
  static constexpr int64_t kEpochUnixSeconds = 1409529600;

 private:
  int64_t ElapsedUnits() const;

  std::mutex mu_;
  uint16_t machineId_;
  Clock clock_;
  int64_t elapsed_ = 0;
  uint32_t sequence_ = (1u << kBitsSequence) - 1;
};

// True for 10/8, 172.16/12, 192.168/16 and 169.254/16 (host byte order).
bool IsPrivateIPv4(uint32_t address);

// The low 16 bits of the first private address in the list, else the low 16
// bits of an FNV-1a hash of `installationValue`.
uint16_t ChooseMachineId(const std::vector<uint32_t>& ipv4Addresses, const std::string& installationValue);

// The host's IPv4 addresses other than loopback, in interface order (host byte order).
std::vector<uint32_t> HostIPv4Addresses();
// A value that stays the same for this installation: the system's machine id
// (/etc/machine-id), else the host name.
std::string InstallationValue();

// The process's generator, made on first use from the host's addresses.
Sonyflake& UniqID();

}  // namespace tasker
