#pragma once
// The time a received message was sent, from its Date header or else the
// last Received line, read with GMime's date parser.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "models/store/store_ports.h"

namespace models {

// The parsers' empty time (0001-01-01 00:00:00 UTC): what a date that cannot
// be read gives.
inline constexpr int64_t kUnreadableDate = -62135596800;

// Date: a trailing comment from the first "(" on is dropped; Received: the
// text after its last ";". Both empty: 0. Never an error: an unreadable
// date is logged and gives kUnreadableDate. The text answered is the one parsed.
TimeSent ExtractEmailTimeSent(const std::string& date, const std::string& received);

}  // namespace models
