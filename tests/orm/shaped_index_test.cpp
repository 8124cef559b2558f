// Partial and expression indexes and triggers kept by schema synchronisation,
// condition trees of list queries, and raw statements read by column name.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "item_model.h"
#include "orm/condition.h"
#include "orm/crud.h"
#include "orm/rows.h"
#include "orm/schema.h"
#include "temp_db.h"

namespace ormtest {
namespace {

struct Mail {
  int64_t Id = 0;
  int64_t Account = 0;
  std::string MessageId;
  std::string Subject;
};

orm::Model<Mail> MailModel(const std::string& partialWhere = "message_id != ''") {
  orm::Model<Mail> m("mails");
  m.Col("Id", &Mail::Id, {orm::PrimaryKey()})
      .Col("Account", &Mail::Account)
      .Col("MessageId", &Mail::MessageId)
      .Col("Subject", &Mail::Subject);
  m.IndexWhere({"Account", "MessageId"}, partialWhere, true);
  m.Index({"Account", "MessageId"});
  m.ExpressionIndex({"Account", "lower(subject)"});
  return m;
}

class ShapedIndexTest : public TempDbTest {
 protected:
  std::string Plan(const std::string& sql, const std::vector<orm::Value>& binds = {}) {
    auto rows = orm::Query("EXPLAIN QUERY PLAN " + sql, binds);
    EXPECT_TRUE(rows.ok()) << rows.err.message();
    std::string out;
    for (const auto& r : rows.value) out += orm::detail::ToText(r.back()) + "\n";
    return out;
  }
  std::set<std::string> IndexSql(const std::string& table) {
    std::set<std::string> out;
    auto rows = orm::Query("SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL",
                           {orm::Value(table)});
    for (const auto& r : rows.value) out.insert(orm::detail::ToText(r[0]));
    return out;
  }
};

TEST_F(ShapedIndexTest, PartialUniqueIndexRefusesOnlyWhatItsTermCovers) {
  auto m = MailModel();
  ASSERT_FALSE(orm::SyncTable(m.Def()));
  ASSERT_FALSE(orm::Exec("INSERT INTO mails (account, message_id) VALUES (1, 'a'), (2, 'a'), (1, ''), (1, '')"));
  auto dup = orm::Exec("INSERT INTO mails (account, message_id) VALUES (1, 'a')");
  ASSERT_TRUE(dup);
  EXPECT_NE(dup.message().find("UNIQUE"), std::string::npos) << dup.message();

  // Three indexes besides the key: the partial unique one, its plain twin and
  // the expression index; a second run changes nothing.
  auto before = IndexSql("mails");
  EXPECT_EQ(before.size(), 3u);
  ASSERT_FALSE(orm::SyncTable(m.Def()));
  EXPECT_EQ(IndexSql("mails"), before);
}

TEST_F(ShapedIndexTest, PlainIndexIsMadeBesideAPartialOneOverTheSameColumns) {
  // The plain lookup cannot use the partial index: without its twin the
  // lookup would read the whole table.
  auto m = MailModel();
  ASSERT_FALSE(orm::SyncTable(m.Def()));
  std::string plan = Plan("SELECT id FROM mails WHERE account = ? AND message_id = ?", {orm::Value(int64_t(1)), orm::Value("x")});
  EXPECT_NE(plan.find("SEARCH mails USING"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
  std::string expr = Plan("SELECT id FROM mails WHERE account = ? AND lower(subject) = ?", {orm::Value(int64_t(1)), orm::Value("x")});
  EXPECT_NE(expr.find("mails_account_lower_subject_idx"), std::string::npos) << expr;
}

TEST_F(ShapedIndexTest, ChangedDefinitionReplacesTheIndexOfThatName) {
  ASSERT_FALSE(orm::SyncTable(MailModel().Def()));
  // Same keys, another term: another name, so both exist; an index of our name
  // whose text was changed by hand is made again as declared.
  auto m = MailModel();
  std::string name = orm::ShapedIndexName(m.Def(), m.Def().shapedIndexes[1]);
  ASSERT_FALSE(orm::Exec("DROP INDEX \"" + name + "\""));
  ASSERT_FALSE(orm::Exec("CREATE INDEX \"" + name + "\" ON mails (subject)"));
  ASSERT_FALSE(orm::SyncTable(m.Def()));
  EXPECT_TRUE(IndexSql("mails").count(orm::ShapedIndexSql(m.Def(), m.Def().shapedIndexes[1])));
  EXPECT_EQ(IndexSql("mails").size(), 3u);
}

TEST_F(ShapedIndexTest, TriggerIsCreatedOnceAndKeptAtItsText) {
  struct Child {
    int64_t Id = 0;
    int64_t ParentId = 0;
  };
  orm::Model<Child> child("children");
  child.Col("Id", &Child::Id, {orm::PrimaryKey()}).Col("ParentId", &Child::ParentId);
  child.Trigger("mails_children_cleanup",
                "CREATE TRIGGER mails_children_cleanup AFTER DELETE ON mails BEGIN "
                "DELETE FROM children WHERE parent_id = old.id; END");
  ASSERT_FALSE(orm::SyncTable(MailModel().Def()));
  ASSERT_FALSE(orm::SyncTable(child.Def()));
  ASSERT_FALSE(orm::SyncTable(child.Def()));
  ASSERT_FALSE(orm::Exec("INSERT INTO mails (account, message_id) VALUES (1, 'a'), (1, 'b')"));
  ASSERT_FALSE(orm::Exec("INSERT INTO children (parent_id) VALUES (1), (1), (2)"));
  // A bulk delete by anyone takes the children along.
  ASSERT_FALSE(orm::Exec("DELETE FROM mails WHERE account = 1 AND message_id = 'a'"));
  auto left = orm::Query("SELECT parent_id FROM children");
  ASSERT_EQ(left.value.size(), 1u);
  EXPECT_EQ(orm::detail::ToInt(left.value[0][0]), 2);
}

class ConditionTest : public TempDbTest {
 protected:
  void SetUp() override {
    TempDbTest::SetUp();
    orm::Register<Item>();
    ASSERT_FALSE(orm::SyncSchema());
    for (auto it : {MakeItem("alpha", 1), MakeItem("beta", 2, true), MakeItem("50% off", 3), MakeItem("gamma", 4, true)})
      ASSERT_TRUE(orm::Insert(it).ok());
  }
  std::set<std::string> Names(const orm::Condition& c) {
    auto compiled = orm::CompileCondition(orm::ModelFor<Item>().Def(), c);
    EXPECT_TRUE(compiled.ok()) << compiled.err.message();
    auto rows = orm::Query("SELECT name FROM items WHERE " + compiled.value.sql, compiled.value.binds);
    EXPECT_TRUE(rows.ok()) << rows.err.message();
    std::set<std::string> out;
    for (const auto& r : rows.value) out.insert(orm::detail::ToText(r[0]));
    return out;
  }
};

TEST_F(ConditionTest, TreesCombineListQueryConditions) {
  using C = orm::Condition;
  struct Case {
    const char* what;
    C cond;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"leaf", C::Where("Flag", true), {"beta", "gamma"}},
      {"or", C::Or({C::Where("Name", "alpha"), C::Where("Count__gte", 4)}), {"alpha", "gamma"}},
      {"and", C::And({C::Where("Flag", true), C::Where("Count__lt", 4)}), {"beta"}},
      {"not", C::Not(C::Where("Flag", true)), {"alpha", "50% off"}},
      {"nested", C::And({C::Or({C::Where("Name", "alpha"), C::Where("Name", "beta")}), C::Not(C::Where("Count", 1))}),
       {"beta"}},
      // A percent sign in a search term is a literal, not a wildcard.
      {"escaped like", C::Where("Name__icontains", "%"), {"50% off"}},
      {"empty and", C::And({}), {"alpha", "beta", "50% off", "gamma"}},
      {"empty or", C::Or({}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(c.cond), c.want) << c.what;
}

TEST_F(ConditionTest, UnknownNamesAndTooDeepTreesAreRefused) {
  using C = orm::Condition;
  const auto& def = orm::ModelFor<Item>().Def();
  EXPECT_TRUE(orm::CompileCondition(def, C::Where("Nope", 1)).err);
  EXPECT_TRUE(orm::CompileCondition(def, C::Or({C::Where("Name", "x"), C::Where("Name__sideways", "x")})).err);
  // A value smuggling SQL is only a value.
  auto sql = orm::CompileCondition(def, C::Where("Name", "x' OR 1=1 --"));
  ASSERT_TRUE(sql.ok());
  EXPECT_EQ(Names(C::Where("Name", "x' OR 1=1 --")), std::set<std::string>{});
  C deep = C::Where("Flag", true);
  for (int i = 0; i < orm::kMaxConditionDepth + 1; ++i) deep = C::Not(deep);
  auto refused = orm::CompileCondition(def, deep);
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(refused.err.Is(ktl::ErrorKind::BadInput));
}

TEST_F(ConditionTest, RawRowsAreReadByColumnName) {
  // Columns in another order, an alias, a column the record does not know,
  // a NULL and a name twice: each field takes the first column of its name.
  auto rows = orm::QueryRecords<Item>(
      "SELECT 'x' AS unknown, count AS count, NULL AS theme, name, id, 'second' AS name FROM items WHERE id <= 2 ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.err.message();
  ASSERT_EQ(rows.value.size(), 2u);
  EXPECT_EQ(rows.value[0].Id, 1);
  EXPECT_EQ(rows.value[0].Name, "alpha");
  EXPECT_EQ(rows.value[1].Count, 2);
  EXPECT_EQ(rows.value[1].Theme, "");
  auto none = orm::QueryRecord<Item>("SELECT * FROM items WHERE id = 99");
  EXPECT_TRUE(orm::IsNoRows(none.err));
  auto bad = orm::QueryRecords<Item>("SELECT * FROM nowhere");
  EXPECT_TRUE(bad.err);
}

TEST_F(ConditionTest, AStatementReadByNameFollowsItsColumnsThroughASchemaChange) {
  // The same statement, kept prepared, before and after its columns moved:
  // the old "name" column renamed and a new, empty one added at the end.
  const std::string sql = "SELECT * FROM items WHERE id = 1";
  auto before = orm::QueryRecord<Item>(sql);
  ASSERT_TRUE(before.ok()) << before.err.message();
  ASSERT_EQ(before.value.Name, "alpha");
  ASSERT_FALSE(orm::Exec("ALTER TABLE items RENAME COLUMN name TO old_name"));
  ASSERT_FALSE(orm::Exec("ALTER TABLE items ADD COLUMN name TEXT NOT NULL DEFAULT 'renamed'"));
  for (int use = 0; use < 2; ++use) {
    auto after = orm::QueryRecord<Item>(sql);
    ASSERT_TRUE(after.ok()) << after.err.message();
    EXPECT_EQ(after.value.Name, "renamed") << "use " << use << " read the column by its old place";
    EXPECT_EQ(after.value.Id, 1);
  }
}

}  // namespace
}  // namespace ormtest
