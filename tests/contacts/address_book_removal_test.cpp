// Address-book entries as contacts: comparison, the merged-list view, the
// per-user track of an address, and removing an entry from the request
// user's lists (with the user's own contact of that address, service first).
#include <gtest/gtest.h>

#include "contacts/contacts_env.h"
#include "framework/delay_runner.h"
#include "models/contacts/address_book_contact.h"
#include "models/contacts/friendship_ops.h"
#include "orm/db.h"

namespace contacts_test {
namespace {

using background_test::Call;
using background_test::Service;
using fake_service::Answer;
using Json = nlohmann::json;

// The three columns of a track row that the tests compare. The defaulted equality lets a whole
// vector be compared at once, so an extra or missing row fails a test just as a wrong flag does.
struct Track {
  int64_t KtlId, Invited, Deleted;
  bool operator==(const Track&) const = default;
};
// gtest finds this operator through the type's namespace and prints a mismatch as {ktl 100 invited
// 0 deleted 1} rather than as raw bytes.
std::ostream& operator<<(std::ostream& os, const Track& t) {
  return os << "{ktl " << t.KtlId << " invited " << t.Invited << " deleted " << t.Deleted << "}";
}

class AddressBookRemovalTest : public ContactsTest {
 protected:
  // Sets up the request user. The tag must exist before the first call to Mail, and the user must
  // exist before tokens can be issued for its id.
  void SetUp() override {
    ContactsTest::SetUp();
    static int counter = 0;
    tag = "d" + std::to_string(++counter);
    meId = Service().AddUser(Mail("ann"), "pw", "Ann", "Lee");
    auto tokens = Service().IssueTokens(meId);
    bearer = background_test::AddLocalToken(meId, tokens.AccessToken, tokens.RefreshToken);
    me = Person(meId, "Ann", "Lee", Mail("ann"));
  }
  std::string Mail(const std::string& name) const { return name + "." + tag + "@example.org"; }
  // Adds an entry that every user shares, with no track of its own. The add fills in the Id of the
  // object passed to it, and callers rely on that to build the request path. It checks with EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  models::AddressBookContact Entry(const std::string& first, const std::string& address,
                                   const std::string& avatar = "") {
    models::AddressBookContact e;
    e.FirstName = first;
    e.PrimaryEmail = address;
    e.Avatar = avatar;
    e.Uid = "uid-" + address;
    EXPECT_FALSE(models::AddAddressBookContact(e).err);
    return e;
  }
  // Gives a user a starting state for an address without going through the operations under test.
  // A failed ASSERT here leaves only this helper, and the calling test goes on.
  void AddTrack(int64_t ktlId, const std::string& address, int64_t invited, int64_t deleted) {
    models::AddressBookContactTrack t;
    t.KtlId = ktlId;
    t.PrimaryEmail = address;
    t.Invited = invited;
    t.Deleted = deleted;
    ASSERT_FALSE(models::AddAddressBookContactTrack(t).err);
  }
  // Every track row of the address (any case), oldest first.
  std::vector<Track> Tracks(const std::string& address) {
    std::vector<Track> out;
    // NOCASE ignores the case of ASCII letters, so a second row added under AL@... instead of an
    // update of al@... shows up as an extra element. Ordering by id gives the expected vectors a
    // fixed order.
    auto rows = orm::Query(
        "SELECT ktl_id, invited, deleted FROM address_book_contact_tracks WHERE primary_email = ? COLLATE NOCASE "
        "ORDER BY id",
        {address});
    EXPECT_FALSE(rows.err);
    for (const auto& r : rows.value)
      out.push_back({orm::detail::ToInt(r[0]), orm::detail::ToInt(r[1]), orm::detail::ToInt(r[2])});
    return out;
  }
  static std::string Upper(std::string s) {
    // toupper is undefined for negative values other than EOF, which a plain char above 127 can
    // be, hence the cast to unsigned char first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  std::string tag, bearer;
  int64_t meId = 0;
  models::KtlUser me;
};

TEST_F(AddressBookRemovalTest, EqualityIgnoresOnlyTheIds) {
  models::AddressBookContact base{1, "Al", "Bo", "al@example.org", "/p/a.png", "u1"};
  struct Case {
    const char* name;
    models::AddressBookContact other;
    bool equal;
  };
  // Each unequal case changes a single field, so a comparison that skips that field fails under
  // its own name. The address is compared with its case here, although tracks are found whatever
  // the case.
  for (const auto& c : std::vector<Case>{
           {"other Id and Uid", {9, "Al", "Bo", "al@example.org", "/p/a.png", "u9"}, true},
           {"first name", {1, "Ál", "Bo", "al@example.org", "/p/a.png", "u1"}, false},
           {"last name", {1, "Al", "Bö", "al@example.org", "/p/a.png", "u1"}, false},
           {"address case", {1, "Al", "Bo", "AL@example.org", "/p/a.png", "u1"}, false},
           {"picture only", {1, "Al", "Bo", "al@example.org", "", "u1"}, false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base.Equal(c.other), c.equal);
    // Checked from both sides, since Equal is a member and could treat its own object and its
    // argument differently.
    EXPECT_EQ(c.other.Equal(base), c.equal);
  }
}

TEST_F(AddressBookRemovalTest, TheMergedListViewOfAnEntry) {
  models::AddressBookContact e{7, "Al", "Bo", "al@example.org", "/p/a.png", "u1"};
  // The row id 7 appears only inside the prefixed id and the preview path. ktl_id stays 0 because
  // the entry stands for no user, and the stored path /p/a.png is not given out in any field
  // checked here.
  Json j = e.UserContactCombined();
  EXPECT_EQ(j["id"], "address_book_contact-7");
  EXPECT_EQ(j["medium_avatar_url"], "/address_book_avatar/preview/7");
  EXPECT_EQ(j["first_name"], "Al");
  EXPECT_EQ(j["last_name"], "Bo");
  EXPECT_EQ(j["primary_email_address"], "al@example.org");
  EXPECT_EQ(j["ktl_user_status"], "address_book_contact");
  EXPECT_EQ(j["friendship_status"], "not-invited");
  EXPECT_EQ(j["emails"], Json::array());
  EXPECT_EQ(j["social_medias"], Json::array());
  EXPECT_EQ(j["ktl_id"], 0);
  EXPECT_EQ(j["avatar_url"], "");
  // The preview path depends on the entry having a picture: without one the field is an empty
  // string, not a path to a picture that does not exist.
  e.Avatar.clear();
  EXPECT_EQ(Json(e.UserContactCombined())["medium_avatar_url"], "");
}

TEST_F(AddressBookRemovalTest, TrackOperationsTouchOnlyTheirUsersTracks) {
  const std::string a = Mail("al");
  // One operation and the complete list of the address's tracks expected after it.
  struct Step {
    const char* name;
    std::function<ktl::Error()> op;
    std::vector<Track> after;
  };
  // The steps share one address and build on each other, so their order matters. The first two
  // leave no row, the third inserts {100, 0, 1}, the fourth finds that same row through the
  // upper-case address, and the fifth adds a separate row for user 200.
  const std::vector<Step> steps = {
      {"marking not invited without a track creates none",
       [&] { return models::MarkAddressBookContactTrackNotInvitedByPrimaryEmail(100, a); }, {}},
      {"removing without a track changes nothing",
       [&] { return models::DeleteAddressBookContactTrackByPrimaryEmail(100, a); }, {}},
      {"force creates the removed track", [&] { return models::DeleteAddressBookContactTrackByPrimaryEmailForce(100, a); },
       {{100, 0, 1}}},
      {"force again updates it in place, whatever the case",
       [&] { return models::DeleteAddressBookContactTrackByPrimaryEmailForce(100, Upper(a)); }, {{100, 0, 1}}},
      {"another user's force is that user's own track",
       [&] { return models::DeleteAddressBookContactTrackByPrimaryEmailForce(200, a); }, {{100, 0, 1}, {200, 0, 1}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // An error converts to true, so this also requires success from the steps that find no track
    // to change.
    EXPECT_FALSE(s.op());
    EXPECT_EQ(Tracks(a), s.after);
  }

  // Now with tracks that already exist. Both users have invited the address; marking it for user
  // 100 turns {100, 1, 0} into {100, 0, 0} and must leave user 200 at {200, 1, 0}.
  const std::string b = Mail("bo");
  AddTrack(100, b, 1, 0);
  AddTrack(200, b, 1, 0);
  EXPECT_FALSE(models::MarkAddressBookContactTrackNotInvitedByPrimaryEmail(100, Upper(b)));
  EXPECT_EQ(Tracks(b), (std::vector<Track>{{100, 0, 0}, {200, 1, 0}}));
  AddTrack(100, Mail("cy"), 1, 0);
  // Force on an invited track sets the removed flag and also clears the invitation: {100, 1, 0}
  // becomes {100, 0, 1}.
  EXPECT_FALSE(models::DeleteAddressBookContactTrackByPrimaryEmailForce(100, Mail("cy")));
  EXPECT_EQ(Tracks(Mail("cy")), (std::vector<Track>{{100, 0, 1}}));
}

// Covers two ways an address can fail to be Ann's contact: no user was set up with it, or it
// belongs to a contact of Zed, written in another case. A lookup by address alone would wrongly
// remove Zed's contact in the second.
TEST_F(AddressBookRemovalTest, RemovingAnEntryNotAContactMarksOnlyTheRequestUsersTrack) {
  int64_t zedId = Service().AddUser(Mail("zed"), "pw", "Zed", "");
  auto zed = Person(zedId, "Zed", "", Mail("zed"));
  auto theirs = Person(94001, "Their", "", Mail("their"));
  Link(zed, theirs, "friend");  // a contact of someone else, not of Ann
  auto plain = Entry("Plain", Mail("plain"));
  auto their = Entry("Their", Upper(Mail("their")));

  for (const auto& e : {plain, their}) {
    SCOPED_TRACE(e.PrimaryEmail);
    // Cleared in each round, so the check for DELETE calls to the service covers only the request
    // that follows.
    Service().ClearRequests();
    auto r = Call("DELETE", "/api/contacts/address_book_contact-" + std::to_string(e.Id), bearer);
    EXPECT_EQ(r.status, 201);
    EXPECT_TRUE(Service().RequestsTo("DELETE", "contacts/*").empty());
    EXPECT_EQ(Tracks(e.PrimaryEmail), (std::vector<Track>{{meId, 0, 1}}));
    EXPECT_TRUE(models::GetAddressBookContactById(e.Id).ok());  // shared by every local user
  }
  // Zed's contact has the same address as the second entry, so both the user row and the
  // friendship must survive that removal.
  EXPECT_TRUE(models::GetKtlUserById(theirs.Id).ok());
  EXPECT_EQ(models::GetFriendshipByPair(zed.Id, theirs.Id)->FriendshipStatus, "friend");
  // Gone from Ann's merged list, listed among her removed entries.
  auto all = Json::parse(Call("GET", "/api/contacts/", bearer).body, nullptr, false);
  for (const auto& c : all["contacts"]) EXPECT_NE(c["ktl_user_status"], "address_book_contact") << c;
  auto removed = Json::parse(Call("GET", "/api/contacts/deleted", bearer).body, nullptr, false);
  EXPECT_EQ(removed["meta"]["total"], 2);
  EXPECT_EQ(framework::DefaultDelayRunner().Pending(), 2u);  // one re-import asked per request
}

TEST_F(AddressBookRemovalTest, AnEntryOfAContactGoesWithTheContactServiceFirst) {
  auto bob = Person(94101, "Bob", "", Mail("bob"));
  Link(me, bob, "invited");
  // The entry is in upper case while Bob and the track are in lower case, so the removal must
  // match the address without regard to case to find either of them.
  auto entry = Entry("Bob", Upper(Mail("bob")));
  AddTrack(meId, Mail("bob"), 1, 0);

  // The service refuses, and the route answers 404 with an empty body. Because it is asked before
  // anything local changes, Bob, his track at {1, 0} and the empty re-import queue are all as
  // before, and the same request can be repeated.
  Service().Script("DELETE", "contacts/94101", Answer::Json(422, {{"error", "no"}}));
  auto r = Call("DELETE", "/api/contacts/address_book_contact-" + std::to_string(entry.Id), bearer);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(models::GetKtlUserById(bob.Id).ok());
  EXPECT_EQ(Tracks(Mail("bob")), (std::vector<Track>{{meId, 1, 0}}));
  EXPECT_EQ(framework::DefaultDelayRunner().Pending(), 0u);

  // The repeated request now succeeds: Bob and the friendship are removed, and the existing track
  // goes from {1, 0} to {0, 1} without a second row for the upper-case address.
  Service().Script("DELETE", "contacts/94101", Answer::Empty(204));
  r = Call("DELETE", "/api/contacts/address_book_contact-" + std::to_string(entry.Id), bearer);
  EXPECT_EQ(r.status, 201);
  EXPECT_FALSE(models::GetKtlUserById(bob.Id).ok());
  EXPECT_FALSE(models::GetFriendshipByPair(me.Id, bob.Id).has_value());
  EXPECT_EQ(Tracks(Mail("bob")), (std::vector<Track>{{meId, 0, 1}}));
}

TEST_F(AddressBookRemovalTest, MixedIdsStopAtTheFirstMissingOne) {
  auto first = Entry("First", Mail("first"));
  auto last = Entry("Last", Mail("last"));
  // Far above the ids just created, so no entry has it.
  const std::string missing = std::to_string(last.Id + 100000);
  // Ids are handled in the order of the list with no rollback. The first entry keeps its removed
  // mark, the missing one ends the request with 404, and the last is never reached. No re-import
  // is queued, although one entry was changed.
  auto r = Call("DELETE",
                "/api/contacts/address_book_contact-" + std::to_string(first.Id) + ",address_book_contact-" + missing +
                    ",address_book_contact-" + std::to_string(last.Id),
                bearer);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Tracks(Mail("first")), (std::vector<Track>{{meId, 0, 1}}));  // handled before the failure
  EXPECT_TRUE(Tracks(Mail("last")).empty());
  EXPECT_EQ(framework::DefaultDelayRunner().Pending(), 0u);
}

TEST_F(AddressBookRemovalTest, RemovingAContactShowsItsEntryNotInvitedAgain) {
  auto carl = Person(94201, "Carl", "", Mail("carl"));
  Link(me, carl, "invited");
  AddTrack(meId, Mail("carl"), 1, 0);
  AddTrack(99999, Mail("carl"), 1, 0);  // another user's invitation stays
  Service().Script("DELETE", "contacts/94201", Answer::Empty(204));
  // A plain number names a contact, not an entry. This path clears the invitation but does not set
  // the removed flag, so the track ends at {0, 0}, where removing the entry itself would give {0,
  // 1}.
  EXPECT_EQ(Call("DELETE", "/api/contacts/" + std::to_string(carl.Id), bearer).status, 201);
  EXPECT_EQ(Tracks(Mail("carl")), (std::vector<Track>{{meId, 0, 0}, {99999, 1, 0}}));
}

}  // namespace
}  // namespace contacts_test
