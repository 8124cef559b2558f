// Schema synchronisation: tables, columns and indexes are added, never dropped,
// and rows already stored keep their values.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "orm/crud.h"
#include "orm/schema.h"
#include "item_model.h"
#include "temp_db.h"

namespace ormtest {
namespace {

class SchemaTest : public TempDbTest {
 protected:
  std::set<std::string> Columns(const std::string& table) {
    std::set<std::string> out;
    auto rows = orm::Query("SELECT name FROM pragma_table_info(?)", {orm::Value(table)});
    for (const auto& r : rows.value) out.insert(orm::detail::ToText(r[0]));
    return out;
  }
  std::set<std::string> Indexes(const std::string& table) {
    std::set<std::string> out;
    auto rows = orm::Query("SELECT name FROM pragma_index_list(?)", {orm::Value(table)});
    for (const auto& r : rows.value) out.insert(orm::detail::ToText(r[0]));
    return out;
  }
};

TEST_F(SchemaTest, AddsMissingColumnsWithoutLosingRows) {
  // The table as an older version left it: no flag, score or theme, and a
  // column this version no longer declares.
  ASSERT_FALSE(orm::Exec("CREATE TABLE items (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
                         "name varchar(128) NOT NULL DEFAULT '', count integer NOT NULL DEFAULT 0, legacy text)"));
  ASSERT_FALSE(orm::Exec("INSERT INTO items (name, count, legacy) VALUES ('kept', 4, 'old')"));
  orm::Register<Item>();
  ASSERT_FALSE(orm::SyncSchema());

  EXPECT_EQ(Columns("items"), (std::set<std::string>{"id", "name", "count", "flag", "score", "theme", "legacy"}));
  auto row = orm::GetById<Item>(1);
  ASSERT_TRUE(row.ok()) << row.err.message();
  EXPECT_EQ(row.value.Name, "kept");
  EXPECT_EQ(row.value.Count, 4);
  EXPECT_FALSE(row.value.Flag);
  EXPECT_EQ(row.value.Theme, "light");  // the declared default fills existing rows
  auto legacy = orm::Query("SELECT legacy FROM items WHERE id = 1");
  EXPECT_EQ(orm::detail::ToText(legacy.value[0][0]), "old");
  EXPECT_TRUE(Indexes("items").count("items_name_idx"));

  // A second run changes nothing.
  ASSERT_FALSE(orm::SyncSchema());
  EXPECT_EQ(Indexes("items").size(), 1u);
}

TEST_F(SchemaTest, CreatesTablesWithUniqueConstraintsOverSeveralColumns) {
  struct Pair {
    int64_t Id = 0;
    std::string A;
    std::string B;
  };
  orm::Model<Pair> m("pairs");
  m.Col("Id", &Pair::Id, {orm::PrimaryKey()}).Col("A", &Pair::A, {orm::Size(64), orm::Unique()}).Col("B", &Pair::B);
  m.Unique({"A", "B"});
  ASSERT_FALSE(orm::SyncTable(m.Def()));
  EXPECT_EQ(Indexes("pairs"), (std::set<std::string>{"pairs_a_uniq", "pairs_a_b_uniq"}));
  ASSERT_FALSE(orm::Exec("INSERT INTO pairs (a, b) VALUES ('x', 'y')"));
  EXPECT_TRUE(orm::Exec("INSERT INTO pairs (a, b) VALUES ('x', 'z')"));
  // An existing equivalent index is recognised whatever its name.
  ASSERT_FALSE(orm::SyncTable(m.Def()));
  EXPECT_EQ(Indexes("pairs").size(), 2u);
}

TEST_F(SchemaTest, ZeroLengthFileGetsEveryTable) {
  orm::CloseDatabase();
  std::string path = dir_.File("empty.sqlite");
  { std::FILE* f = std::fopen(path.c_str(), "w"); std::fclose(f); }
  ASSERT_FALSE(orm::OpenDatabaseFile(path));
  orm::Register<Item>();
  ASSERT_FALSE(orm::SyncSchema());
  Item it = MakeItem("x", 1);
  EXPECT_TRUE(orm::Insert(it).ok());
}

TEST_F(SchemaTest, FailureStopsAndLeavesTheTableAsItWas) {
  // Existing duplicates make the unique index impossible: the column added in
  // the same step is rolled back with it.
  ASSERT_FALSE(orm::Exec("CREATE TABLE dup (id integer PRIMARY KEY AUTOINCREMENT, code text NOT NULL DEFAULT '')"));
  ASSERT_FALSE(orm::Exec("INSERT INTO dup (code) VALUES ('same'), ('same')"));
  struct Dup {
    int64_t Id = 0;
    std::string Code;
    int64_t Extra = 0;
  };
  orm::Model<Dup> m("dup");
  m.Col("Id", &Dup::Id, {orm::PrimaryKey()}).Col("Code", &Dup::Code, {orm::Unique()}).Col("Extra", &Dup::Extra);
  auto err = orm::SyncTable(m.Def());
  ASSERT_TRUE(err);
  EXPECT_EQ(Columns("dup"), (std::set<std::string>{"id", "code"}));
}

}  // namespace
}  // namespace ormtest
