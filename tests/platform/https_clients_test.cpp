// Every HTTPS client of the program takes its handle from the one builder:
// each refuses a server whose certificate its trust does not vouch for (no
// request reaches that server), and follows no redirect it did not ask for
// (the redirect's target is never asked). The servers are the fake service on
// loopback, one with a certificate the trusted CA did not sign.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "conf/config.h"
#include "framework/crash_report.h"
#include "ktl_api_sdk/client.h"
#include "lib/helpers.h"
#include "lib/oauth2utils/oauth2utils.h"
#include "models/update/update_check.h"
#include "models/update/version.h"
#include "orm/model.h"
#include "platform/https.h"
#include "support/db/test_database.h"
#include "support/fake_service/fake_service.h"
#include "support/kit/temp_dir.h"

namespace {

using fake_service::Answer;
using fake_service::FakeService;

// A server whose certificate the test CA did not sign, and one whose
// certificate it signed for another host name.
FakeService& Untrusted(fake_service::Options::Certificate kind) {
  auto make = [](fake_service::Options::Certificate cert) {
    fake_service::Options o;
    o.Cert = cert;
    return o;
  };
  static FakeService selfSigned(make(fake_service::Options::Certificate::SelfSigned));
  static FakeService wrongHost(make(fake_service::Options::Certificate::WrongHost));
  return kind == fake_service::Options::Certificate::SelfSigned ? selfSigned : wrongHost;
}

FakeService& Trusted() {
  static FakeService service;
  return service;
}

// A client of the program, making its usual request to `base` + "start"
// (or, for crash reports, to the store address under `base`).
struct Client {
  std::string name;
  std::function<void(const std::string& base)> call;
};

class HttpsClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(db_.Open({.models = [] { orm::Register<models::Version>(); }}));
    conf::Config.Version = "1.0.0";
    lib::RemoteFileLimits limits;
    limits.maxRedirects = 0;  // a download follows redirects only when its limits ask for them
    lib::SetRemoteFileLimits(limits);
    framework::SetStackSymbolizer(false);
  }
  void TearDown() override {
    platform::SetDeploymentCaFile("");
    lib::SetRemoteFileLimits({});
    oauth2utils::SetTokenEndpoint("google", "");
    conf::Config = conf::DefaultConfiguration();
    framework::StopSentry();
    framework::SetStackSymbolizer(true);
  }

  std::vector<Client> Clients() {
    return {
        {"service client",
         [](const std::string& base) {
           ktl_api_sdk::Configure(base, "client", "secret");
           (void)ktl_api_sdk::Execute("GET", "start", {});  // only what reached the server is looked at
         }},
        {"OAuth token request",
         [](const std::string& base) {
           oauth2utils::SetTokenEndpoint("google", base + "start");
           (void)oauth2utils::GetClientAccessTokenByRefreshToken("google", "refresh");  // likewise
         }},
        {"update check",
         [](const std::string& base) {
           conf::Config.CheckForUpdateUrl = base + "start";
           (void)models::CheckForUpdate(true);  // likewise
         }},
        {"remote-file download",
         [this](const std::string& base) {
           (void)lib::SaveRemoteFile((dir_ / "file").string(), base + "start");  // likewise
         }},
        {"crash report",
         [](const std::string& base) {
           // "https://127.0.0.1:<port>/" becomes "https://key@127.0.0.1:<port>/7".
           const std::string dsn = "https://0123456789abcdef@" + base.substr(8) + "7";
           ASSERT_FALSE(framework::InitSentry(dsn));
           ASSERT_NE(framework::CaptureCrashMessage("a failure"), "");
           framework::FlushCrashReports(std::chrono::minutes(1));
           framework::StopSentry();
         }},
    };
  }

  kestrelle_test::TempDir dir_{"https-clients"};
  kestrelle_test::TestDatabase db_{dir_};
};

TEST_F(HttpsClients, RefuseAServerTheirTrustDoesNotVouchFor) {
  using Certificate = fake_service::Options::Certificate;
  const struct {
    std::string name;
    Certificate cert;
  } servers[] = {
      {"certificate the trusted CA did not sign", Certificate::SelfSigned},
      {"certificate for another host", Certificate::WrongHost},
  };
  for (const auto& server : servers) {
    FakeService& untrusted = Untrusted(server.cert);
    // The CA trusted is the test CA, the one each server's CaFile names.
    platform::SetDeploymentCaFile(untrusted.CaFile());
    untrusted.Script("*", "*", Answer::Text(200, "reached", 0));
    for (const Client& client : Clients()) {
      SCOPED_TRACE(server.name + ", " + client.name);
      untrusted.ClearRequests();
      client.call(untrusted.BaseUrl());
      EXPECT_TRUE(untrusted.Requests().empty()) << "a request went past the certificate check";
    }
  }
}

TEST_F(HttpsClients, FollowNoRedirectTheyDidNotAskFor) {
  platform::SetDeploymentCaFile(Trusted().CaFile());
  Trusted().ClearScripts();
  Answer landed = Answer::Text(200, "landed", 0);
  Trusted().Script("*", "landed*", landed);
  Answer moved = Answer::Empty(302, 0);
  moved.Location = Trusted().BaseUrl() + "landed";
  Trusted().Script("*", "*", moved);
  for (const Client& client : Clients()) {
    SCOPED_TRACE(client.name);
    Trusted().ClearRequests();
    client.call(Trusted().BaseUrl());
    EXPECT_EQ(Trusted().Requests().size(), 1u) << "the request reached the server once";
    EXPECT_TRUE(Trusted().RequestsTo("*", "landed*").empty()) << "the redirect was followed";
  }
}

// The same download, when its limits ask for redirects, follows them: the
// rule above is the policy's, not that of a client that cannot follow.
TEST_F(HttpsClients, ADownloadThatAsksForRedirectsFollowsThem) {
  platform::SetDeploymentCaFile(Trusted().CaFile());
  Trusted().ClearScripts();
  Trusted().Script("*", "landed*", Answer::Text(200, "landed", 0));
  Answer moved = Answer::Empty(302, 0);
  moved.Location = Trusted().BaseUrl() + "landed";
  Trusted().Script("*", "*", moved);
  Trusted().ClearRequests();
  lib::RemoteFileLimits limits;
  limits.maxRedirects = 1;
  lib::SetRemoteFileLimits(limits);
  EXPECT_FALSE(lib::SaveRemoteFile((dir_ / "file").string(), Trusted().BaseUrl() + "start"));
  EXPECT_EQ(Trusted().RequestsTo("*", "landed*").size(), 1u);
}

}  // namespace
