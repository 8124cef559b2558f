#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace ktlpgp::armor {

// Armors data under the block type with the package's two armor headers.
ktl::Result<std::string> ArmorWithType(const std::vector<uint8_t>& data, const std::string& blockType);

// Armors data under the block type with exactly the given headers (none for
// an empty map). Like every block of ours, it ends with the end line itself,
// no line feed after it.
std::string ArmorWithHeaders(const std::vector<uint8_t>& data, const std::string& blockType,
                             const std::map<std::string, std::string>& headers);

}  // namespace ktlpgp::armor
