/*
 * Records the distinct SQL texts run on a connection and looks in their query plans for costly
 * reads. A StatementRecorder hooks SQLite's trace callback while it lives, and the texts it
 * gathers can be passed one by one to QueryPlan. FullScans then needs both the statement and its
 * plan, because the plan names a table by its alias and only the statement tells which table that
 * is.
 */
#include "support/mail/query_plans.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "base/codec.h"
#include "orm/db.h"

namespace kestrelle_test::mail {

namespace {

using base::codec::AsciiLower;

std::string Unquote(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
  return s;
}

// Splits on whatever is not a letter, digit, underscore or quote, so "mail.id" gives "mail" and
// "id". This is no SQL parser: words inside string literals become tokens too.
std::vector<std::string> Tokens(const std::string& sql) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : sql) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '"') {
      cur.push_back(c);
    } else if (!cur.empty()) {
      out.push_back(Unquote(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(Unquote(cur));
  return out;
}

}  // namespace

StatementRecorder::StatementRecorder() {
  auto conn = orm::Connection();
  if (conn.ok()) sqlite3_trace_v2(conn.value, SQLITE_TRACE_STMT, &StatementRecorder::OnTrace, this);
}

StatementRecorder::~StatementRecorder() {
  auto conn = orm::Connection();
  if (conn.ok()) sqlite3_trace_v2(conn.value, 0, nullptr, nullptr);
}

// For a statement event SQLite passes the SQL as the last argument, with bound parameters still as
// placeholders. Runs that differ only in bound values therefore collapse into one entry.
int StatementRecorder::OnTrace(unsigned, void* self, void*, void* sql) {
  auto* rec = static_cast<StatementRecorder*>(self);
  std::string text = static_cast<const char*>(sql);
  if (text.rfind("--", 0) == 0) return 0;  // a trigger's marker
  if (std::find(rec->statements_.begin(), rec->statements_.end(), text) == rec->statements_.end())
    rec->statements_.push_back(text);
  return 0;
}

std::vector<std::string> StatementRecorder::Statements() const { return statements_; }
void StatementRecorder::Clear() { statements_.clear(); }

std::string QueryPlan(const std::string& sql) {
  auto rows = orm::Query("EXPLAIN QUERY PLAN " + sql);
  if (!rows.ok()) return "error: " + rows.err.message();
  std::string out;
  // The last column of each row holds the readable step, such as "SCAN e".
  for (const auto& r : rows.value) out += orm::detail::ToText(r.back()) + "\n";
  return out;
}

std::vector<std::string> FullScans(const std::string& sql, const std::string& plan, const std::set<std::string>& tables) {
  // Names the statement gives the tables: the table itself and "table AS alias".
  std::map<std::string, std::string> names;
  auto tokens = Tokens(sql);
  // Table names in `tables` must be lower case, since tokens are lowered before the lookup. "FROM
  // mail AS e" maps both "mail" and "e"; an alias without AS is not picked up.
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string t = AsciiLower(tokens[i]);
    if (!tables.count(t)) continue;
    names[t] = t;
    if (i + 2 < tokens.size() && AsciiLower(tokens[i + 1]) == "as") names[AsciiLower(tokens[i + 2])] = t;
  }
  std::vector<std::string> out;
  std::istringstream lines(plan);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("AUTOMATIC") != std::string::npos) {
      out.push_back(line);
      continue;
    }
    size_t pos = line.find("SCAN ");
    if (pos != std::string::npos) {
      std::string rest = line.substr(pos + 5);
      if (names.count(AsciiLower(rest.substr(0, rest.find(' '))))) out.push_back(line);
      continue;
    }
    // An index search on the account alone reads the account's rows whole,
    // unless the index is partial (it holds only the rows asked for).
    pos = line.find("SEARCH ");
    // The closing parenthesis matters: "(email_account_id=? AND folder_id=?)" narrows further and
    // does not match.
    if (pos == std::string::npos || line.find("(email_account_id=?)") == std::string::npos) continue;
    std::string rest = line.substr(pos + 7);
    if (names.count(AsciiLower(rest.substr(0, rest.find(' ')))) && line.find("_where_") == std::string::npos)
      out.push_back(line);
  }
  return out;
}

}  // namespace kestrelle_test::mail
