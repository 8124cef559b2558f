// The import of contacts from the fake service: kinds and statuses, what a
// status shows, deletion of contacts no longer listed and when it is
// skipped, page counts, mutual friendships, single refreshes, overlapping
// imports and the program's wiring of the background steps.
#include <gtest/gtest.h>

#include <thread>

#include "contacts/contacts_env.h"
#include "framework/delay_runner.h"
#include "models/accounts/email_account.h"
#include "models/accounts/service_tokens.h"
#include "models/contacts/contact_import.h"
#include "models/contacts/friendship_ops.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/ktl_notification.h"
#include "orm/db.h"

namespace contacts_test {
namespace {

using background_test::Service;
using fake_service::Answer;
using Json = nlohmann::json;

// Events keep their arrival order, and one without a type gives an empty string, so it still
// counts when a test expects no events.
std::vector<std::string> Types(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.value("type", ""));
  return out;
}

// Ann is signed in at the start of each test, and as holds that signed-in user for direct import
// calls. Relate changes the service's side alone, Person and Link the local side alone, so a test
// controls what an import finds new, changed or gone.
class ContactImportTest : public ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    static int counter = 0;
    tag = "i" + std::to_string(++counter);
    meId = Service().AddUser(Mail("ann"), "pw", "Ann", "Lee");
    auto tokens = Service().IssueTokens(meId);
    background_test::SignIn(meId, tokens.AccessToken, tokens.RefreshToken);
    me = Person(meId, "Ann", "Lee", Mail("ann"));
    as = models::SignedInServiceUser();
  }

  std::string Mail(const std::string& name) const { return name + "." + tag + "@example.org"; }

  // A person at the service related to Ann with this status.
  int64_t Relate(const std::string& name, const std::string& status, const std::string& trust = "") {
    int64_t id = Service().AddUser(Mail(name), "pw", name, "Doe");
    Service().WithData([&](fake_service::ServiceData& d) {
      d.FindUser(meId)->Contacts[std::to_string(id)] = {{"status", status},
                                                         {"trust_level", trust},
                                                         {"requested_at", "2024-03-01T10:00:00Z"},
                                                         {"invited_at", "2024-03-01T10:00:00Z"}};
      // A friendship is entered on both sides, as the other person would see it; the other
      // statuses are kept on Ann's side alone.
      if (status == "friend")
        d.FindUser(id)->Contacts[std::to_string(meId)] = {{"status", "friend"}, {"trust_level", ""}};
    });
    return id;
  }

  std::map<int64_t, std::string> LocalStatuses() {
    std::map<int64_t, std::string> out;
    // friend_user_id holds the local row id, so the join is needed to key the result by the
    // service id that Relate returns.
    auto rows = orm::Query(
        "SELECT ktl_user.ktl_id, friendship.friendship_status FROM friendship JOIN ktl_user ON ktl_user.id = "
        "friendship.friend_user_id WHERE friendship.user_id = ?",
        {me.Id});
    EXPECT_FALSE(rows.err);
    // Two rows for one contact would collapse into one map entry, so this map cannot reveal
    // duplicates; the test of overlapping imports counts rows in SQL instead.
    for (const auto& r : rows.value) out[orm::detail::ToInt(r[0])] = orm::detail::ToText(r[1]);
    return out;
  }

  size_t ListingRequests() { return Service().RequestsTo("GET", "contacts/*").size(); }

  std::string tag;
  int64_t meId = 0;
  models::KtlUser me;
  std::shared_ptr<models::ServiceUser> as;
};

TEST_F(ContactImportTest, EveryKindIsMirroredWithWhatItsStatusShows) {
  // One person for each status. The service spells the last one not_invited and the local row
  // not-invited, so the import has to translate it.
  int64_t bob = Relate("bob", "friend", "full");
  int64_t dan = Relate("dan", "invited");
  int64_t eve = Relate("eve", "requested");
  int64_t fay = Relate("fay", "blocked");
  int64_t gus = Relate("gus", "not_invited");
  Service().WithData([&](fake_service::ServiceData& d) {
    // Bob's primary address is put second, so an import that just took the first entry would store
    // bob.alt and fail.
    d.FindUser(bob)->Emails = Json::array();
    d.FindUser(bob)->Emails.push_back({{"id", 1}, {"primary", false}, {"address", Mail("bob.alt")}, {"personal", ""}, {"email_servers", Json::array()}});
    d.FindUser(bob)->Emails.push_back({{"id", 2}, {"primary", true}, {"address", Mail("bob.main")}, {"personal", ""}, {"email_servers", Json::array()}});
    // Eve's record carries an address entry too, which gives the checks below something to catch:
    // her row keeps the address she was created with, and no email account is stored for her.
    d.FindUser(eve)->Emails.push_back({{"id", 3}, {"primary", true}, {"address", Mail("eve.main")}, {"personal", ""}, {"email_servers", Json::array()}});
  });
  WsClient client(meId);
  auto out = models::ImportAllContacts(*as, 1);
  EXPECT_EQ(out.Status, 200);
  EXPECT_TRUE(out.Complete);
  EXPECT_EQ(out.Records.size(), 5u);
  EXPECT_EQ(LocalStatuses(), (std::map<int64_t, std::string>{
                                 {bob, "friend"}, {dan, "invited"}, {eve, "requested"}, {fay, "blocked"}, {gus, "not-invited"}}));
  // A friend's primary entry of its addresses is its primary address, and
  // its addresses are stored; a request shows neither.
  auto bobRow = models::GetKtlUserByKtlId(bob).value;
  EXPECT_EQ(bobRow.PrimaryEmailAddress, Mail("bob.main"));
  auto bobAccounts = models::GetAllEmailAccount({{"EmailAccountKtlUserId", std::to_string(bob)}}, {}, {}, {}, 0, -1);
  EXPECT_EQ(bobAccounts.value.rows.size(), 2u);
  auto eveRow = models::GetKtlUserByKtlId(eve).value;
  EXPECT_EQ(eveRow.PrimaryEmailAddress, Mail("eve"));
  EXPECT_TRUE(models::GetAllEmailAccount({{"EmailAccountKtlUserId", std::to_string(eve)}}, {}, {}, {}, 0, -1)
                  .value.rows.empty());
  // Five listings, each ended by an empty page.
  EXPECT_EQ(ListingRequests(), 10u);
  // Delayed work is run to its end here, before the client's events are read; a late event would
  // otherwise be missed or be counted in the rerun.
  framework::DefaultDelayRunner().Drain();
  auto first = Types(client.Drain());
  EXPECT_EQ(std::count(first.begin(), first.end(), "NOTIFICATIONS"), 1);
  // Five contacts arrive and one notification is stored, for Eve's request; the friend and the
  // invited, blocked and not invited people add none.
  EXPECT_EQ(models::GetKtlNotificationCounts(meId).total, 1);

  // A rerun against the same service writes nothing new and tells nothing.
  out = models::ImportAllContacts(*as, 1);
  framework::DefaultDelayRunner().Drain();
  EXPECT_EQ(Types(client.Drain()), std::vector<std::string>{});
  EXPECT_EQ(LocalStatuses().size(), 5u);
  EXPECT_EQ(models::GetKtlNotificationCounts(meId).total, 1);
}

TEST_F(ContactImportTest, ContactsNoLongerListedGoOnlyAfterACompleteRun) {
  struct Case {
    const char* name;
    // Runs after the people are set up and just before the import, because the loop clears all
    // scripts at the start of each case.
    std::function<void()> script;
    std::map<std::string, std::string> expected;  // by name: the local status, "" when gone
    int status;
  };
  const std::vector<Case> cases = {
      {"complete run", [] {}, {{"old", ""}, {"bob", "friend"}, {"eve", "requested"}}, 200},
      {"a failed friends page keeps everyone and still imports the rest",
       [] { Service().Script("GET", "contacts/friends", Answer::Json(500, {{"error", "boom"}})); },
       {{"old", "friend"}, {"bob", ""}, {"eve", "requested"}}, 200},
      {"unreachable on the last kind writes nothing",
       [] { Service().Script("GET", "contacts/blocked", Answer::Empty(503)); },
       {{"old", "friend"}, {"bob", ""}, {"eve", ""}}, 503},
      {"a service that ignores the page is cut at the cap and deletes nothing",
       [] {
         // The same one-contact page answers each page request, so the listing never ends with an
         // empty page. The run then counts as incomplete, and Old stays although the service does
         // not list that contact.
         Service().Script("GET", "contacts/invited",
                          Answer::Json(200, Json::array({{{"id", 424242}, {"status", "invited"}, {"email", "x@example.org"}}}),
                                       0));
       },
       {{"old", "friend"}, {"bob", "friend"}, {"eve", "requested"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so each case first removes the friendships, scripts and
    // service relations the one before it left.
    ASSERT_FALSE(orm::Exec("DELETE FROM friendship"));
    Service().ClearScripts();
    Service().WithData([&](fake_service::ServiceData& d) { d.FindUser(meId)->Contacts = Json::object(); });
    std::map<std::string, int64_t> ids;
    // The index of the case gives each Old an id of its own, 900000 to 900003, as the row of an
    // earlier case may still be there.
    auto old = Person(900000 + static_cast<int64_t>(&c - &cases[0]), "Old", "Friend", "");
    Link(me, old, "friend");
    ids["old"] = old.KtlId;
    ids["bob"] = Relate("bob", "friend");
    ids["eve"] = Relate("eve", "requested");
    c.script();
    WsClient client(meId);
    auto out = models::ImportAllContacts(*as, 1);
    EXPECT_EQ(out.Status == 503 ? 503 : 200, c.status);
    auto local = LocalStatuses();
    for (const auto& [name, status] : c.expected) {
      auto it = local.find(ids[name]);
      EXPECT_EQ(it == local.end() ? "" : it->second, status) << name;
    }
    auto events = Types(client.Drain());
    EXPECT_EQ(std::count(events.begin(), events.end(), "CONTACT_DELETED"), c.expected.at("old").empty() ? 1 : 0);
    EXPECT_EQ(models::GetKtlUserByKtlId(ids["old"]).ok(), !c.expected.at("old").empty());
  }
}

TEST_F(ContactImportTest, AFullPageAsksForTheNextOne) {
  std::vector<int64_t> ids;
  // Twenty people fill a page of 20 exactly, so the import cannot know that the list has ended:
  // page 1 brings all 20 and page 2 comes back empty.
  for (int i = 0; i < 20; ++i) ids.push_back(Relate("p" + std::to_string(i), "invited"));
  Service().ClearRequests();
  auto out = models::ImportAllContactsByType(*as, "invited");
  EXPECT_EQ(out.Records.size(), 20u);
  auto asked = Service().RequestsTo("GET", "contacts/invited");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].QueryParam("page"), "2");
  EXPECT_EQ(asked[1].QueryParam("per_page"), "20");
  EXPECT_EQ(LocalStatuses().size(), 20u);
}

TEST_F(ContactImportTest, OneKindDeletesOnlyContactsOfItsStatus) {
  // Neither old contact is listed by the service. An import of requests alone may delete the old
  // request but not the friend, about whom its listing says nothing.
  auto oldFriend = Person(910001, "Old", "Friend", "");
  Link(me, oldFriend, "friend");
  auto oldRequest = Person(910002, "Old", "Request", "");
  Link(me, oldRequest, "requested");
  int64_t eve = Relate("eve", "requested");
  auto out = models::ImportAllContactsByType(*as, "requested");
  EXPECT_EQ(out.Status, 200);
  auto local = LocalStatuses();
  EXPECT_EQ(local.count(oldFriend.KtlId), 1u);
  EXPECT_EQ(local.count(oldRequest.KtlId), 0u);
  EXPECT_EQ(local.at(eve), "requested");
}

TEST_F(ContactImportTest, MutualFriendshipsAreWrittenForKnownPeopleOnly) {
  int64_t bob = Relate("bob", "friend");
  int64_t carl = Relate("carl", "friend");
  int64_t dan = Service().AddUser(Mail("dan"), "pw", "Dan", "");
  int64_t eli = Service().AddUser(Mail("eli"), "pw", "Eli", "");
  // The record is built by hand to control MutualContacts: carl will have a local row, while dan
  // and eli exist at the service only.
  ktl_api_sdk::models::GenericContact record;
  record.Id = bob;
  record.Status = "friend";
  record.Email = Mail("bob");
  for (int64_t id : {carl, dan, eli}) {
    ktl_api_sdk::models::KtlUser m;
    m.Id = id;
    record.MutualContacts.push_back(m);
  }
  (void)models::ImportAllContacts(*as, 1);  // bob and carl known locally
  // This runs after the import because a mutual friend must already be known locally; done
  // earlier, carl would be skipped like dan and eli.
  models::InsertOrUpdateGenericContacts(me, {record});
  auto bobRow = models::GetKtlUserByKtlId(bob).value;
  auto rows = models::GetAllFriendship({{"UserId", std::to_string(bobRow.Id)}}, {}, {}, {}, 0, -1).value.rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].FriendUserId, models::GetKtlUserByKtlId(carl).value.Id);
  EXPECT_EQ(rows[0].FriendshipStatus, "friend");
}

TEST_F(ContactImportTest, SingleRefreshAndItsFailures) {
  int64_t bob = Relate("bob", "friend");
  auto [err, status] = models::FetchSingleContact(*as, bob);
  EXPECT_FALSE(err);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(LocalStatuses().at(bob), "friend");

  Service().Script("GET", "contacts/777777", Answer::Json(404, {{"error", "not_found"}}));
  auto [missing, missingStatus] = models::FetchSingleContact(*as, 777777);
  EXPECT_EQ(missing.message(), "Contact fetch failed");
  EXPECT_EQ(missingStatus, 404);

  // A default ServiceUser stands for nobody signed in: the single refresh reports status 0 with
  // its error, while the full import turns the same state into 500.
  models::ServiceUser nobody;
  auto [noUser, noStatus] = models::FetchSingleContact(nobody, bob);
  EXPECT_EQ(noUser.message(), "Current user not found.");
  EXPECT_EQ(noStatus, 0);
  EXPECT_EQ(models::ImportAllContacts(nobody, 1).Status, 500);
}

TEST_F(ContactImportTest, OverlappingImportsLeaveOneRowPerContact) {
  std::vector<int64_t> ids;
  for (const char* n : {"bob", "carl"}) ids.push_back(Relate(n, "friend"));
  for (const char* n : {"eve", "fay"}) ids.push_back(Relate(n, "requested"));
  std::vector<std::thread> threads;
  // Threads 1 and 3 import every kind while 0 and 2 import requests, so eve and fay are handled by
  // all four threads and bob and carl by two.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      if (t % 2) (void)models::ImportAllContacts(*as, 1);
      else (void)models::ImportAllContactsByType(*as, "requested");
    });
  for (auto& t : threads) t.join();
  auto count = orm::Query("SELECT COUNT(*) FROM friendship WHERE user_id = ?", {me.Id});
  EXPECT_EQ(orm::detail::ToInt(count.value.at(0).at(0)), 4);
  // eve and fay give one notification each; imports that each notified for the same new request
  // would push the total above 2.
  EXPECT_EQ(models::GetKtlNotificationCounts(meId).total, 2);
}

TEST_F(ContactImportTest, TheBackgroundStepsImportForTheSignedInUser) {
  models::InstallContactOperations();
  int64_t eve = Relate("eve", "requested");
  auto ops = models::GetBackgroundOperations();
  // This step returns the status first and the error second, the reverse of
  // models::FetchSingleContact.
  auto [status, err] = ops.DeviceNotification.ImportAllContactsByType("requested");
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(err);
  EXPECT_EQ(LocalStatuses().at(eve), "requested");

  int64_t bob = Relate("bob", "friend");
  EXPECT_FALSE(ops.SingleContact.FetchSingleContact(bob));
  EXPECT_EQ(LocalStatuses().at(bob), "friend");
  // A refresh that fails is reported, so the notice that asked stays pending.
  Service().Script("GET", "contacts/*", Answer::Empty(500));
  EXPECT_TRUE(ops.SingleContact.FetchSingleContact(bob));
  // The wildcard script would also answer the import below with 500, so it is cleared first.
  Service().ClearScripts();

  int64_t dan = Relate("dan", "invited");
  EXPECT_FALSE(ops.Contacts.ImportAllContacts(1));
  EXPECT_EQ(LocalStatuses().at(dan), "invited");
}

}  // namespace
}  // namespace contacts_test
