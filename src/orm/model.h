#pragma once
// Each table is declared once, as an orm::Model<Record>: its name and its
// columns (record field, column name, type, size, constraints, JSON key and
// the accessor of the record's field). Schema synchronisation, the CRUD
// templates, the generic list query and the JSON mapping all read this one
// declaration.
//
//   const orm::Model<OauthAccessToken>& ModelOf(orm::Tag<OauthAccessToken>) {
//     static const auto model = orm::Model<OauthAccessToken>("oauth_access_tokens")
//         .Col("Id", &OauthAccessToken::Id, {orm::PrimaryKey()})
//         .Col("ServerToken", &OauthAccessToken::ServerToken, {orm::Size(64), orm::Unique()});
//     return model;
//   }
//
// ModelOf is found by argument-dependent lookup in the record's namespace.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orm {

enum class ColumnType { Integer, Real, Text, Boolean };

// A value as it travels between a record and SQLite. monostate is NULL.
using Value = std::variant<std::monostate, int64_t, double, std::string>;

// The column rule of the model layer: an underscore before each capital A-Z
// that is not the first character, once a character other than an underscore
// has been seen; then everything lower-cased ("ResourceOwnerId" ->
// "resource_owner_id").
std::string SnakeCase(std::string_view field);

struct ColumnDef {
  std::string field;
  std::string name;
  std::string json;
  ColumnType type = ColumnType::Text;
  int size = 0;
  bool pk = false;
  bool autoinc = false;
  bool unique = false;
  bool index = false;
  bool null = false;
  std::optional<Value> def;
};

// Options of one column declaration: m.Col("ServerToken", &T::ServerToken, {orm::Size(64), orm::Unique()}).
// Without options a column is NOT NULL with the zero of its type as default,
// named by SnakeCase(field), with the column name as its JSON key.
using ColumnOption = std::function<void(ColumnDef&)>;
inline ColumnOption PrimaryKey() {  // the auto-increment key assigned by the database
  return [](ColumnDef& c) { c.pk = c.autoinc = true; };
}
inline ColumnOption Size(int n) {
  return [n](ColumnDef& c) { c.size = n; };
}
inline ColumnOption Unique() {
  return [](ColumnDef& c) { c.unique = true; };
}
inline ColumnOption Indexed() {
  return [](ColumnDef& c) { c.index = true; };
}
inline ColumnOption Nullable() {
  return [](ColumnDef& c) { c.null = true; };
}
inline ColumnOption Default(Value v) {
  return [v](ColumnDef& c) { c.def = v; };
}
inline ColumnOption ColumnName(std::string name) {
  return [name](ColumnDef& c) { c.name = name; };
}
inline ColumnOption JsonKey(std::string key) {
  return [key](ColumnDef& c) { c.json = key; };
}

// An index that plain column lists cannot say: keys that are SQL expressions
// over the table's columns (a key holding "(" is an expression, any other key
// names a column), a WHERE term that makes it partial, or both. Keys and terms
// are written in the model declaration, never taken from input. Schema
// synchronisation keeps it under its formed name and replaces an index of
// that name whose definition differs.
//
// A partial index serves only statements whose WHERE repeats its term, so a
// lookup that must not depend on the term needs a plain index beside it.
struct IndexDef {
  std::vector<std::string> keys;  // column names or expressions
  bool unique = false;
  std::string where;              // "" : the whole table
};

// A trigger kept by schema synchronisation: `sql` is the whole CREATE TRIGGER
// statement for the trigger `name`; an existing trigger of that name with
// other text is replaced.
struct TriggerDef {
  std::string name;
  std::string sql;
};

// What schema synchronisation and the query builder need of a table.
struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<std::vector<std::string>> uniques;  // column names, several columns each
  std::vector<std::vector<std::string>> indexes;
  std::vector<IndexDef> shapedIndexes;            // expression and partial indexes
  std::vector<TriggerDef> triggers;
  // Statements run by the schema sync after the columns and before the
  // indexes, every time: they mend rows an index made later would refuse
  // (duplicates of a new unique key), so they must change nothing once the
  // rows are in order.
  std::vector<std::string> beforeIndexes;

  // The column whose record field name or column name is exactly `name`.
  const ColumnDef* Find(std::string_view name) const;
  int IndexOf(std::string_view name) const;  // -1 when unknown
  const ColumnDef* PrimaryKey() const;
};

namespace detail {
template <typename M>
constexpr ColumnType TypeOf() {
  if constexpr (std::is_same_v<M, bool>) return ColumnType::Boolean;
  else if constexpr (std::is_integral_v<M>) return ColumnType::Integer;
  else if constexpr (std::is_floating_point_v<M>) return ColumnType::Real;
  else {
    static_assert(std::is_same_v<M, std::string>, "unsupported column field type");
    return ColumnType::Text;
  }
}

// Converts a stored value to the field's type; NULL and unparsable text give zero.
int64_t ToInt(const Value& v);
double ToReal(const Value& v);
std::string ToText(const Value& v);

template <typename M>
Value Get(const M& m) {
  if constexpr (std::is_same_v<M, bool>) return Value(int64_t(m ? 1 : 0));
  else if constexpr (std::is_integral_v<M>) return Value(static_cast<int64_t>(m));
  else if constexpr (std::is_floating_point_v<M>) return Value(static_cast<double>(m));
  else return Value(m);
}

template <typename M>
void Set(M& m, const Value& v) {
  if constexpr (std::is_same_v<M, bool>) m = ToInt(v) != 0;
  else if constexpr (std::is_integral_v<M>) m = static_cast<M>(ToInt(v));
  else if constexpr (std::is_floating_point_v<M>) m = static_cast<M>(ToReal(v));
  else m = ToText(v);
}

// Set for a value that is not needed afterwards: stored text is moved into
// the field instead of copied.
template <typename M>
void SetFrom(M& m, Value&& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (auto* s = std::get_if<std::string>(&v)) {
      m = std::move(*s);
      return;
    }
  }
  Set(m, v);
}
}  // namespace detail

// Quotes an identifier that comes from a model declaration (never from input).
std::string QuoteIdent(const std::string& name);

// The statements of the CRUD operations on one table, formed once from its
// declaration (a sync runs them dozens of times per message; forming the
// column lists again on every call cost more than some of the statements).
struct TableStatements {
  int pk = -1;                       // index of the primary key column, -1: none
  std::vector<std::string> quoted;   // each column's quoted name
  std::string selectAll;             // SELECT <every column> FROM <table>
  std::string selectOneTail;         // " ORDER BY <key> LIMIT 1" (no key: " LIMIT 1")
  std::vector<size_t> insertColumns; // the columns an insert writes (not the assigned key)
  std::string insert;
  std::string selectById;            // "" without a key
  std::string updateById;            // every column but the key; "" without a key or other columns
  std::string deleteById;            // "" without a key
};
TableStatements FormStatements(const TableDef& table);

template <typename T>
struct Tag {};

template <typename T>
class Model {
 public:
  struct Accessor {
    std::function<Value(const T&)> get;
    std::function<void(T&, const Value&)> set;
    std::function<void(T&, Value&&)> take;  // set, moving stored text into the field
  };

  explicit Model(std::string table) { def_.name = std::move(table); }

  template <typename M>
  Model& Col(std::string field, M T::*member, std::initializer_list<ColumnOption> options = {}) {
    ColumnDef c;
    c.name = SnakeCase(field);
    c.field = std::move(field);
    c.type = detail::TypeOf<M>();
    for (const auto& o : options) o(c);
    if (c.json.empty()) c.json = c.name;
    def_.columns.push_back(std::move(c));
    access_.push_back(Accessor{[member](const T& r) { return detail::Get(r.*member); },
                               [member](T& r, const Value& v) { detail::Set(r.*member, v); },
                               [member](T& r, Value&& v) { detail::SetFrom(r.*member, std::move(v)); }});
    statements_ = FormStatements(def_);
    return *this;
  }

  // A unique constraint over several columns (column or field names).
  Model& Unique(std::vector<std::string> names) {
    def_.uniques.push_back(Resolve(names));
    return *this;
  }
  Model& Index(std::vector<std::string> names) {
    def_.indexes.push_back(Resolve(names));
    return *this;
  }
  // An index over columns and expressions ("lower(subject)"), partial when
  // `where` is not empty: m.IndexWhere({"EmailAccountId", "MessageId"}, "message_id != ''", true).
  Model& IndexWhere(std::vector<std::string> keys, std::string where, bool unique = false) {
    def_.shapedIndexes.push_back(IndexDef{Resolve(keys), unique, std::move(where)});
    return *this;
  }
  Model& ExpressionIndex(std::vector<std::string> keys) { return IndexWhere(std::move(keys), ""); }
  Model& BeforeIndexes(std::string sql) {
    def_.beforeIndexes.push_back(std::move(sql));
    return *this;
  }
  Model& Trigger(std::string name, std::string sql) {
    def_.triggers.push_back(TriggerDef{std::move(name), std::move(sql)});
    return *this;
  }

  const TableDef& Def() const { return def_; }
  const std::vector<Accessor>& Access() const { return access_; }
  const TableStatements& Statements() const { return statements_; }

 private:
  std::vector<std::string> Resolve(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const auto& n : names) {
      const ColumnDef* c = def_.Find(n);
      out.push_back(c ? c->name : n);
    }
    return out;
  }

  TableDef def_;
  std::vector<Accessor> access_;
  TableStatements statements_;
};

// The model of record T, through ModelOf(Tag<T>) in T's namespace.
template <typename T>
const Model<T>& ModelFor() {
  return ModelOf(Tag<T>{});
}

template <typename T>
concept HasModel = requires { ModelOf(Tag<T>{}); };

// The registry that schema synchronisation walks. Registering a table again
// replaces its earlier declaration.
void Register(const TableDef& table);
template <typename T>
void Register() {
  Register(ModelFor<T>().Def());
}
std::vector<TableDef> RegisteredTables();
// Tests only.
void ResetRegistry();

}  // namespace orm
