// Every route of the table, asked of the running program past its guard (a
// signed-in bearer token and the application signature), answers from its
// own handler: never the page an unknown path gets, never the guard's refusal.
// The service is a closed loopback port, so handlers that call it fail at once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <string>

#include "framework/http_context.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "routers/router.h"
#include "rest_api_auth/rest_api_auth.h"
#include "support/kit/http_call.h"
#include "support/kit/temp_dir.h"
#include "support/program/program.h"

namespace {

const std::string kToken(64, 'r');
const std::string kAppId = "route-check-app";
const std::string kAppSecret = "route-check-secret";
constexpr const char* kUnknownPathPage = "<p>Page not found</p>";

// A signed-in token row, as a sign-in leaves it (the table keeps digests of
// the tokens); again after a route that signs out took it away.
bool SeedToken(const std::filesystem::path& db) {
  sqlite3* handle = nullptr;
  if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) return false;
  sqlite3_busy_timeout(handle, 60000);
  const std::string sql =
      "INSERT INTO oauth_access_tokens (resource_owner_id, server_token, client_token, client_refresh_token,"
      " server_refresh_token, expires_in, created_at) VALUES (7, '', '" +
      models::TokenDigest(kToken) + "', '" + models::TokenDigest("refresh-" + kToken) + "', '', 86400, " +
      std::to_string(static_cast<long long>(std::time(nullptr))) + ")";
  char* error = nullptr;
  const bool ok = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
  if (!ok) std::cerr << "seed token: " << (error ? error : "?") << "\n";
  sqlite3_free(error);
  sqlite3_close(handle);
  return ok;
}

// A path that reaches the route: parameters filled, a final "*" dropped.
std::string ConcretePath(std::string path) {
  for (auto pos = path.find(':'); pos != std::string::npos; pos = path.find(':')) {
    auto end = path.find('/', pos);
    path.replace(pos, end == std::string::npos ? std::string::npos : end - pos, "42");
  }
  if (path.size() > 1 && path.back() == '*') path.pop_back();
  return path;
}

// What the guard answers when it stops a request.
bool GuardRefused(const kestrelle_test::HttpReply& reply) {
  if (reply.status == 401 && reply.body.find("invalid_access_token") != std::string::npos) return true;
  return reply.status == 403 && (reply.body.find("appid") != std::string::npos ||
                                 reply.body.find("auth failed") != std::string::npos ||
                                 reply.body.find("signature") != std::string::npos);
}

TEST(RouteAnswers, EveryRouteAnswersFromItsHandlerInTheWiredProgram) {
  kestrelle_test::TempDir dir("routes");
  const auto deployment = dir.WriteFile("deployment.json", R"({
    "RestApi.ClientId": ")" + kAppId + R"(",
    "RestApi.ClientSecret": ")" + kAppSecret + R"(",
    "KtlRestApi.BaseUrl": "https://127.0.0.1:9/"
  })");
  kestrelle_test::Program program("routes");
  const uint16_t port = kestrelle_test::FreeLoopbackPort();
  ASSERT_TRUE(program.Start(port, {{"KESTRELLE_DEPLOYMENT_FILE", deployment.string()}}));
  ASSERT_TRUE(program.WaitForStartUp()) << program.Console();
  ASSERT_TRUE(SeedToken(program.Database()));

  const std::string query = "appid=" + kAppId + "&signature=";
  const std::string signature = framework::QueryEscape(rest_api_auth::Signature(kAppId, kAppSecret));

  size_t fromHandler = 0;
  std::string failed;
  for (const auto& route : routers::RouteTable()) {
    const std::string what = route.Method() + " " + route.FullPath();
    SCOPED_TRACE(what);
    kestrelle_test::HttpRequestSpec spec;
    spec.method = route.Method();
    spec.path = ConcretePath(route.FullPath()) + "?" + query + signature;
    spec.headers = {{"Authorization", "Bearer " + kToken}};
    if (spec.method == "POST" || spec.method == "PUT") {
      spec.body = "{}";
      spec.content_type = "application/json";
    }
    spec.timeout_seconds = 60;
    auto reply = kestrelle_test::HttpCall(port, spec);
    if (GuardRefused(reply)) {
      // An earlier route signed the token out: sign in again, ask again.
      ASSERT_TRUE(SeedToken(program.Database()));
      reply = kestrelle_test::HttpCall(port, spec);
    }
    const bool unknownPage = reply.status == 404 && reply.body.find(kUnknownPathPage) != std::string::npos;
    EXPECT_NE(reply.status, 0) << reply.error;
    EXPECT_FALSE(unknownPage) << "answered as an unknown path";
    EXPECT_FALSE(GuardRefused(reply)) << reply.status << " " << reply.body;
    if (reply.status != 0 && !unknownPage && !GuardRefused(reply)) ++fromHandler;
    // A handler that failed is still its handler; the list shows where.
    if (reply.status >= 500) failed += "  " + what + ": " + std::to_string(reply.status) + "\n";
  }
  std::cout << "[routes] " << fromHandler << " of " << routers::RouteTable().size()
            << " routes answered from their handlers; answered 5xx:\n"
            << failed;
  EXPECT_EQ(program.Stop(), 0) << program.Console();
}

}  // namespace
