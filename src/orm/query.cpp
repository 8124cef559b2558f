/*
 * Turns the caller's list arguments into one SELECT with bound values, and converts values between
 * JSON and the stored form. PlanList checks the sort arguments, resolves each condition key to a
 * declared column, and gathers SQL fragments and their values side by side. The values must stand
 * in `binds` in the order of the question marks in the text, so a branch that adds a fragment adds
 * its values at once, and limit and offset go last. ValueFromJson decides whether a value fits its
 * column; ConditionValue turns its refusal into a condition that matches nothing.
 */
#include "orm/query.h"

#include <charconv>
#include <optional>
#include <cstdlib>
#include <set>

#include "orm/db.h"

namespace orm {
namespace {

// Only a suffix in this set is split off a key as an operator. A name added here also needs a
// branch in PlanList, whose chain has no final else: without one the condition would be accepted
// and have no effect.
const std::set<std::string>& Operators() {
  static const std::set<std::string> ops = {"exact",      "iexact",      "contains", "icontains", "startswith",
                                            "istartswith", "endswith",   "iendswith", "gt",       "gte",
                                            "lt",          "lte",        "in",        "isnull"};
  return ops;
}

std::string ReplaceDots(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '.') out += "__";
    else out.push_back(c);
  }
  return out;
}

// Gives at least one part, so back() may be used on the result: "count__gte" gives "count" and
// "gte", a key without "__" comes back whole, and "a__" gives "a" and an empty part.
std::vector<std::string> SplitParts(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = key.find("__", start);
    if (pos == std::string::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, pos - start));
    start = pos + 2;
  }
}

// Strings come without their JSON quotes, booleans as the 1 or 0 they are stored as, and numbers,
// arrays and objects as their JSON text.
std::string ValueText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_null()) return "";
  return v.dump();
}

// Any integer but 0 is true. Text must match exactly, so "TRUE" is refused, as are null and
// fractions.
ktl::Result<bool> ParseBool(const nlohmann::json& v, const std::string& what) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "true" || s == "1") return true;
    if (s == "false" || s == "0") return false;
  }
  return ktl::Error(ktl::ErrorKind::BadInput, "Error: invalid value for '" + what + "'");
}

}  // namespace

namespace {
// A condition's value for its column, or none when the value does not read as
// the column's kind (text for an integer column, say). Such a condition
// matches no row, whatever its operator: bound as it is, SQLite would order
// any number below any text, and "count < 'x'" would match every row.
std::optional<Value> ConditionValue(const ColumnDef& c, const nlohmann::json& v, const std::string& what) {
  // A JSON null is not a refusal: it comes back as an empty Value inside the optional, which
  // callers must tell apart from none.
  auto bound = ValueFromJson(c, v, what);
  if (!bound.ok()) return std::nullopt;
  return bound.value;
}
}  // namespace

std::string EscapeLike(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The escape character has to be escaped too, or a backslash in the text would swallow the
    // character after it. "5%_a" becomes "5\%\_a".
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Each value becomes a JSON string, so numbers and booleans arrive as text; ValueFromJson and
// ParseBool read them from there.
std::map<std::string, nlohmann::json> TextQuery(const std::map<std::string, std::string>& query) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& [k, v] : query) out[k] = v;
  return out;
}

ktl::Result<Value> ValueFromJson(const ColumnDef& c, const nlohmann::json& v, const std::string& what) {
  ktl::Error bad(ktl::ErrorKind::BadInput, "Error: invalid value for '" + what + "'");
  // Null fits a column of any type, so it is answered before the type is looked at.
  if (v.is_null()) return Value();
  switch (c.type) {
    case ColumnType::Text:
      return Value(ValueText(v));
    case ColumnType::Boolean: {
      auto b = ParseBool(v, what);
      if (!b.ok()) return b.err;
      return Value(int64_t(b.value ? 1 : 0));
    }
    case ColumnType::Integer: {
      // A number beyond the column's range is not one of its values (read as
      // int64 it would wrap round to a negative one).
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return bad;
      if (v.is_number_integer()) return Value(v.get<int64_t>());
      if (v.is_boolean()) return Value(int64_t(v.get<bool>() ? 1 : 0));
      if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        int64_t n = 0;
        auto res = std::from_chars(s.data(), s.data() + s.size(), n);
        // from_chars takes no leading space or plus sign and reports overflow, and the whole text
        // must be used up: "12" gives 12, while "12x" and " 12" are refused.
        if (!s.empty() && res.ec == std::errc() && res.ptr == s.data() + s.size()) return Value(n);
      }
      return bad;
    }
    case ColumnType::Real: {
      if (v.is_number()) return Value(v.get<double>());
      if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        char* end = nullptr;
        double d = std::strtod(s.c_str(), &end);
        // strtod answers 0 for text it cannot read, so success is judged by where it stopped.
        // Comparing with size() also refuses text with a NUL inside; empty text needs its own
        // test, since there the end equals the start.
        if (!s.empty() && end == s.c_str() + s.size()) return Value(d);
      }
      return bad;
    }
  }
  return bad;
}

// The column's type picks the JSON kind, not what the value holds, so a Boolean stored as 1 comes
// out as true.
nlohmann::json ValueToJson(const ColumnDef& c, const Value& v) {
  switch (c.type) {
    case ColumnType::Boolean:
      return detail::ToInt(v) != 0;
    case ColumnType::Integer:
      return detail::ToInt(v);
    case ColumnType::Real:
      return detail::ToReal(v);
    case ColumnType::Text:
      return detail::ToText(v);
  }
  return nullptr;
}

// The first error found ends the planning, so the order of the steps decides which one the caller
// sees. Conditions follow the map's key order, so equal arguments give the same statement text.
ktl::Result<ListPlan> PlanList(const TableDef& t, const ListArgs& args) {
  ListPlan plan;
  std::vector<std::string> where;

  // The three argument errors of sorting come first, whatever else is wrong
  // with the query: callers compare with their exact texts.
  if (!args.sortby.empty()) {
    // With three sort fields, one or three order entries pass; none or two are refused.
    if (args.order.size() != args.sortby.size() && args.order.size() != 1)
      return ktl::Error(ktl::ErrorKind::BadInput, kErrOrderSize);
    for (const auto& o : args.order)
      if (o != "asc" && o != "desc") return ktl::Error(ktl::ErrorKind::BadInput, kErrInvalidOrder);
  } else if (!args.order.empty()) {
    return ktl::Error(ktl::ErrorKind::BadInput, kErrUnusedOrder);
  }

  // Conditions.
  for (const auto& [rawKey, value] : args.query) {
    // The raw key is kept for the messages, so the caller sees the key as it was sent.
    std::string key = ReplaceDots(rawKey);
    auto parts = SplitParts(key);
    std::string op = "exact";
    // A key of one part is never taken as an operator, so a column may itself be called "in" or
    // "contains". "count__gte" leaves "count" as the field and "gte" as the operator.
    if (parts.size() > 1 && Operators().count(parts.back())) {
      op = parts.back();
      parts.pop_back();
    }
    // No relations between our tables: a path of several fields names nothing.
    const ColumnDef* c = parts.size() == 1 ? t.Find(parts[0]) : nullptr;
    if (!c) {
      // A known field with one more part is blamed on the operator, as in "name__foo"; everything
      // else, such as "foo__gt", is blamed on the field.
      if (parts.size() == 2 && op == "exact" && t.Find(parts[0]))
        return ktl::Error(ktl::ErrorKind::BadInput, "Error: unknown operator in '" + rawKey + "'");
      return ktl::Error(ktl::ErrorKind::BadInput, "Error: unknown field in '" + rawKey + "'");
    }
    std::string col = QuoteIdent(c->name);

    if (op == "exact" || op == "gt" || op == "gte" || op == "lt" || op == "lte") {
      auto bound = ConditionValue(*c, value, rawKey);
      // The constant 0 is false for every row and has no question mark, so nothing is bound.
      // Planning goes on, and errors in later conditions are still reported.
      if (!bound) {
        where.push_back("0");
        continue;
      }
      // In SQL "= NULL" is true for no row, so an exact null becomes IS NULL, again with nothing
      // to bind. An ordering against null has no meaning and is refused.
      if (std::holds_alternative<std::monostate>(*bound)) {
        if (op != "exact") return ktl::Error(ktl::ErrorKind::BadInput, "Error: invalid value for '" + rawKey + "'");
        where.push_back(col + " IS NULL");
        continue;
      }
      // This table must cover each operator the branch lets in, because at() throws for one that
      // is absent.
      static const std::map<std::string, std::string> sym = {
          {"exact", "="}, {"gt", ">"}, {"gte", ">="}, {"lt", "<"}, {"lte", "<="}};
      where.push_back(col + " " + sym.at(op) + " ?");
      plan.binds.push_back(*bound);
    } else if (op == "iexact") {
      where.push_back(col + " LIKE ? ESCAPE '\\'");
      // Without wildcards LIKE compares the whole text, and SQLite's LIKE ignores case for ASCII
      // letters by default. Escaping keeps a "%" in the value literal.
      plan.binds.push_back(Value(EscapeLike(ValueText(value))));
    } else if (op == "icontains" || op == "istartswith" || op == "iendswith") {
      std::string pat = EscapeLike(ValueText(value));
      // The wildcards are added after escaping, so they alone stay active: "ab" becomes "%ab%" for
      // icontains, "ab%" for istartswith and "%ab" for iendswith.
      if (op != "istartswith") pat = "%" + pat;
      if (op != "iendswith") pat += "%";
      where.push_back(col + " LIKE ? ESCAPE '\\'");
      plan.binds.push_back(Value(pat));
    } else if (op == "contains") {
      where.push_back("instr(" + col + ", ?) > 0");
      // instr heeds case and knows no wildcards, so the text is bound unescaped.
      plan.binds.push_back(Value(ValueText(value)));
    } else if (op == "startswith") {
      where.push_back("instr(" + col + ", ?) = 1");
      // instr counts from 1 and gives the first occurrence, so 1 means the text stands at the
      // start.
      plan.binds.push_back(Value(ValueText(value)));
    } else if (op == "endswith") {
      // For "abcde" and the suffix "de" the start is 5 - 2 + 1 = 4, which reads "de". The length
      // test comes first because substr counts a negative start from the end. The suffix has three
      // question marks, so it is bound three times.
      std::string s = ValueText(value);
      where.push_back("(length(" + col + ") >= length(?) AND substr(" + col + ", length(" + col +
                      ") - length(?) + 1) = ?)");
      plan.binds.insert(plan.binds.end(), {Value(s), Value(s), Value(s)});
    } else if (op == "in") {
      std::vector<nlohmann::json> items;
      if (value.is_array()) {
        for (const auto& item : value) items.push_back(item);
      } else {
        std::string s = ValueText(value);
        size_t start = 0;
        while (true) {
          size_t pos = s.find(',', start);
          std::string item = s.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
          // Only spaces are trimmed. An empty item stays as empty text, so "a,,b" also looks for
          // '' in a text column, while a number column drops it.
          size_t b = item.find_first_not_of(' '), e = item.find_last_not_of(' ');
          items.push_back(b == std::string::npos ? std::string() : item.substr(b, e - b + 1));
          if (pos == std::string::npos) break;
          start = pos + 1;
        }
      }
      // One mark is added per value bound, so the two stay in step: "1, x, 2" on an integer column
      // gives "?, ?". With no usable item the condition becomes 0 and matches no row.
      std::string marks;
      for (const auto& item : items) {
        auto bound = ConditionValue(*c, item, rawKey);
        if (!bound) continue;  // an item of another kind matches nothing
        marks += marks.empty() ? "?" : ", ?";
        plan.binds.push_back(*bound);
      }
      where.push_back(marks.empty() ? std::string("0") : col + " IN (" + marks + ")");
    } else if (op == "isnull") {
      // The value here belongs to the operator and not to the column, so an unreadable one is an
      // error and not a condition that matches nothing.
      auto b = ParseBool(value, rawKey);
      if (!b.ok()) return b.err;
      where.push_back(col + (b.value ? " IS NULL" : " IS NOT NULL"));
    }
  }

  // Sorting.
  std::vector<std::string> orderBy;
  for (size_t i = 0; i < args.sortby.size(); ++i) {
    const std::string& o = args.order.size() == 1 ? args.order[0] : args.order[i];
    const ColumnDef* c = t.Find(args.sortby[i]);
    if (!c) return ktl::Error(ktl::ErrorKind::BadInput, "Error: unknown sort field '" + args.sortby[i] + "'");
    orderBy.push_back(QuoteIdent(c->name) + (o == "desc" ? " DESC" : " ASC"));
  }
  if (const ColumnDef* pk = t.PrimaryKey()) {
    // Rows that tie on every sort key (and unsorted lists) come in id order.
    std::string pkAsc = QuoteIdent(pk->name) + " ASC";
    // A caller who already sorts by the primary key keeps the chosen direction, and no second term
    // is added.
    bool present = false;
    for (const auto& o : orderBy)
      if (o.rfind(QuoteIdent(pk->name) + " ", 0) == 0) present = true;
    if (!present) orderBy.push_back(pkAsc);
  }

  // Projection.
  if (args.fields.empty()) {
    // `names` stays empty here, which is how the plan says that whole rows were asked for.
    for (size_t i = 0; i < t.columns.size(); ++i) plan.columns.push_back(static_cast<int>(i));
  } else {
    for (const auto& f : args.fields) {
      int idx = t.IndexOf(f);
      if (idx < 0) return ktl::Error(ktl::ErrorKind::BadInput, "Error: unknown field '" + f + "' in fields");
      plan.columns.push_back(idx);
      plan.names.push_back(f);
    }
  }

  for (size_t i = 0; i < where.size(); ++i) plan.where += (i ? " AND " : "") + where[i];
  // Must be taken before limit and offset are added: two conditions with one value each give 2
  // here and 4 binds in the end.
  plan.whereBinds = plan.binds.size();
  for (size_t i = 0; i < orderBy.size(); ++i) plan.orderBy += (i ? ", " : "") + orderBy[i];

  std::string sql = "SELECT ";
  for (size_t i = 0; i < plan.columns.size(); ++i)
    sql += (i ? ", " : "") + QuoteIdent(t.columns[static_cast<size_t>(plan.columns[i])].name);
  sql += " FROM " + QuoteIdent(t.name);
  for (size_t i = 0; i < where.size(); ++i) sql += (i ? " AND " : " WHERE ") + where[i];
  for (size_t i = 0; i < orderBy.size(); ++i) sql += (i ? ", " : " ORDER BY ") + orderBy[i];
  sql += " LIMIT ? OFFSET ?";
  // SQLite reads a negative LIMIT as no limit. So 0 becomes 1000, -5 becomes -1 and 20 stays 20.
  int64_t limit = args.limit == 0 ? kDefaultRowLimit : (args.limit < 0 ? -1 : args.limit);
  plan.binds.push_back(Value(limit));
  plan.binds.push_back(Value(args.offset > 0 ? args.offset : int64_t(0)));
  plan.sql = std::move(sql);
  return plan;
}

}  // namespace orm
