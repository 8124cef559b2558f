// Device notifications against the fake service: the import and its sync
// point, the dispatcher, the contact and key steps, and the whole path
// through the channel workers.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "support/background/background_env.h"
#include "background/recording_ops.h"
#include "models/accounts/account_settings.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/channel_workers.h"
#include "models/jobs/channels.h"
#include "models/jobs/device_notification.h"
#include "models/accounts/installation.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "orm/crud.h"
#include "orm/db.h"
#include "support/kit/log_capture.h"
#include "support/kit/wait.h"

namespace background_test {
namespace {

using namespace std::chrono_literals;
using fake_service::Answer;
using Json = fake_service::Json;

// The fake's sync time of its logical notification clock n.
std::string SyncTime(int64_t n) {
  // The clock is read as seconds after midnight and split into hours, minutes and seconds, so n =
  // 3725 gives 01:02:05. Hours are not wrapped at 24, so the text is a real time of day only while
  // n is below 86400.
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-01-01T%02d:%02d:%02d+00:00", static_cast<int>(n / 3600),
                static_cast<int>(n / 60 % 60), static_cast<int>(n % 60));
  return buf;
}

// The sync time of the fake's newest notice so far (of any user).
std::string Now() {
  int64_t clock = 0;
  Service().WithData([&](fake_service::ServiceData& data) { clock = data.NotificationClock; });
  return SyncTime(clock);
}

// Fixture for one signed-in user whose service id links the user row, the settings row, the
// installation row and the device registered at the fake service. The import needs these together:
// the device id goes into its request path and the settings row holds its sync point. The tests
// then work on the device_notifications table through the helpers below.
class DeviceNotificationTest : public BackgroundTest {
 protected:
  void SetUp() override {
    BackgroundTest::SetUp();
    static int counter = 0;
    // The static counter lives as long as the process, so tests running one after another get
    // device1@, device2@ and so on, and no two of them share an account at the service.
    user = Service().AddUser("device" + std::to_string(++counter) + "@example.org", "pw", "Ann", "Lee");
    auto tokens = Service().IssueTokens(user);
    SignIn(user, tokens.AccessToken, tokens.RefreshToken);
    models::KtlUser u;
    u.KtlId = user;
    ASSERT_FALSE(models::AddKtlUser(u).err);
    // The member itself is filled and added, not a local copy, because SetSyncPoint later updates
    // this same row by its id.
    settings.KtlAccountId = user;
    settings.Theme = "dark";
    ASSERT_FALSE(models::AddAccountSettings(settings).err);
    models::Installation i;
    i.KtlUserId = user;
    i.DeviceId = kDevice;
    ASSERT_FALSE(models::AddInstallation(i).err);
    // The service answers notices only for a device it registered.
    Service().AddInstallation(kDevice, user);
  }

  // Writes the one named column, so other settings changed meanwhile in the table survive even
  // though the member still holds the old values. A failed assertion here ends this helper but not
  // the test that called it.
  void SetSyncPoint(const std::string& value) {
    settings.LastNotificationSyncTime = value;
    ASSERT_FALSE(models::UpdateAccountSettingsColumnsById(settings, {"LastNotificationSyncTime"}));
  }
  models::AccountSettings StoredSettings() { return models::GetAccountSettingsByKtlUserId(user).value; }
  // No filter is given, so rows of other owners, or of none, are returned as well. Tests that
  // expect an exact count therefore start with an empty table or clear it first.
  std::vector<models::DeviceNotification> Rows() {
    auto rows = models::GetAllDeviceNotification({}, {}, {}, {}, 0, -1);
    EXPECT_FALSE(rows.err);
    return rows.value.rows;
  }
  // An owner of 0 means the fixture's user, so this helper cannot make a row that belongs to
  // nobody. Server ids count up from 5001, which keeps them unique within a test and apart from
  // the 9xx ids given to the notices.
  int64_t PutRow(const std::string& channel, const std::string& data, int64_t status = 0, int64_t owner = 0) {
    models::DeviceNotification row;
    row.KtlUserId = owner ? owner : user;
    row.ServerId = ++serverIds;
    row.Channel = channel;
    row.Data = data;
    row.Status = status;
    auto id = models::AddDeviceNotification(row);
    EXPECT_FALSE(id.err);
    return id.value;
  }
  // Reads the row from the table again, so the tests see what a step has stored and not the struct
  // that was inserted.
  int64_t StatusOf(int64_t id) { return models::GetDeviceNotificationById(id).value.Status; }

  // The slash and the plus sign are there to test the escaping: the request path must contain
  // dev%2Fice%2B1. An unescaped slash would split the id into two path segments.
  static constexpr const char* kDevice = "dev/ice+1";
  int64_t user = 0;
  int64_t serverIds = 5000;
  models::AccountSettings settings;
};

// Builds a notice as the service sends it, with data as a nested object, whereas a row keeps data
// as text. The receiver is fixed at 12 whoever is signed in, so the import test can tell
// ReceiverId, copied from the notice, from KtlUserId, which is the signed-in user.
Json Notice(int64_t id, const std::string& channel, const std::string& type, int64_t friendId) {
  return Json{{"id", id},          {"sender_id", 11},       {"receiver_id", 12},
              {"channel", channel}, {"alert", "Bob asks"},  {"priority", "high"},
              {"data", Json{{"type", type}, {"name", "Bob"}, {"friend_id", friendId}}}};
}

TEST_F(DeviceNotificationTest, TheImportStoresNewNoticesAndAdvancesTheSyncPointOnlyWhenAllAreStored) {
  struct Case {
    std::string name;
    std::function<void()> arrange;  // scripts the fake or the table
    bool expectRequest;
    std::vector<int64_t> storedServerIds;
    std::string* syncPointAfter;   // null: the sync point before
    std::string logLine;
  };
  // Cases assign this while the loop runs, long after the table was built. They therefore hold its
  // address; a copy taken in the table would still be the empty string.
  std::string newest;
  const std::vector<Case> cases = {
      {"200 with two notices", [&] {
         Service().AddNotification(user, Notice(901, "invited", "invited", 55));
         Service().AddNotification(user, Notice(902, "keys", "public_key_update", 0));
         // Read after both notices were added, since the expected point is that of the later one.
         newest = Now();
       }, true, {901, 902}, &newest, "success 200"},
      {"304: nothing newer", [&] { SetSyncPoint(Now()); }, true, {}, nullptr, "success 304"},
      {"500", [] { Service().Script("GET", "notifications/*", Answer::Json(500, {{"error", "boom"}})); }, true, {}, nullptr,
       "failed. code: 500"},
      {"200 with an empty last_sync_time keeps the point", [] {
         // The notice is stored although the answer names no new time. The old point has to stay:
         // with an empty one the next import would send no request at all, as the last case shows.
         Service().Script("GET", "notifications/*",
                          Answer::Json(200, {{"last_sync_time", ""}, {"notifications", Json::array({Notice(903, "accepted", "accepted", 9)})}}));
       }, true, {903}, nullptr, "device_notification_id"},
      {"an insert that fails keeps the point", [] {
         // The trigger refuses one server id, so of two notices in the same answer 905 is stored
         // and 906 fails. Keeping the old point lets a later import ask for 906 again; 905 would
         // then come a second time and be skipped as already stored.
         ASSERT_FALSE(orm::Exec("CREATE TRIGGER refuse_906 BEFORE INSERT ON device_notifications "
                                "WHEN NEW.server_id = 906 BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
         Service().Script("GET", "notifications/*",
                          Answer::Json(200, {{"last_sync_time", "2026-02-02T00:00:00+00:00"},
                                             {"notifications", Json::array({Notice(905, "keys", "x", 0),
                                                                            Notice(906, "keys", "x", 0)})}}));
       }, true, {905}, nullptr, "device_notification insert error disk full"},
      {"a notice stored before is skipped, even with new content", [&] {
         // This row shares only the server id with the incoming notice, so a match must rest on
         // that id. Skipping a known notice is no failure, and the sync point still moves on to
         // the answer's time.
         models::DeviceNotification old;
         old.ServerId = 907;
         old.Channel = "old";
         ASSERT_FALSE(models::AddDeviceNotification(old).err);
         Service().Script("GET", "notifications/*",
                          Answer::Json(200, {{"last_sync_time", "2026-03-03T00:00:00+00:00"},
                                             {"notifications", Json::array({Notice(907, "keys", "x", 0)})}}));
         newest = "2026-03-03T00:00:00+00:00";
       }, true, {907}, &newest, ""},
      {"no sync point yet: no request", [&] { SetSyncPoint(""); }, false, {}, nullptr, ""},
  };
  // Midnight, 2026-01-01T00:00:00+00:00, is a point that is set, so a request is made, and that is
  // no later than any notice the fake holds.
  const std::string before = SyncTime(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows, trigger, scripts and recorded requests of the previous case are removed and the point
    // is put back before arrange runs. Otherwise the check for exactly one request, or for the
    // stored ids, would count leftovers.
    ASSERT_FALSE(orm::Exec("DELETE FROM device_notifications"));
    (void)orm::Exec("DROP TRIGGER IF EXISTS refuse_906");
    Service().ClearScripts();
    Service().ClearRequests();
    SetSyncPoint(before);
    c.arrange();
    // Read after arrange, because two cases set another point there. This value is both what the
    // request must carry and what must remain when the case names no new point.
    const std::string pointBefore = StoredSettings().LastNotificationSyncTime;
    kestrelle_test::LogCapture logs;
    models::ImportAllNotifications();

    auto requests = Service().RequestsTo("GET", "notifications/*");
    ASSERT_EQ(requests.size(), c.expectRequest ? 1u : 0u);
    if (c.expectRequest) {
      EXPECT_EQ(requests[0].Path, "notifications/dev%2Fice%2B1");
      // The fallback "?" makes a missing parameter differ from an empty one, which a plain empty
      // default would hide.
      EXPECT_EQ(requests[0].QueryParam("last_sync_time").value_or("?"), pointBefore);
    }
    std::vector<int64_t> stored;
    for (const auto& row : Rows()) {
      // The row planted by the duplicate case has no owner, so it would fail the owner check
      // below. It is examined separately after the loop.
      if (row.Channel == "old") continue;
      stored.push_back(row.ServerId);
      EXPECT_EQ(row.Status, 0);
      EXPECT_EQ(row.KtlUserId, user);
    }
    // The loop left out the only row, so its id is taken directly. One row whose channel is still
    // "old" shows that notice 907 neither added a second row nor overwrote the first.
    if (c.name == "a notice stored before is skipped, even with new content") {
      stored = {Rows()[0].ServerId};
      EXPECT_EQ(Rows().size(), 1u);
      EXPECT_EQ(Rows()[0].Channel, "old");
    }
    EXPECT_EQ(stored, c.storedServerIds);
    EXPECT_EQ(StoredSettings().LastNotificationSyncTime, c.syncPointAfter ? *c.syncPointAfter : pointBefore);
    // An empty logLine means that the case expects nothing particular of the log, not that the log
    // must be empty.
    if (!c.logLine.empty()) {
      EXPECT_TRUE(logs.Contains(c.logLine)) << logs.Log();
    }
  }
  (void)orm::Exec("DROP TRIGGER IF EXISTS refuse_906");
  // The stored notice keeps the service's fields and its data in compact form.
  ASSERT_FALSE(orm::Exec("DELETE FROM device_notifications"));
  Service().ClearScripts();
  // Moving the point to the newest notice before adding 910 keeps the earlier notices 901 and 902
  // out of the answer, so exactly one row is expected.
  SetSyncPoint(Now());
  Service().AddNotification(user, Notice(910, "invited", "invited", 55));
  models::ImportAllNotifications();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // The text has no spaces and keeps the key order in which Notice wrote them. A JSON object
  // sorted by key would begin with friend_id instead.
  EXPECT_EQ(rows[0].Data, R"({"type":"invited","name":"Bob","friend_id":55})");
  EXPECT_EQ(rows[0].Channel, "invited");
  EXPECT_EQ(rows[0].Alert, "Bob asks");
  EXPECT_EQ(rows[0].Priority, "high");
  EXPECT_EQ(rows[0].SenderId, 11);
  EXPECT_EQ(rows[0].ReceiverId, 12);
}

// Covers a lost update: the import uses settings from before its request, and saving them whole
// after the answer would turn Theme back to "dark". The test changes two other columns during the
// wait and expects both changes and the new sync point to be there at the end.
TEST_F(DeviceNotificationTest, TheImportWritesOnlyTheSyncPointOfTheSettingsRow) {
  SetSyncPoint(SyncTime(0));
  Service().AddNotification(user, Notice(920, "keys", "x", 0));
  Answer slow = Answer::Json(200, {{"last_sync_time", "2026-04-04T00:00:00+00:00"}, {"notifications", Json::array()}});
  // This half second is the window in which the test has to notice the request and write the
  // changed preference, before the import gets its answer and stores the point.
  slow.Delay = 500ms;
  Service().Script("GET", "notifications/*", slow);
  std::thread import([] { models::ImportAllNotifications(); });
  bool asked = false;
  for (int i = 0; i < 500 && !asked; ++i) {
    asked = !Service().RequestsTo("GET", "notifications/*").empty();
    if (!asked) std::this_thread::sleep_for(10ms);
  }
  // The user changes a preference while the answer is on its way.
  auto changed = StoredSettings();
  changed.Theme = "light";
  changed.CheckForNewEmailInterval = 9;
  // Naming the two columns keeps the test's own write away from the sync point, so the new point
  // found afterwards can only come from the import.
  ASSERT_FALSE(models::UpdateAccountSettingsColumnsById(changed, {"Theme", "CheckForNewEmailInterval"}));
  import.join();
  // Checked after the join, since a fatal assertion leaves the test at once and destroying a
  // thread that is still joinable terminates the program.
  ASSERT_TRUE(asked) << "the import did not ask the service for notices within 5 s";
  auto after = StoredSettings();
  EXPECT_EQ(after.LastNotificationSyncTime, "2026-04-04T00:00:00+00:00");
  EXPECT_EQ(after.Theme, "light");
  EXPECT_EQ(after.CheckForNewEmailInterval, 9);
}

// The import's call renews the service pair while a request of another user
// makes that user's record current: the renewed pair belongs to the row the
// call used, never to the record that is current when the answer comes.
TEST_F(DeviceNotificationTest, ARenewedPairGoesIntoTheRowTheImportUsed) {
  SetSyncPoint(SyncTime(0));
  auto used = models::CurrentAccessToken();
  ASSERT_TRUE(used);
  const std::string spent = used->ServerToken;
  // The record still looks usable on this side, but the service refuses its token. The import's
  // first request gets the 401, the pair is renewed, and the request is sent again with the new
  // token.
  Service().ExpireAccessToken(spent);
  Answer slow = Answer::Json(200, {{"last_sync_time", "2026-05-05T00:00:00+00:00"}, {"notifications", Json::array()}});
  slow.Delay = 500ms;
  slow.OnlyAuthorized = true;  // the spent token gets the real 401, the renewed one this
  Service().Script("GET", "notifications/*", slow);
  const int64_t other = Service().AddUser("device-other@example.org", "pw", "Otto", "Berg");
  auto otherTokens = Service().IssueTokens(other);
  // The returned value is the token a client of the local server presents. It differs from the
  // service pair stored in the same row, and is used below as the bearer token that makes the
  // other user current.
  const std::string otherClient = AddLocalToken(other, otherTokens.AccessToken, otherTokens.RefreshToken);

  std::thread import([] { models::ImportAllNotifications(); });
  bool renewedAsked = false;
  for (int i = 0; i < 6000 && !renewedAsked; ++i) {
    // The first request is the refused one, so a second means that the renewal is done and the
    // delayed answer is pending. The loop allows 6000 waits of 10 ms, about a minute.
    renewedAsked = Service().RequestsTo("GET", "notifications/*").size() >= 2;
    if (!renewedAsked) std::this_thread::sleep_for(10ms);
  }
  // The other user's request arrives while the answer is on its way.
  auto otherRecord = models::AuthenticateOauthAccessToken("Bearer " + otherClient);
  import.join();
  ASSERT_TRUE(renewedAsked) << "the import did not ask again with a renewed pair within a minute";
  ASSERT_TRUE(otherRecord);

  // Looks the row up by owner, not through the current record, because the two differ by now. The
  // stored row has to be opened before its service tokens can be compared.
  auto opened = [](int64_t owner) {
    auto row = models::GetOauthAccessTokenByKtlUserId(owner);
    EXPECT_FALSE(row.err);
    return models::OpenStoredOauthAccessToken(row.value).value;
  };
  auto mine = opened(user);
  EXPECT_NE(mine.ServerToken, spent) << "the row the import used keeps the spent pair";
  // Being different from the spent token is not enough: both halves of the pair must be ones the
  // service accepts, or the user's next call or renewal would fail.
  EXPECT_TRUE(Service().AccessTokenValid(mine.ServerToken));
  EXPECT_TRUE(Service().RefreshTokenValid(mine.ServerRefreshToken));
  EXPECT_EQ(opened(other).ServerToken, otherTokens.AccessToken) << "the other user's row took the pair";
  auto current = models::CurrentAccessToken();
  ASSERT_TRUE(current);
  // Authenticating the other user's request made that record current, and the import's late answer
  // must change neither its owner nor its tokens.
  EXPECT_EQ(current->ResourceOwnerId, other);
  EXPECT_EQ(current->ServerToken, otherTokens.AccessToken) << "the other user's current record took the pair";
}

TEST_F(DeviceNotificationTest, TheSyncPointIsSetOnceFromAnAnswerWhoseNoticesAreDropped) {
  // This notice exists before any sync point does. The first successful initialization sets the
  // point at its time, so it never becomes a row, even after the later import.
  Service().AddNotification(user, Notice(930, "invited", "invited", 5));
  SetSyncPoint("");
  Service().Script("GET", "notifications/*", Answer::Json(503, {{"error", "down"}}));
  models::InitializeLastNotificationSyncTime();
  // A failed request leaves the point empty, which is what lets the next call try again. Had a
  // value been stored here, initialization would count as done.
  EXPECT_EQ(StoredSettings().LastNotificationSyncTime, "");
  Service().ClearScripts();
  models::InitializeLastNotificationSyncTime();
  EXPECT_EQ(StoredSettings().LastNotificationSyncTime, Now());
  EXPECT_TRUE(Rows().empty());
  auto requests = Service().RequestsTo("GET", "notifications/*");
  ASSERT_EQ(requests.size(), 2u);
  // The second request is the successful one. It carries the parameter with an empty value, which
  // the "?" fallback distinguishes from leaving it out.
  EXPECT_EQ(requests[1].QueryParam("last_sync_time").value_or("?"), "");
  // Set already: no request.
  models::InitializeLastNotificationSyncTime();
  EXPECT_EQ(Service().RequestsTo("GET", "notifications/*").size(), 2u);
  // Later notices become rows.
  Service().AddNotification(user, Notice(931, "keys", "x", 0));
  models::ImportAllNotifications();
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0].ServerId, 931);
}

TEST_F(DeviceNotificationTest, NobodySignedInMeansNothingIsFetchedOrDispatched) {
  SetSyncPoint(SyncTime(0));
  // The row is pending and of a type the dispatcher would route, so the empty channel at the end
  // is due to the missing user and not to the row.
  PutRow("keys", R"({"type":"private_key_update","name":"","friend_id":0})");
  models::ClearCurrentAccessToken();
  // Both the record in memory and the stored tokens are removed, so neither can supply a signed-in
  // user.
  ASSERT_FALSE(orm::Exec("DELETE FROM oauth_access_tokens"));
  models::ImportAllNotifications();
  models::InitializeLastNotificationSyncTime();
  models::ProcessPendingNotifications();
  EXPECT_TRUE(Service().RequestsTo("GET", "notifications/*").empty());
  EXPECT_FALSE(models::PublishPendingNotificationProcess().TryReceive());
}

TEST_F(DeviceNotificationTest, TheDispatcherRoutesPendingRowsByChannelAndType) {
  struct Case {
    std::string channel;
    std::string data;
    int64_t status;
    int64_t owner;
    std::string routed;  // "process", "contact <friend>", or "" for none
  };
  // The two key update types go to "process" whatever the known channel is, and contact types go
  // to the contact channel, even with friend_id 0. Nothing is sent for an unknown channel, for
  // data that is not JSON, for a type that is not a string, for a row already at status 1, or for
  // a row of another owner.
  const std::vector<Case> cases = {
      {"keys", R"({"type":"public_key_update","name":"","friend_id":0})", 0, 0, "process"},
      {"invited", R"({"type":"private_key_update","name":"","friend_id":0})", 0, 0, "process"},
      {"keys", R"({"type":"invited","name":"Bob","friend_id":55})", 0, 0, "contact 55"},
      {"accepted", R"({"type":"accepted","name":"Bob","friend_id":9})", 0, 0, "contact 9"},
      {"invited", R"({"type":"invited","name":"Bob","friend_id":0})", 0, 0, "contact 0"},
      {"broadcast", R"({"type":"invited","name":"Bob","friend_id":9})", 0, 0, ""},
      {"keys", "not json", 0, 0, ""},
      {"keys", R"({"type":5})", 0, 0, ""},
      {"keys", R"({"type":"public_key_update","name":"","friend_id":0})", 1, 0, ""},
      {"keys", R"({"type":"public_key_update","name":"","friend_id":0})", 0, 999999, ""},
  };
  kestrelle_test::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel + " " + c.data);
    ASSERT_FALSE(orm::Exec("DELETE FROM device_notifications"));
    int64_t id = PutRow(c.channel, c.data, c.status, c.owner);
    models::ProcessPendingNotifications();
    // No worker is started in this test, so whatever was sent is still waiting here. Both channels
    // are emptied in each round; a leftover would be taken for the next case's result.
    auto process = models::PublishPendingNotificationProcess().TryReceive();
    auto contact = models::PublishSingleContactRequest().TryReceive();
    std::string routed;
    if (process) {
      routed = "process";
      EXPECT_EQ(process->UserId, user);
      EXPECT_EQ(process->DeviceNotificationId, id);
    }
    if (contact) {
      // Appending, not assigning, exposes a row sent both ways: it would read "processcontact 55"
      // and match no expected value.
      routed += "contact " + std::to_string(contact->ContactId);
      EXPECT_EQ(contact->DeviceNotificationId, id);
    }
    EXPECT_EQ(routed, c.routed);
    EXPECT_EQ(StatusOf(id), c.status) << "the dispatcher changes no row";
  }
  EXPECT_TRUE(logs.Contains(R"("channel":"broadcast")"));
}

TEST_F(DeviceNotificationTest, TheContactStepMarksARowProcessedOnlyWhenItsActionSucceeded) {
  struct Case {
    std::string data;
    std::string fails;  // the operation that fails, if any
    std::vector<std::string> calls;
    int64_t status;
  };
  // A failed action leaves status 0, so the row stays pending and can be dispatched again. A type
  // this step has no action for, and data it cannot parse, still end at status 1, because no
  // repeat would change their outcome.
  const std::vector<Case> cases = {
      {R"({"type":"invited","name":"Bob","friend_id":55})", "", {"ImportAllContactsByType requested"}, 1},
      {R"({"type":"invited","name":"Bob","friend_id":55})", "ImportAllContactsByType", {"ImportAllContactsByType requested"}, 0},
      {R"({"type":"accepted","name":"Bob","friend_id":55})", "", {"FetchSingleContact 55"}, 1},
      {R"({"type":"accepted","name":"Bob","friend_id":55})", "FetchSingleContact", {"FetchSingleContact 55"}, 0},
      {R"({"type":"public_key_update","name":"","friend_id":55})", "", {}, 1},
      {"not json", "", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data + " " + c.fails);
    calls.Clear();
    // Reinstalling the whole set undoes a failing operation put in by an earlier case, so it has
    // to come before the overrides below.
    InstallRecordingOperations(calls);
    if (c.fails == "ImportAllContactsByType")
      models::UpdateBackgroundOperations([&](models::BackgroundOperations& ops) {
        ops.DeviceNotification.ImportAllContactsByType = [&](const std::string& s) {
          // The call is recorded before the error is returned, so the expected calls are the same
          // for success and failure and only the status tells them apart.
          calls.Add("ImportAllContactsByType " + s);
          return std::pair<int, ktl::Error>{500, ktl::Error("Current user not found.")};
        };
      });
    if (c.fails == "FetchSingleContact")
      models::UpdateBackgroundOperations([&](models::BackgroundOperations& ops) {
        ops.SingleContact.FetchSingleContact = [&](int64_t id) {
          calls.Add("FetchSingleContact " + std::to_string(id));
          return ktl::Error("Contact fetch failed");
        };
      });
    int64_t id = PutRow("invited", c.data);
    models::ProcessContactDeviceNotification(id, 55);
    EXPECT_EQ(calls.Calls(), c.calls);
    EXPECT_EQ(StatusOf(id), c.status);
  }
  // Not built yet: the row stays pending.
  models::SetBackgroundOperations({});
  int64_t id = PutRow("accepted", R"({"type":"accepted","name":"Bob","friend_id":55})");
  models::ProcessContactDeviceNotification(id, 55);
  EXPECT_EQ(StatusOf(id), 0);
  models::ProcessContactDeviceNotification(424242, 55);  // no such row: nothing happens
}

TEST_F(DeviceNotificationTest, TheKeyStepSyncsKeysOrAsksForANewerPrivateKey) {
  // The service holds a key for this user, so a successful fetch has something to hand to
  // SyncPGPKeys.
  Service().WithData([&](fake_service::ServiceData& data) {
    data.FindUser(user)->Keys.push_back(Json{{"id", 77}, {"active", true}, {"key_type", "public"},
                                             {"purpose", "email"}, {"key_id", "ABCD"}, {"content", "armored"}});
  });
  struct Case {
    std::string channel;
    std::string data;
    std::string script;  // "500": the key fetch fails
    std::string notBuilt;
    std::vector<std::string> calls;
    int64_t status;
  };
  // This step acts only on rows of the "keys" channel: the first case has a key update type in
  // "invited" and is closed without a call. An operation that is not built does not hold a row
  // back, but a failed fetch does. Data that cannot be parsed stays pending here, while the
  // contact step closes such a row.
  const std::vector<Case> cases = {
      {"invited", R"({"type":"public_key_update","name":"","friend_id":0})", "", "", {}, 1},
      {"keys", R"({"type":"public_key_update","name":"","friend_id":0})", "", "", {"SyncPGPKeys " + std::to_string(user) + " 1"}, 1},
      {"keys", R"({"type":"public_key_update","name":"","friend_id":0})", "500", "", {}, 0},
      // The person row's own key sync (it skips what it cannot use).
      {"keys", R"({"type":"public_key_update","name":"","friend_id":0})", "", "SyncPGPKeys", {}, 1},
      {"keys", R"({"type":"private_key_update","name":"","friend_id":0})", "", "", {"NotifyNewPrivateKey " + std::to_string(user)}, 1},
      // The keys package's own check (its answer is not the step's concern).
      {"keys", R"({"type":"private_key_update","name":"","friend_id":0})", "", "NotifyNewPrivateKey", {}, 1},
      {"keys", R"({"type":"invited","name":"","friend_id":0})", "", "", {}, 1},
      {"keys", "{broken", "", "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel + " " + c.data + " " + c.script + " " + c.notBuilt);
    calls.Clear();
    InstallRecordingOperations(calls);
    if (c.notBuilt == "SyncPGPKeys")
      models::UpdateBackgroundOperations([](auto& ops) { ops.DeviceNotification.SyncPGPKeys = nullptr; });
    if (c.notBuilt == "NotifyNewPrivateKey")
      models::UpdateBackgroundOperations([](auto& ops) { ops.PrivateKeyCheck.NotifyNewPrivateKey = nullptr; });
    Service().ClearScripts();
    if (c.script == "500") Service().Script("GET", "keys", Answer::Json(500, {{"error", "boom"}}));
    int64_t id = PutRow(c.channel, c.data);
    kestrelle_test::LogCapture logs;
    models::ProcessPendingDeviceNotification(user, id);
    EXPECT_EQ(calls.Calls(), c.calls);
    EXPECT_EQ(StatusOf(id), c.status);
    if (c.script == "500") {
      EXPECT_TRUE(logs.Contains("API call GET keys/ failed. code: 500"));
    }

  }
  // The key fetch asked for the e-mail keys.
  auto fetches = Service().RequestsTo("GET", "keys");
  ASSERT_FALSE(fetches.empty());
  EXPECT_EQ(fetches.back().JsonBody().value("purpose", ""), "email");
  // A user that is not stored: the row stays pending.
  int64_t id = PutRow("invited", R"({"type":"x"})");
  models::ProcessPendingDeviceNotification(user + 1000, id);
  EXPECT_EQ(StatusOf(id), 0);
}

// A request queued for one user may be taken after another user signed in
// (the steps act with the signed-in user's service tokens), and a row id may
// name another user's row: such a row is left pending, nothing is applied.
TEST_F(DeviceNotificationTest, ARowIsAppliedOnlyForItsOwnerWhileTheOwnerIsSignedIn) {
  static int counter = 0;
  const int64_t other = Service().AddUser("other" + std::to_string(++counter) + "@example.org", "pw", "Oz", "Ray");
  const auto otherTokens = Service().IssueTokens(other);
  // The other user is stored locally too. Without this row, a request naming that user could be
  // dropped as unknown and would not test the check of the owner.
  models::KtlUser o;
  o.KtlId = other;
  ASSERT_FALSE(models::AddKtlUser(o).err);
  // Both users have a key at the service, so a fetch with either one's tokens would lead to a
  // SyncPGPKeys call. An empty call list then means the step was held back, not that it found no
  // keys.
  Service().WithData([&](fake_service::ServiceData& data) {
    data.FindUser(other)->Keys.push_back(Json{{"id", 78}, {"active", true}, {"key_type", "public"},
                                              {"purpose", "email"}, {"key_id", "EF01"}, {"content", "other's"}});
    data.FindUser(user)->Keys.push_back(Json{{"id", 79}, {"active", true}, {"key_type", "public"},
                                             {"purpose", "email"}, {"key_id", "ABCD"}, {"content", "own"}});
  });
  const auto ownTokens = Service().IssueTokens(user);
  struct Case {
    std::string step;  // "key" or "contact"
    std::string channel;
    std::string data;
    int64_t rowOwner;
    int64_t signedIn;
    int64_t requestUser;  // the key step's user id
    std::vector<std::string> calls;
  };
  const std::string keys = R"({"type":"public_key_update","name":"","friend_id":0})";
  const std::string privateKey = R"({"type":"private_key_update","name":"","friend_id":0})";
  const std::string invited = R"({"type":"invited","name":"Bob","friend_id":55})";
  const std::string accepted = R"({"type":"accepted","name":"Bob","friend_id":55})";
  const std::vector<Case> cases = {
      // Queued for the user, taken while the other one is signed in.
      {"key", "keys", keys, user, other, user, {}},
      {"key", "keys", privateKey, user, other, user, {}},
      {"contact", "invited", invited, user, other, 0, {}},
      {"contact", "accepted", accepted, user, other, 0, {}},
      // The signed-in user's request naming the other user's row.
      {"key", "keys", keys, other, user, user, {}},
      {"key", "keys", privateKey, other, user, user, {}},
      // A request naming another user for the signed-in user's row.
      {"key", "keys", keys, user, user, other, {}},
      // The owner signed in: applied.
      {"key", "keys", keys, user, user, user, {"SyncPGPKeys " + std::to_string(user) + " 1"}},
      {"contact", "accepted", accepted, user, user, 0, {"FetchSingleContact 55"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step + " " + c.data + " row of " + std::to_string(c.rowOwner) + ", signed in " +
                 std::to_string(c.signedIn));
    calls.Clear();
    InstallRecordingOperations(calls);
    // The current record is set directly, with tokens that belong to the chosen user, so the
    // service would answer any request as that user. This lets a case pair any signed-in user with
    // any row owner.
    models::OauthAccessToken current;
    current.ResourceOwnerId = c.signedIn;
    current.ServerToken = c.signedIn == user ? ownTokens.AccessToken : otherTokens.AccessToken;
    current.ServerRefreshToken = c.signedIn == user ? ownTokens.RefreshToken : otherTokens.RefreshToken;
    models::SetCurrentAccessToken(current);
    int64_t id = PutRow(c.channel, c.data, 0, c.rowOwner);
    if (c.step == "key") models::ProcessPendingDeviceNotification(c.requestUser, id);
    else models::ProcessContactDeviceNotification(id, 55);
    EXPECT_EQ(calls.Calls(), c.calls);
    // In this table an empty call list always goes with a row left pending, so the expected status
    // follows from it. That does not hold for the key step in general, which can close a row
    // without a call.
    EXPECT_EQ(StatusOf(id), c.calls.empty() ? 0 : 1);
  }
}

// More pending rows than a channel holds: the dispatcher waits for room
// while the single-contact worker pauses after each request. A stop closes
// the channels and must end that wait, not leave the dispatcher sending into
// the fresh channels nobody takes from.
TEST_F(DeviceNotificationTest, AStopEndsADispatchWaitingForRoomInAFullChannel) {
  InstallRecordingOperations(calls);
  for (int i = 0; i < 250; ++i) PutRow("invited", R"({"type":"invited","name":"Bob","friend_id":0})");
  models::InitializeEmailAndContactPolling();
  // This reference is to the channel in use before the stop. The stop puts fresh channels in
  // place, so the last check has to ask for the channel again.
  auto& contacts = models::PublishSingleContactRequest();
  models::PublishPnedingNotificationsRequest().Send({user});
  bool full = false;
  for (int i = 0; i < 1000 && !full; ++i) {
    full = contacts.Size() == contacts.Capacity();
    if (!full) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(full) << "the dispatcher did not fill the single-contact channel";
  // The detached thread and the shared promise let the test fail when the stop hangs; joining
  // would hang the test with it. The thread's own copy keeps the promise alive after the test has
  // returned.
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  std::thread([stopped] {
    models::StopEmailAndContactPolling();
    stopped->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(kestrelle_test::Scaled(10s)), std::future_status::ready) << "the stop still waits for the dispatcher";
  // Nobody takes from the fresh channel, so even one request sent after the stop would still be
  // counted here.
  EXPECT_EQ(models::PublishSingleContactRequest().Size(), 0u) << "the dispatcher sent into the fresh channel";
}

TEST_F(DeviceNotificationTest, NoticesTravelFromTheServiceThroughTheWorkersToProcessedRows) {
  InstallRecordingOperations(calls);
  models::SetWorkerPause(0ms);
  models::InitializeEmailAndContactPolling();
  SetSyncPoint(SyncTime(0));
  Service().AddNotification(user, Notice(940, "invited", "invited", 55));
  Service().AddNotification(user, Notice(941, "keys", "private_key_update", 0));

  models::PublishNotificationRequest().Send({user});
  bool imported = false;
  for (int i = 0; i < 1000 && !imported; ++i) {
    imported = Rows().size() == 2;
    if (!imported) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(imported) << "the notification worker did not import the notices";

  // Sent only once both rows are stored, because the dispatcher works from the table and would
  // find nothing in it if it ran before the import.
  models::PublishPnedingNotificationsRequest().Send({user});
  ASSERT_TRUE(calls.WaitFor(2)) << "the dispatched rows were not applied";
  // A step marks its row after the action has returned, so two recorded calls do not yet mean two
  // updated rows. The status is polled separately for up to about ten seconds.
  bool processed = false;
  for (int i = 0; i < 1000 && !processed; ++i) {
    auto rows = Rows();
    processed = rows.size() == 2 && rows[0].Status == 1 && rows[1].Status == 1;
    if (!processed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(processed) << "the rows were not marked processed";
  auto seen = calls.Calls();
  // The two rows go through different channels and may finish in either order, so the calls are
  // compared as sets.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
            (std::set<std::string>{"ImportAllContactsByType requested", "NotifyNewPrivateKey " + std::to_string(user)}));
}

}  // namespace
}  // namespace background_test
