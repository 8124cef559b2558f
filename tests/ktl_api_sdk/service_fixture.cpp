/*
 * Runs one fake service for the whole test binary and points the client at it. A gtest environment
 * creates the service before the first test and stops it after the last, and Service() hands out
 * that instance in between. The base fixture's set-up restores the client's settings, clears the
 * fake's scripts and recorded requests, and adds a fresh user through the fake itself, so cases
 * share one server without inheriting each other's requests.
 */
#include "service_fixture.h"
#include "platform/https.h"

#include <atomic>

namespace sdk_test {
namespace {

std::unique_ptr<fake_service::FakeService> g_service;

class ServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    fake_service::Options options;
    options.KeepAlive = true;
    g_service = std::make_unique<fake_service::FakeService>(options);
  }
  void TearDown() override {
    if (g_service) g_service->Stop();
    g_service.reset();
  }
};

// Initialised before main, so the environment is registered before the tests run; gtest owns and
// deletes it.
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

}  // namespace

// Valid only between the environment's SetUp and TearDown; outside them the pointer is null.
fake_service::FakeService& Service() { return *g_service; }

void UseSharedService() {
  ktl_api_sdk::Configure(Service().BaseUrl(), Service().ClientId(), Service().ClientSecret());
  platform::SetDeploymentCaFile(Service().CaFile());
  ktl_api_sdk::SetTimeout(kCallBound);
  // A fresh Settings supplies the default, which undoes a limit set by an earlier case.
  ktl_api_sdk::SetMaxReplyBytes(ktl_api_sdk::Settings{}.MaxReplyBytes);
  Service().ClearScripts();
  Service().ClearRequests();
}

SignedIn NewUser(const std::string& prefix) {
  static std::atomic<int> counter{0};
  SignedIn s;
  int n = ++counter;
  s.Email = prefix + std::to_string(n) + "@example.org";
  // Every password ends with "!", as the interface's fixtures do.
  s.Password = "pw-" + std::to_string(n) + "-Secret!";
  s.UserId = Service().AddUser(s.Email, s.Password, "Ann", "Lee");
  s.Tokens = Service().IssueTokens(s.UserId);
  return s;
}

int64_t LastSeededId() {
  int64_t id = 0;
  // NextId is the id to give next: at 8, the last one given was 7.
  Service().WithData([&](fake_service::ServiceData& d) { id = d.NextId - 1; });
  return id;
}

int64_t SeedKey(const SignedIn& u, const std::string& type, const std::string& purpose, const std::string& content) {
  int64_t id = 0;
  Service().WithData([&](fake_service::ServiceData& d) {
    id = d.NextId++;
    d.FindUser(u.UserId)->Keys.push_back({{"id", id},
                                          {"active", true},
                                          {"key_type", type},
                                          {"purpose", purpose},
                                          {"key_id", "0123456789ABCDEF"},
                                          {"content", content},
                                          {"time_to_live", 0},
                                          {"uploaded_at", "2026-01-02T03:04:05Z"}});
  });
  return id;
}

fake_service::RecordedRequest ServiceTest::OnlyRequest(const std::string& method, const std::string& pattern) {
  auto matching = Service().RequestsTo(method, pattern);
  EXPECT_EQ(matching.size(), 1u) << method << " " << pattern;
  // EXPECT does not stop the test, so no match still needs a value to return; with several, the
  // latest is returned.
  return matching.empty() ? fake_service::RecordedRequest{} : matching.back();
}

}  // namespace sdk_test
