// The generic list query against a real SQLite file: argument errors, the row
// window, projection, operators, and caller text that must never reach SQL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orm/crud.h"
#include "orm/json.h"
#include "orm/query.h"
#include "orm/schema.h"
#include "item_model.h"
#include "temp_db.h"

namespace ormtest {
namespace {

using nlohmann::json;

// Each test starts from the same seven rows, and the expected ids, the count of 7 and the 1500 - 7
// further down all rest on them. Changing a row or its place means going through those
// expectations again.
class ListQueryTest : public TempDbTest {
 protected:
  void SetUp() override {
    // The base set-up opens the database that SyncSchema and Insert work on, so it runs first;
    // Register comes before SyncSchema, which creates tables for registered models.
    TempDbTest::SetUp();
    orm::Register<Item>();
    ASSERT_FALSE(orm::SyncSchema());
    // ids 1..7
    for (auto it : {MakeItem("alpha", 3, true, 1.5), MakeItem("Beta", 1), MakeItem("gamma", 3, false, 2.5),
                    MakeItem("50%_off", 2), MakeItem("back\\slash", 5), MakeItem("5000 off", 4),
                    MakeItem("alphabet", 1, true)}) {
      // A fatal failure here makes GoogleTest skip the test body, so no test runs against half the
      // rows.
      ASSERT_TRUE(orm::Insert(it).ok());
    }
  }

  // Keeps the order of the list, so comparing the ids checks sorting too. It reads rows only; a
  // projected answer carries its results in maps.
  std::vector<int64_t> Ids(const orm::List<Item>& list) {
    std::vector<int64_t> ids;
    for (const auto& r : list.rows) ids.push_back(r.Id);
    return ids;
  }

  // Counts with plain SQL, past the list query under test. EXPECT is used because ASSERT cannot
  // leave a function that returns a value; -1 stands for a failed count and equals no real one.
  int64_t RowCount() {
    auto rows = orm::Query("SELECT count(*) FROM items");
    EXPECT_TRUE(rows.ok()) << rows.err.message();
    return rows.ok() ? orm::detail::ToInt(rows.value[0][0]) : -1;
  }
};

// error and ids are alternatives: with an error text set, ids is not looked at and stays {}.
struct Case {
  std::string name;
  orm::ListArgs args;
  std::string error;            // expected error text; "" for success
  std::vector<int64_t> ids;     // expected ids in order, when no error
};

TEST_F(ListQueryTest, ArgumentsRowsAndErrors) {
  const std::string kMismatch = orm::kErrOrderSize;
  const std::string kInvalid = orm::kErrInvalidOrder;
  const std::string kUnused = orm::kErrUnusedOrder;
  // Worked example, one desc for two fields: it applies to both, so counts run 5, 4, 3, 3, 2, 1, 1
  // and ties go by falling id, giving 5, 6, 3, 1, 4, 7, 2. With parallel orders, alphabet comes
  // before Beta among the rows with count 1: names compare by byte, and in a falling order
  // lowercase precedes capitals.
  std::vector<Case> cases = {
      {"no arguments: every row in id order", {}, "", {1, 2, 3, 4, 5, 6, 7}},
      {"order without sortby", {.order = {"asc"}}, kUnused, {}},
      {"two sort fields, three orders", {.sortby = {"Count", "Name"}, .order = {"asc", "desc", "asc"}}, kMismatch, {}},
      {"sort field without order", {.sortby = {"Count"}}, kMismatch, {}},
      {"order in capitals", {.sortby = {"Count"}, .order = {"ASC"}}, kInvalid, {}},
      {"order text other than asc/desc", {.sortby = {"Count", "Id"}, .order = {"asc", "up"}}, kInvalid, {}},
      {"one desc for two fields", {.sortby = {"Count", "Id"}, .order = {"desc"}}, "", {5, 6, 3, 1, 4, 7, 2}},
      {"parallel orders", {.sortby = {"count", "name"}, .order = {"asc", "desc"}}, "", {7, 2, 4, 3, 1, 6, 5}},
      {"limit positive", {.limit = 2}, "", {1, 2}},
      {"offset and limit", {.offset = 2, .limit = 2}, "", {3, 4}},
      {"negative offset starts at the first row", {.offset = -4, .limit = 1}, "", {1}},
      {"negative limit reads all", {.offset = 5, .limit = -1}, "", {6, 7}},
      {"plain key is exact", {.query = {{"Count", "3"}}}, "", {1, 3}},
      {"dot stands for two underscores", {.query = {{"name.icontains", "ALPHA"}}}, "", {1, 7}},
      {"operator after two underscores", {.query = {{"Name__startswith", "alpha"}}}, "", {1, 7}},
      {"startswith is case-sensitive", {.query = {{"name__startswith", "beta"}}}, "", {}},
      {"istartswith ignores case", {.query = {{"name.istartswith", "beta"}}}, "", {2}},
      {"endswith", {.query = {{"name.endswith", "off"}}}, "", {4, 6}},
      {"endswith longer than the value", {.query = {{"name.endswith", "xxalpha"}}}, "", {}},
      {"iendswith", {.query = {{"name.iendswith", "BET"}}}, "", {7}},
      {"contains is case-sensitive", {.query = {{"name.contains", "eta"}}}, "", {2}},
      {"contains with capitals", {.query = {{"name.contains", "ETA"}}}, "", {}},
      {"iexact", {.query = {{"name.iexact", "BETA"}}}, "", {2}},
      {"percent is literal", {.query = {{"name.icontains", "%"}}}, "", {4}},
      {"underscore is literal", {.query = {{"name.icontains", "_"}}}, "", {4}},
      {"backslash is literal", {.query = {{"name.icontains", "\\"}}}, "", {5}},
      {"iexact does not match wildcards", {.query = {{"name.iexact", "%"}}}, "", {}},
      {"gt and lte together", {.query = {{"count.gt", "1"}, {"count.lte", "3"}}}, "", {1, 3, 4}},
      {"in with a list", {.query = {{"id.in", "2,4,6"}}}, "", {2, 4, 6}},
      {"in with blanks after commas", {.query = {{"id.in", "2, 4"}}}, "", {2, 4}},
      {"in on text", {.query = {{"name.in", "Beta,gamma,none"}}}, "", {2, 3}},
      // A value that is not of the column's kind matches nothing; it is not an error.
      {"in with a value that is not a number", {.query = {{"id.in", "1,x"}}}, "", {1}},
      {"boolean exact", {.query = {{"flag", "true"}}}, "", {1, 7}},
      {"real gte", {.query = {{"score.gte", "2"}}}, "", {3}},
      {"isnull false", {.query = {{"name.isnull", "false"}}, .limit = 1}, "", {1}},
      {"conditions joined with AND", {.query = {{"flag", "1"}, {"count", "1"}}}, "", {7}},
      {"integer value that is not a number", {.query = {{"count", "3 OR 1=1"}}}, "", {}},
      {"boolean value that is not one", {.query = {{"flag", "maybe"}}}, "", {}},
      {"isnull needs a yes/no value", {.query = {{"name.isnull", "maybe"}}}, "Error: invalid value for 'name.isnull'", {}},
      {"unknown operator", {.query = {{"name__regex", "a"}}}, "Error: unknown operator in 'name__regex'", {}},
      {"path through a relation", {.query = {{"owner__name__exact", "a"}}}, "Error: unknown field in 'owner__name__exact'", {}},
      {"path through a relation, no operator", {.query = {{"owner.name", "a"}}}, "Error: unknown field in 'owner.name'", {}},
      {"unknown sort field", {.sortby = {"Count; DROP TABLE items"}, .order = {"asc"}},
       "Error: unknown sort field 'Count; DROP TABLE items'", {}},
      // The three sort errors are the ones callers compare with: they win over
      // every other complaint about the arguments.
      {"unused order wins over an unknown key", {.query = {{"nope", "1"}}, .order = {"desc"}}, kUnused, {}},
      {"invalid order wins over an unknown sort field", {.sortby = {"nope", "Id"}, .order = {"asc", "up"}}, kInvalid, {}},
      {"size mismatch wins over an unknown field",
       {.query = {{"id.regex", "1"}}, .fields = {"nope"}, .sortby = {"Id"}, .order = {}}, kMismatch, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = orm::GetAll<Item>(c.args);
    if (!c.error.empty()) {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.message(), c.error);
      EXPECT_EQ(got.err.kind(), ktl::ErrorKind::BadInput);  // the request's fault, as in the conversation list
      continue;
    }
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_FALSE(got.value.projected);
    // A case without sortby is compared in order as well: rows then come by rising id.
    EXPECT_EQ(Ids(got.value), c.ids);
  }
}

// A value is converted to its column's kind before it is bound; one that does
// not read as that kind matches no row, whatever the operator. (Bound as text,
// SQLite would order it after every number: "count < 'x'" matched every row.)
TEST_F(ListQueryTest, ValuesOfAnotherKindMatchNothingWhateverTheOperator) {
  // There is no error member: every row of the table must succeed, even with a value that does not
  // convert. The value is json so that a case can pass a number, a list or text.
  struct Row {
    std::string key;
    json value;
    std::vector<int64_t> ids;
  };
  const std::vector<int64_t> none;
  // In a list only the elements that do not convert drop out: 1,x on Count keeps 1 and finds ids 2
  // and 7. The largest int64_t is 9223372036854775807, so id.lte with it matches all seven rows,
  // while count.gte with one more matches none. Text compares by byte: Beta is below b, but
  // back\slash is above it, being longer.
  std::vector<Row> rows = {
      // integer column (Count: 3 1 3 2 5 4 1)
      {"count", "3", {1, 3}},
      {"count", "x", none},
      {"count", "3 OR 1=1", none},
      {"count.gt", "3", {5, 6}},
      {"count.gt", "x", none},
      {"count.gte", "x", none},
      {"count.lt", "2", {2, 7}},
      {"count.lt", "x", none},
      {"count.lte", "2", {2, 4, 7}},
      {"count.lte", "x", none},
      {"count.lt", 2.5, none},  // not an integer
      {"count.in", "1,x", {2, 7}},
      {"count.in", "x,y", none},
      {"count.in", json::array({5, "5"}), {5}},
      {"id.lt", "1 OR 1=1", none},
      // a number beyond the integer range is not one of the column's values
      {"id.gt", json(18446744073709551615ull), none},
      {"count.gte", json(9223372036854775808ull), none},
      {"id.in", json::array({18446744073709551615ull, 2}), {2}},
      {"id.lte", json(9223372036854775807ull), {1, 2, 3, 4, 5, 6, 7}},
      {"id.lte", "", none},
      // real column (Score: 1.5 0 2.5 0 0 0 0)
      {"score.exact", "1.5", {1}},
      {"score.lt", "1", {2, 4, 5, 6, 7}},
      {"score.lt", "x", none},
      {"score.gte", 2, {3}},
      {"score.gt", "2.5x", none},
      {"score.in", "2.5,abc", {3}},
      // boolean column (Flag: 1 0 0 0 0 0 1)
      {"flag", "true", {1, 7}},
      {"flag", "maybe", none},
      {"flag.lt", "true", {2, 3, 4, 5, 6}},
      {"flag.lt", "maybe", none},
      {"flag.gte", "yes", none},
      {"flag.in", "true,maybe", {1, 7}},
      // text column: any value reads as text
      {"name.lt", "b", {1, 2, 4, 6, 7}},
      {"name.exact", 5, none},
      {"name.gte", "gamma", {3}},
      {"name.in", json::array({"Beta", 1}), {2}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key + " = " + row.value.dump());
    auto got = orm::GetAll<Item>({.query = {{row.key, row.value}}, .limit = -1});
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(Ids(got.value), row.ids);
  }
}

TEST_F(ListQueryTest, HostileNamesAnswerAnErrorAndChangeNothing) {
  // SQL parameters can stand for values but not for names, so a name has to be checked before it
  // goes into a statement. The cases cover query keys, fields and sortby. Some lead with a valid
  // Id, so checking just the first entry would not do, and the sortby cases carry a usable order,
  // so the three sort errors cannot be the cause.
  std::vector<orm::ListArgs> hostile = {
      {.query = {{"Id) OR 1=1 --", "1"}}},
      {.query = {{"id; DROP TABLE items", "1"}}},
      {.query = {{"id = id; DELETE FROM items; --", "1"}}},
      {.query = {{"name__exact) OR (1", "x"}}},
      {.query = {{"\"items\".\"id\"", "1"}}},
      {.fields = {"Id", "name FROM items; DROP TABLE items; --"}},
      {.fields = {"*"}},
      {.sortby = {"(SELECT 1)"}, .order = {"asc"}},
      {.sortby = {"Id", "Name DESC, (DELETE FROM items)"}, .order = {"desc"}},
  };
  for (size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = orm::GetAll<Item>(hostile[i]);
    EXPECT_TRUE(got.err);
    EXPECT_TRUE(got.value.empty());
  }
  EXPECT_EQ(RowCount(), 7);
  // A value is only ever a value.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"name", "x' OR '1'='1"}, {"count", "1 OR 1=1"}, {"id.in", "1) OR (1=1"}, {"count.gt", "0; DELETE FROM items"}}) {
    // The name is compared as plain text and equals no stored one; the other values are not
    // integers as a whole. If a leading number were enough, 1 OR 1=1 would read as 1 and find ids
    // 2 and 7.
    SCOPED_TRACE(key + " = " + value);
    auto got = orm::GetAll<Item>({.query = {{key, value}}});
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_TRUE(got.value.empty());
  }
  EXPECT_EQ(RowCount(), 7);
}

TEST_F(ListQueryTest, FieldsAnswerMapsKeyedAsPassed) {
  auto onlyId = orm::GetAll<Item>({.fields = {"Id"}, .limit = 2});
  ASSERT_FALSE(onlyId.err) << onlyId.err.message();
  ASSERT_TRUE(onlyId.value.projected);
  EXPECT_EQ(onlyId.value.maps, (std::vector<json>{json{{"Id", 1}}, json{{"Id", 2}}}));

  // Names match columns in either case, but the map keeps the caller's spelling: name and count
  // stay lowercase, and Score is not replaced by the model's JSON key score_value.
  auto mixed = orm::GetAll<Item>({.query = {{"id", "1"}}, .fields = {"name", "Flag", "Score", "count"}});
  ASSERT_FALSE(mixed.err) << mixed.err.message();
  ASSERT_EQ(mixed.value.maps.size(), 1u);
  EXPECT_EQ(mixed.value.maps[0], (json{{"name", "alpha"}, {"Flag", true}, {"Score", 1.5}, {"count", 3}}));
  // json::array is spelled out because a one-element brace list can be taken for a copy of its
  // element.
  EXPECT_EQ(orm::ToJson(mixed.value), json::array({mixed.value.maps[0]}));
}

TEST_F(ListQueryTest, LimitZeroReadsAThousandRowsAndNegativeReadsAll) {
  // One transaction spares a commit for every insert, which would be slow on a file.
  ASSERT_FALSE(orm::Transaction([] {
    // Seven rows are there already, so 1493 more make 1500: above the 1000 that limit 0 reads and
    // above the explicit 1200.
    for (int i = 0; i < 1500 - 7; ++i) {
      Item it = MakeItem("row" + std::to_string(i), i);
      if (auto r = orm::Insert(it); !r.ok()) return r.err;
    }
    // An empty error means success. Both returns must have the same type, as the lambda's return
    // type is deduced from them.
    return ktl::Error();
  }));
  struct LimitCase {
    int64_t limit;
    size_t rows;
  };
  // 1200 lies past 1000, which shows that 1000 is the default for limit 0 and not a ceiling on
  // explicit limits.
  for (auto c : {LimitCase{0, 1000}, LimitCase{-1, 1500}, LimitCase{1200, 1200}, LimitCase{1, 1}}) {
    SCOPED_TRACE(c.limit);
    auto got = orm::GetAll<Item>({.limit = c.limit});
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.value.rows.size(), c.rows);
  }
}

TEST_F(ListQueryTest, TextQueryMapOfTheFamilySignature) {
  // The last two arguments are offset 0 and limit 1. alpha is in ids 1 and 7, and desc puts 7
  // first, so 7 is answered; with the two numbers swapped the offset would skip 7 and answer 1.
  auto got = orm::GetAll<Item>(std::map<std::string, std::string>{{"name.icontains", "alpha"}}, {"Id"}, {"Id"},
                               {"desc"}, 0, 1);
  ASSERT_FALSE(got.err) << got.err.message();
  ASSERT_EQ(got.value.maps.size(), 1u);
  EXPECT_EQ(got.value.maps[0], (json{{"Id", 7}}));
}

}  // namespace
}  // namespace ormtest
