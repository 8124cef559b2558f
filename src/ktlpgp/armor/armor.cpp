#include "ktlpgp/armor/armor.h"

#include <botan/hash.h>

#include <algorithm>

#include "base/codec.h"
#include "ktlpgp/internal/armor_headers.h"

namespace ktlpgp::armor {

namespace {

constexpr size_t kLineBytes = 48;  // 64 Base64 characters per line
// The CRC and the Base64 of a block are made while its bytes are in cache.
constexpr size_t kBlockBytes = kLineBytes * 64;

}  // namespace

std::string ArmorWithHeaders(std::span<const uint8_t> data, const std::string& blockType,
                             const std::map<std::string, std::string>& headers) {
  std::string head = "-----BEGIN " + blockType + "-----\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\n";
  head += "\n";
  const std::string tail = "\n-----END " + blockType + "-----";
  const size_t lines = (data.size() + kLineBytes - 1) / kLineBytes;
  const size_t bodyChars = base::codec::Base64EncodedSize(data.size()) + lines;
  const size_t checksumChars = 1 + base::codec::Base64EncodedSize(3);

  std::string out(head.size() + bodyChars + checksumChars + tail.size(), '\0');
  char* p = std::copy(head.begin(), head.end(), out.data());
  auto crc = Botan::HashFunction::create_or_throw("CRC24");
  for (size_t block = 0; block < data.size(); block += kBlockBytes) {
    const size_t blockSize = std::min(kBlockBytes, data.size() - block);
    const uint8_t* bytes = data.data() + block;
    crc->update(bytes, blockSize);
    for (size_t line = 0; line < blockSize; line += kLineBytes) {
      p += base::codec::Base64EncodeTo(bytes + line, std::min(kLineBytes, blockSize - line), p);
      *p++ = '\n';
    }
  }
  uint8_t sum[3];
  crc->final(sum);
  *p++ = '=';
  p += base::codec::Base64EncodeTo(sum, sizeof sum, p);
  std::copy(tail.begin(), tail.end(), p);
  return out;
}

ktl::Result<std::string> ArmorWithType(std::span<const uint8_t> data, const std::string& blockType) {
  try {
    return ArmorWithHeaders(data, blockType, internal::ArmorHeaders());
  } catch (const std::exception& e) {
    return ktl::Error(std::string("openpgp: armor: ") + e.what());
  }
}

}  // namespace ktlpgp::armor
