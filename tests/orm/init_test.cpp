// Opening the database at start-up: template copy, creation without a
// template, file modes, the journal mode seen by another client, and copies
// that fail part way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "orm/crud.h"
#include "orm/init.h"
#include "orm/schema.h"
#include "item_model.h"
#include "support/kit/log_capture.h"
#include "temp_db.h"

namespace ormtest {
namespace {
namespace fs = std::filesystem;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// What another SQLite client sees.
std::string ExternalPragma(const std::string& path, const std::string& pragma) {
  sqlite3* db = nullptr;
  std::string out = "error";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, ("PRAGMA " + pragma).c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orm::ResetRegistry();
    orm::Register<Item>();
  }
  void TearDown() override {
    orm::CloseDatabase();
    orm::ResetRegistry();
  }
  // A template with one row, made by the ORM itself.
  std::string MakeTemplate() {
    std::string path = dir_.File("template.sqlite");
    EXPECT_FALSE(orm::OpenDatabaseFile(path));
    EXPECT_FALSE(orm::SyncSchema());
    Item it = MakeItem("from the template", 1);
    EXPECT_TRUE(orm::Insert(it).ok());
    orm::CloseDatabase();
    return path;
  }
  TempDir dir_;
};

TEST_F(InitTest, FirstStartMakesEverythingOwnerOnlyInWal) {
  std::string tmpl = MakeTemplate();
  std::string dbDir = dir_.File("config/database");
  ASSERT_FALSE(orm::InitDatabaseAt({dbDir, tmpl}));
  std::string db = dbDir + "/ktl_db.sqlite";
  EXPECT_EQ(ModeOf(dir_.File("config")), 0700u);
  EXPECT_EQ(ModeOf(dbDir), 0700u);
  EXPECT_EQ(ModeOf(db), 0600u);
  EXPECT_EQ(ExternalPragma(db, "journal_mode"), "wal");
  if (fs::exists(db + "-wal")) {
    EXPECT_EQ(ModeOf(db + "-wal"), 0600u);
  }
  orm::CloseDatabase();
  // Without a template as well.
  std::string bare = dir_.File("bare/database");
  ASSERT_FALSE(orm::InitDatabaseAt({bare, dir_.File("no-such-template.sqlite")}));
  EXPECT_EQ(ModeOf(bare + "/ktl_db.sqlite"), 0600u);
  EXPECT_EQ(ExternalPragma(bare + "/ktl_db.sqlite", "journal_mode"), "wal");
}

// Copies that fail part way, each by a fault root meets as well: nothing
// is left beside the target and the target is as it was.
TEST_F(InitTest, ACopyThatFailsLeavesNothingBehind) {
  std::string tmpl = MakeTemplate();
  const auto template_size = fs::file_size(tmpl);
  ASSERT_GT(template_size, 1024u);
  struct Case {
    std::string name;
    std::function<std::string()> target;  // prepares the target, answers its path
    rlim_t file_size_limit;               // RLIM_INFINITY: none
  };
  const std::vector<Case> cases = {
      {"the target is a folder with something in it",
       [&] {
         fs::create_directories(dir_.File("busy/ktl_db.sqlite/inside"));
         return dir_.File("busy/ktl_db.sqlite");
       },
       RLIM_INFINITY},
      {"the target's folder is a file",
       [&] {
         std::ofstream(dir_.File("plain")) << "x";
         return dir_.File("plain/ktl_db.sqlite");
       },
       RLIM_INFINITY},
      {"the disk takes no more than half the file",
       [&] {
         fs::create_directories(dir_.File("full"));
         return dir_.File("full/ktl_db.sqlite");
       },
       static_cast<rlim_t>(template_size / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = c.target();
    const std::string folder = fs::path(target).parent_path().string();
    const auto before = fs::is_directory(folder) ? Entries(folder) : std::set<std::string>{};
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
    if (c.file_size_limit != RLIM_INFINITY) {
      rlimit limited = saved;
      limited.rlim_cur = c.file_size_limit;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    auto err = orm::CopyFileAtomically(tmpl, target);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(err) << "the copy reported success";
    if (fs::is_directory(folder)) {
      EXPECT_EQ(Entries(folder), before);
    }
  }
}

TEST_F(InitTest, AWideExistingFileIsMadeOwnerOnly) {
  std::string dbDir = dir_.File("database");
  ASSERT_FALSE(orm::InitDatabaseAt({dbDir, ""}));
  orm::CloseDatabase();
  ::chmod((dbDir + "/ktl_db.sqlite").c_str(), 0666);
  ASSERT_FALSE(orm::InitDatabaseAt({dbDir, ""}));
  EXPECT_EQ(ModeOf(dbDir + "/ktl_db.sqlite"), 0600u);
}

// What start-up does and writes while opening the database, by the state of
// the files: the path line before a copy only, the failure lines with their
// reasons, whether the database stays in use, and what the folder holds.
TEST_F(InitTest, StartMessagesFollowTheStateOfTheFiles) {
  enum class Template { Usable, Missing, Unreadable };
  struct Case {
    std::string name;
    std::function<void(const std::string& dbPath)> prepare;  // the state left by earlier runs
    Template templ;
    bool announcesPath;        // "dbDestPath: <path>" on the console
    std::string stderrHas;     // what standard error shows
    bool stderrExactly;        // and nothing else
    bool fails;                // an error is answered
    bool fatal;
    bool open;                 // the database is in use afterwards
    int64_t templateRows;      // rows of the template's table seen afterwards; -1: not checked
  };
  auto nothing = [](const std::string&) {};
  auto earlierStart = [](const std::string& dbPath) {
    fs::create_directories(fs::path(dbPath).parent_path());
    ASSERT_FALSE(orm::OpenDatabaseFile(dbPath));
    ASSERT_FALSE(orm::SyncSchema());
    orm::CloseDatabase();
  };
  auto zeroLength = [](const std::string& dbPath) {
    fs::create_directories(fs::path(dbPath).parent_path());
    std::ofstream{dbPath};
  };
  // What a kill during an earlier copy left (before the rename).
  auto leftover = [](const std::string& dbPath) {
    fs::create_directories(fs::path(dbPath).parent_path());
    std::ofstream(dbPath + ".tmp-Ab12Cd") << std::string(100, 'x');
  };
  auto earlierStartAndLeftover = [&](const std::string& dbPath) {
    earlierStart(dbPath);
    leftover(dbPath);
  };
  auto failedCopyBefore = [&](const std::string& dbPath) {
    const std::string folder = fs::path(dbPath).parent_path().string();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(orm::InitDatabaseAt({folder, dir_.File("template-is-a-folder")}));
    testing::internal::GetCapturedStderr();
  };
  auto folderIsAFile = [](const std::string& dbPath) {
    const fs::path folder = fs::path(dbPath).parent_path();
    fs::create_directories(folder.parent_path());
    std::ofstream(folder) << "x";
  };
  auto notADatabase = [](const std::string& dbPath) {
    fs::create_directories(fs::path(dbPath).parent_path());
    std::ofstream(dbPath) << std::string(4096, 'x');
  };
  // A view where the table should be: columns cannot be added to it.
  auto viewInTheWay = [](const std::string& dbPath) {
    fs::create_directories(fs::path(dbPath).parent_path());
    ASSERT_FALSE(orm::OpenDatabaseFile(dbPath));
    ASSERT_FALSE(orm::Exec("CREATE VIEW items AS SELECT 1 AS id"));
    orm::CloseDatabase();
  };
  const auto U = Template::Usable;
  std::vector<Case> cases = {
      {"first start copies the template", nothing, U, true, "", true, false, false, true, 1},
      // Never refreshed from the template: its row does not appear.
      {"second start uses the file as it is", earlierStart, U, false, "", true, false, false, true, 0},
      {"a zero-length file is made from the template", zeroLength, U, true, "", true, false, false, true, 1},
      {"a copy's leftover beside a database is removed", earlierStartAndLeftover, U, false, "", true, false, false,
       true, 0},
      {"a copy's leftover beside no database is removed", leftover, U, true, "", true, false, false, true, 1},
      {"without a template the schema is created", nothing, Template::Missing, true, "No template database at", false,
       false, false, true, 0},
      {"a template that cannot be read leaves no partial file", nothing, Template::Unreadable, true,
       "Failed to copy the template database: ", false, true, false, false, -1},
      {"a start after a failed copy tries again", failedCopyBefore, U, true, "", true, false, false, true, 1},
      {"the database folder's place is taken by a file", folderIsAFile, U, false,
       "Failed to create the database folder: ", false, true, false, false, -1},
      // Refused as a whole: no pragma is tried on it.
      {"a file that is not a database", notADatabase, U, false, "DB initialization failed\nfile is not a database\n",
       true, true, true, false, -1},
      {"a schema that cannot be synchronised", viewInTheWay, U, false, "Migration error: ", false, false, false, true,
       -1},
  };
  std::string tmpl = MakeTemplate();
  fs::create_directories(dir_.File("template-is-a-folder"));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string dbDir = dir_.File("case" + std::to_string(i) + "/database");
    std::string dbPath = dbDir + "/ktl_db.sqlite";
    c.prepare(dbPath);
    const std::string templ = c.templ == Template::Usable    ? tmpl
                              : c.templ == Template::Missing ? dir_.File("no-such-template.sqlite")
                                                             : dir_.File("template-is-a-folder");
    bool fatal = !c.fatal;
    kestrelle_test::LogCapture log;
    testing::internal::CaptureStderr();
    auto err = orm::InitDatabaseAt({dbDir, templ}, &fatal);
    std::string out = log.All();
    std::string errText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("[I] dbDestPath: " + dbPath + "\n") != std::string::npos, c.announcesPath) << out;
    if (!c.announcesPath) {
      EXPECT_EQ(out.find("dbDestPath:"), std::string::npos) << out;
    }
    if (c.stderrExactly) {
      EXPECT_EQ(errText, c.stderrHas);
    } else {
      EXPECT_NE(errText.find(c.stderrHas), std::string::npos) << errText;
    }
    EXPECT_EQ(fatal, c.fatal);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.message();
    if (c.fails) {
      // The reason the system gave is on the console, once.
      EXPECT_FALSE(err.message().empty());
      const std::string reason = err.message().substr(err.message().rfind(": ") + 2);
      EXPECT_NE(errText.find(reason), std::string::npos) << errText;
      EXPECT_EQ(errText.find(reason), errText.rfind(reason)) << "the reason was written twice: " << errText;
    }
    if (c.fatal) {
      EXPECT_EQ(err.message().rfind("DB initialization failed: ", 0), 0u) << err.message();
    }
    EXPECT_EQ(orm::IsOpen(), c.open);
    if (c.templateRows >= 0) {
      auto rows = orm::GetAll<Item>({});
      ASSERT_FALSE(rows.err) << rows.err.message();
      EXPECT_EQ(static_cast<int64_t>(rows.value.rows.size()), c.templateRows);
      Item it = MakeItem("written after the start", 1);
      EXPECT_TRUE(orm::Insert(it).ok());
    }
    if (fs::is_directory(dbDir)) {
      for (const auto& name : Entries(dbDir)) {
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << "left in the folder: " << name;
      }
      if (c.templ == Template::Unreadable) {
        EXPECT_TRUE(Entries(dbDir).empty()) << *Entries(dbDir).begin();
      }
    }
    orm::CloseDatabase();
  }
}

}  // namespace
}  // namespace ormtest
