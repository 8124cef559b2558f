// The OpenPGP message reader: an armored or binary message from a stranger
// is decrypted with a fixed key and its signature checked against a fixed
// sender, or refused; and the same bytes taken as a detached signature of a
// fixed text are checked or refused. A refusal gives no plain text.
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
  const auto& rings = fuzz::Rings();
  const std::string text = fuzz::Text(data, size);

  PGPMessage message;
  if (text.find("-----BEGIN") != std::string::npos) {
    auto read = NewPGPMessageFromArmored(text);
    if (read.err) return 0;
    message = std::move(read.value);
  } else {
    message.Data.assign(data, data + size);
  }

  auto plain = rings.bob.Decrypt(message, &rings.alice, 0);
  auto report = rings.bob.DecryptAndVerify(message, &rings.alice, 0);
  // The two ways of opening a message agree on whether it opens and on
  // what it holds (a bad signature still gives the text with its error).
  if (report.err) {
    FUZZ_CHECK(plain.err && plain.value.Data.empty());
  } else {
    FUZZ_CHECK(report.value.is_object() && report.value.contains("Message"));
    if (report.value["Message"].is_string())
      FUZZ_CHECK(report.value["Message"].get<std::string>() == plain.value.GetString());
  }

  PGPSignature signature{Bytes(message.Data.begin(), message.Data.end())};
  PlainMessage fixed{Bytes{'H', 'e', 'l', 'l', 'o', '\r', '\n'}, true};
  (void)rings.alice.VerifyDetached(fixed, signature, 0);
  return 0;
}
