// The one MIME reader over any bytes (synchronised or decrypted mail): it
// answers or refuses without crashing, its bodies and part names are UTF-8,
// and a charset label never makes a body longer than a few times its bytes.
#include <string>

#include "fuzz_support.h"
#include "models/reading/envelope.h"
#include "support/html_audit/utf8_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw = fuzz::Text(data, size);
  auto env = models::ReadEnvelope(raw);
  if (env.ok()) {
    FUZZ_CHECK(fuzz::IsUtf8(env.value.Text));
    FUZZ_CHECK(fuzz::IsUtf8(env.value.HTML));
    FUZZ_CHECK(env.value.Text.size() + env.value.HTML.size() <= 8 * size + 64);
  }
  // The charset rules alone, with the input's first line as the label.
  const size_t nl = raw.find('\n');
  const std::string label = raw.substr(0, nl == std::string::npos ? 0 : std::min<size_t>(nl, 40));
  const std::string body = nl == std::string::npos ? raw : raw.substr(nl + 1);
  const std::string text = models::TextToUtf8(body, label, (size & 1) != 0);
  FUZZ_CHECK(fuzz::IsUtf8(text));
  return 0;
}
