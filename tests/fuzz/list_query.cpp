// The list query behind the REST API's GetAll family: query conditions,
// projected fields, sort fields and orders, offset and limit, as a request
// spells them. Whatever they say, the statement built is one SQLite accepts,
// with a bound value for each of its parameters, and names only declared
// columns (nothing of the request is pasted into it).
//
// Input: one line each for query ("key:value,..." or a JSON object, as the
// folder views send it), fields, sortby, order, offset and limit.
#include <sqlite3.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "orm/model.h"
#include "orm/query.h"

namespace {

struct Row {
  int64_t Id = 0;
  std::string Subject;
  double Score = 0;
  bool Seen = false;
  int64_t KtlUserId = 0;
  std::string ClientToken;
};

const orm::Model<Row>& RowModel() {
  static const orm::Model<Row> model = [] {
    orm::Model<Row> m("fuzz_row");
    m.Col("Id", &Row::Id, {orm::PrimaryKey()})
        .Col("Subject", &Row::Subject, {orm::Size(255)})
        .Col("Score", &Row::Score)
        .Col("Seen", &Row::Seen)
        .Col("KtlUserId", &Row::KtlUserId, {orm::Nullable(), orm::JsonKey("user")})
        .Col("ClientToken", &Row::ClientToken, {orm::ColumnName("token")});
    return m;
  }();
  return model;
}

sqlite3* Database() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    FUZZ_CHECK(sqlite3_open(":memory:", &d) == SQLITE_OK);
    FUZZ_CHECK(sqlite3_exec(d,
                            "CREATE TABLE fuzz_row (id INTEGER PRIMARY KEY, subject TEXT, score REAL, seen INTEGER, "
                            "ktl_user_id INTEGER, token TEXT)",
                            nullptr, nullptr, nullptr) == SQLITE_OK);
    return d;
  }();
  return db;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

int64_t IntOr(const std::string& text, int64_t fallback) {
  int64_t n = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) return fallback;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const std::string query = in.Line();
  orm::ListArgs args;
  args.fields = Split(in.Line());
  args.sortby = Split(in.Line());
  args.order = Split(in.Line());
  args.offset = IntOr(in.Line(), 0);
  args.limit = IntOr(in.Line(), 1000);

  const auto object = nlohmann::json::parse(query, nullptr, false);
  if (!object.is_discarded() && object.is_object()) {
    for (const auto& [key, value] : object.items()) args.query[key] = value;
  } else {
    std::map<std::string, std::string> text;
    for (const auto& condition : Split(query)) {
      const size_t colon = condition.find(':');
      if (colon == std::string::npos) return 0;  // refused before the query is planned
      text[condition.substr(0, colon)] = condition.substr(colon + 1);
    }
    args.query = orm::TextQuery(text);
  }

  auto plan = orm::PlanList(RowModel().Def(), args);
  if (plan.err) return 0;
  const auto& p = plan.value;
  FUZZ_CHECK(p.columns.size() == p.names.size() || p.names.empty());
  for (int column : p.columns) FUZZ_CHECK(column >= 0 && static_cast<size_t>(column) < RowModel().Def().columns.size());
  FUZZ_CHECK(p.whereBinds <= p.binds.size());

  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(Database(), p.sql.c_str(), static_cast<int>(p.sql.size()), &statement, nullptr);
  if (rc != SQLITE_OK) {
    std::fprintf(stderr, "statement refused: %s\n%s\n", sqlite3_errmsg(Database()), p.sql.c_str());
    FUZZ_CHECK(rc == SQLITE_OK);
  }
  FUZZ_CHECK(static_cast<size_t>(sqlite3_bind_parameter_count(statement)) == p.binds.size());
  // It selects the columns the plan says, and nothing else.
  FUZZ_CHECK(static_cast<size_t>(sqlite3_column_count(statement)) == p.columns.size());
  sqlite3_finalize(statement);
  return 0;
}
