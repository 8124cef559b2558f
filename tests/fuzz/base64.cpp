// The Base64 codec under every decoding the program uses (strict, lenient,
// the URL-safe and unpadded forms): a text decodes the same whole or cut in
// pieces, a strict decoding has one spelling per value, and what the encoder
// writes decodes back to the bytes it was given.
#include <string>
#include <vector>

#include "base/codec.h"
#include "fuzz_support.h"

using namespace base::codec;

namespace {

Base64Decoding Choose(uint8_t b) {
  Base64Decoding how;
  how.alphabet = (b & 1) ? Alphabet::UrlSafe : Alphabet::Standard;
  how.padding = static_cast<Padding>((b >> 1) % 3);
  how.skip = static_cast<Skip>((b >> 3) % 3);
  how.strictBits = (b & 0x20) == 0;
  if (b & 0x40) how = (b & 0x80) ? kLenient : kStrict;
  return how;
}

std::string Decoded(const std::vector<uint8_t>& out, size_t n) { return std::string(out.begin(), out.begin() + n); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const Base64Decoding how = Choose(in.Byte());
  const uint8_t cuts = in.Byte();
  const std::string text = in.Rest();

  // Whole.
  std::vector<uint8_t> whole(Base64DecodedMaxSize(text.size()));
  const Base64DecodeStatus one = Base64DecodeTo(text, whole.data(), how);
  FUZZ_CHECK(one.written <= whole.size());

  // The same text in pieces, cut where the choice byte says.
  Base64Decoder decoder(how);
  std::vector<uint8_t> pieces(Base64DecodedMaxSize(text.size()) + 3);
  size_t written = 0, at = 0;
  Base64DecodeStatus status;
  const size_t step = 1 + cuts % 7;
  while (at < text.size() && status.ok) {
    const size_t n = std::min(step + (at % 3), text.size() - at);
    status = decoder.Update(std::string_view(text).substr(at, n), pieces.data() + written);
    written += status.written;
    at += n;
  }
  if (status.ok) {
    status = decoder.Finish(pieces.data() + written);
    written += status.written;
  } else {
    // Once refused, the decoder refuses whatever follows and writes nothing.
    uint8_t spare[8];
    const Base64DecodeStatus after = decoder.Update("QUJD", spare);
    FUZZ_CHECK(!after.ok && after.written == 0);
  }
  FUZZ_CHECK(status.ok == one.ok);
  if (one.ok) {
    FUZZ_CHECK(Decoded(whole, one.written) == Decoded(pieces, written));
  } else {
    FUZZ_CHECK(status.errorAt == one.errorAt);
    FUZZ_CHECK(one.errorAt <= text.size());
  }

  // A strict decoding has one spelling per value: encoding the bytes gives
  // the text back.
  if (one.ok && how.strictBits && how.skip == Skip::Nothing) {
    const std::string bytes = Decoded(whole, one.written);
    const std::string padded = Base64Encode(bytes, how.alphabet, true);
    const std::string bare = Base64Encode(bytes, how.alphabet, false);
    if (how.padding == Padding::Required) FUZZ_CHECK(text == padded);
    if (how.padding == Padding::Forbidden) FUZZ_CHECK(text == bare);
    if (how.padding == Padding::Optional) FUZZ_CHECK(text == padded || text == bare);
  }

  // decode(encode(x)) == x, with and without padding.
  for (bool pad : {true, false}) {
    const std::string encoded = Base64Encode(text, how.alphabet, pad);
    FUZZ_CHECK(encoded.size() == Base64EncodedSize(text.size(), pad));
    Base64Decoding back{how.alphabet, pad ? Padding::Required : Padding::Forbidden, Skip::Nothing, true};
    const auto decoded = Base64Decode(encoded, back);
    FUZZ_CHECK(decoded && *decoded == text);
  }
  return 0;
}
