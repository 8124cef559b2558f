// Starts the staged executable the way a user does, with a throw-away home
// and XDG folders, and ends it with SIGTERM: a first start, and starts that
// meet what earlier runs or other programs left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/kit/temp_dir.h"
#include "support/program/program.h"

namespace fs = std::filesystem;

namespace {

// Counts matches that do not overlap, as the search resumes after the whole match: "aa" in "aaaa"
// gives 2. `part` must not be empty, or the search would never advance.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// One run of the program in its own home (the running-program harness).
using Launch = kestrelle_test::Program;

std::string QueryOne(const fs::path& db, const char* sql) {
  sqlite3* handle = nullptr;
  std::string out = "<error>";
  // Read-only mode does not create a missing file, so the query cannot itself produce the database
  // it checks.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr) == SQLITE_OK) {
      // The column's text belongs to the statement, so it has to be copied into `out` before the
      // finalize.
      out = sqlite3_step(stmt) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "<none>";
    }
    sqlite3_finalize(stmt);
  }
  // SQLite can hand back a handle even when the open fails, so the close runs on both paths.
  sqlite3_close(handle);
  return out;
}

TEST(Process, FirstStartMakesFoldersDatabaseAndLogAndSigtermEndsIt) {
  Launch run("run");
  ASSERT_TRUE(run.Start("0"));  // another instance (or a developer's) may hold the production port
  const fs::path db = run.DatabaseDir() / "ktl_db.sqlite";
  ASSERT_TRUE(run.WaitForStartUp()) << run.Console();
  const std::string console = run.Console();
  EXPECT_EQ(Count(console, "Kestrelle: http://127.0.0.1:"), 1u) << console;
  // The port is not known beforehand, so only the start of the address and a closing "/" at a
  // line's end are checked.
  EXPECT_NE(console.find("/\n", console.find("Kestrelle: http://127.0.0.1:")), std::string::npos) << console;

  EXPECT_EQ(run.Stop(), 0);
  EXPECT_NE(run.LogText().find("Quitting..."), std::string::npos);

  for (const fs::path& folder : {run.DataDir(), run.DataDir() / "mail", run.DatabaseDir(), run.Log().parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    // The mask drops the file type bits: a folder's 040700 becomes 0700, access for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  for (const fs::path& file : {db, run.Log()}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  // WAL mode is stored in the database file, so this new connection still sees it after the
  // program has ended.
  EXPECT_EQ(QueryOne(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryOne(db, "SELECT app_version FROM version"), "2.2.2");
}

// A socket that holds a loopback port for the test.
class HeldPort {
 public:
  // The zeroed address asks for port 0, which lets the kernel pick a free one; getsockname then
  // reads back which. If any step fails, port_ stays 0.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~HeldPort() { ::close(fd_); }
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Starts that meet what earlier runs, kills and other programs left behind.
TEST(Process, StartsThatMeetWhatWasLeftBehind) {
  // Declared ahead of the cases because the last one captures it by reference, and the port must
  // stay held while that case runs.
  HeldPort taken;
  // `prepare` runs before the program starts and lays out its home; `port_taken` chooses between
  // the held port and "0".
  struct Case {
    std::string name;
    std::function<void(Launch&)> prepare;
    bool port_taken;
    std::function<void(Launch&)> check;  // after the start-up, before SIGTERM
  };
  const std::vector<Case> cases = {
      {"a copy of the template cut short by a kill",
       [](Launch& run) {
         fs::create_directories(run.DatabaseDir());
         // The temporary stream closes at the end of the statement, so all 1000 bytes are written
         // before the start.
         std::ofstream(run.DatabaseDir() / "ktl_db.sqlite.tmp-Xy12Ab") << std::string(1000, 'x');
       },
       false,
       [](Launch& run) {
         EXPECT_FALSE(fs::exists(run.DatabaseDir() / "ktl_db.sqlite.tmp-Xy12Ab")) << "the leftover stayed";
         EXPECT_EQ(QueryOne(run.DatabaseDir() / "ktl_db.sqlite", "SELECT app_version FROM version"), "2.2.2");
       }},
      {"a database file of no bytes",
       [](Launch& run) {
         fs::create_directories(run.DatabaseDir());
         std::ofstream{run.DatabaseDir() / "ktl_db.sqlite"};
       },
       false,
       [](Launch& run) {
         EXPECT_EQ(QueryOne(run.DatabaseDir() / "ktl_db.sqlite", "SELECT app_version FROM version"), "2.2.2");
       }},
      {"the database folder's place taken by a file",
       [](Launch& run) {
         // Makes the data folder but not the database folder, whose path must be free for the
         // regular file written next.
         fs::create_directories(run.DataDir());
         std::ofstream(run.DatabaseDir()) << "not a folder";
       },
       false,
       [](Launch& run) {
         // The reason reaches the console and the log, once each.
         const std::string reason = "Not a directory";
         // An exact count of 1 catches a reason that is missing as well as one reported twice.
         EXPECT_EQ(Count(run.Console(), reason), 1u) << run.Console();
         EXPECT_EQ(Count(run.LogText(), reason), 1u) << run.LogText();
         EXPECT_NE(run.LogText().find("Database could not be opened:"), std::string::npos) << run.LogText();
       }},
      {"the port held by another program", [](Launch&) {}, true,
       [&](Launch& run) {
         const std::string line = "Kestrelle: cannot listen on 127.0.0.1:" + taken.Port() + ": the port is in use";
         EXPECT_EQ(Count(run.Console(), line), 1u) << run.Console();
         // The address line must be absent, since nothing is being served at it.
         EXPECT_EQ(Count(run.Console(), "Kestrelle: http://"), 0u) << run.Console();
         EXPECT_EQ(Count(run.LogText(), "HTTP server could not listen:"), 1u) << run.LogText();
       }},
  };
  // Each case gets a new Launch, so what one leaves behind does not reach the next. A failed
  // ASSERT ends the whole test, and the remaining cases do not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch run("start");
    c.prepare(run);
    ASSERT_TRUE(run.Start(c.port_taken ? taken.Port() : "0"));
    ASSERT_TRUE(run.WaitForStartUp()) << "no start-up within a minute: " << run.Console();
    c.check(run);
    // Whatever went wrong, the program keeps running until asked to stop.
    EXPECT_EQ(run.Stop(), 0) << run.Console();
  }
}

}  // namespace
