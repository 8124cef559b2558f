// The start-up's hand-over to the service client: a deployment file that names
// the service and a CA to trust besides the system store brings the client to
// that service over verified TLS.
#include <gtest/gtest.h>

#include <cstdlib>

#include "conf/config.h"
#include "main/wiring.h"
#include "service_fixture.h"
#include "support/kit/temp_dir.h"

namespace sdk_test {
namespace {

class StartUpTest : public ServiceTest {
 protected:
  // Loads the configuration from a deployment file with these members, as
  // start-up does, and hands it to the client.
  void StartWith(const std::string& members) {
    auto file = dir_.WriteFile("deployment.json", "{" + members + "}");
    ::setenv("KESTRELLE_DEPLOYMENT_FILE", file.c_str(), 1);
    conf::LoadConfiguration();
    ::unsetenv("KESTRELLE_DEPLOYMENT_FILE");
    app::wiring::ConfigureServiceClient();
  }
  std::string Service(const std::string& caFile) {
    return "\"KtlRestApi.BaseUrl\": \"" + sdk_test::Service().BaseUrl() + "\", \"KtlRestApi.ClientId\": \"" +
           sdk_test::Service().ClientId() + "\", \"KtlRestApi.ClientSecret\": \"" +
           sdk_test::Service().ClientSecret() + "\", \"KtlRestApi.ExtraCaFile\": \"" + caFile + "\"";
  }
  void TearDown() override {
    conf::Config = conf::DefaultConfiguration();
    ServiceTest::TearDown();
  }
  kestrelle_test::TempDir dir_{"startup"};
};

TEST_F(StartUpTest, DeploymentFileNamingTheServiceAndItsCaReachesIt) {
  struct Row {
    std::string name;
    std::function<std::string()> members;
    bool reached;
  };
  std::vector<Row> rows = {
      {"the service's CA named", [&] { return Service(sdk_test::Service().CaFile()); }, true},
      {"the CA named relative to the deployment file",
       [&] {
         std::filesystem::copy_file(sdk_test::Service().CaFile(), dir_ / "service-ca.pem",
                                    std::filesystem::copy_options::overwrite_existing);
         return Service("service-ca.pem");
       },
       true},
      // Only the system store: the service's own CA is not trusted, and
      // verification is never turned off.
      {"no CA named", [&] { return Service(""); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sdk_test::Service().ClearRequests();
    StartWith(row.members());
    int status = 0;
    testing::internal::CaptureStdout();
    auto token = ktl_api_sdk::api::NewAccessToken("password", user.Email, user.Password, "", status);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(token.Is<ktl_api_sdk::response::AccessToken>(), row.reached);
    EXPECT_EQ(status, row.reached ? 200 : 503);
    EXPECT_EQ(sdk_test::Service().Requests().size(), row.reached ? 1u : 0u);
    if (row.reached) {
      // The credentials are the deployment's.
      auto form = sdk_test::Service().Requests()[0];
      EXPECT_EQ(form.FormValues("client_id"), std::vector<std::string>{sdk_test::Service().ClientId()});
    }
  }
}

}  // namespace
}  // namespace sdk_test
