// The job queue's consume pass next to the bare SQLite work it stands on, on
// one database file with a realistic backlog of finished rows:
//  - an idle pass (a tick of a kind with nothing waiting): our Consume vs the
//    two UPDATE statements alone on a raw connection;
//  - one job end to end: publish, claim, run (a thread for the row and one
//    for the handler), save, vs insert + claim + read + save on the raw
//    connection with no threads.
// Variants are interleaved (random interleaving, several repetitions).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "orm/crud.h"
#include "orm/db.h"
#include "orm/model.h"
#include "orm/schema.h"
#include "tasker/core.h"
#include "tasker/msgq.h"
#include "tasker/task.h"

namespace {

// Four benchmarks share one lazily built database, reached through the orm layer and through a
// second, raw SQLite handle on the same file. The raw pair replays the queue's SQL by hand with
// prepared statements, while the other pair goes through the tasker calls with a handler that does
// nothing. Each one fetches the database before its timed loop, so building the backlog isn't
// measured. The loops that run jobs leave one finished row behind per iteration, so the table
// grows as they run.
struct Noop : tasker::Job<Noop> {
  std::string Name;
  static constexpr auto Fields() { return std::make_tuple(tasker::F("Name", &Noop::Name)); }
  int Concurency() const override { return 1; }
  ktl::Error Exec(uint64_t) override { return {}; }
  std::string TaskSpec() const override { return "0/5 * * * * *"; }
  int64_t Timeout() const override { return 30000; }
  std::string Topic() const override { return "BenchJob"; }
};

struct Db {
  std::filesystem::path dir;
  sqlite3* raw = nullptr;

  Db() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X's in place, so the
    // string must be writable and afterwards holds the real directory.
    std::string pattern = (std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / "kestrelle-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    dir = pattern;
    const std::string file = (dir / "ktl_db.sqlite").string();
    orm::Register<tasker::Task>();
    if (orm::OpenDatabaseFile(file) || orm::SyncSchema()) throw std::runtime_error("database");
    // A backlog: finished rows of several kinds, as a long-running program keeps.
    if (orm::Exec("BEGIN")) throw std::runtime_error("backlog");
    // Every third row gets the second topic and every seventh is failed: i=21 is a failed
    // CopyToImapFolderTask. Neither status can be claimed, so these rows only add weight to the
    // table.
    for (int i = 0; i < 20000; ++i) {
      tasker::Task t;
      t.Topic = i % 3 ? "UploadedEmailsTask" : "CopyToImapFolderTask";
      t.Status = i % 7 ? "success" : "failed";
      t.Input = R"({"Name":"old"})";
      t.Timeout = 30000;
      t.Created = t.Updated = tasker::UtcNowText();
      if (orm::Insert(t).err) throw std::runtime_error("backlog row");
    }
    if (orm::Exec("COMMIT")) throw std::runtime_error("backlog");
    if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) throw std::runtime_error("raw open");
    // Both connections write to one file; this one waits up to 60 seconds for the other's lock
    // before giving up with a busy error.
    sqlite3_busy_timeout(raw, 60000);
    // This setting belongs to a connection, not to the file, so it is made on this handle.
    sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  }
  ~Db() {
    sqlite3_close(raw);
    orm::CloseDatabase();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Db& TheDb() {
  // Built on the first call and destroyed after main returns, so all benchmarks see the same rows.
  static Db db;
  return db;
}

// Runs a statement to its end, discarding rows. The reset is needed before the next bind, which
// SQLite refuses on a statement still in progress.
void Step(sqlite3_stmt* s) {
  while (sqlite3_step(s) == SQLITE_ROW) {
  }
  sqlite3_reset(s);
}

// Returns abandoned jobs to the queue once their age exceeds twice the timeout. With timeout
// 30000, an age of 45000 ms gives 15000 and stays; 61000 gives 31000 and is reset.
const char* kStale =
    "UPDATE task SET status='pending', worker_id=0 WHERE topic=?1 AND status='running' "
    "AND (SELECT CAST((JulianDay('now') - JulianDay(updated)) * 24 * 60 * 60 * 1000 As Integer))-timeout>timeout";
// The inner LIMIT 1 keeps a claim to one row at most; the worker id written here is how the
// claimer finds that row again.
const char* kClaim =
    "UPDATE task SET status='running', worker_id=?2, updated=?3 WHERE topic=?1 AND worker_id=0 AND "
    "status IN ('pending','retry') AND id IN (SELECT id FROM task WHERE topic=?1 AND worker_id=0 AND "
    "status IN ('pending','retry') LIMIT 1)";

void BM_IdlePass_Floor(benchmark::State& state) {
  auto& db = TheDb();
  sqlite3_stmt* stale = nullptr;
  sqlite3_stmt* claim = nullptr;
  sqlite3_prepare_v2(db.raw, kStale, -1, &stale, nullptr);
  sqlite3_prepare_v2(db.raw, kClaim, -1, &claim, nullptr);
  int64_t worker = 1;
  for (auto _ : state) {
    sqlite3_bind_text(stale, 1, "IdleKind", -1, SQLITE_STATIC);
    Step(stale);
    sqlite3_bind_text(claim, 1, "IdleKind", -1, SQLITE_STATIC);
    sqlite3_bind_int64(claim, 2, ++worker);
    sqlite3_bind_text(claim, 3, "2026-01-01 00:00:00.000", -1, SQLITE_STATIC);
    Step(claim);
  }
  sqlite3_finalize(stale);
  sqlite3_finalize(claim);
}

void BM_IdlePass_Consume(benchmark::State& state) {
  TheDb();
  auto handler = tasker::MsgQHandler(std::make_shared<Noop>());
  for (auto _ : state) {
    // This topic differs from the handler's own "BenchJob", so no published job is ever waiting
    // here.
    auto done = tasker::Consume("IdleKind", handler, 1);
    if (done.err) state.SkipWithError(done.err.message().c_str());
  }
}

void BM_OneJob_Floor(benchmark::State& state) {
  auto& db = TheDb();
  sqlite3_stmt *insert = nullptr, *stale = nullptr, *claim = nullptr, *read = nullptr, *save = nullptr;
  sqlite3_prepare_v2(db.raw,
                     "INSERT INTO task (topic, status, timeout, retry, input, worker_id, created, updated, log) "
                     "VALUES ('RawJob', 'pending', 30000, 0, '{\"Name\":\"\"}', 0, ?1, ?1, '')",
                     -1, &insert, nullptr);
  sqlite3_prepare_v2(db.raw, kStale, -1, &stale, nullptr);
  sqlite3_prepare_v2(db.raw, kClaim, -1, &claim, nullptr);
  sqlite3_prepare_v2(db.raw, "SELECT * FROM task WHERE topic=?1 AND status='running' AND worker_id=?2", -1, &read,
                     nullptr);
  sqlite3_prepare_v2(db.raw, "UPDATE task SET status='success', worker_id=0, updated=?1 WHERE id=?2 AND worker_id=?3",
                     -1, &save, nullptr);
  int64_t worker = 1000000;
  for (auto _ : state) {
    const std::string now = tasker::UtcNowText();
    // SQLite keeps its own copy, because the binding survives the reset while the string dies with
    // the iteration.
    sqlite3_bind_text(insert, 1, now.c_str(), -1, SQLITE_TRANSIENT);
    Step(insert);
    sqlite3_bind_text(stale, 1, "RawJob", -1, SQLITE_STATIC);
    Step(stale);
    ++worker;
    sqlite3_bind_text(claim, 1, "RawJob", -1, SQLITE_STATIC);
    sqlite3_bind_int64(claim, 2, worker);
    sqlite3_bind_text(claim, 3, now.c_str(), -1, SQLITE_TRANSIENT);
    Step(claim);
    sqlite3_bind_text(read, 1, "RawJob", -1, SQLITE_STATIC);
    sqlite3_bind_int64(read, 2, worker);
    // Column 0 of SELECT * must be the id. It stays 0 if the claim took nothing.
    int64_t id = 0;
    while (sqlite3_step(read) == SQLITE_ROW) id = sqlite3_column_int64(read, 0);
    sqlite3_reset(read);
    sqlite3_bind_text(save, 1, now.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(save, 2, id);
    // Matching the worker id as well lets only the current claimer finish the row.
    sqlite3_bind_int64(save, 3, worker);
    Step(save);
  }
  // Statements must be finalized before the handle closes, or sqlite3_close refuses.
  for (auto* s : {insert, stale, claim, read, save}) sqlite3_finalize(s);
}

void BM_OneJob_PublishAndConsume(benchmark::State& state) {
  TheDb();
  auto kind = std::make_shared<Noop>();
  auto handler = tasker::MsgQHandler(kind);
  for (auto _ : state) {
    if (auto err = tasker::MsgQPublish(*kind)) state.SkipWithError(err.message().c_str());
    auto done = tasker::Consume(kind->Topic(), handler, 1);
    // Exactly one job must run: zero would mean timing an empty pass.
    if (done.err || done.value != 1) state.SkipWithError("the job did not run");
  }
}

BENCHMARK(BM_IdlePass_Floor)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_IdlePass_Consume)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_OneJob_Floor)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_OneJob_PublishAndConsume)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  // Added after the user's arguments, so these values win over the same flags given earlier. The
  // strings must outlive Initialize, which reads them through these pointers.
  args.push_back(interleave.data());
  args.push_back(aggregates.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
