// Armor of the sealed format, written and read by the OpenPGP package's codec.
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "ktl_encryption/internal.h"
#include "ktlpgp/armor/armor.h"
#include "ktlpgp/internal/armor_headers.h"

namespace ktl_encryption::internal {
namespace {

constexpr std::string_view kBeginPrefix = "-----BEGIN ";
constexpr std::string_view kEndPrefix = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Sealed messages are pasted into mail bodies, so they are read more forgivingly
// than OpenPGP blocks: lines may be indented, the first "-----END " line closes
// the block whatever type it names, and only a line of exactly "=" and four
// characters is the checksum (a line of Base64 padding alone stays body data).
// Answers the block from its begin line on in the shape the shared reader
// takes: indents removed, other "="-led lines indented by one blank (which the
// Base64 decoder skips), the end line naming the begin line's type. Text
// outside the block is left out.
std::string Normalize(std::string_view text) {
  std::string out;
  std::string type;
  bool begun = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, next - pos);
    pos = next;
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    std::string_view bare = line;
    while (!bare.empty() && (IsBlank(bare.back()) || bare.back() == '\r' || bare.back() == '\n')) {
      bare.remove_suffix(1);
    }
    if (!begun) {
      if (bare.size() <= kBeginPrefix.size() + kDashes.size() || !bare.starts_with(kBeginPrefix) ||
          !bare.ends_with(kDashes)) {
        continue;
      }
      type = bare.substr(kBeginPrefix.size(), bare.size() - kBeginPrefix.size() - kDashes.size());
      begun = true;
      out.reserve(text.size() - (pos - line.size()));
    } else if (bare.starts_with(kEndPrefix)) {
      out += kEndPrefix;
      out += type;
      out += kDashes;
      break;
    } else if (bare.starts_with('=') && bare.size() != 5) {
      out += ' ';
    }
    out += line;
  }
  return out;
}

// Whether Normalize would hand the shared reader anything but the text
// itself: most blocks are read as they were written, and copying a large
// block just to find it unchanged costs as much as decoding it.
bool NeedsNormalizing(std::string_view text) {
  std::string_view type;
  bool begun = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, next - pos);
    pos = next;
    const bool indented = !line.empty() && IsBlank(line.front());
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    std::string_view bare = line;
    while (!bare.empty() && (IsBlank(bare.back()) || bare.back() == '\r' || bare.back() == '\n')) bare.remove_suffix(1);
    if (!begun) {
      if (bare.size() <= kBeginPrefix.size() + kDashes.size() || !bare.starts_with(kBeginPrefix) ||
          !bare.ends_with(kDashes)) {
        continue;
      }
      if (indented) return true;
      type = bare.substr(kBeginPrefix.size(), bare.size() - kBeginPrefix.size() - kDashes.size());
      begun = true;
      continue;
    }
    if (indented) return true;
    if (bare.starts_with(kEndPrefix)) {
      return bare.size() != kEndPrefix.size() + type.size() + kDashes.size() ||
             bare.substr(kEndPrefix.size(), type.size()) != type || !bare.ends_with(kDashes);
    }
    if (bare.starts_with('=') && bare.size() != 5) return true;
  }
  // No block, or no end line: the shared reader tells the same either way.
  return false;
}

}  // namespace

std::string ArmorWithType(const std::string& binary, const std::string& type) {
  return ktlpgp::armor::ArmorWithHeaders({reinterpret_cast<const uint8_t*>(binary.data()), binary.size()}, type, {});
}

ktl::Result<std::string> Unarmor(const std::string& text) {
  std::string normalized;
  std::string_view block = text;
  if (NeedsNormalizing(text)) {
    normalized = Normalize(text);
    block = normalized;
  }
  // Callers see this format's own armor errors, not the OpenPGP reader's.
  auto failure = [](const ktl::Error& err) {
    const std::string& why = err.message();
    if (why == ktlpgp::internal::kErrNoArmoredData) return ktl::Error("armor: no armored block found");
    if (why == ktlpgp::internal::kErrArmorChecksumMismatch) return ktl::Error("armor: checksum mismatch");
    return ktl::Error("armor: invalid armored data");
  };
  auto frame = ktlpgp::internal::FindArmor(block);
  if (frame.err) return failure(frame.err);
  std::string binary(base::codec::Base64DecodedMaxSize(frame.value.Body.size()), '\0');
  auto written = ktlpgp::internal::DecodeArmorBody(frame.value, reinterpret_cast<uint8_t*>(binary.data()));
  if (written.err) return failure(written.err);
  binary.resize(written.value);
  return binary;
}

}  // namespace ktl_encryption::internal
