// Pushing a changed key to the service: the local row is saved whatever the
// service answers, the outcome is logged, and renewed service tokens are kept.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ktl_api_sdk/client.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/keys/pgp_key.h"
#include "models/accounts/service_tokens.h"
#include "support/models/models_db.h"
#include "orm/db.h"
#include "support/fake_service/fake_service.h"
#include "support/kit/log_capture.h"
#include "platform/https.h"

namespace {

// One fake service runs for the whole suite, and each test signs in a new user on it. The row is
// stored with the old content and only the copy in memory then gets the new one, so
// ExpectSavedLocally passes only if ExportContent wrote the row.
class ExportContentTest : public models_test::ModelsDbTest {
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
    ktl_api_sdk::SetTimeout(std::chrono::seconds(10));
    // The service outlives the single test, so scripted answers and recorded requests left from an
    // earlier one would distort the request counts.
    service_->ClearScripts();
    service_->ClearRequests();

    // The counter is static and never reset, which keeps the addresses unique within the shared
    // service.
    userId_ = service_->AddUser("key" + std::to_string(++users_) + "@example.org", "pw");
    tokens_ = service_->IssueTokens(userId_);
    models::OauthAccessToken current;
    current.Id = 1;
    current.ResourceOwnerId = userId_;
    current.ServerToken = tokens_.AccessToken;
    current.ServerRefreshToken = tokens_.RefreshToken;
    models::SetCurrentAccessToken(current);

    key_.PgpKeyKtlUserId = userId_;
    // This id forms the request path, hence "keys/41" in the scripts.
    key_.ServerKeyId = 41;
    key_.KeyType = "public";
    key_.Content = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nold\n-----END PGP PUBLIC KEY BLOCK-----\n";
    ASSERT_TRUE(models::AddPgpKey(key_).ok());
    key_.Content = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nnew\n-----END PGP PUBLIC KEY BLOCK-----\n";
  }
  void TearDown() override {
    // The current token is held outside the fixture and would otherwise stay signed in for later
    // tests.
    models::ClearCurrentAccessToken();
    ModelsDbTest::TearDown();
  }

  // The scripted status answers only requests with a valid token. One with an expired token gets
  // the service's own refusal, which is what sets off a renewal.
  static fake_service::Answer OnlyAuthorized(int status) {
    auto a = fake_service::Answer::Empty(status, 0);
    a.OnlyAuthorized = true;
    return a;
  }
  void ExpectSavedLocally() {
    auto stored = models::GetPgpKeyById(key_.Id);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored.value.Content, key_.Content);
    EXPECT_EQ(stored.value.ServerKeyId, 41);
  }

  static inline std::unique_ptr<fake_service::FakeService> service_;
  static inline int users_ = 0;
  int64_t userId_ = 0;
  fake_service::TokenPair tokens_;
  models::PgpKey key_;
};

TEST_F(ExportContentTest, SendsTheContentAndSavesTheRow) {
  service_->Script("PUT", "keys/41", OnlyAuthorized(204));
  kestrelle_test::LogCapture capture;
  key_.ExportContent(*models::SignedInServiceUser());
  ExpectSavedLocally();
  auto sent = service_->RequestsTo("PUT", "keys/41");
  ASSERT_EQ(sent.size(), 1u);
  // The content is the entire body: no other column of the key is sent.
  EXPECT_EQ(sent[0].JsonBody(), (fake_service::Json{{"content", key_.Content}}));
  EXPECT_EQ(sent[0].Header("Authorization").value_or(""), "Bearer " + tokens_.AccessToken);
  EXPECT_TRUE(capture.Contains("API call PUT /keys/41 success 204")) << capture.All();
}

TEST_F(ExportContentTest, KeepsRenewedServiceTokens) {
  service_->Script("PUT", "keys/41", OnlyAuthorized(204));
  // Only the service knows that the token has expired. The client still sends it, is refused,
  // renews it with the refresh token and repeats the request.
  service_->ExpireAccessToken(tokens_.AccessToken);
  key_.ExportContent(*models::SignedInServiceUser());
  ExpectSavedLocally();
  auto current = models::CurrentAccessToken();
  ASSERT_TRUE(current);
  EXPECT_NE(current->ServerToken, tokens_.AccessToken);
  EXPECT_TRUE(service_->AccessTokenValid(current->ServerToken));
  EXPECT_EQ(service_->RequestsTo("PUT", "keys/41").size(), 2u);  // refused once, then sent again
}

TEST_F(ExportContentTest, AKeyChangeMadeMeanwhileIsNotUndone) {
  // The copy was read while the key was active; a key change has since made
  // it inactive. Pushing the new content must not make it active again.
  service_->Script("PUT", "keys/41", OnlyAuthorized(204));
  auto changed = models::GetPgpKeyById(key_.Id).value;
  changed.IsActive = 0;
  changed.RevokedAt = 1800000000;
  // The column list limits this write to the two named fields, so the old content stays in the row
  // for ExportContent to replace.
  ASSERT_FALSE(models::UpdatePgpKeyColumnsById(changed, {"IsActive", "RevokedAt"}));
  // Keeps the copy in memory out of date on purpose: saving the full copy would write this 1 over
  // the stored 0.
  key_.IsActive = 1;
  key_.ExportContent(*models::SignedInServiceUser());
  auto stored = models::GetPgpKeyById(key_.Id).value;
  EXPECT_EQ(stored.Content, key_.Content);
  EXPECT_EQ(stored.IsActive, 0);
  EXPECT_EQ(stored.RevokedAt, 1800000000);
  EXPECT_EQ(service_->RequestsTo("PUT", "keys/41").size(), 1u);
}

TEST_F(ExportContentTest, ARefusalIsLoggedAndTheRowStaysSaved) {
  // The refusal reaches the log, not the caller, and the new content stays in the local row.
  service_->Script("PUT", "keys/41", OnlyAuthorized(422));
  kestrelle_test::LogCapture capture;
  key_.ExportContent(*models::SignedInServiceUser());
  ExpectSavedLocally();
  EXPECT_TRUE(capture.Contains("API call PUT /keys/41 failed. code: 422")) << capture.All();
}

// The local save comes first and decides whether the request is made. A missing row counts as a
// failed save, just like a write the database rejects.
TEST_F(ExportContentTest, AKeyThatCouldNotBeSavedIsNotSent) {
  service_->Script("PUT", "keys/41", OnlyAuthorized(204));
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"the row is gone", [this] { ASSERT_FALSE(orm::Exec("DELETE FROM pgp_key WHERE id = ?", {orm::Value(key_.Id)})); }},
      {"the store refuses the write",
       [] {
         // The trigger aborts every later update of the table and stays in place, so a case added
         // after this one would fail for the same reason.
         ASSERT_FALSE(orm::Exec("CREATE TRIGGER refuse_key BEFORE UPDATE ON pgp_key "
                                "BEGIN SELECT RAISE(ABORT, 'key write refused'); END"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service_->ClearRequests();
    // With the id cleared, each case adds a row of its own and does not depend on the one deleted
    // before.
    key_.Id = 0;
    ASSERT_TRUE(models::AddPgpKey(key_).ok());
    c.spoil();
    kestrelle_test::LogCapture capture;
    key_.ExportContent(*models::SignedInServiceUser());
    EXPECT_TRUE(service_->RequestsTo("PUT", "keys/41").empty());
    EXPECT_TRUE(capture.Contains("[E] PgpKey.ExportContent: key " + std::to_string(key_.Id) + " not saved"))
        << capture.All();
  }
}

}  // namespace
