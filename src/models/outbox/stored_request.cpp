/*
 * Reads a request file in one pass and keeps its structure and short strings in memory; a long
 * string already in the JSON writer's own form becomes a marker and a byte range of the open file.
 * Open comes first, then a single Parse, which wipes the text it reads. Text turns a marker back
 * into its string, and SetBody cuts the edited record into memory and file segments that ReadAt
 * serves by offset. They share the descriptor, the token and the range list, where a marker's
 * number is its index.
 */
#include "models/outbox/stored_request.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "ktl_api_sdk/json_mapping.h"
#include "lib/helpers.h"
#include "models/outbox/outbox_files.h"

namespace models::outbox {
namespace {

namespace sdkjson = ktl_api_sdk::json;

// explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
// again.
void Wipe(std::string& text) {
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
  text.shrink_to_fit();
}

bool LowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

int HexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Whether `\uXXXX` is the escape the JSON writer itself makes: only for a
// control character without a short form, in lower-case hex.
bool WriterEscape(const char hex[4]) {
  if (hex[0] != '0' || hex[1] != '0' || (hex[2] != '0' && hex[2] != '1') || !LowerHex(hex[3])) return false;
  const int value = (hex[2] - '0') * 16 + HexValue(hex[3]);
  return value != 0x08 && value != 0x09 && value != 0x0a && value != 0x0c && value != 0x0d;
}

bool AnyHex(char c) { return LowerHex(c) || (c >= 'A' && c <= 'F'); }

}  // namespace

StoredRequest::~StoredRequest() {
  Wipe(small_);
  Wipe(body_);
}

std::optional<size_t> StoredRequest::MarkerIndex(const std::string& digits) const {
  // Nine digits at most, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  size_t index = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<size_t>(c - '0');
  }
  if (index >= ranges_.size()) return std::nullopt;
  return index;
}

std::string StoredRequest::Marker(size_t index) const { return token_ + std::to_string(index) + "@@"; }

ktl::Error StoredRequest::ReadRange(const Range& range, std::string& out) const {
  out.resize(static_cast<size_t>(range.length));
  size_t got = 0;
  while (got < out.size()) {
    // Reads at an explicit offset, so the shared file position plays no part. A short read goes
    // round again for the rest; reaching the end of the file inside a range is an error.
    const ssize_t n = ::pread(fd_.get(), out.data() + got, out.size() - got, static_cast<off_t>(range.offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ktl::Error(ktl::ErrorKind::Other, "request file changed while it was read");
    got += static_cast<size_t>(n);
  }
  return {};
}

ktl::Error StoredRequest::Open(const std::string& root, const std::string& path) {
  auto opened = OpenInside(root, path);
  if (opened.err) return opened.err;
  fd_ = std::move(opened.value.fd);
  size_ = opened.value.size;
  // A new id for each opened file keeps text in the message from passing for a marker.
  token_ = "@@stored-text-" + lib::NewXid() + "-";

  // One pass over the file: everything but the large texts is copied;
  // strings are told apart from the structure by their quotes and escapes.
  // A string whose escapes are not the ones the JSON writer makes stays in
  // the copy (the parser then reads it as before); one that is not valid
  // JSON makes the whole file unreadable, as the parser would.
  enum class State { Outside, InString, Escape, Unicode };
  State state = State::Outside;
  std::string text;          // the current string while it is short
  uint64_t textStart = 0;    // its opening quote
  uint64_t textLength = 0;   // with its quotes so far
  bool canonical = true;
  char hex[4] = {0, 0, 0, 0};
  int hexCount = 0;

  auto endString = [&]() -> ktl::Error {
    state = State::Outside;
    // The length includes both quotes: 4096 bytes still go into the copy, 4097 do not.
    if (textLength <= kLargeTextBytes) {
      small_ += text;
      Wipe(text);
      return {};
    }
    const Range range{textStart, textLength};
    if (canonical) {
      // The marker takes the index its range is about to get, so it must be written before the
      // push.
      small_ += '"' + Marker(ranges_.size()) + '"';
      ranges_.push_back(range);
      return {};
    }
    // The collected text was wiped once it passed the limit, so the string is read again from the
    // file.
    std::string whole;
    if (auto err = ReadRange(range, whole)) return err;
    small_ += whole;
    Wipe(whole);
    return {};
  };

  char buf[65536];
  uint64_t at = 0;
  while (at < size_) {
    // Never asks beyond the size taken at opening, so bytes appended later are ignored. The state
    // lives outside this loop, which lets a string or an escape run across two buffers.
    const ssize_t n = ::pread(fd_.get(), buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, size_ - at)),
                              static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ktl::Error(ktl::ErrorKind::Other, path + ": " + std::strerror(errno));
    if (n == 0) break;  // shorter than it was: what is there is read
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      const auto u = static_cast<unsigned char>(c);
      if (state == State::Outside) {
        if (c == '"') {
          state = State::InString;
          text.assign(1, c);
          textStart = at + static_cast<uint64_t>(i);
          textLength = 1;
          canonical = true;
        } else {
          small_.push_back(c);
        }
        continue;
      }
      // Counted before the switch, so the closing quote is included when endString compares the
      // length.
      ++textLength;
      if (textLength <= kLargeTextBytes) {
        text.push_back(c);
      } else if (!text.empty()) {
        Wipe(text);
      }
      switch (state) {
        case State::InString:
          if (c == '\\') {
            state = State::Escape;
          } else if (c == '"') {
            if (auto err = endString()) return err;
          } else if (u < 0x20) {
            broken_ = true;
          } else if (u >= 0x7f) {
            // DEL and bytes above ASCII leave the string to the parser, which checks the UTF-8
            // that this scan does not.
            canonical = false;
          }
          break;
        case State::Escape:
          state = State::InString;
          if (c == 'u') {
            state = State::Unicode;
            hexCount = 0;
          } else if (c == '/') {
            // \/ is valid JSON, but the writer puts a plain slash; streamed from the file, the
            // text would differ from a fresh encoding.
            canonical = false;
          } else if (!std::strchr("\"\\nrtbf", c) || c == 0) {
            broken_ = true;
          }
          break;
        case State::Unicode:
          hex[hexCount++] = c;
          if (!AnyHex(c)) broken_ = true;
          if (hexCount == 4) {
            state = State::InString;
            if (!WriterEscape(hex)) canonical = false;
          }
          break;
        case State::Outside:
          break;
      }
    }
    at += static_cast<uint64_t>(n);
  }
  if (state != State::Outside) {
    broken_ = true;
    Wipe(text);
  }
  return {};
}

ktl::Result<nlohmann::json> StoredRequest::Parse() {
  if (broken_) {
    Wipe(small_);
    return ktl::Error(ktl::ErrorKind::BadInput, "request file is not a JSON object");
  }
  // Both limits are tested on the raw text, before the parser builds anything from it.
  if (!sdkjson::NestingWithin(small_, sdkjson::kMaxNesting) || !sdkjson::ValuesWithin(small_, sdkjson::kMaxValues)) {
    Wipe(small_);
    return ktl::Error(ktl::ErrorKind::BadInput, "request file nests too deep or holds too many values");
  }
  nlohmann::json j = nlohmann::json::parse(small_, nullptr, /*allow_exceptions=*/false);
  Wipe(small_);
  if (j.is_discarded() || !j.is_object())
    return ktl::Error(ktl::ErrorKind::BadInput, "request file is not a JSON object");
  return j;
}

ktl::Result<std::string> StoredRequest::Text(const std::string& value) const {
  // The size test demands at least one character between token and "@@". Whatever is not a marker
  // of this file comes back unchanged.
  if (value.size() <= token_.size() + 2 || value.compare(0, token_.size(), token_) != 0 ||
      value.compare(value.size() - 2, 2, "@@") != 0)
    return value;
  const std::optional<size_t> index = MarkerIndex(value.substr(token_.size(), value.size() - token_.size() - 2));
  if (!index) return value;
  std::string token;
  if (auto err = ReadRange(ranges_[*index], token)) return err;
  // The range holds both quotes, so it is a complete JSON string and parsing it undoes the
  // escapes.
  nlohmann::json j = nlohmann::json::parse(token, nullptr, /*allow_exceptions=*/false);
  Wipe(token);
  if (!j.is_string()) return ktl::Error(ktl::ErrorKind::BadInput, "request file changed while it was read");
  return j.get<std::string>();
}

ktl::Error StoredRequest::SetBody(std::string encoded) {
  Wipe(body_);
  body_ = std::move(encoded);
  segments_.clear();
  starts_.clear();
  // The quotes are part of the search because the file's range brings its own. For {"a":"marker"}
  // with a 5000-byte range, the segments are the 5 bytes {"a": then the range, then }, with starts
  // 0, 5 and 5005 and a total of 5006.
  const std::string opening = "\"" + token_;
  uint64_t total = 0;
  auto add = [&](Segment s) {
    // Empty segments are left out, so the starts rise strictly and each offset belongs to exactly
    // one segment.
    if (s.length == 0) return;
    starts_.push_back(total);
    total += s.length;
    segments_.push_back(s);
  };
  size_t last = 0;  // the body's text is taken up to here
  size_t from = 0;  // the next marker is looked for from here
  for (size_t found = body_.find(opening); found != std::string::npos; found = body_.find(opening, from)) {
    const size_t digitsAt = found + opening.size();
    const size_t close = body_.find("@@\"", digitsAt);
    if (close == std::string::npos) break;
    from = close + 3;
    const std::optional<size_t> index = MarkerIndex(body_.substr(digitsAt, close - digitsAt));
    if (!index) continue;  // not one of ours: it stays text
    Segment literal;
    literal.textAt = last;
    literal.length = found - last;
    add(literal);
    Segment file;
    file.fromFile = true;
    file.range = ranges_[*index];
    file.length = file.range.length;
    add(file);
    last = from;
  }
  Segment tail;
  tail.textAt = last;
  tail.length = body_.size() - last;
  add(tail);
  source_.Size = total;
  // Captures this object, so the source may be used only while it lives.
  source_.ReadAt = [this](uint64_t offset, char* out, size_t len) { return ReadAt(offset, out, len); };
  return {};
}

long StoredRequest::ReadAt(uint64_t offset, char* out, size_t len) const {
  if (offset >= source_.Size || segments_.empty()) return 0;
  // Finds the first start beyond the offset and steps back one: with starts 0, 5 and 5005, offset
  // 7 falls in segment 1 at byte 2. The first start is 0, so there is always one to step back to.
  // A call stops at its segment's end and may return less than asked; 0 means the end of the body,
  // -1 a failed read.
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  const size_t index = static_cast<size_t>(it - starts_.begin()) - 1;
  const Segment& s = segments_[index];
  const uint64_t within = offset - starts_[index];
  const size_t take = static_cast<size_t>(std::min<uint64_t>(len, s.length - within));
  if (!s.fromFile) {
    std::memcpy(out, body_.data() + s.textAt + within, take);
    return static_cast<long>(take);
  }
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), out, take, static_cast<off_t>(s.range.offset + within));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    return static_cast<long>(n);
  }
}

}  // namespace models::outbox
