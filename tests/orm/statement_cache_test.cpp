// The statements each connection keeps prepared, the change counters of the
// tables, and SQLite's memory statistics being off.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sqlite3.h>

#include <string>
#include <thread>
#include <vector>

#include "item_model.h"
#include "orm/crud.h"
#include "orm/db.h"
#include "orm/schema.h"
#include "support/kit/temp_dir.h"
#include "temp_db.h"

namespace ormtest {
namespace {

class StatementCacheTest : public TempDbTest {
 protected:
  void SetUp() override {
    TempDbTest::SetUp();
    orm::Register<Item>();
    ASSERT_FALSE(orm::SyncSchema());
  }
  void Add(const std::string& name, int64_t count) {
    Item it = MakeItem(name, count);
    ASSERT_TRUE(orm::Insert(it).ok());
  }
  static std::vector<std::string> Names() {
    std::vector<std::string> out;
    auto rows = orm::GetAll<Item>({});
    EXPECT_FALSE(rows.err) << rows.err.message();
    for (const auto& r : rows.value.rows) out.push_back(r.Name);
    return out;
  }
};

TEST_F(StatementCacheTest, TheSameStatementIsPreparedOnce) {
  Add("a", 1);
  const size_t before = orm::CachedStatementsOnThisThread();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Names(), std::vector<std::string>{"a"});
  EXPECT_EQ(orm::CachedStatementsOnThisThread(), before + 1) << "one list query, one statement";
  // Values bound to one use are gone at the next.
  auto first = orm::GetOneBy<Item>("name", orm::Value(std::string("a")));
  auto none = orm::GetOneBy<Item>("name", orm::Value(std::string("b")));
  EXPECT_FALSE(first.err);
  EXPECT_TRUE(orm::IsNoRows(none.err));
}

TEST_F(StatementCacheTest, CachedStatementsFollowTheSchemaAsItGrows) {
  Add("a", 1);
  EXPECT_EQ(Names(), std::vector<std::string>{"a"});
  // A newer program version adds a column and an index under the cached
  // statements.
  ASSERT_FALSE(orm::Exec("ALTER TABLE items ADD COLUMN later TEXT NOT NULL DEFAULT ''"));
  ASSERT_FALSE(orm::Exec("CREATE INDEX items_count ON items (count)"));
  ASSERT_FALSE(orm::SyncSchema());
  Add("b", 2);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(StatementCacheTest, AClosedConnectionTakesItsStatementsAlong) {
  Add("in the first file", 1);
  EXPECT_EQ(Names(), std::vector<std::string>{"in the first file"});
  // A statement still in use when the database is switched finishes safely.
  auto held = orm::Stmt::Prepare("SELECT name FROM items");
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(held.value.Step().value);

  orm::CloseDatabase();
  ASSERT_FALSE(orm::OpenDatabaseFile(dir_.File("second.sqlite")));
  EXPECT_EQ(orm::CachedStatementsOnThisThread(), 0u) << "statements of the closed connection were kept";
  ASSERT_FALSE(orm::SyncSchema());
  EXPECT_TRUE(Names().empty()) << "a statement of the first file answered for the second";
  Add("in the second file", 2);
  EXPECT_EQ(Names(), std::vector<std::string>{"in the second file"});
  held = orm::Stmt();  // finalized now, on a connection that is gone
}

TEST_F(StatementCacheTest, AStatementInUseIsNotHandedOutTwice) {
  for (int i = 0; i < 3; ++i) Add("n" + std::to_string(i), i);
  const std::string sql = "SELECT name FROM items ORDER BY id";
  auto outer = orm::Stmt::Prepare(sql);
  ASSERT_TRUE(outer.ok());
  int pairs = 0;
  while (outer.value.Step().value) {
    // The same text inside the loop gets a statement of its own.
    auto inner = orm::Query(sql);
    ASSERT_FALSE(inner.err);
    pairs += static_cast<int>(inner.value.size());
  }
  EXPECT_EQ(pairs, 9);
}

TEST_F(StatementCacheTest, TheCacheIsBounded) {
  for (size_t i = 0; i < orm::kStatementCache + 40; ++i) {
    auto rows = orm::Query("SELECT " + std::to_string(i));
    ASSERT_FALSE(rows.err);
  }
  EXPECT_LE(orm::CachedStatementsOnThisThread(), orm::kStatementCache);
}

// Statements that differ in their text (a value or a list length formed into
// it) come and go through the bounded cache: nothing keeps their texts.
TEST_F(StatementCacheTest, DistinctTextsLeaveNoMemoryBehind) {
  const std::string pad(200, 'x');
  auto run = [&pad](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      auto rows = orm::Query("SELECT " + std::to_string(i) + " AS n, '" + pad + "' AS pad");
      ASSERT_FALSE(rows.err) << rows.err.message();
    }
  };
  // The cache full first, so that what it holds does not count below.
  run(0, orm::kStatementCache + 40);
  const size_t before = mallinfo2().uordblks;
  run(orm::kStatementCache + 40, orm::kStatementCache + 20040);
  const size_t after = mallinfo2().uordblks;
  // 20000 texts of some 230 bytes: held, they would come to several MiB.
  EXPECT_LT(after, before + (size_t{1} << 20)) << "grew by " << (after - before) << " bytes";
}

TEST_F(StatementCacheTest, EveryThreadHasItsOwn) {
  Add("a", 1);
  std::vector<std::string> seen;
  std::thread other([&] { seen = Names(); });
  other.join();
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  EXPECT_EQ(Names(), std::vector<std::string>{"a"});
}

// A reader that saw the same counter before and after reading knows no row
// changed in between; the counter moves for every way a row can change.
TEST_F(StatementCacheTest, TableChangesCountEveryWriteAndItsCommit) {
  Add("a", 1);
  struct Case {
    std::string name;
    std::string sql;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"a read", "SELECT * FROM items", false},
      {"an update that matches nothing", "UPDATE items SET count = 5 WHERE id = -1", false},
      {"an insert", "INSERT INTO items (name, count, flag, score, theme) VALUES ('b', 2, 0, 0, '')", true},
      {"an update", "UPDATE items SET count = count + 1", true},
      {"a delete of one row", "DELETE FROM items WHERE name = 'b'", true},
      {"a delete of every row at once", "DELETE FROM items", true},
  };
  for (const auto& c : cases) {
    const uint64_t before = orm::TableChanges("items");
    ASSERT_FALSE(orm::Exec(c.sql)) << c.name;
    EXPECT_EQ(orm::TableChanges("items") != before, c.moves) << c.name;
  }
  // Inside a transaction the counter moves with the change and once more
  // when it is committed.
  uint64_t during = 0;
  const uint64_t before = orm::TableChanges("items");
  ASSERT_FALSE(orm::Transaction([&] {
    Item it = MakeItem("c", 3);
    auto id = orm::Insert(it);
    during = orm::TableChanges("items");
    return id.err;
  }));
  EXPECT_GT(during, before);
  EXPECT_GT(orm::TableChanges("items"), during) << "the commit did not move the counter";
}

// A change that hands back rows is committed only when its statement ends,
// after its rows were read (or when it is reset early): a reader that read
// the row as it was in between must see the counter move after that.
TEST_F(StatementCacheTest, AChangeThatReturnsRowsCountsItsCommitWhenItEnds) {
  Add("a", 1);
  for (const bool read_to_the_end : {true, false}) {
    SCOPED_TRACE(read_to_the_end ? "read to its end" : "reset after its first row");
    auto st = orm::Stmt::Prepare("UPDATE items SET count = count + 1 RETURNING count");
    ASSERT_TRUE(st.ok()) << st.err.message();
    auto row = st.value.Step();
    ASSERT_TRUE(row.ok() && row.value) << "the changed row";
    const uint64_t seen = orm::TableChanges("items");
    int64_t count_elsewhere = -1;
    std::thread other([&] {
      auto r = orm::GetOneBy<Item>("name", orm::Value(std::string("a")));
      if (r.ok()) count_elsewhere = r.value.Count;
    });
    other.join();
    auto now = orm::GetOneBy<Item>("name", orm::Value(std::string("a")));
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(count_elsewhere, now.value.Count - 1) << "another connection read the row as it was";
    if (read_to_the_end) {
      auto end = st.value.Step();
      ASSERT_TRUE(end.ok() && !end.value);
    } else {
      st.value = orm::Stmt();
    }
    EXPECT_GT(orm::TableChanges("items"), seen) << "the commit did not move the counter";
  }
}

TEST_F(StatementCacheTest, SqliteKeepsNoMemoryStatistics) {
  Add("a", 1);
  EXPECT_EQ(Names().size(), 1u);
  // With the statistics off SQLite counts nothing (and takes no global lock
  // for each allocation).
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

}  // namespace
}  // namespace ormtest

// The change counter's authorizer must not get in the way of dropping what
// the schema holds: a dropped table or index is gone, not silently kept.
TEST(ChangeCounter, DropsOfTablesAndIndexesTakeEffect) {
  kestrelle_test::TempDir dir("orm-drop");
  ASSERT_FALSE(orm::OpenDatabaseFile((dir / "t.sqlite").string()));
  ASSERT_FALSE(orm::Exec("CREATE TABLE t (id integer primary key, v text)"));
  ASSERT_FALSE(orm::Exec("CREATE INDEX t_v ON t (v)"));
  ASSERT_FALSE(orm::Exec("DROP INDEX t_v"));
  EXPECT_FALSE(orm::Exec("CREATE INDEX t_v ON t (v)")) << "the dropped index was kept";
  ASSERT_FALSE(orm::Exec("DROP TABLE t"));
  auto left = orm::Query("SELECT count(*) FROM sqlite_master WHERE name IN ('t', 't_v')");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(orm::detail::ToInt(left.value.at(0).at(0)), 0) << "the dropped table was kept";
  orm::CloseDatabase();
}
