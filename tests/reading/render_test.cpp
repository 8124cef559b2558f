// The hostile corpus as a browser shows it once sanitised: every host name
// resolves to a recording stub, so anything the page loads or any script
// that runs and calls out is seen there. An unsanitised page in the same
// browser must reach the stub, or the harness would prove nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "mail_html.h"
#include "models/reading/message_text.h"
#include "support/kit/temp_dir.h"
#include "support/stub_http/stub_http.h"

namespace {

namespace fs = std::filesystem;

// The browser calls its own services (time, updates, safe browsing) whatever
// the flags say, some over TLS, where the stub sees a handshake with no host
// to tell them by and, on a slow machine, at any moment of a render. Those
// names do not resolve, so none of it reaches the stub; every other name does.
std::string ResolverRules(uint16_t port) {
  std::string rules;
  for (const char* own : {"google.com", "googleapis.com", "gstatic.com", "gvt1.com"})
    rules += std::string("MAP ") + own + " ~NOTFOUND, MAP *." + own + " ~NOTFOUND, ";
  return rules + "MAP * 127.0.0.1:" + std::to_string(port);
}

// Loads a page in headless Chromium with every host sent to the stub; the
// browser's files stay in the test's folder.
void Render(const kestrelle_test::TempDir& folder, const std::string& name, const std::string& html, uint16_t port) {
  const fs::path page = folder.WriteFile(name + ".html", html);
  const std::string home = folder.MakeDir(name + "-home").string();
  const std::string command =
      "env HOME=" + home + " XDG_CONFIG_HOME=" + home + "/.config XDG_CACHE_HOME=" + home +
      "/.cache XDG_DATA_HOME=" + home + "/.local/share XDG_RUNTIME_DIR=" + home +
      " timeout 60 /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-background-networking"
      " --disable-component-update --disable-sync --no-first-run --disable-dev-shm-usage"
      " --host-resolver-rules='" + ResolverRules(port) + "' --user-data-dir=" + home +
      "/profile --virtual-time-budget=3000 --dump-dom 'file://" + page.string() + "' > " +
      (folder / (name + ".dom")).string() + " 2>/dev/null";
  const int rc = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command;
}

TEST(Render, SanitisedHostileMailLoadsAndRunsNothing) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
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
  auto pageRequests = [](kestrelle_test::StubHttp& stub) {
    std::string seen;
    for (const auto& r : stub.Requests()) seen += "[" + r.method + " " + r.Header("Host") + r.target + "]\n";
    return seen;
  };

  Render(folder, "raw", raw, rawStub.Port());
  ASSERT_NE(pageRequests(rawStub).find("canary.kestrelle.test"), std::string::npos)
      << "the unsanitised corpus reached nothing: the harness is blind";

  Render(folder, "safe", safe, safeStub.Port());
  const std::string seen = pageRequests(safeStub);
  EXPECT_TRUE(seen.empty()) << "the sanitised corpus reached:\n" << seen;
}

}  // namespace
