#include "ktlpgp/internal/armor_headers.h"

#include <botan/hash.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "base/codec.h"

namespace ktlpgp::internal {

namespace {

std::mutex& CommentMutex() {
  static std::mutex m;
  return m;
}

std::string& CommentValue() {
  static std::string value = kDefaultArmorComment;
  return value;
}

}  // namespace

std::map<std::string, std::string> ArmorHeaders() {
  std::lock_guard<std::mutex> lock(CommentMutex());
  return {{"Version", kArmorVersion}, {"Comment", CommentValue()}};
}

void SetArmorComment(const std::string& comment) {
  std::lock_guard<std::mutex> lock(CommentMutex());
  CommentValue() = comment;
}

ktl::Result<ArmorBlock> Unarmor(const std::string& text) {
  static const std::string kBegin = "-----BEGIN ";
  static const std::string kEnd = "-----END ";
  static const std::string kDashes = "-----";

  // Walks the text line by line without copying the body lines.
  size_t pos = 0;
  auto nextLine = [&text, &pos](std::string_view& line) {
    if (pos >= text.size()) return false;
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    line = std::string_view(text).substr(pos, end - pos);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    return true;
  };

  ArmorBlock block;
  std::string_view line;
  bool begun = false;
  while (nextLine(line)) {
    if (line.size() > kBegin.size() + kDashes.size() && line.substr(0, kBegin.size()) == kBegin &&
        line.substr(line.size() - kDashes.size()) == kDashes) {
      block.Type = std::string(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
      begun = true;
      break;
    }
  }
  if (!begun) return ktl::Error(kErrNoArmoredData);

  // Headers run up to the first empty line. A line without the "name: value"
  // shape means the empty line is missing and the body has begun.
  size_t bodyStart = pos;
  while (true) {
    size_t lineStart = pos;
    if (!nextLine(line)) {
      bodyStart = pos;
      break;
    }
    if (line.empty()) {
      bodyStart = pos;
      break;
    }
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) {
      bodyStart = lineStart;
      pos = lineStart;
      break;
    }
    block.Headers[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 2));
  }

  std::string_view checksum;
  size_t bodyEnd = std::string::npos;
  bool ended = false;
  const std::string endLine = kEnd + block.Type + kDashes;
  while (true) {
    size_t lineStart = pos;
    if (!nextLine(line)) break;
    if (line.substr(0, kDashes.size()) == kDashes) {
      if (line != endLine) return ktl::Error("openpgp: armor: invalid end of armored data");
      if (bodyEnd == std::string::npos) bodyEnd = lineStart;
      ended = true;
      break;
    }
    if (!line.empty() && line[0] == '=') {
      if (bodyEnd != std::string::npos) return ktl::Error("openpgp: armor: invalid data");
      bodyEnd = lineStart;
      checksum = line.substr(1);
      continue;
    }
    if (bodyEnd != std::string::npos && !line.empty()) return ktl::Error("openpgp: armor: data after checksum");
  }
  if (!ended) return ktl::Error("openpgp: armor: missing end of armored data");

  const std::string_view body = std::string_view(text).substr(bodyStart, bodyEnd - bodyStart);
  block.Body.resize(base::codec::Base64DecodedMaxSize(body.size()));
  auto decoded = base::codec::Base64DecodeTo(body, block.Body.data(), base::codec::kLenient);
  if (!decoded.ok) return ktl::Error("openpgp: armor: invalid Base64 data");
  block.Body.resize(decoded.written);
  if (!checksum.empty()) {
    auto decodedSum = base::codec::Base64Decode(checksum, base::codec::kLenient);
    if (!decodedSum) return ktl::Error("openpgp: armor: invalid checksum");
    const std::string& expected = *decodedSum;
    auto crc = Botan::HashFunction::create_or_throw("CRC24");
    crc->update(block.Body.data(), block.Body.size());
    Botan::secure_vector<uint8_t> actual = crc->final();
    if (expected.size() != 3 || !std::equal(expected.begin(), expected.end(), actual.begin(),
                                            [](char e, uint8_t a) { return static_cast<uint8_t>(e) == a; })) {
      return ktl::Error(kErrArmorChecksumMismatch);
    }
  }
  return block;
}

std::string TrimNewlines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t pending = 0;  // blanks seen but not yet written
  size_t pendingStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t') {
      if (pending == 0) pendingStart = i;
      ++pending;
      continue;
    }
    if (c != '\n' && pending > 0) out.append(text, pendingStart, pending);
    pending = 0;
    out.push_back(c);
  }
  return out;
}

}  // namespace ktlpgp::internal
