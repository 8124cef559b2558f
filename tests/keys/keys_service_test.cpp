// The keys handlers that pass the service's key records through, over the
// program's server with a real bearer token, against the fake service.
#include <gtest/gtest.h>

#include "keys_fixture.h"
#include "models/accounts/email_account.h"
#include "models/accounts/oauth_access_token_auth.h"

namespace keys_test {
namespace {

using accounts_env::Env;
using fake_service::Answer;
using Json = nlohmann::json;

// The lambdas in the tables below reach the fixture through a KeysServiceTest reference, so the
// members they use, such as ServiceKey and user_, have to be public in KeysApiTest; protected ones
// would not compile there.
class KeysServiceTest : public KeysApiTest {};

TEST_F(KeysServiceTest, PassThroughHandlers) {
  // One request and what must come of it. An empty path means "the key that before has seeded",
  // because its id is known only at run time. The check runs even when the status did not match,
  // so it must cope with an unexpected reply.
  struct Case {
    std::string name, method, path;
    std::vector<std::pair<std::string, std::string>> form;
    std::function<void(KeysServiceTest&)> before;
    int status;
    std::function<void(const kestrelle_test::HttpReply&, KeysServiceTest&)> check;
  };
  auto refuse = [](const std::string& method, const std::string& path, int status) {
    // The closure runs long after refuse has returned, so it copies method, path and status;
    // capturing them by reference would leave it with dangling temporaries.
    return [=](KeysServiceTest&) {
      Env::Get().Service().Script(method, path, Answer::Json(status, {{"error", "refused"}, {"error_description", "no"}}));
    };
  };
  auto refusedBody = [](const kestrelle_test::HttpReply& r, KeysServiceTest&) {
    EXPECT_EQ(Parsed(r), (Json{{"error", "refused"}, {"error_description", "no"}}));
  };
  auto noBody = [](const kestrelle_test::HttpReply& r, KeysServiceTest&) { EXPECT_EQ(r.body, ""); };
  // The rows pair a handler's normal answer with the service's refusal. Reads and changes pass on
  // the refusal's status and JSON body, while the deletes keep the status and drop the body. An id
  // that is not a number still goes to the service, as id 0: "abc" is expected to arrive as keys/0
  // and to come back as 404.
  const std::vector<Case> cases = {
      {"list", "GET", "/api/keys/?purpose=email", {},
       [](KeysServiceTest& t) { t.ServiceKey("public", KeyOne().Public, KeyOne().KeyId); }, 200,
       [](const auto& r, auto&) {
         auto body = Parsed(r);
         ASSERT_EQ(body["keys"].size(), 1u);
         EXPECT_EQ(body["keys"][0]["key_id"], KeyOne().KeyId);
         // The purpose arrives in the query string but leaves for the service in a JSON body, even
         // though the request is a GET. If nothing was sent, at(0) throws and the test fails.
         auto sent = Env::Get().Service().RequestsTo("GET", "keys").at(0).JsonBody();
         EXPECT_EQ(sent, (fake_service::Json{{"purpose", "email"}}));
       }},
      {"list refused", "GET", "/api/keys/", {}, refuse("GET", "keys", 422), 422, refusedBody},
      {"one", "GET", "", {},
       [](KeysServiceTest& t) { t.ServiceKey("public", KeyOne().Public, KeyOne().KeyId); }, 200,
       [](const auto& r, auto&) { EXPECT_EQ(Parsed(r)["key"]["content"], KeyOne().Public); }},
      {"one missing", "GET", "/api/keys/999999", {}, [](auto&) {}, 404,
       [](const auto& r, auto&) {
         EXPECT_EQ(Parsed(r), (Json{{"error", "Api Error"}, {"error_description", "404 page not found"}}));
       }},
      {"one, id not a number", "GET", "/api/keys/abc", {}, [](auto&) {}, 404,
       [](const auto&, auto&) { EXPECT_EQ(Env::Get().Service().RequestsTo("GET", "keys/0").size(), 1u); }},
      {"change", "PUT", "", {{"content", "new content"}, {"time_to_live", "x"}},
       [](KeysServiceTest& t) { t.ServiceKey("public", KeyOne().Public, KeyOne().KeyId); }, 204,
       [](const auto& r, auto& t) {
         EXPECT_EQ(r.body, "");
         auto sent = Env::Get().Service().RequestsTo("PUT", "keys/*").at(0).JsonBody();
         // The form carries text and the service gets a number: "x" does not parse, so
         // time_to_live goes out as 0 and the change is still made.
         EXPECT_EQ(sent, (fake_service::Json{{"content", "new content"}, {"time_to_live", 0}}));
         (void)t;
       }},
      {"change without content", "PUT", "/api/keys/5", {{"time_to_live", "5"}}, [](auto&) {}, 401,
       [](const auto& r, auto&) {
         EXPECT_EQ(Parsed(r), (Json{{"error", "validation_error"}, {"error_description", "Content Can not be empty"}}));
         // Content is checked before the service is contacted, so the 401 comes from the handler
         // itself and no request may be recorded.
         EXPECT_TRUE(Env::Get().Service().Requests().empty());
       }},
      {"change refused", "PUT", "/api/keys/5", {{"content", "c"}}, refuse("PUT", "keys/5", 422), 422, refusedBody},
      {"delete", "DELETE", "", {},
       [](KeysServiceTest& t) { t.ServiceKey("public", KeyOne().Public, KeyOne().KeyId); }, 204, noBody},
      {"delete refused", "DELETE", "/api/keys/5", {}, refuse("DELETE", "keys/5", 422), 422, noBody},
      {"delete, id not a number", "DELETE", "/api/keys/x1", {}, [](auto&) {}, 404,
       [](const auto& r, auto&) {
         EXPECT_EQ(r.body, "");
         EXPECT_EQ(Env::Get().Service().RequestsTo("DELETE", "keys/0").size(), 1u);
       }},
      {"private key", "GET", "/api/keys/private_key", {},
       [](KeysServiceTest& t) { t.ServiceKey("private", KeyOne().Private, KeyOne().KeyId); }, 200,
       [](const auto& r, auto&) { EXPECT_EQ(Parsed(r)["key"]["content"], KeyOne().Private); }},
      {"no private key", "GET", "/api/keys/private_key", {}, [](auto&) {}, 204, noBody},
      {"private key refused", "GET", "/api/keys/private_key", {}, refuse("GET", "keys/private_key", 422), 422,
       refusedBody},
      {"private key exists", "GET", "/api/keys/private_key/exists", {},
       [](KeysServiceTest& t) { t.ServiceKey("private", KeyOne().Private, KeyOne().KeyId); }, 200,
       [](const auto& r, auto&) { EXPECT_EQ(Parsed(r), (Json{{"exists", true}})); }},
      {"private key does not exist", "GET", "/api/keys/private_key/exists", {}, [](auto&) {}, 200,
       [](const auto& r, auto&) { EXPECT_EQ(Parsed(r), (Json{{"exists", false}})); }},
      {"remove the private key", "DELETE", "/api/keys/private_key", {},
       [](KeysServiceTest& t) { t.ServiceKey("private", KeyOne().Private, KeyOne().KeyId); }, 204,
       [](const auto& r, auto&) {
         EXPECT_EQ(r.body, "");
         // Removal is expected to send exactly one DELETE, addressed to the key's own id and not
         // to keys/private_key; the "remove refused" row relies on the same path.
         EXPECT_EQ(Env::Get().Service().RequestsTo("DELETE", "keys/*").size(), 1u);
       }},
      {"remove when the service holds none", "DELETE", "/api/keys/private_key", {}, [](auto&) {}, 404,
       [](const auto& r, auto&) {
         EXPECT_EQ(r.body, "");
         // With no private key to be found there is no id to delete, so the 404 must be answered
         // without any DELETE leaving the program.
         EXPECT_TRUE(Env::Get().Service().RequestsTo("DELETE", "*").empty());
       }},
      {"remove refused", "DELETE", "/api/keys/private_key", {},
       [](KeysServiceTest& t) {
         // The refusal has to be scripted for the id the service gave the key. If that id is 12,
         // the script waits at keys/12.
         int64_t id = t.ServiceKey("private", KeyOne().Private, KeyOne().KeyId);
         Env::Get().Service().Script("DELETE", "keys/" + std::to_string(id), Answer::Json(422, {{"error", "x"}}));
       },
       422, noBody},
      {"sign_message answers the unread counts", "GET", "/api/keys/sign_message", {}, [](auto&) {}, 200,
       [](const auto& r, auto& t) {
         auto body = Parsed(r);
         ASSERT_TRUE(body.is_array());
         ASSERT_EQ(body.size(), 2u);  // the user's two accounts, primary first
         auto primary = models::GetAllEmailAccountWithSettings(t.user_.KtlId, t.user_.Email).at(0);
         EXPECT_EQ(body[0], (Json{{"email_account_id", primary.Id}, {"total", 0}}));
         // The counts come from local data alone: a request to the service here would mean that
         // the route had begun to do what its path suggests.
         EXPECT_TRUE(Env::Get().Service().Requests().empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once for the test; running it again gives each row a
    // fresh start without a TearDown in between. SetUp must therefore stand being called
    // repeatedly.
    SetUp();
    c.before(*this);
    std::string path = c.path;
    if (path.empty()) {  // the key the case seeded
      int64_t id = 0;
      Env::Get().Service().WithData([&](fake_service::ServiceData& d) {
        // The key just seeded is the last in the user's list. A row with an empty path must seed
        // one in its before step, since back() on an empty list is undefined.
        id = d.FindUser(user_.KtlId)->Keys.back().value("id", int64_t{0});
      });
      path = "/api/keys/" + std::to_string(id);
    }
    // This comes after the seeding and before the call, so that the checks which count requests or
    // take the first one see only what the handler sent.
    Env::Get().Service().ClearRequests();
    auto reply = Call(c.method, path, c.form);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    c.check(reply, *this);
  }
}

// The steps build on each other: first only a public key at the service, then a private one too,
// then a local row for it, and last two failures. Reordering them changes the expected answers.
TEST_F(KeysServiceTest, SyncStoresTheServicesPublicKeysAndReportsThePrivateKey) {
  const int64_t pub = ServiceKey("public", KeyOne().Public, KeyOne().KeyId);
  auto reply = Call("GET", "/api/keys/sync?purpose=email");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Parsed(reply), (Json{{"success", true}, {"key_found", false}, {"synched", false}}));
  auto keys = Keys("public");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].ServerKeyId, pub);
  // The user row points to the local row's Id, whereas ServerKeyId holds the service's id; the two
  // numbers are not interchangeable.
  EXPECT_EQ(UserRow().ActivePublicKeyId, keys[0].Id);

  const int64_t priv = ServiceKey("private", KeyOne().Private, KeyOne().KeyId);
  // key_found tells that the service holds a private key and synched that a local row matches it.
  // Nothing local exists yet, so only the first is true.
  EXPECT_EQ(Parsed(Call("GET", "/api/keys/sync")), (Json{{"success", true}, {"key_found", true}, {"synched", false}}));
  models::PgpKey row;
  row.PgpKeyKtlUserId = user_.KtlId;
  row.KeyType = "private";
  // The row gets no key id and no content, so the service's id, together with owner and type, has
  // to be enough for synched to become true.
  row.ServerKeyId = priv;
  EXPECT_TRUE(models::AddPgpKey(row).ok());
  EXPECT_EQ(Parsed(Call("GET", "/api/keys/sync")), (Json{{"success", true}, {"key_found", true}, {"synched", true}}));

  Env::Get().Service().Script("GET", "keys/private_key", Answer::Json(500, {{"error", "x"}}));
  // A failed private key look-up is folded into the sync answer as success false. The refused key
  // list below is treated differently: its status and body are passed on.
  EXPECT_EQ(Parsed(Call("GET", "/api/keys/sync")), (Json{{"success", false}, {"key_found", false}, {"synched", false}}));

  Env::Get().Service().Script("GET", "keys", Answer::Json(422, {{"error", "refused"}, {"error_description", "no"}}));
  auto refused = Call("GET", "/api/keys/sync");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(Parsed(refused), (Json{{"error", "refused"}, {"error_description", "no"}}));
}

TEST_F(KeysServiceTest, WithoutALocalUserRow) {
  // The row is deleted by its local Id, not by the KtlId. The bearer token stays valid, so the
  // calls below get past the token check and then find no user.
  EXPECT_FALSE(models::DeleteKtlUser(UserRow().Id));
  Env::Get().Service().ClearRequests();
  auto sync = Call("GET", "/api/keys/sync");
  EXPECT_EQ(sync.status, 200);
  // Sync is the exception among these routes: it answers 200 with every flag false, where the
  // others answer 404 with an empty body.
  EXPECT_EQ(Parsed(sync), (Json{{"success", false}, {"key_found", false}, {"synched", false}}));
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> form;
  };
  for (const auto& c : std::vector<Case>{{"POST", "/api/keys/generate", {{"passphrase", "p"}}},
                                         {"POST", "/api/keys/download_private_key", {{"passphrase", "p"}}},
                                         {"GET", "/api/keys/public_key", {}},
                                         {"POST", "/api/keys/sync_uids", {{"passphrase", "p"}}}}) {
    auto reply = Call(c.method, c.path, c.form);
    EXPECT_EQ(reply.status, 404) << c.path;
    EXPECT_EQ(reply.body, "") << c.path;
  }
  std::string type;
  // The key upload needs a multipart body, so it cannot go through the form table. Multipart also
  // fills in type, which must be sent along because it names the boundary used in the body.
  auto body = accounts_env::Multipart({{"passphrase", KeyOne().Passphrase}}, {{"pgp_file", "k.asc", KeyOne().Private}}, &type);
  EXPECT_EQ(Env::Get().Call("POST", "/api/keys/", user_, body, type).status, 404);
  // The requests were cleared before the sync call, so this covers that call, the table and the
  // upload: without a user row none of them may contact the service.
  EXPECT_TRUE(Env::Get().Service().Requests().empty());
  EXPECT_TRUE(Keys().empty());
}

TEST_F(KeysServiceTest, RenewedServiceTokensAreStoredAlsoWhenTheAnswerIsAFailure) {
  struct Case {
    std::string name, method, path;
    std::vector<std::pair<std::string, std::string>> form;
    std::string scriptMethod, scriptPath;
    int status;
  };
  // The last row has no script and succeeds; it is the reference for the four refusals, whose
  // renewed tokens must be stored just the same.
  const std::vector<Case> cases = {
      {"list refused", "GET", "/api/keys/", {}, "GET", "keys", 422},
      {"change refused", "PUT", "/api/keys/5", {{"content", "c"}}, "PUT", "keys/5", 422},
      {"delete refused", "DELETE", "/api/keys/5", {}, "DELETE", "keys/5", 422},
      {"private key refused", "GET", "/api/keys/private_key", {}, "GET", "keys/private_key", 422},
      {"list", "GET", "/api/keys/", {}, "", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.scriptPath.empty()) {
      Answer a = Answer::Json(c.status, {{"error", "refused"}});
      // The refusal is kept for requests with a valid token. Otherwise it could answer the expired
      // token as well, and the renewal that this test is about would not be provoked.
      a.OnlyAuthorized = true;
      Env::Get().Service().Script(c.scriptMethod, c.scriptPath, a);
    }
    // The token expires only after SetUp and the script are in place, so the renewal falls within
    // the call under test.
    Env::Get().ExpireServiceAccessToken(user_);
    auto reply = Call(c.method, c.path, c.form);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    Env::Get().ExpectRenewedPairStored(user_);
  }
}

TEST_F(KeysServiceTest, EveryRouteNeedsTheBearerToken) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/keys/"},          {"POST", "/api/keys/"},          {"GET", "/api/keys/1"},
      {"PUT", "/api/keys/1"},         {"DELETE", "/api/keys/1"},       {"GET", "/api/keys/private_key"},
      {"DELETE", "/api/keys/private_key"}, {"GET", "/api/keys/private_key/exists"},
      {"POST", "/api/keys/generate"}, {"PUT", "/api/keys/store_secret_key"},
      {"POST", "/api/keys/upload_public_key"}, {"POST", "/api/keys/upload_private_key"},
      {"GET", "/api/keys/public_key"}, {"GET", "/api/keys/inactive_keys"}, {"GET", "/api/keys/sync"},
      {"PUT", "/api/keys/change_passphrase"}, {"POST", "/api/keys/download_private_key"},
      {"POST", "/api/keys/export_private_key"}, {"GET", "/api/keys/sign_message"},
      {"POST", "/api/keys/sync_uids"}, {"POST", "/api/keys/AB/export_inactive_private_key"}};
  // The calls carry neither token nor form. Expecting 401 throughout means the token is asked for
  // before a route looks at its key id or its missing fields. A new route belongs in this list.
  for (const auto& [method, path] : routes) {
    auto reply = Env::Get().CallPlain(method, path);
    EXPECT_EQ(reply.status, 401) << method << " " << path;
  }
  EXPECT_TRUE(Env::Get().Service().Requests().empty());
}

}  // namespace
}  // namespace keys_test
