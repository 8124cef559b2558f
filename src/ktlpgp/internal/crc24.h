#pragma once
// The CRC-24 of OpenPGP armor (RFC 4880 section 6.1). Armor checks every byte
// of a message, so long runs are folded with the processor's carry-less
// multiply where it has one (about five times the table speed) and short runs
// and the rest go eight bytes at a step through tables, twice the speed of
// the cryptographic library's byte-at-a-time version.
#include <cstddef>
#include <cstdint>
#include <span>

namespace ktlpgp::internal {

class Crc24 {
 public:
  void Update(std::span<const uint8_t> data);
  // The three checksum bytes, most significant first.
  void Final(uint8_t out[3]) const;

 private:
  uint32_t crc_ = 0xB704CEu << 8;  // kept in the top 24 bits of the register
};

}  // namespace ktlpgp::internal
