#pragma once
// One fake service for the whole test binary, and the client pointed at it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "ktl_api_sdk/ktl_api_sdk.h"
#include "support/fake_service/fake_service.h"

namespace sdk_test {

fake_service::FakeService& Service();

// The client's bound over one exchange in these tests: every wait on the fake
// ends well inside it, and a fault that hangs fails within it.
inline constexpr std::chrono::seconds kCallBound{5};

// Points the client at the shared fake service, trusting its CA, with the
// tests' time-out; forgets earlier scripts and requests.
void UseSharedService();

// A fresh signed-up user with a token pair.
struct SignedIn {
  int64_t UserId = 0;
  std::string Email;
  std::string Password;
  fake_service::TokenPair Tokens;
};
SignedIn NewUser(const std::string& prefix = "user");

// The user's service tokens, as every endpoint takes them.
inline const std::string& A(const SignedIn& u) { return u.Tokens.AccessToken; }
inline const std::string& R(const SignedIn& u) { return u.Tokens.RefreshToken; }

// ---- seeding the fake's data ----
// The id the fake handed out last (the record a seed just made).
int64_t LastSeededId();
// A key record of `u` at the service; answers its id.
int64_t SeedKey(const SignedIn& u, const std::string& type, const std::string& purpose, const std::string& content);
// An active public key of `u` for e-mail.
inline int64_t SeedPublicKey(const SignedIn& u, const std::string& content) {
  return SeedKey(u, "public", "email", content);
}

// Base fixture: shared service, a fresh user, clean scripts and requests;
// stalled answers are released when the case ends.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseSharedService();
    user = NewUser();
  }
  void TearDown() override {
    Service().ReleaseWaits();
    Service().ClearScripts();
  }

  // The one request recorded since the last ClearRequests that matched.
  fake_service::RecordedRequest OnlyRequest(const std::string& method, const std::string& pattern);

  SignedIn user;
};

}  // namespace sdk_test
