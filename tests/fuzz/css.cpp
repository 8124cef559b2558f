// CSS from mail: what the tokenizer's tokens are written as reads back as the
// same text; a filtered declaration list, written and filtered again, stays
// the same and holds no URL but the two image forms; a style sheet inlined
// into a small document passes the sanitiser's audit.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/html_audit/html_audit.h"
#include "lib/html/css.h"
#include "lib/html/sanitizer.h"

namespace {

std::string Filtered(std::string_view text) {
  namespace css = lib::html::css;
  std::vector<css::Declaration> kept;
  css::CidResolver cid = [](std::string_view id) -> std::optional<std::string> {
    if (id == "a@b") return std::string("/attachment/download/1");
    return std::nullopt;
  };
  css::LocalPartCheck local = [](std::string_view url) { return url == "/attachment/download/1"; };
  for (css::Declaration& d : css::ParseDeclarations(text))
    if (css::FilterDeclaration(d, cid, local)) kept.push_back(std::move(d));
  return css::SerializeDeclarations(kept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace css = lib::html::css;
  const std::string text = fuzz::Text(data, size);

  const std::string written = css::Serialize(css::Tokenize(text));
  FUZZ_CHECK(css::Serialize(css::Tokenize(written)) == written);

  const std::string once = Filtered(text);
  if (Filtered(once) != once) std::fprintf(stderr, "once: [%s]\ntwice: [%s]\n", once.c_str(), Filtered(once).c_str());
  FUZZ_CHECK(Filtered(once) == once);
  FUZZ_CHECK(html_audit::CheckStyle(once).empty());

  (void)css::ParseStyleSheet(text);  // no crash, no hang: the rules are checked below
  const std::string html = "<style>" + text + "</style><div id=\"a\" class=\"b c\"><p title=\"t\">x</p><p>y</p>"
                           "<table><tr><td>z</td></tr></table><img src=\"cid:a@b\"></div>";
  lib::html::SanitizeOptions options;
  options.loadsNothing = true;
  options.cids["a@b"] = "/attachment/download/1";
  const lib::html::Policy policy = lib::html::MailPolicy();
  const std::string out = lib::html::Sanitize(html, policy, options);
  const std::string problem = html_audit::Audit(out, policy, true);
  if (!problem.empty()) std::fprintf(stderr, "audit: %s\n", problem.c_str());
  FUZZ_CHECK(problem.empty());
  FUZZ_CHECK(lib::html::Sanitize(out, policy, options) == out);
  return 0;
}
