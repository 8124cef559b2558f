// The write-ahead log being copied into the database file: by the background
// thread while writers go on, by a writer itself past the hard limit, and the
// background thread and its connection gone once the database is closed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "orm/db.h"
#include "temp_db.h"

namespace ormtest {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kPageSize = 4096;
// A row of this size fills about one page of its own.
constexpr int kRowBytes = 3000;

class CheckpointTest : public TempDbTest {
 protected:
  void SetUp() override {
    TempDbTest::SetUp();
    ASSERT_FALSE(orm::Exec("PRAGMA page_size=" + std::to_string(kPageSize)));
    ASSERT_FALSE(orm::Exec("CREATE TABLE fill (id INTEGER PRIMARY KEY, b BLOB)"));
  }
  std::string File() const { return db_.DatabaseFile().string(); }
  static int64_t SizeOf(const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? 0 : static_cast<int64_t>(n);
  }
  // Frames in the log file (the file keeps its size when the log restarts).
  int64_t LogPages() const { return (SizeOf(File() + "-wal") - 32) / (kPageSize + 24); }
  int64_t FilePages() const { return SizeOf(File()) / kPageSize; }

  // `commits` transactions, each adding `rows` rows of about a page.
  static void Insert(int commits, int rows) {
    for (int c = 0; c < commits; ++c) {
      ASSERT_FALSE(orm::Exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
          "INSERT INTO fill (b) SELECT randomblob(?) FROM n",
          {orm::Value(int64_t{rows}), orm::Value(int64_t{kRowBytes})}));
    }
  }
  // `commits` transactions, each rewriting every row: the log grows, the
  // database does not.
  static void Rewrite(int commits) {
    for (int c = 0; c < commits; ++c) {
      ASSERT_FALSE(orm::Exec("UPDATE fill SET b = randomblob(?)", {orm::Value(int64_t{kRowBytes})}));
    }
  }
  // Waits up to a minute for the database file to reach `pages`.
  bool WaitForFilePages(int64_t pages) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (FilePages() < pages) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  static size_t Threads() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
  }
};

TEST_F(CheckpointTest, TheLogReachesTheFileWhileTheWriterPauses) {
  // Past the background mark but short of the writer's: only the background
  // thread copies these pages into the file, and nothing writes after them.
  const int rows = orm::kBackgroundCheckpointPages / 10 + 20;
  Insert(10, rows);
  ASSERT_LT(LogPages(), orm::kWriterCheckpointPages);
  EXPECT_TRUE(WaitForFilePages(10 * rows)) << "the file has " << FilePages() << " pages";
}

TEST_F(CheckpointTest, TheLogStaysBoundedUnderAWriterThatNeverPauses) {
  const int rows = 50;
  Insert(1, rows);
  // Five times the hard limit written in one go.
  Rewrite(5 * orm::kWriterCheckpointPages / rows);
  // A writer's own checkpoint gives way to a background one under way, which
  // the log may outgrow the limit by while it runs.
  EXPECT_LE(LogPages(), 2 * orm::kWriterCheckpointPages);
  // And every row still reads back.
  auto count = orm::Query("SELECT count(*), sum(length(b)) FROM fill");
  ASSERT_FALSE(count.err) << count.err.message();
  EXPECT_EQ(std::get<int64_t>(count.value.at(0).at(0)), rows);
  EXPECT_EQ(std::get<int64_t>(count.value.at(0).at(1)), int64_t{rows} * kRowBytes);
}

TEST_F(CheckpointTest, ClosingEndsTheBackgroundThreadAndReopeningStartsItAgain) {
  const size_t before = Threads();
  const int rows = orm::kBackgroundCheckpointPages / 10 + 20;
  Insert(10, rows);
  ASSERT_TRUE(WaitForFilePages(10 * rows));
  orm::CloseDatabase();
  EXPECT_EQ(Threads(), before) << "no thread outlives the database";
  // The log's pages were all in the file when the last connection closed.
  EXPECT_FALSE(fs::exists(File() + "-wal"));

  ASSERT_FALSE(orm::OpenDatabaseFile(File()));
  const int64_t pages = FilePages();
  Insert(10, rows);
  EXPECT_TRUE(WaitForFilePages(pages + 10 * rows)) << "the file has " << FilePages() << " pages";
}

}  // namespace
}  // namespace ormtest
