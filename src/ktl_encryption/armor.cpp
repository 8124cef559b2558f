// Armor of the sealed format, written and read by the OpenPGP package's codec.
#include <string_view>
#include <vector>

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

}  // namespace

std::string ArmorWithType(const std::string& binary, const std::string& type) {
  return ktlpgp::armor::ArmorWithHeaders({reinterpret_cast<const uint8_t*>(binary.data()), binary.size()}, type, {});
}

ktl::Result<std::string> Unarmor(const std::string& text) {
  auto block = ktlpgp::internal::Unarmor(Normalize(text));
  if (block.err) {
    // Callers see this format's own armor errors, not the OpenPGP reader's.
    const std::string& why = block.err.message();
    if (why == ktlpgp::internal::kErrNoArmoredData) return ktl::Error("armor: no armored block found");
    if (why == ktlpgp::internal::kErrArmorChecksumMismatch) return ktl::Error("armor: checksum mismatch");
    return ktl::Error("armor: invalid armored data");
  }
  return std::string(block.value.Body.begin(), block.value.Body.end());
}

}  // namespace ktl_encryption::internal
