// The index page: configuration document filled from the request and the
// configuration, the template values, and the stand-in interface loading in
// a real browser and opening the websocket.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <ctime>
#include <thread>

#include "conf/config.h"
#include "controllers/main_controller.h"
#include "controllers/passphrase_session.h"
#include "framework/http_context.h"
#include "framework/http_server.h"
#include "base/settings.h"
#include "http/http_fixture.h"
#include "websocket_service/websocket_service.h"

namespace {

using kestrelle_test::TestServer;
namespace fs = std::filesystem;

std::string Decode(const std::string& encoded) { return framework::UrlDecode(encoded, true); }

// The EmberConf value the page carries.
std::string EmberConfOf(const std::string& page) {
  const std::string marker = "name=\"kestrelle/config/environment\" content=\"";
  size_t at = page.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return page.substr(at, page.find('"', at) - at);
}

std::string MetaOf(const std::string& page, const std::string& name) {
  const std::string marker = "name=\"" + name + "\" content=\"";
  size_t at = page.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return page.substr(at, page.find('"', at) - at);
}

class IndexPage : public ::testing::Test {
 protected:
  void SetUp() override {
    TestServer::Get();
    resources_ = folder_.MakeDir("resources");
    fs::create_directories(resources_ / "conf");
    setenv("KESTRELLE_RESOURCES_DIR", resources_.c_str(), 1);
    base::UpdateSettings([&](base::Settings& s) { s.ResourcesDir = resources_.string(); });
    saved_ = conf::Config;
  }
  void TearDown() override {
    conf::Config = saved_;
    base::UpdateSettings([](base::Settings& s) { s.CommitId.clear(); });
    unsetenv("KESTRELLE_RESOURCES_DIR");
  }
  void WriteDocument(const std::string& text) { std::ofstream(resources_ / "conf" / "ember.json") << text; }

  kestrelle_test::TempDir folder_{"index"};
  fs::path resources_;
  conf::Configuration saved_;
};

TEST_F(IndexPage, FillsTheDocumentFromTheRequestAndTheConfiguration) {
  conf::Config.Oauth.Google.ClientId = "google-id";
  conf::Config.Oauth.Twitter.ConsumerKey = "twitter-key";
  conf::Config.Oauth.Twitter.ConsumerSecret = "twitter-secret";
  conf::Config.Oauth.Linkedin.ClientSecret = "linkedin-secret";
  conf::Config.Oauth.Aol.AuthorizedCallbackUrl = "https://example.test/callback/";
  conf::Config.EmailPerPage = 50;
  WriteDocument(
      R"({"api":"{{api_endpoint}}","host":"{{api_endpoint_host}}","cb":"oauth_callback_url",)"
      R"("google":"{{google_client_id}}","twitter":"{{twitter_client_id}}","ts":"{{twitter_client_secret}}",)"
      R"("ls":"{{linkedin_client_secret}}","aol":"{{aol_redirect_uri}}","per_page":{{email_per_page}},)"
      R"("g":{"scope":""},"spaced":{"scope": ""}})");

  const std::string port = std::to_string(TestServer::Get().Port());
  for (const std::string& host : {"localhost:" + port, "127.0.0.1:" + port}) {
    kestrelle_test::HttpRequestSpec spec;
    spec.host = host;
    auto reply = TestServer::Get().Send(spec);
    ASSERT_EQ(reply.status, 200) << host;
    EXPECT_EQ(reply.Header("Cache-Control"), "no-cache, no-store");
    auto doc = nlohmann::json::parse(Decode(EmberConfOf(reply.body)), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << reply.body;
    EXPECT_EQ(doc["api"], "http://" + host);
    EXPECT_EQ(doc["cb"], "http://" + host);
    EXPECT_EQ(doc["host"], host);
    EXPECT_EQ(doc["google"], "google-id");
    EXPECT_EQ(doc["twitter"], "twitter-key");
    EXPECT_EQ(doc["ts"], "");  // no client secret reaches the page
    EXPECT_EQ(doc["ls"], "");
    EXPECT_EQ(doc["aol"], "https://example.test/callback/");
    EXPECT_EQ(doc["per_page"], 50);
    EXPECT_EQ(doc["g"]["scope"], "https://mail.google.com");
    EXPECT_EQ(doc["spaced"]["scope"], "");
    EXPECT_EQ(reply.body.find("twitter-secret"), std::string::npos);
    EXPECT_NE(reply.body.find("data-website=\"http://" + host + "\""), std::string::npos);
  }
}

TEST_F(IndexPage, VersionCommitAndAMissingDocument) {
  struct Case {
    std::string commit;
    std::string expected;
  };
  const Case cases[] = {{"", conf::Config.Version}, {"1a2b3c4d", "1a2b3c4d"}};
  for (const auto& c : cases) {
    base::UpdateSettings([&](base::Settings& s) { s.CommitId = c.commit; });
    auto reply = TestServer::Get().Get("/");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(MetaOf(reply.body, "kestrelle-commit"), c.expected);
    EXPECT_EQ(MetaOf(reply.body, "kestrelle-version"), conf::Config.Version);
    EXPECT_EQ(EmberConfOf(reply.body), "");  // no document: empty configuration
  }
}

TEST(EmberConf, EncodesAsAQueryComponent) {
  EXPECT_EQ(controllers::BuildEmberConf("a b/c~d-e_f.g\"", "h:1"), "a+b%2Fc~d-e_f.g%22");
  EXPECT_EQ(controllers::BuildEmberConf(R"({"scope":""})", "h:1"),
            "%7B%22scope%22%3A%22https%3A%2F%2Fmail.google.com%22%7D");
}

TEST(PassphraseSession, KeyIsTheCharacterOfTheUserId) {
  struct Case {
    int64_t id;
    std::string key;
  };
  const Case cases[] = {
      {65, "passphrase_A"},
      {0xE9, "passphrase_\xC3\xA9"},
      {0x1F600, "passphrase_\xF0\x9F\x98\x80"},
      {0xD800, "passphrase_\xEF\xBF\xBD"},
      {0x110000, "passphrase_\xEF\xBF\xBD"},
      {-1, "passphrase_\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(controllers::PassphraseSessionKey(c.id), c.key) << c.id;
}

// The command that has headless Chromium load `url` and write the page as
// it then stands to `dom`, with a profile and a home of its own in `folder`.
std::string ChromiumDumpCommand(const kestrelle_test::TempDir& folder, const std::string& url, const fs::path& dom) {
  const fs::path profile = folder.MakeDir("profile");
  // Chromium writes beside its profile too (dconf, the config and cache
  // folders of the user): a home of its own keeps the real one untouched.
  const std::string home = folder.MakeDir("home").string();
  return "env HOME=" + home + " XDG_CONFIG_HOME=" + home + "/.config XDG_CACHE_HOME=" + home +
         "/.cache XDG_DATA_HOME=" + home + "/.local/share XDG_RUNTIME_DIR=" + home +
         " /usr/bin/chromium --headless --no-sandbox --disable-gpu "
         "--disable-background-networking --disable-component-update --disable-sync "
         "--no-first-run --disable-dev-shm-usage --user-data-dir=" + profile.string() +
         " --virtual-time-budget=5000 --dump-dom '" + url + "' > " + dom.string() + " 2>/dev/null";
}

// The stand-in interface in headless Chromium: the page loads, its script
// reads the configuration and opens the websocket, which the hub sees join.
TEST(Browser, IndexPageOpensTheWebsocket) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  TestServer& server = TestServer::Get();
  const auto before = websocket_service::ArchiveSnapshot();
  size_t joins_before = 0;
  for (const auto& e : before) joins_before += (e.Type == websocket_service::EVENT_JOIN && !e.User.empty());

  const kestrelle_test::TempDir folder("chromium");
  const fs::path dom = folder / "dom.html";
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  const std::string command = ChromiumDumpCommand(folder, url, dom);
  // On a loaded machine Chromium was seen to dump the page before its socket
  // had opened; a page whose script never opens it fails all three tries.
  std::string page;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int rc = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command;
    std::ifstream in(dom);
    page.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (page.find("<body data-websocket=\"open\">") != std::string::npos) break;
  }
  EXPECT_NE(page.find("<h1>Kestrelle</h1>"), std::string::npos) << page;
  // The script ran and its socket completed the handshake.
  EXPECT_NE(page.find("<body data-websocket=\"open\">"), std::string::npos) << page;

  // The hub saw the page's socket join (and it keeps the event in its archive).
  size_t joins_after = 0;
  for (int spin = 0; spin < 6000; ++spin) {
    joins_after = 0;
    for (const auto& e : websocket_service::ArchiveSnapshot()) {
      joins_after += (e.Type == websocket_service::EVENT_JOIN && !e.User.empty());
    }
    if (joins_after > joins_before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(joins_after, joins_before) << "the hub saw no socket join within a minute: " << page;
}

// The session cookie reaches pages of other loopback ports in a real
// browser; the download guard must tell them from the interface's pages.
// A page of this origin signs in, then shows a guarded image inline, in a
// sandboxed frame (as mail bodies are shown) and in a frame of a page
// served on another port of this host, which tries to show the same image.
TEST(Browser, OnlyPagesOfThisOriginOpenDownloadsWithTheSessionCookie) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  TestServer& server = TestServer::Get();
  server.RemoveAllTokens();
  const std::string token(64, 'c');
  server.AddToken(token, static_cast<int64_t>(std::time(nullptr)), 3600);
  const std::string image = "http://" + server.HostHeader() + "/test/download/pixel";

  // Another local web server: a page that shows our image.
  framework::HttpServer other;
  other.GetRouter().Add("GET", "/page", [image](framework::Context& ctx) {
    ctx.WriteHtml(200, "<!DOCTYPE html><html><body><img src=\"" + image +
                           "\" onload=\"parent.postMessage('other:loaded', '*')\""
                           " onerror=\"parent.postMessage('other:failed', '*')\"></body></html>");
  });
  framework::HttpServerOptions options;
  options.port = 0;
  ASSERT_FALSE(other.Start(options));
  const std::string other_page = "http://127.0.0.1:" + std::to_string(other.Port()) + "/page";

  const kestrelle_test::TempDir folder("chromium");
  const fs::path dom = folder / "dom.html";
  const std::string url = "http://" + server.HostHeader() + "/test/page/downloads?token=" + token +
                          "&other=" + framework::QueryEscape(other_page);
  const std::string command = ChromiumDumpCommand(folder, url, dom);
  auto seen = [](const std::string& page, const std::string& what, const std::string& result) {
    return page.find("data-" + what + "=\"" + result + "\"") != std::string::npos;
  };
  // Chromium may dump the page before every image reported on a loaded
  // machine: up to three tries for all three reports.
  std::string page;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int rc = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << command;
    std::ifstream in(dom);
    page.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (page.find("data-inline=") != std::string::npos && page.find("data-sandboxed=") != std::string::npos &&
        page.find("data-other=") != std::string::npos) {
      break;
    }
  }
  other.Stop();
  server.RemoveAllTokens();
  EXPECT_TRUE(seen(page, "signin", "204")) << page;
  EXPECT_TRUE(seen(page, "inline", "loaded")) << "this origin's page: " << page;
  EXPECT_TRUE(seen(page, "sandboxed", "loaded")) << "a sandboxed frame of this origin's page: " << page;
  EXPECT_TRUE(seen(page, "other", "failed")) << "a page of another port: " << page;
}

}  // namespace
