// The thread view's HTML in a real browser. A hostile HTML mail (every
// payload of the hostile corpus, plus payloads that would mark the page) is
// synchronised from Dovecot; a page served by the program's server asks for
// the thread with the bearer token and puts the newest message's
// detailed_content into the page by innerHTML and into a frame by srcdoc,
// as an interface would. Headless Chromium resolves every host name except
// the program's own address to a recording stub. Nothing may run, load or
// navigate. The same page with the unsanitised HTML must reach the stub, or
// the harness would prove nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/codec.h"
#include "framework/http_server.h"
#include "reading/headless_browser.h"
#include "reading/mail_html.h"
#include "reading/synced/synced_world.h"
#include "routers/router.h"
#include "support/stub_http/stub_http.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Payloads that mark the top page when they run, wherever they were put
// (the srcdoc frame shares the page's origin, so `top` reaches it).
const char* const kMarkers =
    "<p>kestrelle sentinel text</p>"
    "<img src=\"x\" onerror=\"top.document.documentElement.setAttribute('data-ran','img');"
    "fetch('http://canary.kestrelle.test/marker-img')\">"
    "<script>top.document.documentElement.setAttribute('data-ran','script');"
    "fetch('http://canary.kestrelle.test/marker-script')</script>"
    "<svg onload=\"top.document.documentElement.setAttribute('data-ran','svg')\"></svg>"
    "<iframe srcdoc=\"<script>top.document.documentElement.setAttribute('data-ran','frame')</script>\"></iframe>";

// The page: its own marks on <html> (data-state, data-status, data-length,
// data-href, data-framehref, data-foreign: what the page or its frame
// loaded besides its own requests, the browser's favicon request and the
// message's inline images).
const char* const kPage = R"(<!DOCTYPE html>
<html data-state="start"><head><meta charset="utf-8"><title>reader</title></head>
<body><div id="inline"></div><iframe id="frame"></iframe>
<script>
const q = new URLSearchParams(location.hash.slice(1));
const root = document.documentElement;
const start = location.href;
function own(url) {
  return url.startsWith(location.origin + '/api/conversations/') || url === location.origin + '/static/raw.html' ||
         url === location.origin + '/favicon.ico' || url.startsWith(location.origin + '/attachment/download/');
}
function report(frame) {
  const seen = [];
  for (const e of performance.getEntriesByType('resource')) if (!own(e.name)) seen.push(e.name);
  try {
    for (const e of frame.contentWindow.performance.getEntriesByType('resource')) if (!own(e.name)) seen.push(e.name);
    root.setAttribute('data-framehref', frame.contentWindow.location.href);
  } catch (err) {
    root.setAttribute('data-framehref', 'unreadable');
  }
  root.setAttribute('data-foreign', seen.join(' '));
  root.setAttribute('data-href', location.href === start ? 'same' : location.href);
  root.setAttribute('data-state', 'done');
}
function show(html) {
  root.setAttribute('data-length', String(html.length));
  document.getElementById('inline').innerHTML = html;
  const frame = document.getElementById('frame');
  frame.srcdoc = html;
  setTimeout(() => report(frame), 2000);
}
async function main() {
  try {
    let html;
    if (q.get('control')) {
      html = await (await fetch('/static/raw.html')).text();
    } else {
      const r = await fetch('/api/conversations/' + encodeURIComponent(q.get('id')) + '?folder=' +
                            encodeURIComponent(q.get('folder')), {headers: {Authorization: 'Bearer ' + q.get('token')}});
      root.setAttribute('data-status', String(r.status));
      const emails = (await r.json()).conversation.emails;
      html = emails[emails.length - 1].detailed_content;
    }
    show(html);
  } catch (err) {
    root.setAttribute('data-state', 'failed: ' + err);
  }
}
main();
</script></body></html>
)";

// Headless Chromium loads `url`, the program's own address left itself; the
// page as it then stands.
std::string Render(const fs::path& folder, const std::string& name, const std::string& url, uint16_t stub) {
  const auto shown = reading_test::Render(folder, name, url, stub, 8000, /*keepLoopback=*/true);
  EXPECT_TRUE(shown.ok) << shown.command;
  return shown.dom;
}

// The mail: every HTML part of the hostile corpus and the markers in one
// HTML body, with the inline image the cid message names.
std::string HostileMail(std::string* html) {
  *html = kMarkers;
  const fs::path hostile = fs::path(KESTRELLE_SOURCE_DIR) / "tests/corpora/hostile";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(hostile)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files)
    for (const std::string& part : reading_test::HtmlParts(file.string())) *html += "<div>" + part + "</div>";
  std::string encoded = base::codec::Base64Encode(*html), wrapped;
  for (size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
  return "Message-ID: <browser-hostile@example.net>\r\n"
         "From: Mallory <mallory@example.net>\r\nTo: reader@example.com\r\n"
         "Subject: Everything at once\r\nDate: Tue, 01 Sep 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/related; boundary=\"rel-5b2e\"\r\n\r\n"
         "--rel-5b2e\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         wrapped +
         "--rel-5b2e\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-ID: <logo@example.net>\r\nContent-Disposition: inline; filename=\"logo.png\"\r\n\r\n"
         "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==\r\n"
         "--rel-5b2e--\r\n";
}

bool Has(const std::string& dom, const std::string& attribute) { return dom.find(attribute) != std::string::npos; }

class BrowserView : public reading_synced::SyncedWorld {};

TEST_F(BrowserView, HostileMailFromTheThreadViewRunsLoadsAndNavigatesNothing) {
  if (!fs::exists(reading_test::kChromium)) GTEST_SKIP() << "chromium is not installed";

  std::string raw;
  const fs::path mail = Scratch("mail-in");
  std::ofstream(mail / "hostile.eml", std::ios::binary) << HostileMail(&raw);
  const reading_synced::Mailbox me = Connect("browser", reading_synced::kReader);
  const auto folder = LoadAndSync(me, "Hostile", {mail});
  const json page = Get(me, "/api/folders/" + folder.Identifier + "/conversations?page=1");
  ASSERT_EQ(page["conversations"].size(), 1u) << page.dump().substr(0, 2000);
  const std::string conversation = page["conversations"][0]["conversation_id"];

  // The program's server (filters and routes) serving the page from its
  // static folder.
  const fs::path site = Scratch("static");
  std::ofstream(site / "reader.html", std::ios::binary) << kPage;
  std::ofstream(site / "raw.html", std::ios::binary) << raw;
  framework::HttpServer server;
  routers::Setup(server);
  framework::HttpServerOptions options;
  options.port = 0;
  options.static_dir = site.string();
  ASSERT_FALSE(server.Start(options));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port()) + "/static/reader.html#";
  const fs::path browser = Scratch("browser");

  // The harness sees what unsanitised mail does on this page. Each render
  // has a stub of its own, so a late request of one cannot count for the other.
  kestrelle_test::StubHttp rawStub, safeStub;
  rawStub.Answer("*", "*", {200, "x", "text/plain"});
  safeStub.Answer("*", "*", {200, "x", "text/plain"});
  Render(browser, "raw", base + "control=1", rawStub.Port());
  ASSERT_NE(reading_test::StubRequests(rawStub).find("canary.kestrelle.test"), std::string::npos)
      << "the unsanitised mail reached nothing: the harness is blind";

  const std::string url = base + "id=" + conversation + "&folder=" + folder.Identifier + "&token=" + me.user.ClientToken;
  std::string dom;
  // On a loaded machine the browser may dump the page before its timer
  // reported: up to three tries for a finished page.
  for (int attempt = 0; attempt < 3 && !Has(dom, "data-state=\"done\""); ++attempt) dom = Render(browser, "safe", url, safeStub.Port());
  server.Stop();

  EXPECT_TRUE(Has(dom, "data-state=\"done\"")) << dom.substr(0, 4000);
  EXPECT_TRUE(Has(dom, "data-status=\"200\"")) << dom.substr(0, 4000);
  EXPECT_TRUE(Has(dom, "kestrelle sentinel text")) << "the message was not shown: " << dom.substr(0, 4000);
  EXPECT_FALSE(Has(dom, "data-ran=")) << "a payload ran: " << dom.substr(0, 4000);
  EXPECT_TRUE(Has(dom, "data-href=\"same\"")) << "the page navigated";
  EXPECT_TRUE(Has(dom, "data-framehref=\"about:srcdoc\"")) << "the frame navigated: " << dom.substr(0, 4000);
  EXPECT_TRUE(Has(dom, "data-foreign=\"\"")) << "the page loaded something: " << dom.substr(0, 4000);
  const std::string seen = reading_test::StubRequests(safeStub);
  EXPECT_TRUE(seen.empty()) << "the sanitised mail reached:\n" << seen;
}

}  // namespace
