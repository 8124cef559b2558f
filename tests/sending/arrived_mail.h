#pragma once
// Readers of what a send left at the SMTP server or the service, shared by
// the sending tests: a part of the message as it went out, armor in the line
// ends the outside readers take, and the password format opened by its
// second implementation.
#include <cstdlib>
#include <optional>
#include <string>

#include "ktl_encryption/ktl_encryption.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"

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

// The text with its CRs taken out: mail travels with CRLF line ends, the
// outside readers take armor with LF ones.
inline std::string WithLf(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

// What the second implementation of the password format makes of an armored
// text under the password; nothing when it cannot open it.
inline std::optional<std::string> SecondOpen(const std::string& armored, const std::string& password) {
  kestrelle_test::TempDir dir("ktlenc");
  dir.WriteFile("password", password);
  dir.WriteFile("in", armored);
  const std::string script = std::string(KESTRELLE_SOURCE_DIR) + "/tests/ktl_encryption/second_implementation.py";
  const std::string cmd = "/usr/bin/python3 '" + script + "' open '" + ktl_encryption::ProductWebDomain() + "' '" +
                          dir.File("password") + "' '" + dir.File("in") + "' '" + dir.File("out") + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return kestrelle_test::ReadFile(dir.path() / "out");
}

}  // namespace sending_test
