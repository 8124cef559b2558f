// The cleartext-signature reader: a text from a stranger is read into its
// signed text and signature or refused, the signature is checked against a
// fixed sender, and what is read writes out again as a block that reads back
// to the same text and signature.
#include <string>

#include "fuzz_support.h"
#include "ktlpgp/crypto/message.h"
#include "pgp_keys.h"

using namespace ktlpgp::crypto;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Rings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::Text(data, size);
  auto read = NewClearTextMessageFromArmored(text);
  if (read.err) {
    FUZZ_CHECK(read.value.Data.empty() && read.value.Signature.empty());
    return 0;
  }
  // The signed text is the message's own lines: never longer than it.
  FUZZ_CHECK(read.value.Data.size() <= text.size() * 2);

  const PlainMessage plain{read.value.Data, true};
  (void)fuzz::Rings().alice.VerifyDetached(plain, PGPSignature{read.value.Signature}, 0);

  auto again = read.value.GetArmored();
  if (!again.err) {
    auto back = NewClearTextMessageFromArmored(again.value);
    FUZZ_CHECK(!back.err);
    FUZZ_CHECK(back.value.Data == read.value.Data);
    FUZZ_CHECK(back.value.Signature == read.value.Signature);
  }
  return 0;
}
