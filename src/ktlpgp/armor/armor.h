#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "base/error.h"

namespace ktlpgp::armor {

// Armors data under the block type with the package's two armor headers.
ktl::Result<std::string> ArmorWithType(std::span<const uint8_t> data, const std::string& blockType);

// Armors data under the block type with exactly the given headers (none for
// an empty map). Like every block of ours, it ends with the end line itself,
// no line feed after it. The Base64 lines and the CRC-24 are made in one pass
// over the data, which is read where it lies.
std::string ArmorWithHeaders(std::span<const uint8_t> data, const std::string& blockType,
                             const std::map<std::string, std::string>& headers);

}  // namespace ktlpgp::armor
