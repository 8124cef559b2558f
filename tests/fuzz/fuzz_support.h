#pragma once
// What every fuzz target shares: a check that stops the run loudly (a
// failed invariant must be a crash the fuzzer saves, whatever NDEBUG says),
// and a reader that cuts one input into the pieces a target needs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond);   \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace fuzz {

// The input as text.
inline std::string Text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Reads an input front to back: a few bytes of choices, then pieces cut at
// a separator line, then the rest. Running out answers zeros and empty text,
// so every input is usable.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : text_(reinterpret_cast<const char*>(data), size) {}
  uint8_t Byte() {
    if (text_.empty()) return 0;
    const auto b = static_cast<uint8_t>(text_.front());
    text_.remove_prefix(1);
    return b;
  }
  // Text up to the next "\n" (not included), or all that is left.
  std::string Line() {
    const size_t end = text_.find('\n');
    std::string line(text_.substr(0, end));
    text_.remove_prefix(end == std::string_view::npos ? text_.size() : end + 1);
    return line;
  }
  std::string Rest() {
    std::string rest(text_);
    text_ = {};
    return rest;
  }
  bool empty() const { return text_.empty(); }

 private:
  std::string_view text_;
};

// A file of the source tree (keys the targets use), read whole; aborts when
// it is missing, which is a broken checkout rather than a finding.
std::string SourceFile(const std::string& relative);

}  // namespace fuzz
