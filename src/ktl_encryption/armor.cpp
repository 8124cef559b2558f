// RFC 4880 ASCII armor: Base64 body in 64-character lines and a CRC-24 line.
#include <botan/base64.h>
#include <botan/hash.h>

#include <string_view>
#include <vector>

#include "ktl_encryption/internal.h"

namespace ktl_encryption::internal {
namespace {

constexpr size_t kLineLength = 64;
const char* const kBeginPrefix = "-----BEGIN ";
const char* const kEndPrefix = "-----END ";
const char* const kDashes = "-----";

std::string Crc24(const std::string& data) {
  auto crc = Botan::HashFunction::create_or_throw("CRC24");
  crc->update(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  auto digest = crc->final();
  return std::string(digest.begin(), digest.end());
}

std::string Base64(const std::string& data) {
  return Botan::base64_encode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool IsHeaderLine(std::string_view line) {
  size_t colon = line.find(": ");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : line.substr(0, colon)) {
    if (c == ' ' || c == '\t') return false;
  }
  return true;
}

}  // namespace

std::string ArmorWithType(const std::string& binary, const std::string& type) {
  std::string out;
  const std::string body = Base64(binary);
  out.reserve(body.size() + body.size() / kLineLength + 2 * type.size() + 48);
  out += kBeginPrefix;
  out += type;
  out += kDashes;
  out += "\n\n";
  for (size_t i = 0; i < body.size(); i += kLineLength) {
    out.append(body, i, kLineLength);
    out += '\n';
  }
  out += '=';
  out += Base64(Crc24(binary));
  out += '\n';
  out += kEndPrefix;
  out += type;
  out += kDashes;
  return out;
}

ktl::Result<std::string> Unarmor(const std::string& text) {
  const auto lines = SplitLines(text);
  size_t i = 0;
  for (; i < lines.size(); ++i) {
    std::string_view line = TrimBlanks(lines[i]);
    if (StartsWith(line, kBeginPrefix) && EndsWith(line, kDashes) &&
        line.size() > std::string_view(kBeginPrefix).size() + std::string_view(kDashes).size()) {
      break;
    }
  }
  if (i == lines.size()) return ktl::Error("armor: no armored block found");
  ++i;

  // Header lines up to the empty line. A block written without the empty line
  // (no headers) starts its body directly.
  for (; i < lines.size(); ++i) {
    std::string_view line = TrimBlanks(lines[i]);
    if (line.empty()) {
      ++i;
      break;
    }
    if (!IsHeaderLine(line)) break;
  }

  std::string body;
  std::string checksum;
  bool ended = false;
  for (; i < lines.size(); ++i) {
    std::string_view line = TrimBlanks(lines[i]);
    if (StartsWith(line, kEndPrefix)) {
      ended = true;
      break;
    }
    if (line.size() == 5 && line[0] == '=') {
      checksum = std::string(line.substr(1));
      continue;
    }
    if (!checksum.empty() && !line.empty()) return ktl::Error("armor: invalid armored data");
    body += line;
  }
  if (!ended) return ktl::Error("armor: invalid armored data");

  std::string decoded;
  try {
    auto bytes = Botan::base64_decode(body, false);
    decoded.assign(bytes.begin(), bytes.end());
  } catch (const std::exception&) {
    return ktl::Error("armor: invalid armored data");
  }
  if (!checksum.empty()) {
    std::string expected;
    try {
      auto bytes = Botan::base64_decode(checksum, false);
      expected.assign(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
      return ktl::Error("armor: invalid armored data");
    }
    if (expected != Crc24(decoded)) return ktl::Error("armor: checksum mismatch");
  }
  return decoded;
}

}  // namespace ktl_encryption::internal
