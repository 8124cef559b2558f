/*
 * Runs the program's HTTP server inside the test binary against a temporary database and a fake
 * remote service. The first Env::Get builds everything in dependency order, and the environment's
 * TearDown calls Shutdown after the last test. A typical case empties the tables, signs in a user,
 * sends requests over HTTP and drains the background work before looking at the results. Tests
 * share one Env, along with process-wide state such as the current access token, the sessions and
 * the delay runner.
 */
#include "support/accounts_env/accounts_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "conf/config.h"
#include "framework/delay_runner.h"
#include "framework/http_context.h"
#include "framework/http_server.h"
#include "framework/session.h"
#include "ktl_api_sdk/client.h"
#include "models/accounts/installation_registration.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/register_all.h"
#include "orm/db.h"
#include "orm/model.h"
#include "routers/router.h"
#include "websocket_service/websocket_service.h"
#include "platform/https.h"

namespace accounts_env {

struct Env::Server {
  framework::HttpServer http;
};

namespace {

// Null until the first Get, so a binary whose tests never ask for the Env starts no server and has
// nothing to shut down.
Env* g_env = nullptr;

class Environment : public ::testing::Environment {
 public:
  void TearDown() override {
    if (g_env) g_env->Shutdown();
  }
};
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

Env& Env::Get() {
  // There is no lock, so the first call must not race with another. If the constructor throws,
  // g_env stays null and the next call tries again.
  if (!g_env) g_env = new Env();  // ends with the binary; Shutdown removes what it made
  return *g_env;
}

Env::Env() {
  // Comes first because the database, the fake service and the environment variables below all use
  // folders inside it.
  root_ = std::make_unique<kestrelle_test::TempDir>("accounts");
  // Nothing the program writes may land in the real home folder.
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    ::setenv(var, root_->MakeDir(std::string("xdg/") + var).c_str(), 1);
  }
  // Temporary files the program makes (remembered passphrases, uploads,
  // exports) go into the root too.
  outerTmp_ = root_->path().parent_path();
  ::setenv("TMPDIR", root_->MakeDir("tmp").c_str(), 1);
  // The XDG variables are already set, so any default path derived from them lies under the root.
  conf::Config = conf::DefaultConfiguration();
  db_ = std::make_unique<kestrelle_test::TestDatabase>(*root_);
  if (auto err = db_->Open({.models = models::RegisterAll, .startUp = true, .secretStore = true}))
    throw std::runtime_error("database: " + err.message());

  fake_service::Options options;
  options.WorkDir = root_->MakeDir("fake").string();
  service_ = std::make_unique<fake_service::FakeService>(options);
  // Must follow the creation of the fake service, which supplies the address, the credentials and
  // the CA file.
  ktl_api_sdk::Configure(service_->BaseUrl(), service_->ClientId(), service_->ClientSecret());
  platform::SetDeploymentCaFile(service_->CaFile());

  framework::GlobalSessions().Start("begoosessionID", std::chrono::seconds(3600));
  // Background steps run when a test drains them, on the test's thread.
  framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>(nullptr, false));
  websocket_service::InitializeWebsocket();
  server_ = std::make_unique<Server>();
  // Routes are registered before Start, so the first request already finds them.
  routers::Setup(server_->http);
  framework::HttpServerOptions http;
  // Port 0 lets the system pick a free port, so parallel test binaries do not collide; Port()
  // reports the one chosen.
  http.port = 0;
  if (auto err = server_->http.Start(http)) throw std::runtime_error("server: " + err.message());
}

uint16_t Env::Port() const { return server_->http.Port(); }

// Background work is drained while the database and the fake service still exist, then the servers
// stop, and the root folder goes last because the others keep files in it. The Env cannot be used
// afterwards: Port and ResetDatabase dereference members released here.
void Env::Shutdown() {
  models::StopInstallKtlUserDevice();
  framework::DefaultDelayRunner().Drain();
  if (server_) server_->http.Stop();
  websocket_service::StopWebsocket();
  framework::GlobalSessions().Stop();
  if (service_) service_->Stop();
  db_.reset();
  server_.reset();
  service_.reset();
  root_.reset();
}

// Call this after a request whose deferred work the test wants to see finished.
size_t Env::DrainBackground() { return framework::DefaultDelayRunner().Drain(); }

void Env::ResetDatabase() {
  // A table a case dropped on purpose is missing: the others are still emptied.
  for (const auto& table : orm::RegisteredTables()) (void)orm::Exec("DELETE FROM " + orm::QuoteIdent(table.name));
  // The current token would otherwise outlive the row just deleted and leak a signed-in user into
  // the next case.
  models::ClearCurrentAccessToken();
  service_->ClearScripts();
  service_->ClearRequests();
}

// Creates a user in the fake service, issues a token pair there and stores it with a client token
// in the database, as a completed sign-in would leave it. The new user becomes the current one,
// replacing any earlier sign-in.
User Env::SignIn(const std::string& local, const std::string& first, const std::string& last) {
  static std::atomic<int> counter{0};
  const int n = ++counter;
  User user;
  user.Email = local + std::to_string(n) + "@example.org";
  user.Password = "pw-" + std::to_string(n);
  user.KtlId = service_->AddUser(user.Email, user.Password, first, last);
  user.ServiceTokens = service_->IssueTokens(user.KtlId);
  user.ClientToken = "client" + std::to_string(n) + std::string(40, 'x') + std::to_string(std::time(nullptr));

  // Carries the plain token values. The record that the store call returns is what the user and
  // the current token keep.
  models::OauthAccessToken clear;
  clear.ResourceOwnerId = user.KtlId;
  clear.ServerToken = user.ServiceTokens.AccessToken;
  clear.ServerRefreshToken = user.ServiceTokens.RefreshToken;
  clear.ClientToken = user.ClientToken;
  clear.ClientRefreshToken = "refresh-" + user.ClientToken;
  clear.CreatedAt = static_cast<int64_t>(std::time(nullptr));
  clear.ExpiresIn = 7200;
  auto stored = models::StoreOauthAccessToken(clear);
  if (!stored.ok()) throw std::runtime_error("store token: " + stored.err.message());
  user.Token = stored.value;
  models::SetCurrentAccessToken(stored.value);
  return user;
}

// Reads the row and opens it to get the plain tokens. A missing row or one that cannot be opened
// gives an empty pair, not an exception.
fake_service::TokenPair Env::StoredServiceTokens(int64_t ktlId) {
  auto row = models::GetOauthAccessTokenByKtlUserId(ktlId);
  if (!row.ok()) return {};
  auto open = models::OpenStoredOauthAccessToken(row.value);
  if (!open.ok()) return {};
  return {open.value.ServerToken, open.value.ServerRefreshToken};
}

// Expires the token issued at sign-in. The User is not updated by a renewal, so after one this
// still names the old token.
void Env::ExpireServiceAccessToken(const User& user) { service_->ExpireAccessToken(user.ServiceTokens.AccessToken); }

void Env::ExpectRenewedPairStored(const User& user) {
  auto stored = StoredServiceTokens(user.KtlId);
  // An empty pair from a failed read would also differ from the old token, so the service is asked
  // about both new tokens as well.
  EXPECT_NE(stored.AccessToken, user.ServiceTokens.AccessToken) << "the renewed pair was not stored";
  EXPECT_TRUE(service_->AccessTokenValid(stored.AccessToken));
  EXPECT_TRUE(service_->RefreshTokenValid(stored.RefreshToken));
  // The current record is held apart from the database row, so a renewal has to reach both.
  auto current = models::CurrentAccessToken();
  EXPECT_TRUE(current && current->ServerToken == stored.AccessToken) << "the current record lacks the renewed pair";
}

kestrelle_test::HttpReply Env::Call(const std::string& method, const std::string& path, const User& user,
                                    const std::string& body, const std::string& content_type,
                                    std::vector<std::pair<std::string, std::string>> headers) {
  // The headers were passed by value, so the caller's list is unchanged.
  headers.insert(headers.begin(), {"Authorization", "Bearer " + user.ClientToken});
  return CallPlain(method, path, body, content_type, std::move(headers));
}

kestrelle_test::HttpReply Env::CallPlain(const std::string& method, const std::string& path,
                                         const std::string& body, const std::string& content_type,
                                         std::vector<std::pair<std::string, std::string>> headers) {
  kestrelle_test::HttpRequestSpec spec;
  spec.method = method;
  spec.path = path;
  spec.body = body;
  // An empty body with the form type is sent without a content type; any other type is kept even
  // when the body is empty.
  spec.content_type = body.empty() && content_type == "application/x-www-form-urlencoded" ? "" : content_type;
  spec.headers = std::move(headers);
  spec.timeout_seconds = 60;  // key generation included; a bound for a broken case
  return kestrelle_test::HttpCall(Port(), spec);
}

// Keeps the order and any repeated keys: {a,1}, {b,2} gives "a=1&b=2". Escaping stops a & or =
// inside a value from splitting it.
std::string Form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += "&";
    out += framework::QueryEscape(k) + "=" + framework::QueryEscape(v);
  }
  return out;
}

// Fields come first, then files. Names are inserted unescaped, so they must hold no quotes or line
// breaks, and no content may contain the boundary line.
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::vector<FilePart>& files, std::string* content_type) {
  const std::string boundary = "kestrelle-test-boundary-7d3f";
  std::string body;
  for (const auto& [name, value] : fields)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  for (const auto& f : files)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.Field + "\"; filename=\"" +
            f.FileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.Content + "\r\n";
  body += "--" + boundary + "--\r\n";
  // The header must name the same boundary as the body, so a caller that sends the body needs this
  // value; null skips it.
  if (content_type) *content_type = "multipart/form-data; boundary=" + boundary;
  return body;
}

std::vector<nlohmann::json> OfType(const std::vector<nlohmann::json>& events, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const auto& e : events)
    if (e.is_object() && e.value("type", "") == type) out.push_back(e);
  return out;
}

}  // namespace accounts_env
