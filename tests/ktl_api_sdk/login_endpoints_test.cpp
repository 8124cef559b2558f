// Sign-in, refresh, password reset, sign-up, address check, installation and
// profile update, against the fake service.
#include <gtest/gtest.h>

#include "endpoint_cases.h"

namespace sdk_test {
namespace {

using fake_service::Answer;

class LoginEndpointsTest : public ServiceTest {};

std::string Credentials() {
  return "client_id=" + Service().ClientId() + "&client_secret=" + Service().ClientSecret();
}

TEST_F(LoginEndpointsTest, RequestsAndRecordMapping) {
  std::vector<WireCase> cases = {
      {"NewAccessToken without a one-time password sends no otp member",
       [](const SignedIn& u, int& status) {
         auto r = api::NewAccessToken("password", u.Email, u.Password, "", status);
         ASSERT_TRUE(r.Is<response::AccessToken>());
         const auto& t = r.As<response::AccessToken>();
         EXPECT_TRUE(Service().AccessTokenValid(t.AccessToken));
         EXPECT_TRUE(Service().RefreshTokenValid(t.RefreshToken));
         EXPECT_EQ(t.TokenType, "Bearer");
         EXPECT_EQ(t.ExpiresIn, 7200);
         EXPECT_GT(t.CreatedAt, 0);
         EXPECT_FALSE(r.NewAccessToken);
       },
       "POST", Target("/oauth/token"),
       BodyFor([](const SignedIn& u) {
         return Credentials() + "&grant_type=password&password=" + ktl_api_sdk::QueryEscape(u.Password) +
                               "&username=" + ktl_api_sdk::QueryEscape(u.Email);
       }),
       false, std::nullopt, 200, {}},
      {"NewAccessToken with a one-time password",
       [](const SignedIn& u, int& status) {
         auto r = api::NewAccessToken("password", u.Email, u.Password, "123456", status);
         EXPECT_TRUE(r.Is<response::AccessToken>());
       },
       "POST", Target("/oauth/token"),
       [](const SignedIn&, const fake_service::RecordedRequest& r) {
         EXPECT_EQ(r.FormValues("otp"), std::vector<std::string>{"123456"});
       },
       false, std::nullopt, 200, {}},
      {"RefreshToken",
       [](const SignedIn& u, int& status) {
         auto r = api::RefreshToken("refresh_token", u.Tokens.RefreshToken, status);
         ASSERT_TRUE(r.Is<response::AccessToken>());
         EXPECT_TRUE(Service().AccessTokenValid(r.As<response::AccessToken>().AccessToken));
         EXPECT_FALSE(Service().RefreshTokenValid(u.Tokens.RefreshToken));
       },
       "POST", Target("/oauth/token"),
       BodyFor([](const SignedIn& u) {
         return Credentials() + "&grant_type=refresh_token&refresh_token=" + u.Tokens.RefreshToken;
       }),
       false, std::nullopt, 200, {}},
      {"ForgotPassword sends user[email] form-escaped",
       [](const SignedIn& u, int& status) { EXPECT_TRUE(api::ForgotPassword(u.Email, status)); }, "POST",
       Target("/users/password"),
       BodyFor([](const SignedIn& u) {
         return Credentials() + "&user%5Bemail%5D=" + ktl_api_sdk::QueryEscape(u.Email);
       }),
       false, std::nullopt, 200, {}},
      {"CreateNewUser",
       [](const SignedIn&, int& status) {
         auto r = api::CreateNewUser("new.one+x@example.org", "Nia", "Obi", "pw 1", "", status);
         ASSERT_TRUE(r.Is<models::KtlUser>());
         const auto& k = r.As<models::KtlUser>();
         EXPECT_GT(k.Id, 0);
         EXPECT_EQ(k.PrimaryEmailAddress, "new.one+x@example.org");
         EXPECT_EQ(k.FirstName, "Nia");
         EXPECT_EQ(k.LastName, "Obi");
         EXPECT_EQ(k.FullName(), "Nia Obi");
         EXPECT_TRUE(k.KtlUser_);
         EXPECT_EQ(k.Avatar.Small, 48);
         ASSERT_EQ(k.Emails.size(), 1u);
         EXPECT_TRUE(k.Emails[0].Primary);
         Service().WithData([&](fake_service::ServiceData& d) { EXPECT_TRUE(d.FindUser(k.Id)); });
       },
       "POST", Target("/account"),
       Body(R"({"email":"new.one+x@example.org","first_name":"Nia","last_name":"Obi","password":"pw 1","rid":""})"),
       false, "application/json", 201, {"createNewUser returned", "{Error:"}},
      {"EmailCheck escapes the address by the query rules",
       [](const SignedIn&, int& status) {
         auto r = api::EmailCheck("free+tag @example.org", status);
         ASSERT_TRUE(r.Is<response::EmailCheckResponse>());
         EXPECT_TRUE(r.As<response::EmailCheckResponse>().Free);
       },
       "GET", Target("/email_check?email_address=free%2Btag+%40example.org"), Body("{}"), false,
       "application/json", 201, {}},
      {"EmailCheck of a taken address",
       [](const SignedIn& u, int& status) {
         auto r = api::EmailCheck(u.Email, status);
         ASSERT_TRUE(r.Is<response::EmailCheckResponse>());
         EXPECT_FALSE(r.As<response::EmailCheckResponse>().Free);
       },
       "GET",
       [](const SignedIn& u) { return "/email_check?email_address=" + ktl_api_sdk::QueryEscape(u.Email); }, nullptr,
       false, "application/json", 201, {}},
      {"AddInstallation without a user id",
       [](const SignedIn&, int& status) {
         request::Installation in;
         in.DeviceId = "dev-1";
         in.AppName = "Kestrelle";
         in.Os = "linux";
         auto r = api::AddInstallation(in, status);
         ASSERT_TRUE(r.Is<response::Installation>());
         const auto& rec = r.As<response::Installation>();
         EXPECT_GT(rec.Id, 0);
         EXPECT_EQ(rec.DeviceId, "dev-1");
         EXPECT_EQ(rec.AppName, "Kestrelle");
         EXPECT_EQ(rec.UserId, 0);
         EXPECT_EQ(rec.Channels, std::vector<std::string>{"installation_dev-1"});
       },
       "POST", Target("/installation"),
       Body(R"({"api_version":"","app_identifier":"","app_name":"Kestrelle","app_version":"","device_id":"dev-1",)"
            R"("device_token":"","device_type":"","locale_identifier":"","os":"linux","os_version":"","time_zone":""})"),
       false, "application/json", 201, {"AddInstallation returned", "{Error:"}},
      {"AddInstallation with a user id sends it as a JSON string",
       [](const SignedIn&, int& status) {
         request::Installation in;
         in.DeviceId = "dev-2";
         in.UserId = 42;
         auto r = api::AddInstallation(in, status);
         ASSERT_TRUE(r.Is<response::Installation>());
         EXPECT_EQ(r.As<response::Installation>().UserId, 42);
       },
       "POST", Target("/installation"),
       [](const SignedIn&, const fake_service::RecordedRequest& r) {
         EXPECT_EQ(r.JsonBody()["user_id"], "42");
       },
       false, "application/json", 201, {"AddInstallation returned", "{Error:"}},
      {"UpdateUser sends the members as JSON strings",
       [](const SignedIn& u, int& status) {
         auto r = api::UpdateUser(u.Tokens.AccessToken, u.Tokens.RefreshToken,
                                  {{"last_name", "Ray"}, {"first_name", "Zoe"}}, status);
         ASSERT_TRUE(r.Is<models::KtlUser>());
         EXPECT_EQ(r.As<models::KtlUser>().FirstName, "Zoe");
         EXPECT_EQ(r.As<models::KtlUser>().LastName, "Ray");
         EXPECT_FALSE(r.NewAccessToken);
       },
       "PUT", Target("/account"), Body(R"({"first_name":"Zoe","last_name":"Ray"})"),
       true, "application/json", 200, {"UpdateUser returned", "{Error:"}},
  };
  RunWireCases(cases);
}

TEST_F(LoginEndpointsTest, SignInOutcomes) {
  struct Row {
    std::string name;
    bool otpOn;
    std::string password;  // "" means the right one
    std::string otp;
    std::function<void()> arrange;
    int status;
    std::optional<error::AccessToken> error;  // none: success
    bool otpError;
  };
  std::vector<Row> rows = {
      {"right password", false, "", "", nullptr, 200, std::nullopt, false},
      {"wrong password", false, "wrong", "", nullptr, 401,
       error::AccessToken{"invalid_grant", "The user name or password is wrong"}, false},
      {"second factor on, none given", true, "", "", nullptr, 401,
       error::AccessToken{"otp_code_required", "A one-time password is required"}, true},
      {"second factor on, wrong code", true, "", "000000", nullptr, 401,
       error::AccessToken{"invalid_otp_code", "The one-time password is wrong"}, true},
      {"second factor on, right code", true, "", "123456", nullptr, 200, std::nullopt, false},
      {"400 loses its body", false, "", "",
       [] { Service().Script("POST", "oauth/token", Answer::Json(400, {{"error", "otp_code_required"}})); }, 400,
       error::AccessToken{"Api Error", "400 Bad Request"}, false},
      {"500", false, "", "", [] { Service().Script("POST", "oauth/token", Answer::Empty(500)); }, 500,
       error::AccessToken{"Api Error", "500 Internal server error"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SignedIn u = NewUser("signin");
    Service().ClearScripts();
    Service().WithData([&](fake_service::ServiceData& d) { d.FindUser(u.UserId)->Otp = row.otpOn; });
    if (row.arrange) row.arrange();
    int status = 0;
    auto r = api::NewAccessToken("password", u.Email, row.password.empty() ? u.Password : row.password, row.otp,
                                 status);
    EXPECT_EQ(status, row.status);
    if (!row.error) {
      EXPECT_TRUE(r.Is<response::AccessToken>());
      continue;
    }
    ASSERT_TRUE(r.Is<error::AccessToken>());
    EXPECT_EQ(r.As<error::AccessToken>(), *row.error);
    EXPECT_EQ(r.As<error::AccessToken>().IsOtpError(), row.otpError);
  }
}

TEST_F(LoginEndpointsTest, UnauthenticatedCallsFailureForms) {
  // Sign-up and address check use ExecuteJson: 400 is mapped too.
  struct Row {
    std::string name;
    Answer answer;
    int status;
    error::CommonError createNewUser;  // wrapped form
    error::CommonError emailCheck;     // bare form
  };
  Answer drop;
  drop.Kind = Answer::Mode::Drop;
  const fake_service::Json body{{"error", "x"}, {"error_description", "y"}};
  std::vector<Row> rows = {
      {"400", Answer::Json(400, body), 400, {"Api Error", "400 Bad Request"}, {"400 Bad Request", ""}},
      {"404", Answer::Json(404, body), 404, {"Api Error", "404 page not found"}, {"404 page not found", ""}},
      {"422", Answer::Json(422, body), 422, {"x", "y"}, {"x", "y"}},
      {"200 is not the success status", Answer::Json(200, {{"free", true}}), 200, {"", ""}, {"", ""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Service().ClearScripts();
    Service().Script("POST", "account", row.answer);
    Service().Script("GET", "email_check", row.answer);
    Service().Script("POST", "installation", row.answer);
    int status = 0;
    testing::internal::CaptureStdout();
    auto created = api::CreateNewUser("a@example.org", "", "", "pw", "r", status);
    EXPECT_EQ(status, row.status);
    auto checked = api::EmailCheck("a@example.org", status);
    EXPECT_EQ(status, row.status);
    auto installed = api::AddInstallation(request::Installation{}, status);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, row.status);
    ASSERT_TRUE(created.Is<error::CommonError>());
    EXPECT_EQ(created.As<error::CommonError>(), row.createNewUser);
    ASSERT_TRUE(checked.Is<error::CommonError>());
    EXPECT_EQ(checked.As<error::CommonError>(), row.emailCheck);
    ASSERT_TRUE(installed.Is<error::CommonError>());
    EXPECT_EQ(installed.As<error::CommonError>(), row.emailCheck);
  }
  // ForgotPassword: only 200 counts.
  for (int s : {200, 201, 404, 422}) {
    Service().ClearScripts();
    Service().Script("POST", "users/password", Answer::Empty(s));
    int status = 0;
    EXPECT_EQ(api::ForgotPassword("a@example.org", status), s == 200) << s;
    EXPECT_EQ(status, s);
  }
}

TEST_F(LoginEndpointsTest, UpdateUserFailureMessage) {
  struct Row {
    std::string name;
    int status;
    std::string body;
    std::string description;
  };
  std::vector<Row> rows = {
      {"errors list joined", 422, R"({"errors":["Email is invalid","Name is short"]})", "Email is invalid, Name is short"},
      {"error text (a 400 keeps its body)", 400, R"({"error":"Bad avatar"})", "Bad avatar"},
      {"error that is not a text", 422, R"({"error":{"code":1}})", ""},
      {"error only inside a nested object", 422, R"({"detail":{"error":"deep"}})", ""},
      {"errors that are not all texts", 422, R"({"errors":["a",1]})", ""},
      {"neither member", 409, R"({"message":"conflict"})", ""},
      {"not JSON", 422, "oops", ""},
      // Read whole, such a body would take many times its size in memory.
      {"errors beyond what any reply holds", 422,
       [] {
         std::string body = R"({"errors":["a")";
         for (size_t i = 0; i < ktl_api_sdk::json::kMaxValues; ++i) body += R"(,"a")";
         return body + "]}";
       }(),
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Service().ClearScripts();
    Service().Script("PUT", "account", Answer::Text(row.status, row.body));
    int status = 0;
    testing::internal::CaptureStdout();
    auto r = api::UpdateUser(user.Tokens.AccessToken, user.Tokens.RefreshToken, {{"first_name", "X"}}, status);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, row.status);
    ASSERT_TRUE(r.Is<error::CommonError>());
    EXPECT_EQ(r.As<error::CommonError>(), (error::CommonError{"Update Error", row.description}));
  }
}

TEST_F(LoginEndpointsTest, UpdateUserAfterACuredRefresh) {
  auto update = [](std::map<std::string, std::string> members) {
    return [members](const SignedIn& u, int& s) { return Normalize(api::UpdateUser(A(u), R(u), members, s)); };
  };
  std::vector<CuredRefreshCase> cases = {
      {"answered 200: the record and the renewed pair", "PUT", "account", std::nullopt,
       [](const SignedIn& u, int& s) { return Normalize(api::UpdateUser(A(u), R(u), {{"email", u.Email}}, s)); },
       200, true, true},
      {"refused with 422: the update failure, and still the renewed pair", "PUT", "account", std::nullopt,
       update({{"email", "not-mine@example.org"}}), 422, false, true,
       [](const SignedIn&, const Norm& n, const std::string&) {
         ASSERT_TRUE(n.common);
         EXPECT_EQ(*n.common, (error::CommonError{"Update Error", "Email is not one of your addresses"}));
       }},
  };
  RunCuredRefreshCases(cases);
}

TEST(KtlUserRecord, FullName) {
  struct Row {
    std::string first, last, primary, expected;
  };
  std::vector<Row> rows = {
      {"Ann", "Lee", "a@x.org", "Ann Lee"},
      {"Ann", "", "a@x.org", "Ann "},
      {"", "Lee", "a@x.org", " Lee"},
      {"", "", "a@x.org", "a@x.org"},
  };
  for (const auto& row : rows) {
    models::KtlUser u;
    u.FirstName = row.first;
    u.LastName = row.last;
    u.PrimaryEmailAddress = row.primary;
    EXPECT_EQ(u.FullName(), row.expected);
  }
}

}  // namespace
}  // namespace sdk_test
