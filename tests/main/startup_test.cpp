/*
 * Drives the start-up steps that create the user's folders, find the interface files and decide
 * from a stored version whether old data must be wiped. The folder tests share a fixture that
 * points HOME at a temporary directory and puts the process-wide configuration and settings back
 * to defaults. They then run a step and read the chosen paths back through base::GetSettings().
 * The migration tests need no fixture: they pass the version reader and the wipe in as lambdas and
 * count the calls.
 */
#include "main/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/settings.h"
#include "conf/config.h"
#include "support/kit/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class UserFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.path();
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_STATE_HOME");
    // Both are globals that outlive a test, so the "dev" run mode set by one test would otherwise
    // reach the next.
    conf::Config = conf::DefaultConfiguration();
    base::ResetSettings();
  }

  // A failed stat gives 0, so a missing folder fails the comparison with 0700 without a separate
  // existence check.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  kestrelle_test::TempDir folder_{"folders"};
  fs::path root_;
};

TEST_F(UserFoldersTest, FirstStartCreatesEveryFolderOwnerOnly) {
  app::MakeUserFolders();
  // The mail folders come later, once the session manager runs.
  EXPECT_FALSE(fs::exists(base::GetSettings().AppUserCacheDir + "/mail"));
  app::MakeMailFolders();
  // With both XDG variables unset the paths fall back to folders under HOME. Data goes by the
  // bundle identifier, logs by the application name.
  const std::string data = (root_ / ".local/share" / conf::Config.AppBundleIdentifier).string();
  const std::string logs = (root_ / ".local/state" / conf::Config.AppName / "Logs").string();
  const base::Settings s = base::GetSettings();
  struct Case {
    const char* key;
    std::string setting;  // "" for a folder no setting names
    std::string path;
  } cases[] = {
      {"AppUserConfigDir", s.AppUserConfigDir, data},
      {"AppUserCacheDir", s.AppUserCacheDir, data},
      {"AppUserLogDir", s.AppUserLogDir, logs},
      {"ktl_mail_dir", s.ktl_mail_dir, data + "/mail"},
      {"ktl_signature_attachment_dir", s.ktl_signature_attachment_dir, data + "/mail/signature/attachment"},
      {"signature folder", "", data + "/mail/signature"},
      {"address_book_avatar_dir", s.address_book_avatar_dir, data + "/address_book_avatar"},
  };
  for (const auto& c : cases) {
    // A blank in the key marks a row that has no setting to compare. A real setting left empty,
    // such as ktl_mail_dir, is still compared and fails.
    if (!c.setting.empty() || std::string(c.key).find(' ') == std::string::npos) {
      EXPECT_EQ(c.setting, c.path) << c.key;
    }
    EXPECT_EQ(Mode(c.path), 0700u) << c.key;
  }
  EXPECT_EQ(s.CommitId.size(), 8u);
}

TEST_F(UserFoldersTest, DevRunModeKeepsItsDataApart) {
  conf::Config.RunMode = "dev";
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
  app::MakeUserFolders();
  const base::Settings s = base::GetSettings();
  for (const std::string& path : {s.AppUserConfigDir, s.AppUserCacheDir, s.AppUserLogDir}) {
    EXPECT_EQ(fs::path(path).filename(), "dev") << path;
    EXPECT_TRUE(fs::is_directory(path)) << path;
  }
  EXPECT_EQ(s.AppUserConfigDir,
            (root_ / "data" / conf::Config.AppBundleIdentifier / "dev").string());
}

TEST_F(UserFoldersTest, InterfaceFoldersComeFromTheResourcesFolder) {
  ::setenv("KESTRELLE_RESOURCES_DIR", (root_ / "Resources").c_str(), 1);
  app::SetInterfaceFolders();
  const base::Settings s = base::GetSettings();
  EXPECT_EQ(s.StaticDir, (root_ / "Resources" / "static").string());
  EXPECT_EQ(s.ViewsPath, (root_ / "Resources" / "views").string());
  ::unsetenv("KESTRELLE_RESOURCES_DIR");
}

// The boundary is 2.1.1 itself, and a pre-release sorts before its release, so "2.1.1-beta" wipes
// and "2.1.1" does not. A short "1.9" and a leading "v" are accepted.
TEST(Migration, WipesOnlyForVersionsBeforeConversations) {
  struct Case {
    std::string stored;
    int wipes;
    bool error;
  } cases[] = {
      {"2.0.9", 1, false}, {"1.9", 1, false},      {"2.1.1-beta", 1, false}, {"2.1.1", 0, false},
      {"2.2.2", 0, false}, {"v3.0.0", 0, false},   {"", 0, true},           {"not a version", 0, true},
  };
  for (const auto& c : cases) {
    int wipes = 0;
    auto err = app::MigrateToEmailConversation([&] { return ktl::Result<std::string>(c.stored); },
                                               [&] {
                                                 ++wipes;
                                                 // An empty Error means success, so an error seen
                                                 // below can only come from reading the version.
                                                 return ktl::Error();
                                               });
    EXPECT_EQ(wipes, c.wipes) << c.stored;
    EXPECT_EQ(static_cast<bool>(err), c.error) << c.stored;
  }
}

TEST(Migration, UnreadableVersionRowSkipsTheWipe) {
  int wipes = 0;
  auto err = app::MigrateToEmailConversation([] { return ktl::Result<std::string>(ktl::Error("no row found")); },
                                             [&] {
                                               ++wipes;
                                               return ktl::Error();
                                             });
  EXPECT_TRUE(err);
  EXPECT_EQ(wipes, 0);
}

}  // namespace
