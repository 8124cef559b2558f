// GET /api/emails/:id through a server of its own (the program binds the
// route with the message view): whose copies it shows, and which passphrase
// it remembers.
#include <gtest/gtest.h>

#include <string>

#include "controllers/emails_controller.h"
#include "framework/http_server.h"
#include "lib/helpers.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/email_account.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_data.h"
#include "rest_api_auth/rest_api_auth.h"
#include "support/background/background_env.h"
#include "support/kit/http_call.h"

namespace {

using Json = nlohmann::json;

// Runs GET /api/emails/:id on a private HTTP server whose router holds just that route, with the
// auth filters installed. SetUp creates one enabled account, and settings that keep a passphrase
// "forever", for user me_; a second user, me_ + 1, gets only a token. Copy inserts rows under that
// account, Get sends a request with a chosen token, and Remembered reads back the stored
// passphrase. The message view builder is process-wide state: the test installs its own halfway
// through, and TearDown removes it again.
class EmailViewTest : public background_test::BackgroundTest {
 protected:
  void SetUp() override {
    BackgroundTest::SetUp();
    rest_api_auth::InstallFilters(server_.Filters());
    server_.GetRouter().Add("GET", "/api/emails/:id", controllers::EmailsController::GetOne);
    framework::HttpServerOptions options;
    // Port 0 lets the system pick a free port, so Get must ask server_.Port() for the real one.
    options.port = 0;
    ASSERT_FALSE(server_.Start(options));
    me_ = 9300;
    bearer_ = background_test::AddLocalToken(me_);
    zedBearer_ = background_test::AddLocalToken(me_ + 1);
    models::EmailAccount a;
    a.EmailAccountKtlUserId = me_;
    a.EmailAccountEmail = "view@example.org";
    a.EmailAccountEnabled = 1;
    ASSERT_FALSE(models::AddEmailAccount(a).err);
    // Taken after the insert, because Copy needs the Id of the stored account.
    account_ = a;
    models::AccountSettings settings;
    settings.KtlAccountId = me_;
    settings.RememberPassphraseDuration = "forever";
    ASSERT_FALSE(models::AddAccountSettings(settings).err);
  }
  void TearDown() override {
    // The installed builder captures locals of the test body by reference, and these are gone by
    // now, so it is dropped before the server stops.
    controllers::SetMessageViewBuilder(nullptr);
    server_.Stop();
    BackgroundTest::TearDown();
  }
  // With withData false only the e-mail row exists, a state the route answers with 404. A copy
  // counts as encrypted by having an encrypted data file name.
  models::KtlEmail Copy(bool encrypted, bool withData = true) {
    models::KtlEmail e;
    e.EmailAccountId = account_.Id;
    e.KtlUserId = me_;
    e.Identifier = lib::NewXid();
    e.MessageId = e.Identifier + "@x";
    EXPECT_FALSE(models::AddKtlEmail(e).err);
    if (withData) {
      models::KtlEmailData d;
      d.EmailAccountId = account_.Id;
      // The two rows are tied by MessageId; each has its own Identifier, and the route is called
      // with the e-mail row's.
      d.MessageId = e.MessageId;
      d.Identifier = lib::NewXid();
      d.KtlUserId = me_;
      if (encrypted) d.EncryptedDataFileName = "enc.asc";
      EXPECT_FALSE(models::AddKtlEmailData(d).err);
    }
    return e;
  }
  kestrelle_test::HttpReply Get(const std::string& path, const std::string& bearer) {
    kestrelle_test::HttpRequestSpec spec;
    spec.method = "GET";
    spec.path = path;
    spec.headers = {{"Authorization", "Bearer " + bearer}};
    return kestrelle_test::HttpCall(server_.Port(), spec);
  }
  // An empty string stands for a failed lookup as well as for no stored passphrase.
  std::string Remembered() {
    auto s = models::GetAccountSettingsByKtlUserId(me_);
    return s.err ? "" : s.value.GetPassphraseValue();
  }

  framework::HttpServer server_;
  int64_t me_ = 0;
  std::string bearer_, zedBearer_;
  models::EmailAccount account_;
};

TEST_F(EmailViewTest, OnlyTheUsersCopiesAndOnlyAWorkingPassphrase) {
  auto plain = Copy(false);
  auto noData = Copy(false, false);
  struct Case {
    std::string id, bearer;
    int status;
  };
  for (const auto& c : std::vector<Case>{{plain.Identifier, bearer_, 200},
                                         {plain.Identifier, zedBearer_, 404},  // another user's copy
                                         {noData.Identifier, bearer_, 404},
                                         {"nope", bearer_, 404}}) {
    auto r = Get("/api/emails/" + c.id, c.bearer);
    EXPECT_EQ(r.status, c.status) << c.id;
  }
  // No message view installed: the view is null.
  EXPECT_EQ(Json::parse(Get("/api/emails/" + plain.Identifier, bearer_).body), (Json{{"email", nullptr}}));

  auto secret = Copy(true);
  std::string seen;
  // Drives the builder's answer: false yields error true, a message that stayed closed, and true
  // yields error false.
  bool opens = false;
  controllers::SetMessageViewBuilder([&](models::ServiceUser&, const models::KtlEmail&, const std::string& passphrase, const std::string&,
                                         int64_t) -> std::optional<Json> {
    seen = passphrase;
    return Json{{"error", !opens}};
  });
  // A passphrase that does not open the message is not remembered.
  Get("/api/emails/" + secret.Identifier + "?passphrase=wrong", bearer_);
  EXPECT_EQ(seen, "wrong");
  EXPECT_EQ(Remembered(), "");
  opens = true;
  auto r = Get("/api/emails/" + secret.Identifier + "?passphrase=right", bearer_);
  EXPECT_EQ(Json::parse(r.body)["email"]["error"], false);
  EXPECT_EQ(Remembered(), "right");
  // Without one, the remembered passphrase is used.
  Get("/api/emails/" + secret.Identifier, bearer_);
  EXPECT_EQ(seen, "right");
}

}  // namespace
