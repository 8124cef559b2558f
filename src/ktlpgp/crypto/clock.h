#pragma once
#include <chrono>
#include <cstdint>

namespace ktlpgp::crypto {

// How long after a check time a detached signature may have been created and
// still be accepted: signers' clocks may run ahead.
inline constexpr int64_t kCreationTimeOffset = 172800;

// The package clock: every time written into packets or checked against.
std::chrono::system_clock::time_point getNow();
// The package clock in whole seconds since the Unix epoch.
int64_t GetUnixTime();

}  // namespace ktlpgp::crypto
