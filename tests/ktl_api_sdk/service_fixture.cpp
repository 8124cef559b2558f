#include "service_fixture.h"

#include <atomic>

namespace sdk_test {
namespace {

std::unique_ptr<fake_service::FakeService> g_service;

class ServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_service = std::make_unique<fake_service::FakeService>(); }
  void TearDown() override {
    if (g_service) g_service->Stop();
    g_service.reset();
  }
};

[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

}  // namespace

fake_service::FakeService& Service() { return *g_service; }

void UseSharedService() {
  ktl_api_sdk::Configure(Service().BaseUrl(), Service().ClientId(), Service().ClientSecret());
  ktl_api_sdk::SetExtraCaFile(Service().CaFile());
  ktl_api_sdk::SetTimeout(std::chrono::seconds(300));
  Service().ClearScripts();
  Service().ClearRequests();
}

SignedIn NewUser(const std::string& prefix) {
  static std::atomic<int> counter{0};
  SignedIn s;
  s.Email = prefix + std::to_string(++counter) + "@example.org";
  s.Password = "pw-" + std::to_string(counter.load()) + "-Secret!";
  s.UserId = Service().AddUser(s.Email, s.Password, "Ann", "Lee");
  s.Tokens = Service().IssueTokens(s.UserId);
  return s;
}

fake_service::RecordedRequest ServiceTest::OnlyRequest(const std::string& method, const std::string& pattern) {
  auto matching = Service().RequestsTo(method, pattern);
  EXPECT_EQ(matching.size(), 1u) << method << " " << pattern;
  return matching.empty() ? fake_service::RecordedRequest{} : matching.back();
}

}  // namespace sdk_test
