#pragma once
// Where a rendered MIME entity goes: it is rendered once into a counting sink
// to learn its size, then again into a string reserved to that size, so a
// large entity is neither copied nor grown.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/codec.h"

namespace base {

// A CR, LF or NUL in a header value would end the header early.
inline bool BreaksHeader(char c) { return c == '\r' || c == '\n' || c == '\0'; }

class Sink {
 public:
  // Base64 lines: 57 bytes give 76 characters.
  static constexpr size_t kLineBytes = 57;
  static constexpr size_t kLineChars = 76;

  // With no string the sink only counts.
  explicit Sink(std::string* out) : out_(out) {}

  Sink& operator<<(std::string_view s) {
    n_ += s.size();
    if (out_) out_->append(s);
    return *this;
  }
  // A header value written unencoded: CR, LF and NUL dropped, since one of
  // them would end the header early and let the rest pose as headers.
  Sink& Clean(std::string_view s) {
    for (char c : s) {
      if (!BreaksHeader(c)) Put(c);
    }
    return *this;
  }
  // The inside of a quoted string: '"' and '\' escaped, CR, LF and NUL dropped.
  Sink& Quoted(std::string_view s) {
    for (char c : s) {
      if (BreaksHeader(c)) continue;
      if (c == '"' || c == '\\') Put('\\');
      Put(c);
    }
    return *this;
  }
  // Base64 with a CRLF after every 76th character (also after the last line
  // when it is full), encoded a line at a time.
  Sink& Base64Lines(std::string_view data) {
    const size_t encoded = codec::Base64EncodedSize(data.size());
    n_ += encoded + encoded / kLineChars * 2;
    if (!out_) return *this;
    char line[kLineChars + 2];
    for (size_t at = 0; at < data.size(); at += kLineBytes) {
      const size_t take = std::min(kLineBytes, data.size() - at);
      size_t written = codec::Base64EncodeTo(reinterpret_cast<const uint8_t*>(data.data() + at), take, line);
      if (written == kLineChars) {
        line[written++] = '\r';
        line[written++] = '\n';
      }
      out_->append(line, written);
    }
    return *this;
  }
  size_t size() const { return n_; }
  // Counts `n` bytes without writing them: only for a counting sink.
  void Skip(size_t n) { n_ += n; }

 private:
  void Put(char c) {
    ++n_;
    if (out_) out_->push_back(c);
  }
  std::string* out_;
  size_t n_ = 0;
};

// Renders twice: once to learn the size, once into a buffer reserved to it.
template <typename Render>
std::string RenderOnce(const Render& render) {
  Sink counter(nullptr);
  render(counter);
  std::string out;
  out.reserve(counter.size());
  Sink writer(&out);
  render(writer);
  return out;
}

}  // namespace base
