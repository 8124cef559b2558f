// Public keys of addresses: the local key of the user or a contact first,
// then one service call; what the service may add to the answer; the
// has_public_key(s) routes.
#include <gtest/gtest.h>

#include "contacts/contacts_env.h"
#include "models/accounts/email_account.h"
#include "models/contacts/public_keys.h"
#include "models/keys/pgp_key.h"
#include "models/store/email_user.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_data.h"
#include "models/store/recipient_email.h"

namespace contacts_test {
namespace {

using background_test::Call;
using background_test::Service;
using fake_service::Answer;
using Json = nlohmann::json;

// Sets up a signed-in user Ann with a key, a contact Bob with a key, and a stranger whose key is
// stored locally but who has no link to her. The tests ask for keys directly through the models
// and then through the routes, while the fake service holds scripted answers and records the
// calls. The stranger shows that a key in the local database is not enough without a friendship.
// SetUp signs Ann in before it takes the service user that the model calls need.
class PublicKeysTest : public ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    static int counter = 0;
    tag = "k" + std::to_string(++counter);
    // The id given by the service also becomes Ann's ktl id in the local person row, which ties
    // the token, the session and the contacts together.
    meId = Service().AddUser(Mail("ann"), "pw", "Ann", "");
    auto tokens = Service().IssueTokens(meId);
    bearer = background_test::AddLocalToken(meId, tokens.AccessToken, tokens.RefreshToken);
    background_test::SignIn(meId, tokens.AccessToken, tokens.RefreshToken);
    as = models::SignedInServiceUser();
    me = Person(meId, "Ann", "", Mail("ann"));
    WithKey(me, "KEY-ANN");
    bob = Person(8801, "Bob", "", Mail("bob"));
    WithKey(bob, "KEY-BOB");
    // The link is only "requested", yet Bob's key is used and the routes below report him as a
    // friend.
    Link(me, bob, "requested");
    stranger = Person(8802, "Stranger", "", Mail("stranger"));
    WithKey(stranger, "KEY-STRANGER");  // no friendship with Ann
  }
  std::string Mail(const std::string& name) const { return name + "." + tag + "@example.org"; }
  // Stores the key first, because the person row refers to it by id. The person is taken by
  // reference, so the fixture's copy and the database row agree afterwards.
  void WithKey(models::KtlUser& u, const std::string& content) {
    models::PgpKey k;
    k.Content = content;
    k.KeyType = "public";
    ASSERT_FALSE(models::AddPgpKey(k).err);
    u.ActivePublicKeyId = k.Id;
    // Only the named column is written; the rest of the person row stays as it was.
    ASSERT_FALSE(models::UpdateKtlUserColumnsById(u, {"ActivePublicKeyId"}));
  }
  std::string Upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  // Counts what the service has recorded since the last ClearRequests, so a test that compares
  // numbers must clear first.
  size_t KeyCalls() { return Service().RequestsTo("GET", "contacts/*").size(); }

  std::string tag, bearer;
  int64_t meId = 0;
  models::KtlUser me, bob, stranger;
  std::shared_ptr<models::ServiceUser> as;
};

TEST_F(PublicKeysTest, OneAddressLocalFirstThenTheService) {
  // An empty service means no answer is scripted, as the key must be found locally with no call.
  // The fields err and failed differ: a 404 is an error because there is no key, but only a 500 or
  // 503 also counts as a failure of the service.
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
  // Three rows ask for the same address with different answers, so scripts and recorded requests
  // are cleared each time. Otherwise an earlier answer could be used again and the call counts
  // would add up.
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
  // Both addresses were answered locally, so nothing is left to ask for, but the call is still
  // made.
  EXPECT_EQ(calls[0].QueryParam("emails"), "");

  // The service names an address nobody asked for, and one in other case.
  Service().ClearRequests();
  Service().Script("GET", "contacts/public_keys",
                   Answer::Json(200, {{"carl@example.org", {{"content", "KEY-CARL"}}},
                                      {"intruder@example.org", {{"content", "KEY-INTRUDER"}}},
                                      {Mail("bob"), {{"content", "SERVICE-BOB"}}}}));
  auto mixed = models::GetPublicKeysByEmails(me, *as, {"Carl@Example.org", Mail("bob")});
  // The service answers for carl in small letters, and the key is filed under the spelling that
  // was asked for. Bob keeps his local key over SERVICE-BOB, and the intruder's key is dropped.
  EXPECT_EQ(mixed.Keys, (std::map<std::string, std::string>{{"Carl@Example.org", "KEY-CARL"}, {Mail("bob"), "KEY-BOB"}}));
  // Only the address without a local key goes to the service, in the caller's spelling.
  EXPECT_EQ(Service().RequestsTo("GET", "contacts/public_keys").at(0).QueryParam("emails"), "Carl@Example.org");

  // A failure keeps the local keys.
  Service().Script("GET", "contacts/public_keys", Answer::Json(500, {{"error", "boom"}}));
  auto failed = models::GetPublicKeysByEmails(me, *as, {Mail("bob"), "carl@example.org"});
  EXPECT_TRUE(failed.Err);
  // Carl is absent from the map, not present with an empty key, and Err is what tells the caller
  // that the answer is incomplete.
  EXPECT_EQ(failed.Keys, (std::map<std::string, std::string>{{Mail("bob"), "KEY-BOB"}}));
}

TEST_F(PublicKeysTest, TheKeyRoutesAnswerForTheRequestsUser) {
  // This route answers with the number 1, while has_public_keys answers with true or false. The
  // JSON comparison tells the two apart.
  EXPECT_EQ(Json::parse(Call("GET", "/api/contacts/has_public_key?email=" + Mail("bob"), bearer).body),
            (Json{{"has_public_key", 1}}));
  Service().Script("GET", "contacts/*/public_key", Answer::Json(404, {{"error", "not_found"}}));
  auto none = Call("GET", "/api/contacts/has_public_key?email=nobody%40example.org", bearer);
  EXPECT_EQ(none.status, 404);
  // The status alone says there is no key; the service's error text is not passed on.
  EXPECT_EQ(none.body, "");
  // Leaving out the address gives the same 404 as an address without a key.
  EXPECT_EQ(Call("GET", "/api/contacts/has_public_key", bearer).status, 404);

  Service().Script("GET", "contacts/public_keys", Answer::Json(200, Json::object(), 0));
  auto all = Json::parse(Call("GET", "/api/contacts/has_public_keys?to=" + Mail("bob") + "&cc=" + Mail("bob"), bearer).body);
  EXPECT_EQ(all["has_public_key"], false);  // two addresses, one key
  EXPECT_EQ(all["email_addresses_data"]["to"], (Json::array({{{"email_address", Mail("bob")}, {"ktl_user_status", "friend"}}, {{"email_address", Mail("bob")}, {"ktl_user_status", "friend"}}})));
  auto one = Json::parse(Call("GET", "/api/contacts/has_public_keys?to=" + Mail("bob"), bearer).body);
  EXPECT_EQ(one["has_public_key"], true);
  // One parameter can hold several addresses separated by commas. Bob has a key and x has none, so
  // the whole answer is false.
  auto other = Json::parse(Call("GET", "/api/contacts/has_public_keys?to=" + Mail("bob") + ",x%40example.org", bearer).body);
  EXPECT_EQ(other["has_public_key"], false);
  EXPECT_EQ(other["email_addresses_data"]["to"][1], (Json{{"email_address", "x@example.org"}, {"ktl_user_status", "non_ktl"}}));
  // With no address at all the answer is false, and the per-address data is left out altogether.
  EXPECT_EQ(Json::parse(Call("GET", "/api/contacts/has_public_keys", bearer).body), (Json{{"has_public_key", false}}));
}

// A reply to a service-held message: the keys stored with that message's
// recipients count, but only on a message of the request user's own account.
TEST_F(PublicKeysTest, AReplyTakesTheKeysStoredWithTheMessageAnswered) {
  // Builds a stored message with its account, its service data and two recipients. The account's
  // owner decides whose message it is, and locked chooses the password-protected type.
  auto parentOf = [&](int64_t owner, const std::string& serial, bool locked) {
    models::EmailAccount account;
    account.EmailAccountEmail = serial + "@example.org";
    account.EmailAccountKtlUserId = owner;
    EXPECT_FALSE(models::AddEmailAccount(account).err);
    models::KtlEmail parent;
    parent.EmailAccountId = account.Id;
    parent.MessageId = serial + "@example.org";
    // This is the value the requests send as ktl_message_id.
    parent.KtlMessageId = serial;
    parent.Identifier = "parent-" + serial;
    EXPECT_TRUE(models::AddKtlEmail(parent).ok());
    models::KtlEmailData data;
    data.EmailAccountId = account.Id;
    data.MessageId = parent.MessageId;
    data.Identifier = "data-" + serial;
    data.KtlApiEncryptedMessageType = locked ? "symmetric" : "encrypted_plus";
    EXPECT_TRUE(models::AddKtlEmailData(data).ok());
    // Carol is stored with a key and Dave with an empty one, so each message has one recipient of
    // either kind.
    for (const auto& [address, key] : std::vector<std::pair<std::string, std::string>>{
             {"carol." + tag + "@example.net", "KEY-CAROL"}, {"dave." + tag + "@example.net", ""}}) {
      // The helper runs three times with the same two addresses, so later runs must find the
      // existing user and not fail on a second insert.
      auto user = models::FirstOrCreateEmailUser(address, "");
      ASSERT_TRUE(user.ok());
      models::RecipientEmail r;
      r.MessageId = parent.MessageId;
      r.EmailUserId = user.value.Id;
      r.RecipientType = "To";
      r.PublicKeyContent = key;
      ASSERT_TRUE(models::FirstOrCreateRecipientEmail(r).ok());
    }
  };
  const std::string own = "own-" + tag, locked = "locked-" + tag, foreign = "foreign-" + tag;
  parentOf(meId, own, false);
  parentOf(meId, locked, true);
  // This owner is nobody Ann is signed in as, and the message is otherwise built like her own.
  parentOf(meId + 5000, foreign, false);
  // These spellings are for query strings, where %40 stands for the @ sign. The answers are
  // compared with the plain spellings further down.
  const std::string carol = "carol." + tag + "%40example.net", dave = "dave." + tag + "%40example.net";
  // The service knows the addresses but holds no key for them.
  Service().Script("GET", "contacts/*/public_key", Answer::Json(200, {{"content", ""}}));
  Service().Script("GET", "contacts/public_keys", Answer::Json(200, Json::object(), 0));

  struct One {
    std::string email, serial;
    int status;
  } ones[] = {
      {carol, own, 200},      // the key stored with Carol on the message answered
      {dave, own, 404},       // Dave had none
      {carol, "unknown", 404},
      {carol, foreign, 404},  // another user's message is not looked at
  };
  // Carol's key is found only through Ann's own message. The same address with an unknown or
  // foreign serial gives 404, so the key is not taken from the recipient rows at large.
  for (const auto& c : ones) {
    auto r = Call("GET", "/api/contacts/has_public_key?email=" + c.email + "&ktl_message_id=" + c.serial, bearer);
    EXPECT_EQ(r.status, c.status) << c.email << " " << c.serial;
    if (c.status == 200) {
      EXPECT_EQ(Json::parse(r.body), (Json{{"has_public_key", 1}}));
    }
  }

  auto entry = [](const std::string& a, const char* status) {
    return Json{{"email_address", a}, {"ktl_user_status", status}};
  };
  const std::string carolText = "carol." + tag + "@example.net", daveText = "dave." + tag + "@example.net";
  // Carol's stored key makes her a friend; Dave stays without one.
  auto mixed = Json::parse(
      Call("GET", "/api/contacts/has_public_keys?to=" + carol + "&cc=" + dave + "&ktl_message_id=" + own, bearer).body);
  // One of the two addresses has a key, so the whole is false while each entry keeps its own
  // status.
  EXPECT_EQ(mixed["has_public_key"], false);
  EXPECT_EQ(mixed["email_addresses_data"]["to"], Json::array({entry(carolText, "friend")}));
  EXPECT_EQ(mixed["email_addresses_data"]["cc"], Json::array({entry(daveText, "non_ktl")}));
  auto onlyCarol = Json::parse(Call("GET", "/api/contacts/has_public_keys?to=" + carol + "&ktl_message_id=" + own, bearer).body);
  EXPECT_EQ(onlyCarol["has_public_key"], true);
  // A password-protected message answered to exactly its recipients counts
  // as deliverable, keys or not.
  auto same = Json::parse(
      Call("GET", "/api/contacts/has_public_keys?to=" + carol + "&cc=" + dave + "&ktl_message_id=" + locked, bearer).body);
  // Dave has no key here either. The answer turns true because To and Cc together are exactly the
  // two stored recipients, and the same rule makes his entry a friend.
  EXPECT_EQ(same["has_public_key"], true);
  EXPECT_EQ(same["email_addresses_data"]["cc"], Json::array({entry(daveText, "friend")}));
  // Another user's message adds nothing.
  auto other = Json::parse(
      Call("GET", "/api/contacts/has_public_keys?to=" + carol + "&ktl_message_id=" + foreign, bearer).body);
  // Carol is stored with a key on this message too, so only the account's owner makes the
  // difference from the earlier true answer.
  EXPECT_EQ(other["has_public_key"], false);
  EXPECT_EQ(other["email_addresses_data"]["to"], Json::array({entry(carolText, "non_ktl")}));
}

}  // namespace
}  // namespace contacts_test
