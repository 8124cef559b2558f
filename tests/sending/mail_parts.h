#pragma once
// Reading the parts of a message as it arrived, for the send tests' checks.
#include <string>

namespace sending_test {

// The body of the first part whose headers hold `marker`, up to its boundary.
inline std::string PartBody(const std::string& data, const std::string& marker) {
  const size_t at = data.find(marker);
  if (at == std::string::npos) return "";
  const size_t start = data.find("\r\n\r\n", at);
  if (start == std::string::npos) return "";
  const size_t end = data.find("\r\n--", start + 4);
  return data.substr(start + 4, end == std::string::npos ? std::string::npos : end - start - 4);
}

}  // namespace sending_test
