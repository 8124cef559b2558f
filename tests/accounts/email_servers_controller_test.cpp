// /api/email_servers through the program's server with a real bearer token,
// against the fake service: every handler passes the call through.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "base/logs.h"
#include "support/accounts_env/accounts_env.h"

namespace {

using accounts_env::Env;
using accounts_env::Form;
using fake_service::Answer;
using Json = nlohmann::json;

// Each test starts with a fresh database and a signed-in user, whose token goes with every call.
// The fake service keeps the user's servers, so tests seed them there and not in the database.
class EmailServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::Get().ResetDatabase();
    user_ = Env::Get().SignIn("servers");
  }
  // Replaces the whole list the service holds for the user. The user must be signed in first,
  // because the result of FindUser is used without a check.
  void SeedServers(const Json& servers) {
    Env::Get().Service().WithData(
        [&](fake_service::ServiceData& d) { d.FindUser(user_.KtlId)->EmailServers = servers; });
  }
  kestrelle_test::HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Env::Get().Call(method, path, user_, body);
  }
  accounts_env::User user_;
};

// The one server the tests seed. Its id, 41, is the one in the request paths below.
const Json kServer = {{"id", 41},        {"email", "ann@example.org"}, {"server_type", "imap"},
                      {"hostname", "imap.example.org"}, {"ssl_level", "ssl"}, {"port", 993},
                      {"username", "ann"}};

// A form that passes every rule as long as the port does. The port is text, so a test can send
// exactly what a person might type.
std::string ValidForm(const std::string& port = "993") {
  return Form({{"email", "ann@example.org"},
               {"server_type", "smtp"},
               {"hostname", "smtp.example.org"},
               {"ssl_level", "starttls"},
               {"port", port},
               {"username", "ann"}});
}

TEST_F(EmailServersTest, PassThroughOfEveryHandler) {
  struct Case {
    std::string name;
    std::string method, path, body;
    std::function<void()> script;  // scripts the fake before the call
    int status;
    Json expected;  // the answer's JSON; null: no body
    std::string servicePath;  // the path the fake must have seen; empty: none checked
  };
  // The client's record of a 404 carries the status text alone.
  const Json kMissing = {{"error", "404 page not found"}, {"error_description", ""}};
  const Json refusal = {{"error", "invalid_server"}, {"error_description", "no such host"}};
  auto refuse = [&](const std::string& method, const std::string& path) {
    // Captured by copy, because method and path refer to temporaries that are gone by the time the
    // case runs its script.
    return [=] { Env::Get().Service().Script(method, path, Answer::Json(422, refusal)); };
  };
  const std::vector<Case> cases = {
      {"list", "GET", "/api/email_servers", "", [] {}, 200, Json{{"email_servers", Json::array({kServer})}},
       "email_servers"},
      {"list refused", "GET", "/api/email_servers", "", refuse("GET", "email_servers"), 422, refusal, ""},
      {"one", "GET", "/api/email_servers/41", "", [] {}, 200, Json{{"email_server", kServer}}, "email_servers/41"},
      {"one missing", "GET", "/api/email_servers/999", "", [] {}, 404,
       kMissing, "email_servers/999"},
      // An id that is no number goes to the service as 0.
      {"one not a number", "GET", "/api/email_servers/abc", "", [] {}, 404,
       kMissing, "email_servers/0"},
      {"add refused", "POST", "/api/email_servers", ValidForm(), refuse("POST", "email_servers"), 422, refusal, ""},
      {"change", "PUT", "/api/email_servers/41", ValidForm(), [] {}, 204, nullptr, "email_servers/41"},
      {"change refused", "PUT", "/api/email_servers/41", ValidForm(), refuse("PUT", "email_servers/41"), 422,
       refusal, ""},
      {"change not a number", "PUT", "/api/email_servers/x1", ValidForm(), [] {}, 404,
       kMissing, "email_servers/0"},
      {"delete", "DELETE", "/api/email_servers/41", "", [] {}, 204, nullptr, "email_servers/41"},
      // A refused delete answers the status alone.
      {"delete refused", "DELETE", "/api/email_servers/41", "", refuse("DELETE", "email_servers/41"), 422, nullptr,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A scripted refusal left over from the case before would answer this one, and a leftover
    // request would upset the count of one below.
    Env::Get().Service().ClearScripts();
    Env::Get().Service().ClearRequests();
    // Seeded again for each case, since the change and delete cases alter or remove server 41.
    SeedServers(Json::array({kServer}));
    c.script();
    auto reply = Call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.expected.is_null()) {
      EXPECT_EQ(reply.body, "");
    } else {
      // With exceptions turned off, a body that is not JSON parses to a discarded value. It does
      // not equal the expected one, so the case fails with a message and the remaining cases still
      // run.
      EXPECT_EQ(Json::parse(reply.body, nullptr, false), c.expected);
    }
    if (!c.servicePath.empty()) {
      const std::string method = c.method;
      auto seen = Env::Get().Service().RequestsTo(method, c.servicePath);
      EXPECT_EQ(seen.size(), 1u);
    }
  }
}

TEST_F(EmailServersTest, AnAddedServerIsSentAsTypedAndAnswered) {
  SeedServers(Json::array());
  // The leading space matters: the number is not trimmed before it is read.
  auto reply = Call("POST", "/api/email_servers", ValidForm(" 587"));
  // " 587" is not a decimal number: port 0 fails the rule.
  EXPECT_EQ(reply.status, 401);
  reply = Call("POST", "/api/email_servers", ValidForm("587"));
  ASSERT_EQ(reply.status, 201) << reply.body;
  auto body = Json::parse(reply.body);
  auto record = body["email_server"];
  EXPECT_GT(record["id"].get<int64_t>(), 0);
  EXPECT_EQ(record["port"], 587);
  EXPECT_EQ(record["hostname"], "smtp.example.org");
  EXPECT_EQ(record["ssl_level"], "starttls");
  EXPECT_EQ(record["username"], "ann");
  auto sent = Env::Get().Service().RequestsTo("POST", "email_servers");
  // Two forms were posted but one request arrived, so the form with port 0 was stopped before the
  // service.
  ASSERT_EQ(sent.size(), 1u);
  auto json = Json::parse(sent[0].Body);
  // The form carries the port as text; the service must get it as a JSON number.
  EXPECT_TRUE(json["port"].is_number_integer());
  EXPECT_EQ(json["server_type"], "smtp");
}

TEST_F(EmailServersTest, ARecordThatFailsValidationNeverReachesTheService) {
  struct Case {
    std::string method, path, body, description;
  };
  // All broken rules are reported together, joined by commas in field order, and an empty email
  // breaks two of them. The port "abc" is read as 0, which counts as empty. ssl_level is missing
  // from these forms and from the messages, as it is not required.
  const std::vector<Case> cases = {
      {"POST", "/api/email_servers", "",
       "Email Can not be empty, Email Must be a valid email address, ServerType Can not be empty, "
       "Hostname Can not be empty, Port Can not be empty, Username Can not be empty"},
      {"POST", "/api/email_servers",
       Form({{"email", "not-an-address"}, {"server_type", "imap"}, {"hostname", "h"}, {"port", "993"},
             {"username", "u"}}),
       "Email Must be a valid email address"},
      {"PUT", "/api/email_servers/41",
       Form({{"email", "a@b.org"}, {"server_type", "imap"}, {"hostname", "h"}, {"port", "abc"}, {"username", "u"}}),
       "Port Can not be empty"},
      {"PUT", "/api/email_servers/41",
       Form({{"email", "a@b.org"}, {"server_type", "imap"}, {"hostname", "h"}, {"port", "993"}}),
       "Username Can not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    Env::Get().Service().ClearRequests();
    auto reply = Call(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(Json::parse(reply.body, nullptr, false),
              (Json{{"error", "validation_error"}, {"error_description", c.description}}));
    // The request record was cleared just before the call, so any match here would be a call made
    // for this invalid form.
    EXPECT_TRUE(Env::Get().Service().RequestsTo("*", "email_servers*").empty());
  }
}

TEST_F(EmailServersTest, TheIdOfAReadOrChangeGoesToTheConsoleNotTheLog) {
  SeedServers(Json::array({kServer}));
  // The tap can be called from the server's threads while they handle a request, so the list is
  // guarded.
  std::mutex mu;
  std::vector<std::pair<base::logs::Channel, std::string>> seen;
  const int tap = base::logs::AddTap([&](base::logs::Channel ch, std::string_view text) {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(ch, std::string(text));
  });
  EXPECT_EQ(Call("GET", "/api/email_servers/41").status, 200);
  EXPECT_EQ(Call("PUT", "/api/email_servers/41", ValidForm()).status, 204);
  // Removed before the list is read and before the locals it captures by reference go out of
  // scope.
  base::logs::RemoveTap(tap);
  std::lock_guard<std::mutex> lock(mu);
  int consoleIds = 0;
  // Searching backwards from position 0 can match only at the start, so this tests for a text that
  // begins with the id.
  for (const auto& [ch, text] : seen)
    if (ch == base::logs::Channel::Console && text.rfind("41", 0) == 0) ++consoleIds;
  // One line for the read and one for the change.
  EXPECT_EQ(consoleIds, 2);
}

TEST_F(EmailServersTest, RenewedServiceTokensAreStoredWhateverTheAnswer) {
  struct Case {
    std::string name, method, path, body;
    std::function<void()> script;
    int status;
  };
  auto refused = [](const std::string& method, const std::string& path) {
    return [=] {
      Answer a = Answer::Json(422, {{"error", "refused"}});
      // Without this the scripted 422 would also answer the expired token, no 401 would be seen
      // and no renewal would happen.
      a.OnlyAuthorized = true;
      Env::Get().Service().Script(method, path, a);
    };
  };
  const std::vector<Case> cases = {
      {"list", "GET", "/api/email_servers", "", [] {}, 200},
      {"add refused", "POST", "/api/email_servers", ValidForm(), refused("POST", "email_servers"), 422},
      {"one refused", "GET", "/api/email_servers/41", "", refused("GET", "email_servers/41"), 422},
      {"change refused", "PUT", "/api/email_servers/41", ValidForm(), refused("PUT", "email_servers/41"), 422},
      {"delete refused", "DELETE", "/api/email_servers/41", "", refused("DELETE", "email_servers/41"), 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs its own unrenewed pair, so the user is signed in afresh and the service's
    // list seeded again for that user.
    Env::Get().ResetDatabase();
    user_ = Env::Get().SignIn("servers-renew");
    SeedServers(Json::array({kServer}));
    c.script();
    // Expired last, right before the call, so that the handler's own request is the one that
    // triggers the renewal.
    Env::Get().ExpireServiceAccessToken(user_);
    // The caller sees the status of the repeated request; the 401 in between stays inside the
    // program.
    EXPECT_EQ(Call(c.method, c.path, c.body).status, c.status);
    Env::Get().ExpectRenewedPairStored(user_);
  }
}

}  // namespace
