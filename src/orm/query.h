#pragma once
// The generic list query of every table (the GetAll... family member):
// conditions, projection, sorting and a row window, from caller text that is
// never pasted into SQL. Keys, operators, sort fields and projected names are
// resolved against the model's declared columns and a closed list of
// operators; values are bound; LIKE patterns escape '%', '_' and '\'.
// A value that does not read as its column's kind is not an error: the
// condition matches no row, whatever its operator (an item of "in" of another
// kind is dropped from the list).
//
// A condition key is a field or column name, optionally followed by "__" and
// an operator; a "." in a key stands for "__" ("client_token.exact"). The
// operators: exact, iexact, contains, icontains, startswith, istartswith,
// endswith, iendswith, gt, gte, lt, lte, in (a JSON array, or text with
// comma-separated items), isnull ("true"/"false"). No key means exact.
// Conditions are joined with AND.
//
// Sorting: `sortby` names fields; `order` holds "asc"/"desc" per field, or one
// entry for all. With no sort the rows come in id order, so "the first row" is
// stable. Row window: limit 0 reads at most 1000 rows, a negative limit reads
// all, offset 0 or less starts at the first row.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/model.h"

namespace orm {

inline constexpr int64_t kDefaultRowLimit = 1000;

inline constexpr const char* kErrInvalidOrder = "Error: Invalid order. Must be either [asc|desc]";
inline constexpr const char* kErrOrderSize = "Error: 'sortby', 'order' sizes mismatch or 'order' size is not 1";
inline constexpr const char* kErrUnusedOrder = "Error: unused 'order' fields";

struct ListArgs {
  std::map<std::string, nlohmann::json> query{};
  std::vector<std::string> fields{};
  std::vector<std::string> sortby{};
  std::vector<std::string> order{};
  int64_t offset = 0;
  int64_t limit = 0;
};

// The query map of the family members: text to text.
std::map<std::string, nlohmann::json> TextQuery(const std::map<std::string, std::string>& query);

// The statement a list query runs, once its arguments have been checked.
struct ListPlan {
  std::string sql;
  std::vector<Value> binds;
  std::vector<int> columns;         // indexes of the selected columns in the table
  std::vector<std::string> names;   // the projected names as passed; empty: whole rows
  // The parts of `sql`, for statements that build on the checked arguments:
  // the conditions joined with AND ("" when none; their values are the first
  // `whereBinds` of `binds`) and the sort list ("" when none).
  std::string where;
  size_t whereBinds = 0;
  std::string orderBy;
};

// Checks the arguments (the three sort errors, unknown names and operators,
// unusable values) and builds the statement. Nothing is asked of the database.
ktl::Result<ListPlan> PlanList(const TableDef& table, const ListArgs& args);

// A stored value as JSON, by the column's type (booleans as true/false).
nlohmann::json ValueToJson(const ColumnDef& column, const Value& value);
// A JSON value for a column; an error names `what` when the kinds do not fit.
ktl::Result<Value> ValueFromJson(const ColumnDef& column, const nlohmann::json& value, const std::string& what);

// Escapes '\', '%' and '_' for a LIKE pattern with ESCAPE '\'.
std::string EscapeLike(const std::string& text);

}  // namespace orm
