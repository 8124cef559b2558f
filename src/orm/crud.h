#pragma once
// The table operations every model shares, written once over the model
// declaration. The models package wraps them in the functions named after
// each record (AddOauthAccessToken, GetAllOauthAccessToken, ...).
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/logs.h"
#include "orm/db.h"
#include "orm/model.h"
#include "orm/query.h"

namespace orm {

// The answer of a list query: whole records when no fields were asked for,
// else one JSON object per row keyed by the names exactly as passed.
template <typename T>
struct List {
  std::vector<T> rows;
  std::vector<nlohmann::json> maps;
  bool projected = false;

  size_t size() const { return projected ? maps.size() : rows.size(); }
  bool empty() const { return size() == 0; }
};

namespace detail {

template <typename T>
int PkIndex(const Model<T>& m) {
  return m.Statements().pk;
}

template <typename T>
T FromRow(const Model<T>& m, const std::vector<Value>& row) {
  T r{};
  for (size_t i = 0; i < row.size() && i < m.Access().size(); ++i) m.Access()[i].set(r, row[i]);
  return r;
}

// FromRow for a row that is not needed afterwards: its text moves into the record.
template <typename T>
T FromRow(const Model<T>& m, std::vector<Value>&& row) {
  T r{};
  for (size_t i = 0; i < row.size() && i < m.Access().size(); ++i) m.Access()[i].take(r, std::move(row[i]));
  return r;
}

// SELECT with every column of the table, in declaration order, FROM the table.
template <typename T>
const std::string& SelectAll(const Model<T>& m) {
  return m.Statements().selectAll;
}

// The first row of `sql` read into a record by position; ErrNoRows() when it
// answers none.
template <typename T>
ktl::Result<T> ReadFirst(const Model<T>& m, const std::string& sql, const std::vector<Value>& binds) {
  auto st = Stmt::Prepare(sql);
  if (!st.ok()) return st.err;
  if (auto err = st.value.BindBorrowed(binds)) return err;
  auto more = st.value.Step();
  if (!more.ok()) return more.err;
  if (!more.value) return ErrNoRows();
  T r{};
  const size_t n = std::min(static_cast<size_t>(st.value.ColumnCount()), m.Access().size());
  for (size_t i = 0; i < n; ++i) m.Access()[i].take(r, st.value.Column(static_cast<int>(i)));
  return r;
}

template <typename T>
ktl::Result<T> SelectOne(const Model<T>& m, const std::string& where, const std::vector<Value>& binds) {
  const auto& st = m.Statements();
  std::string sql;
  sql.reserve(st.selectAll.size() + where.size() + st.selectOneTail.size() + 7);
  sql.append(st.selectAll).append(" WHERE ").append(where).append(st.selectOneTail);
  return ReadFirst(m, sql, binds);
}

}  // namespace detail

// Inserts the record as a new row; sets its primary key to the new id (taken
// from the connection that inserted) and answers it. The database always
// assigns the key: an id the record already carries (a copy of another row,
// for example) is replaced.
template <typename T>
ktl::Result<int64_t> Insert(T& record) {
  const auto& m = ModelFor<T>();
  const auto& statements = m.Statements();
  std::vector<Value> binds;
  binds.reserve(statements.insertColumns.size());
  for (size_t i : statements.insertColumns) binds.push_back(m.Access()[i].get(record));
  auto st = Stmt::Prepare(statements.insert);
  if (!st.ok()) return st.err;
  if (auto err = st.value.BindBorrowed(binds)) return err;
  auto done = st.value.Step();
  if (!done.ok()) return done.err;
  int64_t id = sqlite3_last_insert_rowid(st.value.Db());
  if (statements.pk >= 0) m.Access()[static_cast<size_t>(statements.pk)].set(record, Value(id));
  return id;
}

// The row whose primary key is `id`; ErrNoRows() when there is none.
template <typename T>
ktl::Result<T> GetById(int64_t id) {
  const auto& m = ModelFor<T>();
  if (m.Statements().pk < 0) return ktl::Error("table " + m.Def().name + " has no primary key");
  return detail::ReadFirst(m, m.Statements().selectById, {Value(id)});
}

// The first row (in id order) whose column `name` (field or column name)
// equals `value`; ErrNoRows() when there is none.
template <typename T>
ktl::Result<T> GetOneBy(const std::string& name, const Value& value) {
  const auto& m = ModelFor<T>();
  const int c = m.Def().IndexOf(name);
  if (c < 0) return ktl::Error("unknown column " + name + " of table " + m.Def().name);
  return detail::SelectOne(m, m.Statements().quoted[static_cast<size_t>(c)] + " = ?", {value});
}

// Writes the named columns (field or column names) of the row whose primary
// key is the record's, in one statement; the other columns keep what other
// writers stored. An empty list writes every column but the key. ErrNoRows()
// when the row does not exist (nothing is written).
template <typename T>
ktl::Error UpdateColumnsById(const T& record, const std::vector<std::string>& names) {
  const auto& m = ModelFor<T>();
  const auto& statements = m.Statements();
  const auto& cols = m.Def().columns;
  const int pk = statements.pk;
  if (pk < 0) return ktl::Error("table " + m.Def().name + " has no primary key");
  std::vector<Value> binds;
  std::string formed;
  if (names.empty()) {
    if (statements.updateById.empty()) return ktl::Error("no column to update in table " + m.Def().name);
    binds.reserve(cols.size());
    for (size_t i = 0; i < cols.size(); ++i)
      if (static_cast<int>(i) != pk) binds.push_back(m.Access()[i].get(record));
  } else {
    std::vector<size_t> chosen;
    for (const auto& n : names) {
      int idx = m.Def().IndexOf(n);
      if (idx < 0) return ktl::Error("unknown column " + n + " of table " + m.Def().name);
      if (idx != pk) chosen.push_back(static_cast<size_t>(idx));
    }
    if (chosen.empty()) return ktl::Error("no column to update in table " + m.Def().name);
    formed = "UPDATE " + QuoteIdent(m.Def().name) + " SET ";
    binds.reserve(chosen.size() + 1);
    for (size_t i = 0; i < chosen.size(); ++i) {
      formed.append(i ? ", " : "").append(statements.quoted[chosen[i]]).append(" = ?");
      binds.push_back(m.Access()[chosen[i]].get(record));
    }
    formed.append(" WHERE ").append(statements.quoted[static_cast<size_t>(pk)]).append(" = ?");
  }
  binds.push_back(m.Access()[static_cast<size_t>(pk)].get(record));
  auto st = Stmt::Prepare(names.empty() ? statements.updateById : formed);
  if (!st.ok()) return st.err;
  if (auto err = st.value.BindBorrowed(binds)) return err;
  auto done = st.value.Step();
  if (!done.ok()) return done.err;
  if (sqlite3_changes64(st.value.Db()) == 0) return ErrNoRows();
  return {};
}

// Writes every column of the row whose primary key is the record's;
// ErrNoRows() when there is none (nothing is inserted).
template <typename T>
ktl::Error UpdateById(const T& record) {
  return UpdateColumnsById(record, {});
}

// Deletes the row whose primary key is `id` and answers the number of rows
// deleted; ErrNoRows() when there is none.
template <typename T>
ktl::Result<int64_t> DeleteById(int64_t id) {
  const auto& m = ModelFor<T>();
  if (m.Statements().pk < 0) return ktl::Error("table " + m.Def().name + " has no primary key");
  auto st = Stmt::Prepare(m.Statements().deleteById);
  if (!st.ok()) return st.err;
  if (auto err = st.value.Bind({Value(id)})) return err;
  auto done = st.value.Step();
  if (!done.ok()) return done.err;
  int64_t n = sqlite3_changes64(st.value.Db());
  if (n == 0) return ErrNoRows();
  return n;
}

// The family's delete: DeleteById, then the count line on standard output.
template <typename T>
ktl::Error DeleteAndReport(int64_t id) {
  auto n = DeleteById<T>(id);
  if (!n.ok()) return n.err;
  base::logs::Console("Number of records deleted in database: " + std::to_string(n.value));
  return {};
}

// The generic list query (see orm/query.h).
template <typename T>
ktl::Result<List<T>> GetAll(const ListArgs& args) {
  const auto& m = ModelFor<T>();
  auto plan = PlanList(m.Def(), args);
  if (!plan.ok()) return plan.err;
  auto rows = Query(plan.value.sql, plan.value.binds);
  if (!rows.ok()) return rows.err;
  List<T> out;
  out.projected = !plan.value.names.empty();
  const auto& cols = m.Def().columns;
  for (auto& row : rows.value) {
    if (out.projected) {
      nlohmann::json obj = nlohmann::json::object();
      for (size_t i = 0; i < row.size(); ++i)
        obj[plan.value.names[i]] = ValueToJson(cols[static_cast<size_t>(plan.value.columns[i])], row[i]);
      out.maps.push_back(std::move(obj));
    } else {
      out.rows.push_back(detail::FromRow(m, std::move(row)));
    }
  }
  return out;
}

// The family member's argument list: a text-to-text query map.
template <typename T>
ktl::Result<List<T>> GetAll(const std::map<std::string, std::string>& query, const std::vector<std::string>& fields,
                            const std::vector<std::string>& sortby, const std::vector<std::string>& order,
                            int64_t offset, int64_t limit) {
  ListArgs args;
  args.query = TextQuery(query);
  args.fields = fields;
  args.sortby = sortby;
  args.order = order;
  args.offset = offset;
  args.limit = limit;
  return GetAll<T>(args);
}

}  // namespace orm
