#pragma once
// An optional statistics sink for job outcomes. The program installs none;
// tests may, to watch what the queue reports.
#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace tasker {

using StatSink = std::function<ktl::Error(const std::string& topic, const std::string& status,
                                          std::chrono::system_clock::time_point at,
                                          std::chrono::milliseconds duration)>;

// Installs the sink; nullptr removes it.
void SetStatSink(StatSink sink);

// Hands (topic, status, now, duration) to the sink when one is installed; a
// failing sink is logged as "[tasker] stat task error: <text>".
void Stat(const std::string& topic, const std::string& status, std::chrono::milliseconds duration);

}  // namespace tasker
