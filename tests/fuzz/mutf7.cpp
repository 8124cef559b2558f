// Mailbox names in modified UTF-7: a name that decodes comes back as the same
// spelling when encoded again (one spelling per name), and any UTF-8 name the
// encoder takes decodes back to itself.
#include <string>

#include "fuzz_support.h"
#include "imap/mutf7.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::Text(data, size);

  auto decoded = imap::DecodeMailboxName(text);
  if (!decoded.err) {
    auto again = imap::EncodeMailboxName(decoded.value);
    FUZZ_CHECK(!again.err);
    FUZZ_CHECK(again.value == text);
  }

  auto encoded = imap::EncodeMailboxName(text);
  if (!encoded.err) {
    for (unsigned char c : encoded.value) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
    auto back = imap::DecodeMailboxName(encoded.value);
    FUZZ_CHECK(!back.err);
    FUZZ_CHECK(back.value == text);
  }
  return 0;
}
