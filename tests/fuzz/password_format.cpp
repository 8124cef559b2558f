// The password-protected message format: an armored block or a bare binary
// form from a stranger is opened or refused, and a refusal gives no text.
// Only a body whose version and salt lines read reaches the key derivation,
// so most inputs stay cheap.
#include <string>

#include "fuzz_support.h"
#include "ktl_encryption/internal.h"
#include "ktl_encryption/ktl_encryption.h"

namespace {
const std::string kPassword = "fuzz password";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::Text(data, size);
  // An armored block, else the binary form as the armor would carry it.
  const bool armored = text.find("-----BEGIN") != std::string::npos;
  ktl::Result<std::string> plain = armored ? ktl_encryption::DecryptArmorToBinary(text, kPassword)
                                           : ktl_encryption::internal::decrypt(text, kPassword);
  if (plain.err) {
    FUZZ_CHECK(plain.value.empty());
  } else {
    // The plain text is shorter than what carried it.
    FUZZ_CHECK(plain.value.size() < text.size());
  }
  return 0;
}
