#pragma once
// A condition tree for list queries that need more than the AND of a query
// map: leaves are list-query conditions (a key such as "Subject__icontains"
// with its value, resolved against the model exactly as the list query
// resolves a map entry: checked names and operators, bound values, LIKE
// patterns escaped), inner nodes join their children with AND or OR or
// negate one child. Never SQL text from a caller.
//
//   auto c = orm::Condition::Or({orm::Condition::Where("Subject__icontains", term),
//                                orm::Condition::Where("FromEmailAddress__istartswith", term)});
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/model.h"

namespace orm {

class Condition {
 public:
  enum class Kind { Leaf, And, Or, Not };

  static Condition Where(std::string key, nlohmann::json value);
  static Condition And(std::vector<Condition> children);
  static Condition Or(std::vector<Condition> children);
  static Condition Not(Condition child);

  Kind kind() const { return kind_; }
  const std::string& key() const { return key_; }
  const nlohmann::json& value() const { return value_; }
  const std::vector<Condition>& children() const { return children_; }

 private:
  Kind kind_ = Kind::And;
  std::string key_;
  nlohmann::json value_;
  std::vector<Condition> children_;
};

// Trees deeper than this are refused (they are built by code, never this deep).
inline constexpr int kMaxConditionDepth = 32;

struct ConditionSql {
  std::string sql;          // a parenthesised boolean expression over the table's columns
  std::vector<Value> binds;
};

// The tree as SQL over `table`. An AND without children is true, an OR
// without children false. Errors are the list query's (unknown field or
// operator, unusable value).
ktl::Result<ConditionSql> CompileCondition(const TableDef& table, const Condition& condition);

}  // namespace orm
