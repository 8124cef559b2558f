// Public keys of addresses: the local key of the user or a contact first,
// then one service call; what the service may add to the answer; the
// has_public_key(s) routes.
#include <gtest/gtest.h>

#include "contacts/contacts_env.h"
#include "models/accounts/email_account.h"
#include "models/contacts/public_keys.h"
#include "models/keys/pgp_key.h"

namespace contacts_test {
namespace {

using background_test::Call;
using background_test::Service;
using fake_service::Answer;
using Json = nlohmann::json;

class PublicKeysTest : public ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    static int counter = 0;
    tag = "k" + std::to_string(++counter);
    meId = Service().AddUser(Mail("ann"), "pw", "Ann", "");
    auto tokens = Service().IssueTokens(meId);
    bearer = background_test::AddLocalToken(meId, tokens.AccessToken, tokens.RefreshToken);
    background_test::SignIn(meId, tokens.AccessToken, tokens.RefreshToken);
    as = models::SignedInServiceUser();
    me = Person(meId, "Ann", "", Mail("ann"));
    WithKey(me, "KEY-ANN");
    bob = Person(8801, "Bob", "", Mail("bob"));
    WithKey(bob, "KEY-BOB");
    Link(me, bob, "requested");
    stranger = Person(8802, "Stranger", "", Mail("stranger"));
    WithKey(stranger, "KEY-STRANGER");  // no friendship with Ann
  }
  std::string Mail(const std::string& name) const { return name + "." + tag + "@example.org"; }
  void WithKey(models::KtlUser& u, const std::string& content) {
    models::PgpKey k;
    k.Content = content;
    k.KeyType = "public";
    ASSERT_FALSE(models::AddPgpKey(k).err);
    u.ActivePublicKeyId = k.Id;
    ASSERT_FALSE(models::UpdateKtlUserColumnsById(u, {"ActivePublicKeyId"}));
  }
  std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  size_t KeyCalls() { return Service().RequestsTo("GET", "contacts/*").size(); }

  std::string tag, bearer;
  int64_t meId = 0;
  models::KtlUser me, bob, stranger;
  std::shared_ptr<models::ServiceUser> as;
};

TEST_F(PublicKeysTest, OneAddressLocalFirstThenTheService) {
  struct Case {
    const char* name;
    std::string address;
    std::optional<Answer> service;
    std::string key;
    bool err, failed;
    size_t calls;
  };
  const std::vector<Case> cases = {
      {"own address", Mail("ann"), std::nullopt, "KEY-ANN", false, false, 0},
      {"a contact's in other case", Upper(Mail("bob")), std::nullopt, "KEY-BOB", false, false, 0},
      {"not a contact: asked of the service", Mail("stranger"), Answer::Json(200, {{"content", "SERVICE-KEY"}}),
       "SERVICE-KEY", false, false, 1},
      {"no key", "nobody@example.org", Answer::Json(404, {{"error", "not_found"}}), "", true, false, 1},
      {"service failure", "nobody@example.org", Answer::Json(500, {{"error", "boom"}}), "", true, true, 1},
      {"unreachable", "nobody@example.org", Answer::Empty(503), "", true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service().ClearScripts();
    Service().ClearRequests();
    if (c.service) Service().Script("GET", "contacts/*/public_key", *c.service);
    auto got = models::GetPublicKeyByEmail(me, *as, c.address);
    EXPECT_EQ(got.Key, c.key);
    EXPECT_EQ(static_cast<bool>(got.Err), c.err);
    EXPECT_EQ(got.Failed, c.failed);
    EXPECT_EQ(KeyCalls(), c.calls);
  }
}

TEST_F(PublicKeysTest, ABatchMakesOneCallAndTakesOnlyWhatWasAsked) {
  // Every address local: still one call, with an empty list.
  Service().Script("GET", "contacts/public_keys", Answer::Json(200, Json::object()));
  auto local = models::GetPublicKeysByEmails(me, *as, {Mail("ann"), Mail("bob")});
  EXPECT_FALSE(local.Err);
  EXPECT_EQ(local.Keys.size(), 2u);
  auto calls = Service().RequestsTo("GET", "contacts/public_keys");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].QueryParam("emails"), "");

  // The service names an address nobody asked for, and one in other case.
  Service().ClearRequests();
  Service().Script("GET", "contacts/public_keys",
                   Answer::Json(200, {{"carl@example.org", {{"content", "KEY-CARL"}}},
                                      {"intruder@example.org", {{"content", "KEY-INTRUDER"}}},
                                      {Mail("bob"), {{"content", "SERVICE-BOB"}}}}));
  auto mixed = models::GetPublicKeysByEmails(me, *as, {"Carl@Example.org", Mail("bob")});
  EXPECT_EQ(mixed.Keys, (std::map<std::string, std::string>{{"Carl@Example.org", "KEY-CARL"}, {Mail("bob"), "KEY-BOB"}}));
  EXPECT_EQ(Service().RequestsTo("GET", "contacts/public_keys").at(0).QueryParam("emails"), "Carl@Example.org");

  // A failure keeps the local keys.
  Service().Script("GET", "contacts/public_keys", Answer::Json(500, {{"error", "boom"}}));
  auto failed = models::GetPublicKeysByEmails(me, *as, {Mail("bob"), "carl@example.org"});
  EXPECT_TRUE(failed.Err);
  EXPECT_EQ(failed.Keys, (std::map<std::string, std::string>{{Mail("bob"), "KEY-BOB"}}));
}

TEST_F(PublicKeysTest, TheKeyRoutesAnswerForTheRequestsUser) {
  EXPECT_EQ(Json::parse(Call("GET", "/api/contacts/has_public_key?email=" + Mail("bob"), bearer).body),
            (Json{{"has_public_key", 1}}));
  Service().Script("GET", "contacts/*/public_key", Answer::Json(404, {{"error", "not_found"}}));
  auto none = Call("GET", "/api/contacts/has_public_key?email=nobody%40example.org", bearer);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(Call("GET", "/api/contacts/has_public_key", bearer).status, 404);

  Service().Script("GET", "contacts/public_keys", Answer::Json(200, Json::object(), 0));
  auto all = Json::parse(Call("GET", "/api/contacts/has_public_keys?to=" + Mail("bob") + "&cc=" + Mail("bob"), bearer).body);
  EXPECT_EQ(all["has_public_key"], false);  // two addresses, one key
  EXPECT_EQ(all["email_addresses_data"]["to"], (Json::array({{{"email_address", Mail("bob")}, {"ktl_user_status", "friend"}}, {{"email_address", Mail("bob")}, {"ktl_user_status", "friend"}}})));
  auto one = Json::parse(Call("GET", "/api/contacts/has_public_keys?to=" + Mail("bob"), bearer).body);
  EXPECT_EQ(one["has_public_key"], true);
  auto other = Json::parse(Call("GET", "/api/contacts/has_public_keys?to=" + Mail("bob") + ",x%40example.org", bearer).body);
  EXPECT_EQ(other["has_public_key"], false);
  EXPECT_EQ(other["email_addresses_data"]["to"][1], (Json{{"email_address", "x@example.org"}, {"ktl_user_status", "non_ktl"}}));
  EXPECT_EQ(Json::parse(Call("GET", "/api/contacts/has_public_keys", bearer).body), (Json{{"has_public_key", false}}));
}

}  // namespace
}  // namespace contacts_test
