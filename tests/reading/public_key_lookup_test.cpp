// The key of one address: the stored key of a known person first, else the
// service's, with what each service answer means to the caller.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ktl_api_sdk/client.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/oauth_access_token.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/contacts/public_keys.h"
#include "platform/https.h"
#include "models/keys/pgp_key.h"
#include "orm/db.h"
#include "support/fake_service/fake_service.h"
#include "support/models/models_db.h"

namespace {

// Drives GetPublicKeyByEmail against one fake service shared by the whole suite, with a new
// service user, token pair and local person for every test. SetUp points the client SDK at that
// service, empties its scripts and request log, and stores the issued tokens as the current access
// token before a test body asks for SignedInServiceUser. The test bodies script the answer of the
// public_key route, then read Key, Failed and Err, the request log, or the token left in the
// store. TearDown clears the current token before the base class takes its own setup down.
class PublicKeyLookupTest : public models_test::ModelsDbTest {
 protected:
  static void SetUpTestSuite() { service_ = std::make_unique<fake_service::FakeService>(); }
  static void TearDownTestSuite() {
    service_->Stop();
    service_.reset();
  }
  void SetUp() override {
    ModelsDbTest::SetUp();
    ktl_api_sdk::Configure(service_->BaseUrl(), service_->ClientId(), service_->ClientSecret());
    platform::SetDeploymentCaFile(service_->CaFile());
    ktl_api_sdk::SetTimeout(std::chrono::seconds(60));
    // The service outlives each test, so scripts and logged requests would carry over; the
    // stored-key test asserts that no contacts request was logged.
    service_->ClearScripts();
    service_->ClearRequests();
    // The counter is static and goes up first, giving look1, look2 and so on, so no address is
    // registered twice with the shared service.
    userId_ = service_->AddUser("look" + std::to_string(++users_) + "@example.org", "pw");
    tokens_ = service_->IssueTokens(userId_);
    models::OauthAccessToken current;
    current.Id = 1;
    current.ResourceOwnerId = userId_;
    current.ServerToken = tokens_.AccessToken;
    current.ServerRefreshToken = tokens_.RefreshToken;
    models::SetCurrentAccessToken(current);
    me_.KtlId = userId_;
    auto id = models::AddKtlUser(me_);
    ASSERT_TRUE(id.ok());
    // The row id is needed later for the UPDATE by id; it is separate from KtlId, which holds the
    // service's user id.
    me_.Id = id.value;
  }
  void TearDown() override {
    models::ClearCurrentAccessToken();
    ModelsDbTest::TearDown();
  }

  static inline std::unique_ptr<fake_service::FakeService> service_;
  static inline int users_ = 0;
  int64_t userId_ = 0;
  fake_service::TokenPair tokens_;
  models::KtlUser me_;
};

TEST_F(PublicKeyLookupTest, ServiceAnswersTable) {
  struct Case {
    const char* what;
    int status;
    fake_service::Json body;
    std::string wantKey;
    bool wantRetry;
    std::string wantError;
  };
  // Err alone does not tell a caller to try again: a 404 sets Err but leaves Failed false, while
  // 503 and 422 set both. An empty wantError means the message is not checked.
  const std::vector<Case> cases = {
      {"200", 200, {{"id", 5}, {"content", "ARMORED KEY"}, {"key_type", "public"}}, "ARMORED KEY", false, ""},
      {"404", 404, fake_service::Json::object(), "", false, ""},
      {"503", 503, fake_service::Json::object(), "", true, ""},
      {"422 with a description", 422, {{"error", "bad"}, {"error_description", "no such address"}}, "", true,
       "no such address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_->ClearScripts();
    service_->Script("GET", "contacts/*/public_key", fake_service::Answer::Json(c.status, c.body));
    auto as = models::SignedInServiceUser();
    const models::PublicKeyLookup out = models::GetPublicKeyByEmail(me_, *as, "stranger@example.net");
    EXPECT_EQ(out.Key, c.wantKey);
    EXPECT_EQ(out.Failed, c.wantRetry);
    EXPECT_EQ(static_cast<bool>(out.Err), c.status != 200);
    if (!c.wantError.empty()) {
      EXPECT_EQ(out.Err.message(), c.wantError);
    }
  }
}

TEST_F(PublicKeyLookupTest, StoredKeyFirstAndRenewedTokensKeptOnFailure) {
  // The owner's own address with an active key: no service call.
  models::PgpKey key;
  key.PgpKeyKtlUserId = userId_;
  key.KeyType = "public";
  key.Content = "LOCAL KEY";
  auto keyId = models::AddPgpKey(key);
  ASSERT_TRUE(keyId.ok());
  // Both the object handed to the lookup and its database row name the active key.
  me_.ActivePublicKeyId = keyId.value;
  ASSERT_FALSE(orm::Exec("UPDATE ktl_user SET active_public_key_id = ? WHERE id = ?",
                         {orm::Value(keyId.value), orm::Value(me_.Id)}));
  ASSERT_FALSE(orm::Exec("INSERT INTO email_account (email_account_ktl_user_id, email_account_email) VALUES (?, ?)",
                         {orm::Value(userId_), orm::Value(std::string("me@example.org"))}));
  auto as = models::SignedInServiceUser();
  // The blanks around the address must not keep it from matching the stored account.
  EXPECT_EQ(models::GetPublicKeyByEmail(me_, *as, " me@example.org ").Key, "LOCAL KEY");
  EXPECT_TRUE(service_->RequestsTo("GET", "contacts/*").empty());

  // A call whose token the service renewed keeps the new pair, even on a 404.
  auto missing = fake_service::Answer::Json(404, fake_service::Json::object());
  missing.OnlyAuthorized = true;  // an expired token meets a 401 first
  service_->Script("GET", "contacts/*/public_key", missing);
  service_->ExpireAccessToken(tokens_.AccessToken);
  const models::PublicKeyLookup out = models::GetPublicKeyByEmail(me_, *as, "stranger@example.net");
  EXPECT_TRUE(out.Key.empty());
  EXPECT_FALSE(out.Failed);
  auto current = models::CurrentAccessToken();
  ASSERT_TRUE(current);
  // A different token that the service accepts shows that the renewed one was stored, not just
  // used for the retry.
  EXPECT_NE(current->ServerToken, tokens_.AccessToken);
  EXPECT_TRUE(service_->AccessTokenValid(current->ServerToken));
}

}  // namespace
