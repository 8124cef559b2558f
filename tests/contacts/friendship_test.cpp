// Friendship rows written from the service's records: the decision table of
// status changes with its notifications and events, dates, duplicates of a
// pair, and the local trust and status writes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "contacts/contacts_env.h"
#include "framework/delay_runner.h"
#include "models/contacts/friendship_ops.h"
#include "models/jobs/ktl_notification.h"
#include "orm/db.h"
#include "orm/schema.h"

namespace contacts_test {
namespace {

using Json = nlohmann::json;

// Ann's id at the service, which the socket client and the notifications use. Friendship rows are
// looked up by her local id, me.Id, instead.
constexpr int64_t kOwner = 7;

// Keeps the order of arrival. An event without a type becomes an empty string, so it still shows
// up in a comparison.
std::vector<std::string> Types(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.value("type", ""));
  return out;
}

// EXPECT is used because ASSERT returns without a value and cannot stand in a function that
// returns one.
std::vector<models::Friendship> Rows(int64_t owner) {
  auto rows = models::GetAllFriendship({{"UserId", std::to_string(owner)}}, {}, {}, {}, 0, -1);
  EXPECT_FALSE(rows.err);
  return rows.value.rows;
}

// Sorted by ascending id, so that index 0 is the oldest notification.
std::vector<models::KtlNotification> Notes() {
  auto rows = models::GetAllKtlNotification({}, {}, {"Id"}, {"asc"}, 0, -1);
  EXPECT_FALSE(rows.err);
  return rows.value.rows;
}

// Both people exist before each test but are not related, so the first import for the pair has to
// create the friendship row.
class FriendshipTest : public ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    me = Person(kOwner, "Ann", "Lee", "ann@example.org");
    bob = Person(55, "Bob", "Stone", "bob@example.org");
  }
  models::KtlUser me, bob;
};

TEST_F(FriendshipTest, StatusChangesRaiseTheirNotificationsAndEvents) {
  struct Case {
    const char* name;
    std::string before;  // "" : no row
    std::string after;
    bool isNew;
    std::string content;  // the notification's text, "" for none
    std::string action;
    std::vector<std::string> events;  // after the 2 s runner is drained
  };
  const std::string accepted = "Bob Stone accepted your secure contact request.";
  const std::string wants = "Bob Stone wants to be your secure contact.";
  // A new row notifies only when it is a request. An accepted invitation notifies, but a request
  // accepted by the user does not. A status that differs only in case counts as unchanged for
  // events, yet the row takes the new spelling.
  const std::vector<Case> cases = {
      {"new request", "", "requested", true, wants, "/contacts/requests?order_by=first_name", {"NOTIFICATIONS"}},
      {"new friend", "", "friend", true, "", "", {}},
      {"new invited", "", "invited", true, "", "", {}},
      {"invitation accepted", "invited", "friend", false, accepted, "/contacts/secure?order_by=first_name",
       {"NOTIFICATIONS", "CONTACT_DELETED", "CONTACTS"}},
      {"request accepted here", "requested", "friend", false, "", "", {}},
      {"blocked friend", "friend", "blocked", false, "", "", {"CONTACT_DELETED", "CONTACTS"}},
      {"unchanged", "friend", "friend", false, "", "", {}},
      {"asks again", "blocked", "requested", false, wants, "/contacts/requests?order_by=first_name",
       {"NOTIFICATIONS", "CONTACT_DELETED", "CONTACTS"}},
      {"case differs", "Friend", "friend", false, "", "", {}},
  };
  WsClient client(kOwner);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Notifications must go too, not only friendships: one left from an earlier case would
    // suppress a later one for the same contact and status, as with the two cases that end in
    // requested. Exec returns an error, so false means success.
    ASSERT_FALSE(orm::Exec("DELETE FROM friendship"));
    ASSERT_FALSE(orm::Exec("DELETE FROM notifications"));
    if (!c.before.empty()) Link(me, bob, c.before);
    // Discards whatever earlier steps sent, so that the events read below come from this import.
    client.Drain();

    auto got = models::InsertOrUpdateFriendship(me, bob.Id, Record(55, c.after, "Bob", "Stone"));
    EXPECT_FALSE(got.Err);
    EXPECT_EQ(got.IsNew, c.isNew);
    // The delayed events exist only once the runner has been drained, so this must come before
    // reading the client.
    framework::DefaultDelayRunner().Drain();
    auto events = client.Drain();
    EXPECT_EQ(Types(events), c.events);

    auto rows = Rows(me.Id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].FriendshipStatus, c.after);
    EXPECT_EQ(rows[0].ServerFriendUserId, 55);

    auto notes = Notes();
    // The checks below index into the first notification and event, which do not exist for a
    // silent change.
    if (c.content.empty()) {
      EXPECT_TRUE(notes.empty());
      continue;
    }
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].Content, c.content);
    EXPECT_EQ(notes[0].Title, "Bob Stone");
    EXPECT_EQ(notes[0].Action, c.action);
    // Compared as text, so key order and spacing count. A request gives
    // {"event":"requested","ktlUserId":55}, with the contact's id at the service.
    EXPECT_EQ(notes[0].Params, R"({"event":")" + c.after + R"(","ktlUserId":55})");
    EXPECT_EQ(notes[0].KtlUserId, kOwner);
    EXPECT_EQ(notes[0].ResourceType, "KtlUser");
    EXPECT_EQ(notes[0].ResourceId, 55);
    EXPECT_EQ(notes[0].NotificationType, "contact");
    EXPECT_EQ(notes[0].Icon, "https://avatars.example/55/thumb.png");
    EXPECT_EQ(events[0]["data"]["notification"][0]["id"], notes[0].Id);
    EXPECT_EQ(events[0]["data"]["meta"], (Json{{"total", 1}, {"unread_count", 1}}));
    // Only changes to an existing row send these two. The deletion names the contact by local id,
    // unlike the 55 in the notification.
    if (c.events.size() > 1) {
      EXPECT_EQ(events[1]["data"], bob.Id);
      // The event lists the contact under the person's own status (empty
      // here), so only a friend is listed.
      EXPECT_EQ(events[2]["data"]["contacts"].size(), c.after == "friend" ? 1u : 0u);
    }
  }
}

TEST_F(FriendshipTest, AStatusAlreadyNotifiedIsNotNotifiedAgainWhateverTheNoteBecame) {
  WsClient client(kOwner);
  auto row = models::InsertOrUpdateFriendship(me, bob.Id, Record(55, "requested", "Bob", "Stone"));
  EXPECT_TRUE(row.IsNew);
  // The user hid the note; blocked, then asking again names the same event.
  auto note = Notes().at(0);
  note.Status = -1;
  ASSERT_FALSE(models::UpdateKtlNotificationById(note));
  (void)models::InsertOrUpdateFriendship(me, bob.Id, Record(55, "blocked", "Bob", "Stone"));
  // Clears the events of the first two imports, delayed ones included, so that only the third
  // import is judged.
  framework::DefaultDelayRunner().Drain();
  client.Drain();
  (void)models::InsertOrUpdateFriendship(me, bob.Id, Record(55, "requested", "Bob", "Stone"));
  framework::DefaultDelayRunner().Drain();
  // The table's blocked to requested case sends three events. Here none may come, so the earlier
  // notification silences the contact events as well.
  EXPECT_EQ(Types(client.Drain()), std::vector<std::string>{});
  EXPECT_EQ(Notes().size(), 1u);
  // The new status is stored even though nobody is told about it.
  EXPECT_EQ(Rows(me.Id).at(0).FriendshipStatus, "requested");
}

TEST_F(FriendshipTest, TheNotificationNamesTheContactByNameOrElseAddress) {
  struct Case {
    std::string first, last, email, title;
  };
  // The title joins first and last name with a space, which stays when one is empty: "Bob" and ""
  // give "Bob ". The address is used only when both names are empty.
  for (const auto& c : std::vector<Case>{{"", "", "bob@example.org", "bob@example.org"},
                                         {"Bob", "", "bob@example.org", "Bob "},
                                         {"", "Stone", "", " Stone"}}) {
    // All cases import the same status for Bob, so without clearing, the second would count as
    // already notified.
    ASSERT_FALSE(orm::Exec("DELETE FROM friendship"));
    ASSERT_FALSE(orm::Exec("DELETE FROM notifications"));
    (void)models::InsertOrUpdateFriendship(me, bob.Id, Record(55, "requested", c.first, c.last, c.email));
    auto notes = Notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].Title, c.title);
    EXPECT_EQ(notes[0].Content, c.title + " wants to be your secure contact.");
  }
}

TEST_F(FriendshipTest, DatesAreKeptWhenEmptyAndTheZeroTimeWhenUnreadable) {
  auto first = Record(55, "invited");
  first.InvitedAt = "2024-03-01T10:00:00Z";
  first.ExpiresAt = "2024-03-08T10:00:00.250+02:00";
  first.AcceptedAt = "2024-03-02T10:00:00Z";
  (void)models::InsertOrUpdateFriendship(me, bob.Id, first);
  auto row = Rows(me.Id).at(0);
  // Offsets are applied and fractions dropped: 10:00:00.250+02:00 on 8 March is 08:00:00 UTC,
  // stored as 1709884800.
  EXPECT_EQ(row.InvitedAt, 1709287200);
  EXPECT_EQ(row.FriendshipExpiresAt, 1709884800);
  EXPECT_EQ(row.AcceptedAt, 1709373600);

  auto second = Record(55, "invited");
  second.AcceptedAt = "";  // kept
  // Text that cannot be read is stored as a marker value rather than ignored like an empty one. A
  // space in place of the T is enough to make the next date unreadable.
  second.BlockedAt = "yesterday";
  second.RequestedAt = "2024-03-01 10:00:00";
  second.TrustLevel = "";
  (void)models::InsertOrUpdateFriendship(me, bob.Id, second);
  row = Rows(me.Id).at(0);
  EXPECT_EQ(row.AcceptedAt, 1709373600);
  EXPECT_EQ(row.InvitedAt, 1709287200);
  EXPECT_EQ(row.BlockedAt, models::kUnparsableServiceTime);
  EXPECT_EQ(row.RequestedAt, models::kUnparsableServiceTime);
}

TEST_F(FriendshipTest, OverlappingImportsOfOnePairLeaveOneRow) {
  WsClient client(kOwner);
  // Rounds of 8 imports let go at once, each round on a fresh pair.
  for (int round = 0; round < 40; ++round) {
    // A new person for each round makes all eight imports race to insert the same missing row.
    auto contact = Person(1000 + round, "C", std::to_string(round), "");
    std::mutex mu;
    std::condition_variable cv;
    // A starting gate: each thread reports itself ready and waits for go, and the main thread
    // opens the gate once all 8 are waiting. Both flags are read and written under the mutex, so
    // no wake-up is lost. One condition variable serves both directions, hence notify_all.
    int ready = 0;
    bool go = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        {
          std::unique_lock<std::mutex> lock(mu);
          ++ready;
          cv.notify_all();
          cv.wait(lock, [&] { return go; });
        }
        (void)models::InsertOrUpdateFriendship(me, contact.Id, Record(contact.KtlId, "requested", "C", "D"));
      });
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return ready == 8; });
      go = true;
      cv.notify_all();
    }
    // Joining here keeps the gate and the contact alive for as long as the threads refer to them.
    for (auto& t : threads) t.join();
  }
  auto rows = Rows(me.Id);
  // 320 imports leave 40 rows, and each pair also gives just one notification and one event, so
  // the losers of a race must not notify again.
  EXPECT_EQ(rows.size(), 40u);
  EXPECT_EQ(Notes().size(), 40u);
  EXPECT_EQ(Types(client.Drain()), std::vector<std::string>(40, "NOTIFICATIONS"));
}

TEST_F(FriendshipTest, SchemaSyncMergesDuplicatePairsOfAnOldDatabaseKeepingTheNewest) {
  // The unique index has to go first, or the repeated pair (1, 2) below could not be inserted.
  ASSERT_FALSE(orm::Exec("DROP INDEX friendship_user_id_friend_user_id_uniq"));
  ASSERT_FALSE(orm::Exec("INSERT INTO friendship (user_id, friend_user_id, friendship_status) VALUES "
                         "(1, 2, 'invited'), (1, 2, 'friend'), (1, 3, 'friend'), (4, 2, 'requested')"));
  ASSERT_FALSE(orm::SyncTable(models::ModelOf(orm::Tag<models::Friendship>{}).Def()));
  auto rows = orm::Query("SELECT user_id, friend_user_id, friendship_status FROM friendship ORDER BY user_id, "
                         "friend_user_id");
  ASSERT_FALSE(rows.err);
  // Four rows become three, since only (1, 2) was doubled. The query's order puts that pair first,
  // and it must carry friend, the status inserted later.
  ASSERT_EQ(rows.value.size(), 3u);
  EXPECT_EQ(orm::detail::ToText(rows.value[0][2]), "friend");
  // The key holds again.
  EXPECT_TRUE(orm::Exec("INSERT INTO friendship (user_id, friend_user_id) VALUES (1, 2)"));
}

TEST_F(FriendshipTest, TrustAndStatusWritesTouchOnlyTheirColumnOfAnExistingRow) {
  Link(me, bob, "friend", "partial");
  // The two writes follow each other on one row, so the second would show if it put the old
  // partial trust back.
  models::TrustContact(me, bob, "full");
  models::UpdateContactStatusDirectly(me, bob, "blocked");
  auto row = Rows(me.Id).at(0);
  EXPECT_EQ(row.TrustLevel, "full");
  EXPECT_EQ(row.FriendshipStatus, "blocked");
  // Without a row nothing is made.
  auto carl = Person(56, "Carl", "", "carl@example.org");
  models::TrustContact(me, carl, "full");
  models::UpdateContactStatusDirectly(me, carl, "blocked");
  // Still only Bob's row: neither write created a friendship for Carl.
  EXPECT_EQ(Rows(me.Id).size(), 1u);
}

}  // namespace
}  // namespace contacts_test
