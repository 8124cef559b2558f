// Registering this installation against the fake service.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <set>
#include <thread>

#include "conf/config.h"
#include "models/accounts/installation.h"
#include "models/accounts/installation_registration.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "support/accounts_env/accounts_env.h"

namespace {

using accounts_env::Env;
using fake_service::Answer;

std::vector<models::Installation> Rows() {
  auto rows = orm::GetAll<models::Installation>({}, {}, {}, {}, 0, -1);
  return rows.value.rows;
}

class InstallationTest : public ::testing::Test {
 protected:
  void SetUp() override { Env::Get().ResetDatabase(); }
  static std::vector<fake_service::RecordedRequest> Sent() {
    return Env::Get().Service().RequestsTo("POST", "installation");
  }
};

// The id the fake service gave the last installation it recorded.
int64_t LastServiceInstallationId() {
  // The -1 stays when the service has recorded no installation, or when the last one has no id, so
  // a caller comparing it with a stored id gets a mismatch.
  int64_t id = -1;
  Env::Get().Service().WithData([&](fake_service::ServiceData& d) {
    if (!d.Installations.empty()) id = d.Installations.back().value("id", int64_t{-1});
  });
  return id;
}

// Checks the shape, not each digit: 36 characters, hyphens at 8, 13, 18 and 23, and the version
// digit 1 at index 14, the first character of the third group. The length test comes first and
// keeps the indexing within the string.
bool IsVersion1Uuid(const std::string& s) {
  return s.size() == 36 && s[8] == '-' && s[13] == '-' && s[14] == '1' && s[18] == '-' && s[23] == '-';
}

TEST_F(InstallationTest, FirstRegistrationBeforeSignInMakesTheAnonymousRow) {
  models::InstallKtlUserDevice();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row.KtlUserId, 0);
  EXPECT_TRUE(IsVersion1Uuid(row.DeviceId)) << row.DeviceId;
  // A new row uses its device id as the device token too.
  EXPECT_EQ(row.DeviceToken, row.DeviceId);
  ASSERT_EQ(Sent().size(), 1u);
  auto body = Sent()[0].JsonBody();
  EXPECT_EQ(row.ServerId, LastServiceInstallationId());
  EXPECT_FALSE(body.contains("user_id"));  // nobody signed in
  EXPECT_EQ(body["device_id"], row.DeviceId);
}

TEST_F(InstallationTest, TheTwelveKeysOfASignedInRegistration) {
  auto user = Env::Get().SignIn("install");
  models::InstallKtlUserDevice();
  ASSERT_EQ(Sent().size(), 1u);
  auto body = Sent()[0].JsonBody();
  std::set<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.insert(k);
  // Comparing whole sets makes a missing key fail as well as an added one.
  EXPECT_EQ(keys, (std::set<std::string>{"device_id", "app_identifier", "app_name", "app_version", "device_type",
                                         "device_token", "locale_identifier", "api_version", "time_zone", "os",
                                         "os_version", "user_id"}));
  struct utsname info {};
  ASSERT_EQ(::uname(&info), 0);
  auto row = Rows().at(0);
  // The id travels as a decimal string, although the row keeps it as a number.
  EXPECT_EQ(body["user_id"], std::to_string(user.KtlId));
  EXPECT_EQ(body["os"], "linux");
  EXPECT_EQ(body["os_version"], info.release);
  EXPECT_EQ(body["time_zone"], models::LocalTimeZoneAbbreviation());
  // Without this, the time zone comparison above would also pass with two empty strings.
  EXPECT_FALSE(models::LocalTimeZoneAbbreviation().empty());
  EXPECT_EQ(body["device_type"], "web_client");
  EXPECT_EQ(body["locale_identifier"], "en-US");
  EXPECT_EQ(body["api_version"], conf::Config.KtlInstallation.ApiVersion);
  EXPECT_EQ(body["app_identifier"], conf::Config.KtlInstallation.AppIdentifier);
  EXPECT_EQ(body["app_name"], conf::Config.AppName);
  EXPECT_EQ(body["app_version"], conf::Config.Version);
  EXPECT_EQ(body["device_token"], row.DeviceToken);
  EXPECT_EQ(row.KtlUserId, user.KtlId);
  EXPECT_EQ(row.Os, "linux");
  EXPECT_EQ(row.TimeZone, body["time_zone"]);
}

TEST_F(InstallationTest, SignInTakesOverTheAnonymousRowAndKeepsTheDeviceId) {
  models::InstallKtlUserDevice();
  auto anonymous = Rows().at(0);
  auto user = Env::Get().SignIn("takeover");
  models::InstallKtlUserDevice();
  models::InstallKtlUserDevice();  // later ones update the same row
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // An equal Id shows that the row was updated in place, not deleted and inserted again with the
  // same device values.
  EXPECT_EQ(rows[0].Id, anonymous.Id);
  EXPECT_EQ(rows[0].KtlUserId, user.KtlId);
  EXPECT_EQ(rows[0].DeviceId, anonymous.DeviceId);
  EXPECT_EQ(rows[0].DeviceToken, anonymous.DeviceToken);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) EXPECT_EQ(r.JsonBody()["device_id"], anonymous.DeviceId);
  EXPECT_EQ(rows[0].ServerId, LastServiceInstallationId());
}

// Each case first registers anonymously with success, then signs in and registers again against a
// failing answer. The second call must leave the anonymous row as it was. A 200 counts as a
// failure even though it carries an id, so 77 must not end up in ServerId.
TEST_F(InstallationTest, AFailedRegistrationChangesNothing) {
  struct Case {
    std::string name;
    Answer answer;
  };
  Answer drop;
  drop.Kind = Answer::Mode::Drop;
  const std::vector<Case> cases = {{"500", Answer::Json(500, {{"error", "boom"}})},
                                   {"422", Answer::Json(422, {{"error", "invalid"}})},
                                   {"200 instead of 201", Answer::Json(200, {{"id", 77}})},
                                   {"dropped connection", drop}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env::Get().ResetDatabase();
    models::InstallKtlUserDevice();
    auto before = Rows();
    ASSERT_EQ(before.size(), 1u);
    // The answer is scripted after the first registration, so that one still succeeds and leaves a
    // row to compare with.
    Env::Get().Service().Script("POST", "installation", c.answer);
    // Somebody has to be signed in here: a registration that wrongly wrote its result would then
    // put a nonzero KtlUserId in the row.
    Env::Get().SignIn("failing");
    models::InstallKtlUserDevice();
    auto after = Rows();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].KtlUserId, 0);
    EXPECT_EQ(after[0].ServerId, before[0].ServerId);
    EXPECT_EQ(after[0].DeviceId, before[0].DeviceId);
  }
  // Nothing at all before: a refusal leaves the table empty.
  Env::Get().ResetDatabase();
  Env::Get().Service().Script("POST", "installation", Answer::Json(500, {{"error", "boom"}}));
  models::InstallKtlUserDevice();
  EXPECT_TRUE(Rows().empty());
}

TEST_F(InstallationTest, OverlappingRegistrationsLeaveOneRow) {
  // Each answer waits, so unserialised registrations would both find no row.
  Answer slow = Answer::Json(201, {{"id", 4242}}, 0);
  // The delay keeps the first request open long enough for the other two registrations to start
  // meanwhile.
  slow.Delay = std::chrono::milliseconds(300);
  Env::Get().Service().Script("POST", "installation", slow);
  models::StartInstallKtlUserDevice();
  models::StartInstallKtlUserDevice();
  std::thread direct([] { models::InstallKtlUserDevice(); });
  direct.join();
  // The rows and requests are read after this call. The count of three below relies on both
  // started registrations having finished by then.
  models::StopInstallKtlUserDevice();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Sent().size(), 3u);
  std::set<std::string> devices;
  for (const auto& r : Sent()) devices.insert(r.JsonBody()["device_id"].get<std::string>());
  // One device id across all three requests means the later registrations found the row of the
  // first instead of making up an id of their own.
  EXPECT_EQ(devices, std::set<std::string>{rows[0].DeviceId});
}

}  // namespace
