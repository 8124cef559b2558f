/*
 * Runs a statement and keeps its rows together with the result's column names, so that records can
 * be filled by name and not by position. MapColumns pairs those names with a table's declared
 * columns for the record templates.
 */
#include "orm/rows.h"

#include <sqlite3.h>

#include "base/codec.h"

namespace orm {

namespace detail {
std::vector<int> MapColumns(const TableDef& table, const std::vector<std::string>& names) {
  std::vector<int> out(names.size(), -1);
  // A declared column is given out once: the names "x", "id", "ID" against the columns id and name
  // give -1, 0, -1.
  std::vector<bool> taken(table.columns.size(), false);
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t c = 0; c < table.columns.size(); ++c) {
      if (!taken[c] && base::codec::AsciiEqualFold(table.columns[c].name, names[i])) {
        out[i] = static_cast<int>(c);
        taken[c] = true;
        break;
      }
    }
  }
  return out;
}
}  // namespace detail

ktl::Result<NamedRows> QueryNamed(const std::string& sql, const std::vector<Value>& values, int64_t maxRows) {
  // Through the connection's statement cache: the record lookups of a sync
  // run the same few statements for every message.
  auto st = Stmt::Prepare(sql);
  if (!st.ok()) return st.err;
  if (auto err = st.value.BindBorrowed(values)) return err;
  NamedRows out;
  const int n = st.value.ColumnCount();
  for (int i = 0; i < n; ++i) out.names.push_back(st.value.ColumnName(i));
  // The cap is tested before the step, so a maxRows of 0 reads nothing.
  while (maxRows < 0 || static_cast<int64_t>(out.rows.size()) < maxRows) {
    auto more = st.value.Step();
    if (!more.ok()) return more.err;
    if (!more.value) break;
    std::vector<Value> row;
    row.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) row.push_back(st.value.Column(i));
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace orm
