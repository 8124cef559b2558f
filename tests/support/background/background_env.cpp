/*
 * Sets up the world the background tests share and puts it back to a known state between cases. A
 * global gtest environment builds the database, the fake service, the event hub and the HTTP
 * server once, and the free functions reach them through g_env. These functions therefore work
 * only between the environment's SetUp and TearDown. Each case calls ResetState before and after
 * its body, then signs users in with stored tokens and talks to the server over HTTP or a
 * websocket.
 */
#include "support/background/background_env.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "conf/config.h"
#include "framework/cron.h"
#include "framework/delay_runner.h"
#include "framework/http_server.h"
#include "framework/session.h"
#include "ktl_api_sdk/client.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/broadcast.h"
#include "models/jobs/channel_workers.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/register_all.h"
#include "orm/db.h"
#include "routers/router.h"
#include "support/db/test_database.h"
#include "support/kit/temp_dir.h"
#include "tasker/core.h"
#include "tasks/tasks.h"
#include "websocket_service/websocket_service.h"
#include "platform/https.h"

namespace background_test {
namespace {

// Member order matters: the database is built in the temporary folder, so the folder is declared
// first and destroyed last.
struct Env {
  kestrelle_test::TempDir dir{"background"};
  kestrelle_test::TestDatabase db{dir};
  framework::HttpServer server;
  std::unique_ptr<fake_service::FakeService> service;
};
Env* g_env = nullptr;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_env = new Env();
    conf::Config = conf::DefaultConfiguration();
    auto err = g_env->db.Open({.models = models::RegisterAll, .startUp = true, .secretStore = true});
    ASSERT_FALSE(err) << err.message();

    fake_service::Options options;
    // The service works inside the environment's folder, so its files go when that folder is
    // removed.
    options.WorkDir = g_env->dir.MakeDir("service").string();
    g_env->service = std::make_unique<fake_service::FakeService>(options);
    ktl_api_sdk::Configure(g_env->service->BaseUrl(), g_env->service->ClientId(), g_env->service->ClientSecret());
    platform::SetDeploymentCaFile(g_env->service->CaFile());

    framework::GlobalSessions().Start("begoosessionID", std::chrono::seconds(3600));
    websocket_service::InitializeWebsocket();
    routers::Setup(g_env->server);
    framework::HttpServerOptions http;
    // Port 0 lets the system choose a free port; ServerPort reads the chosen one after the start.
    http.port = 0;
    auto started = g_env->server.Start(http);
    ASSERT_FALSE(started) << started.message();
  }
  // Stops the sources of work before what they use: background jobs first, then the server and the
  // hub, and only then the fake service and the database.
  void TearDown() override {
    tasks::StopBackgroundWork();
    EXPECT_TRUE(tasker::WaitForQuiet(std::chrono::seconds(10))) << "a job handler still ran at the end";
    g_env->server.Stop();
    websocket_service::StopWebsocket();
    g_env->service->Stop();
    g_env->db.Close();
    delete g_env;
    g_env = nullptr;
  }
};

// The variable exists so that the call runs during static initialisation, ahead of RUN_ALL_TESTS.
// gtest takes ownership of the environment and deletes it.
[[maybe_unused]] auto* const g_registered = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

uint16_t ServerPort() { return g_env->server.Port(); }
fake_service::FakeService& Service() { return *g_env->service; }

// Workers are stopped and job handlers waited for before any row is deleted, so that a late
// handler does not write into the emptied tables.
void ResetState() {
  models::StopEmailAndContactPolling();
  models::CloseRequestChannels();
  framework::ReplaceDefaultCronScheduler(std::make_unique<framework::CronScheduler>());
  framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>(nullptr, false));
  EXPECT_TRUE(tasker::WaitForQuiet(std::chrono::seconds(10))) << "a job handler of the last test still ran";
  // A remembered passphrase may live in a file of the system temporary
  // folder, which the row names: remove those before the rows go.
  if (auto files = orm::Query("SELECT passphrase_file_name FROM account_settings", {}); files.ok()) {
    for (const auto& row : files.value) {
      const std::string name = orm::detail::ToText(row.front());
      if (!name.empty()) {
        // With an error code, remove does not throw when the file cannot be removed.
        std::error_code ignored;
        std::filesystem::remove(name, ignored);
      }
    }
  }
  for (const char* table : {"task", "notifications", "device_notifications", "oauth_access_tokens", "ktl_user",
                            "account_settings", "installation", "email", "ktl_email_data", "ktl_email_conversations",
                            "ktl_email_conversation_folders", "folder", "email_account"}) {
    EXPECT_FALSE(orm::Exec(std::string("DELETE FROM ") + table)) << table;
  }
  // Empty sets replace the operations a test installed, whose callbacks may refer to objects of
  // that test.
  models::SetBackgroundOperations({});
  models::SetContactEventQueries({});
  tasks::SetJobOperations({});
  tasks::SetJobSendWait(std::chrono::seconds(10));
  models::SetWorkerPause(std::chrono::milliseconds(1000));
  models::ClearCurrentAccessToken();
  g_env->service->ClearScripts();
  g_env->service->ClearRequests();
}

// The counter is never reset, so tokens differ throughout the binary: the first call, for owner 7,
// gives "client-7-1" followed by 40 times "c". The answer is the clear text from the local record,
// not a value read back from the store.
std::string AddLocalToken(int64_t owner, const std::string& serverToken, const std::string& serverRefresh) {
  static int counter = 0;
  models::OauthAccessToken clear;
  clear.ResourceOwnerId = owner;
  clear.ClientToken = "client-" + std::to_string(owner) + "-" + std::to_string(++counter) + std::string(40, 'c');
  clear.ClientRefreshToken = "refresh-" + clear.ClientToken;
  clear.ServerToken = serverToken.empty() ? "server-" + clear.ClientToken : serverToken;
  clear.ServerRefreshToken = serverRefresh.empty() ? "server-refresh-" + clear.ClientToken : serverRefresh;
  clear.CreatedAt = static_cast<int64_t>(std::time(nullptr));
  clear.ExpiresIn = 3600;
  auto stored = models::StoreOauthAccessToken(clear);
  EXPECT_FALSE(stored.err) << stored.err.message();
  return clear.ClientToken;
}

void SignIn(int64_t owner, const std::string& serverToken, const std::string& serverRefresh) {
  AddLocalToken(owner, serverToken, serverRefresh);
  // Takes whichever record the store gives as first. That is sure to be the new one when the table
  // was empty before, as it is after ResetState.
  auto first = models::FirstStoredOauthAccessToken();
  ASSERT_FALSE(first.err);
  ASSERT_TRUE(first.value);
  models::SetCurrentAccessToken(*first.value);
}

kestrelle_test::HttpReply Call(const std::string& method, const std::string& path, const std::string& bearer,
                               const std::string& body, const std::string& contentType) {
  kestrelle_test::HttpRequestSpec spec;
  spec.method = method;
  spec.path = path;
  // An empty bearer sends no Authorization header at all, which makes the request an anonymous
  // one.
  if (!bearer.empty()) spec.headers.push_back({"Authorization", "Bearer " + bearer});
  spec.body = body;
  spec.content_type = contentType;
  return kestrelle_test::HttpCall(ServerPort(), spec);
}

// Waits up to 500 times 10 ms for the hub's whole list to become empty, not just for this socket
// to leave it. Another client still connected at that moment would use up the wait and fail the
// case.
WsClient::~WsClient() {
  Close();
  for (int i = 0; i < 500 && !websocket_service::SubscriberNames().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(websocket_service::SubscriberNames().empty()) << "the hub still listed the test's socket 5 s after it closed";
}

}  // namespace background_test
