/*
 * Finds an armored block in a text, decodes it and checks its checksum, and supplies the headers
 * for blocks being written. Reading has two stages: FindArmor locates the parts without copying
 * the body, then DecodeArmorBody decodes them into a buffer of the caller's; Unarmor joins the two
 * for callers that want an owned block. The comment header is the one piece of shared state and is
 * guarded by a mutex.
 */
#include "ktlpgp/internal/armor_headers.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "base/codec.h"
#include "ktlpgp/internal/crc24.h"

namespace ktlpgp::internal {

namespace {

std::mutex& CommentMutex() {
  static std::mutex m;
  return m;
}

// Hands out a reference to the shared string, so the caller must hold CommentMutex for as long as
// it uses it.
std::string& CommentValue() {
  static std::string value = kDefaultArmorComment;
  return value;
}

// Answers err, telling why through fault when the caller asked.
ktl::Error Fail(ArmorFault* fault, ArmorFault why, const char* err) {
  if (fault) *fault = why;
  return ktl::Error(err);
}

}  // namespace

// The comment is copied into the map while the lock is still held, so a later SetArmorComment does
// not affect a map already returned.
std::map<std::string, std::string> ArmorHeaders() {
  std::lock_guard<std::mutex> lock(CommentMutex());
  return {{"Version", kArmorVersion}, {"Comment", CommentValue()}};
}

void SetArmorComment(const std::string& comment) {
  std::lock_guard<std::mutex> lock(CommentMutex());
  CommentValue() = comment;
}

// Body and Checksum of the frame are views into text, which must outlive the frame. fault is
// written on failure only, so a caller that reads it after success has to initialise it.
ktl::Result<ArmorFrame> FindArmor(std::string_view text, ArmorFault* fault) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "-----END ";
  static constexpr std::string_view kDashes = "-----";

  // Walks the text line by line without copying the body lines.
  size_t pos = 0;
  // Drops trailing blanks and the CR, so LF and CRLF texts read alike. A last line without LF is
  // still delivered; the call after it answers false.
  auto nextLine = [&text, &pos](std::string_view& line) {
    if (pos >= text.size()) return false;
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    line = text.substr(pos, end - pos);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    return true;
  };

  ArmorFrame frame;
  std::string_view line;
  bool begun = false;
  while (nextLine(line)) {
    if (line.size() > kBegin.size() + kDashes.size() && line.starts_with(kBegin) && line.ends_with(kDashes)) {
      // In "-----BEGIN PGP MESSAGE-----" 11 of the 27 characters are the prefix and 5 the closing
      // dashes, leaving the 11 of "PGP MESSAGE". The length test above demands at least one
      // character of type.
      frame.Type = std::string(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
      begun = true;
      break;
    }
  }
  if (!begun) return Fail(fault, ArmorFault::NoBlock, "openpgp: armor: no armored data found");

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
      // Steps back so that the body loop reads this line again as its first.
      pos = lineStart;
      break;
    }
    // Blocks carry a handful of headers; the text is the sender's, so only
    // so many are kept (the others are read past like the rest).
    std::string name(line.substr(0, colon));
    // For a repeated name the last value wins, even once the limit on headers is reached.
    auto known = frame.Headers.find(name);
    if (known != frame.Headers.end()) {
      known->second = std::string(line.substr(colon + 2));
    } else if (frame.Headers.size() < kMaxArmorHeaders) {
      frame.Headers.emplace(std::move(name), std::string(line.substr(colon + 2)));
    }
  }

  size_t bodyEnd = std::string_view::npos;
  bool ended = false;
  const std::string endLine = std::string(kEnd) + frame.Type + std::string(kDashes);
  while (true) {
    size_t lineStart = pos;
    if (!nextLine(line)) break;
    if (line.starts_with(kDashes)) {
      if (line != endLine) return Fail(fault, ArmorFault::Damaged, "openpgp: armor: invalid end of armored data");
      // Without a checksum line the body runs up to the end line; otherwise it already ended at
      // the checksum.
      if (bodyEnd == std::string_view::npos) bodyEnd = lineStart;
      ended = true;
      break;
    }
    if (!line.empty() && line[0] == '=') {
      if (bodyEnd != std::string_view::npos) return Fail(fault, ArmorFault::Damaged, "openpgp: armor: invalid data");
      bodyEnd = lineStart;
      frame.Checksum = line.substr(1);
      continue;
    }
    if (bodyEnd != std::string_view::npos && !line.empty()) return Fail(fault, ArmorFault::Damaged, "openpgp: armor: data after checksum");
  }
  if (!ended) return Fail(fault, ArmorFault::Damaged, "openpgp: armor: missing end of armored data");
  // ended is set only after bodyEnd, so bodyEnd is a real position here. The view still contains
  // the line breaks, which the decoder has to pass over.
  frame.Body = text.substr(bodyStart, bodyEnd - bodyStart);
  return frame;
}

// out may already hold decoded bytes when an error is returned, since the checksum is compared
// last; they must not be used then.
ktl::Result<size_t> DecodeArmorBody(const ArmorFrame& frame, uint8_t* out, ArmorFault* fault) {
  // Decoded a few kilobytes at a time, each piece checksummed while it is in
  // cache.
  constexpr size_t kPiece = 64 * 66;
  base::codec::Base64Decoder decoder(base::codec::kLenient);
  Crc24 crc;
  size_t written = 0;
  // A body of 10000 characters is taken as 4224, 4224 and 1552. One decoder serves all pieces,
  // because a cut can fall inside a group of four characters.
  for (size_t at = 0; at < frame.Body.size(); at += kPiece) {
    auto piece = decoder.Update(frame.Body.substr(at, kPiece), out + written);
    if (!piece.ok) return Fail(fault, ArmorFault::Damaged, "openpgp: armor: invalid Base64 data");
    crc.Update({out + written, piece.written});
    written += piece.written;
  }
  auto last = decoder.Finish(out + written);
  if (!last.ok) return Fail(fault, ArmorFault::Damaged, "openpgp: armor: invalid Base64 data");
  crc.Update({out + written, last.written});
  written += last.written;
  if (!frame.Checksum.empty()) {
    auto expected = base::codec::Base64Decode(frame.Checksum, base::codec::kLenient);
    if (!expected) return Fail(fault, ArmorFault::Damaged, "openpgp: armor: invalid checksum");
    uint8_t actual[3];
    crc.Final(actual);
    // The size is tested first, so the comparison cannot read past a shorter checksum.
    if (expected->size() != 3 || !std::equal(actual, actual + 3, reinterpret_cast<const uint8_t*>(expected->data()))) {
      return Fail(fault, ArmorFault::BadChecksum, "openpgp: armor: checksum mismatch");
    }
  }
  return written;
}

ktl::Result<ArmorBlock> Unarmor(std::string_view text) {
  auto frame = FindArmor(text);
  if (frame.err) return frame.err;
  ArmorBlock block;
  block.Type = std::move(frame.value.Type);
  block.Headers = std::move(frame.value.Headers);
  block.Body.resize(base::codec::Base64DecodedMaxSize(frame.value.Body.size()));
  auto written = DecodeArmorBody(frame.value, block.Body.data());
  if (written.err) return written.err;
  // The buffer was sized for the largest possible result; this cuts it to the bytes really
  // written.
  block.Body.resize(written.value);
  return block;
}

// Holds back each run of blanks until the next character shows whether it ends the line: "a \t\nb
// c " becomes "a\nb  c". A run at the end of the text is never written, and a CR counts as an
// ordinary character.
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
