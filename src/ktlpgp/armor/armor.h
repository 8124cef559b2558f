#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "base/error.h"
#include "ktlpgp/internal/crc24.h"

namespace ktlpgp::armor {

// Armors data under the block type with the package's two armor headers.
ktl::Result<std::string> ArmorWithType(std::span<const uint8_t> data, const std::string& blockType);

// Armors data under the block type with exactly the given headers (none for
// an empty map). Like every block of ours, it ends with the end line itself,
// no line feed after it.
std::string ArmorWithHeaders(std::span<const uint8_t> data, const std::string& blockType,
                             const std::map<std::string, std::string>& headers);

// Writes one armored block from data that arrives in pieces: each piece is
// read where it lies, and its Base64 lines and its share of the CRC-24 are
// made in the same pass. Told the total size up front, it writes into one
// buffer of the final size.
class ArmorWriter {
 public:
  ArmorWriter(const std::string& blockType, const std::map<std::string, std::string>& headers, size_t totalBytes);
  void Write(std::span<const uint8_t> data);
  // The whole block; the writer is spent afterwards.
  std::string Finish();

 private:
  void Room(size_t chars);
  void Lines(const uint8_t* data, size_t size);  // whole lines of 48 bytes, the last one possibly shorter

  std::string type_;
  std::string out_;
  size_t used_ = 0;
  internal::Crc24 crc_;
  uint8_t carry_[48];  // bytes of a line not yet complete
  size_t carried_ = 0;
};

}  // namespace ktlpgp::armor
