#pragma once
// The clock the account and key operations read (passphrase expiry,
// deactivation and upload times): Unix seconds. Tests replace it.
#include <cstdint>
#include <functional>

namespace models {

int64_t NowUnix();
// nullptr restores the system clock.
void SetUnixClockForTesting(std::function<int64_t()> clock);

}  // namespace models
