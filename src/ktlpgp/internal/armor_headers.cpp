#include "ktlpgp/internal/armor_headers.h"

#include <botan/base64.h>
#include <botan/exceptn.h>
#include <botan/hash.h>

#include <mutex>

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

std::string RightTrim(const std::string& s) {
  size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r')) --end;
  return s.substr(0, end);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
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
  std::vector<std::string> lines = SplitLines(text);

  size_t i = 0;
  ArmorBlock block;
  for (; i < lines.size(); ++i) {
    std::string line = RightTrim(lines[i]);
    if (StartsWith(line, kBegin) && line.size() > kBegin.size() + kDashes.size() &&
        line.compare(line.size() - kDashes.size(), kDashes.size(), kDashes) == 0) {
      block.Type = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
      break;
    }
  }
  if (i >= lines.size()) return ktl::Error("openpgp: armor: no armored data found");
  ++i;

  // Headers run up to the first empty line. A line without the "name: value"
  // shape means the empty line is missing and the body has begun.
  for (; i < lines.size(); ++i) {
    std::string line = RightTrim(lines[i]);
    if (line.empty()) {
      ++i;
      break;
    }
    size_t colon = line.find(": ");
    if (colon == std::string::npos || colon == 0) break;
    block.Headers[line.substr(0, colon)] = line.substr(colon + 2);
  }

  std::string body;
  std::string checksum;
  bool ended = false;
  const std::string endLine = kEnd + block.Type + kDashes;
  for (; i < lines.size(); ++i) {
    std::string line = RightTrim(lines[i]);
    if (StartsWith(line, kDashes)) {
      if (line != endLine) return ktl::Error("openpgp: armor: invalid end of armored data");
      ended = true;
      break;
    }
    if (!line.empty() && line[0] == '=') {
      if (!checksum.empty()) return ktl::Error("openpgp: armor: invalid data");
      checksum = line.substr(1);
      continue;
    }
    if (!checksum.empty()) return ktl::Error("openpgp: armor: data after checksum");
    body += line;
  }
  if (!ended) return ktl::Error("openpgp: armor: missing end of armored data");

  try {
    Botan::secure_vector<uint8_t> decoded = Botan::base64_decode(body, true);
    block.Body.assign(decoded.begin(), decoded.end());
    Botan::secure_scrub_memory(decoded.data(), decoded.size());
  } catch (const std::exception&) {
    return ktl::Error("openpgp: armor: invalid Base64 data");
  }
  if (!checksum.empty()) {
    std::vector<uint8_t> expected;
    try {
      Botan::secure_vector<uint8_t> c = Botan::base64_decode(checksum, true);
      expected.assign(c.begin(), c.end());
    } catch (const std::exception&) {
      return ktl::Error("openpgp: armor: invalid checksum");
    }
    auto crc = Botan::HashFunction::create_or_throw("CRC24");
    crc->update(block.Body.data(), block.Body.size());
    Botan::secure_vector<uint8_t> actual = crc->final();
    if (expected.size() != 3 || !std::equal(expected.begin(), expected.end(), actual.begin())) {
      return ktl::Error("openpgp: armor: checksum mismatch");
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
