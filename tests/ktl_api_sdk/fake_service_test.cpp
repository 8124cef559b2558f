// The scripting and inspection that later tests rely on, and the client under
// concurrent use.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "endpoint_cases.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"
#include "platform/https.h"

namespace sdk_test {
namespace {

using fake_service::Answer;

// Shares its setup with ServiceTest: the tests below use its user, whose tokens are valid at the
// start, and reach the fake through Service().
class FakeServiceTest : public ServiceTest {};

// Each row scripts the fake, then sends its GETs in order, so a step's expected status depends on
// how many earlier steps used the script up. The second argument of Answer::Empty is the number of
// requests to serve: one when left out, without limit when 0.
TEST_F(FakeServiceTest, ScriptsServeInOrderForTheirCountThenFallThrough) {
  struct Step {
    std::string path;
    int status;
  };
  struct Row {
    std::string name;
    // Kept as a function so that it runs after the scripts are cleared, not while the table is
    // being built.
    std::function<void()> script;
    std::vector<Step> steps;  // successive GETs with the user's valid token
  };
  std::vector<Row> rows = {
      {"one-shot answer, then the service's own", [] { Service().Script("GET", "account", Answer::Empty(418)); },
       {{"account", 418}, {"account", 200}}},
      {"answer for two requests", [] { Service().Script("GET", "account", Answer::Empty(409, 2)); },
       {{"account", 409}, {"account", 409}, {"account", 200}}},
      {"answer for every request", [] { Service().Script("GET", "account", Answer::Empty(410, 0)); },
       {{"account", 410}, {"account", 410}, {"account", 410}}},
      {"earlier scripts first",
       [] {
         // Both scripts match all three paths. keys/1 uses up the 451, keys/2 then gets the 452,
         // and keys/3 reaches the service's own 404.
         Service().Script("GET", "keys/*", Answer::Empty(451));
         Service().Script("GET", "keys/*", Answer::Empty(452));
       },
       {{"keys/1", 451}, {"keys/2", 452}, {"keys/3", 404}}},
      {"pattern spans segments",
       [] { Service().Script("*", "contacts/*/public_key", Answer::Empty(299, 0)); },
       {{"contacts/YQ==/public_key", 299}, {"contacts/a/b/public_key", 299}, {"contacts/1", 404}}},
      {"method must match", [] { Service().Script("POST", "account", Answer::Empty(500, 0)); },
       {{"account", 200}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Answers with a count of 0 never run out. Without this, the 410 for account would still be
    // served in the last row, which expects 200.
    Service().ClearScripts();
    row.script();
    for (const auto& step : row.steps) {
      auto r = ktl_api_sdk::ExecuteAuthJson("GET", step.path, user.Tokens.AccessToken, {});
      EXPECT_EQ(r.StatusCode, step.status) << step.path;
    }
  }
}

// The expired token gets the service's own 401, and the script is still waiting when the renewed
// token asks. 201 differs from the 200 that account normally gives, so it can only come from the
// script.
TEST_F(FakeServiceTest, AuthorizedOnlyScriptsLetTheRealRefusalThrough) {
  Service().ExpireAccessToken(user.Tokens.AccessToken);
  auto a = Answer::Json(201, {{"ok", true}});
  a.OnlyAuthorized = true;
  Service().Script("GET", "account", a);
  EXPECT_EQ(ktl_api_sdk::ExecuteAuthJson("GET", "account", user.Tokens.AccessToken, {}).StatusCode, 401);
  auto renewed = Service().IssueTokens(user.UserId);
  EXPECT_EQ(ktl_api_sdk::ExecuteAuthJson("GET", "account", renewed.AccessToken, {}).StatusCode, 201);
}

TEST_F(FakeServiceTest, RecordsWhatArrived) {
  // The query mixes both encodings on purpose: Query must keep the raw text, while QueryParam
  // turns %2B into a plus sign and a bare plus into a space.
  ktl_api_sdk::ExecuteJson("PUT", "email_check?email_address=a%2Bb%40c&x=1+2", {{"k", "v"}});
  auto last = Service().LastRequest();
  // Stops the test here if nothing was recorded, since the lines below dereference last.
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Method, "PUT");
  EXPECT_EQ(last->Path, "email_check");
  EXPECT_EQ(last->Query, "email_address=a%2Bb%40c&x=1+2");
  EXPECT_EQ(last->QueryParam("email_address").value_or(""), "a+b@c");
  EXPECT_EQ(last->QueryParam("x").value_or(""), "1 2");
  // An absent parameter gives an empty optional, which a caller can tell from an empty value.
  EXPECT_FALSE(last->QueryParam("y"));
  EXPECT_EQ(last->JsonBody()["k"], "v");
  EXPECT_EQ(last->Header("content-type").value_or(""), "application/json");
  EXPECT_EQ(Service().RequestsTo("PUT", "email_*").size(), 1u);
  EXPECT_TRUE(Service().RequestsTo("GET", "email_*").empty());
}

TEST_F(FakeServiceTest, ConcurrentCallsEachGetTheirOwnAnswer) {
  constexpr int kThreads = 8;
  std::vector<SignedIn> users;
  for (int i = 0; i < kThreads; ++i) users.push_back(NewUser("par"));
  // Half of them must refresh first.
  for (int i = 0; i < kThreads; i += 2) Service().ExpireAccessToken(users[i].Tokens.AccessToken);
  // Sized before the threads start, so each one writes only its own element and the vector never
  // reallocates; no lock is needed.
  std::vector<ktl_api_sdk::ApiResult> results(kThreads);
  std::vector<std::thread> threads;
  // i is captured by value because the loop goes on changing it while earlier threads run.
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      results[i] = ktl_api_sdk::ExecuteAuthJsonRetry("GET", "account", users[i].Tokens.AccessToken,
                                                     users[i].Tokens.RefreshToken, {});
    });
  // The results may be read only after every thread has finished.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].StatusCode, 200);
    // Users 0, 2, 4 and 6 began with an expired token, so only their calls should report a reload.
    EXPECT_EQ(results[i].AccessTokenReloaded, i % 2 == 0);
    // A 200 alone would not show that two threads had swapped answers; the user id in the body
    // does.
    auto account = ktl_api_sdk::json::Decode<ktl_api_sdk::models::KtlUser>(results[i].Response);
    EXPECT_EQ(account.Id, users[i].UserId);
  }
}

using kestrelle_test::ReadFile;

// With a folder of its own, the fake keeps its CA, its certificate and its
// data across a restart: a client that trusts the CA goes on trusting it, the
// user can still sign in, and contacts, keys and tokens are as they were.
TEST(FakeServiceKeepingData, ARestartKeepsCertificatesAndData) {
  kestrelle_test::TempDir dir("fake-data");
  fake_service::Options options;
  options.WorkDir = dir.str();
  options.KeepData = true;
  std::string ca;
  fake_service::TokenPair tokens;
  int64_t ann = 0, bo = 0;
  int status = 0;
  testing::internal::CaptureStdout();
  {
    // The inner scope destroys the first service before the second opens the same folder, so what
    // the second knows has come from disk.
    fake_service::FakeService first(options);
    ca = ReadFile(first.CaFile());
    // The client's address, credentials and CA are process-wide settings, so they must point at
    // this service before any api call.
    ktl_api_sdk::Configure(first.BaseUrl(), first.ClientId(), first.ClientSecret());
    platform::SetDeploymentCaFile(first.CaFile());
    ann = first.AddUser("ann.kept@example.org", "ann-pw!");
    bo = first.AddUser("bo.kept@example.org", "bo-pw!");
    tokens = first.IssueTokens(ann);
    auto boTokens = first.IssueTokens(bo);
    ASSERT_TRUE(api::UploadNewPgpKey(tokens.AccessToken, tokens.RefreshToken, {"public", "AB", "ANN-KEY", "email", 0, ""},
                                     status)
                    .Is<models::PgpKey>());
    ASSERT_TRUE(api::SendInvites(tokens.AccessToken, tokens.RefreshToken, {{"bo.kept@example.org", "", "", ""}}, status)
                    .Is<response::ContactSubmit>());
    // Ann's invitation and Bo's acceptance together make the friendship that is looked up after
    // the restart.
    ASSERT_TRUE(api::AcceptInvite(boTokens.AccessToken, boTokens.RefreshToken, ann, status).Ok);
  }
  {
    options.Port = 0;
    fake_service::FakeService second(options);
    EXPECT_EQ(ReadFile(second.CaFile()), ca);
    // The client is set up again from the second service, whose address need not be the first
    // one's.
    ktl_api_sdk::Configure(second.BaseUrl(), second.ClientId(), second.ClientSecret());
    platform::SetDeploymentCaFile(second.CaFile());
    auto signedIn = api::NewAccessToken("password", "ann.kept@example.org", "ann-pw!", "", status);
    EXPECT_TRUE(signedIn.Is<response::AccessToken>());
    // These calls use the tokens issued before the restart, not those from the new sign-in, to
    // show that the old ones still work.
    auto friends = api::GetContacts(tokens.AccessToken, tokens.RefreshToken, "friends", 1, 20, status);
    ASSERT_TRUE((friends.Is<std::vector<models::GenericContact>>())) << status;
    ASSERT_EQ(friends.As<std::vector<models::GenericContact>>().size(), 1u);
    EXPECT_EQ(friends.As<std::vector<models::GenericContact>>()[0].Id, bo);
    EXPECT_TRUE(second.RefreshTokenValid(tokens.RefreshToken));
    auto keys = api::GetPGPKeys(tokens.AccessToken, tokens.RefreshToken, "email", status);
    ASSERT_TRUE((keys.Is<std::vector<models::PgpKey>>()));
    ASSERT_EQ(keys.As<std::vector<models::PgpKey>>().size(), 1u);
    EXPECT_EQ(keys.As<std::vector<models::PgpKey>>()[0].Content, "ANN-KEY");
    // Ids go on where they stopped.
    EXPECT_GT(second.AddUser("cy.kept@example.org", "cy"), bo);
  }
  testing::internal::GetCapturedStdout();
  // The keys, and the data with its passwords and tokens, are the user's only.
  for (const char* file : {"ca.key", "server.key", "service-data.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / file).c_str(), &st), 0) << file;
    // 077 masks the group and other permission bits: mode 0600 gives 0 and passes, 0644 gives 044
    // and fails.
    EXPECT_EQ(st.st_mode & 077, 0u) << file;
  }
  // Later tests in this process need the client pointed back at the shared service, as both
  // services made here are gone.
  UseSharedService();
}

// A file left where the data is written first (say, by a save cut short) may be
// open in another user's hands: the data must never be written into it.
TEST(FakeServiceKeepingData, DataIsNeverWrittenIntoAFileLeftInItsPlace) {
  kestrelle_test::TempDir dir("fake-left");
  const auto left = dir / "service-data.json.tmp";
  // The temporary stream closes at the end of the statement, leaving an empty file.
  std::ofstream(left) << "";
  ::chmod(left.c_str(), 0644);
  // An open stream follows the file itself, not its name, so it would see data written there even
  // if the file were later renamed or unlinked.
  std::ifstream heldOpen(left);
  ASSERT_TRUE(heldOpen);
  fake_service::Options options;
  options.WorkDir = dir.str();
  options.KeepData = true;
  {
    fake_service::FakeService service(options);
    service.AddUser("dee.left@example.org", "dee-secret-pw!");
  }
  // Read only after the service is destroyed, so its saves are over. If the held file is still
  // empty, seen stays empty and the search finds nothing.
  std::stringstream seen;
  seen << heldOpen.rdbuf();
  EXPECT_EQ(seen.str().find("dee-secret-pw!"), std::string::npos) << "the data reached a file open elsewhere";
  struct stat st {};
  // Shows that the data was in fact saved, so the check above did not pass merely because nothing
  // was written.
  ASSERT_EQ(::stat((dir / "service-data.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(FakeServiceProgram, HelpNamesTheOptionsAndTheFixedCodes) {
  const std::string program = std::string(KESTRELLE_BINARY_DIR) + "/tests/kestrelle_fake_service";
  // Only standard output comes through the pipe, so the help must be printed there.
  FILE* pipe = ::popen((program + " --help").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose gives the wait status, which is 0 only for a normal exit with code 0. The output is
  // read to its end first, so the program is not cut off while writing.
  EXPECT_EQ(::pclose(pipe), 0);
  for (const std::string& expected :
       {std::string("--port"), std::string("--dir"), std::string("--user"), std::string("--help"),
        std::string(fake_service::kVerificationCode), std::string(fake_service::kOneTimeCode)})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << " missing from:\n" << out;
}

}  // namespace
}  // namespace sdk_test
