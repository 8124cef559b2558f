// The account, address, profile-site and two-factor endpoints against the fake service.
#include <gtest/gtest.h>

#include "endpoint_cases.h"

namespace sdk_test {
namespace {

using fake_service::Answer;
using fake_service::RecordedRequest;

// Adds nothing to ServiceTest; it only gives these tests a suite name of their own.
class AccountEndpointsTest : public ServiceTest {};

// Seeds a linked profile for the user and answers its id.
int64_t SeedSite(const SignedIn& u, const std::string& type = "twitter") {
  // Set inside the callback and returned after it, so the caller can name the record in a request.
  // The user must already exist at the service, as the result of FindUser is used unchecked.
  int64_t id = 0;
  Service().WithData([&](fake_service::ServiceData& d) {
    id = d.NextId++;
    d.FindUser(u.UserId)->Sites.push_back(
        {{"id", id}, {"site_type", type}, {"profile_url", "https://social.invalid/" + type}});
  });
  return id;
}

// Adds a second, non-primary address straight into the service's data, so that a delete can be
// tested without going through AddEmailUser first.
int64_t SeedAddress(const SignedIn& u, const std::string& address) {
  int64_t id = 0;
  Service().WithData([&](fake_service::ServiceData& d) {
    id = d.NextId++;
    d.FindUser(u.UserId)->Emails.push_back(
        {{"id", id}, {"primary", false}, {"address", address}, {"personal", "Alt"}, {"email_servers", fake_service::Json::array()}});
  });
  return id;
}

// Each case pairs a call with the request it must put on the wire (method, target, body), the
// status it must report and the trace it must leave. The lambda makes the call and checks how the
// answer was mapped to a record.
TEST_F(AccountEndpointsTest, RequestsAndRecordMapping) {
  std::vector<WireCase> cases = {
      {"ChangePassword",
       [](const SignedIn& u, int& status) {
         auto r = api::ChangePassword(A(u), R(u), u.Password, "new pw", status);
         EXPECT_TRUE(r.Ok);
         // Looks into the service's data as well, so the test does not rest on the reported
         // success alone.
         Service().WithData([&](fake_service::ServiceData& d) { EXPECT_EQ(d.FindUser(u.UserId)->Password, "new pw"); });
       },
       "PUT", Target("/account/password"),
       BodyFor([](const SignedIn& u) {
         // The body is compared as text: the new password comes first, although the call takes the
         // old one first. It is built per user because the old password is the user's own.
         return R"({"new":"new pw","old":")" + u.Password + "\"}";
       }),
       true, "application/json", 204, {"ChangePassword returned", "{Error:"}},
      {"GetAccountInfo",
       [](const SignedIn& u, int& status) {
         auto r = api::GetAccountInfo(A(u), R(u), status);
         // ASSERT is used before As so that a wrong result type ends the lambda instead of being
         // read as a user.
         ASSERT_TRUE(r.Is<models::KtlUser>());
         const auto& k = r.As<models::KtlUser>();
         // The record's Id is the service's number for the user, not an id of a local row.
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
         // This case removes its user, yet later cases still need one. The lambdas therefore work
         // on the SignedIn they are handed and not on the fixture's user.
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
         // Exactly one address, the one from signing up, so this case relies on no other case
         // having added an address to its user.
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0].Address, u.Email);
         EXPECT_TRUE(list[0].Primary);
         EXPECT_EQ(list[0].Personal, "Ann Lee");
       },
       "GET", Target("/emails"), Body("{}"), true, "application/json", 200, {"GetEmailAccounts returned", "{Error:"}},
      {"AddEmailUser",
       [](const SignedIn& u, int& status) {
         // The new address is derived from the user's own, so it can't collide with that of
         // another user.
         auto r = api::AddEmailUser(A(u), R(u), "second." + u.Email, "Work", status);
         ASSERT_TRUE(r.Is<response::EmailAccount>());
         EXPECT_GT(r.As<response::EmailAccount>().Id, 0);
         EXPECT_EQ(r.As<response::EmailAccount>().Address, "second." + u.Email);
         EXPECT_FALSE(r.As<response::EmailAccount>().Primary);
       },
       "POST", Target("/emails"),
       BodyFor([](const SignedIn& u) {
         // The raw string is closed around the address: for an Email of E the body reads
         // {"address":"second.E","personal":"Work"}.
         return R"({"address":"second.)" + u.Email + R"(","personal":"Work"})";
       }),
       true, "application/json", 201, {"AddEmailUser returned", "{Error:"}},
      {"GetSocialMediaSites",
       [](const SignedIn& u, int& status) {
         auto r = api::GetSocialMediaSites(A(u), R(u), status);
         ASSERT_TRUE((r.Is<std::vector<models::SocialMediaSite>>()));
         // A user without sites gives an empty vector, which is a success and is kept apart from
         // an error result.
         EXPECT_TRUE(r.As<std::vector<models::SocialMediaSite>>().empty());
       },
       "GET", Target("/sites"), Body("{}"), true, "application/json", 200, {"GetSocialMediaSites returned", "{Error:"}},
      {"SubmitSocialMediaSite sends the record's two members in order",
       [](const SignedIn& u, int& status) {
         // The expected body has site_type before profile_url, the order of the record and not of
         // the alphabet, so a body built from a sorted map would fail.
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
           // The service appends the tokens it issues, so the one just returned must be the last
           // in its list.
           EXPECT_EQ(d.FindUser(u.UserId)->OneTimeTokens.back(), r.As<response::OneTimeToken>().Token);
         });
       },
       "GET", Target("/account/one-time-token"), Body("{}"), true, "application/json", 200,
       {"GetAccountDashboardOneTimeToken returned"}},
      {"GetAccount2FAQR passes the body on as text",
       [](const SignedIn& u, int& status) {
         // The size is passed as text and ends up in the query. The answer is not parsed: the
         // image text comes back whole, and its width attribute shows that the size arrived.
         auto r = api::GetAccount2FAQR(A(u), R(u), "200", status);
         ASSERT_TRUE(r.Is<std::string>());
         EXPECT_NE(r.As<std::string>().find("width=\"200\""), std::string::npos);
       },
       "GET", Target("/account/2fa/qr?size=200"), Body("{}"), true, "application/json", 200,
       {"GetAccount2FAQR returned"}},
      {"UpdateAccountOTP sends enabled as a text",
       [](const SignedIn& u, int& status) {
         // The switch goes out as the JSON string "true", not as a boolean, while the answer's
         // OtpEnabled is read as a boolean.
         auto r = api::UpdateAccountOTP(A(u), R(u), "123456", "true", status);
         ASSERT_TRUE(r.Is<response::TwoFAEnableResponse>());
         EXPECT_TRUE(r.As<response::TwoFAEnableResponse>().OtpEnabled);
       },
       "PUT", Target("/account/2fa"), Body(R"({"enabled":"true","otp":"123456"})"), true, "application/json", 200,
       {"UpdateAccountOTP returned", "{Error:"}},
      {"GetAccount2FAQR escapes the size",
       [](const SignedIn& u, int& status) { api::GetAccount2FAQR(A(u), R(u), "200&x=1", status); }, "GET",
       Target("/account/2fa/qr?size=200%26x%3D1"), Body("{}"), true, "application/json",
       422,  // the fake reads one size that is not a number
       {"GetAccount2FAQR returned"}},
      {"GetSocialMediaSite",
       [](const SignedIn& u, int& status) {
         // The id is known only once the record is seeded, so the expected target is given as a
         // prefix plus the last id.
         int64_t id = SeedSite(u, "linkedin");
         auto got = api::GetSocialMediaSite(A(u), R(u), id, status);
         ASSERT_TRUE(got.Is<models::SocialMediaSite>());
         // Compares the whole record, so a mix-up of type and URL would be noticed.
         EXPECT_EQ(got.As<models::SocialMediaSite>(),
                   (models::SocialMediaSite{id, "linkedin", "https://social.invalid/linkedin"}));
       },
       "GET", TargetWithLastId("/sites/"), Body("{}"), true, "application/json", 200,
       {"GetSocialMediaSite returned", "{Error:"}},
      {"UpdateSocialMediaSite sends the record's two members",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedSite(u, "linkedin");
         auto updated = api::UpdateSocialMediaSite(A(u), R(u), id, "linkedin", "https://social.invalid/new", status);
         // A 204 brings no record back, so success is the bool alternative of the result.
         EXPECT_TRUE(updated.Is<bool>());
       },
       "PUT", TargetWithLastId("/sites/"), Body(R"({"site_type":"linkedin","profile_url":"https://social.invalid/new"})"),
       true, "application/json", 204, {"UpdateSocialMediaSite returned"}},
      {"DeleteSocialMediaSite sends no body and names the id in its trace",
       [](const SignedIn& u, int& status) {
         // The id appears in the expected trace too, where the {last id} mark stands for the
         // number seeded here.
         int64_t id = SeedSite(u, "linkedin");
         EXPECT_TRUE(api::DeleteSocialMediaSite(A(u), R(u), id, status).Ok);
       },
       "DELETE", TargetWithLastId("/sites/"), Body(""), true, "application/json", 204,
       {"DeleteSocialMediaSite({last id}) returned", "{Error:"}},
      {"DeleteEmailAccount names the id in its trace",
       [](const SignedIn& u, int& status) {
         // Deletes the seeded extra address, so the user's primary one is left alone.
         int64_t id = SeedAddress(u, "extra." + u.Email);
         EXPECT_TRUE(api::DeleteEmailAccount(A(u), R(u), id, status).Ok);
       },
       "DELETE", TargetWithLastId("/emails/"), Body(""), true, "application/json", 204,
       {"DeleteEmailAccount({last id}) returned", "{Error:"}},
  };
  RunWireCases(cases);
}

// Puts the endpoints through the shared failure cases. The Form column says how an endpoint
// reports a failure: as a yes/no result, wrapped, or bare. Normalize brings the different result
// types into one shape, so a single runner can check them.
TEST_F(AccountEndpointsTest, FailureForms) {
  // Must stay equal to the 7 written in the paths below, since those are what the runner matches
  // the request by.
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

// An endpoint accepts only its own success status. Adding an address expects 201 and changing a
// password expects 204, so a 200 must not count as success for them, nor a 201 for reading the
// account.
TEST_F(AccountEndpointsTest, SuccessStatusIsExact) {
  // The calls in these rows take only the status, so they capture the fixture's user through this
  // short name.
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
  // One body serves all rows. It has the members of an address record, so for AddEmailUser the
  // status is the reason to refuse the answer and not a missing member.
  RunWrongSuccessStatusRows(rows, {{"id", 5}, {"address", "x@y.org"}});
}

// After a cured 401 the renewed pair comes back on every path of these
// endpoints, refusals included.
TEST_F(AccountEndpointsTest, AfterACuredRefreshTheRenewedPairComesBack) {
  // Builds a two-factor call for a given code. The code is captured by value because the returned
  // lambda outlives the parameter.
  auto otp = [](std::string code) {
    return [code](const SignedIn& u, int& s) { return Normalize(api::UpdateAccountOTP(A(u), R(u), code, "true", s)); };
  };
  // Builds a check of which alternative the result holds. In the cases below 0 is the success
  // record, 1 the validation errors and 2 the CommonError.
  auto kind = [](size_t expected) {
    return [expected](const SignedIn&, const Norm& n, const std::string&) { EXPECT_EQ(n.kind, expected); };
  };
  // Where the answer is std::nullopt the fake service decides by itself, for instance on a wrong
  // code; the other cases prescribe the answer. In both, the call first meets a 401 that a refresh
  // cures, and the renewed pair must not be lost when the final answer is a refusal.
  std::vector<CuredRefreshCase> cases = {
      {"verification with a wrong code: refused, and still the renewed pair", "PUT", "account/verify", std::nullopt,
       [](const SignedIn& u, int& s) { return Normalize(api::VerifyAccount("wrong-code", A(u), R(u), s)); }, 422,
       false, true},
      {"two-factor switch, right code", "PUT", "account/2fa", std::nullopt, otp("123456"), 200, true, true, kind(0)},
      {"two-factor switch, wrong code: the validation errors", "PUT", "account/2fa", std::nullopt, otp("000000"), 400,
       false, true, kind(1)},
      {"two-factor switch answered 422: the service's CommonError", "PUT", "account/2fa",
       Answer::Json(422, {{"error", "x"}}), otp("123456"), 422, false, true, kind(2)},
      {"two-factor switch answered 404: the wrapped failure", "PUT", "account/2fa", Answer::Empty(404), otp("123456"),
       404, false, true,
       [](const SignedIn&, const Norm& n, const std::string&) {
         // Must hold before the pointer is followed in the next check.
         ASSERT_TRUE(n.common);
         // The answer has an empty body, so the text can't come from the service: the status is
         // turned into the message.
         EXPECT_EQ(*n.common, (error::CommonError{"Api Error", "404 page not found"}));
       }},
  };
  RunCuredRefreshCases(cases);
}

// Checks the content of the validation errors, where the case above only checks which kind of
// result came back.
TEST_F(AccountEndpointsTest, TwoFactorValidationErrorsAreRead) {
  int status = 0;
  // The endpoint prints its trace to standard output. It is captured and dropped here, as this
  // test is only about the result.
  testing::internal::CaptureStdout();
  auto r = api::UpdateAccountOTP(A(user), R(user), "000000", "true", status);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 400);
  ASSERT_TRUE(r.Is<error::TwoFAEnableError>());
  // The service's answer becomes a list with exactly this one text, so an extra or an empty entry
  // would fail.
  EXPECT_EQ(r.As<error::TwoFAEnableError>().Errors, std::vector<std::string>{"Otp code is invalid"});
}

}  // namespace
}  // namespace sdk_test
