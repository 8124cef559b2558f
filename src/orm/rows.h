#pragma once
// Raw statements read into records by column name. A statement written by
// hand ("SELECT email.*, folder.folder_type ...", aliases such as
// "conversation_db_id") fills each record field from the result column of
// the field's column name, wherever it stands in the result: a table whose
// columns were added in another order, or that carries columns this version
// does not declare, still reads right. NULL gives the field's zero.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "orm/db.h"
#include "orm/model.h"

namespace orm {

struct NamedRows {
  std::vector<std::string> names;  // result column names (aliases as written)
  std::vector<std::vector<Value>> rows;
};

// Runs one statement with bound values; answers its column names and rows.
// At most `maxRows` rows are read (a negative value: all).
ktl::Result<NamedRows> QueryNamed(const std::string& sql, const std::vector<Value>& values = {},
                                  int64_t maxRows = -1);

namespace detail {
// For each result column, the index of the declared column of that name in
// `table` (ASCII case ignored), or -1. When two result columns carry one name,
// the first fills the field.
std::vector<int> MapColumns(const TableDef& table, const std::vector<std::string>& names);
}  // namespace detail

template <typename T>
std::vector<T> RecordsOf(const NamedRows& result) {
  const auto& m = ModelFor<T>();
  std::vector<int> map = detail::MapColumns(m.Def(), result.names);
  std::vector<T> out;
  out.reserve(result.rows.size());
  for (const auto& row : result.rows) {
    T r{};
    for (size_t i = 0; i < row.size() && i < map.size(); ++i)
      if (map[i] >= 0) m.Access()[static_cast<size_t>(map[i])].set(r, row[i]);
    out.push_back(std::move(r));
  }
  return out;
}

// QueryNamed and RecordsOf in one, each row read straight into its record.
template <typename T>
ktl::Result<std::vector<T>> QueryRecords(const std::string& sql, const std::vector<Value>& values = {},
                                         int64_t maxRows = -1) {
  const auto& m = ModelFor<T>();
  auto st = Stmt::Prepare(sql);
  if (!st.ok()) return st.err;
  if (auto err = st.value.BindBorrowed(values)) return err;
  // Mapped once a row is there: the step prepares a statement again when the
  // schema changed under it, and its columns may change with it.
  const std::vector<int>* map = nullptr;
  std::vector<T> out;
  while (maxRows < 0 || static_cast<int64_t>(out.size()) < maxRows) {
    auto more = st.value.Step();
    if (!more.ok()) return more.err;
    if (!more.value) break;
    if (map == nullptr) map = &st.value.ColumnMap(m.Def());
    T r{};
    const size_t n = std::min(map->size(), static_cast<size_t>(st.value.ColumnCount()));
    for (size_t i = 0; i < n; ++i) {
      const int field = (*map)[i];
      if (field >= 0) m.Access()[static_cast<size_t>(field)].take(r, st.value.Column(static_cast<int>(i)));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The first row as a record; ErrNoRows() when the statement answers none.
template <typename T>
ktl::Result<T> QueryRecord(const std::string& sql, const std::vector<Value>& values = {}) {
  auto rows = QueryRecords<T>(sql, values, 1);
  if (!rows.ok()) return rows.err;
  if (rows.value.empty()) return ErrNoRows();
  return std::move(rows.value.front());
}

}  // namespace orm
