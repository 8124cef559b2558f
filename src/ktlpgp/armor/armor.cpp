/*
 * Builds an OpenPGP armored block: begin line, headers, blank line, Base64 lines, checksum line
 * and end line. The ArmorWriter constructor writes the head and sizes the buffer, Write accepts
 * pieces of whatever length and holds back an unfinished line, and Finish flushes that rest and
 * appends the CRC. The two free functions run these steps in order for data already complete.
 */
#include "ktlpgp/armor/armor.h"

#include <algorithm>
#include <cstring>

#include "base/codec.h"
#include "ktlpgp/internal/armor_headers.h"

namespace ktlpgp::armor {

namespace {

constexpr size_t kLineBytes = 48;  // 64 Base64 characters per line
// The CRC and the Base64 of a block are made while its bytes are in cache.
constexpr size_t kBlockBytes = kLineBytes * 64;

// One line feed per started line: 48 bytes need one, 49 need two, none need none.
size_t BodyChars(size_t bytes) {
  return base::codec::Base64EncodedSize(bytes) + (bytes + kLineBytes - 1) / kLineBytes;
}

}  // namespace

ArmorWriter::ArmorWriter(const std::string& blockType, const std::map<std::string, std::string>& headers,
                         size_t totalBytes)
    : type_(blockType) {
  std::string head = "-----BEGIN " + blockType + "-----\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\n";
  head += "\n";
  // Counts the line feed before the end line and the '=' (2), the encoded CRC, "-----END " (9) and
  // the closing dashes (5).
  const size_t checksumAndEnd = 2 + base::codec::Base64EncodedSize(3) + 9 + blockType.size() + 5;
  out_.resize(head.size() + BodyChars(totalBytes) + checksumAndEnd);
  std::memcpy(out_.data(), head.data(), head.size());
  used_ = head.size();
}

void ArmorWriter::Room(size_t chars) {
  // Grows only when totalBytes was too low; doubling keeps repeated growth cheap.
  if (out_.size() - used_ < chars) out_.resize(std::max(out_.size() * 2, used_ + chars));
}

void ArmorWriter::Lines(const uint8_t* data, size_t size) {
  Room(BodyChars(size));
  char* p = out_.data() + used_;
  for (size_t line = 0; line < size; line += kLineBytes) {
    p += base::codec::Base64EncodeTo(data + line, std::min(kLineBytes, size - line), p);
    *p++ = '\n';
  }
  used_ = static_cast<size_t>(p - out_.data());
}

void ArmorWriter::Write(std::span<const uint8_t> data) {
  // An empty span may carry no pointer at all, which memcpy must not be given.
  if (data.empty()) return;
  const uint8_t* p = data.data();
  size_t n = data.size();
  if (carried_ > 0) {
    // With 40 bytes carried and 100 arriving, 8 complete the line, 48 go straight out and 44 are
    // carried.
    const size_t take = std::min(n, kLineBytes - carried_);
    std::memcpy(carry_ + carried_, p, take);
    crc_.Update({p, take});
    carried_ += take;
    p += take;
    n -= take;
    if (carried_ < kLineBytes) return;
    Lines(carry_, kLineBytes);
    carried_ = 0;
  }
  const size_t whole = n / kLineBytes * kLineBytes;
  for (size_t block = 0; block < whole; block += kBlockBytes) {
    const size_t size = std::min(kBlockBytes, whole - block);
    crc_.Update({p + block, size});
    Lines(p + block, size);
  }
  carried_ = n - whole;
  // Empty data may come without storage (a null pointer), which memcpy
  // must not be given even for no bytes.
  if (carried_ > 0) std::memcpy(carry_, p + whole, carried_);
  // The carried tail enters the CRC here, so Finish encodes it without counting it again.
  crc_.Update({p + whole, carried_});
}

std::string ArmorWriter::Finish() {
  if (carried_ > 0) Lines(carry_, carried_);
  carried_ = 0;
  uint8_t sum[3];
  crc_.Final(sum);
  const std::string end = "\n-----END " + type_ + "-----";
  Room(1 + base::codec::Base64EncodedSize(3) + end.size());
  char* p = out_.data() + used_;
  *p++ = '=';
  p += base::codec::Base64EncodeTo(sum, sizeof sum, p);
  std::memcpy(p, end.data(), end.size());
  used_ = static_cast<size_t>(p - out_.data()) + end.size();
  // Cuts off what is left over when totalBytes was too high.
  out_.resize(used_);
  return std::move(out_);
}

std::string ArmorWithHeaders(std::span<const uint8_t> data, const std::string& blockType,
                             const std::map<std::string, std::string>& headers) {
  ArmorWriter writer(blockType, headers, data.size());
  writer.Write(data);
  return writer.Finish();
}

ktl::Result<std::string> ArmorWithType(std::span<const uint8_t> data, const std::string& blockType) {
  return ArmorWithHeaders(data, blockType, internal::ArmorHeaders());
}

}  // namespace ktlpgp::armor
