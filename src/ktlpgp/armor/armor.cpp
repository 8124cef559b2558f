#include "ktlpgp/armor/armor.h"

#include <botan/hash.h>

#include "ktlpgp/internal/armor_headers.h"
#include "ktlpgp/internal/base64.h"

namespace ktlpgp::armor {

std::string ArmorWithHeaders(const std::vector<uint8_t>& data, const std::string& blockType,
                             const std::map<std::string, std::string>& headers) {
  std::string out;
  out.reserve(data.size() / 3 * 4 + data.size() / 48 + 256);
  out += "-----BEGIN " + blockType + "-----\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\n";
  out += "\n";
  internal::AppendBase64(data.data(), data.size(), 64, out);
  auto crc = Botan::HashFunction::create_or_throw("CRC24");
  crc->update(data.data(), data.size());
  Botan::secure_vector<uint8_t> sum = crc->final();
  out += "=";
  internal::AppendBase64(sum.data(), sum.size(), 0, out);
  out += "\n-----END " + blockType + "-----";
  return out;
}

ktl::Result<std::string> ArmorWithType(const std::vector<uint8_t>& data, const std::string& blockType) {
  try {
    return ArmorWithHeaders(data, blockType, internal::ArmorHeaders());
  } catch (const std::exception& e) {
    return ktl::Error(std::string("openpgp: armor: ") + e.what());
  }
}

}  // namespace ktlpgp::armor
