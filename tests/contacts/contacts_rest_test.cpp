// The contacts and invitations routes through the program's server with real
// bearer tokens: list windows, the rule that an action names a contact of
// the request's user, submit forms, ordered removals, trust, answers to
// requests, and two users' requests interleaved.
#include <gtest/gtest.h>

#include <thread>

#include "contacts/contacts_env.h"
#include "framework/delay_runner.h"
#include "models/contacts/friendship_ops.h"
#include "orm/db.h"

namespace contacts_test {
namespace {

using background_test::Call;
using background_test::Service;
using fake_service::Answer;
using Json = nlohmann::json;

// Each test starts with Ann known on both sides: an account with tokens at the fake service, and a
// local person row with the same service id. A Call that passes bearer therefore acts as me, and
// the tests only add people and friendships around her.
class ContactsRestTest : public ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    static int counter = 0;
    tag = "r" + std::to_string(++counter);
    meId = Service().AddUser(Mail("ann"), "pw", "Ann", "Lee");
    auto tokens = Service().IssueTokens(meId);
    bearer = background_test::AddLocalToken(meId, tokens.AccessToken, tokens.RefreshToken);
    me = Person(meId, "Ann", "Lee", Mail("ann"));
  }
  std::string Mail(const std::string& name) const { return name + "." + tag + "@example.org"; }
  // With exceptions off, a body that is not JSON parses to a discarded value instead of throwing
  // here.
  Json Body(const kestrelle_test::HttpReply& r) { return Json::parse(r.body, nullptr, false); }
  size_t ServiceCalls(const std::string& pattern) {
    return Service().RequestsTo("*", pattern).size();
  }

  std::string tag, bearer;
  int64_t meId = 0;
  models::KtlUser me;
};

TEST_F(ContactsRestTest, ListWindowsFollowThePageAlone) {
  // Numbering from 100 keeps the names at three digits, so text order equals numeric order: F100
  // is row 1, F120 row 21 and F140 row 41.
  for (int i = 0; i < 45; ++i) Link(me, Person(5000 + i, "F" + std::to_string(100 + i), "X", ""), "friend");
  struct Case {
    std::string query;
    // Positions count from 1. The start follows from the page and the end is capped by the total,
    // so page 4 of 45 contacts expects 61 and 45 with no rows.
    int64_t start, end;
    bool previous, next;
    size_t rows;
    std::string first;
  };
  // Pages hold 20 rows. Zero, negative and unreadable pages count as page 1, and limit and
  // limitstart have no effect: page 2 stays 21 to 40 although the query asks for 3 rows from 40.
  for (const auto& c : std::vector<Case>{{"", 1, 20, false, true, 20, "F100"},
                                         {"?page=1", 1, 20, false, true, 20, "F100"},
                                         {"?page=3", 41, 45, true, false, 5, "F140"},
                                         {"?page=4", 61, 45, true, false, 0, ""},
                                         {"?page=0", 1, 20, false, true, 20, "F100"},
                                         {"?page=-1", 1, 20, false, true, 20, "F100"},
                                         {"?page=x", 1, 20, false, true, 20, "F100"},
                                         {"?page=2&limit=3&limitstart=40", 21, 40, true, true, 20, "F120"}}) {
    SCOPED_TRACE(c.query);
    // The sort order joins the query with ? or &, whichever fits. Without a fixed order the first
    // row of a page could not be predicted.
    auto r = Call("GET", "/api/contacts/friends" + c.query + (c.query.empty() ? "?" : "&") + "order_by=first_name",
                  bearer);
    ASSERT_EQ(r.status, 200);
    auto j = Body(r);
    EXPECT_EQ(j["meta"]["total"], 45);
    EXPECT_EQ(j["meta"]["limit_start"], c.start);
    EXPECT_EQ(j["meta"]["limit_end"], c.end);
    EXPECT_EQ(j["meta"]["previous_page"], c.previous);
    EXPECT_EQ(j["meta"]["next_page"], c.next);
    ASSERT_EQ(j["contacts"].size(), c.rows);
    if (c.rows) {
      EXPECT_EQ(j["contacts"][0]["first_name"], c.first);
    }
  }
  // With no contacts at all the start is 0, not the 21 that page 2 would otherwise give, while
  // previous_page still follows from the page number alone.
  auto empty = Body(Call("GET", "/api/contacts/blocked?page=2", bearer));
  EXPECT_EQ(empty["contacts"], Json::array());
  EXPECT_EQ(empty["meta"]["limit_start"], 0);
  EXPECT_EQ(empty["meta"]["previous_page"], true);
}

TEST_F(ContactsRestTest, KindRoutesListTheirStatus) {
  Link(me, Person(6001, "Nia", "", ""), "not-invited");
  Link(me, Person(6002, "Ivo", "", ""), "invited");
  // Rex is the only requested and the only fully trusted contact. Since all four routes must
  // report 1 for both, the counters cover the user's whole set of contacts and not just the listed
  // status.
  Link(me, Person(6003, "Rex", "", ""), "requested", "full");
  Link(me, Person(6004, "Bea", "", ""), "blocked");
  // The route is spelled not_invited, while the stored status is not-invited.
  for (const auto& [route, name] : std::vector<std::pair<std::string, std::string>>{
           {"not_invited", "Nia"}, {"invited", "Ivo"}, {"requested", "Rex"}, {"blocked", "Bea"}}) {
    auto j = Body(Call("GET", "/api/contacts/" + route, bearer));
    ASSERT_EQ(j["contacts"].size(), 1u) << route;
    EXPECT_EQ(j["contacts"][0]["first_name"], name);
    EXPECT_EQ(j["meta"]["requested"], 1);
    EXPECT_EQ(j["meta"]["fully_trusted"], 1);
  }
}

TEST_F(ContactsRestTest, ActionsTakeOnlyContactsOfTheRequestsUser) {
  auto zedId = Service().AddUser(Mail("zed"), "pw", "Zed", "");
  auto zed = Person(zedId, "Zed", "", Mail("zed"));
  auto theirs = Person(7001, "Their", "Contact", "");
  Link(zed, theirs, "requested");
  auto loose = Person(7002, "No", "Relation", "");
  struct Case {
    std::string method, path;
  };
  // The ids stand for the user herself, another user's contact, a person related to nobody, zero
  // and an unknown id. The literals need int64_t because a braced list must have a single element
  // type.
  for (int64_t id : {me.Id, theirs.Id, loose.Id, int64_t{0}, int64_t{999999}}) {
    const std::string s = std::to_string(id);
    for (const auto& c : std::vector<Case>{{"DELETE", "/api/contacts/" + s},
                                           {"PUT", "/api/contacts/" + s + "/trust_full"},
                                           {"PUT", "/api/contacts/" + s + "/trust_partial"},
                                           {"PUT", "/api/contacts/" + s + "/sync_individual"},
                                           {"PUT", "/api/invitations/accept?id=" + s},
                                           {"PUT", "/api/invitations/decline?id=" + s},
                                           {"PUT", "/api/invitations/block?id=" + s}}) {
      SCOPED_TRACE(c.method + " " + c.path);
      // Cleared for each request, so that the count below belongs to this action alone.
      Service().ClearRequests();
      auto r = Call(c.method, c.path, bearer);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "");
      // No call at all means that ownership is settled before the service is asked. A check made
      // afterwards could change the contact there and still answer 404.
      EXPECT_EQ(ServiceCalls("*"), 0u);
    }
  }
  // Mutual contacts tell two cases apart: the user's own id gives 401, a stranger's contact 404.
  EXPECT_EQ(Call("GET", "/api/contacts/" + std::to_string(me.Id) + "/mutual_contacts", bearer).status, 401);
  EXPECT_EQ(Call("GET", "/api/contacts/" + std::to_string(theirs.Id) + "/mutual_contacts", bearer).status, 404);
  // Nothing moved: every row and friendship is still there.
  EXPECT_TRUE(models::GetKtlUserById(me.Id).ok());
  EXPECT_TRUE(models::GetKtlUserById(theirs.Id).ok());
  // Zed's friendship is the row that an action would hit if it looked up contacts without regard
  // to the request's user.
  EXPECT_EQ(models::GetFriendshipByPair(zed.Id, theirs.Id)->FriendshipStatus, "requested");
  EXPECT_EQ(framework::DefaultDelayRunner().Pending(), 0u);
}

TEST_F(ContactsRestTest, SubmitFormsAreCheckedWholeBeforeTheService) {
  struct Case {
    const char* name;
    std::string form;
    int status;
    // An empty list marks a case that must be refused, and it selects the branch taken in the
    // loop.
    std::vector<std::string> sent;  // addresses the service received
    std::string description;        // of a refusal
  };
  const std::string form = "application/x-www-form-urlencoded";
  // Entries are ordered by index and not by place in the form, so 2 before 0 is sent as a, c. An
  // entry without an index comes after the indexed ones, and one bad entry stops the whole form.
  const std::vector<Case> cases = {
      {"a bad second entry sends none", "contacts[0][email]=a%40example.org&contacts[1][email]=nope", 401, {},
       "Email Must be a valid email address"},
      {"sparse indexes in index order", "contacts[2][email]=c%40example.org&contacts[0][email]=a%40example.org", 202,
       {"a@example.org", "c@example.org"}, ""},
      {"unindexed entries follow", "contacts[][email]=u%40example.org&contacts[0][email]=a%40example.org", 202,
       {"a@example.org", "u@example.org"}, ""},
      {"an index past the bound", "contacts[1000000000][email]=a%40example.org", 401, {},
       "contacts[1000000000][email] Index out of range"},
      {"nothing", "other=1", 401, {}, "No contact found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service().ClearRequests();
    auto r = Call("POST", "/api/contacts/", bearer, c.form, form);
    EXPECT_EQ(r.status, c.status);
    auto posted = Service().RequestsTo("POST", "contacts");
    if (c.sent.empty()) {
      EXPECT_TRUE(posted.empty());
      auto j = Body(r);
      EXPECT_EQ(j["error"], "validation_error");
      // The description is searched for as a part of the text, so other words may surround it.
      EXPECT_NE(j["error_description"].get<std::string>().find(c.description), std::string::npos) << j;
      continue;
    }
    // All the addresses of a form travel in a single request.
    ASSERT_EQ(posted.size(), 1u);
    std::vector<std::string> sent;
    // Kept in a named value so that the array the loop walks over outlives the loop's range
    // expression.
    const auto body = posted[0].JsonBody();
    for (const auto& e : body["contacts"]) sent.push_back(e["email"]);
    EXPECT_EQ(sent, c.sent);
  }
  // On this route index 1000 is enough for a refusal, even though the address itself is valid.
  auto invite = Call("POST", "/api/invitations/", bearer, "invites[1000][email]=a%40example.org", form);
  EXPECT_EQ(invite.status, 401);
  EXPECT_TRUE(Service().RequestsTo("POST", "invites").empty());
}

TEST_F(ContactsRestTest, ARemovalStopsAtTheFirstFailureAndAnswersTheCounters) {
  int64_t bobId = Service().AddUser(Mail("bob"), "pw", "Bob", "");
  auto bob = Person(bobId, "Bob", "", Mail("bob"));
  Link(me, bob, "friend");
  // The service also holds Bob as a contact, so its own data can answer his removal. Carl's
  // removal below gets a scripted answer instead.
  Service().WithData([&](fake_service::ServiceData& d) {
    d.FindUser(meId)->Contacts[std::to_string(bobId)] = {{"status", "friend"}};
  });
  // Ids are taken from left to right. Bob is removed, then 424242 is not found and the answer is
  // 404, without undoing the first removal.
  auto r = Call("DELETE", "/api/contacts/" + std::to_string(bob.Id) + ",424242", bearer);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(models::GetKtlUserById(bob.Id).ok());  // the first stays removed
  // A list that ends in failure leaves no delayed work behind, although Bob was removed. The full
  // success below leaves one entry.
  EXPECT_EQ(framework::DefaultDelayRunner().Pending(), 0u);

  auto carlId = Service().AddUser(Mail("carl"), "pw", "Carl", "");
  auto carl = Person(carlId, "Carl", "", Mail("carl"));
  Link(me, carl, "friend");
  // Scripts name a contact by the id at the service, whereas the routes take the local row's id.
  Service().Script("DELETE", "contacts/" + std::to_string(carlId), Answer::Empty(204));
  r = Call("DELETE", "/api/contacts/" + std::to_string(carl.Id), bearer);
  EXPECT_EQ(r.status, 201);
  auto j = Body(r);
  EXPECT_FALSE(j.contains("contacts"));
  // Bob went with the first call and Carl with this one, so every counter is back to zero. The
  // answer carries the counters without a contact list.
  EXPECT_EQ(j["meta"], (Json{{"fully_trusted", 0}, {"mostly_trusted", 0}, {"requested", 0}, {"total", 0}}));
  EXPECT_EQ(framework::DefaultDelayRunner().Pending(), 1u);

  // An id with the address book prefix is not accepted as a contact's id here.
  auto mixed = Call("DELETE", "/api/contacts/address_book_contact-5", bearer);
  EXPECT_EQ(mixed.status, 404);
}

TEST_F(ContactsRestTest, ARefusedTrustKeepsTheLevelAndStillAsksForAReimport) {
  auto bob = Person(8101, "Bob", "", "");
  Link(me, bob, "friend", "partial");
  // The service's 422 reaches the caller with an empty body, and the local level is not written
  // ahead of the service's answer.
  Service().Script("PUT", "contacts/8101/trust_full", Answer::Json(422, {{"error", "no"}}));
  auto r = Call("PUT", "/api/contacts/" + std::to_string(bob.Id) + "/trust_full", bearer);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(models::GetFriendshipByPair(me.Id, bob.Id)->TrustLevel, "partial");
  // One delayed entry is pending even though the service refused the change.
  EXPECT_EQ(framework::DefaultDelayRunner().Pending(), 1u);

  Service().Script("PUT", "contacts/8101/trust_full", Answer::Empty(204));
  EXPECT_EQ(Call("PUT", "/api/contacts/" + std::to_string(bob.Id) + "/trust_full", bearer).status, 204);
  // The level moves from partial to full only now that the service has accepted it.
  EXPECT_EQ(models::GetFriendshipByPair(me.Id, bob.Id)->TrustLevel, "full");
}

TEST_F(ContactsRestTest, SyncQueuesTheContactsJob) {
  EXPECT_EQ(Call("GET", "/api/contacts/sync", bearer).status, 204);
  // The request itself only answers 204, so its effect is looked for in the task table. The topic
  // filter keeps other queued jobs out of the count.
  auto rows = orm::Query("SELECT topic, retry, timeout FROM task WHERE topic = 'CheckContactsTask'");
  ASSERT_EQ(rows.value.size(), 1u);
  EXPECT_EQ(orm::detail::ToInt(rows.value[0][1]), 5);
  EXPECT_EQ(orm::detail::ToInt(rows.value[0][2]), 300000);
}

TEST_F(ContactsRestTest, AnsweringARequestGoesToTheServiceFirst) {
  int64_t bobId = Service().AddUser(Mail("bob"), "pw", "Bob", "Stone");
  // The service needs both halves of the open request, requested on Ann's side and invited on
  // Bob's, to accept it from its own data.
  Service().WithData([&](fake_service::ServiceData& d) {
    d.FindUser(meId)->Contacts[std::to_string(bobId)] = {{"status", "requested"}};
    d.FindUser(bobId)->Contacts[std::to_string(meId)] = {{"status", "invited"}};
  });
  auto bob = Person(bobId, "Bob", "Stone", Mail("bob"));
  Link(me, bob, "requested");
  auto r = Call("PUT", "/api/invitations/accept?id=" + std::to_string(bob.Id), bearer);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(models::GetFriendshipByPair(me.Id, bob.Id)->FriendshipStatus, "friend");
  EXPECT_EQ(Body(r)["meta"]["total"], 1);

  // Refused by the service (no open request any more): 404 and nothing local.
  auto eve = Person(8201, "Eve", "", "");
  Link(me, eve, "requested");
  EXPECT_EQ(Call("PUT", "/api/invitations/block?id=" + std::to_string(eve.Id), bearer).status, 404);
  EXPECT_EQ(models::GetFriendshipByPair(me.Id, eve.Id)->FriendshipStatus, "requested");
  // With the service agreeing, the same call that just gave 404 now succeeds. Blocking keeps Eve's
  // row and changes only the status.
  Service().Script("PUT", "invites/8201/block", Answer::Empty(204));
  EXPECT_EQ(Call("PUT", "/api/invitations/block?id=" + std::to_string(eve.Id), bearer).status, 201);
  EXPECT_EQ(models::GetFriendshipByPair(me.Id, eve.Id)->FriendshipStatus, "blocked");
  Service().Script("PUT", "invites/8201/decline", Answer::Empty(204));
  // Declining removes the contact's person row altogether, even from the blocked status, and must
  // leave the user's own row in place.
  EXPECT_EQ(Call("PUT", "/api/invitations/decline?id=" + std::to_string(eve.Id), bearer).status, 201);
  EXPECT_FALSE(models::GetKtlUserById(eve.Id).ok());
  EXPECT_TRUE(models::GetKtlUserById(me.Id).ok());
}

TEST_F(ContactsRestTest, TwoUsersInterleavedSeeOnlyTheirOwnContacts) {
  int64_t zedId = Service().AddUser(Mail("zed"), "pw", "Zed", "");
  auto zedTokens = Service().IssueTokens(zedId);
  auto zedBearer = background_test::AddLocalToken(zedId, zedTokens.AccessToken, zedTokens.RefreshToken);
  auto zed = Person(zedId, "Zed", "", Mail("zed"));
  // The two sets differ in size, 3 against 5, and in first name, so a mixed-up answer shows in the
  // total or in the rows. Both fit on one page.
  for (int i = 0; i < 3; ++i) Link(me, Person(9000 + i, "Mine", std::to_string(i), ""), "friend");
  for (int i = 0; i < 5; ++i) Link(zed, Person(9100 + i, "Zeds", std::to_string(i), ""), "friend");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Even threads ask as Ann and odd ones as Zed, 15 times each, 90 requests in all. The number t
  // is captured by value because the loop changes it while threads run; the rest may be captured
  // by reference since the threads are joined before the test ends.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      const bool mine = t % 2 == 0;
      for (int i = 0; i < 15; ++i) {
        auto r = Call("GET", "/api/contacts/friends", mine ? bearer : zedBearer);
        auto j = Json::parse(r.body, nullptr, false);
        // Threads only count mismatches in an atomic, and the main thread checks the sum once
        // after joining them.
        if (r.status != 200 || j["meta"]["total"] != (mine ? 3 : 5)) ++wrong;
        for (const auto& c : j["contacts"])
          if (c["first_name"] != (mine ? "Mine" : "Zeds")) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace contacts_test
