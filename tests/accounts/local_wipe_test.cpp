// The wipe of the locally cached mail over a populated database, and the
// account block that heads a rotated log file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/logs.h"
#include "base/settings.h"
#include "models/accounts/account_block.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/email_account.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/local_wipe.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/keys/pgp_key.h"
#include "orm/db.h"
#include "orm/schema.h"
#include "support/accounts_env/accounts_env.h"
#include "support/kit/log_capture.h"

namespace fs = std::filesystem;

namespace {

using accounts_env::Env;

// A failed query is reported with its table and error text and gives -1, so the comparison in the
// caller fails as well.
int64_t Count(const std::string& table) {
  auto rows = orm::Query("SELECT count(*) FROM " + orm::QuoteIdent(table));
  EXPECT_TRUE(rows.ok()) << table << ": " << rows.err.message();
  return rows.ok() ? orm::detail::ToInt(rows.value[0][0]) : -1;
}

// Sorted by name, so the lists from before and after the wipe can be compared directly.
std::vector<std::string> IndexesOf(const std::string& table) {
  std::vector<std::string> out;
  auto rows = orm::Query("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ? ORDER BY name",
                         {orm::Value(table)});
  EXPECT_TRUE(rows.ok());
  for (const auto& r : rows.value) out.push_back(orm::detail::ToText(r[0]));
  return out;
}

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // The stream is a temporary and closes at the end of the statement, so the text is on disk
  // before the next step.
  std::ofstream(file) << text;
}

// The mask leaves only the permission bits. A path that can't be read gives 0, which can't be
// mistaken for 0700.
unsigned Mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class LocalWipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::Get().ResetDatabase();
    // Tables another case dropped on purpose come back, as at a start.
    ASSERT_FALSE(orm::SyncSchema());
    // The settings are shared by the whole process, so they are saved here and put back in
    // TearDown.
    saved_ = base::GetSettings();
    // The wipe removes the configured folder with all its contents, so each test points it at a
    // folder of its own.
    mail_ = Env::Get().Root() / "wipe-mail";
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = mail_.string(); });
  }
  void TearDown() override {
    base::UpdateSettings([&](base::Settings& s) { s = saved_; });
    std::error_code ec;
    // The overloads with an error code do not throw, which matters for tests that never created
    // these paths.
    fs::remove_all(mail_, ec);
    fs::remove(Env::Get().Root() / "outside-request.json", ec);
  }
  base::Settings saved_;
  fs::path mail_;
};

// Fills every table the wipe clears and the mail folder, runs it once, and then checks what is
// gone, what is only reset and what stays.
TEST_F(LocalWipeTest, APopulatedStoreLosesItsMailAndKeepsItsAccounts) {
  auto user = Env::Get().SignIn("wipe");
  models::EmailAccount account;
  account.EmailAccountKtlUserId = user.KtlId;
  account.EmailAccountEmail = user.Email;
  ASSERT_TRUE(models::AddEmailAccount(account).ok());
  // Begins as authenticated with tokens, so the checks can show that the row survives while its
  // login is cleared.
  ASSERT_FALSE(orm::Exec("INSERT INTO email_settings (email_account_id, is_authenticated, access_token, refresh_token) "
                         "VALUES (?, 1, 'a', 'r')",
                         {orm::Value(account.Id)}));
  // Used both to fill and to check, so a table added here is covered on both sides.
  const std::vector<std::string> cleared = {"email", "recipient_email", "email_attachment", "folder",
                                            "ktl_email_data", "ktl_email_data_reference", "email_meta",
                                            "ktl_email_conversations", "ktl_email_conversation_folders",
                                            "folder_sync_state"};
  for (const auto& table : cleared) {
    // This table gets its two rows below, because they need file paths.
    if (table == "email_meta") continue;
    auto inserted = orm::Exec("INSERT INTO " + orm::QuoteIdent(table) + " DEFAULT VALUES");
    ASSERT_FALSE(inserted) << table << ": " << inserted.message();
  }
  const fs::path inside = mail_ / "1" / "request.json";
  // Outside the mail folder but named by an email_meta row, so the wipe learns of it and still has
  // to leave it.
  const fs::path outside = Env::Get().Root() / "outside-request.json";
  Write(inside, "{}");
  Write(outside, "{}");
  Write(mail_ / "1" / "INBOX" / "part.eml", "body");
  for (const auto& path : {inside, outside})
    ASSERT_FALSE(orm::Exec("INSERT INTO email_meta (request_data_file_path) VALUES (?)", {orm::Value(path.string())}));
  // The email table is dropped and made again, and SQLite drops a table's indexes with it. Taken
  // beforehand, the lists show whether they were rebuilt.
  const auto emailIndexes = IndexesOf("email");
  const auto recipientIndexes = IndexesOf("recipient_email");

  kestrelle_test::LogCapture logs;
  models::WipeOutEmailAccountData();

  for (const auto& table : cleared) EXPECT_EQ(Count(table), 0) << table;
  EXPECT_EQ(IndexesOf("email"), emailIndexes);
  EXPECT_EQ(IndexesOf("recipient_email"), recipientIndexes);
  auto settings = orm::Query("SELECT is_authenticated, access_token, refresh_token FROM email_settings");
  ASSERT_TRUE(settings.ok());
  // One row is still there: the login is emptied in place and the row is not deleted.
  ASSERT_EQ(settings.value.size(), 1u);
  EXPECT_EQ(orm::detail::ToInt(settings.value[0][0]), 0);
  EXPECT_EQ(orm::detail::ToText(settings.value[0][1]), "");
  EXPECT_EQ(orm::detail::ToText(settings.value[0][2]), "");
  // Accounts and users stay; the sign-in goes.
  EXPECT_EQ(Count("email_account"), 1);
  EXPECT_EQ(Count("oauth_access_tokens"), 0);
  EXPECT_FALSE(models::HasCurrentAccessToken());
  // The mail folder is back, empty and the user's alone; a request file
  // elsewhere is not the wipe's to remove.
  EXPECT_TRUE(fs::is_directory(mail_));
  // The nested INBOX folder and the request file are gone, so the folder was emptied at all
  // depths.
  EXPECT_TRUE(fs::is_empty(mail_));
  EXPECT_EQ(Mode(mail_), 0700u);
  EXPECT_TRUE(fs::exists(outside));
  // The counts follow from the seed: one default row for each table, and two for email_meta, for
  // the inside and the outside path.
  for (const char* line : {"WipeOutEmailAccountData started", "1 email table dropped", "1 ktl_email_data rows deleted",
                           "2 email_meta rows deleted", "1 folder_sync_state rows deleted",
                           "WipeOutEmailAccountData completed"})
    EXPECT_TRUE(logs.Contains(line)) << line;
}

// The wipe deletes a whole folder tree, so it must refuse values such as "/" or "relative/mail".
// The wipe returns nothing, so the log line is the sign of the refusal.
TEST_F(LocalWipeTest, AMailFolderSettingThatIsNoFolderOfOursIsNotRemoved) {
  for (const std::string dir : {"", "/", "relative/mail"}) {
    SCOPED_TRACE(dir);
    // Replaces the folder set in SetUp; TearDown restores the saved settings after the last value.
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = dir; });
    kestrelle_test::LogCapture logs;
    models::WipeOutEmailAccountData();
    EXPECT_TRUE(logs.Contains("mail directory remove error"));
    EXPECT_TRUE(fs::exists("/"));
  }
}

// The block needs a sign-in, a user row and a settings row. They are added one at a time, and the
// text stays empty until the third is there.
TEST_F(LocalWipeTest, TheAccountBlockOfTheSignedInUser) {
  EXPECT_EQ(models::GetAccountWithSettingsMessage(), "");  // nobody signed in
  auto user = Env::Get().SignIn("block");
  EXPECT_EQ(models::GetAccountWithSettingsMessage(), "");  // no user row yet
  models::KtlUser me;
  me.KtlId = user.KtlId;
  me.KtlUserStatus = "active";
  ASSERT_TRUE(models::AddKtlUser(me).ok());
  EXPECT_EQ(models::GetAccountWithSettingsMessage(), "");  // no settings row yet
  models::AccountSettings s;
  // Linked by the service's user id, like the accounts and the key added later.
  s.KtlAccountId = user.KtlId;
  s.EncryptEmail = 1;
  s.RememberPassphraseDuration = "reboot";
  s.CheckForNewEmailInterval = 15;
  ASSERT_TRUE(models::AddAccountSettings(s).ok());
  const std::string rule(35, '=');
  // The accounts line brings its own line end, so passing nothing leaves out the whole line.
  // EncryptEmail 1 reads "true", and the signing setting, not set here, reads "false".
  auto block = [&](const std::string& keyLine, const std::string& accountsLine) {
    return "Account info:\r\n" + rule + "\r\nKTL user id: " + std::to_string(user.KtlId) +
           "\r\nAccount status: active\r\nPublic key available: " + keyLine + "\r\n" + accountsLine + rule +
           "\r\nApplication settings info:\r\n" + rule +
           "\r\nAlways encrypt my email messages: true\r\nAlways sign/verify my email messages: false\r\n"
           "Enter super-secret email passphrase after: reboot\r\nCheck for new email messages in: 15 minutes\r\n" +
           rule + "\r\n";
  };
  EXPECT_EQ(models::GetAccountWithSettingsMessage(), block("false", ""));

  for (const char* address : {"one@example.org", "two@example.org"}) {
    models::EmailAccount a;
    a.EmailAccountKtlUserId = user.KtlId;
    a.EmailAccountEmail = address;
    ASSERT_TRUE(models::AddEmailAccount(a).ok());
  }
  // An active public key for email switches the key line from false to true.
  models::PgpKey key;
  key.PgpKeyKtlUserId = user.KtlId;
  key.Purpose = "email";
  key.KeyType = "public";
  key.IsActive = 1;
  ASSERT_TRUE(models::AddPgpKey(key).ok());
  {
    // It runs beside the log writer: it writes nothing itself.
    kestrelle_test::LogCapture quiet;
    EXPECT_EQ(models::GetAccountWithSettingsMessage(), block("true", "Email accounts number: 2\r\n"));
    EXPECT_EQ(quiet.All(), "");
  }

  // At a size rotation the new file starts with the block, and making it
  // wrote nothing into the log.
  const fs::path dir = Env::Get().Root() / "rotation-logs";
  base::logs::FileOptions options;
  // A hundred lines of more than 50 characters make over 5000 bytes, so the limit of 2048 is
  // passed during the loop. The daily rotation and the timer are off, which leaves size as the
  // only cause.
  options.maxSize = 2048;
  options.daily = false;
  options.midnightTimer = false;
  ASSERT_FALSE(base::logs::OpenFile(dir.string(), options));
  // Called by the logger while it rotates, which is why the function must not log anything itself.
  base::logs::SetOnLogRotate(&models::GetAccountWithSettingsMessage);
  for (int i = 0; i < 100; ++i) base::logs::Info("filler line", i, std::string(40, 'f'));
  base::logs::ResetForTesting();
  // Binary mode keeps the carriage returns that the expected block contains.
  std::ifstream in(dir / base::logs::kLogFileName, std::ios::binary);
  const std::string head((std::istreambuf_iterator<char>(in)), {});
  const std::string expected = block("true", "Email accounts number: 2\r\n");
  ASSERT_GE(head.size(), expected.size());
  // The block must start at the first byte; a line logged while it was being made would stand
  // before it or break it up.
  EXPECT_EQ(head.substr(0, expected.size()), expected);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
