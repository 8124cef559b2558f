/*
 * Builds condition trees and turns them into one SQL expression plus its bound values. The
 * factories only assemble nodes; names, operators and values are checked when CompileCondition
 * walks the tree, where each leaf goes through the list query's planner.
 */
#include "orm/condition.h"

#include <utility>

#include "orm/query.h"

namespace orm {

Condition Condition::Where(std::string key, nlohmann::json value) {
  Condition c;
  c.kind_ = Kind::Leaf;
  c.key_ = std::move(key);
  c.value_ = std::move(value);
  return c;
}

Condition Condition::And(std::vector<Condition> children) {
  Condition c;
  c.kind_ = Kind::And;
  c.children_ = std::move(children);
  return c;
}

Condition Condition::Or(std::vector<Condition> children) {
  Condition c;
  c.kind_ = Kind::Or;
  c.children_ = std::move(children);
  return c;
}

Condition Condition::Not(Condition child) {
  Condition c;
  c.kind_ = Kind::Not;
  // Exactly one child, which Compile relies on when it takes front().
  c.children_.push_back(std::move(child));
  return c;
}

namespace {

ktl::Error Compile(const TableDef& table, const Condition& c, int depth, ConditionSql& out) {
  // The root is depth 0, so depth 32 still compiles and 33 is refused.
  if (depth > kMaxConditionDepth) return ktl::Error(ktl::ErrorKind::BadInput, "Error: condition nested too deeply");
  switch (c.kind()) {
    case Condition::Kind::Leaf: {
      // One leaf is one entry of a list query's map: the list query checks
      // and binds it, and hands back its condition apart from the statement.
      ListArgs args;
      args.query[c.key()] = c.value();
      args.limit = 1;
      auto plan = PlanList(table, args);
      if (!plan.ok()) return plan.err;
      out.sql += "(" + plan.value.where + ")";
      // Only the first whereBinds values belong to the condition. Appending them as the text is
      // written keeps values and placeholders in the same order.
      out.binds.insert(out.binds.end(), plan.value.binds.begin(),
                       plan.value.binds.begin() + static_cast<long>(plan.value.whereBinds));
      return {};
    }
    case Condition::Kind::Not: {
      out.sql += "(NOT ";
      if (auto err = Compile(table, c.children().front(), depth + 1, out)) return err;
      out.sql += ")";
      return {};
    }
    case Condition::Kind::And:
    case Condition::Kind::Or: {
      bool isAnd = c.kind() == Condition::Kind::And;
      if (c.children().empty()) {
        out.sql += isAnd ? "(1)" : "(0)";
        return {};
      }
      // Every node brings its own parentheses, so precedence cannot regroup the tree: an OR of a
      // and NOT b becomes ((a) OR (NOT (b))).
      out.sql += "(";
      for (size_t i = 0; i < c.children().size(); ++i) {
        if (i) out.sql += isAnd ? " AND " : " OR ";
        if (auto err = Compile(table, c.children()[i], depth + 1, out)) return err;
      }
      out.sql += ")";
      return {};
    }
  }
  return {};
}

}  // namespace

ktl::Result<ConditionSql> CompileCondition(const TableDef& table, const Condition& condition) {
  ConditionSql out;
  // A failure may leave half an expression in `out`, which is dropped with the error.
  if (auto err = Compile(table, condition, 0, out)) return err;
  return out;
}

}  // namespace orm
