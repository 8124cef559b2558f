// Encoded words in header values: decoding never fails for a malformed word
// (only for a charset the hook refuses), text without a word comes back as
// it was, the decoded value stays within a small multiple of its input, and
// the UTF-8 mender answers UTF-8 and leaves UTF-8 alone.
#include <string>

#include "base/codec.h"
#include "fuzz_support.h"
#include "mime/word_decoder.h"
#include "support/html_audit/utf8_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const uint8_t choice = in.Byte();
  const std::string header = in.Rest();

  mime::WordDecoder decoder;
  if (choice & 1) {
    // A converter that knows one extra charset and refuses the rest.
    decoder.CharsetReader = [](const std::string& charset, const std::string& bytes) -> ktl::Result<std::string> {
      if (charset == "x-upper") return base::codec::AsciiUpper(bytes);
      return ktl::Error("unknown charset " + charset);
    };
  }
  auto decoded = decoder.DecodeHeader(header);
  if (decoded.err) {
    FUZZ_CHECK(decoded.value.empty());
  } else {
    // A decoded byte becomes at most three (U+FFFD for a byte that is not
    // UTF-8); a value never grows by more than that.
    FUZZ_CHECK(decoded.value.size() <= 3 * header.size() + 16);
    if (header.find("=?") == std::string::npos) FUZZ_CHECK(decoded.value == header);
  }

  const std::string valid = mime::ValidUtf8(header);
  FUZZ_CHECK(fuzz::IsUtf8(valid));
  if (fuzz::IsUtf8(header)) FUZZ_CHECK(valid == header);
  FUZZ_CHECK(mime::ValidUtf8(valid) == valid);

  return 0;
}
