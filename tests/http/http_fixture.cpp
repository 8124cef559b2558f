#include "http/http_fixture.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <cstdlib>
#include <stdexcept>

#include "conf/config.h"
#include "framework/controller.h"
#include "framework/session.h"
#include "models/oauth_access_token_auth.h"
#include "models/register_all.h"
#include "orm/crud.h"
#include "orm/init.h"
#include "platform/secret_store.h"
#include "routers/router.h"
#include "websocket_service/websocket_service.h"
#include "http/test_routes.h"

namespace kestrelle_test {

std::filesystem::path MakeTempDir(const std::string& tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("kestrelle-" + tag + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

TestServer& TestServer::Get() {
  static TestServer* server = new TestServer();  // lives until the process ends
  return *server;
}

TestServer::TestServer() {
  temp_ = MakeTempDir("http");
  conf::Config = conf::DefaultConfiguration();
  conf::Config.RestApi.ClientId = std::string(64, 'a');
  conf::Config.RestApi.ClientSecret = std::string(64, 'b');

  platform::SecretStore::SetDefaultForTests(platform::SecretStore::WithKeyFile((temp_ / "master.key").string()));
  models::RegisterAll();
  auto err = orm::InitDatabaseAt({(temp_ / "database").string(), ""});
  if (err) throw std::runtime_error("database: " + err.message());

  framework::GlobalSessions().Start("begoosessionID", std::chrono::seconds(3600));
  framework::SetViewsPath(std::string(KESTRELLE_SOURCE_DIR) + "/resources/views");
  websocket_service::InitializeWebsocket();

  AddTestRoutes(server_.GetRouter());
  routers::Setup(server_);
  framework::HttpServerOptions options;
  options.port = 0;
  options.static_dir = std::string(KESTRELLE_SOURCE_DIR) + "/resources/static";
  auto start = server_.Start(options);
  if (start) throw std::runtime_error("server: " + start.message());
}

HttpReply TestServer::Send(const HttpRequestSpec& spec) {
  HttpRequestSpec bounded = spec;
  bounded.timeout_seconds = 30;
  return HttpCall(Port(), bounded);
}

HttpReply TestServer::Get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequestSpec spec;
  spec.path = path;
  spec.headers = std::move(headers);
  return Send(spec);
}

models::OauthAccessToken TestServer::AddToken(const std::string& client_token, int64_t created_at,
                                              int64_t expires_in, int64_t owner) {
  models::OauthAccessToken clear;
  clear.ResourceOwnerId = owner;
  clear.ClientToken = client_token;
  clear.ClientRefreshToken = "refresh-" + client_token;
  clear.ServerToken = "server-" + client_token;
  clear.ServerRefreshToken = "server-refresh-" + client_token;
  clear.CreatedAt = created_at;
  clear.ExpiresIn = expires_in;
  auto stored = models::StoreOauthAccessToken(clear);
  if (stored.err) throw std::runtime_error("store token: " + stored.err.message());
  return stored.value;
}

void TestServer::RemoveAllTokens() {
  auto list = models::GetAllOauthAccessToken({}, {}, {}, {}, 0, -1);
  if (!list.err) {
    for (const auto& row : list.value.rows) models::DeleteOauthAccessToken(row.Id);
  }
  models::ClearCurrentAccessToken();
}

}  // namespace kestrelle_test
