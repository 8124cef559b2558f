#include "ktlpgp/internal/crc24.h"

#include <array>

namespace ktlpgp::internal {

namespace {

constexpr uint32_t kPolynomial = 0x864CFBu << 8;

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// Table k holds the effect of a byte followed by k zero bytes.
constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ kPolynomial : c << 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

}  // namespace

void Crc24::Update(std::span<const uint8_t> data) {
  const auto& t = kTables;
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint32_t crc = crc_;
  for (; n >= 8; p += 8, n -= 8) {
    const uint32_t a = crc ^ (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
    crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^ t[3][p[4]] ^ t[2][p[5]] ^
          t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; ++p, --n) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p];
  crc_ = crc;
}

void Crc24::Final(uint8_t out[3]) const {
  out[0] = static_cast<uint8_t>(crc_ >> 24);
  out[1] = static_cast<uint8_t>(crc_ >> 16);
  out[2] = static_cast<uint8_t>(crc_ >> 8);
}

}  // namespace ktlpgp::internal
