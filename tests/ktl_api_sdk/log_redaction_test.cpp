// What the service calls leave in the log and on standard output: the outcome
// lines, and never a token, password, one-time code or private key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/logs.h"
#include "lib/log_api_response.h"
#include "service_fixture.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"

namespace sdk_test {
namespace {

namespace fs = std::filesystem;
namespace api = ktl_api_sdk::api;
using fake_service::Answer;

using kestrelle_test::ReadFile;

class LogFile {
 public:
  LogFile() : dir_("sdk-log") {
    base::logs::FileOptions options;
    options.midnightTimer = false;
    opened_ = !base::logs::OpenFile(dir_.str(), options);
  }
  ~LogFile() { base::logs::ResetForTesting(); }
  bool opened() const { return opened_; }
  std::string Contents() const { return ReadFile((dir_ / base::logs::kLogFileName).string()); }

 private:
  kestrelle_test::TempDir dir_;
  bool opened_ = false;
};

class LogRedactionTest : public ServiceTest {};

TEST_F(LogRedactionTest, SignInLeavesNoSecretInTheLogOrOnStandardOutput) {
  LogFile log;
  ASSERT_TRUE(log.opened());
  const std::string privateKey =
      "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQVYBGV0c2VjcmV0a2V5bWF0ZXJpYWw=\n-----END PGP PRIVATE KEY BLOCK-----\n";
  Service().WithData([&](fake_service::ServiceData& d) {
    auto* u = d.FindUser(user.UserId);
    u->Otp = true;
    u->OtpCode = "918273";
    u->Keys.push_back({{"id", 1}, {"active", true}, {"key_type", "private"}, {"content", privateKey}});
  });

  testing::internal::CaptureStdout();
  int status = 0;
  // Sign in: first without the one-time code, then with it.
  auto refused = api::NewAccessToken("password", user.Email, user.Password, "", status);
  lib::LogApiResponse("error", "POST", "oauth/token", refused.Result, status);
  auto signedIn = api::NewAccessToken("password", user.Email, user.Password, "918273", status);
  ASSERT_TRUE(signedIn.Is<ktl_api_sdk::response::AccessToken>());
  const auto token = signedIn.As<ktl_api_sdk::response::AccessToken>();
  lib::LogApiResponse("success", "POST", "oauth/token", signedIn.Result, status);
  // Callers also pass the token record, or a raw body, as the reason of a failure.
  lib::LogApiResponse("fail", "POST", "oauth/token", token, 401);
  lib::LogApiResponse("error", "POST", "oauth/token",
                      R"({"access_token":")" + token.AccessToken + R"(","refresh_token":")" + token.RefreshToken + "\"}",
                      401);
  // A refresh during a call, and replies that carry secrets in traced bodies.
  Service().ExpireAccessToken(token.AccessToken);
  auto key = api::GetPrivatePGPKeys(token.AccessToken, token.RefreshToken, status);
  ASSERT_TRUE(key.NewAccessToken);
  lib::LogApiResponse("success", "GET", "keys/private_key", key.Result, status);
  const auto renewed = *key.NewAccessToken;
  auto dashboard = api::GetAccountDashboardOneTimeToken(renewed.AccessToken, renewed.RefreshToken, status);
  ASSERT_TRUE(dashboard.Is<ktl_api_sdk::response::OneTimeToken>());
  const std::string oneTime = dashboard.As<ktl_api_sdk::response::OneTimeToken>().Token;
  lib::LogApiResponse("error", "GET", "account/one-time-token", dashboard.Result, 500);
  Service().Script("PUT", "account/password",
                   Answer::Json(422, {{"error", "weak"}, {"password", user.Password}, {"new", "n3w-Passw0rd"},
                                      {"access_token", renewed.AccessToken}, {"content", privateKey}}));
  auto change = api::ChangePassword(renewed.AccessToken, renewed.RefreshToken, user.Password, "n3w-Passw0rd", status);
  EXPECT_FALSE(change.Ok);
  auto otp = api::UpdateAccountOTP(renewed.AccessToken, renewed.RefreshToken, "918273", "false", status);
  lib::LogApiResponse("success", "PUT", "account/2fa", otp.Result, status);
  std::string out = testing::internal::GetCapturedStdout();
  std::string file = log.Contents();

  // The outcome lines are there.
  EXPECT_NE(file.find("API call POST oauth/token success 200 "), std::string::npos) << file;
  EXPECT_NE(file.find("API call POST oauth/token failed. code: 401 reason {otp_code_required "), std::string::npos)
      << file;
  EXPECT_NE(out.find("ChangePassword returned"), std::string::npos) << out;

  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"password", user.Password},
      {"new password", "n3w-Passw0rd"},
      {"one-time password", "918273"},
      {"access token", token.AccessToken},
      {"refresh token", token.RefreshToken},
      {"renewed access token", renewed.AccessToken},
      {"renewed refresh token", renewed.RefreshToken},
      {"dashboard token", oneTime},
      {"private key", "bGV0c2VjcmV0a2V5bWF0ZXJpYWw"},
  };
  for (const auto& [name, secret] : secrets) {
    ASSERT_FALSE(secret.empty()) << name;
    EXPECT_EQ(file.find(secret), std::string::npos) << name << " in the log:\n" << file;
    EXPECT_EQ(out.find(secret), std::string::npos) << name << " on standard output:\n" << out;
  }
}

TEST(LogApiResponse, LineForms) {
  LogFile log;
  ASSERT_TRUE(log.opened());
  struct Row {
    std::string status, method, path;
    std::function<void(const Row&)> log;
    std::string expectedEnd;  // how the line ends
    std::string mark;
  };
  std::vector<Row> rows = {
      {"success", "GET", "keys/private_key",
       [](const Row& r) { lib::LogApiResponse(r.status, r.method, r.path, std::string("ignored"), 200); },
       "API call GET keys/private_key success 200 ", "[I]"},
      {"fail", "GET", "/emails",
       [](const Row& r) {
         lib::LogApiResponse(r.status, r.method, r.path, ktl_api_sdk::error::CommonError::Wrapped("404 page not found"),
                             404);
       },
       "API call GET /emails failed. code: 404 reason {Api Error 404 page not found} ", "[E]"},
      {"error", "PUT", "account/2fa/qr?size=200",
       [](const Row& r) { lib::LogApiResponse(r.status, r.method, r.path, std::string(""), 503); },
       "API call PUT account/2fa/qr?size=200 failed. code: 503 reason  ", "[E]"},
      {"error", "DELETE", "keys/4",
       [](const Row& r) { lib::LogApiResponse(r.status, r.method, r.path, nullptr, 0); },
       "API call DELETE keys/4 failed. code: 0 reason <nil> ", "[E]"},
      {"error", "GET", "emails",
       [](const Row& r) { lib::LogApiResponse(r.status, r.method, r.path, 42, 500); },
       "API call GET emails failed. code: 500 reason 42 ", "[E]"},
  };
  for (const auto& row : rows) row.log(row);
  std::string file = log.Contents();
  std::istringstream lines(file);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    if (line.find("API call") == std::string::npos) continue;
    ASSERT_LT(i, rows.size()) << line;
    EXPECT_TRUE(line.ends_with(rows[i].expectedEnd)) << line;
    EXPECT_NE(line.find(rows[i].mark), std::string::npos) << line;
    ++i;
  }
  EXPECT_EQ(i, rows.size());
}

TEST(RedactSecrets, MasksSecretValuesOnly) {
  struct Row {
    std::string in, out;
  };
  std::vector<Row> rows = {
      {R"({"access_token":"abc","token_type":"Bearer"})", R"({"access_token":"[REDACTED]","token_type":"Bearer"})"},
      {R"({"refresh_token" : "r\"q", "id": 3})", R"({"refresh_token" : "[REDACTED]", "id": 3})"},
      {R"({"password":"","email":"a@b"})", R"({"password":"","email":"a@b"})"},
      {"grant_type=password&password=hunter2&username=a%40b", "grant_type=password&password=[REDACTED]&username=a%40b"},
      {"otp=123456&user%5Bemail%5D=x", "otp=[REDACTED]&user%5Bemail%5D=x"},
      {"Authorization: Bearer 0123abcd", "Authorization: Bearer [REDACTED]"},
      {"key: -----BEGIN PGP PRIVATE KEY BLOCK-----\nabc\n-----END PGP PRIVATE KEY BLOCK-----\nrest",
       "key: [REDACTED]\nrest"},
      {"-----BEGIN PGP PUBLIC KEY BLOCK-----\nabc", "-----BEGIN PGP PUBLIC KEY BLOCK-----\nabc"},
      {R"({"token":"one-time","id":1})", R"({"token":"[REDACTED]","id":1})"},
      {"email_check?email_address=a%2Bb", "email_check?email_address=a%2Bb"},
      // Long values (a message body, a key with a photo) pass through whole.
      {R"({"body":")" + std::string(300000, 'b') + R"(","password":"p"})",
       R"({"body":")" + std::string(300000, 'b') + R"(","password":"[REDACTED]"})"},
      {R"({"password":")" + std::string(300000, 'p') + "\"}", R"({"password":"[REDACTED]"})"},
      {"a=" + std::string(300000, 'v') + "&token=t", "a=" + std::string(300000, 'v') + "&token=[REDACTED]"},
      {"Bearer " + std::string(300000, 't'), "Bearer [REDACTED]"},
  };
  for (const auto& row : rows) EXPECT_EQ(lib::RedactSecrets(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace sdk_test
