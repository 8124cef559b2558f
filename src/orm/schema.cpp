/*
 * Compares SQLite's own catalogue with each table's definition and issues the statements that
 * close the gap. SyncTable works in one transaction and in a fixed order: the table or its new
 * columns, the statements of `beforeIndexes`, plain indexes, then shaped indexes and triggers,
 * because the later objects may name columns added just before. Plain indexes are matched by
 * columns and uniqueness, shaped indexes and triggers by their stored text, so the SQL built for
 * one definition must stay the same from run to run.
 */
#include "orm/schema.h"

#include <cstdint>
#include <set>
#include <sstream>
#include <vector>

#include "base/codec.h"
#include "orm/db.h"

namespace orm {
namespace {

// A DEFAULT clause takes no bound parameters, so the value is written into the statement; a quote
// inside text is doubled, and it's becomes 'it''s'.
std::string Literal(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) {
    std::ostringstream out;
    out << *d;
    return out.str();
  }
  std::string out = "'";
  for (char c : std::get<std::string>(v)) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

Value ZeroOf(ColumnType t) {
  switch (t) {
    case ColumnType::Text:
      return Value(std::string());
    case ColumnType::Real:
      return Value(0.0);
    default:
      return Value(int64_t(0));
  }
}

// A text column of size 100 becomes varchar(100). SQLite does not enforce that length.
std::string TypeSql(const ColumnDef& c) {
  switch (c.type) {
    case ColumnType::Integer:
      return "integer";
    case ColumnType::Real:
      return "real";
    case ColumnType::Boolean:
      return "bool";
    case ColumnType::Text:
      return c.size > 0 ? "varchar(" + std::to_string(c.size) + ")" : "text";
  }
  return "text";
}

// The order of the columns counts: an index on (a, b) does not satisfy a want for (b, a).
struct IndexWant {
  std::vector<std::string> columns;
  bool unique = false;
};

std::vector<IndexWant> WantedIndexes(const TableDef& t) {
  std::vector<IndexWant> out;
  for (const auto& c : t.columns) {
    // The primary key clause already gives fast, unique lookup, so flags on that column ask for
    // nothing more.
    if (c.pk) continue;
    if (c.unique) out.push_back({{c.name}, true});
    if (c.index) out.push_back({{c.name}, false});
  }
  for (const auto& u : t.uniques) out.push_back({u, true});
  for (const auto& i : t.indexes) out.push_back({i, false});
  return out;
}

std::string IndexName(const std::string& table, const IndexWant& w) {
  std::string name = table;
  for (const auto& c : w.columns) name += "_" + c;
  return name + (w.unique ? "_uniq" : "_idx");
}

// Index keys as SQL: a declared column is quoted, an expression stands as written.
std::string KeySql(const std::string& key) {
  // The parenthesis is the only sign of an expression, so one written without any would be quoted
  // as a column name.
  return key.find('(') == std::string::npos ? QuoteIdent(key) : key;
}

// FNV-1a of the WHERE term, so two partial indexes over the same keys get two names.
std::string ShortHash(const std::string& text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    // The unsigned product wraps at 32 bits, which the hash relies on. The digits become part of
    // stored index names, so the result must not change between builds.
    h *= 16777619u;
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 7; i >= 0; --i) out.push_back(digits[(h >> (i * 4)) & 0xF]);
  return out;
}

ktl::Error SyncIndexes(const TableDef& t) {
  auto list = Query("SELECT name, \"unique\", partial FROM pragma_index_list(?)", {Value(t.name)});
  if (!list.ok()) return list.err;
  struct Have {
    std::vector<std::string> columns;
    bool unique;
  };
  std::vector<Have> have;
  for (const auto& row : list.value) {
    // A partial or expression index never stands in for a plain one.
    if (detail::ToInt(row[2]) != 0) continue;
    std::string name = detail::ToText(row[0]);
    // Sorted by seqno to get the key order, since the lists are compared element by element below.
    auto cols = Query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {Value(name)});
    if (!cols.ok()) return cols.err;
    Have h{{}, detail::ToInt(row[1]) != 0};
    for (const auto& c : cols.value) h.columns.push_back(detail::ToText(c[0]));
    have.push_back(std::move(h));
  }
  for (const auto& w : WantedIndexes(t)) {
    bool found = false;
    // The name plays no part, so an index made by hand or by a UNIQUE constraint also satisfies
    // the want.
    for (const auto& h : have)
      if (h.columns == w.columns && h.unique == w.unique) found = true;
    if (found) continue;
    std::string sql = std::string("CREATE ") + (w.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
                      QuoteIdent(IndexName(t.name, w)) + " ON " + QuoteIdent(t.name) + " (";
    for (size_t i = 0; i < w.columns.size(); ++i) sql += (i ? ", " : "") + QuoteIdent(w.columns[i]);
    sql += ")";
    if (auto err = Exec(sql)) return err;
  }
  return {};
}

// Keeps one schema object (index or trigger) of our naming at the wanted text:
// created when missing, replaced when its stored text differs.
ktl::Error KeepSchemaObject(const std::string& type, const std::string& name, const std::string& sql) {
  auto stored = Query("SELECT sql FROM sqlite_master WHERE type = ? AND name = ?", {Value(type), Value(name)});
  if (!stored.ok()) return stored.err;
  if (!stored.value.empty()) {
    if (detail::ToText(stored.value[0][0]) == sql) return {};
    // Within SyncTable's transaction, a failure to create the new object also undoes this drop.
    if (auto err = Exec("DROP " + std::string(type == "index" ? "INDEX " : "TRIGGER ") + QuoteIdent(name))) return err;
  }
  return Exec(sql);
}

ktl::Error SyncShapedIndexesAndTriggers(const TableDef& t) {
  for (const auto& ix : t.shapedIndexes) {
    if (auto err = KeepSchemaObject("index", ShapedIndexName(t, ix), ShapedIndexSql(t, ix))) return err;
  }
  for (const auto& tr : t.triggers) {
    if (auto err = KeepSchemaObject("trigger", tr.name, tr.sql)) return err;
  }
  return {};
}

}  // namespace

// Each run of other characters between letters or digits becomes one underscore, and one at the
// end of a key is dropped: the key lower(Email) on table t gives t_lower_email_idx. Keys that
// differ only in case or punctuation share a name, so one table must not declare two such indexes.
std::string ShapedIndexName(const TableDef& t, const IndexDef& ix) {
  std::string name = t.name;
  for (const auto& k : ix.keys) {
    name.push_back('_');
    bool gap = false;
    for (char c : k) {
      bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
      if (plain) {
        if (gap && name.back() != '_') name.push_back('_');
        gap = false;
        name.push_back(base::codec::AsciiLower(c));
      } else {
        gap = true;
      }
    }
  }
  if (!ix.where.empty()) name += "_where_" + ShortHash(ix.where);
  return name + (ix.unique ? "_uniq" : "_idx");
}

std::string ShapedIndexSql(const TableDef& t, const IndexDef& ix) {
  // IF NOT EXISTS is left out because SQLite does not keep those words in the stored text:
  // KeepSchemaObject would see a difference and rebuild the index at every sync.
  std::string sql = std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX " +
                    QuoteIdent(ShapedIndexName(t, ix)) + " ON " + QuoteIdent(t.name) + " (";
  for (size_t i = 0; i < ix.keys.size(); ++i) sql += (i ? ", " : "") + KeySql(ix.keys[i]);
  sql += ")";
  if (!ix.where.empty()) sql += " WHERE " + ix.where;
  return sql;
}

std::string ColumnSql(const ColumnDef& c) {
  std::string sql = QuoteIdent(c.name) + " " + TypeSql(c);
  if (c.pk) {
    sql += " NOT NULL PRIMARY KEY";
    // SQLite allows AUTOINCREMENT only on an integer primary key, so the flag belongs on Integer
    // columns.
    if (c.autoinc) sql += " AUTOINCREMENT";
    return sql;
  }
  if (c.null) {
    if (c.def) sql += " DEFAULT " + Literal(*c.def);
    return sql;
  }
  // A default is written even when none is declared, because SQLite refuses to add a NOT NULL
  // column to an existing table without a non-null one. An Integer column then reads: integer NOT
  // NULL DEFAULT 0.
  return sql + " NOT NULL DEFAULT " + Literal(c.def ? *c.def : ZeroOf(c.type));
}

// Unique columns are not marked here; SyncIndexes makes their indexes, so new and existing tables
// get them the same way.
std::string CreateTableSql(const TableDef& t) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + QuoteIdent(t.name) + " (\n";
  for (size_t i = 0; i < t.columns.size(); ++i) sql += (i ? ",\n    " : "    ") + ColumnSql(t.columns[i]);
  return sql + "\n)";
}

ktl::Error SyncTable(const TableDef& t) {
  return Transaction([&]() -> ktl::Error {
    auto info = Query("SELECT name FROM pragma_table_info(?)", {Value(t.name)});
    if (!info.ok()) return info.err;
    if (info.value.empty()) {
      if (auto err = Exec(CreateTableSql(t))) return err;
    } else {
      std::set<std::string> have;
      for (const auto& row : info.value) have.insert(detail::ToText(row[0]));
      for (const auto& c : t.columns) {
        if (have.count(c.name)) continue;
        if (auto err = Exec("ALTER TABLE " + QuoteIdent(t.name) + " ADD COLUMN " + ColumnSql(c))) return err;
      }
    }
    // These run at every sync, also right after the table was created, so each must bear being
    // repeated.
    for (const auto& sql : t.beforeIndexes)
      if (auto err = Exec(sql)) return err;
    if (auto err = SyncIndexes(t)) return err;
    return SyncShapedIndexesAndTriggers(t);
  });
}

ktl::Error SyncSchema() {
  // Each table has its own transaction, so those before a failing one keep their changes.
  for (const auto& t : RegisteredTables()) {
    if (auto err = SyncTable(t)) return err;
  }
  return {};
}

}  // namespace orm
