// The update check against an HTTPS feed served by the fake service (its
// test CA trusted for the feed), the daily throttle on a fake clock, the
// version routes through the program's server, and the start-up call.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/logs.h"
#include "conf/config.h"
#include "framework/delay_runner.h"
#include "main/wiring.h"
#include "models/jobs/ktl_notification.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/accounts/unix_clock.h"
#include "models/update/update_check.h"
#include "models/update/version.h"
#include "orm/db.h"
#include "support/accounts_env/accounts_env.h"
#include "support/kit/log_capture.h"
#include "support/kit/wait.h"
#include "platform/https.h"

namespace {

using accounts_env::Env;
using fake_service::Answer;
using models::Version;

// Where the fake clock starts, in seconds. Tests compare LastChecked with it exactly.
constexpr int64_t kNow = 1800000000;

// The entries are pasted in as they are, without escaping, so a case that wants markup inside an
// attribute has to write &lt; and &gt; itself.
std::string Feed(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updates>" + entries + "</updates>";
}
// An empty url leaves out the whole path element, not just its address; that is how the case
// without a path is made.
std::string Entry(const std::string& version, const std::string& type, const std::string& url) {
  std::string paths = url.empty() ? "" : "<path type=\"dmg\" URL=\"" + url + "\" hashFunction=\"sha256\" hashValue=\"ab\" size=\"9\"/>";
  return "<update type=\"" + type + "\" version=\"" + version + "\" detailsURL=\"https://d/\" isOSUpdate=\"false\">" +
         paths + "</update>";
}

// A failed query and an empty table both give nullopt, so a caller must check, or already know,
// that there is a row before reading it. The row count uses EXPECT because gtest's ASSERT macros
// need a function that returns void.
std::optional<Version> StoredRow() {
  auto rows = models::GetAllVersion({}, {}, {}, {}, 0, 0);
  if (rows.err || rows.value.rows.empty()) return std::nullopt;
  EXPECT_EQ(rows.value.rows.size(), 1u) << "the check keeps one row";
  return rows.value.rows.front();
}

// The members are public because the case table's lambdas reach the fixture through an
// UpdateCheckTest reference from inside a derived test class, where protected members would be
// refused. The running version, feed address, test CA, time limit and clock are settings of the
// whole process, so SetUp sets them all anew for each test.
class UpdateCheckTest : public ::testing::Test {
 public:
  void SetUp() override {
    Env::Get().ResetDatabase();
    conf::Config.Version = "2.2.2";
    conf::Config.CheckForUpdateUrl = Env::Get().Service().BaseUrl() + "webapp/update.xml";
    platform::SetDeploymentCaFile(Env::Get().Service().CaFile());
    models::SetUpdateFeedTimeout(std::chrono::seconds(10));
    // The function reads now_ at each call, so a test moves time by assigning to it. It holds a
    // pointer to the fixture, which is why TearDown has to take it out again.
    models::SetUnixClockForTesting([this] { return now_; });
  }
  void TearDown() override {
    models::SetUnixClockForTesting(nullptr);
    platform::SetDeploymentCaFile("");
    models::SetUpdateFeedTimeout(models::kUpdateFeedTimeout);
  }
  // One call can serve several checks: NoThrottleWhileNothingNewerIsKnown gets three answers from
  // a single script. Tests that change the feed halfway call ClearScripts first.
  void ServeFeed(int status, const std::string& body) {
    Answer a = Answer::Text(status, body, 0);
    a.ContentType = "application/xml";
    Env::Get().Service().Script("GET", "webapp/update.xml", a);
  }
  void ServeAnswer(Answer a) { Env::Get().Service().Script("GET", "webapp/update.xml", a); }
  // Counts what really reached the service, which is how the tests tell a skipped check from one
  // that asked and found nothing.
  size_t FeedRequests() { return Env::Get().Service().RequestsTo("GET", "webapp/update.xml").size(); }
  // Hands the row back so that a test can verify that a check updated this row, by its Id, instead
  // of adding another.
  Version SeedRow(const std::string& app_version, const std::string& latest, int64_t last_checked = 0) {
    Version v;
    v.AppVersion = app_version;
    v.LatestVersion = latest;
    v.LastChecked = last_checked;
    EXPECT_TRUE(models::AddVersion(v).ok());
    return v;
  }
  int64_t now_ = kNow;
};

// Each case starts from a row that says 2.1.0 while 2.2.2 is running, and ends in one of three
// ways: an error, which leaves the latest version and the stamp alone; no newer version, which
// does the same but answers a row; or a newer version, which is stored and stamped with the time.
TEST_F(UpdateCheckTest, FeedsAndWhatTheCheckMakesOfThem) {
  struct Case {
    const char* name;
    // Scripts the service's answer for the case. It takes the fixture as an argument because the
    // table is built before any case runs.
    std::function<void(UpdateCheckTest&)> serve;
    // Expected: an error text (empty: success) and the answered row's fields.
    std::string error;
    bool update_available;
    std::string latest, type, path;
  };
  // The blanks alone exceed the size cap by 10 bytes. They stand between elements, where XML
  // allows them, so the size is the one reason to refuse this feed.
  const std::string big(models::kMaxUpdateFeedBytes + 10, ' ');
  const std::vector<Case> cases = {
      {"numeric order, not text order",
       [](auto& t) {
         // Compared as text, "2.10.0" would sort below "2.2.1" and "2.3", because "1" comes before
         // "2". Compared as numbers, 10 beats 3 and the last entry is chosen.
         t.ServeFeed(200, Feed(Entry("2.2.1", "old", "https://x/a") + Entry("2.3", "minor", "https://x/b") +
                               Entry("2.10.0", "major", "https://x/c")));
       },
       "", true, "2.10.0", "major", "https://x/c"},
      {"equal highest: the first",
       [](auto& t) {
         // The second 2.4.0 must not replace the first, so an entry has to be strictly higher to
         // take over.
         t.ServeFeed(200, Feed(Entry("2.4.0", "first", "https://x/1") + Entry("2.4.0", "second", "https://x/2") +
                               Entry("2.3.0", "lower", "https://x/3")));
       },
       "", true, "2.4.0", "first", "https://x/1"},
      {"normalised form of v2.3",
       [](auto& t) { t.ServeFeed(200, Feed(Entry("v2.3", "t", "https://x/v"))); }, "", true, "2.3.0", "t",
       "https://x/v"},
      {"unparsable versions skipped",
       [](auto& t) {
         // The version reaches the notification's text, which the interface
         // shows as markup: one that carries markup is no version.
         t.ServeFeed(200, Feed(Entry("banana", "bad", "https://x/b") + Entry("9..1", "bad", "https://x/c") +
                               Entry("9.0.0-&lt;img src=x onerror=alert(1)&gt;", "bad", "https://x/m") +
                               Entry("9.0.0+&lt;b&gt;", "bad", "https://x/n") + Entry("2.5.1", "good", "https://x/g")));
       },
       "", true, "2.5.1", "good", "https://x/g"},
      {"pre-release numbers beyond 64 bits",
       [](auto& t) {
         // These pre-release numbers do not fit into 64 bits, so they have to be compared without
         // converting them to an integer. The long run of nines beats the 1 followed by zeros
         // because it has more digits. Leading zeros do not count, so the last entry equals the
         // second, and the earlier of the two is kept.
         t.ServeFeed(200, Feed(Entry("3.0.0-1", "low", "https://x/1") +
                               Entry("3.0.0-99999999999999999999999", "high", "https://x/2") +
                               Entry("3.0.0-100000000000000000000", "mid", "https://x/3") +
                               Entry("3.0.0-0099999999999999999999999", "equal", "https://x/4")));
       },
       "", true, "3.0.0-99999999999999999999999", "high", "https://x/2"},
      {"chosen entry without a path",
       [](auto& t) { t.ServeFeed(200, Feed(Entry("3.0.0", "t", ""))); }, "", true, "3.0.0", "t", ""},
      {"none newer",
       [](auto& t) { t.ServeFeed(200, Feed(Entry("2.2.2", "same", "https://x/s") + Entry("2.2.2-beta", "pre", "u"))); },
       "", false, "2.2.2", "", ""},
      {"empty feed", [](auto& t) { t.ServeFeed(200, Feed("")); }, "", false, "2.2.2", "", ""},
      {"transport error",
       [](auto& t) {
         // The service drops the connection instead of answering. The message comes from the
         // transport, so the case expects "*", which accepts any error text.
         Answer drop;
         drop.Kind = Answer::Mode::Drop;
         drop.Times = 0;
         t.ServeAnswer(drop);
       },
       "*", false, "", "", ""},
      {"status other than 200", [](auto& t) { t.ServeFeed(500, Feed(Entry("3.0.0", "t", "u"))); },
       "Could not found the info", false, "", "", ""},
      {"not XML", [](auto& t) { t.ServeFeed(200, "<updates><update version=\"3.0.0\">"); }, "*", false, "", "", ""},
      {"wrong document element",
       [](auto& t) { t.ServeFeed(200, "<feed>" + Entry("3.0.0", "t", "u") + "</feed>"); },
       "expected element type <updates> but have <feed>", false, "", "", ""},
      {"oversized feed", [&big](auto& t) { t.ServeFeed(200, Feed(Entry("3.0.0", "t", "u") + big)); }, "*", false,
       "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check keeps a single row, so without a fresh database the version found by one case
    // would be the starting point of the next.
    Env::Get().ResetDatabase();
    // The row says 2.1.0 ran last: the check first records the running 2.2.2.
    Version seeded = SeedRow("2.1.0", "2.1.0", 1234);
    c.serve(*this);
    kestrelle_test::LogCapture logs;
    auto checked = models::CheckForUpdate(true);
    auto stored = StoredRow();
    ASSERT_TRUE(stored);
    // Holds for the error cases too: recording the running version does not depend on what the
    // feed answers.
    EXPECT_EQ(stored->AppVersion, "2.2.2");
    if (!c.error.empty()) {
      ASSERT_TRUE(checked.err);
      if (c.error != "*") {
        EXPECT_NE(checked.err.message().find(c.error), std::string::npos) << checked.err.message();
      }
      // The row keeps what it had.
      EXPECT_EQ(stored->LatestVersion, "2.1.0");
      // The old stamp stays after a failure, so a failed check does not start the daily pause.
      EXPECT_EQ(stored->LastChecked, 1234);
      EXPECT_FALSE(stored->UpdateAvailable);
      continue;
    }
    ASSERT_FALSE(checked.err) << checked.err.message();
    ASSERT_TRUE(checked.value);
    // The same Id as the seeded row: the check changed that row and did not put a new one in its
    // place.
    EXPECT_EQ(checked.value->Id, seeded.Id);
    EXPECT_EQ(checked.value->UpdateAvailable, c.update_available);
    if (!c.update_available) {
      EXPECT_NE(logs.Log().find("no update available!"), std::string::npos);
      EXPECT_EQ(stored->LastChecked, 1234) << "a check without news does not start the daily pause";
      EXPECT_EQ(stored->LatestVersion, "2.1.0");
      continue;
    }
    EXPECT_EQ(checked.value->LatestVersion, c.latest);
    EXPECT_EQ(checked.value->LatestVersionType, c.type);
    EXPECT_EQ(checked.value->LatestVersionPath, c.path);
    // Finding a newer version stamps the row with the clock's time, and that stamp is what the
    // daily pause is measured from.
    EXPECT_EQ(checked.value->LastChecked, kNow);
    EXPECT_EQ(checked.value->Notified, 0);
    // The answered row and the stored one are compared separately, because a correct answer would
    // not show that the save went wrong.
    EXPECT_EQ(stored->LatestVersion, c.latest);
    EXPECT_EQ(stored->LatestVersionType, c.type);
    EXPECT_EQ(stored->LatestVersionPath, c.path);
    EXPECT_EQ(stored->LastChecked, kNow);
    EXPECT_TRUE(stored->UpdateAvailable);
  }
}

TEST_F(UpdateCheckTest, ParseErrorsAreWrittenToStandardOutput) {
  ServeFeed(200, "<updates><update");
  kestrelle_test::LogCapture logs;
  auto checked = models::CheckForUpdate(true);
  ASSERT_TRUE(checked.err);
  // The console is captured apart from the log. The line there carries the same message that the
  // caller gets back.
  EXPECT_NE(logs.Console().find("error: " + checked.err.message()), std::string::npos) << logs.Console();
}

TEST_F(UpdateCheckTest, FirstCheckMakesTheRow) {
  // The table is empty and the feed offers less than the running 2.2.2, so the new row names the
  // running version as the latest and keeps a stamp of 0, which leaves the next check free to ask.
  ServeFeed(200, Feed(Entry("2.0.0", "old", "u")));
  auto checked = models::CheckForUpdate(true);
  ASSERT_FALSE(checked.err) << checked.err.message();
  auto stored = StoredRow();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->AppVersion, "2.2.2");
  EXPECT_EQ(stored->LatestVersion, "2.2.2");
  EXPECT_EQ(stored->LastChecked, 0);
  EXPECT_EQ(stored->Id, checked.value->Id);
}

TEST_F(UpdateCheckTest, DailyThrottleAfterACheckThatFoundAVersion) {
  ServeFeed(200, Feed(Entry("2.3.0", "t", "u")));
  // Not forced, yet it fetches: nothing has been found so far. It finds 2.3.0 and stamps the row
  // with kNow, and the steps below build on that stamp.
  ASSERT_FALSE(models::CheckForUpdate(false).err);
  ASSERT_EQ(FeedRequests(), 1u);
  struct Step {
    int64_t after;  // seconds since the finding check
    bool force;
    bool fetches;
  };
  // Negative: the clock now reads earlier than the finding check. A small
  // step back still pauses; a stamp more than a day ahead (a clock that was
  // set wrong when it was written) must not silence the check until then.
  for (const auto& s : std::vector<Step>{{1, false, false}, {86400, false, false}, {5, true, true},
                                         {86401, false, true}, {-5, false, false}, {-86400, false, false},
                                         {-86401, false, true}, {-400000000, false, true}}) {
    SCOPED_TRACE(std::to_string(s.after) + (s.force ? " forced" : ""));
    // A forced check that finds the version again restarts the pause.
    const int64_t base = StoredRow()->LastChecked;
    // The time is counted from the stamp as it is now, not from the first one. The forced step at
    // kNow + 5 stamps the row again, so the step after it runs at kNow + 5 + 86401. Measured from
    // kNow, the steps would miss the limits they are meant to hit.
    now_ = base + s.after;
    // Makes the count below belong to this step alone: 1 for a fetch, 0 for a pause.
    Env::Get().Service().ClearRequests();
    kestrelle_test::LogCapture logs;
    auto checked = models::CheckForUpdate(s.force);
    EXPECT_EQ(FeedRequests(), s.fetches ? 1u : 0u);
    // A skipped check is a normal answer, no failure: no row and no error.
    EXPECT_FALSE(checked.err) << checked.err.message();
    if (!s.fetches) {
      // With no error in either case, the missing row is what tells a caller that the check was
      // skipped.
      EXPECT_FALSE(checked.value);
      EXPECT_NE(logs.Log().find("[W] Already Checked."), std::string::npos) << logs.Log();
    } else {
      EXPECT_TRUE(checked.value);
    }
  }
}

TEST_F(UpdateCheckTest, NoThrottleWhileNothingNewerIsKnown) {
  // 2.2.0 is below the running 2.2.2, so no check finds news, the stamp stays unset and all three
  // unforced checks go to the feed.
  ServeFeed(200, Feed(Entry("2.2.0", "t", "u")));
  for (int i = 0; i < 3; ++i) {
    auto checked = models::CheckForUpdate(false);
    ASSERT_FALSE(checked.err) << checked.err.message();
  }
  EXPECT_EQ(FeedRequests(), 3u);
}

TEST_F(UpdateCheckTest, AFeedThatStallsMeetsTheTimeLimit) {
  // The limit has to be far below the 20 seconds of the stall, so that the limit and not the end
  // of the stall finishes the check.
  models::SetUpdateFeedTimeout(std::chrono::milliseconds(300));
  Answer stall = Answer::Text(200, Feed(Entry("3.0.0", "t", "u")), 0);
  stall.Kind = Answer::Mode::Stall;
  // Some bytes do arrive before the silence, so the limit must also cover an answer that has
  // already begun, not just the wait for its start.
  stall.CutAfter = 10;
  stall.Delay = std::chrono::seconds(20);
  ServeAnswer(stall);
  auto checked = models::CheckForUpdate(true);
  ASSERT_TRUE(checked.err);
  EXPECT_TRUE(checked.err.Is(ktl::ErrorKind::Transport)) << checked.err.message();
  Env::Get().Service().ClearScripts();
}

TEST_F(UpdateCheckTest, FeedCertificateIsVerified) {
  platform::SetDeploymentCaFile("");  // the system bundle does not know the test CA
  ServeFeed(200, Feed(Entry("3.0.0", "t", "u")));
  auto checked = models::CheckForUpdate(true);
  ASSERT_TRUE(checked.err);
  EXPECT_TRUE(checked.err.Is(ktl::ErrorKind::Transport));
  // The connection fails during the TLS handshake, before a request is sent, so the service has
  // nothing to count.
  EXPECT_EQ(FeedRequests(), 0u);
}

// ---- the routes, with a real bearer token

TEST_F(UpdateCheckTest, VersionRoutes) {
  auto user = Env::Get().SignIn("version");
  // No row yet.
  auto reply = Env::Get().Call("GET", "/api/version", user);
  // With no row there is an empty 404 for the path with and without the final slash. The empty
  // body sets this apart from the "null" of a failed recheck.
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(Env::Get().Call("GET", "/api/version/", user).status, 404);

  ServeFeed(200, Feed(Entry("2.3.1", "release", "https://x/r")));
  reply = Env::Get().Call("POST", "/api/version/recheck", user);
  ASSERT_EQ(reply.status, 200);
  auto row = nlohmann::json::parse(reply.body);
  EXPECT_EQ(row["app_version"], "2.2.2");
  EXPECT_EQ(row["latest_version"], "2.3.1");
  EXPECT_EQ(row["latest_version_type"], "release");
  EXPECT_EQ(row["latest_version_path"], "https://x/r");
  // The routes run in the test's own process, so the fake clock holds for them too and the stamp
  // can be compared exactly.
  EXPECT_EQ(row["last_checked"], kNow);
  EXPECT_EQ(row["update_available"], true);
  EXPECT_TRUE(row.contains("id") && row.contains("notified"));

  for (const char* path : {"/api/version", "/api/version/"}) {
    reply = Env::Get().Call("GET", path, user);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
    auto got = nlohmann::json::parse(reply.body);
    got.erase("notified");  // the recheck's answer was taken before the notification was marked
    // On the second pass the key is already gone; erasing a missing key does nothing.
    row.erase("notified");
    EXPECT_EQ(got, row);
  }

  // A failed recheck answers null, and the reason is logged.
  Env::Get().Service().ClearScripts();
  ServeFeed(502, "bad gateway");
  kestrelle_test::LogCapture logs;
  reply = Env::Get().Call("POST", "/api/version/recheck", user);
  // The status is 200 even though the check failed, so a client has to look at the body to learn
  // that there is no result.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "null");
  EXPECT_NE(logs.Log().find("Could not found the info"), std::string::npos);

  // Without the bearer token the filter refuses.
  EXPECT_EQ(Env::Get().CallPlain("POST", "/api/version/recheck").status, 401);
  EXPECT_EQ(Env::Get().CallPlain("GET", "/api/version").status, 401);
}

// ---- the new-version notification

std::vector<models::KtlNotification> Notifications() {
  // Sorted by ascending id, so rows[0] is the oldest notification and the one from a later check
  // comes after it.
  auto list = models::GetAllKtlNotification({}, {}, {"id"}, {"asc"}, 0, 0);
  EXPECT_FALSE(list.err) << list.err.message();
  return list.value.rows;
}

TEST_F(UpdateCheckTest, NewerVersionTellsTheSignedInUserOnceAndReachesTheInterface) {
  auto user = Env::Get().SignIn("notify");
  // Connected before the check runs, so that the pushed event finds a listener.
  accounts_env::EventClient events(user);
  ServeFeed(200, Feed(Entry("2.3.0", "release", "https://x/r")));
  auto checked = models::CheckForUpdate(true);
  ASSERT_FALSE(checked.err) << checked.err.message();

  auto rows = Notifications();
  // ASSERT and not EXPECT, because the next line takes a reference to the first element.
  ASSERT_EQ(rows.size(), 1u);
  const auto& n = rows[0];
  EXPECT_EQ(n.Title, "New Version Available");
  EXPECT_EQ(n.Content, "You are currently using - 2.2.2 <br> Please Download The Latest Version 2.3.0");
  EXPECT_EQ(n.NotificationType, "version_check");
  EXPECT_EQ(n.ResourceType, "Version");
  EXPECT_EQ(n.ResourceId, checked.value->Id);
  EXPECT_EQ(n.KtlUserId, user.KtlId);
  EXPECT_EQ(n.Status, 0);
  EXPECT_EQ(n.Icon, "/static/assets/icon_notify.png");
  EXPECT_EQ(n.Action, "/settings/about");
  EXPECT_FALSE(n.CreatedAt.empty());
  // Compared as text, so the order of the keys and the lack of spaces count as well. The event
  // says "notified":0 because it describes the row before it was marked; the stored row is 1 right
  // after.
  EXPECT_EQ(n.Params, "{\"event\":{\"id\":" + std::to_string(checked.value->Id) +
                          ",\"app_version\":\"2.2.2\",\"latest_version\":\"2.3.0\",\"latest_version_type\":"
                          "\"release\",\"latest_version_path\":\"https://x/r\",\"last_checked\":" +
                          std::to_string(kNow) + ",\"notified\":0,\"update_available\":true},\"ktlUserId\":" +
                          std::to_string(user.KtlId) + "}");
  EXPECT_EQ(StoredRow()->Notified, 1);

  // Drain hands over what has come in so far, so each later Drain in this test shows just the
  // events since the one before.
  auto pushed = accounts_env::OfType(events.Drain(), "NOTIFICATIONS");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["data"]["notification"][0]["id"], n.Id);
  EXPECT_EQ(pushed[0]["data"]["notification"][0]["title"], "New Version Available");
  EXPECT_EQ(pushed[0]["data"]["meta"]["unread_count"], 1);

  // The same version found again: nobody is told twice.
  now_ += 10;
  // Forced, because the daily pause would otherwise skip it and the test would show nothing about
  // repeated finds.
  ASSERT_FALSE(models::CheckForUpdate(true).err);
  // The direct call goes around the check, and it too must see that the user has been told about
  // 2.3.0.
  models::InsertVersionUpdateNotification(user.KtlId);
  EXPECT_EQ(Notifications().size(), 1u);
  EXPECT_TRUE(accounts_env::OfType(events.Drain(), "NOTIFICATIONS").empty());

  // A still newer version is news again.
  Env::Get().Service().ClearScripts();
  // 2.4.0 is higher than the stored 2.3.0, so the mark left by the first notification must not
  // silence this one.
  ServeFeed(200, Feed(Entry("2.4.0", "release", "https://x/s")));
  ASSERT_FALSE(models::CheckForUpdate(true).err);
  rows = Notifications();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Content, "You are currently using - 2.2.2 <br> Please Download The Latest Version 2.4.0");
  EXPECT_EQ(accounts_env::OfType(events.Drain(), "NOTIFICATIONS").size(), 1u);
}

TEST_F(UpdateCheckTest, NobodySignedInOrUserIdZeroIsNotTold) {
  // -1 stands for no token at all and 0 for a token whose owner is user 0. Both must be treated as
  // nobody signed in.
  for (int64_t owner : {int64_t{-1}, int64_t{0}}) {
    SCOPED_TRACE(owner);
    Env::Get().ResetDatabase();
    if (owner == 0) {
      models::OauthAccessToken token;
      token.Id = 1;
      token.ResourceOwnerId = 0;
      models::SetCurrentAccessToken(token);
    }
    ServeFeed(200, Feed(Entry("2.3.0", "t", "u")));
    ASSERT_FALSE(models::CheckForUpdate(true).err);
    EXPECT_TRUE(Notifications().empty());
    EXPECT_EQ(StoredRow()->Notified, 0);
  }
  // Signing in later does not make the same version news.
  Env::Get().SignIn("later");
  // Notified is 0 here, as it is after the failed insert in the next test, yet this user is not
  // told and that one is. The column alone therefore does not decide whether a later check still
  // owes a notification.
  ASSERT_FALSE(models::CheckForUpdate(true).err);
  EXPECT_TRUE(Notifications().empty());
}

TEST_F(UpdateCheckTest, AFailedInsertLeavesTheRowUnmarkedSoTheUserIsToldLater) {
  auto user = Env::Get().SignIn("failing");
  accounts_env::EventClient events(user);
  // A trigger makes the database itself refuse the insert, so the program's own error path runs.
  // Its text "disk full" is then looked for in the log.
  ASSERT_FALSE(orm::Exec("CREATE TRIGGER refuse_notifications BEFORE INSERT ON notifications "
                         "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  ServeFeed(200, Feed(Entry("2.3.0", "t", "u")));
  kestrelle_test::LogCapture logs;
  ASSERT_FALSE(models::CheckForUpdate(true).err) << "the check itself succeeds";
  EXPECT_TRUE(Notifications().empty());
  EXPECT_EQ(StoredRow()->Notified, 0);
  EXPECT_NE(logs.Log().find("disk full"), std::string::npos) << logs.Log();
  // Nothing may be pushed for a notification that was not stored, or the interface would show one
  // that is gone after a reload.
  EXPECT_TRUE(accounts_env::OfType(events.Drain(), "NOTIFICATIONS").empty());

  // From here on inserts work again, so the next check can deliver what the first one could not.
  ASSERT_FALSE(orm::Exec("DROP TRIGGER refuse_notifications"));
  // The next check finds the same version: the user it could not tell is
  // told now, once.
  now_ += 10;
  ASSERT_FALSE(models::CheckForUpdate(true).err);
  EXPECT_EQ(Notifications().size(), 1u) << "the next check did not tell the user";
  EXPECT_EQ(StoredRow()->Notified, 1);
  EXPECT_EQ(accounts_env::OfType(events.Drain(), "NOTIFICATIONS").size(), 1u);
  // Once the late notification is stored, neither the direct call nor another forced check may
  // repeat it.
  models::InsertVersionUpdateNotification(user.KtlId);
  now_ += 10;
  ASSERT_FALSE(models::CheckForUpdate(true).err);
  EXPECT_EQ(Notifications().size(), 1u);
  EXPECT_EQ(StoredRow()->Notified, 1);
  EXPECT_TRUE(accounts_env::OfType(events.Drain(), "NOTIFICATIONS").empty());
}

// Eight threads each run a check and then the direct notification call, so sixteen steps compete
// to create the row and to tell the user. Both have to happen once, whatever the order.
TEST_F(UpdateCheckTest, OverlappingChecksMakeOneRowAndOneNotification) {
  auto user = Env::Get().SignIn("overlap");
  ServeFeed(200, Feed(Entry("2.3.0", "t", "u")));
  std::vector<std::thread> threads;
  // Atomic because the threads count into it at the same time; gtest's checks are left to the main
  // thread after the joins.
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (models::CheckForUpdate(true).err) ++failures;
      models::InsertVersionUpdateNotification(user.KtlId);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(StoredRow());  // one row (StoredRow checks)
  // Finding the row unmarked, inserting the notification and marking the row must act as one step.
  // If two threads could both see it unmarked, there would be two notifications here.
  EXPECT_EQ(Notifications().size(), 1u);
}

// ---- the start-up

TEST_F(UpdateCheckTest, StartUpChecksOffItsPathAndLogsItsError) {
  using kestrelle_test::WaitUntil;
  // A feed that holds its answer: neither the start-up nor the process's
  // delayed work (the tray's wait for the interface among it) waits for it.
  // The process's delay runner as the program has it, with its thread; the
  // one the other tests drain themselves comes back at the end.
  framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>());
  // The destructor puts the runner without a thread back however the test ends, including the
  // early return of a failed ASSERT.
  struct RestoreRunner {
    ~RestoreRunner() { framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>(nullptr, false)); }
  } restore;
  // Long enough that the time limit does not end the held check while the test is still looking at
  // the delayed work.
  models::SetUpdateFeedTimeout(std::chrono::seconds(60));
  Answer held = Answer::Text(200, Feed(Entry("3.0.0", "t", "u")), 0);
  held.Kind = Answer::Mode::Stall;  // a few bytes, then silent until released
  held.CutAfter = 10;
  ServeAnswer(held);
  kestrelle_test::LogCapture logs;
  // Has to return while the feed is still being held, since the answer is released further down on
  // this same thread.
  app::wiring::CheckForUpdateAtStartUp();
  // Waits until the request has reached the service. Without this the delayed work below could
  // finish before the check had even begun, and would prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return FeedRequests() == 1; })) << "the start-up check never asked for the feed";
  // Shared with the callback, which may still run after the wait has given up and the test has
  // returned.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  framework::DefaultDelayRunner().After(std::chrono::milliseconds(0), [ran] { *ran = true; }, "beside the check");
  EXPECT_TRUE(WaitUntil([&] { return ran->load(); }, std::chrono::seconds(5)))
      << "delayed work waited for the update feed";
  // Ends the hold. The feed was cut after ten bytes, so the check comes back with an error and not
  // with version 3.0.0.
  Env::Get().Service().ReleaseWaits();
  ASSERT_TRUE(WaitUntil([&] { return logs.Log().find("[E] Version Check Error: ") != std::string::npos; }))
      << "the held check never ended with its error";

  // An answer that is no feed: the reason is logged.
  Env::Get().Service().ClearScripts();
  Env::Get().Service().ClearRequests();
  ServeFeed(500, "down");
  app::wiring::CheckForUpdateAtStartUp();
  // Looks for the full reason, because the log already holds the shorter "Version Check Error: "
  // from the held check.
  EXPECT_TRUE(WaitUntil([&] {
    return logs.Log().find("[E] Version Check Error: Could not found the info") != std::string::npos;
  })) << logs.Log();
  EXPECT_EQ(FeedRequests(), 1u);

  // Within a day of a check that found a newer version the feed is not
  // asked, and the start-up says so in its log as it always did, though the
  // check itself no longer counts that as a failure.
  Env::Get().Service().ClearScripts();
  ServeFeed(200, Feed(Entry("3.0.0", "t", "u")));
  // Called directly, so the newer version and its stamp are stored before the next start-up check.
  // The fake clock stands still, which puts that check inside the pause.
  ASSERT_TRUE(models::CheckForUpdate(true).value);
  Env::Get().Service().ClearRequests();
  app::wiring::CheckForUpdateAtStartUp();
  EXPECT_TRUE(WaitUntil([&] {
    // The line end is part of the search, so the message has to stop right after "Already
    // Checked."
    return logs.Log().find("[E] Version Check Error: Already Checked.\n") != std::string::npos;
  })) << logs.Log();
  EXPECT_EQ(FeedRequests(), 0u);
}

}  // namespace

namespace {

// Calls the parser directly, so these cases need neither the service nor the database. The first
// document nests entities: each level from b to g repeats the one before it twenty times, which
// would make 20 to the power of 6, or 64 million, copies of the first text from a few hundred
// bytes.
TEST(UpdateFeed, HostileAndOddDocuments) {
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE updates [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
      "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
      "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]>"
      "<updates><update version=\"&g;\"/></updates>";
  auto parsed = models::ParseUpdateFeed(laughs);
  EXPECT_TRUE(parsed.err) << "an exponential entity expansion was accepted";

  // Entities of a moderate reach pass the parser's own amplification guard
  // (a feed within the size cap could be read as a hundred times its size
  // into the entries); a feed has no use for a document type, so any is
  // refused, even a harmless one.
  parsed = models::ParseUpdateFeed("<?xml version=\"1.0\"?><!DOCTYPE updates [<!ENTITY v \"9.0.0\">]>"
                                   "<updates><update version=\"&v;\"/></updates>");
  EXPECT_TRUE(parsed.err) << "a feed with a document type declaration was read";
  parsed = models::ParseUpdateFeed("<!DOCTYPE updates SYSTEM \"https://example.org/u.dtd\"><updates/>");
  EXPECT_TRUE(parsed.err) << "a feed naming an external document type was read";
  // Character references are no entity declarations: they stay readable.
  parsed = models::ParseUpdateFeed("<updates><update version=\"&#50;.&#x33;\"/></updates>");
  ASSERT_FALSE(parsed.err) << parsed.err.message();
  ASSERT_EQ(parsed.value.Updates.size(), 1u);
  // &#50; is the character "2" in decimal and &#x33; is "3" in hexadecimal, so the attribute reads
  // "2.3".
  EXPECT_EQ(parsed.value.Updates[0].Version, "2.3");

  kestrelle_test::TempDir dir("feed");
  // The marker text is what must not turn up in a parsed entry if the parser were to follow the
  // file address.
  auto secret = dir.WriteFile("secret.txt", "do-not-read");
  parsed = models::ParseUpdateFeed("<?xml version=\"1.0\"?><!DOCTYPE updates [<!ENTITY x SYSTEM \"file://" +
                                   secret.string() + "\">]><updates><update version=\"1.0\" type=\"&x;\"/></updates>");
  // Either outcome passes here: the document is refused, or it is read without the file's text in
  // the type.
  if (!parsed.err) {
    ASSERT_EQ(parsed.value.Updates.size(), 1u);
    EXPECT_EQ(parsed.value.Updates[0].UpdateType.find("do-not-read"), std::string::npos);
  }

  // Only direct children count; namespaced names are read by their local name.
  parsed = models::ParseUpdateFeed(
      "<u:updates xmlns:u=\"urn:x\"><u:update version=\"2.0\" type=\"a\"><path URL=\"p1\"/><path URL=\"p2\"/>"
      "<update version=\"9.9\"/></u:update><other><update version=\"8.0\"/></other></u:updates>");
  // Three update elements must not be counted as entries or disturb the result: of the document's
  // updates, the 9.9 inside another update and the 8.0 under a foreign element are left out, and
  // just 2.0 remains.
  ASSERT_FALSE(parsed.err) << parsed.err.message();
  EXPECT_EQ(parsed.value.XMLName, "updates");
  ASSERT_EQ(parsed.value.Updates.size(), 1u);
  EXPECT_EQ(parsed.value.Updates[0].Version, "2.0");
  ASSERT_EQ(parsed.value.Updates[0].Paths.size(), 2u);
  // Both paths are kept in document order, so the first one is p1.
  EXPECT_EQ(parsed.value.Updates[0].Paths[0].Url, "p1");

  // Four ways of not being one complete document: nothing at all, text without an element, an
  // element left open, and a second root after the first.
  for (const char* bad : {"", "not xml", "<updates>", "<updates></updates><updates/>"}) {
    EXPECT_TRUE(models::ParseUpdateFeed(bad).err) << bad;
  }
}

}  // namespace
