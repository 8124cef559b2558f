// Address completion: the accounts of the user and of "friend" contacts, the
// addresses the user wrote to, and address-book entries that are nobody's
// contact of the user; the user's own addresses count as "friend"; the
// route's fixed window of 25 rows.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "contacts/contacts_env.h"
#include "models/accounts/email_account.h"
#include "models/accounts/saved_email_user.h"
#include "models/contacts/address_book_contact.h"
#include "models/contacts/public_keys.h"

namespace contacts_test {
namespace {

using background_test::Call;
using background_test::Service;
using Json = nlohmann::json;
using Rows = std::set<std::pair<std::string, std::string>>;

// Tests call LookupEmails directly or go through the route, as a user Ann who exists both at the
// fake service and as a local row with the same id. Saved and Entry each write one row of one
// source, so a test states exactly where an address can come from.
class AddressLookupTest : public ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    static int counter = 0;
    tag = "l" + std::to_string(++counter);
    meId = Service().AddUser(Mail("ann"), "pw", "Ann", "Lee");
    auto tokens = Service().IssueTokens(meId);
    bearer = background_test::AddLocalToken(meId, tokens.AccessToken, tokens.RefreshToken);
    me = Person(meId, "Ann", "Lee", Mail("ann"));
    Status(me, "active");
  }
  std::string Mail(const std::string& name) const { return name + "." + tag + "@example.org"; }
  void Status(models::KtlUser& u, const std::string& status) {
    u.KtlUserStatus = status;
    // ASSERT in a void helper ends just the helper, so a failed write is reported while the
    // calling test runs on.
    ASSERT_FALSE(models::UpdateKtlUserColumnsById(u, {"KtlUserStatus"}));
  }
  void Saved(int64_t ktlId, const std::string& address) {
    models::SavedEmailUser s;
    s.KtlUserId = ktlId;
    s.EmailAddress = address;
    ASSERT_FALSE(models::AddSavedEmailUser(s).err);
  }
  void Entry(const std::string& first, const std::string& last, const std::string& address) {
    models::AddressBookContact c;
    c.FirstName = first;
    c.LastName = last;
    c.PrimaryEmail = address;
    ASSERT_FALSE(models::AddAddressBookContact(c).err);
  }
  // The result is a set of (address, status) pairs: order is lost and equal rows collapse, but one
  // address offered with two statuses still shows up as two pairs.
  Rows Lookup(const std::map<std::string, std::string>& params) {
    Rows out;
    for (const auto& r : models::LookupEmails(me, params)) out.insert({r.EmailAddress, r.KtlUserStatus});
    return out;
  }
  static std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  std::string tag, bearer;
  int64_t meId = 0;
  models::KtlUser me;
};

TEST_F(AddressLookupTest, EachSourceWithItsStatusAndItsExclusions) {
  models::EmailAccount work;
  work.EmailAccountEmail = Mail("desk");
  work.EmailAccountKtlUserId = meId;
  work.EmailAccountPersonalString = "Reception Desk";
  ASSERT_FALSE(models::AddEmailAccount(work).err);

  // Bob's user row says active while the friendship says friend, so the expected active shows that
  // the status is taken from the user row.
  auto bob = Person(93001, "Bob", "", Mail("bob"));
  Status(bob, "active");
  Link(me, bob, "friend");
  auto rex = Person(93002, "Rex", "", Mail("rex"));
  Link(me, rex, "requested");
  auto sam = Person(93003, "Sam", "", Mail("sam"));  // no friendship with Ann
  auto zed = Person(93004, "Zed", "", Mail("zed"));
  Link(zed, sam, "friend");  // a friend of someone else

  Saved(meId, Mail("sue"));
  // The case for bob expects one row, so this copy must be dropped by a comparison that ignores
  // case; otherwise a second, stored row would appear.
  Saved(meId, Upper(Mail("bob")));  // a friend's account in other case
  Saved(93004, Mail("zoe"));        // written to by another user

  Entry("Abby", "Road", Mail("abby"));
  Entry("Rex", "", Upper(Mail("rex")));  // a contact, whatever the status
  Entry("Ann", "", Upper(Mail("ann")));  // the user's own address
  Entry("Sam", "", Mail("sam"));         // not a contact of Ann: offered

  struct Case {
    const char* name;
    std::string q;
    Rows rows;
  };
  // An address matches from its start, a name anywhere: "ception De" is found inside "Reception
  // Desk", while the tag with its dot occurs in the middle of the addresses seeded here and finds
  // nothing.
  const std::vector<Case> cases = {
      {"own address is friend", "ann", {{Mail("ann"), "friend"}}},
      {"own account by its name", "ception De", {{Mail("desk"), "friend"}}},
      {"a friend's account with the friend's status", "bob", {{Mail("bob"), "active"}}},
      {"a requested contact's account is not offered", "rex", {}},
      {"a stranger's account only as an address-book entry", "sam", {{Mail("sam"), "address_book_contact"}}},
      {"a stored address", "sue", {{Mail("sue"), "stored"}}},
      {"blanks around the prefix", "  sue  ", {{Mail("sue"), "stored"}}},
      {"another user's stored address", "zoe", {}},
      {"an address-book entry", "abby", {{Mail("abby"), "address_book_contact"}}},
      {"an address-book entry by its full name", "by Ro", {{Mail("abby"), "address_book_contact"}}},
      {"a prefix only at the start", "." + tag, {}},
      {"quotes are text", "' OR 1=1 --", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lookup({{"q", c.q}}), c.rows);
  }
}

// Ten stored addresses and thirty address-book entries make 40 matches for pat. A window applied
// to each source separately would give other counts: limit 10 at offset 35 must leave 5.
TEST_F(AddressLookupTest, WindowOverTheWholeUnion) {
  for (int i = 0; i < 10; ++i) Saved(meId, Mail("pat" + std::to_string(i)));
  for (int i = 10; i < 40; ++i) Entry("Pat", std::to_string(i), Mail("pat" + std::to_string(i)));
  struct Case {
    std::string limitstart, limit;
    size_t rows;
  };
  // An empty limit means 20 and a limit that is no number means 0; an offset that is no number or
  // is negative counts as 0.
  for (const auto& c : std::vector<Case>{{"", "", 20}, {"0", "100", 40}, {"35", "10", 5}, {"x", "3", 3},
                                         {"0", "x", 0}, {"-5", "3", 3}, {"0", "99999999", 40}}) {
    SCOPED_TRACE(c.limitstart + "/" + c.limit);
    EXPECT_EQ(Lookup({{"q", "pat"}, {"limitstart", c.limitstart}, {"limit", c.limit}}).size(), c.rows);
  }
}

TEST_F(AddressLookupTest, TheRouteAnswersTheFirst25ForItsOwnUser) {
  for (int i = 0; i < 40; ++i) Entry("Pat", std::to_string(i), Mail("pat" + std::to_string(i)));
  Saved(meId, Mail("sue"));
  int64_t zedId = Service().AddUser(Mail("zed"), "pw", "Zed", "");
  auto zedTokens = Service().IssueTokens(zedId);
  auto zedBearer = background_test::AddLocalToken(zedId, zedTokens.AccessToken, zedTokens.RefreshToken);
  Person(zedId, "Zed", "", Mail("zed"));

  struct Case {
    std::string query, bearer;
    size_t rows;
  };
  // Were the caller's window honoured, limitstart=30 would leave 10 of the 40 entries and limit=2
  // would give 2; both still get 25. A blank or absent q finds nothing, and Zed does not see the
  // address Ann wrote to.
  for (const auto& c : std::vector<Case>{{"q=pat", bearer, 25},
                                         {"q=pat&limit=100&limitstart=30", bearer, 25},
                                         {"q=pat&limit=2", bearer, 25},
                                         {"q=%20%20%20", bearer, 0},
                                         {"", bearer, 0},
                                         {"q=sue", bearer, 1},
                                         {"q=sue", zedBearer, 0}}) {
    SCOPED_TRACE(c.query);
    auto r = Call("GET", "/api/contacts/lookup?" + c.query, c.bearer);
    ASSERT_EQ(r.status, 200);
    auto j = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j["contacts"].is_array()) << r.body;
    EXPECT_EQ(j["contacts"].size(), c.rows);
  }
  auto j = Json::parse(Call("GET", "/api/contacts/lookup?q=sue", bearer).body, nullptr, false);
  // The whole object is compared, so a field added to the answer fails here too.
  EXPECT_EQ(j["contacts"][0], (Json{{"primary_email_address", Mail("sue")}, {"ktl_user_status", "stored"}}));
}

}  // namespace
}  // namespace contacts_test
