// The log download's archive: reading ktl.log and deflating it into an
// in-memory zip, next to the bare library call (Poco's zip writer over the
// same bytes already in memory), for a small log and one at the rotation
// size.
#include <benchmark/benchmark.h>

#include <Poco/DateTime.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/logs.h"
#include "controllers/log_controller.h"

namespace {

// Log lines of the usual shape, deterministic.
std::string LogText(size_t size) {
  // The fixed seed makes the text the same on every run, so zip_bytes can be compared from one run
  // to the next.
  std::mt19937 gen(11);
  std::string s;
  // A line is at most 93 characters, so the slack of 200 covers the last one overshooting and the
  // string never reallocates.
  s.reserve(size + 200);
  while (s.size() < size) {
    s += "2026/01/02 10:00:" + std::to_string(gen() % 60) + ".000 [I] API call GET https://api/emails/" +
         std::to_string(gen()) + " success 200 folder=" + std::to_string(gen() % 40) + "\n";
  }
  // Cuts the last line short if need be. Log() picks a file by comparing exact sizes, so the
  // content must be precisely as long as asked.
  s.resize(size);
  return s;
}

// The same bytes twice: on disk for our code to read, in memory for the floor and the byte counts.
// The directory lives as long as the object.
struct LogFile {
  std::filesystem::path dir, file;
  std::string content;
  explicit LogFile(size_t size) : content(LogText(size)) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrelle-bench-log-XXXXXX";
    // mkdtemp writes the real name over the X's, so it needs the string's own buffer.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    file = dir / "ktl.log";
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // benchmark opens it.
    std::ofstream(file, std::ios::binary) << content;
  }
  ~LogFile() { std::filesystem::remove_all(dir); }
};

// The first call builds both files, outside the timed loops, and they last until exit. A size
// other than the small one's gets the rotation file.
const LogFile& Log(size_t size) {
  static LogFile small(1 << 20);
  static LogFile rotation(base::logs::kMaxLogFileSize);
  return size == small.content.size() ? small : rotation;
}

void BM_LogArchive_Ours(benchmark::State& state) {
  const auto& log = Log(static_cast<size_t>(state.range(0)));
  size_t zipped = 0;
  for (auto _ : state) {
    auto archive = controllers::BuildLogArchive(log.file.string());
    if (archive.err) state.SkipWithError(archive.err.message().c_str());
    zipped = archive.value.size();
    benchmark::DoNotOptimize(archive.value.data());
  }
  // Counts the uncompressed log, so the rates of both variants refer to the same bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.content.size()));
  state.counters["zip_bytes"] = static_cast<double>(zipped);
}

void BM_LogArchive_PocoFloor(benchmark::State& state) {
  const auto& log = Log(static_cast<size_t>(state.range(0)));
  size_t zipped = 0;
  for (auto _ : state) {
    std::istringstream in(log.content);
    std::ostringstream out(std::ios::binary);
    Poco::Zip::Compress zip(out, true);
    // The fixed date, the earliest a zip entry can hold, keeps the archive's bytes independent of
    // the clock.
    zip.addFile(in, Poco::DateTime(1980, 1, 1), Poco::Path("ktl.log"), Poco::Zip::ZipCommon::CM_DEFLATE,
                Poco::Zip::ZipCommon::CL_NORMAL);
    // Writes the zip's central directory, so it has to come before the size is taken.
    zip.close();
    zipped = out.str().size();
    benchmark::DoNotOptimize(zipped);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.content.size()));
  state.counters["zip_bytes"] = static_cast<double>(zipped);
}

// Interleaved: each size runs ours, then the floor.
void Sizes(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond); }
BENCHMARK(BM_LogArchive_Ours)->Arg(1 << 20)->Apply(Sizes);
BENCHMARK(BM_LogArchive_PocoFloor)->Arg(1 << 20)->Apply(Sizes);
BENCHMARK(BM_LogArchive_Ours)->Arg(static_cast<int64_t>(base::logs::kMaxLogFileSize))->Apply(Sizes);
BENCHMARK(BM_LogArchive_PocoFloor)->Arg(static_cast<int64_t>(base::logs::kMaxLogFileSize))->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
