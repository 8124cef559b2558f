// Armor of the sealed format, written and read by the OpenPGP package's codec.
#include <optional>
#include <string_view>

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

// One line of a pasted block.
struct PastedLine {
  std::string_view line;  // without its indent, with its line end
  std::string_view bare;  // without blanks or line end on either side
  bool indented = false;
};

// The line that starts at pos; pos moves past it. False at the end.
bool NextLine(std::string_view text, size_t& pos, PastedLine& out) {
  if (pos >= text.size()) return false;
  const size_t nl = text.find('\n', pos);
  const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
  out.line = text.substr(pos, next - pos);
  pos = next;
  out.indented = !out.line.empty() && IsBlank(out.line.front());
  while (!out.line.empty() && IsBlank(out.line.front())) out.line.remove_prefix(1);
  out.bare = out.line;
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
  std::optional<std::string_view> type;
  size_t pos = 0;
  PastedLine l;
  while (NextLine(text, pos, l)) {
    if (!type) {
      if (!(type = BeginType(l.bare))) continue;
      out.reserve(text.size() - (pos - l.line.size()));
    } else if (l.bare.starts_with(kEndPrefix)) {
      out += kEndPrefix;
      out += *type;
      out += kDashes;
      break;
    } else if (l.bare.starts_with('=') && l.bare.size() != 5) {
      out += ' ';
    }
    out += l.line;
  }
  return out;
}

// Whether Normalize would hand the shared reader anything but the text
// itself: most blocks are read as they were written, and copying a large
// block just to find it unchanged costs as much as decoding it.
bool NeedsNormalizing(std::string_view text) {
  std::optional<std::string_view> type;
  size_t pos = 0;
  PastedLine l;
  while (NextLine(text, pos, l)) {
    if (!type) {
      type = BeginType(l.bare);
      if (type && l.indented) return true;
      continue;
    }
    if (l.indented) return true;
    if (l.bare.starts_with(kEndPrefix)) {
      return l.bare.size() != kEndPrefix.size() + type->size() + kDashes.size() ||
             l.bare.substr(kEndPrefix.size(), type->size()) != *type || !l.bare.ends_with(kDashes);
    }
    if (l.bare.starts_with('=') && l.bare.size() != 5) return true;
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
  using ktlpgp::internal::ArmorFault;
  ArmorFault fault = ArmorFault::None;
  auto failure = [&fault] {
    if (fault == ArmorFault::NoBlock) return ktl::Error("armor: no armored block found");
    if (fault == ArmorFault::BadChecksum) return ktl::Error("armor: checksum mismatch");
    return ktl::Error("armor: invalid armored data");
  };
  auto frame = ktlpgp::internal::FindArmor(block, &fault);
  if (frame.err) return failure();
  std::string binary(base::codec::Base64DecodedMaxSize(frame.value.Body.size()), '\0');
  auto written = ktlpgp::internal::DecodeArmorBody(frame.value, reinterpret_cast<uint8_t*>(binary.data()), &fault);
  if (written.err) return failure();
  binary.resize(written.value);
  return binary;
}

}  // namespace ktl_encryption::internal
