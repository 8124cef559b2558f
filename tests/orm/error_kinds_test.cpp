// The store's failures carry kinds a caller can act on: a write that collides
// with stored rows is a Conflict, a database held by another connection is
// Busy (the same work may be tried again), anything else stays Other.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "orm/crud.h"
#include "orm/rows.h"
#include "item_model.h"
#include "temp_db.h"

namespace ormtest {
namespace {

class ErrorKindsTest : public TempDbTest {
 protected:
  void SetUp() override {
    TempDbTest::SetUp();
    orm::Register<Item>();
    ASSERT_FALSE(orm::SyncSchema());
    ASSERT_FALSE(orm::Exec("CREATE TABLE rules (k TEXT UNIQUE, n INTEGER NOT NULL, c INTEGER CHECK (c > 0))"));
    ASSERT_FALSE(orm::Exec("INSERT INTO rules (k, n, c) VALUES ('taken', 1, 1)"));
    ASSERT_FALSE(orm::Exec("CREATE TRIGGER refuse BEFORE UPDATE ON items BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
};

TEST_F(ErrorKindsTest, EachFailureOfTheStoreHasTheKindOfItsCause) {
  Item stored = MakeItem("stored", 1);
  ASSERT_TRUE(orm::Insert(stored).ok());
  struct Case {
    const char* what;
    std::function<ktl::Error()> run;
    ktl::ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"a UNIQUE clash", [] { return orm::Exec("INSERT INTO rules (k, n, c) VALUES ('taken', 1, 1)"); },
       ktl::ErrorKind::Conflict},
      {"a NOT NULL column left empty", [] { return orm::Exec("INSERT INTO rules (k, n, c) VALUES ('a', NULL, 1)"); },
       ktl::ErrorKind::Conflict},
      {"a CHECK refused", [] { return orm::Exec("INSERT INTO rules (k, n, c) VALUES ('b', 1, 0)"); },
       ktl::ErrorKind::Conflict},
      {"a trigger's refusal", [&stored] { return orm::UpdateById(stored); }, ktl::ErrorKind::Conflict},
      {"a clash inside a transaction",
       [] {
         return orm::Transaction(
             [] { return orm::Exec("INSERT INTO rules (k, n, c) VALUES ('taken', 1, 1)"); });
       },
       ktl::ErrorKind::Conflict},
      {"a clash through the named-rows reader",
       [] { return orm::QueryNamed("INSERT INTO rules (k, n, c) VALUES ('taken', 1, 1) RETURNING k", {}, -1).err; },
       ktl::ErrorKind::Conflict},
      {"a table that does not exist", [] { return orm::Exec("SELECT * FROM nowhere"); }, ktl::ErrorKind::Other},
      {"a malformed statement", [] { return orm::Exec("SELEC 1"); }, ktl::ErrorKind::Other},
      {"a missing row", [] { return orm::DeleteById<Item>(999).err; }, ktl::ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto err = c.run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind(), c.kind) << err.message();
  }
}

// Another connection (another process, say) holds the write lock past our
// busy time-out: every way a write can meet it answers Busy, and the same
// write succeeds once the lock is gone.
TEST_F(ErrorKindsTest, ADatabaseHeldByAnotherConnectionIsBusy) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_.DatabaseFile().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto mine = orm::Connection();
  ASSERT_TRUE(mine.ok());
  sqlite3_busy_timeout(mine.value, 50);

  struct Case {
    const char* what;
    std::function<ktl::Error()> run;
  };
  const std::vector<Case> cases = {
      {"a statement", [] { return orm::Exec("INSERT INTO rules (k, n, c) VALUES ('late', 1, 1)"); }},
      {"an insert of a record",
       [] {
         Item item = MakeItem("late", 1);
         return orm::Insert(item).err;
       }},
      {"a transaction's start", [] { return orm::Transaction([] { return ktl::Error(); }); }},
      {"the named-rows reader",
       [] { return orm::QueryNamed("INSERT INTO rules (k, n, c) VALUES ('late', 1, 1) RETURNING k", {}, -1).err; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto err = c.run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind(), ktl::ErrorKind::Busy) << err.message();
  }

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(other);
  EXPECT_FALSE(cases.front().run());
  sqlite3_busy_timeout(mine.value, 60000);
}

// The same connection still reading a table it is asked to drop: SQLite's
// "locked", which is Busy too.
TEST_F(ErrorKindsTest, ATableInUseOnTheSameConnectionIsBusy) {
  Item a = MakeItem("a", 1), b = MakeItem("b", 2);
  ASSERT_TRUE(orm::Insert(a).ok());
  ASSERT_TRUE(orm::Insert(b).ok());
  auto reading = orm::Stmt::Prepare("SELECT id FROM items");
  ASSERT_TRUE(reading.ok());
  auto row = reading.value.Step();
  ASSERT_TRUE(row.ok() && row.value);
  auto err = orm::Exec("DROP TABLE rules");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.kind(), ktl::ErrorKind::Busy) << err.message();
}

}  // namespace
}  // namespace ormtest
