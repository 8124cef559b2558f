// /api/account and /api/accounts through the program's server against the
// fake service: one table per handler, the account view, logout and the
// deletion of the account.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/codec.h"
#include "conf/config.h"
#include "controllers/oauth_controller.h"
#include "framework/cron.h"
#include "framework/delay_runner.h"
#include "framework/http_context.h"
#include "framework/session.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/accounts/sign_in_work.h"
#include "models/accounts/sign_out.h"
#include "models/jobs/background_tasks.h"
#include "orm/db.h"
#include "tasks/tasks.h"
#include "rest_api_auth/rest_api_auth.h"
#include "support/accounts_env/accounts_env.h"
#include "support/kit/log_capture.h"
#include "websocket_service/websocket_service.h"

namespace {

using accounts_env::Env;
using accounts_env::Form;
using fake_service::Answer;
using Json = nlohmann::json;

// Exceptions are switched off: a body that is not JSON, such as the empty one of a 204, becomes a
// discarded value. Comparing it with an expected object then fails as an ordinary expectation,
// while indexing into it still throws.
Json Body(const kestrelle_test::HttpReply& reply) { return Json::parse(reply.body, nullptr, false); }
// Usable in two ways: compared as JSON, where member order does not count, or dumped and compared
// with the raw body. The dump is stable because nlohmann::json keeps its keys sorted, so "error"
// comes before "error_description".
Json ErrorBody(const std::string& error, const std::string& description) {
  return Json{{"error", error}, {"error_description", description}};
}

// Reads the application's id and secret at the moment of the call, so the fixture has to set them
// first. The signature is escaped because it travels in the query. The path must come without a
// query of its own, since the "?" is added here.
std::string SignedPath(const std::string& path) {
  const auto& api = conf::Config.RestApi;
  return path + "?appid=" + api.ClientId +
         "&signature=" + framework::QueryEscape(rest_api_auth::Signature(api.ClientId, api.ClientSecret));
}

// Gives the "name=value" part of the session cookie, ready to be sent back in a Cookie header:
// "sid=abc; Path=/" becomes "sid=abc". Returns an empty string when the reply set no such cookie,
// which callers assert against before relying on it.
std::string CookieOf(const kestrelle_test::HttpReply& reply) {
  const std::string prefix = framework::GlobalSessions().CookieName() + "=";
  for (const auto& cookie : reply.cookies)
    if (cookie.rfind(prefix, 0) == 0) return cookie.substr(0, cookie.find(';'));
  return "";
}

// A failed query is recorded as a test failure and gives -1, which no real count can equal, so a
// caller comparing with 0 does not pass by accident.
int64_t Rows(const std::string& table) {
  auto rows = orm::Query("SELECT count(*) FROM " + orm::QuoteIdent(table));
  EXPECT_TRUE(rows.ok()) << rows.err.message();
  return rows.ok() ? orm::detail::ToInt(rows.value[0][0]) : -1;
}

// Stands for a service that gives no HTTP answer at all, as opposed to one that answers with an
// error status. The account view must tell the two apart.
Answer Dropped() {
  Answer a;
  a.Kind = Answer::Mode::Drop;
  return a;
}

// Every test starts with a fresh database and one signed-in user. The server, the configuration
// and the background runners are shared by the whole process, so what a test changes there has to
// be undone by the test or by TearDown.
class AccountRoutesTest : public ::testing::Test {
 protected:
  // The database is reset before the sign-in, otherwise the tokens the sign-in stores would be
  // wiped again. The application's id and secret are set here because SignedPath computes its
  // signature from them.
  void SetUp() override {
    Env::Get().ResetDatabase();
    conf::Config.RestApi.ClientId = "account-test-app";
    conf::Config.RestApi.ClientSecret = "account-test-secret";
    user_ = Env::Get().SignIn("acct");
  }
  // Delayed sign-in work and the user's jobs live in process-wide runners, not in the fixture.
  // Left alone, they could fire during the next test against a database that was reset in between.
  void TearDown() override {
    models::DropSignInWork();
    models::StopUserJobs();
  }
  // Sends the request as user_, read at the time of the call. A test that signs in again and
  // assigns user_ therefore goes on as the new user without further changes.
  kestrelle_test::HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "",
                                 const std::string& type = "application/x-www-form-urlencoded",
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Env::Get().Call(method, path, user_, body, type, std::move(headers));
  }
  // Carries the application's signature and no user, which is how the routes used before a sign-in
  // are reached. The body is always sent as a form.
  kestrelle_test::HttpReply Signed(const std::string& method, const std::string& path, const std::string& body) {
    return Env::Get().CallPlain(method, SignedPath(path), body, "application/x-www-form-urlencoded");
  }
  // Copies the service's record while WithData gives access to it, so the caller can inspect the
  // result afterwards without holding on to the service's data. An unknown id gives a
  // default-constructed record rather than a failure.
  fake_service::UserData Fake(int64_t id) {
    fake_service::UserData out;
    Env::Get().Service().WithData([&](fake_service::ServiceData& d) {
      if (auto* u = d.FindUser(id)) out = *u;
    });
    return out;
  }
  accounts_env::User user_;
};

// ----- sign-up, verification and the address check (signed routes)

TEST_F(AccountRoutesTest, SignUpSendsTheDigestAndRefusesWhatFailsValidation) {
  // Global configuration, expected again as "rid" in the request to the service. It is cleared at
  // the end of the test so that later sign-ups do not carry it.
  conf::Config.ResellerId = "reseller-7";
  auto& service = Env::Get().Service();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> form;
    int status;
    Json body;  // null: checked below
  };
  // The order matters: the last case is refused only because the one before it registered the same
  // address. Seven and eight characters sit on either side of the minimum length. The second case
  // also pins that several validation messages are joined by a comma, in field order.
  const std::vector<Case> cases = {
      {"seven characters", {{"first_name", "A"}, {"last_name", "B"}, {"email", "seven@example.org"}, {"password", "1234567"}},
       401, ErrorBody("validation_error", "Password Minimum size is 8")},
      {"empty first name and a bad address",
       {{"first_name", ""}, {"last_name", "B"}, {"email", "not-an-address"}, {"password", "12345678"}}, 401,
       ErrorBody("validation_error", "FirstName Can not be empty, Email Must be a valid email address")},
      {"eight characters", {{"first_name", "Ed"}, {"last_name", "Eight"}, {"email", "eight@example.org"}, {"password", "12345678"}},
       201, nullptr},
      {"address taken", {{"first_name", "Ed"}, {"last_name", "Eight"}, {"email", "eight@example.org"}, {"password", "12345678"}},
       422, ErrorBody("email_taken", "The e-mail address is taken")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.ClearRequests();
    auto reply = Signed("POST", "/api/account", Form(c.form));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.body.is_null()) {
      EXPECT_EQ(Body(reply), c.body);
      // Only a 401 comes from the program's own validation, so only then must the service have
      // seen nothing. The 422 for a taken address is the service's verdict and needs the request
      // to be made.
      if (c.status == 401) {
        EXPECT_TRUE(service.Requests().empty());
      }
      continue;
    }
    EXPECT_EQ(Body(reply)["primary_email_address"], "eight@example.org");
    auto sent = service.RequestsTo("POST", "account");
    ASSERT_EQ(sent.size(), 1u);
    // The service is handed the digest and never the password as typed, so the expectation is
    // computed with the same function the controller offers.
    EXPECT_EQ(sent[0].JsonBody()["password"], controllers::PasswordDigest("12345678"));
    EXPECT_EQ(sent[0].JsonBody()["rid"], "reseller-7");
    // A password sent in clear would be the end of a JSON string, so the search is for the eight
    // digits followed by the closing quote, anywhere in the raw body and not only in the password
    // member.
    EXPECT_EQ(sent[0].Body.find("12345678\""), std::string::npos);
  }
  // Without the application signature nothing reaches the service.
  service.ClearRequests();
  // The same route as above but without appid and signature in the query: the refusal is 403, not
  // the 401 of a failed validation, and it comes before the form is passed on.
  EXPECT_EQ(Env::Get().CallPlain("POST", "/api/account", Form({{"email", "x@example.org"}}),
                                 "application/x-www-form-urlencoded").status, 403);
  EXPECT_TRUE(service.Requests().empty());
  conf::Config.ResellerId.clear();
}

TEST_F(AccountRoutesTest, VerificationByTheSignUpsCode) {
  auto up = Signed("POST", "/api/account",
                   Form({{"first_name", "Vi"}, {"last_name", "Code"}, {"email", "vicode@example.org"}, {"password", "long enough"}}));
  ASSERT_EQ(up.status, 201) << up.body;
  // The fake derives the verification code from the account's id, so the id has to be taken from
  // the sign-up reply before the cases can be built.
  const int64_t id = Body(up)["id"];
  struct Case {
    std::string name, code;
    int status;
    std::string body;
  };
  // The right code comes last, which also shows that a wrong attempt does not use it up. Bodies
  // are compared as raw text because two of them are not objects: the bare word false and the
  // empty body of a 204.
  const std::vector<Case> cases = {
      {"no code", "", 401, ErrorBody("validation_error", "Code Can not be empty").dump()},
      {"wrong code", "999999", 422, "false"},
      {"the account's code", fake_service::SignUpVerificationCode(id), 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Signed("PUT", "/api/account/verify", Form({{"code", c.code}}));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // The reply alone would not prove the verification arrived, so the service's own record is
  // checked.
  EXPECT_EQ(Fake(id).Status, "verified");
}

TEST_F(AccountRoutesTest, AddressCheckPassesTheAddressIntact) {
  auto& service = Env::Get().Service();
  struct Case {
    std::string name, email;
    int status;
    Json body;
    bool called;
  };
  const std::vector<Case> cases = {
      {"free address with a plus", "a+b@example.com", 201, Json{{"free", true}}, true},
      {"taken address", user_.Email, 201, Json{{"free", false}}, true},
      {"not an address", "a+b", 401, ErrorBody("validation_error", "Email Must be a valid email address"), false},
      {"empty", "", 401, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.ClearRequests();
    auto reply = Signed("POST", "/api/account/email_check", Form({{"email", c.email}}));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.body.is_null()) {
      EXPECT_EQ(Body(reply), c.body);
    }
    auto sent = service.RequestsTo("GET", "email_check");
    // An address that fails validation must not cost a request to the service, hence exactly zero
    // calls for the last two cases and exactly one for the others.
    ASSERT_EQ(sent.size(), c.called ? 1u : 0u);
    if (c.called) {
      EXPECT_EQ(sent[0].QueryParam("email_address"), c.email);
    }
  }
}

// ----- the account view

TEST_F(AccountRoutesTest, TheAccountViewMirrorsTheUserAndPassesFailuresThrough) {
  auto& service = Env::Get().Service();
  service.AddNotification(user_.KtlId, {{"message", "one"}});
  // Both routes give the same view: the second path stands for whatever lies below /api/accounts,
  // and the query string has no influence on either.
  for (const std::string path : {"/api/account", "/api/accounts/anything/below"}) {
    SCOPED_TRACE(path);
    auto reply = Call("GET", path + "?q=x");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json view = Body(reply)["account"];
    EXPECT_EQ(view["id"], user_.KtlId);
    EXPECT_EQ(view["auth_code"], "");
    EXPECT_EQ(view["otp"], false);
    EXPECT_TRUE(view.contains("fully_trusted"));
    EXPECT_TRUE(view["email_settings_statuses"].is_array());
  }
  // The sign-in of the fixture leaves no local user row, so finding one here shows that the
  // account view stored it. Other tests call the view first for just this effect.
  EXPECT_TRUE(models::GetKtlUserByKtlId(user_.KtlId).ok());

  service.WithData([&](fake_service::ServiceData& d) { d.FindUser(user_.KtlId)->Status = "verified"; });
  EXPECT_EQ(Body(Call("GET", "/api/account"))["account"]["ktl_user"], true);

  // A scripted answer replaces the fake's normal one for a single request, which is why the plain
  // call further down succeeds again. The service's own error text "down" does not reach the
  // client; the status does, with a fixed description.
  service.Script("GET", "account", Answer::Json(500, {{"error", "down"}}));
  auto failed = Call("GET", "/api/account");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Body(failed), ErrorBody("Api Error", "500 Internal server error"));
  // With no answer from the service there is no status to pass on, so the program reports 503
  // instead of the 500 above.
  service.Script("GET", "account", Dropped());
  EXPECT_EQ(Call("GET", "/api/account").status, 503);

  // A renewed pair is stored.
  Env::Get().ExpireServiceAccessToken(user_);
  // The access token has just been expired at the service, so a 200 is possible only if the
  // program renewed it during this request. The renewed pair must then be in the database, or the
  // next request would start from the old one.
  EXPECT_EQ(Call("GET", "/api/account").status, 200);
  Env::Get().ExpectRenewedPairStored(user_);
}

TEST_F(AccountRoutesTest, AnAccountDeletedAtTheServiceSignsOutOnce) {
  // Connected before the first request, so that the event sent during the sign-out cannot be
  // missed.
  accounts_env::EventClient events(user_);
  ASSERT_EQ(Call("GET", "/api/account").status, 200);  // the local user row
  Env::Get().Service().WithData([&](fake_service::ServiceData& d) { d.FindUser(user_.KtlId)->Status = "deleted"; });
  auto reply = Call("GET", "/api/account");
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(accounts_env::OfType(events.Drain(), "ACCOUNT_DELETED").size(), 1u);
  EXPECT_FALSE(models::GetKtlUserByKtlId(user_.KtlId).ok());
  // Empty filters with offset 0 and limit -1 list every stored token, not only those of this user.
  EXPECT_TRUE(models::GetAllOauthAccessToken({}, {}, {}, {}, 0, -1).value.rows.empty());
  EXPECT_FALSE(models::HasCurrentAccessToken());
  // The bearer token is unchanged on the client's side. It is refused because the program no
  // longer holds the matching row.
  EXPECT_EQ(Call("GET", "/api/account").status, 401);
}

// ----- profile and avatar

TEST_F(AccountRoutesTest, ProfileUpdateTakesFieldsAndAnAvatarInMemory) {
  auto& service = Env::Get().Service();
  // The length is given explicitly for the leading bytes. They are not valid UTF-8, so the picture
  // cannot be put into a JSON string as it is and has to reach the service as base64.
  const std::string picture = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(1000, 'p');
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<accounts_env::FilePart> files;
    int status;
    Json body;  // null: success, sent members checked
    Json sent;
  };
  // An empty field counts as not given: last_name is missing from what is sent, and an empty email
  // alone leaves nothing to update. The file name loses its folders, "../pics/me.JPEG" becoming
  // "me.JPEG", and the extension is matched without regard to case. A name without a dot yields an
  // empty extension, so that message ends in a space.
  const std::vector<Case> cases = {
      {"names only", {{"first_name", "New"}, {"last_name", ""}}, {}, 200, nullptr, Json{{"first_name", "New"}}},
      {"upper-case .JPEG", {}, {{"avatar", "../pics/me.JPEG", picture}}, 200, nullptr,
       Json{{"avatar", base::codec::Base64Encode(picture)}, {"avatar_filename", "me.JPEG"}}},
      {"an executable", {}, {{"avatar", "me.exe", picture}}, 401, ErrorBody("upload", "Invalid extension. .exe"), nullptr},
      {"no dot", {}, {{"avatar", "avatar", picture}}, 401, ErrorBody("upload", "Invalid extension. "), nullptr},
      {"nothing", {{"email", ""}}, {}, 401, ErrorBody("validation_error", "No Update field found"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.ClearRequests();
    std::string type;
    // Multipart also writes the content type with its boundary into type, so it has to run before
    // the request is built. The server cannot split the body without that boundary.
    const std::string body = accounts_env::Multipart(c.fields, c.files, &type);
    auto reply = Call("PUT", "/api/account", body, type);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    auto sent = service.RequestsTo("PUT", "account");
    if (!c.body.is_null()) {
      EXPECT_EQ(Body(reply), c.body);
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    // Going through text gives a plain nlohmann::json whatever type JsonBody returns. Comparing
    // the whole object also catches members that should not have been sent.
    EXPECT_EQ(nlohmann::json::parse(sent[0].JsonBody().dump()), c.sent);
  }
  // A form body works as well.
  auto form = Call("PUT", "/api/account", Form({{"last_name", "Formed"}}));
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(Body(form)["last_name"], "Formed");
  // Beyond the cap the frame answers 413 and the service sees nothing.
  service.ClearRequests();
  std::string type;
  // 11 * 1024 * 1024 is 11,534,336 bytes of picture before the multipart framing is added. The
  // extension is an accepted kind of name, so size is what this request is about.
  const std::string huge =
      accounts_env::Multipart({}, {{"avatar", "big.png", std::string(11 * 1024 * 1024, 'x')}}, &type);
  EXPECT_EQ(Call("PUT", "/api/account", huge, type).status, 413);
  EXPECT_TRUE(service.Requests().empty());
  // No copy of a picture was left anywhere in the temporary folder.
  EXPECT_TRUE(std::filesystem::is_empty(Env::Get().Root() / "tmp"));
}

// ----- password, second factor, dashboard link, QR code

TEST_F(AccountRoutesTest, PasswordChangeSendsDigests) {
  // The fake compares what it receives with what it has stored, so the stored password must be a
  // digest too for the "right" case to match.
  Env::Get().Service().WithData(
      [&](fake_service::ServiceData& d) { d.FindUser(user_.KtlId)->Password = controllers::PasswordDigest("old one"); });
  struct Case {
    std::string name, old, next;
    int status;
    std::string body;
  };
  // The successful change comes last because it replaces the old password that the earlier cases
  // rely on. The validation error is dumped to text since the other two bodies are compared raw.
  const std::vector<Case> cases = {
      {"missing new", "old one", "", 401, ErrorBody("validation_error", "NewPassword Can not be empty").dump()},
      {"wrong old", "not it", "new one!", 422, "false"},
      {"right", "old one", "new one!", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Call("PUT", "/api/account/password", Form({{"old_password", c.old}, {"new_password", c.next}}));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_EQ(Fake(user_.KtlId).Password, controllers::PasswordDigest("new one!"));
}

TEST_F(AccountRoutesTest, SecondFactorDashboardLinkAndQrCode) {
  conf::Config.AccountDashboardUrlPrefix = "https://dash.example.org/";
  auto link = Call("GET", "/api/account/one_time_token");
  ASSERT_EQ(link.status, 200) << link.body;
  // Read after the request: the service records the token it issued, and exactly one shows that
  // building the link asked for no second one.
  const auto tokens = Fake(user_.KtlId).OneTimeTokens;
  ASSERT_EQ(tokens.size(), 1u);
  const std::string url = Body(link)["account_dashboard_url"];
  EXPECT_EQ(url.rfind("https://dash.example.org/account/dashboard/?id=", 0), 0u) << url;
  // Seven is the length of "&token=". With a token of ten characters the last seventeen characters
  // of the link are compared, so nothing may follow the token.
  EXPECT_EQ(url.substr(url.size() - tokens[0].size() - 7), "&token=" + tokens[0]);

  auto qr = Call("GET", "/api/account/2fa/qr?size=120");
  ASSERT_EQ(qr.status, 200) << qr.body;
  const std::string image = Body(qr)["base64_qr_image"];
  // The requested size must arrive at the service and show in the picture, where it appears for
  // the image and again for the rectangle. Another size in the query needs other numbers here.
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"120\"><rect width=\"120\" "
                          "height=\"120\"/></svg>";
  EXPECT_EQ(image, "data:image/png;base64, " + base::codec::Base64Encode(svg));
  // A size that is not a number is refused with 422 instead of falling back to a default.
  EXPECT_EQ(Call("GET", "/api/account/2fa/qr?size=big").status, 422);

  struct Case {
    std::string name, otp, enabled;
    int status;
    Json body;
  };
  // Only the last case may switch the second factor on. An empty code is stopped by validation
  // with 401, while a wrong one is judged by the service and comes back as 400 with a list holding
  // one message.
  const std::vector<Case> cases = {
      {"no code", "", "true", 401, ErrorBody("validation_error", "Otp Can not be empty")},
      {"wrong code", "000000", "true", 400, Json{{"errors", {"Otp code is invalid"}}}},
      {"on", fake_service::kOneTimeCode, "true", 200, Json{{"otp_enabled", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Call("PUT", "/api/account/2fa", Form({{"otp", c.otp}, {"enabled", c.enabled}}));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(Body(reply), c.body);
  }
  EXPECT_TRUE(Fake(user_.KtlId).Otp);
  // Renewed on a refusal too: stored.
  Env::Get().ExpireServiceAccessToken(user_);
  EXPECT_EQ(Call("PUT", "/api/account/2fa", Form({{"otp", "000000"}, {"enabled", "false"}})).status, 400);
  Env::Get().ExpectRenewedPairStored(user_);
}

// ----- logout and deletion

TEST_F(AccountRoutesTest, LogoutEndsTheSignInEverywhereAndKeepsTheData) {
  // Makes the local user row, whose survival is checked at the very end.
  ASSERT_EQ(Call("GET", "/api/account").status, 200);
  // Two sessions hold the token.
  const std::string first = CookieOf(Call("GET", "/api/notifications/"));
  const std::string second = CookieOf(Call("GET", "/api/notifications/"));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  ASSERT_NE(first, second);
  // Sign-in's work waiting, jobs queued, the scheduler running.
  bool ran = false;
  framework::DefaultDelayRunner().After(std::chrono::seconds(5), [&] { ran = true; }, "pending", models::kSignInWorkGroup);
  // Puts job rows into the task table. The assertion that there are some gives the later count of
  // zero its meaning.
  tasks::RegisterUserTasks(5, "");
  ASSERT_GT(Rows("task"), 0);
  framework::DefaultCronScheduler().Start();

  // The listeners are stopped before the tokens go and again at the end.
  int idleStops = 0;
  // The installed operations are shared by the process, and the replacement captures idleStops by
  // reference. They are put back right after the logout, before any expectation, so nothing can
  // call the lambda once this test has returned.
  const tasks::JobOperations saved = tasks::InstalledJobOperations();
  tasks::UpdateJobOperations([&](tasks::JobOperations& ops) {
    ops.DeleteAllEmailAccountImapIdleConnection = [&] {
      ++idleStops;
      return ktl::Error();
    };
  });
  auto out = Call("DELETE", "/api/account/logout", "", "", {{"Cookie", first}});
  tasks::SetJobOperations(saved);
  EXPECT_EQ(idleStops, 2);
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  for (const std::string& cookie : {first, second}) {
    SCOPED_TRACE(cookie);
    // The requests carry the bearer token as well as the cookie, so a 401 shows that neither the
    // token nor a session's copy of it opens the door any more.
    EXPECT_EQ(Call("GET", "/api/notifications/", "", "", {{"Cookie", cookie}}).status, 401);
  }
  EXPECT_EQ(Call("DELETE", "/api/account/logout").status, 401);
  EXPECT_FALSE(models::HasCurrentAccessToken());
  EXPECT_TRUE(models::GetAllOauthAccessToken({}, {}, {}, {}, 0, -1).value.rows.empty());
  EXPECT_FALSE(framework::DefaultCronScheduler().Running());
  EXPECT_EQ(Rows("task"), 0);
  // Background work is drained before the flag is read, so that nothing in progress can still set
  // it after the check.
  Env::Get().DrainBackground();
  EXPECT_FALSE(ran);
  // The user's data stays for the next sign-in.
  EXPECT_TRUE(models::GetKtlUserByKtlId(user_.KtlId).ok());
}

TEST_F(AccountRoutesTest, AfterTheSignOutNoSocketOfAnotherSessionHearsTheUser) {
  // A socket tied to a session that took the token; the sign-out comes by
  // another request, so only the copy that session holds remains.
  for (const char* path : {"/api/account/logout", "/api/account"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(Call("GET", "/api/account").status, 200);  // the local user row
    const std::string other = CookieOf(Call("GET", "/api/notifications/"));
    ASSERT_FALSE(other.empty());
    kestrelle_test::EventClient socket(Env::Get().Port(), std::chrono::seconds(20), other);
    websocket_service::PublishFor(user_.KtlId, Json{{"type", "BEFORE"}});
    // Shows that the socket does receive this user's events. Without it, the empty result after
    // the sign-out would also come from a socket that never listened.
    ASSERT_EQ(accounts_env::OfType(socket.Drain(), "BEFORE").size(), 1u);
    ASSERT_EQ(Call("DELETE", path).status, 204);
    websocket_service::PublishFor(user_.KtlId, Json{{"type", "AFTER"}});
    EXPECT_TRUE(accounts_env::OfType(socket.Drain(), "AFTER").empty());
    // The round has removed the tokens, so the next one needs a new sign-in before it can ask for
    // anything.
    user_ = Env::Get().SignIn("acct-again");
  }
}

TEST_F(AccountRoutesTest, DeletionWipesOnlyWhenTheServiceDeleted) {
  ASSERT_EQ(Call("GET", "/api/account").status, 200);
  // The service refuses once. Wiping before its answer is known would leave an account that still
  // exists there without its local data, so the row and the sign-in must both survive this.
  Env::Get().Service().Script("DELETE", "account", Answer::Json(422, {{"error", "no"}}));
  auto refused = Call("DELETE", "/api/account");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, "");
  EXPECT_TRUE(models::GetKtlUserByKtlId(user_.KtlId).ok());
  EXPECT_EQ(Call("GET", "/api/notifications/").status, 200);

  bool ran = false;
  framework::DefaultDelayRunner().After(std::chrono::seconds(5), [&] { ran = true; }, "pending", models::kSignInWorkGroup);
  const std::string other = CookieOf(Call("GET", "/api/notifications/"));  // a session holding the token
  ASSERT_FALSE(other.empty());
  // The scripted refusal is used up, so this time the fake really deletes the account and the
  // local wipe may follow.
  auto done = Call("DELETE", "/api/account");
  EXPECT_EQ(done.status, 204);
  EXPECT_EQ(Call("GET", "/api/notifications/", "", "", {{"Cookie", other}}).status, 401);
  EXPECT_FALSE(models::GetKtlUserByKtlId(user_.KtlId).ok());
  EXPECT_TRUE(models::GetAllOauthAccessToken({}, {}, {}, {}, 0, -1).value.rows.empty());
  EXPECT_FALSE(models::HasCurrentAccessToken());
  EXPECT_EQ(Call("GET", "/api/notifications/").status, 401);
  Env::Get().DrainBackground();
  EXPECT_FALSE(ran);
}

TEST_F(AccountRoutesTest, AnAccountGoneAtTheServiceEndsTheSignInEvenWithoutALocalUserRow) {
  // The local user row is made by a sign-in's mirror, which may have failed:
  // the service's word that the account is gone still ends the sign-in.
  struct Case {
    const char* method;
    const char* path;
    bool markDeleted;  // the account view learns it from the record's status
    int status;
  };
  // For the deletion, 204 means the caller got what was asked for. The view has nothing to show,
  // so the same discovery is a 401 there.
  for (const Case& c : {Case{"DELETE", "/api/account", false, 204}, Case{"GET", "/api/account", true, 401}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The precondition of the case: nothing may request the account view before this point, since
    // that would create the row.
    ASSERT_FALSE(models::GetKtlUserByKtlId(user_.KtlId).ok());
    if (c.markDeleted) {
      Env::Get().Service().WithData([&](fake_service::ServiceData& d) { d.FindUser(user_.KtlId)->Status = "deleted"; });
    }
    EXPECT_EQ(Call(c.method, c.path).status, c.status);
    EXPECT_TRUE(models::GetAllOauthAccessToken({}, {}, {}, {}, 0, -1).value.rows.empty());
    EXPECT_FALSE(models::HasCurrentAccessToken());
    EXPECT_EQ(Call("GET", "/api/notifications/").status, 401);
    user_ = Env::Get().SignIn("acct-next");
  }
}

TEST_F(AccountRoutesTest, DeletingAnUnknownUserDeletesNothing) {
  ASSERT_EQ(Call("GET", "/api/account").status, 200);
  kestrelle_test::LogCapture logs;
  // Called directly, past the routes, with an id that has no local row. The signed-in user's row
  // and the one stored token must be untouched: an id that matches nothing must not turn into a
  // deletion without a filter.
  models::ProcessAccountDeletion(user_.KtlId + 777);
  EXPECT_TRUE(logs.Contains("does not exist"));
  EXPECT_TRUE(models::GetKtlUserByKtlId(user_.KtlId).ok());
  EXPECT_EQ(models::GetAllOauthAccessToken({}, {}, {}, {}, 0, -1).value.rows.size(), 1u);
  EXPECT_TRUE(models::HasCurrentAccessToken());
}

}  // namespace
