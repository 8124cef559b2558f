// The account, address, profile-site and two-factor endpoints against the fake service.
#include <gtest/gtest.h>

#include "endpoint_cases.h"

namespace sdk_test {
namespace {

using fake_service::Answer;
using fake_service::RecordedRequest;

class AccountEndpointsTest : public ServiceTest {};

// Seeds a linked profile for the user and answers its id.
int64_t SeedSite(const SignedIn& u, const std::string& type = "twitter") {
  int64_t id = 0;
  Service().WithData([&](fake_service::ServiceData& d) {
    id = d.NextId++;
    d.FindUser(u.UserId)->Sites.push_back(
        {{"id", id}, {"site_type", type}, {"profile_url", "https://social.invalid/" + type}});
  });
  return id;
}

int64_t SeedAddress(const SignedIn& u, const std::string& address) {
  int64_t id = 0;
  Service().WithData([&](fake_service::ServiceData& d) {
    id = d.NextId++;
    d.FindUser(u.UserId)->Emails.push_back(
        {{"id", id}, {"primary", false}, {"address", address}, {"personal", "Alt"}, {"email_servers", fake_service::Json::array()}});
  });
  return id;
}

const std::string& A(const SignedIn& u) { return u.Tokens.AccessToken; }
const std::string& R(const SignedIn& u) { return u.Tokens.RefreshToken; }
std::function<std::string(const SignedIn&)> Target(std::string t) {
  return [t](const SignedIn&) { return t; };
}
std::function<void(const SignedIn&, const RecordedRequest&)> Body(std::string b) {
  return [b](const SignedIn&, const RecordedRequest& r) { EXPECT_EQ(r.Body, b); };
}

TEST_F(AccountEndpointsTest, RequestsAndRecordMapping) {
  std::vector<WireCase> cases = {
      {"ChangePassword",
       [](const SignedIn& u, int& status) {
         auto r = api::ChangePassword(A(u), R(u), u.Password, "new pw", status);
         EXPECT_TRUE(r.Ok);
         Service().WithData([&](fake_service::ServiceData& d) { EXPECT_EQ(d.FindUser(u.UserId)->Password, "new pw"); });
       },
       "PUT", Target("/account/password"),
       [](const SignedIn& u, const RecordedRequest& r) {
         EXPECT_EQ(r.Body, R"({"new":"new pw","old":")" + u.Password + "\"}");
       },
       true, "application/json", 204, {"ChangePassword returned", "{Error:"}},
      {"GetAccountInfo",
       [](const SignedIn& u, int& status) {
         auto r = api::GetAccountInfo(A(u), R(u), status);
         ASSERT_TRUE(r.Is<models::KtlUser>());
         const auto& k = r.As<models::KtlUser>();
         EXPECT_EQ(k.Id, u.UserId);
         EXPECT_EQ(k.PrimaryEmailAddress, u.Email);
         EXPECT_EQ(k.FullName(), "Ann Lee");
         EXPECT_EQ(k.Avatar.Thumb, "https://avatars.invalid/thumb.png");
         EXPECT_FALSE(k.Otp);
       },
       "GET", Target("/account"), Body("{}"), true, "application/json", 200, {"GetAccountInfo returned"}},
      {"DeleteKtlAccount",
       [](const SignedIn& u, int& status) {
         EXPECT_TRUE(api::DeleteKtlAccount(A(u), R(u), status).Ok);
         Service().WithData([&](fake_service::ServiceData& d) { EXPECT_FALSE(d.FindUser(u.UserId)); });
       },
       "DELETE", Target("/account"), Body("{}"), true, "application/json", 204, {"DeleteKtlAccount returned", "{Error:"}},
      {"VerifyAccount takes the code first",
       [](const SignedIn& u, int& status) { EXPECT_TRUE(api::VerifyAccount("424242", A(u), R(u), status).Ok); },
       "PUT", Target("/account/verify"), Body(R"({"code":"424242"})"), true, "application/json", 204,
       {"VerifyAccount returned", "{Error:"}},
      {"GetEmailAccounts",
       [](const SignedIn& u, int& status) {
         auto r = api::GetEmailAccounts(A(u), R(u), status);
         ASSERT_TRUE((r.Is<std::vector<response::EmailAccount>>()));
         const auto& list = r.As<std::vector<response::EmailAccount>>();
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0].Address, u.Email);
         EXPECT_TRUE(list[0].Primary);
         EXPECT_EQ(list[0].Personal, "Ann Lee");
       },
       "GET", Target("/emails"), Body("{}"), true, "application/json", 200, {"GetEmailAccounts returned", "{Error:"}},
      {"AddEmailUser",
       [](const SignedIn& u, int& status) {
         auto r = api::AddEmailUser(A(u), R(u), "second." + u.Email, "Work", status);
         ASSERT_TRUE(r.Is<response::EmailAccount>());
         EXPECT_GT(r.As<response::EmailAccount>().Id, 0);
         EXPECT_EQ(r.As<response::EmailAccount>().Address, "second." + u.Email);
         EXPECT_FALSE(r.As<response::EmailAccount>().Primary);
       },
       "POST", Target("/emails"),
       [](const SignedIn& u, const RecordedRequest& r) {
         EXPECT_EQ(r.Body, R"({"address":"second.)" + u.Email + R"(","personal":"Work"})");
       },
       true, "application/json", 201, {"AddEmailUser returned", "{Error:"}},
      {"GetSocialMediaSites",
       [](const SignedIn& u, int& status) {
         auto r = api::GetSocialMediaSites(A(u), R(u), status);
         ASSERT_TRUE((r.Is<std::vector<models::SocialMediaSite>>()));
         EXPECT_TRUE(r.As<std::vector<models::SocialMediaSite>>().empty());
       },
       "GET", Target("/sites"), Body("{}"), true, "application/json", 200, {"GetSocialMediaSites returned", "{Error:"}},
      {"SubmitSocialMediaSite sends the record's two members in order",
       [](const SignedIn& u, int& status) {
         auto r = api::SubmitSocialMediaSite(A(u), R(u), "twitter", "https://social.invalid/ann", status);
         ASSERT_TRUE(r.Is<models::SocialMediaSite>());
         EXPECT_GT(r.As<models::SocialMediaSite>().Id, 0);
         EXPECT_EQ(r.As<models::SocialMediaSite>().SiteType, "twitter");
         EXPECT_EQ(r.As<models::SocialMediaSite>().ProfileUrl, "https://social.invalid/ann");
       },
       "POST", Target("/sites"), Body(R"({"site_type":"twitter","profile_url":"https://social.invalid/ann"})"), true,
       "application/json", 201, {"SubmitSocialMediaSite returned", "{Error:"}},
      {"GetAccountDashboardOneTimeToken",
       [](const SignedIn& u, int& status) {
         auto r = api::GetAccountDashboardOneTimeToken(A(u), R(u), status);
         ASSERT_TRUE(r.Is<response::OneTimeToken>());
         EXPECT_GT(r.As<response::OneTimeToken>().Id, 0);
         Service().WithData([&](fake_service::ServiceData& d) {
           EXPECT_EQ(d.FindUser(u.UserId)->OneTimeTokens.back(), r.As<response::OneTimeToken>().Token);
         });
       },
       "GET", Target("/account/one-time-token"), Body("{}"), true, "application/json", 200,
       {"GetAccountDashboardOneTimeToken returned"}},
      {"GetAccount2FAQR passes the body on as text",
       [](const SignedIn& u, int& status) {
         auto r = api::GetAccount2FAQR(A(u), R(u), "200", status);
         ASSERT_TRUE(r.Is<std::string>());
         EXPECT_NE(r.As<std::string>().find("width=\"200\""), std::string::npos);
       },
       "GET", Target("/account/2fa/qr?size=200"), Body("{}"), true, "application/json", 200,
       {"GetAccount2FAQR returned"}},
      {"UpdateAccountOTP sends enabled as a text",
       [](const SignedIn& u, int& status) {
         auto r = api::UpdateAccountOTP(A(u), R(u), "123456", "true", status);
         ASSERT_TRUE(r.Is<response::TwoFAEnableResponse>());
         EXPECT_TRUE(r.As<response::TwoFAEnableResponse>().OtpEnabled);
       },
       "PUT", Target("/account/2fa"), Body(R"({"enabled":"true","otp":"123456"})"), true, "application/json", 200,
       {"UpdateAccountOTP returned", "{Error:"}},
  };
  RunWireCases(cases);
}

TEST_F(AccountEndpointsTest, SiteByIdRequests) {
  int64_t id = SeedSite(user, "linkedin");
  std::string idText = std::to_string(id);
  int status = 0;
  testing::internal::CaptureStdout();
  auto got = api::GetSocialMediaSite(A(user), R(user), id, status);
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(got.Is<models::SocialMediaSite>());
  EXPECT_EQ(got.As<models::SocialMediaSite>(), (models::SocialMediaSite{id, "linkedin", "https://social.invalid/linkedin"}));
  auto updated = api::UpdateSocialMediaSite(A(user), R(user), id, "linkedin", "https://social.invalid/new", status);
  EXPECT_EQ(status, 204);
  ASSERT_TRUE(updated.Is<bool>());
  auto deleted = api::DeleteSocialMediaSite(A(user), R(user), id, status);
  EXPECT_EQ(status, 204);
  EXPECT_TRUE(deleted.Ok);
  int64_t addressId = SeedAddress(user, "extra." + user.Email);
  EXPECT_TRUE(api::DeleteEmailAccount(A(user), R(user), addressId, status).Ok);
  std::string out = testing::internal::GetCapturedStdout();

  auto requests = Service().Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Target, "/sites/" + idText);
  EXPECT_EQ(requests[0].Body, "{}");
  EXPECT_EQ(requests[1].Method, "PUT");
  EXPECT_EQ(requests[1].Body, R"({"site_type":"linkedin","profile_url":"https://social.invalid/new"})");
  EXPECT_EQ(requests[2].Method, "DELETE");
  EXPECT_EQ(requests[2].Target, "/sites/" + idText);
  EXPECT_EQ(requests[2].Body, "");
  EXPECT_EQ(requests[3].Target, "/emails/" + std::to_string(addressId));
  auto lines = TraceLines(out);
  std::vector<std::string> names;
  for (const auto& l : lines)
    if (l.ends_with(" returned")) names.push_back(l);
  EXPECT_EQ(names, (std::vector<std::string>{"GetSocialMediaSite returned", "UpdateSocialMediaSite returned",
                                            "DeleteSocialMediaSite(" + idText + ") returned",
                                            "DeleteEmailAccount(" + std::to_string(addressId) + ") returned"}));
}

TEST_F(AccountEndpointsTest, FailureForms) {
  const int64_t id = 7;
  std::vector<FailureCase> cases = {
      {"ChangePassword", "PUT", "account/password", Form::YesNo,
       [](const SignedIn& u, int& s) { return Normalize(api::ChangePassword(A(u), R(u), "a", "b", s)); }},
      {"GetAccountInfo", "GET", "account", Form::Wrapped,
       [](const SignedIn& u, int& s) { return Normalize(api::GetAccountInfo(A(u), R(u), s)); }},
      {"DeleteKtlAccount", "DELETE", "account", Form::YesNo,
       [](const SignedIn& u, int& s) { return Normalize(api::DeleteKtlAccount(A(u), R(u), s)); }},
      {"VerifyAccount", "PUT", "account/verify", Form::YesNo,
       [](const SignedIn& u, int& s) { return Normalize(api::VerifyAccount("1", A(u), R(u), s)); }},
      {"GetEmailAccounts", "GET", "emails", Form::Wrapped,
       [](const SignedIn& u, int& s) { return Normalize(api::GetEmailAccounts(A(u), R(u), s)); }},
      {"AddEmailUser", "POST", "emails", Form::Wrapped,
       [](const SignedIn& u, int& s) { return Normalize(api::AddEmailUser(A(u), R(u), "x@y.org", "", s)); }},
      {"DeleteEmailAccount", "DELETE", "emails/7", Form::YesNo,
       [=](const SignedIn& u, int& s) { return Normalize(api::DeleteEmailAccount(A(u), R(u), id, s)); }},
      {"GetSocialMediaSites", "GET", "sites", Form::Bare,
       [](const SignedIn& u, int& s) { return Normalize(api::GetSocialMediaSites(A(u), R(u), s)); }},
      {"SubmitSocialMediaSite", "POST", "sites", Form::Bare,
       [](const SignedIn& u, int& s) { return Normalize(api::SubmitSocialMediaSite(A(u), R(u), "t", "u", s)); }},
      {"GetSocialMediaSite", "GET", "sites/7", Form::Bare,
       [=](const SignedIn& u, int& s) { return Normalize(api::GetSocialMediaSite(A(u), R(u), id, s)); }},
      {"UpdateSocialMediaSite", "PUT", "sites/7", Form::Bare,
       [=](const SignedIn& u, int& s) { return Normalize(api::UpdateSocialMediaSite(A(u), R(u), id, "t", "u", s)); }},
      {"DeleteSocialMediaSite", "DELETE", "sites/7", Form::YesNo,
       [=](const SignedIn& u, int& s) { return Normalize(api::DeleteSocialMediaSite(A(u), R(u), id, s)); }},
      {"GetAccountDashboardOneTimeToken", "GET", "account/one-time-token", Form::Wrapped,
       [](const SignedIn& u, int& s) { return Normalize(api::GetAccountDashboardOneTimeToken(A(u), R(u), s)); }},
      {"GetAccount2FAQR", "GET", "account/2fa/qr", Form::Wrapped,
       [](const SignedIn& u, int& s) { return Normalize(api::GetAccount2FAQR(A(u), R(u), "100", s)); }},
  };
  RunFailureCases(cases);
}

TEST_F(AccountEndpointsTest, SuccessStatusIsExact) {
  const SignedIn& u = user;
  std::vector<StatusRow> rows = {
      {"ChangePassword answered 200", "PUT", "account/password", 200,
       [&](int& s) { return Normalize(api::ChangePassword(A(u), R(u), "a", "b", s)); }},
      {"AddEmailUser answered 200", "POST", "emails", 200,
       [&](int& s) { return Normalize(api::AddEmailUser(A(u), R(u), "x@y.org", "", s)); }},
      {"SubmitSocialMediaSite answered 200", "POST", "sites", 200,
       [&](int& s) { return Normalize(api::SubmitSocialMediaSite(A(u), R(u), "t", "u", s)); }},
      {"UpdateSocialMediaSite answered 200", "PUT", "sites/*", 200,
       [&](int& s) { return Normalize(api::UpdateSocialMediaSite(A(u), R(u), 1, "t", "u", s)); }},
      {"GetAccountInfo answered 201", "GET", "account", 201,
       [&](int& s) { return Normalize(api::GetAccountInfo(A(u), R(u), s)); }},
  };
  RunWrongSuccessStatusRows(rows, {{"id", 5}, {"address", "x@y.org"}});
}

TEST_F(AccountEndpointsTest, TwoFactorSwitchOutcomes) {
  struct Row {
    std::string name;
    std::optional<Answer> scripted;  // none: the fake's own handling
    std::string otp;
    int status;
    int kind;  // 0 response, 1 TwoFAEnableError, 2 CommonError
    bool token;
  };
  std::vector<Row> rows = {
      {"right code", std::nullopt, "123456", 200, 0, true},
      {"wrong code: the validation errors, with the renewed pair", std::nullopt, "000000", 400, 1, true},
      {"422: the service's CommonError", Answer::Json(422, {{"error", "x"}}), "123456", 422, 2, true},
      {"404: the wrapped failure", Answer::Empty(404), "123456", 404, 2, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SignedIn u = NewUser("otp");
    Service().ClearScripts();
    Service().ExpireAccessToken(u.Tokens.AccessToken);
    if (row.scripted) {
      Answer a = *row.scripted;
      a.OnlyAuthorized = true;
      Service().Script("PUT", "account/2fa", a);
    }
    int status = 0;
    testing::internal::CaptureStdout();
    auto r = api::UpdateAccountOTP(A(u), R(u), row.otp, "true", status);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(static_cast<int>(r.Result.index()), row.kind);
    EXPECT_EQ(r.NewAccessToken.has_value(), row.token);
    if (row.kind == 1) {
      EXPECT_EQ(r.As<error::TwoFAEnableError>().Errors, std::vector<std::string>{"Otp code is invalid"});
    }
    if (row.status == 404) {
      EXPECT_EQ(r.As<error::CommonError>(), (error::CommonError{"Api Error", "404 page not found"}));
    }
  }
}

TEST_F(AccountEndpointsTest, VerifyAccountAfterACuredRefreshKeepsTheRenewedPairOnRefusal) {
  Service().ExpireAccessToken(A(user));
  int status = 0;
  testing::internal::CaptureStdout();
  auto r = api::VerifyAccount("wrong-code", A(user), R(user), status);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 422);
  EXPECT_FALSE(r.Ok);
  ASSERT_TRUE(r.NewAccessToken);
  EXPECT_TRUE(Service().AccessTokenValid(r.NewAccessToken->AccessToken));
}

TEST_F(AccountEndpointsTest, SizeOfTheQrCodeIsEscaped) {
  int status = 0;
  testing::internal::CaptureStdout();
  api::GetAccount2FAQR(A(user), R(user), "200&x=1", status);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(OnlyRequest("GET", "account/2fa/qr").Target, "/account/2fa/qr?size=200%26x%3D1");
  EXPECT_EQ(status, 422);  // the fake reads one size that is not a number
}

}  // namespace
}  // namespace sdk_test
