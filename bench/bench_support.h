#pragma once
// What every benchmark binary of ours shares: variants run interleaved in a
// random order with repetitions unless the command line says otherwise (run
// in blocks, a variant that follows a slow one pays for the other's cache and
// frequency state), and a closing table that puts each of our rows beside its
// floor (the bare library call doing the same work) with their ratio.
//
// Rows are named "<case>/ours" and "<case>/floor"; the table pairs them by
// <case> and compares the medians of wall time and of CPU time (CPU time is
// the steadier figure on a busy machine).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace bench_support {

class FloorTable : public benchmark::ConsoleReporter {
 public:
  FloorTable() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      const size_t slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      const std::string variant = name.substr(slash + 1);
      if (variant != "ours" && variant != "floor") continue;
      Row& row = rows_[name.substr(0, slash)];
      Figures& figures = variant == "ours" ? row.ours : row.floor;
      figures.wall = run.GetAdjustedRealTime() * Scale(run.time_unit);
      figures.cpu = run.GetAdjustedCPUTime() * Scale(run.time_unit);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (rows_.empty()) return;
    std::FILE* out = stdout;
    std::fflush(out);
    std::fprintf(out, "\nMedians in ms, ours beside the floor:\n");
    std::fprintf(out, "%-32s %10s %10s %7s %10s %10s %7s\n", "case", "wall ours", "wall floor", "ratio", "cpu ours",
                 "cpu floor", "ratio");
    for (const auto& [name, row] : rows_) {
      if (row.ours.wall < 0 || row.floor.wall <= 0 || row.floor.cpu <= 0) continue;
      std::fprintf(out, "%-32s %10.3f %10.3f %7.3f %10.3f %10.3f %7.3f\n", name.c_str(), row.ours.wall,
                   row.floor.wall, row.ours.wall / row.floor.wall, row.ours.cpu, row.floor.cpu,
                   row.ours.cpu / row.floor.cpu);
    }
    std::fflush(out);
  }

 private:
  struct Figures {
    double wall = -1;
    double cpu = -1;
  };
  struct Row {
    Figures ours;
    Figures floor;
  };

  static double Scale(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond: return 1e-6;
      case benchmark::kMicrosecond: return 1e-3;
      case benchmark::kMillisecond: return 1.0;
      case benchmark::kSecond: return 1e3;
    }
    return 1.0;
  }

  std::map<std::string, Row> rows_;
};

// A text of about `size` bytes made of words and line breaks, like mail.
inline std::string Text(size_t size) {
  std::string s;
  s.reserve(size);
  const char* words = "The quick brown fox jumps over the lazy dog; ";
  for (size_t i = 0; s.size() < size; ++i) {
    s += words;
    if (i % 2 == 1) s += "\n";
  }
  s.resize(size);
  return s;
}

inline bool HasFlag(int argc, char** argv, const char* prefix) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

// Runs the registered benchmarks: interleaved, 5 repetitions and only their
// aggregates reported, unless the command line sets those itself.
inline int Run(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char repetitions[] = "--benchmark_repetitions=5";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  if (!HasFlag(argc, argv, "--benchmark_enable_random_interleaving")) args.push_back(interleave);
  if (!HasFlag(argc, argv, "--benchmark_repetitions")) args.push_back(repetitions);
  if (!HasFlag(argc, argv, "--benchmark_report_aggregates_only")) args.push_back(aggregates);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  FloorTable reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_support
