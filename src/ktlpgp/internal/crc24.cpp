#include "ktlpgp/internal/crc24.h"

#include <array>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define KESTRELLE_CRC24_CLMUL 1
#include <immintrin.h>
#endif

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

uint32_t UpdateByTables(uint32_t crc, const uint8_t* p, size_t n) {
  const auto& t = kTables;
  for (; n >= 8; p += 8, n -= 8) {
    const uint32_t a = crc ^ (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
    crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^ t[3][p[4]] ^ t[2][p[5]] ^
          t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; ++p, --n) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p];
  return crc;
}

#ifdef KESTRELLE_CRC24_CLMUL

// The register is the remainder modulo G(x) = x^32 + kPolynomial (the 24-bit
// polynomial times x^8, which keeps the checksum in the register's top 24
// bits). A run of 16-byte blocks read most significant byte first is folded
// into 128 bits with carry-less multiplication: A·x^128 is congruent to
// A_high·(x^192 mod G) + A_low·(x^128 mod G), a sum under 96 bits. Four
// blocks are folded side by side so that the multiplier's latency overlaps.

// x^n mod G.
constexpr uint32_t PowerMod(unsigned n) {
  uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) r = (r & 0x80000000u) ? (r << 1) ^ kPolynomial : r << 1;
  return r;
}

constexpr size_t kClmulMinimum = 256;  // below this the tables are as quick

__attribute__((target("pclmul,ssse3"))) inline __m128i LoadBigEndian(const uint8_t* p) {
  const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// a·x^(distance) folded: k holds x^(distance+64) mod G high, x^distance mod G low.
__attribute__((target("pclmul,ssse3"))) inline __m128i Fold(__m128i a, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

// Answers the register after n bytes (n >= kClmulMinimum).
__attribute__((target("pclmul,ssse3"))) uint32_t UpdateByClmul(uint32_t crc, const uint8_t* p, size_t n) {
  const __m128i k128 = _mm_set_epi64x(PowerMod(192), PowerMod(128));
  const __m128i k512 = _mm_set_epi64x(PowerMod(576), PowerMod(512));
  // The register enters as the first four message bytes added to it: the
  // remainder of (R·x^(8n) + M·x^32) is that of (M + R·x^(8n-32))·x^32.
  __m128i a0 = _mm_xor_si128(LoadBigEndian(p), _mm_set_epi64x(static_cast<long long>(uint64_t(crc) << 32), 0));
  __m128i a1 = LoadBigEndian(p + 16);
  __m128i a2 = LoadBigEndian(p + 32);
  __m128i a3 = LoadBigEndian(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    a0 = _mm_xor_si128(Fold(a0, k512), LoadBigEndian(p));
    a1 = _mm_xor_si128(Fold(a1, k512), LoadBigEndian(p + 16));
    a2 = _mm_xor_si128(Fold(a2, k512), LoadBigEndian(p + 32));
    a3 = _mm_xor_si128(Fold(a3, k512), LoadBigEndian(p + 48));
  }
  __m128i a = _mm_xor_si128(Fold(a0, k128), a1);
  a = _mm_xor_si128(Fold(a, k128), a2);
  a = _mm_xor_si128(Fold(a, k128), a3);
  for (; n >= 16; p += 16, n -= 16) a = _mm_xor_si128(Fold(a, k128), LoadBigEndian(p));
  // What is left is congruent to the message so far: its remainder times
  // x^32 is what the tables make of its 16 bytes from an empty register.
  uint8_t rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest),
                   _mm_shuffle_epi8(a, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)));
  return UpdateByTables(UpdateByTables(0, rest, sizeof rest), p, n);
}

bool HasClmul() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return has;
}

#endif

}  // namespace

void Crc24::Update(std::span<const uint8_t> data) {
#ifdef KESTRELLE_CRC24_CLMUL
  if (data.size() >= kClmulMinimum && HasClmul()) {
    crc_ = UpdateByClmul(crc_, data.data(), data.size());
    return;
  }
#endif
  crc_ = UpdateByTables(crc_, data.data(), data.size());
}

void Crc24::Final(uint8_t out[3]) const {
  out[0] = static_cast<uint8_t>(crc_ >> 24);
  out[1] = static_cast<uint8_t>(crc_ >> 16);
  out[2] = static_cast<uint8_t>(crc_ >> 8);
}

}  // namespace ktlpgp::internal
