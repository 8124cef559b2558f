// The memory of the key passphrase on a real database, a secret store on a
// key file, a temporary folder of the test's own and a clock the test moves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "models/accounts/account_settings.h"
#include "models/contacts/general_settings_ops.h"
#include "models/accounts/passphrase_memory.h"
#include "models/accounts/unix_clock.h"
#include "orm/db.h"
#include "platform/secret_store.h"
#include "support/accounts_env/accounts_env.h"
#include "support/kit/log_capture.h"
#include "support/kit/temp_dir.h"

namespace {
namespace fs = std::filesystem;

// The second at which the clock stands when a test begins. A fixed start lets expiries be written
// exactly: a duration of 3600 must end at T + 3600 = 1'800'003'600.
constexpr int64_t T = 1'800'000'000;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test an empty database, its own TMPDIR and a clock that reads now_, so a test passes
// time by assigning to now_. Passphrase files are expected in that folder, which is how the tests
// can count them.
class PassphraseMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    accounts_env::Env::Get().ResetDatabase();
    const char* old = std::getenv("TMPDIR");
    // Copied into a string because setenv may invalidate the pointer getenv gave. hadTmp_ keeps an
    // unset variable apart from an empty one, so TearDown can restore either.
    oldTmp_ = old ? old : "";
    hadTmp_ = old != nullptr;
    tmp_ = std::make_unique<kestrelle_test::TempDir>("passphrase");
    ::setenv("TMPDIR", tmp_->str().c_str(), 1);
    models::SetUnixClockForTesting([this] { return now_; });
  }
  void TearDown() override {
    // The installed clock captures this fixture, so it must be removed before the fixture is
    // destroyed.
    models::SetUnixClockForTesting(nullptr);
    if (hadTmp_) ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  models::AccountSettings NewRow(const std::string& duration, int64_t user = 41) {
    models::AccountSettings row;
    row.KtlAccountId = user;
    row.RememberPassphraseDuration = duration;
    // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions returning
    // void.
    EXPECT_TRUE(models::AddAccountSettings(row).ok());
    return row;
  }
  // Reads a new copy from the database, so checks see what was written and not what an object in
  // the test still remembers.
  static models::AccountSettings Stored(int64_t user = 41) {
    return models::GetAccountSettingsByKtlUserId(user).value;
  }
  std::vector<fs::path> PassphraseFiles() const {
    std::vector<fs::path> out;
    // Matches by prefix, since each store picks a new file name: whatever starts with
    // "passphrase.txt" counts, and other files in the folder are ignored.
    for (const auto& e : fs::directory_iterator(tmp_->path()))
      if (e.path().filename().string().rfind("passphrase.txt", 0) == 0) out.push_back(e.path());
    return out;
  }

  int64_t now_ = T;
  std::unique_ptr<kestrelle_test::TempDir> tmp_;
  std::string oldTmp_;
  bool hadTmp_ = false;
};

// Stores at T, recalls at T + recallOffset through a newly read row, then checks the row and the
// folder. An expired or unreadable memory must be cleared by the recall itself, which is why the
// row is read once more afterwards.
TEST_F(PassphraseMemoryTest, StoreAndRecallByDuration) {
  struct Case {
    std::string name;
    std::string duration;
    std::string passphrase;
    // Seconds between the store and the recall. With 3600 stored, an offset of 3600 still recalls
    // and 3601 does not, so the expiry second itself is included.
    int64_t recallOffset;
    bool deleteFile;
    // expected
    bool fileNamed;
    // Whether the column holds a sealed value after the recall; if not, it must be empty. With
    // "reboot" it stays empty and the file alone carries the passphrase.
    bool sealedInColumn;
    int64_t expiresIn;  // -1: not checked
    std::string recalled;
    bool filePresent;
  };
  // A duration that is no number acts as zero seconds: "abc" expires at T, so it recalls at offset
  // 0 and is gone at 1. "forever" also stores T, yet recalls long after, so its expiry is not
  // consulted. Adding T to the largest int64 would overflow, and the expected expiry is INT64_MAX
  // instead.
  const std::vector<Case> cases = {
      {"seconds, at the last valid second", "3600", "correct horse", 3600, false, true, true, T + 3600,
       "correct horse", true},
      {"seconds, one second late", "3600", "correct horse", 3601, false, false, false, 0, "", false},
      {"forever never expires", "forever", "battery staple", 10'000'000, false, true, true, T, "battery staple", true},
      {"reboot reads the file", "reboot", "with blanks  ", 10'000'000, false, true, false, 0, "with blanks  ", true},
      {"reboot with the file gone", "reboot", "gone", 5, true, true, false, 0, "", false},
      {"a duration that is no number, same second", "abc", "pw", 0, false, true, true, T, "pw", true},
      {"a duration that is no number, a second later", "abc", "pw", 1, false, false, false, 0, "", false},
      {"an empty passphrase changes nothing", "3600", "", 0, false, false, false, 0, "", false},
      {"a duration beyond the clock's range never expires", "9223372036854775807", "far", 10'000'000, false, true,
       true, INT64_MAX, "far", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accounts_env::Env::Get().ResetDatabase();
    // Files of the previous case would otherwise be counted in this one.
    for (const auto& f : PassphraseFiles()) fs::remove(f);
    now_ = T;
    auto row = NewRow(c.duration);
    row.SetPassphraseValue(c.passphrase);

    auto stored = Stored();
    // Empty when nothing was stored, as with the empty passphrase. Otherwise the file must lie
    // directly in TMPDIR and be readable and writable by its owner alone.
    if (!stored.PassphraseFileName.empty()) {
      EXPECT_EQ(fs::path(stored.PassphraseFileName).parent_path(), tmp_->path());
      struct stat st {};
      ASSERT_EQ(::stat(stored.PassphraseFileName.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    if (c.deleteFile) fs::remove(stored.PassphraseFileName);

    now_ = T + c.recallOffset;
    auto reader = Stored();
    EXPECT_EQ(reader.GetPassphraseValue(), c.recalled);

    auto after = Stored();
    EXPECT_EQ(!after.PassphraseFileName.empty(), c.fileNamed);
    EXPECT_EQ(platform::SecretStore::IsSealed(after.EncryptedPassphrase), c.sealedInColumn);
    if (!c.sealedInColumn) {
      EXPECT_EQ(after.EncryptedPassphrase, "");
    }
    EXPECT_EQ(after.PassphraseExpiresIn, c.expiresIn);
    EXPECT_EQ(PassphraseFiles().size(), c.filePresent ? 1u : 0u);
    if (c.filePresent) {
      EXPECT_EQ(PassphraseFiles().front(), fs::path(after.PassphraseFileName));
      EXPECT_TRUE(platform::SecretStore::IsSealed(ReadAll(after.PassphraseFileName)));
    }
  }
}

// Under "never" a store call must wipe file, column and expiry even when given an empty
// passphrase, which under "3600" changes nothing.
TEST_F(PassphraseMemoryTest, NeverForgetsAnOlderSecretWhateverThePassphrase) {
  for (const std::string passphrase : {"new secret", ""}) {
    SCOPED_TRACE("passphrase '" + passphrase + "'");
    accounts_env::Env::Get().ResetDatabase();
    auto row = NewRow("forever");
    row.SetPassphraseValue("old secret");
    ASSERT_EQ(PassphraseFiles().size(), 1u);

    row.RememberPassphraseDuration = "never";
    // The update answers an error, so false means that it succeeded.
    EXPECT_FALSE(models::UpdateAccountSettingsColumnsById(row, {"RememberPassphraseDuration"}));
    EXPECT_TRUE(row.NeverRemeberPassphrase());
    row.SetPassphraseValue(passphrase);

    auto after = Stored();
    EXPECT_EQ(after.PassphraseFileName, "");
    EXPECT_EQ(after.EncryptedPassphrase, "");
    EXPECT_EQ(after.PassphraseExpiresIn, 0);
    EXPECT_TRUE(PassphraseFiles().empty());
    EXPECT_EQ(after.GetPassphraseValue(), "");
    // Switching back does not revive the old secret.
    after.RememberPassphraseDuration = "forever";
    EXPECT_EQ(after.GetPassphraseValue(), "");
  }
}

// Each store must write under a new name and delete the file the row named before, leaving one
// file in the folder.
TEST_F(PassphraseMemoryTest, ANewStoreReplacesTheOldFile) {
  auto row = NewRow("reboot");
  row.SetPassphraseValue("first");
  const std::string first = Stored().PassphraseFileName;
  row.SetPassphraseValue("second");
  const std::string second = Stored().PassphraseFileName;
  EXPECT_NE(first, second);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(PassphraseFiles(), std::vector<fs::path>{fs::path(second)});
  EXPECT_EQ(Stored().GetPassphraseValue(), "second");
}

TEST_F(PassphraseMemoryTest, ThePassphraseRestsNowhereInTheClear) {
  kestrelle_test::LogCapture logs;
  const std::string secret = "Unmistakable-Passphrase-7731";
  // Two users, one for each way of keeping it: "reboot" uses the file alone, "3600" the file and
  // the column. Both ways have to be searched.
  auto reboot = NewRow("reboot", 51);
  reboot.SetPassphraseValue(secret);
  auto timed = NewRow("3600", 52);
  timed.SetPassphraseValue(secret);
  // Recalled while the log is captured, so the log checks below cover reading as well as storing.
  EXPECT_EQ(Stored(51).GetPassphraseValue(), secret);
  EXPECT_EQ(Stored(52).GetPassphraseValue(), secret);

  const fs::path db = orm::DatabasePath();
  // SQLite may hold recent writes in the -wal file before they reach the main one, so all three
  // are searched; those that do not exist are skipped.
  for (const auto& file : {db, fs::path(db.string() + "-wal"), fs::path(db.string() + "-shm")}) {
    if (!fs::exists(file)) continue;
    EXPECT_EQ(ReadAll(file).find(secret), std::string::npos) << file;
  }
  // Makes sure that the loop below has both files to search.
  ASSERT_EQ(PassphraseFiles().size(), 2u);
  for (const auto& f : PassphraseFiles()) EXPECT_EQ(ReadAll(f).find(secret), std::string::npos) << f;
  EXPECT_FALSE(logs.Contains(secret));
  EXPECT_FALSE(logs.Contains("ktlsealed"));
}

TEST_F(PassphraseMemoryTest, AnotherWritersColumnSurvivesAStoreFromAnOlderCopy) {
  auto row = NewRow("3600");
  auto copy = Stored();  // read before the other writer
  models::AccountSettings other = Stored();
  other.LastNotificationSyncTime = "2026-01-02T03:04:05Z";
  ASSERT_FALSE(models::UpdateAccountSettingsColumnsById(other, {"LastNotificationSyncTime"}));

  // This copy still holds the old sync time. Writing the whole row from it would undo the other
  // writer's update.
  copy.SetPassphraseValue("pw");
  auto after = Stored();
  EXPECT_EQ(after.LastNotificationSyncTime, "2026-01-02T03:04:05Z");
  EXPECT_FALSE(after.PassphraseFileName.empty());

  // 4000 seconds is past the 3600 of the store, so the recall below takes the expiry path, again
  // from a copy with an outdated sync time.
  now_ += 4000;  // the expiry writes the same three columns only
  other.LastNotificationSyncTime = "2026-02-02T00:00:00Z";
  ASSERT_FALSE(models::UpdateAccountSettingsColumnsById(other, {"LastNotificationSyncTime"}));
  EXPECT_EQ(after.GetPassphraseValue(), "");
  EXPECT_EQ(Stored().LastNotificationSyncTime, "2026-02-02T00:00:00Z");
}

TEST_F(PassphraseMemoryTest, WritersFromOlderCopiesLeaveOneMemoryAndNoStrayFile) {
  // `stale` is read first; `fresh` is read later and acts in between.
  struct Case {
    std::string name, duration;
    std::function<void(models::AccountSettings& stale, models::AccountSettings& fresh)> act;
    std::string recalled;  // what the stored row recalls afterwards
  };
  const std::vector<Case> cases = {
      {"an expiry seen by an older copy keeps a newer store", "3600",
       [this](models::AccountSettings& stale, models::AccountSettings& fresh) {
         // The old memory ended at T + 3600, so at T + 4000 the stale copy sees an expiry while
         // the row already holds "new", good until T + 7600. Clearing must not hit that newer
         // store.
         now_ = T + 4000;
         fresh.SetPassphraseValue("new");
         EXPECT_EQ(stale.GetPassphraseValue(), "");  // the copy's own memory has expired
       },
       "new"},
      {"two stores from copies read before both", "reboot",
       [](models::AccountSettings& stale, models::AccountSettings& fresh) {
         // Both copies name only the file of "old". The second store has to remove the file of
         // "first" as well, which its own copy does not know.
         fresh.SetPassphraseValue("first");
         stale.SetPassphraseValue("second");
       },
       "second"},
      {"\"never\" from a copy read before a store", "forever",
       [](models::AccountSettings& stale, models::AccountSettings& fresh) {
         // The file to delete is again one that the stale copy has never heard of, so its name has
         // to come from the stored row.
         fresh.SetPassphraseValue("kept until never");
         stale.RememberPassphraseDuration = "never";
         EXPECT_FALSE(models::UpdateAccountSettingsColumnsById(stale, {"RememberPassphraseDuration"}));
         stale.SetPassphraseValue("");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accounts_env::Env::Get().ResetDatabase();
    for (const auto& f : PassphraseFiles()) fs::remove(f);
    now_ = T;
    NewRow(c.duration).SetPassphraseValue("old");
    auto stale = Stored();
    auto fresh = Stored();
    c.act(stale, fresh);
    auto after = Stored();
    EXPECT_EQ(after.GetPassphraseValue(), c.recalled);
    // Read again, since the recall may itself have changed the row.
    after = Stored();
    // The folder must agree with the row: no file when it names none, otherwise exactly the named
    // one.
    if (after.PassphraseFileName.empty()) {
      EXPECT_TRUE(PassphraseFiles().empty());
    } else {
      EXPECT_EQ(PassphraseFiles(), std::vector<fs::path>{fs::path(after.PassphraseFileName)});
    }
  }
}

// A store normally deletes the file the row named before. This one sits in the right folder but
// lacks the passphrase file's name, so it must survive.
TEST_F(PassphraseMemoryTest, AFileNamedByTheRowThatIsNotOursIsLeftAlone) {
  auto row = NewRow("forever");
  const auto foreign = tmp_->WriteFile("keep-me.txt", "data");
  row.PassphraseFileName = foreign.string();
  EXPECT_FALSE(models::UpdateAccountSettingsColumnsById(row, {"PassphraseFileName"}));
  row.SetPassphraseValue("pw");
  EXPECT_TRUE(fs::exists(foreign));
}

TEST(GeneralSettings, FirstRowIsTheOneThatMatters) {
  accounts_env::Env::Get().ResetDatabase();
  auto none = models::GetGeneralSettings();
  // An empty table is no error: the call succeeds and carries no value.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value.has_value());

  models::GeneralSettings allowed;
  allowed.ContactPermissionAllowed = 1;
  ASSERT_FALSE(models::CreateOrUpdateGeneralSettings(allowed));
  auto first = models::GetGeneralSettings();
  ASSERT_TRUE(first.value.has_value());
  EXPECT_TRUE(first.value->UserAllowedContactPermission());

  models::GeneralSettings denied;
  denied.Id = 999;  // whatever id the record carries, the first row is updated
  denied.ContactPermissionAllowed = 0;
  ASSERT_FALSE(models::CreateOrUpdateGeneralSettings(denied));
  auto rows = models::GetAllGeneralSettings({}, {}, {}, {}, 0, -1);
  // One row with the first row's id shows that the second call updated it and neither inserted a
  // row nor used id 999.
  ASSERT_EQ(rows.value.rows.size(), 1u);
  EXPECT_EQ(rows.value.rows[0].Id, first.value->Id);
  EXPECT_TRUE(rows.value.rows[0].UserDeniedContactPermission());
}

}  // namespace
