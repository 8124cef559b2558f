// GET and PUT /api/account/settings through the program's server: the view's
// fallbacks, the nine settings, the mail jobs an interval change
// re-registers and the passphrase memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "controllers/passphrase_session.h"
#include "framework/cron.h"
#include "framework/session.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/sign_out.h"
#include "models/contacts/general_settings_ops.h"
#include "orm/db.h"
#include "support/accounts_env/accounts_env.h"

namespace {

using accounts_env::Env;
using accounts_env::Form;
using Json = nlohmann::json;

Json Body(const kestrelle_test::HttpReply& reply) { return Json::parse(reply.body, nullptr, false); }
Json ErrorBody(const std::string& error, const std::string& description) {
  return Json{{"error", error}, {"error_description", description}};
}

// Takes a complete statement whose first column is the number wanted. A failed query is reported
// and gives -1, which cannot be mistaken for an empty result.
int64_t Count(const std::string& sql) {
  auto rows = orm::Query(sql);
  EXPECT_TRUE(rows.ok()) << rows.err.message();
  return rows.ok() ? orm::detail::ToInt(rows.value[0][0]) : -1;
}

// Tells whether a job of that name is registered with the scheduler. Whether the scheduler is
// running is a separate question, asked with Running().
bool Scheduled(const std::string& name) {
  auto names = framework::DefaultCronScheduler().Names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

class SettingsRoutesTest : public ::testing::Test {
 protected:
  // The sign-in supplies the id that both rows are keyed by, so it comes first. The user row and
  // the settings row are then written by hand, because the settings routes answer 401 when they
  // are missing. Only the interval and the passphrase duration are given values; the other columns
  // stay empty for the view's fallbacks.
  void SetUp() override {
    Env::Get().ResetDatabase();
    user_ = Env::Get().SignIn("settings");
    models::KtlUser me;
    me.KtlId = user_.KtlId;
    me.PrimaryEmailAddress = user_.Email;
    ASSERT_TRUE(models::AddKtlUser(me).ok());
    settings_.KtlAccountId = user_.KtlId;
    settings_.CheckForNewEmailInterval = 15;
    settings_.RememberPassphraseDuration = "reboot";
    ASSERT_TRUE(models::AddAccountSettings(settings_).ok());
  }
  // Saving an interval starts the process-wide scheduler, which would otherwise go on running into
  // the next test.
  void TearDown() override { models::StopUserJobs(); }
  // A save names one setting and its value; the passphrase travels as a third field where it
  // matters. The extra headers let a test stay in the session of an earlier save by sending its
  // cookie.
  kestrelle_test::HttpReply Save(const std::vector<std::pair<std::string, std::string>>& form,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Env::Get().Call("PUT", "/api/account/settings", user_, Form(form), "application/x-www-form-urlencoded",
                           std::move(headers));
  }
  // Reads the database anew on each call, so it shows what the last save really stored and not the
  // copy in settings_.
  models::AccountSettings Row() { return models::GetAccountSettingsByKtlUserId(user_.KtlId).value; }
  accounts_env::User user_;
  models::AccountSettings settings_;
};

TEST_F(SettingsRoutesTest, TheViewFillsEmptyColumnsAndMissingRows) {
  auto reply = Env::Get().Call("GET", "/api/account/settings", user_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json view = Body(reply)["account_settings"];
  // The fixture stored no theme, signature type or font, so these come from the view's fallbacks.
  // The interval 15 and "reboot" further down were stored and must pass through unchanged.
  EXPECT_EQ(view["theme"], "light");
  EXPECT_EQ(view["signature_type"], "global");
  EXPECT_EQ(view["global_font"], "sans-serif");
  // Without a general settings row the permission is -1, which keeps "not known" apart from a
  // stored value. Once a row with 1 exists, the view shows 1.
  EXPECT_EQ(view["contact_permission_approved"], -1);
  EXPECT_EQ(view["os"], "darwin");
  EXPECT_EQ(view["check_for_new_email_interval"], 15);
  EXPECT_EQ(view["remember_passphrase_duration"], "reboot");
  EXPECT_EQ(view["signature_attachments"], Json::array());
  EXPECT_EQ(view["email_settings_ok"], false);
  EXPECT_EQ(view["pgp_key_ok"], false);
  EXPECT_EQ(view["auth_code"], "");
  EXPECT_EQ(view["fully_trusted"], 0);

  models::GeneralSettings general;
  general.ContactPermissionAllowed = 1;
  // These calls return an error object that is true on failure, so ASSERT_FALSE means that the
  // call succeeded.
  ASSERT_FALSE(models::CreateOrUpdateGeneralSettings(general));
  EXPECT_EQ(Body(Env::Get().Call("GET", "/api/account/settings", user_))["account_settings"]["contact_permission_approved"], 1);

  // Without the local user row, and without the settings row: 401, no part of a view.
  struct Case {
    std::string name, table;
  };
  for (const auto& c : std::vector<Case>{{"no user row", "ktl_user"}, {"no settings row", "account_settings"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(orm::Exec("DELETE FROM " + c.table));
    auto missing = Env::Get().Call("GET", "/api/account/settings", user_);
    EXPECT_EQ(missing.status, 401);
    EXPECT_EQ(Body(missing), ErrorBody("DB error", "Settings not found for the user"));
  }
  // Saving without a row answers the same.
  auto save = Save({{"name", "theme"}, {"value", "dark"}});
  // A save does not create the missing row: it is refused in the same words as the view.
  EXPECT_EQ(save.status, 401);
  EXPECT_EQ(Body(save), ErrorBody("DB error", "Settings not found for the user"));
}

TEST_F(SettingsRoutesTest, EachSettingChangesItsColumn) {
  struct Case {
    std::string name, value;
    int status;
    std::string body;
    // Null for the refused cases, where the whole row must equal the one read before the request.
    std::function<void(const models::AccountSettings&)> check;
  };
  // The cases build on one another in a single row. "encrypt_email" is first set to 1, so the 0
  // after "yes" shows that a value other than "1" is stored as off and not ignored. An empty value
  // is refused for the theme but allowed for the signature, since that is how a signature is
  // removed. The "os" setting is refused with 403 and no body.
  const std::vector<Case> cases = {
      {"", "1", 401, ErrorBody("validation_error", "Name Can not be empty").dump(), nullptr},
      {"theme", "", 401, ErrorBody("validation_error", "Value Can not be empty").dump(), nullptr},
      {"os", "linux", 403, "", nullptr},
      {"encrypt_email", "1", 204, "", [](const auto& s) { EXPECT_EQ(s.EncryptEmail, 1); }},
      {"encrypt_email", "yes", 204, "", [](const auto& s) { EXPECT_EQ(s.EncryptEmail, 0); }},
      {"verify_email", "1", 204, "", [](const auto& s) { EXPECT_EQ(s.VerifyEmail, 1); }},
      {"invite_accept_notification", "1", 204, "", [](const auto& s) { EXPECT_EQ(s.InviteAcceptNotification, 1); }},
      {"invite_request_notification", "1", 204, "", [](const auto& s) { EXPECT_EQ(s.InviteRequestNotification, 1); }},
      {"global_font", "serif", 204, "", [](const auto& s) { EXPECT_EQ(s.GlobalFont, "serif"); }},
      {"theme", "dark", 204, "", [](const auto& s) { EXPECT_EQ(s.Theme, "dark"); }},
      {"signature", "Regards", 204, "",
       [](const auto& s) {
         EXPECT_EQ(s.Signature, "Regards");
         EXPECT_EQ(s.SignatureType, "global");
       }},
      {"signature", "", 204, "",
       [](const auto& s) {
         EXPECT_EQ(s.Signature, "");
         EXPECT_EQ(s.SignatureType, "global");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    const auto before = Row();
    auto reply = Save({{"name", c.name}, {"value", c.value}});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // Both rows are turned into JSON so that every serialized column is compared at once,
    // including those the refused setting does not name.
    if (c.check) c.check(Row());
    else EXPECT_EQ(nlohmann::json(Row()), nlohmann::json(before));
  }
}

TEST_F(SettingsRoutesTest, TheIntervalReRegistersTheMailJobs) {
  auto rows = [](const std::string& topic) {
    return Count("SELECT count(*) FROM task WHERE topic = '" + topic + "'");
  };
  struct Step {
    std::string value;
    int64_t emailRows;
    bool scheduled;
  };
  // The first 0 shows that no jobs are queued when checking is off. Saving 5 twice must leave one
  // row per topic, so the old registration is replaced and not added to. The final 0 removes rows
  // and schedule again.
  const std::vector<Step> steps = {{"0", 0, false}, {"5", 1, true}, {"5", 1, true}, {"0", 0, false}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.value);
    ASSERT_EQ(Save({{"name", "check_for_new_email_interval"}, {"value", s.value}}).status, 204);
    EXPECT_EQ(Row().CheckForNewEmailInterval, std::stoll(s.value));
    EXPECT_EQ(rows("EmailsTask"), s.emailRows);
    EXPECT_EQ(rows("EncryptedEmailsTask"), s.emailRows);
    EXPECT_EQ(Scheduled("EmailsTask"), s.scheduled);
    EXPECT_EQ(Scheduled("EncryptedEmailsTask"), s.scheduled);
    if (s.emailRows > 0) {
      // The new interval has to reach the stored input of the job as well, because a row
      // registered with the earlier value would satisfy the plain count above.
      EXPECT_EQ(Count("SELECT count(*) FROM task WHERE topic = 'EmailsTask' AND input LIKE '%\"FetchInterval\":5%'"), 1);
      EXPECT_TRUE(framework::DefaultCronScheduler().Running());
    }
  }
}

TEST_F(SettingsRoutesTest, NeverForgetsTheRememberedPassphrase) {
  auto first = Save({{"name", "remember_passphrase"}, {"value", "forever"}, {"passphrase", "words to keep"}});
  ASSERT_EQ(first.status, 204);
  // The path is kept now, since "never" empties the column and the file could no longer be found
  // to check that it is gone.
  const std::string file = Row().PassphraseFileName;
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(Row().GetPassphraseValue(), "words to keep");

  // The same session is asked to forget it too.
  std::string cookie;
  // Keeps "name=value" without the cookie's attributes. The same text is later sent back as the
  // Cookie header, which puts the second save into this session.
  for (const auto& c : first.cookies)
    if (c.rfind(framework::GlobalSessions().CookieName() + "=", 0) == 0) cookie = c.substr(0, c.find(';'));
  ASSERT_FALSE(cookie.empty());
  // Sessions are looked up by the value alone, so the part up to the equals sign is cut off. The
  // handle is kept, and the removal made by the second save is observed through it.
  auto session = framework::GlobalSessions().Find(cookie.substr(cookie.find('=') + 1));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Get<std::string>(controllers::PassphraseSessionKey(user_.KtlId)), "words to keep");

  // A passphrase is sent along on purpose: with "never" it must be dropped, not stored. All places
  // are then checked: the encrypted column, the file name, the file itself and the session.
  ASSERT_EQ(Save({{"name", "remember_passphrase"}, {"value", "never"}, {"passphrase", "ignored"}}, {{"Cookie", cookie}})
                .status,
            204);
  const auto row = Row();
  EXPECT_EQ(row.RememberPassphraseDuration, "never");
  EXPECT_EQ(row.EncryptedPassphrase, "");
  EXPECT_EQ(row.PassphraseFileName, "");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(session->Get<std::string>(controllers::PassphraseSessionKey(user_.KtlId)).has_value());
}

// A save writes only the column it changes: the notification jobs write the
// row's sync time meanwhile, and a whole-row write would put back the time
// the save had read. The database tells which columns an UPDATE names.
TEST_F(SettingsRoutesTest, ASaveLeavesTheSyncTimeColumnAlone) {
  // Each updated row that fires the trigger adds one row here, so the count at the end is the
  // number of unwanted writes.
  ASSERT_FALSE(orm::Exec("CREATE TABLE sync_time_writes (n INTEGER)"));
  // UPDATE OF fires when the statement names the column, even if the value stays the same.
  // Comparing the column before and after would miss such a write.
  ASSERT_FALSE(orm::Exec("CREATE TRIGGER sync_time_written AFTER UPDATE OF last_notification_sync_time ON "
                         "account_settings BEGIN INSERT INTO sync_time_writes VALUES (1); END"));
  // One setting for each kind of save: a plain column, the interval with its jobs, the passphrase
  // with its file, and the emptied signature. The passphrase field is sent every time but matters
  // to only one of them.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"theme", "dark"}, {"check_for_new_email_interval", "5"}, {"remember_passphrase", "forever"},
           {"signature", ""}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Save({{"name", name}, {"value", value}, {"passphrase", "pp"}}).status, 204);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM sync_time_writes"), 0);
  // The trigger goes first: while it exists without its table, an update of the sync time would
  // fail.
  EXPECT_FALSE(orm::Exec("DROP TRIGGER sync_time_written"));
  EXPECT_FALSE(orm::Exec("DROP TABLE sync_time_writes"));
}

}  // namespace
