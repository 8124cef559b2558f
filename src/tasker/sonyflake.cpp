#include "tasker/sonyflake.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>

namespace tasker {

Sonyflake::Sonyflake(uint16_t machineId, Clock clock) : machineId_(machineId), clock_(std::move(clock)) {}

int64_t Sonyflake::ElapsedUnits() const {
  using namespace std::chrono;
  auto now = clock_ ? clock_() : system_clock::now();
  auto since = now - system_clock::from_time_t(static_cast<std::time_t>(kEpochUnixSeconds));
  return duration_cast<milliseconds>(since).count() / 10;
}

ktl::Result<uint64_t> Sonyflake::NextID() {
  constexpr uint32_t kMaskSequence = (1u << kBitsSequence) - 1;
  std::lock_guard<std::mutex> lock(mu_);
  int64_t current = ElapsedUnits();
  if (elapsed_ < current) {
    elapsed_ = current;
    sequence_ = 0;
  } else {
    // Same time unit (or a clock that went back): the sequence goes on; when
    // it wraps, the id moves on to the next unit. Nobody waits for the clock
    // to catch up: ids need only be unique and rising within this process,
    // and a clock set back an hour would otherwise hold every consume pass
    // (each takes an id) for that hour.
    sequence_ = (sequence_ + 1) & kMaskSequence;
    if (sequence_ == 0) ++elapsed_;
  }
  if (elapsed_ >= (int64_t(1) << kBitsTime)) return ktl::Error("over the time limit");
  uint64_t id = (static_cast<uint64_t>(elapsed_) << (kBitsSequence + kBitsMachine)) |
                (static_cast<uint64_t>(sequence_) << kBitsMachine) | machineId_;
  return id;
}

bool IsPrivateIPv4(uint32_t a) {
  uint32_t b0 = a >> 24, b1 = (a >> 16) & 0xff;
  return b0 == 10 || (b0 == 172 && b1 >= 16 && b1 < 32) || (b0 == 192 && b1 == 168) || (b0 == 169 && b1 == 254);
}

uint16_t ChooseMachineId(const std::vector<uint32_t>& addresses, const std::string& installationValue) {
  for (uint32_t a : addresses)
    if (IsPrivateIPv4(a)) return static_cast<uint16_t>(a & 0xffff);
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : installationValue) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<uint16_t>(h & 0xffff);
}

std::vector<uint32_t> HostIPv4Addresses() {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    if ((a >> 24) == 127) continue;
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

std::string InstallationValue() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  if (in && std::getline(in, id) && !id.empty()) return id;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) return host;
  return "kestrelle";
}

Sonyflake& UniqID() {
  static Sonyflake* generator = new Sonyflake(ChooseMachineId(HostIPv4Addresses(), InstallationValue()));
  return *generator;
}

}  // namespace tasker
