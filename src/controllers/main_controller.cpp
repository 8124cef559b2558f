/*
 * Renders the single page of the web interface. Get reads the configuration document from disk,
 * BuildEmberConf fills its placeholders and URL-encodes it, and the result goes into the index
 * template with the version and commit values. The request's host runs through all of it, so the
 * page calls back to the address it was loaded from.
 */
#include "controllers/main_controller.h"

#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "conf/config.h"
#include "framework/controller.h"
#include "framework/filter.h"
#include "framework/http_context.h"
#include "base/logs.h"
#include "base/settings.h"
#include "platform/paths.h"

namespace controllers {
namespace {

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again and the loop ends. An empty search text would match at every position, hence
// the early return.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

const char* kGoogleMailScope = "https://mail.google.com";

}  // namespace

std::string EmberConfPath() { return base::GetSettings().ResourcesDir + "/conf/ember.json"; }

std::string BuildEmberConf(const std::string& document, const std::string& host) {
  const auto& c = conf::Config;
  const std::string site = "http://" + host;
  // Applied in this order, each over the result of the one before. The closing braces belong to
  // the key, so "{{api_endpoint}}" does not match inside "{{api_endpoint_host}}". The two client
  // secrets are filled with nothing, which keeps them out of the page.
  const std::vector<std::pair<std::string, std::string>> placeholders = {
      {"{{api_endpoint}}", site},
      {"oauth_callback_url", site},
      {"{{api_endpoint_host}}", host},
      {"{{google_client_id}}", c.Oauth.Google.ClientId},
      {"{{microsoft_client_id}}", c.Oauth.Microsoft.ClientId},
      {"{{twitter_client_id}}", c.Oauth.Twitter.ConsumerKey},
      {"{{twitter_client_secret}}", ""},
      {"{{linkedin_client_id}}", c.Oauth.Linkedin.ClientId},
      {"{{linkedin_client_secret}}", ""},
      {"{{facebook_app_id}}", c.Oauth.Facebook.AppId},
      {"{{yahoo_client_id}}", c.Oauth.Yahoo.ClientId},
      {"{{yahoo_redirect_uri}}", c.Oauth.Yahoo.AuthorizedCallbackUrl},
      {"{{aol_client_id}}", c.Oauth.Aol.ClientId},
      {"{{aol_redirect_uri}}", c.Oauth.Aol.AuthorizedCallbackUrl},
      {"{{email_per_page}}", std::to_string(c.EmailPerPage)},
  };
  std::string text = document;
  for (const auto& [from, to] : placeholders) ReplaceAll(text, from, to);
  std::string encoded = framework::QueryEscape(text);
  // Runs on the encoded text, so the pattern is the encoded form of "scope":"" without any space
  // after the colon. A scope that already has a value does not match and stays as it is.
  ReplaceAll(encoded, "%22scope%22%3A%22%22",
             framework::QueryEscape(std::string("\"scope\":\"") + kGoogleMailScope + "\""));
  return encoded;
}

void MainController::Get(framework::Context& ctx) {
  std::string document;
  {
    // A file that cannot be opened leaves the document empty, and the page is still rendered, with
    // an empty EmberConf.
    std::ifstream in(EmberConfPath(), std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      document = text.str();
    }
  }
  // The Host header already passed the server's loopback check.
  const std::string host = ctx.Header("Host");
  const std::string commit = base::GetSettings().CommitId;
  const std::map<std::string, std::string> values = {
      {"Website", "http://" + host},
      {"Email", ""},
      {"version", conf::Config.Version},
      {"EmberConf", BuildEmberConf(document, host)},
      {"CommitId", commit.empty() ? conf::Config.Version : commit},
  };
  // Set before rendering, so the 500 answer below carries these headers too.
  framework::SetNoCacheHeaders(ctx);
  auto page = framework::RenderTemplate("index.tpl", values);
  if (page.err) {
    base::logs::Error("Index page cannot be rendered:", page.err.message());
    ctx.WriteText(500, "The page template is missing");
    return;
  }
  ctx.WriteHtml(200, page.value);
}

}  // namespace controllers
