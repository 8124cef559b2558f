/*
 * Reads the system clock, as a time point or cut to whole Unix seconds.
 */
#include "ktlpgp/crypto/clock.h"

namespace ktlpgp::crypto {

std::chrono::system_clock::time_point getNow() { return std::chrono::system_clock::now(); }

int64_t GetUnixTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(getNow().time_since_epoch()).count();
}

}  // namespace ktlpgp::crypto
