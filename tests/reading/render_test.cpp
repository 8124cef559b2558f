// The hostile corpus as a browser shows it once sanitised: every host name
// resolves to a recording stub, so anything the page loads or any script
// that runs and calls out is seen there. An unsanitised page in the same
// browser must reach the stub, or the harness would prove nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "headless_browser.h"
#include "mail_html.h"
#include "models/reading/message_text.h"
#include "support/kit/temp_dir.h"
#include "support/stub_http/stub_http.h"

namespace {

namespace fs = std::filesystem;

// Loads a page file in headless Chromium with every host sent to the stub;
// the browser's files stay in the test's folder.
void Render(const kestrelle_test::TempDir& folder, const std::string& name, const std::string& html, uint16_t port) {
  const fs::path page = folder.WriteFile(name + ".html", html);
  const auto shown = reading_test::Render(folder.path(), name, "file://" + page.string(), port, 3000,
                                          /*keepLoopback=*/false);
  EXPECT_TRUE(shown.ok) << shown.command;
}

TEST(Render, SanitisedHostileMailLoadsAndRunsNothing) {
  if (!fs::exists(reading_test::kChromium)) GTEST_SKIP() << "chromium is not installed";
  // Each page gets a stub of its own, so a late request of the first render
  // cannot be counted against the second.
  kestrelle_test::StubHttp rawStub, safeStub;
  rawStub.Answer("*", "*", {200, "x", "text/plain"});
  safeStub.Answer("*", "*", {200, "x", "text/plain"});
  const kestrelle_test::TempDir folder("render");

  std::string raw = "<!DOCTYPE html><html><body>";
  std::string safe = raw;
  const fs::path hostile = fs::path(KESTRELLE_SOURCE_DIR) / "tests/corpora/hostile";
  for (const auto& entry : fs::directory_iterator(hostile)) {
    for (const std::string& html : reading_test::HtmlParts(entry.path().string())) {
      raw += "<div>" + html + "</div>";
      safe += "<div>" + models::SafeHtml(html) + "</div>";
    }
  }
  raw += "</body></html>";
  safe += "</body></html>";

  // Every request the stub saw is the page's (the browser's own services
  // resolve nowhere, see ResolverRules).
  Render(folder, "raw", raw, rawStub.Port());
  ASSERT_NE(reading_test::StubRequests(rawStub).find("canary.kestrelle.test"), std::string::npos)
      << "the unsanitised corpus reached nothing: the harness is blind";

  Render(folder, "safe", safe, safeStub.Port());
  const std::string seen = reading_test::StubRequests(safeStub);
  EXPECT_TRUE(seen.empty()) << "the sanitised corpus reached:\n" << seen;
}

}  // namespace
