// The contact list merged with the address book, and the removed entries:
// which entries show and with what status, search, narrowing, sorting, the
// picture route, and a database whose person table gained a column.
#include <gtest/gtest.h>

#include "contacts/contacts_env.h"
#include "models/contacts/address_book_contact.h"
#include "models/contacts/contact_queries.h"
#include "orm/db.h"

namespace contacts_test {
namespace {

// Gives each test Ann (ktl id 7), her friend Bob, her invited contact Ivy and six address-book
// entries, then asks the merged queries through Listed. The expected list has four rows from two
// halves: Bob comes from the contacts, while Ivy, Nat and Tom come from the address book. Bobby,
// Del and Own stay hidden. The queries take both Ann's row id (me.Id) and her ktl id, and the
// marks in the track table are kept per ktl id. Changing an entry or mark in SetUp changes the
// totals in nearly every test below.
class MergedListTest : public ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    me = Person(7, "Ann", "Lee", "ann@example.org");
    Address(7, "ann.work@example.org");
    Link(me, Person(11, "Bob", "Friend", "bob@example.org"), "friend");
    Link(me, Person(12, "Ivy", "Invited", "ivy@example.org"), "invited");
    for (const auto& [first, email] : std::vector<std::pair<std::string, std::string>>{
             {"Bobby", "BOB@example.org"},      // the friend's address in capitals: hidden
             {"Ivy", "ivy@example.org"},        // an invited contact's: listed as invited
             {"Tom", "tom@example.org"},        // tracked as invited
             {"Nat", "nat@example.org"},        // nothing known: not invited
             {"Del", "del@example.org"},        // removed by Ann
             {"Own", "ann.work@example.org"}})  // Ann's own address
    {
      models::AddressBookContact e;
      e.FirstName = first;
      e.LastName = "Book";
      e.PrimaryEmail = email;
      // Only Nat has a stored picture path, so the picture test can show that the answer gives the
      // route instead of this path.
      e.Avatar = first == "Nat" ? "/somewhere/nat.png" : "";
      EXPECT_FALSE(models::AddAddressBookContact(e).err);
      // The insert fills in e.Id, so it is read only afterwards. The route tests build their paths
      // from these ids.
      ids[first] = e.Id;
    }
    Track("tom@example.org", 7, 1, 0);
    Track("del@example.org", 7, 0, 1);
    Track("nat@example.org", 99, 1, 1);  // another user's marks change nothing for Ann
  }
  // A mark joins an address to a user by ktl id, not by row id. The address need not belong to
  // that user.
  void Track(const std::string& email, int64_t ktlId, int invited, int deleted) {
    models::AddressBookContactTrack t;
    t.PrimaryEmail = email;
    t.KtlId = ktlId;
    t.Invited = invited;
    t.Deleted = deleted;
    EXPECT_FALSE(models::AddAddressBookContactTrack(t).err);
  }
  // Flattens each row to "FirstName:status", so one comparison covers which rows show, their order
  // and their status.
  std::vector<std::string> Listed(const models::ContactParams& p) {
    std::vector<std::string> out;
    for (const auto& c : models::GetContactsIncludingAddressBook(me.Id, 7, p))
      out.push_back(c.View.FirstName + ":" + c.FriendshipStatus);
    return out;
  }

  models::KtlUser me;
  std::map<std::string, int64_t> ids;
};

using List = std::vector<std::string>;

TEST_F(MergedListTest, EntriesShowUnlessTheyAreContactsOwnOrRemoved) {
  EXPECT_EQ(Listed({{"order_by", "first_name"}}), (List{"Bob:friend", "Ivy:invited", "Nat:not-invited", "Tom:invited"}));
  // Bob is the one row from the contacts; Ivy, Nat and Tom are the three from the address book.
  EXPECT_EQ(models::GetTotalContactsIncludingAddressBook(me.Id, 7, {}), 4);
  struct Case {
    const char* name;
    models::ContactParams params;
    List expected;
    int64_t total;
  };
  // The expected totals follow from the two halves. The email case loses Bob but still counts Ivy,
  // Nat and Tom, so its total is 3 beside a page of one row. With ktl_id 11 the contacts keep Bob
  // and the entries are untouched, which gives 4. Paging skips Bob and takes two rows, yet the
  // total stays 4.
  for (const auto& c : std::vector<Case>{
           {"descending, any case", {{"order_by", "first_name"}, {"order_dir", "desc"}}, {"Tom:invited", "Nat:not-invited", "Ivy:invited", "Bob:friend"}, 4},
           {"search both parts", {{"q", "t"}, {"order_by", "first_name"}}, {"Nat:not-invited", "Tom:invited"}, 2},
           {"search a contact", {{"q", "bob fr"}}, {"Bob:friend"}, 1},
           // The total leaves the address-book entries un-narrowed.
           {"email narrows the page, not the total", {{"email", "NAT@example.org"}}, {"Nat:not-invited"}, 3},
           {"ktl_id narrows the contacts only", {{"ktl_id", "11"}, {"order_by", "first_name"}}, {"Bob:friend", "Ivy:invited", "Nat:not-invited", "Tom:invited"}, 4},
           {"paging over the whole union", {{"order_by", "first_name"}, {"limitstart", "1"}, {"limit", "2"}}, {"Ivy:invited", "Nat:not-invited"}, 4},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Listed(c.params), c.expected);
    // The total gets the same parameters as the page, paging included, and must not shrink with
    // limit or limitstart.
    EXPECT_EQ(models::GetTotalContactsIncludingAddressBook(me.Id, 7, c.params), c.total);
  }
}

TEST_F(MergedListTest, EntriesCarryTheirOwnIdAndPictureRoute) {
  auto rows = models::GetContactsIncludingAddressBook(me.Id, 7, {{"email", "nat@example.org"}});
  ASSERT_EQ(rows.size(), 1u);
  nlohmann::json j = rows[0];
  // The prefix keeps an entry's id apart from a contact's, which is bare digits. The restore route
  // takes this same prefixed form.
  EXPECT_EQ(j["id"], "address_book_contact-" + std::to_string(ids["Nat"]));
  EXPECT_EQ(j["medium_avatar_url"], "/address_book_avatar/preview/" + std::to_string(ids["Nat"]));
  EXPECT_EQ(j["ktl_user_status"], "address_book_contact");
  // An entry answers with an empty array here, not null.
  EXPECT_EQ(j["emails"], nlohmann::json::array());
  // Since ktl_id leaves the entries in the list, the sort by first name is what puts Bob at index
  // 0.
  auto bob = models::GetContactsIncludingAddressBook(me.Id, 7, {{"ktl_id", "11"}, {"order_by", "first_name"}});
  // The id in the answer is Bob's row id, not the ktl id 11 he was asked for by.
  EXPECT_EQ(nlohmann::json(bob[0])["id"], std::to_string(models::GetKtlUserByKtlId(11).value.Id));
  EXPECT_EQ(nlohmann::json(bob[0])["friendship_status"], "friend");
}

TEST_F(MergedListTest, RemovedEntriesAreListedApart) {
  auto removed = models::GetDeletedAddressBookContacts(me.Id, 7, {});
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].View.FirstName, "Del");
  EXPECT_EQ(models::GetTotalDeletedAddressBookContacts(me.Id, 7, {}), 1);
  // The row id is still Ann's, so the ktl id alone decides whose removals are counted: 99 removed
  // Nat, 7 removed Del.
  EXPECT_EQ(models::GetTotalDeletedAddressBookContacts(me.Id, 99, {}), 1);  // the other user's removal
  EXPECT_EQ(models::GetTotalDeletedAddressBookContacts(me.Id, 7, {{"q", "zzz"}}), 0);
}

TEST_F(MergedListTest, APersonTableThatGainedAColumnAnswersAlike) {
  // The answer is taken before the table changes, so the test compares the two states and not a
  // fixed list.
  auto before = Listed({{"order_by", "first_name"}});
  // SQL requires both sides of a UNION to have the same number of columns, so a query that took
  // every person column would stop working here. The default lets rows already in the table
  // satisfy NOT NULL.
  ASSERT_FALSE(orm::Exec("ALTER TABLE ktl_user ADD COLUMN later_column TEXT NOT NULL DEFAULT 'x'"));
  EXPECT_EQ(Listed({{"order_by", "first_name"}}), before);
  EXPECT_EQ(models::GetTotalContactsIncludingAddressBook(me.Id, 7, {}), 4);
  // Leave the shared database as the other tests expect it.
  ASSERT_FALSE(orm::Exec("ALTER TABLE ktl_user DROP COLUMN later_column"));
}

}  // namespace
}  // namespace contacts_test

namespace contacts_test {
namespace {

class MergedListRestTest : public MergedListTest {};

TEST_F(MergedListRestTest, TheMergedAndRemovedRoutesAnswerTheRequestsUser) {
  // The token is issued for ktl id 7, and the requests name no user, so the routes must find Ann
  // through it.
  auto bearer = background_test::AddLocalToken(7);
  auto all = nlohmann::json::parse(background_test::Call("GET", "/api/contacts/?order_by=first_name", bearer).body);
  EXPECT_EQ(all["meta"]["total"], 4);
  EXPECT_EQ(all["contacts"].size(), 4u);
  // In first-name order index 3 is Tom, whose status comes from Ann's own mark.
  EXPECT_EQ(all["contacts"][3]["friendship_status"], "invited");
  auto removed = nlohmann::json::parse(background_test::Call("GET", "/api/contacts/deleted", bearer).body);
  EXPECT_EQ(removed["meta"]["total"], 1);
  EXPECT_EQ(removed["contacts"][0]["first_name"], "Del");
  // Another signed-in user sees nothing of Ann's.
  auto zed = Person(99, "Zed", "", "zed@example.org");
  auto other = nlohmann::json::parse(
      background_test::Call("GET", "/api/contacts/", background_test::AddLocalToken(99)).body);
  // Zed is linked to nobody, so each row he gets must come from the address book.
  for (const auto& c : other["contacts"]) EXPECT_EQ(c["ktl_user_status"], "address_book_contact");
  auto otherRemoved = nlohmann::json::parse(
      background_test::Call("GET", "/api/contacts/deleted", background_test::AddLocalToken(99)).body);
  EXPECT_EQ(otherRemoved["contacts"][0]["first_name"], "Nat");
}

}  // namespace
}  // namespace contacts_test

namespace contacts_test {
namespace {

TEST_F(MergedListRestTest, RestoreTakesAwayOnlyTheUsersOwnMarkAndInvitesMarkAddresses) {
  auto bearer = background_test::AddLocalToken(7);
  // Nat's only track is another user's: nothing of Ann's to restore.
  auto r = background_test::Call("PUT", "/api/contacts/address_book_contact-" + std::to_string(ids["Nat"]) + "/restore", bearer);
  EXPECT_EQ(r.status, 404);
  // The refused restore must leave the other user's removal of Nat in place.
  EXPECT_EQ(models::GetTotalDeletedAddressBookContacts(me.Id, 99, {}), 1);
  r = background_test::Call("PUT", "/api/contacts/address_book_contact-" + std::to_string(ids["Del"]) + "/restore", bearer);
  EXPECT_EQ(r.status, 201);
  // The restore answers with the removed list's new total. Del was the only one, so it falls from
  // 1 to 0.
  EXPECT_EQ(nlohmann::json::parse(r.body)["meta"]["total"], 0);
  // Del's mark had Invited 0, so the entry comes back as not invited.
  EXPECT_EQ(Listed({{"email", "del@example.org"}}), (List{"Del:not-invited"}));

  // The service's acceptance is scripted before the request, because the invitation route passes
  // the invites on to it.
  background_test::Service().Script("POST", "invites", fake_service::Answer::Json(202, {{"submitted", 1}}));
  r = background_test::Call("POST", "/api/invitations/", bearer, "invites[0][email]=nat%40example.org",
                            "application/x-www-form-urlencoded");
  EXPECT_EQ(r.status, 202);
  // Nat was not invited for Ann before this request, although user 99 had marked the address. The
  // new status therefore comes from a mark of her own.
  EXPECT_EQ(Listed({{"email", "nat@example.org"}}), (List{"Nat:invited"}));
}

}  // namespace
}  // namespace contacts_test
