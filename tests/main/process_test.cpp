// Starts the staged executable the way a user does, with a throw-away home
// folder, and ends it with SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitFor(const std::function<bool()>& ready) {
  for (int i = 0; i < 300; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(Process, FirstStartMakesFoldersDatabaseAndLogAndSigtermEndsIt) {
  fs::path home = fs::temp_directory_path() / ("kestrelle-run-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  const std::string exe = std::string(KESTRELLE_STAGE_DIR) + "/bin/kestrelle";
  ASSERT_TRUE(fs::exists(exe));

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_STATE_HOME");
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("KESTRELLE_SECRET_STORE", "file", 1);
    // Another instance (or a developer's) may hold the production port.
    ::setenv("KESTRELLE_HTTP_PORT", "0", 1);
    // The tray opens the interface by itself once it is served: not in a test.
    ::setenv("KESTRELLE_OPENER", "true", 1);
    // Nor does the update check reach the real feed.
    ::setenv("KESTRELLE_UPDATE_FEED_URL", "https://127.0.0.1:1/update.xml", 1);
    std::string out = (home / "stdout.txt").string();
    freopen(out.c_str(), "w", stdout);
    freopen(out.c_str(), "a", stderr);
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }

  const fs::path data = home / ".local/share/com.kestrelle.desktop";
  const fs::path db = data / "database/ktl_db.sqlite";
  const fs::path log = home / ".local/state/Kestrelle/Logs/ktl.log";
  EXPECT_TRUE(WaitFor([&] { return fs::exists(log) && fs::exists(db); })) << ReadAll(home / "stdout.txt");
  // Give start-up time to finish before it is asked to stop.
  EXPECT_TRUE(WaitFor([&] { return ReadAll(log).find("OS:") != std::string::npos; }));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(ReadAll(log).find("Quitting..."), std::string::npos);

  for (const fs::path& folder : {data, data / "mail", data / "database", log.parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  for (const fs::path& file : {db, log}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }

  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT app_version FROM version", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "2.2.2");
  sqlite3_finalize(stmt);
  sqlite3_close(handle);

  fs::remove_all(home);
}

}  // namespace
