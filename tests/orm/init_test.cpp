// Opening the database at start-up: template copy, creation without a
// template, file modes, the journal mode seen by another client.
#include <gtest/gtest.h>
#include <sqlite3.h>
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

TEST_F(InitTest, FirstStartCopiesTheTemplateOwnerOnly) {
  std::string tmpl = MakeTemplate();
  std::string dbDir = dir_.File("config/database");
  bool fatal = true;
  ASSERT_FALSE(orm::InitDatabaseAt({dbDir, tmpl}, &fatal));
  EXPECT_FALSE(fatal);
  std::string db = dbDir + "/ktl_db.sqlite";
  EXPECT_EQ(ModeOf(dir_.File("config")), 0700u);
  EXPECT_EQ(ModeOf(dbDir), 0700u);
  EXPECT_EQ(ModeOf(db), 0600u);
  auto rows = orm::GetAll<Item>({});
  ASSERT_FALSE(rows.err);
  ASSERT_EQ(rows.value.rows.size(), 1u);
  EXPECT_EQ(rows.value.rows[0].Name, "from the template");
  EXPECT_EQ(ExternalPragma(db, "journal_mode"), "wal");
  if (fs::exists(db + "-wal")) {
    EXPECT_EQ(ModeOf(db + "-wal"), 0600u);
  }

  // Second start: the existing file is used as it is, never refreshed.
  Item added = MakeItem("added later", 2);
  ASSERT_TRUE(orm::Insert(added).ok());
  orm::CloseDatabase();
  ASSERT_FALSE(orm::InitDatabaseAt({dbDir, tmpl}));
  EXPECT_EQ(orm::GetAll<Item>({}).value.rows.size(), 2u);
}

TEST_F(InitTest, WithoutATemplateTheSchemaIsCreated) {
  std::string dbDir = dir_.File("database");
  ASSERT_FALSE(orm::InitDatabaseAt({dbDir, dir_.File("no-such-template.sqlite")}));
  EXPECT_EQ(ModeOf(dbDir + "/ktl_db.sqlite"), 0600u);
  Item it = MakeItem("x", 1);
  EXPECT_TRUE(orm::Insert(it).ok());
  EXPECT_EQ(ExternalPragma(dbDir + "/ktl_db.sqlite", "journal_mode"), "wal");
}

TEST_F(InitTest, AFailedCopyLeavesNoPartialFile) {
  std::string dbDir = dir_.File("database");
  fs::create_directories(dbDir);
  // A folder opens for reading but fails on the first read.
  std::string unreadable = dir_.File("template-is-a-folder");
  fs::create_directories(unreadable);
  bool fatal = true;
  auto err = orm::InitDatabaseAt({dbDir, unreadable}, &fatal);
  ASSERT_TRUE(err);
  EXPECT_FALSE(fatal);
  EXPECT_TRUE(Entries(dbDir).empty()) << *Entries(dbDir).begin();
  EXPECT_FALSE(orm::IsOpen());

  // The next start tries again and succeeds.
  std::string tmpl = MakeTemplate();
  ASSERT_FALSE(orm::InitDatabaseAt({dbDir, tmpl}));
  EXPECT_EQ(orm::GetAll<Item>({}).value.rows.size(), 1u);
}

TEST_F(InitTest, CopyIntoAFolderThatCannotBeWrittenLeavesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  std::string tmpl = MakeTemplate();
  std::string ro = dir_.File("readonly");
  fs::create_directories(ro);
  ::chmod(ro.c_str(), 0500);
  EXPECT_TRUE(orm::CopyFileAtomically(tmpl, ro + "/ktl_db.sqlite"));
  ::chmod(ro.c_str(), 0700);
  EXPECT_TRUE(Entries(ro).empty());
}

TEST_F(InitTest, AFileThatIsNotADatabaseIsFatal) {
  std::string dbDir = dir_.File("database");
  fs::create_directories(dbDir);
  std::ofstream(dbDir + "/ktl_db.sqlite") << std::string(4096, 'x');
  bool fatal = false;
  auto err = orm::InitDatabaseAt({dbDir, ""}, &fatal);
  ASSERT_TRUE(err);
  EXPECT_TRUE(fatal);
  EXPECT_EQ(err.message().rfind("DB initialization failed: ", 0), 0u) << err.message();
  EXPECT_FALSE(orm::IsOpen());
}

TEST_F(InitTest, AWideExistingFileIsMadeOwnerOnly) {
  std::string dbDir = dir_.File("database");
  ASSERT_FALSE(orm::InitDatabaseAt({dbDir, ""}));
  orm::CloseDatabase();
  ::chmod((dbDir + "/ktl_db.sqlite").c_str(), 0666);
  ASSERT_FALSE(orm::InitDatabaseAt({dbDir, ""}));
  EXPECT_EQ(ModeOf(dbDir + "/ktl_db.sqlite"), 0600u);
}

// What start-up writes while opening the database, by the state of the files:
// the path line before a copy only, the two failure lines, and whether the
// database stays in use.
TEST_F(InitTest, StartMessagesFollowTheStateOfTheFiles) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dbPath)> prepare;  // the state left by earlier runs
    bool announcesPath;        // "dbDestPath: <path>" on the console
    std::string stderrHas;     // what standard error shows
    bool stderrExactly;        // and nothing else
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
  std::vector<Case> cases = {
      {"first start copies the template", nothing, true, "", true, false, true, 1},
      {"second start uses the file as it is", earlierStart, false, "", true, false, true, 0},
      {"a zero-length file is kept and gets every table", zeroLength, false, "", true, false, true, 0},
      // Refused as a whole: no pragma is tried on it.
      {"a file that is not a database", notADatabase, false, "DB initialization failed\n", true, true, false, -1},
      {"a schema that cannot be synchronised", viewInTheWay, false, "Migration error: ", false, false, true, -1},
  };
  std::string tmpl = MakeTemplate();
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string dbDir = dir_.File("case" + std::to_string(i) + "/database");
    std::string dbPath = dbDir + "/ktl_db.sqlite";
    c.prepare(dbPath);
    bool fatal = !c.fatal;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto err = orm::InitDatabaseAt({dbDir, tmpl}, &fatal);
    std::string out = testing::internal::GetCapturedStdout();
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
    EXPECT_EQ(static_cast<bool>(err), c.fatal) << err.message();
    EXPECT_EQ(orm::IsOpen(), c.open);
    if (c.templateRows >= 0) {
      auto rows = orm::GetAll<Item>({});
      ASSERT_FALSE(rows.err) << rows.err.message();
      EXPECT_EQ(static_cast<int64_t>(rows.value.rows.size()), c.templateRows);
    }
    orm::CloseDatabase();
  }
}

}  // namespace
}  // namespace ormtest
