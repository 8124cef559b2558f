// Table operations, JSON mapping, transactions, per-thread connections.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orm/crud.h"
#include "orm/json.h"
#include "orm/schema.h"
#include "item_model.h"
#include "support/kit/log_capture.h"
#include "temp_db.h"

namespace ormtest {
namespace {

using nlohmann::json;

// Each test begins on the temporary database set up by the base class, with Item registered and
// its table created. The tests then call free functions of orm that take no connection handle, so
// which database they reach depends on shared state and on the calling thread.
class CrudTest : public TempDbTest {
 protected:
  // The order matters: the base class has to run first so that there is a database to write to,
  // and Item has to be registered before SyncSchema can create its table. An orm error converts to
  // true, so ASSERT_FALSE here means success.
  void SetUp() override {
    TempDbTest::SetUp();
    orm::Register<Item>();
    ASSERT_FALSE(orm::SyncSchema());
  }
  // Answers -1 when the query fails, so a missing table or closed database can't pass for an empty
  // table where a test expects 0.
  int64_t Count() {
    auto rows = orm::Query("SELECT count(*) FROM items");
    return rows.ok() ? orm::detail::ToInt(rows.value[0][0]) : -1;
  }
};

// Every capital starts a new word, even within a run of capitals, so MessageID becomes
// message_i_d. A capital right after an underscore adds no second one, so _Hidden becomes _hidden.
TEST(SnakeCase, FormsColumnNamesFromFieldNames) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"ClientRefreshToken", "client_refresh_token"}, {"ResourceOwnerId", "resource_owner_id"},
      {"Id", "id"},  {"KtlId", "ktl_id"},  {"MessageID", "message_i_d"},  {"_Hidden", "_hidden"},
      {"Otp", "otp"}, {"already_snake", "already_snake"},
  };
  for (const auto& [field, column] : cases) EXPECT_EQ(orm::SnakeCase(field), column) << field;
}

TEST_F(CrudTest, InsertReadUpdateDeleteRoundTrip) {
  Item it = MakeItem("first", 7, true, 0.25);
  auto id = orm::Insert(it);
  ASSERT_TRUE(id.ok()) << id.err.message();
  // Insert also writes the new key back into the caller's object.
  EXPECT_EQ(it.Id, id.value);

  auto got = orm::GetById<Item>(id.value);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.Name, "first");
  EXPECT_EQ(got.value.Count, 7);
  EXPECT_TRUE(got.value.Flag);
  EXPECT_DOUBLE_EQ(got.value.Score, 0.25);

  got.value.Name = "renamed";
  // False is a zero value; reading it back below shows that an update stores it instead of taking
  // it for an unset field.
  got.value.Flag = false;
  ASSERT_FALSE(orm::UpdateById(got.value));
  auto again = orm::GetById<Item>(id.value);
  EXPECT_EQ(again.value.Name, "renamed");
  EXPECT_FALSE(again.value.Flag);

  // Capture starts just before the delete, because the log text is compared whole and an earlier
  // line would break the match.
  kestrelle_test::LogCapture deleted;
  auto err = orm::DeleteAndReport<Item>(id.value);
  EXPECT_EQ(deleted.All(), "Number of records deleted in database: 1\n");
  EXPECT_FALSE(err);
  EXPECT_TRUE(orm::IsNoRows(orm::GetById<Item>(id.value).err));
}

TEST_F(CrudTest, InsertingACopyOfARowMakesANewRow) {
  Item it = MakeItem("original", 1);
  ASSERT_TRUE(orm::Insert(it).ok());
  // The copy carries the key of the stored row. Insert has to ignore it and assign a fresh one, or
  // the two rows would clash on the primary key.
  Item copy = it;
  copy.Name = "copy";
  auto id = orm::Insert(copy);
  ASSERT_TRUE(id.ok()) << id.err.message();
  EXPECT_NE(id.value, it.Id);
  EXPECT_EQ(copy.Id, id.value);
  EXPECT_EQ(orm::GetById<Item>(it.Id).value.Name, "original");
  EXPECT_EQ(Count(), 2);
}

TEST_F(CrudTest, MissingRowsAnswerTheNoRowErrorAndChangeNothing) {
  Item ghost = MakeItem("ghost", 1);
  ghost.Id = 42;
  // An UPDATE that matches no row is no error to SQLite itself, so the orm has to turn zero
  // changed rows into the no-row error.
  EXPECT_TRUE(orm::IsNoRows(orm::UpdateById(ghost)));
  EXPECT_TRUE(orm::IsNoRows(orm::UpdateColumnsById(ghost, {"Name"})));
  kestrelle_test::LogCapture nothing;
  EXPECT_TRUE(orm::IsNoRows(orm::DeleteAndReport<Item>(42)));
  EXPECT_EQ(nothing.All(), "");
  EXPECT_TRUE(orm::IsNoRows(orm::GetById<Item>(42).err));
  EXPECT_TRUE(orm::IsNoRows(orm::GetOneBy<Item>("name", orm::Value(std::string("ghost"))).err));
  EXPECT_EQ(Count(), 0);
}

TEST_F(CrudTest, NoRowIsToldByKindNotByText) {
  const ktl::Error missing = orm::GetById<Item>(42).err;
  struct Case {
    const char* name;
    ktl::Error err;
    bool noRows;
  } cases[] = {
      {"a missing row", missing, true},
      {"wrapped by a caller", ktl::Error::Wrap("loading item", missing), true},
      {"the same text from elsewhere", ktl::Error(orm::kNoRowsText), false},
      {"another error", ktl::Error("disk I/O error"), false},
      {"no error", ktl::Error(), false},
  };
  // Shows that the third case has exactly the text of the first, so only the kind can tell them
  // apart.
  EXPECT_EQ(missing.message(), orm::kNoRowsText);
  for (const auto& c : cases) EXPECT_EQ(orm::IsNoRows(c.err), c.noRows) << c.name;
}

TEST_F(CrudTest, UpdatingChosenColumnsKeepsAConcurrentChange) {
  Item it = MakeItem("settings", 1);
  ASSERT_TRUE(orm::Insert(it).ok());
  // Both copies are taken before either write, so writerB still holds Count 1. Writing its whole
  // row would put 1 back over the 100 stored by writerA.
  Item writerA = it, writerB = it;
  writerA.Count = 100;
  ASSERT_FALSE(orm::UpdateColumnsById(writerA, {"Count"}));
  writerB.Name = "renamed";
  // A column may be given by its field name, as "Count" above, or by its column name, as here.
  ASSERT_FALSE(orm::UpdateColumnsById(writerB, {"name"}));
  auto got = orm::GetById<Item>(it.Id);
  EXPECT_EQ(got.value.Count, 100);
  EXPECT_EQ(got.value.Name, "renamed");
  // Text that names no column gives an error. Had the table been dropped, Count() below would give
  // -1 instead of 1.
  EXPECT_TRUE(orm::UpdateColumnsById(writerB, {"name; DROP TABLE items"}));
  EXPECT_EQ(Count(), 1);
}

TEST_F(CrudTest, UniqueViolationIsReturnedUnchanged) {
  struct U {
    int64_t Id = 0;
    std::string Key;
  };
  // A model local to this test, found through the model of the registry.
  orm::Model<U> m("uniques");
  m.Col("Id", &U::Id, {orm::PrimaryKey()}).Col("Key", &U::Key, {orm::Unique()});
  ASSERT_FALSE(orm::SyncTable(m.Def()));
  ASSERT_FALSE(orm::Exec("INSERT INTO uniques (key) VALUES (?)", {orm::Value(std::string("k"))}));
  auto err = orm::Exec("INSERT INTO uniques (key) VALUES (?)", {orm::Value(std::string("k"))});
  ASSERT_TRUE(err);
  // Only part of the text is looked for, since SQLite appends the table and column to it.
  EXPECT_NE(err.message().find("UNIQUE constraint failed"), std::string::npos) << err.message();
}

TEST_F(CrudTest, JsonUsesTheDeclaredKeysAndKinds) {
  Item it = MakeItem("j", 2, true, 3.5);
  it.Id = 9;
  it.Theme = "dark";
  EXPECT_EQ(orm::ToJson(it),
            (json{{"id", 9}, {"name", "j"}, {"count", 2}, {"flag", true}, {"score_value", 3.5}, {"theme", "dark"}}));

  Item back;
  // The whole number 1 is accepted for the floating-point score.
  ASSERT_FALSE(orm::FromJson(json{{"name", "k"}, {"count", 5}, {"flag", false}, {"score_value", 1}}, back));
  EXPECT_EQ(back.Name, "k");
  EXPECT_EQ(back.Count, 5);
  EXPECT_EQ(back.Theme, "");  // absent keys leave the field alone

  struct Bad {
    json in;
    std::string key;
  };
  for (const auto& c : {Bad{{{"count", "many"}}, "count"}, Bad{{{"name", 12}}, "name"},
                        Bad{{{"flag", "perhaps"}}, "flag"}}) {
    Item x;
    auto err = orm::FromJson(c.in, x);
    ASSERT_TRUE(err) << c.in.dump();
    EXPECT_EQ(err.message(), "invalid value for '" + c.key + "'");
    EXPECT_EQ(err.kind(), ktl::ErrorKind::BadInput);
  }
  Item x;
  // Input that isn't an object is reported as an error too, not thrown.
  EXPECT_TRUE(orm::FromJson(json::array(), x).Is(ktl::ErrorKind::BadInput));
}

TEST_F(CrudTest, TransactionIsAllOrNothing) {
  auto err = orm::Transaction([] {
    Item a = MakeItem("a", 1);
    EXPECT_TRUE(orm::Insert(a).ok());
    return ktl::Error("stop");
  });
  EXPECT_EQ(err.message(), "stop");
  EXPECT_EQ(Count(), 0);

  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // void. The exception must come back as an error, with the insert rolled back.
  err = orm::Transaction([]() -> ktl::Error {
    Item a = MakeItem("a", 1);
    EXPECT_TRUE(orm::Insert(a).ok());
    throw std::runtime_error("boom");
  });
  EXPECT_TRUE(err);
  EXPECT_EQ(Count(), 0);

  err = orm::Transaction([] {
    Item a = MakeItem("outer", 1);
    EXPECT_TRUE(orm::Insert(a).ok());
    // A failing inner unit rolls back only itself.
    auto inner = orm::Transaction([] {
      Item b = MakeItem("inner", 2);
      EXPECT_TRUE(orm::Insert(b).ok());
      return ktl::Error("inner failed");
    });
    EXPECT_TRUE(inner);
    // An empty error means success, so the outer unit commits although the inner one failed.
    return ktl::Error();
  });
  EXPECT_FALSE(err);
  auto rows = orm::GetAll<Item>({});
  ASSERT_EQ(rows.value.rows.size(), 1u);
  EXPECT_EQ(rows.value.rows[0].Name, "outer");
}

TEST_F(CrudTest, ConcurrentInsertsGetTheirOwnIds) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  // Sized before the threads start, and each thread appends only to its own inner vector, so no
  // lock is needed.
  std::vector<std::vector<std::pair<int64_t, std::string>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &got] {
      for (int i = 0; i < kPerThread; ++i) {
        // Names such as "t3-17" are unique across threads, so a wrong name under an id exposes a
        // mixed-up key.
        Item it = MakeItem("t" + std::to_string(t) + "-" + std::to_string(i), t);
        auto id = orm::Insert(it);
        if (!id.ok()) {
          ADD_FAILURE() << id.err.message();
          return;
        }
        got[static_cast<size_t>(t)].push_back({id.value, it.Name});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> ids;
  for (const auto& perThread : got) {
    ASSERT_EQ(perThread.size(), static_cast<size_t>(kPerThread));
    for (const auto& [id, name] : perThread) {
      ids.insert(id);
      auto row = orm::GetById<Item>(id);
      ASSERT_TRUE(row.ok());
      EXPECT_EQ(row.value.Name, name) << "id " << id << " belongs to another insert";
    }
  }
  // The set drops duplicates, so 8 * 40 = 320 entries means that no id was handed out twice.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(CrudTest, EveryConnectionGetsThePragmas) {
  // Connections belong to threads, so a fresh thread is what makes a new connection open with the
  // current options.
  auto pragmasOfANewConnection = [] {
    std::map<std::string, std::string> seen;
    std::thread other([&seen] {
      for (const char* p : {"journal_mode", "synchronous", "busy_timeout", "locking_mode", "cache_size", "mmap_size"}) {
        auto rows = orm::Query(std::string("PRAGMA ") + p);
        seen[p] = rows.ok() && !rows.value.empty() ? orm::detail::ToText(rows.value[0][0]) : "error";
      }
    });
    other.join();
    return seen;
  };
  const orm::ConnectionOptions defaults = orm::GetConnectionOptions();
  auto seen = pragmasOfANewConnection();
  EXPECT_EQ(seen["journal_mode"], "wal");
  EXPECT_EQ(seen["synchronous"], "1");  // NORMAL
  EXPECT_EQ(seen["busy_timeout"], "60000");
  EXPECT_EQ(seen["locking_mode"], "normal");
  // SQLite reads a negative cache_size as KiB and a positive one as pages, hence the minus sign.
  EXPECT_EQ(seen["cache_size"], std::to_string(-defaults.cacheKiB));
  EXPECT_EQ(seen["mmap_size"], std::to_string(defaults.mmapBytes));
  EXPECT_GE(defaults.cacheKiB, 8 * 1024);  // well beyond SQLite's 2 MB

  // The sizes are settable; connections opened afterwards take them.
  orm::SetConnectionOptions({.cacheKiB = 4096, .mmapBytes = 0});
  seen = pragmasOfANewConnection();
  // Restored so that connections opened later don't take the small test sizes.
  orm::SetConnectionOptions(defaults);
  EXPECT_EQ(seen["cache_size"], "-4096");
  EXPECT_EQ(seen["mmap_size"], "0");
}

TEST_F(CrudTest, SwitchingDatabasesReachesEveryThread) {
  Item it = MakeItem("in the first file", 1);
  ASSERT_TRUE(orm::Insert(it).ok());
  TempDir second;
  ASSERT_FALSE(orm::OpenDatabaseFile(second.File("second.sqlite")));
  // The second file starts without tables, so the schema has to be synced again before items can
  // be queried.
  ASSERT_FALSE(orm::SyncSchema());
  std::thread other([] { EXPECT_TRUE(orm::GetAll<Item>({}).value.empty()); });
  other.join();
  orm::CloseDatabase();
  auto closed = orm::GetAll<Item>({});
  EXPECT_EQ(closed.err.message(), "database is not open");
}

}  // namespace
}  // namespace ormtest
