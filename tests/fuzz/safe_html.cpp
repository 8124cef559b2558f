// Received HTML through the sanitiser (with its style sheet inlined): the
// output, parsed again, holds only what a shown message may hold; it is
// UTF-8; sanitising it again changes nothing; the text-only policy leaves no
// markup.
#include <string>

#include "fuzz_support.h"
#include "support/html_audit/html_audit.h"
#include "lib/html/sanitizer.h"
#include "support/html_audit/utf8_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const uint8_t choice = in.Byte();
  const std::string html = in.Rest();

  lib::html::SanitizeOptions options;
  options.loadsNothing = (choice & 1) != 0;
  options.cids["a@b"] = "/attachment/download/1";
  if (choice & 2) {
    // Small caps, so that the cut, the depth cap and the budget are reached.
    options.parse.maxDepth = 8;
    options.inliner.matchBudget = 64;
    options.maxInputBytes = 512;
  }
  const lib::html::Policy policy = lib::html::MailPolicy();
  const std::string out = lib::html::Sanitize(html, policy, options);
  const std::string problem = html_audit::Audit(out, policy, options.loadsNothing);
  if (!problem.empty()) std::fprintf(stderr, "audit: %s\n", problem.c_str());
  FUZZ_CHECK(problem.empty());
  FUZZ_CHECK(fuzz::IsUtf8(out));
  // Escaping makes text longer: output beyond the input cap is cut again.
  if (out.size() <= options.maxInputBytes) FUZZ_CHECK(lib::html::Sanitize(out, policy, options) == out);

  lib::html::SanitizeOptions plain;
  plain.inlineStyles = false;
  const std::string text = lib::html::Sanitize(html, lib::html::TextOnlyPolicy(), plain);
  FUZZ_CHECK(text.find('<') == std::string::npos);
  FUZZ_CHECK(fuzz::IsUtf8(text));
  return 0;
}
