// The OpenPGP armor reader: any text is read or refused without harm, the
// two ways in (whole block, or frame then body) agree, at most the allowed
// number of headers is kept, and what our writer armors reads back as it was.
#include <map>
#include <string>
#include <vector>

#include "base/codec.h"
#include "fuzz_support.h"
#include "ktlpgp/armor/armor.h"
#include "ktlpgp/crypto/key.h"
#include "ktlpgp/internal/armor_headers.h"

using namespace ktlpgp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::Text(data, size);

  auto block = internal::Unarmor(text);
  internal::ArmorFault fault = internal::ArmorFault::None;
  auto frame = internal::FindArmor(text, &fault);
  if (frame.err) {
    FUZZ_CHECK(block.err);
    FUZZ_CHECK(fault == internal::ArmorFault::NoBlock || fault == internal::ArmorFault::Damaged);
  } else {
    FUZZ_CHECK(frame.value.Headers.size() <= internal::kMaxArmorHeaders);
    std::vector<uint8_t> body(base::codec::Base64DecodedMaxSize(frame.value.Body.size()));
    auto n = internal::DecodeArmorBody(frame.value, body.data(), &fault);
    FUZZ_CHECK(n.err.operator bool() == block.err.operator bool());
    if (!n.err) {
      FUZZ_CHECK(n.value <= body.size());
      body.resize(n.value);
      FUZZ_CHECK(body == block.value.Body);
      FUZZ_CHECK(frame.value.Type == block.value.Type);
      FUZZ_CHECK(frame.value.Headers == block.value.Headers);
    }
  }

  // The repair of a damaged key text never grows it by more than a line end.
  FUZZ_CHECK(crypto::FormatInvalidArmoredKey(text).size() <= text.size() + 1);
  const std::string trimmed = internal::TrimNewlines(text);
  FUZZ_CHECK(trimmed.size() <= text.size());

  // What we armor reads back: the bytes, the type and the headers.
  const std::vector<uint8_t> bytes(data, data + size);
  const std::map<std::string, std::string> headers{{"Version", "fuzz"}, {"Comment", "a comment"}};
  const std::string armored = armor::ArmorWithHeaders(bytes, "PGP MESSAGE", headers);
  auto back = internal::Unarmor(armored);
  FUZZ_CHECK(!back.err);
  FUZZ_CHECK(back.value.Body == bytes);
  FUZZ_CHECK(back.value.Type == "PGP MESSAGE");
  FUZZ_CHECK(back.value.Headers == headers);

  // The writer fed in pieces writes the same block.
  armor::ArmorWriter writer("PGP MESSAGE", headers, bytes.size());
  for (size_t at = 0; at < bytes.size(); at += 1 + at % 61)
    writer.Write(std::span<const uint8_t>(bytes.data() + at, std::min<size_t>(1 + at % 61, bytes.size() - at)));
  FUZZ_CHECK(writer.Finish() == armored);
  return 0;
}
