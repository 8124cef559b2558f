#pragma once
// Standard Base64 ("+", "/", "=" padding) for armor bodies: messages can be
// many megabytes, so this codec is table driven.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ktlpgp::internal {

// Appends the Base64 of data to out, a line feed after every lineLength
// characters and after the last line (lineLength 0: one unbroken line, no
// line feed).
void AppendBase64(const uint8_t* data, size_t size, size_t lineLength, std::string& out);

// Decodes Base64, skipping spaces, tabs, CR and LF. False on any other
// character outside the alphabet, misplaced padding or a truncated quantum.
bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out);

}  // namespace ktlpgp::internal
