// POST /api/users/password through the program's server with the
// application signature, against the fake service.
#include <gtest/gtest.h>

#include "conf/config.h"
#include "framework/http_context.h"
#include "rest_api_auth/rest_api_auth.h"
#include "support/accounts_env/accounts_env.h"
#include "support/kit/log_capture.h"

namespace {

using accounts_env::Env;
using fake_service::Answer;

class PasswordResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::Get().ResetDatabase();
    // Set before any request, because SignedPath() computes its signature from these same two
    // values.
    conf::Config.RestApi.ClientId = "reset-test-app";
    conf::Config.RestApi.ClientSecret = "reset-test-secret";
  }
  // The signature is escaped because a raw plus sign in a query string would be read as a space.
  // The extra query is appended as it stands, so callers must escape its values themselves.
  std::string SignedPath(const std::string& query = "") {
    const auto& api = conf::Config.RestApi;
    return "/api/users/password?appid=" + api.ClientId +
           "&signature=" + framework::QueryEscape(rest_api_auth::Signature(api.ClientId, api.ClientSecret)) +
           (query.empty() ? "" : "&" + query);
  }
};

TEST_F(PasswordResetTest, TheServiceStatusIsPassedOnWithAnEmptyBody) {
  struct Case {
    const char* name;
    std::function<void()> script;
    int status;
    const char* logged;
  };
  Answer drop;
  drop.Kind = Answer::Mode::Drop;
  // The first case scripts nothing and relies on the fake service's own answer. A dropped
  // connection has no status to pass on, and the route then answers 503.
  const std::vector<Case> cases = {
      {"accepted", [] {}, 200, "API call POST users/password success 200"},
      {"refused", [] { Env::Get().Service().Script("POST", "users/password", Answer::Json(422, {{"error", "x"}})); },
       422, "API call POST users/password failed. code: 422"},
      {"no reply", [&] { Env::Get().Service().Script("POST", "users/password", drop); }, 503,
       "API call POST users/password failed. code: 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing comes before c.script(), which would otherwise lose its answer. Emptying the
    // request list lets the count below cover this case alone.
    Env::Get().Service().ClearScripts();
    Env::Get().Service().ClearRequests();
    c.script();
    // Created anew for each case and before the call, so the expected line is looked for in this
    // request's log.
    kestrelle_test::LogCapture logs;
    auto reply = Env::Get().CallPlain("POST", SignedPath(), accounts_env::Form({{"email", "ann+x@example.org"}}),
                                      "application/x-www-form-urlencoded");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, "");
    EXPECT_NE(logs.Log().find(c.logged), std::string::npos) << logs.Log();
    auto sent = Env::Get().Service().RequestsTo("POST", "users/password");
    // Exactly one request, also after a refusal or a dropped connection: the call is not repeated.
    // The ASSERT also protects the index below.
    ASSERT_EQ(sent.size(), 1u);
    // The plus sign must survive two form encodings, the test's and the program's; left bare in
    // either, it would arrive as a space.
    EXPECT_EQ(sent[0].FormValues("user[email]"), std::vector<std::string>{"ann+x@example.org"});
  }
}

TEST_F(PasswordResetTest, AddressFromTheQueryStringToo) {
  // There is no body here, so the address can come only from the query. It is passed already
  // escaped, and %40 must reach the service as @.
  auto reply = Env::Get().CallPlain("POST", SignedPath("email=bob%40example.org"));
  EXPECT_EQ(reply.status, 200);
  auto sent = Env::Get().Service().RequestsTo("POST", "users/password");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].FormValues("user[email]"), std::vector<std::string>{"bob@example.org"});
}

TEST_F(PasswordResetTest, BadOrMissingAddressIsRefusedBeforeTheService) {
  struct Case {
    const char* name;
    std::string body;
    std::string description;
  };
  // A malformed address yields one message. A missing field and an empty one both break two rules,
  // and the messages are joined with a comma, the address rule first.
  const std::vector<Case> cases = {
      {"no domain part", accounts_env::Form({{"email", "ann@"}}), "Email Must be a valid email address"},
      {"not an address", accounts_env::Form({{"email", "ann example.org"}}), "Email Must be a valid email address"},
      {"missing", "", "Email Must be a valid email address, Email Can not be empty"},
      {"empty", accounts_env::Form({{"email", ""}}), "Email Must be a valid email address, Email Can not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Env::Get().CallPlain("POST", SignedPath(), c.body, "application/x-www-form-urlencoded");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false),
              (nlohmann::json{{"error", "validation_error"}, {"error_description", c.description}}));
  }
  // Checked once after the loop, so it covers all four cases: a single forwarded request would
  // fail it.
  EXPECT_TRUE(Env::Get().Service().RequestsTo("POST", "users/password").empty());
}

TEST_F(PasswordResetTest, UnsignedRequestIsRefusedByTheSignatureFilter) {
  // The application id is the configured one and the address is valid, so the signature is the
  // only thing left to refuse. The 403 also tells this refusal from the 401 of a failed
  // validation.
  auto reply = Env::Get().CallPlain("POST", "/api/users/password?appid=reset-test-app&signature=bm9wZQ%3D%3D",
                                    accounts_env::Form({{"email", "ann@example.org"}}),
                                    "application/x-www-form-urlencoded");
  EXPECT_EQ(reply.status, 403);
  EXPECT_TRUE(Env::Get().Service().RequestsTo("POST", "users/password").empty());
}

}  // namespace
