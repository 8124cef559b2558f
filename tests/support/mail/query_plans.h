#pragma once
// Query plans of what the store runs: a recorder of the statements this
// thread's connection prepares and runs, and a check of their plans for full
// scans of chosen tables (aliases resolved) and automatic indexes.
#include <set>
#include <string>
#include <vector>

namespace kestrelle_test::mail {

class StatementRecorder {
 public:
  StatementRecorder();   // starts recording on this thread's connection
  ~StatementRecorder();  // stops
  StatementRecorder(const StatementRecorder&) = delete;
  StatementRecorder& operator=(const StatementRecorder&) = delete;
  // Distinct statements in first-run order (trigger markers left out).
  std::vector<std::string> Statements() const;
  void Clear();

 private:
  std::vector<std::string> statements_;
  static int OnTrace(unsigned type, void* self, void* stmt, void* sql);
};

// EXPLAIN QUERY PLAN of a statement (without statistics bound values do not
// change it), one line per step.
std::string QueryPlan(const std::string& sql);

// The plan's lines that read one of `tables` whole (by name or alias), read
// an account's rows whole through an index on the account alone, or build
// an automatic index.
std::vector<std::string> FullScans(const std::string& sql, const std::string& plan, const std::set<std::string>& tables);

}  // namespace kestrelle_test::mail
