#include "ktlpgp/armor/armor.h"

#include <botan/base64.h>
#include <botan/hash.h>

#include "ktlpgp/internal/armor_headers.h"

namespace ktlpgp::armor {

std::string ArmorWithHeaders(const std::vector<uint8_t>& data, const std::string& blockType,
                             const std::map<std::string, std::string>& headers) {
  std::string out = "-----BEGIN " + blockType + "-----\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\n";
  out += "\n";
  const std::string b64 = Botan::base64_encode(data.data(), data.size());
  for (size_t pos = 0; pos < b64.size(); pos += 64) {
    out.append(b64, pos, 64);
    out += "\n";
  }
  auto crc = Botan::HashFunction::create_or_throw("CRC24");
  crc->update(data.data(), data.size());
  Botan::secure_vector<uint8_t> sum = crc->final();
  out += "=" + Botan::base64_encode(sum.data(), sum.size()) + "\n";
  out += "-----END " + blockType + "-----";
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
