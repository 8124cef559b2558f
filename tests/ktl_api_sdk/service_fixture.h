#pragma once
// One fake service for the whole test binary, and the client pointed at it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ktl_api_sdk/ktl_api_sdk.h"
#include "support/fake_service/fake_service.h"

namespace sdk_test {

fake_service::FakeService& Service();

// Points the client at the shared fake service, trusting its CA, with the
// normal time-out; forgets earlier scripts and requests.
void UseSharedService();

// A fresh signed-up user with a token pair.
struct SignedIn {
  int64_t UserId = 0;
  std::string Email;
  std::string Password;
  fake_service::TokenPair Tokens;
};
SignedIn NewUser(const std::string& prefix = "user");

// Base fixture: shared service, a fresh user, clean scripts and requests.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseSharedService();
    user = NewUser();
  }
  void TearDown() override { Service().ClearScripts(); }

  // The one request recorded since the last ClearRequests that matched.
  fake_service::RecordedRequest OnlyRequest(const std::string& method, const std::string& pattern);

  SignedIn user;
};

}  // namespace sdk_test
