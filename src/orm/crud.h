#pragma once
// The table operations every model shares, written once over the model
// declaration. The models package wraps them in the functions named after
// each record (AddOauthAccessToken, GetAllOauthAccessToken, ...).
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
  const auto& cols = m.Def().columns;
  for (size_t i = 0; i < cols.size(); ++i)
    if (cols[i].pk) return static_cast<int>(i);
  return -1;
}

template <typename T>
T FromRow(const Model<T>& m, const std::vector<Value>& row) {
  T r{};
  for (size_t i = 0; i < row.size() && i < m.Access().size(); ++i) m.Access()[i].set(r, row[i]);
  return r;
}

template <typename T>
std::string SelectAll(const Model<T>& m) {
  std::string sql = "SELECT ";
  const auto& cols = m.Def().columns;
  for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + QuoteIdent(cols[i].name);
  return sql + " FROM " + QuoteIdent(m.Def().name);
}

template <typename T>
ktl::Result<T> SelectOne(const Model<T>& m, const std::string& where, const std::vector<Value>& binds) {
  int pk = PkIndex(m);
  std::string sql = SelectAll(m) + " WHERE " + where;
  if (pk >= 0) sql += " ORDER BY " + QuoteIdent(m.Def().columns[static_cast<size_t>(pk)].name);
  sql += " LIMIT 1";
  auto rows = Query(sql, binds);
  if (!rows.ok()) return rows.err;
  if (rows.value.empty()) return ErrNoRows();
  return FromRow(m, rows.value.front());
}

}  // namespace detail

// Inserts the record as a new row; sets its primary key to the new id (taken
// from the connection that inserted) and answers it. The database always
// assigns the key: an id the record already carries (a copy of another row,
// for example) is replaced.
template <typename T>
ktl::Result<int64_t> Insert(T& record) {
  const auto& m = ModelFor<T>();
  const auto& cols = m.Def().columns;
  int pk = detail::PkIndex(m);
  std::string names, marks;
  std::vector<Value> binds;
  for (size_t i = 0; i < cols.size(); ++i) {
    Value v = m.Access()[i].get(record);
    if (static_cast<int>(i) == pk && cols[i].autoinc) continue;
    names += (names.empty() ? "" : ", ") + QuoteIdent(cols[i].name);
    marks += marks.empty() ? "?" : ", ?";
    binds.push_back(std::move(v));
  }
  std::string sql = "INSERT INTO " + QuoteIdent(m.Def().name) +
                    (names.empty() ? std::string(" DEFAULT VALUES") : " (" + names + ") VALUES (" + marks + ")");
  auto st = Stmt::Prepare(sql);
  if (!st.ok()) return st.err;
  if (auto err = st.value.Bind(binds)) return err;
  auto done = st.value.Step();
  if (!done.ok()) return done.err;
  int64_t id = sqlite3_last_insert_rowid(st.value.Db());
  if (pk >= 0) m.Access()[static_cast<size_t>(pk)].set(record, Value(id));
  return id;
}

// The row whose primary key is `id`; ErrNoRows() when there is none.
template <typename T>
ktl::Result<T> GetById(int64_t id) {
  const auto& m = ModelFor<T>();
  const ColumnDef* pk = m.Def().PrimaryKey();
  if (!pk) return ktl::Error("table " + m.Def().name + " has no primary key");
  return detail::SelectOne(m, QuoteIdent(pk->name) + " = ?", {Value(id)});
}

// The first row (in id order) whose column `name` (field or column name)
// equals `value`; ErrNoRows() when there is none.
template <typename T>
ktl::Result<T> GetOneBy(const std::string& name, const Value& value) {
  const auto& m = ModelFor<T>();
  const ColumnDef* c = m.Def().Find(name);
  if (!c) return ktl::Error("unknown column " + name + " of table " + m.Def().name);
  return detail::SelectOne(m, QuoteIdent(c->name) + " = ?", {value});
}

// Writes the named columns (field or column names) of the row whose primary
// key is the record's, in one statement; the other columns keep what other
// writers stored. An empty list writes every column but the key. ErrNoRows()
// when the row does not exist (nothing is written).
template <typename T>
ktl::Error UpdateColumnsById(const T& record, const std::vector<std::string>& names) {
  const auto& m = ModelFor<T>();
  const auto& cols = m.Def().columns;
  int pk = detail::PkIndex(m);
  if (pk < 0) return ktl::Error("table " + m.Def().name + " has no primary key");
  std::vector<int> chosen;
  if (names.empty()) {
    for (size_t i = 0; i < cols.size(); ++i)
      if (static_cast<int>(i) != pk) chosen.push_back(static_cast<int>(i));
  } else {
    for (const auto& n : names) {
      int idx = m.Def().IndexOf(n);
      if (idx < 0) return ktl::Error("unknown column " + n + " of table " + m.Def().name);
      if (idx != pk) chosen.push_back(idx);
    }
  }
  if (chosen.empty()) return ktl::Error("no column to update in table " + m.Def().name);
  std::string sql = "UPDATE " + QuoteIdent(m.Def().name) + " SET ";
  std::vector<Value> binds;
  for (size_t i = 0; i < chosen.size(); ++i) {
    size_t idx = static_cast<size_t>(chosen[i]);
    sql += (i ? ", " : "") + QuoteIdent(cols[idx].name) + " = ?";
    binds.push_back(m.Access()[idx].get(record));
  }
  sql += " WHERE " + QuoteIdent(cols[static_cast<size_t>(pk)].name) + " = ?";
  binds.push_back(m.Access()[static_cast<size_t>(pk)].get(record));
  auto st = Stmt::Prepare(sql);
  if (!st.ok()) return st.err;
  if (auto err = st.value.Bind(binds)) return err;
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
  const ColumnDef* pk = m.Def().PrimaryKey();
  if (!pk) return ktl::Error("table " + m.Def().name + " has no primary key");
  auto st = Stmt::Prepare("DELETE FROM " + QuoteIdent(m.Def().name) + " WHERE " + QuoteIdent(pk->name) + " = ?");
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
  for (const auto& row : rows.value) {
    if (out.projected) {
      nlohmann::json obj = nlohmann::json::object();
      for (size_t i = 0; i < row.size(); ++i)
        obj[plan.value.names[i]] = ValueToJson(cols[static_cast<size_t>(plan.value.columns[i])], row[i]);
      out.maps.push_back(std::move(obj));
    } else {
      out.rows.push_back(detail::FromRow(m, row));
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
