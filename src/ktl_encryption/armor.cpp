// Armor of the sealed format, written and read by the OpenPGP package's codec.
#include <algorithm>
#include <optional>
#include <string_view>

#include "base/codec.h"
#include "ktl_encryption/internal.h"
#include "ktlpgp/armor/armor.h"
#include "ktlpgp/internal/crc24.h"

namespace ktl_encryption::internal {
namespace {

constexpr std::string_view kBeginPrefix = "-----BEGIN ";
constexpr std::string_view kEndPrefix = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// One line of a pasted block, without blanks or line end on either side.
struct PastedLine {
  std::string_view bare;
};

// The line that starts at pos; pos moves past it. False at the end.
bool NextLine(std::string_view text, size_t& pos, PastedLine& out) {
  if (pos >= text.size()) return false;
  const size_t nl = text.find('\n', pos);
  const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
  out.bare = text.substr(pos, next - pos);
  pos = next;
  while (!out.bare.empty() && IsBlank(out.bare.front())) out.bare.remove_prefix(1);
  while (!out.bare.empty() && (IsBlank(out.bare.back()) || out.bare.back() == '\r' || out.bare.back() == '\n')) {
    out.bare.remove_suffix(1);
  }
  return true;
}

// The block type of a begin line, or nothing for another line.
std::optional<std::string_view> BeginType(std::string_view bare) {
  if (bare.size() <= kBeginPrefix.size() + kDashes.size() || !bare.starts_with(kBeginPrefix) ||
      !bare.ends_with(kDashes)) {
    return std::nullopt;
  }
  return bare.substr(kBeginPrefix.size(), bare.size() - kBeginPrefix.size() - kDashes.size());
}

// Bytes of body text decoded at a time: a piece is decoded and checksummed
// right after the line scan passed over it, while it is still in cache.
constexpr size_t kPiece = 16 * 1024;

}  // namespace

std::string ArmorWithType(const std::string& binary, const std::string& type) {
  return ktlpgp::armor::ArmorWithHeaders({reinterpret_cast<const uint8_t*>(binary.data()), binary.size()}, type, {});
}

// Sealed messages are pasted into mail bodies, so they are read more forgivingly
// than OpenPGP blocks: lines may be indented, the first "-----END " line closes
// the block whatever type it names, and only a line of exactly "=" and four
// characters is the checksum (a line of Base64 padding alone stays body data).
// Otherwise the block is read as OpenPGP armor is: headers up to the first
// empty line (a line without the "name: value" shape starts the body), any
// other line opening with "-----" is damage, after the checksum only empty
// lines. One pass: the lines are found and the body decoded and checksummed
// behind the scan, piece by piece; indents and line ends are blanks the
// decoder skips.
ktl::Result<std::string> Unarmor(const std::string& text) {
  const auto invalid = [] { return ktl::Error(ktl::ErrorKind::BadInput, "armor: invalid armored data"); };
  size_t pos = 0;
  PastedLine l;
  bool begun = false;
  while (!begun && NextLine(text, pos, l)) begun = BeginType(l.bare).has_value();
  if (!begun) return ktl::Error(ktl::ErrorKind::BadInput, "armor: no armored block found");

  size_t bodyStart = pos;
  while (true) {
    const size_t lineStart = pos;
    if (!NextLine(text, pos, l) || l.bare.empty()) {
      bodyStart = pos;
      break;
    }
    const size_t colon = l.bare.find(": ");
    if (l.bare.starts_with(kEndPrefix) || colon == std::string_view::npos || colon == 0) {
      bodyStart = pos = lineStart;
      break;
    }
  }

  std::string binary(base::codec::Base64DecodedMaxSize(text.size() - bodyStart), '\0');
  auto* out = reinterpret_cast<uint8_t*>(binary.data());
  base::codec::Base64Decoder decoder(base::codec::kLenient);
  ktlpgp::internal::Crc24 crc;
  size_t written = 0;
  size_t pending = bodyStart;  // the body text not decoded yet starts here
  auto decodeUpTo = [&](size_t end) {
    auto piece = decoder.Update(std::string_view(text).substr(pending, end - pending), out + written);
    pending = end;
    if (!piece.ok) return false;
    crc.Update({out + written, piece.written});
    written += piece.written;
    return true;
  };

  bool ended = false;
  std::optional<std::string_view> checksum;
  while (true) {
    const size_t lineStart = pos;
    if (!NextLine(text, pos, l)) break;
    if (l.bare.starts_with(kEndPrefix)) {
      if (!checksum && !decodeUpTo(lineStart)) return invalid();
      ended = true;
      break;
    }
    if (l.bare.starts_with(kDashes)) return invalid();
    if (l.bare.size() == 5 && l.bare.front() == '=') {
      if (checksum || !decodeUpTo(lineStart)) return invalid();
      checksum = l.bare.substr(1);
      continue;
    }
    if (checksum) {
      if (!l.bare.empty()) return invalid();
      continue;
    }
    if (pos - pending >= kPiece && !decodeUpTo(pos)) return invalid();
  }
  if (!ended) return invalid();
  auto last = decoder.Finish(out + written);
  if (!last.ok) return invalid();
  crc.Update({out + written, last.written});
  written += last.written;
  if (checksum) {
    auto expected = base::codec::Base64Decode(*checksum, base::codec::kLenient);
    if (!expected || expected->size() != 3) return invalid();
    uint8_t actual[3];
    crc.Final(actual);
    if (!std::equal(actual, actual + 3, reinterpret_cast<const uint8_t*>(expected->data())))
      return ktl::Error(ktl::ErrorKind::BadInput, "armor: checksum mismatch");
  }
  binary.resize(written);
  return binary;
}

}  // namespace ktl_encryption::internal
