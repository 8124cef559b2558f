#include "orm/rows.h"

#include <sqlite3.h>

#include "base/codec.h"

namespace orm {

namespace {

// Finalizes the statement on every path out.
struct StmtGuard {
  sqlite3_stmt* stmt = nullptr;
  ~StmtGuard() {
    if (stmt) sqlite3_finalize(stmt);
  }
};

}  // namespace

namespace detail {
std::vector<int> MapColumns(const TableDef& table, const std::vector<std::string>& names) {
  std::vector<int> out(names.size(), -1);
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
  auto conn = Connection();
  if (!conn.ok()) return conn.err;
  sqlite3* db = conn.value;
  StmtGuard g;
  if (int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &g.stmt, nullptr); rc != SQLITE_OK)
    return SqliteError(db, rc);
  for (size_t i = 0; i < values.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const Value& v = values[i];
    if (std::holds_alternative<std::monostate>(v)) rc = sqlite3_bind_null(g.stmt, idx);
    else if (const auto* n = std::get_if<int64_t>(&v)) rc = sqlite3_bind_int64(g.stmt, idx, *n);
    else if (const auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(g.stmt, idx, *d);
    else {
      const auto& s = std::get<std::string>(v);
      rc = sqlite3_bind_text(g.stmt, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return SqliteError(db, rc);
  }
  NamedRows out;
  int n = sqlite3_column_count(g.stmt);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(g.stmt, i);
    out.names.push_back(name ? name : "");
  }
  while (maxRows < 0 || static_cast<int64_t>(out.rows.size()) < maxRows) {
    int rc = sqlite3_step(g.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return SqliteError(db, rc);
    std::vector<Value> row;
    row.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(g.stmt, i)) {
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(g.stmt, i)));
          break;
        case SQLITE_FLOAT:
          row.emplace_back(sqlite3_column_double(g.stmt, i));
          break;
        case SQLITE_NULL:
          row.emplace_back();
          break;
        default: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(g.stmt, i));
          int len = sqlite3_column_bytes(g.stmt, i);
          row.emplace_back(std::string(text ? text : "", static_cast<size_t>(len)));
        }
      }
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace orm
