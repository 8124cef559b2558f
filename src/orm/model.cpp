/*
 * Turns model declarations into what the rest of the ORM uses: column names, ready SQL text, value
 * conversions and the list of tables to synchronise. Model::Col calls SnakeCase for the default
 * name and FormStatements after adding each column, so the statements always fit the columns
 * declared so far. The registry is shared by all threads, and its functions take one mutex for
 * each access.
 */
#include "orm/model.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/codec.h"

namespace orm {

std::string SnakeCase(std::string_view field) {
  std::string out;
  bool seenOther = false;
  for (size_t i = 0; i < field.size(); ++i) {
    char ch = field[i];
    // Each capital counts by itself, so "UserID" becomes "user_i_d", while "_Id" becomes "_id"
    // because only an underscore came before.
    if (i > 0 && ch >= 'A' && ch <= 'Z' && seenOther) out.push_back('_');
    if (ch != '_') seenOther = true;
    out.push_back(base::codec::AsciiLower(ch));
  }
  return out;
}

// The first match in declaration order wins. The pointer leads into `columns` and is invalid once
// that vector grows or the table goes away.
const ColumnDef* TableDef::Find(std::string_view name) const {
  for (const auto& c : columns)
    if (c.field == name || c.name == name) return &c;
  return nullptr;
}

int TableDef::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].field == name || columns[i].name == name) return static_cast<int>(i);
  return -1;
}

const ColumnDef* TableDef::PrimaryKey() const {
  for (const auto& c : columns)
    if (c.pk) return &c;
  return nullptr;
}

// Placeholders follow column order, with the key last in an update. For a table t with assigned
// key id and columns a and b, the insert binds a, b and the update binds a, b, id.
TableStatements FormStatements(const TableDef& table) {
  TableStatements st;
  const auto& cols = table.columns;
  const std::string name = QuoteIdent(table.name);
  for (size_t i = 0; i < cols.size(); ++i) {
    if (st.pk < 0 && cols[i].pk) st.pk = static_cast<int>(i);
    st.quoted.push_back(QuoteIdent(cols[i].name));
  }
  st.selectAll = "SELECT ";
  for (size_t i = 0; i < cols.size(); ++i) st.selectAll += (i ? ", " : "") + st.quoted[i];
  st.selectAll += " FROM " + name;
  const std::string* key = st.pk >= 0 ? &st.quoted[static_cast<size_t>(st.pk)] : nullptr;
  // Ordering by the key makes the single row predictable when several match.
  st.selectOneTail = key ? " ORDER BY " + *key + " LIMIT 1" : std::string(" LIMIT 1");

  std::string names, marks;
  for (size_t i = 0; i < cols.size(); ++i) {
    // Only a key the database assigns is left out; a key without autoinc is written like other
    // columns. insertColumns grows in step with the marks, so its entry n belongs to placeholder
    // n.
    if (static_cast<int>(i) == st.pk && cols[i].autoinc) continue;
    names += (names.empty() ? "" : ", ") + st.quoted[i];
    marks += marks.empty() ? "?" : ", ?";
    st.insertColumns.push_back(i);
  }
  // An empty column list is not valid SQL, so a table with nothing but its assigned key uses
  // DEFAULT VALUES.
  st.insert = "INSERT INTO " + name +
              (names.empty() ? std::string(" DEFAULT VALUES") : " (" + names + ") VALUES (" + marks + ")");
  if (key == nullptr) return st;

  st.selectById = st.selectAll + " WHERE " + *key + " = ?" + st.selectOneTail;
  std::string sets;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (static_cast<int>(i) != st.pk) sets += (sets.empty() ? "" : ", ") + st.quoted[i] + " = ?";
  }
  // With no column besides the key there is nothing to set, and the text stays empty.
  if (!sets.empty()) st.updateById = "UPDATE " + name + " SET " + sets + " WHERE " + *key + " = ?";
  st.deleteById = "DELETE FROM " + name + " WHERE " + *key + " = ?";
  return st;
}

namespace detail {

// Reals lose their fraction, so 2.9 gives 2. Text is read up to the first character that is not
// part of the number: "12abc" gives 12, while "abc" or a number beyond 64 bits gives 0.
int64_t ToInt(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (*s == "true") return 1;
    int64_t out = 0;
    auto res = std::from_chars(s->data(), s->data() + s->size(), out);
    return res.ec == std::errc() ? out : 0;
  }
  return 0;
}

double ToReal(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

std::string ToText(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  // std::to_string writes six decimals, so 0.5 becomes "0.500000".
  if (const auto* d = std::get_if<double>(&v)) return std::to_string(*d);
  return {};
}

}  // namespace detail

namespace {
std::mutex& RegistryMu() {
  static std::mutex mu;
  return mu;
}
// Keeps registration order so tables are created in a stable order.
std::vector<TableDef>& Registry() {
  // Built on first use, so registration works even during static initialisation. Callers must hold
  // RegistryMu while they use the reference.
  static std::vector<TableDef> tables;
  return tables;
}
}  // namespace

void Register(const TableDef& table) {
  std::lock_guard<std::mutex> lock(RegistryMu());
  for (auto& t : Registry()) {
    if (t.name == table.name) {
      // Replaced in place, so the table keeps its position in the order.
      t = table;
      return;
    }
  }
  Registry().push_back(table);
}

// Answers a copy, which the caller can walk without the lock while others register.
std::vector<TableDef> RegisteredTables() {
  std::lock_guard<std::mutex> lock(RegistryMu());
  return Registry();
}

void ResetRegistry() {
  std::lock_guard<std::mutex> lock(RegistryMu());
  Registry().clear();
}

}  // namespace orm
