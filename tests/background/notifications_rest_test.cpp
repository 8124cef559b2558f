// /api/notifications over the real server with a real bearer token.
#include <gtest/gtest.h>

#include "support/background/background_env.h"
#include "models/jobs/ktl_notification.h"
#include "orm/crud.h"
#include "orm/db.h"
#include "support/kit/log_capture.h"

namespace background_test {
namespace {

using Json = nlohmann::json;

// Each test starts from six rows written straight through the model layer: five of user 7 and one
// of user 8. The requests then go through Call with a bearer token, so the answers of the API can
// be compared with what Row reads from the store.
class NotificationsRestTest : public BackgroundTest {
 protected:
  void SetUp() override {
    BackgroundTest::SetUp();
    token = AddLocalToken(7);
    otherToken = AddLocalToken(8);
    // Owner 7: two unread, two read, one hidden; owner 8: one unread.
    int n = 0;
    // Titles and ids run in step: ids[0] is t1 (unread), ids[1] t2 (read), ids[2] t3 (unread),
    // ids[3] t4 (read) and ids[4] t5 (hidden). The tests rely on these positions, so a status put
    // in the middle shifts what they point at.
    for (int status : {0, 1, 0, 1, -1}) ids.push_back(Add(7, status, "t" + std::to_string(++n)));
    foreign = Add(8, 0, "foreign");
  }

  int64_t Add(int64_t owner, int64_t status, const std::string& title) {
    models::KtlNotification n;
    n.Title = title;
    n.Content = "content of " + title;
    n.KtlUserId = owner;
    n.Status = status;
    n.NotificationType = "contact";
    n.ResourceType = "KtlUser";
    n.ResourceId = 55;
    n.Params = R"({"ktlUserId":55,"event":"invited"})";
    n.Icon = "https://example.org/a.png";
    n.Action = "/contacts/requests?order_by=first_name";
    auto id = models::AddKtlNotification(n);
    EXPECT_FALSE(id.err);
    return id.value;
  }
  // The error is dropped here, so this is for ids known to exist; a row expected to be gone is
  // tested through the err of GetKtlNotificationById instead.
  models::KtlNotification Row(int64_t id) { return models::GetKtlNotificationById(id).value; }

  // An empty bearer stands for user 7's token, so this helper cannot send a request without one.
  // Status 200 is expected even for a refused query, since the API tells such errors as a JSON
  // string. Parsing with exceptions off turns a bad body into a discarded value, which then fails
  // the comparison.
  Json Get(const std::string& path, const std::string& bearer = "") {
    auto reply = Call("GET", path, bearer.empty() ? token : bearer);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.Header("Content-Type").rfind("application/json", 0), 0u) << path;
    return Json::parse(reply.body, nullptr, false);
  }
  // Keeps the order of the answer, so comparing the result also tests sorting and paging. The
  // answer must be an object with "notifications": on a const Json, operator[] cannot add a
  // missing key.
  std::vector<std::string> Titles(const Json& answer) {
    std::vector<std::string> out;
    for (const auto& item : answer["notifications"]) out.push_back(item.value("title", "?"));
    return out;
  }

  std::string token, otherToken;
  std::vector<int64_t> ids;
  int64_t foreign = 0;
};

TEST_F(NotificationsRestTest, TheListShowsOnlyTheUsersVisibleRowsWithWhatTheClientAsks) {
  struct Case {
    std::string query;
    std::vector<std::string> titles;
    int64_t unread;
    std::string error;  // the whole answer is this JSON string
  };
  // The caller's filter narrows the user's visible rows and cannot widen them: Status:-1 finds
  // nothing although t5 is hidden with that status, and KtlUserId:8 still answers user 7's four
  // rows. A limit or offset that is no number, or a negative limit, acts as none, while a
  // malformed query, sort or field list is refused with a text.
  const std::vector<Case> cases = {
      {"", {"t1", "t2", "t3", "t4"}, 2, ""},
      {"?limit=2", {"t1", "t2"}, 2, ""},
      {"?limit=2&offset=2", {"t3", "t4"}, 2, ""},
      {"?limit=x&offset=y", {"t1", "t2", "t3", "t4"}, 2, ""},
      {"?limit=-1", {"t1", "t2", "t3", "t4"}, 2, ""},
      {"?query=Status:-1", {}, 2, ""},
      {"?query=Status:1", {"t2", "t4"}, 2, ""},
      {"?query=Status__gt:-5", {"t1", "t2", "t3", "t4"}, 2, ""},
      {"?query=KtlUserId:8", {"t1", "t2", "t3", "t4"}, 2, ""},
      {"?query=ktl_user_id__gte:0", {"t1", "t2", "t3", "t4"}, 2, ""},
      {"?query=Title.icontains:T3", {"t3"}, 2, ""},
      {"?query=Status:0,Title:t3", {"t3"}, 2, ""},
      {"?sortby=Id&order=desc", {"t4", "t3", "t2", "t1"}, 2, ""},
      {"?query=Status", {}, 0, "Error: invalid query key/value pair"},
      {"?query=Status:0,Title", {}, 0, "Error: invalid query key/value pair"},
      {"?sortby=Id&order=desc,asc", {}, 0, "Error: 'sortby', 'order' sizes mismatch or 'order' size is not 1"},
      {"?sortby=Id&order=up", {}, 0, "Error: Invalid order. Must be either [asc|desc]"},
      {"?order=desc", {}, 0, "Error: unused 'order' fields"},
      {"?fields=Nope", {}, 0, "Error: unknown field 'Nope' in fields"},
      {"?sortby=id%3BDROP%20TABLE%20notifications&order=asc", {}, 0,
       "Error: unknown sort field 'id;DROP TABLE notifications'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Json answer = Get("/api/notifications" + c.query);
    if (!c.error.empty()) {
      EXPECT_EQ(answer, Json(c.error));
      continue;
    }
    EXPECT_EQ(Titles(answer), c.titles);
    // total counts the rows in this answer, not all that match: ?limit=2 gives 2 although four
    // rows are visible. unread_count ignores filter and page, so ?query=Status:1 still gives 2
    // while both its rows are read.
    EXPECT_EQ(answer["meta"], (Json{{"total", static_cast<int64_t>(c.titles.size())}, {"unread_count", c.unread}}));
  }
  // Whole records under the table's JSON keys; or only the fields asked for.
  Json whole = Get("/api/notifications?limit=1")["notifications"][0];
  EXPECT_EQ(whole, Json(Row(ids[0])));
  for (const char* key : {"id", "title", "content", "notification_type", "resource_type", "resource_id", "params",
                          "ktl_user_id", "status", "created_at", "icon", "action"})
    EXPECT_TRUE(whole.contains(key)) << key;
  EXPECT_EQ(Get("/api/notifications?fields=Id,Title&limit=1")["notifications"],
            Json::array({{{"Id", ids[0]}, {"Title", "t1"}}}));
  // Nothing of the user's: an empty list.
  auto none = Get("/api/notifications", AddLocalToken(9));
  EXPECT_EQ(none, (Json{{"notifications", Json::array()}, {"meta", {{"total", 0}, {"unread_count", 0}}}}));
  // Five rows of user 7 and one of user 8 make 6, so the query with DROP TABLE in its sort field
  // cost the table nothing.
  EXPECT_EQ(models::GetAllKtlNotificationTotal({}).value, 6) << "the table lost rows";
}

TEST_F(NotificationsRestTest, EveryRouteNeedsTheBearerToken) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/notifications"}, {"POST", "/api/notifications"}, {"GET", "/api/notifications/1"},
           {"PUT", "/api/notifications/1"}, {"DELETE", "/api/notifications/1"}, {"PUT", "/api/notifications/read"},
           {"PUT", "/api/notifications/hide"}}) {
    // Call is used directly because Get would put user 7's token in place of the empty bearer.
    auto reply = Call(method, path, "");
    EXPECT_EQ(reply.status, 401) << method << " " << path;
    EXPECT_EQ(Json::parse(reply.body, nullptr, false),
              (Json{{"error", "invalid_access_token"}, {"error_description", "The access token is invalid"}}));
  }
  auto posted = Call("POST", "/api/notifications", token, R"({"title":"x","ktl_user_id":7})", "application/json");
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, "");
  EXPECT_EQ(models::GetAllKtlNotificationTotal({}).value, 6);
}

TEST_F(NotificationsRestTest, SingleRowsAreTheUsersOwnAndAnyoneElsesAnswersTheNoRowText) {
  // One text covers a foreign row, an unknown id and an id that is no number, so the answer does
  // not tell a caller that someone else's row exists.
  const Json noRow = orm::kNoRowsText;
  auto own = Get("/api/notifications/" + std::to_string(ids[0]));
  EXPECT_EQ(own, (Json{{"notification", Json(Row(ids[0]))}}));
  EXPECT_EQ(Get("/api/notifications/" + std::to_string(foreign)), noRow);
  EXPECT_EQ(Get("/api/notifications/999999"), noRow);
  EXPECT_EQ(Get("/api/notifications/abc"), noRow);

  const auto before = Row(foreign);
  auto put = Call("PUT", "/api/notifications/" + std::to_string(foreign), token, R"({"title":"mine now","status":1})",
                  "application/json");
  EXPECT_EQ(Json::parse(put.body), noRow);
  auto del = Call("DELETE", "/api/notifications/" + std::to_string(foreign), token);
  EXPECT_EQ(Json::parse(del.body), noRow);
  EXPECT_EQ(Json(Row(foreign)), Json(before));
  // Its owner may.
  EXPECT_EQ(Json::parse(Call("DELETE", "/api/notifications/" + std::to_string(foreign), otherToken).body), Json("OK"));
  EXPECT_TRUE(orm::IsNoRows(models::GetKtlNotificationById(foreign).err));
  EXPECT_EQ(Json::parse(Call("DELETE", "/api/notifications/" + std::to_string(foreign), otherToken).body), noRow);
}

TEST_F(NotificationsRestTest, PutReplacesTheFieldsButKeepsTheIdOwnerAndCreationTime) {
  const auto before = Row(ids[0]);
  // The body tries to change id, owner and creation time along with title and status; the checks
  // below show that the row is chosen by the path and that these three stay as stored.
  auto reply = Call("PUT", "/api/notifications/" + std::to_string(ids[0]), token,
                    R"({"id":999,"title":"Renamed","status":1,"ktl_user_id":8,"created_at":"2000-01-01T00:00:00Z"})",
                    "application/json");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Json::parse(reply.body), Json("OK"));
  auto after = Row(ids[0]);
  EXPECT_EQ(after.Title, "Renamed");
  EXPECT_EQ(after.Status, 1);
  EXPECT_EQ(after.KtlUserId, 7);
  EXPECT_EQ(after.CreatedAt, before.CreatedAt);
  EXPECT_EQ(after.Content, "");  // absent from the body: written empty
  EXPECT_TRUE(orm::IsNoRows(models::GetKtlNotificationById(999).err));

  // A body that does not decode changes nothing.
  const Json untouched = Row(ids[1]);
  for (const std::string body : {"not json", R"({"title":5})", "[1,2]", R"({"status":"x"})"}) {
    SCOPED_TRACE(body);
    auto bad = Call("PUT", "/api/notifications/" + std::to_string(ids[1]), token, body, "application/json");
    EXPECT_EQ(bad.status, 200);
    auto answer = Json::parse(bad.body, nullptr, false);
    ASSERT_TRUE(answer.is_string());
    EXPECT_NE(answer, Json("OK"));
    EXPECT_EQ(Json(Row(ids[1])), untouched);
  }
}

TEST_F(NotificationsRestTest, MarkingReadOrHiddenTakesTheUsersRowsOfAnIdListAndAnswersTheUnreadCount) {
  // ids[0] and ids[2] are unread.
  const std::string list = std::to_string(ids[0]) + ",x," + std::to_string(ids[2]) + "," + std::to_string(foreign);
  // If the rows had ids 1 to 6, the list would read 1,x,3,6: the x is skipped without spoiling the
  // rest, and 6 belongs to user 8 and is passed over. User 7's unread count falls from 2 to 0.
  auto reply = Call("PUT", "/api/notifications/read?id=" + list, token);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Json::parse(reply.body), (Json{{"total", 0}}));
  EXPECT_EQ(Row(ids[0]).Status, 1);
  EXPECT_EQ(Row(ids[2]).Status, 1);
  EXPECT_EQ(Row(foreign).Status, 0) << "another user's row was changed";

  // Form body; hiding a read row leaves the unread count.
  reply = Call("PUT", "/api/notifications/hide", token, "id=" + std::to_string(ids[1]),
               "application/x-www-form-urlencoded");
  EXPECT_EQ(Json::parse(reply.body), (Json{{"total", 0}}));
  EXPECT_EQ(Row(ids[1]).Status, -1);
  EXPECT_EQ(Titles(Get("/api/notifications")), (std::vector<std::string>{"t1", "t3", "t4"}));

  // No id: nothing changes, the count is still answered.
  reply = Call("PUT", "/api/notifications/read", otherToken);
  // User 8's one unread row is still there, since user 7's list could not mark it.
  EXPECT_EQ(Json::parse(reply.body), (Json{{"total", 1}}));
}

// The interface relies on the answer as it is (the unread total, status 200)
// even when a mark was not stored; the lost write is told in the log.
TEST_F(NotificationsRestTest, AMarkThatIsNotStoredKeepsTheAnswerAndIsLogged) {
  // The trigger makes SQLite refuse each update of the table, so the mark fails in the store while
  // reading the rows still works. Exec returns an error object that is true on failure, hence
  // ASSERT_FALSE.
  ASSERT_FALSE(orm::Exec("CREATE TRIGGER refuse_mark BEFORE UPDATE ON notifications "
                         "BEGIN SELECT RAISE(ABORT, 'mark refused'); END"));
  for (const char* path : {"/api/notifications/read?id=", "/api/notifications/hide?id="}) {
    SCOPED_TRACE(path);
    // A capture per path keeps the log lines of the read request from satisfying the checks of the
    // hide request.
    kestrelle_test::LogCapture logs;
    auto reply = Call("PUT", path + std::to_string(ids[0]), token);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Json::parse(reply.body), (Json{{"total", 2}}));
    EXPECT_EQ(Row(ids[0]).Status, 0);
    EXPECT_TRUE(logs.Contains("[E] notification " + std::to_string(ids[0]))) << logs.Log();
    EXPECT_TRUE(logs.Contains("not stored: mark refused")) << logs.Log();
  }
  ASSERT_FALSE(orm::Exec("DROP TRIGGER refuse_mark"));
}

}  // namespace
}  // namespace background_test
