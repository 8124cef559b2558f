#pragma once
// Date-times as the service writes them: RFC 3339, "T" between date and time,
// an optional fraction of seconds, then "Z" or a numeric offset.
#include <cstdint>
#include <optional>
#include <string>

namespace models {

// Unix seconds, or none when the text is not such a date-time.
std::optional<int64_t> ParseServiceTime(const std::string& text);

}  // namespace models
