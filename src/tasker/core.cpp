/*
 * Runs one pass over a topic's rows in the task table, which itself serves as the lock between
 * passes. Consume stamps waiting rows with a fresh worker id, reads back the rows bearing it and
 * gives each to RunRow. RunRow lets Execute wait for the handler within the row's time-out,
 * settles the new status and has Save write it, provided the row still bears that worker id.
 * Handlers run on detached threads, so a global count under g_liveMu tells when the last of them
 * has ended.
 */
#include "tasker/core.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/logs.h"
#include "orm/crud.h"
#include "orm/db.h"
#include "tasker/sonyflake.h"
#include "tasker/stats.h"
#include "tasker/task.h"

namespace tasker {
namespace {

// Never destroyed: handler threads may outlive the process's statics.
std::mutex& g_liveMu = *new std::mutex;
std::condition_variable& g_liveCv = *new std::condition_variable;
int g_live = 0;

// Counts one handler thread. Execute creates it on the calling thread, before the handler's thread
// starts, so WaitForQuiet cannot miss a handler that is launched but not yet running.
struct LiveGuard {
  LiveGuard() {
    std::lock_guard<std::mutex> lock(g_liveMu);
    ++g_live;
  }
  ~LiveGuard() {
    std::lock_guard<std::mutex> lock(g_liveMu);
    --g_live;
    g_liveCv.notify_all();
  }
};

// The handler's outcome, shared between the row's thread and the handler's
// thread; whichever lives longer keeps it.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  // Unset while the handler runs; an Error that tests false means success.
  std::optional<ktl::Error> result;
};

// Turns exceptions into errors, because one that escaped the detached thread would terminate the
// process.
ktl::Error RunHandler(const Handler& handler, const std::string& input, uint64_t workerId) {
  try {
    return handler(input, workerId);
  } catch (const std::exception& e) {
    base::logs::Error("[tasker] task handler threw:", e.what());
    return ktl::Error(std::string("task handler failed: ") + e.what());
  } catch (...) {
    base::logs::Error("[tasker] task handler threw a non-standard exception");
    return ktl::Error("task handler failed");
  }
}

// Runs the handler on its own thread and waits for it at most timeoutMs.
ktl::Error Execute(const Handler& handler, const Task& row) {
  auto outcome = std::make_shared<Outcome>();
  // The thread owns copies of everything it touches: it may outlive the row.
  std::thread([outcome, handler, input = row.Input, workerId = row.WorkerId, guard = std::make_shared<LiveGuard>()] {
    ktl::Error err = RunHandler(handler, input, workerId);
    std::lock_guard<std::mutex> lock(outcome->mu);
    // After a time-out nobody reads this any more; the shared Outcome merely keeps the write
    // valid.
    outcome->result = std::move(err);
    outcome->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(outcome->mu);
  // A zero or negative time-out still starts the handler, but the wait gives up at once unless the
  // result is already there.
  auto timeout = std::chrono::milliseconds(row.Timeout > 0 ? row.Timeout : 0);
  if (!outcome->cv.wait_for(lock, timeout, [&] { return outcome->result.has_value(); }))
    return ktl::Error(kTimeoutText);
  return *outcome->result;
}

// Writes the outcome of a run into the row, only while this pass still holds
// it; three tries.
void Save(Task& row, uint64_t workerId) {
  // Only a failing statement is tried again. If all three fail, the row stays "running" under its
  // worker id until a later Consume finds it stale and returns it to "pending".
  for (int attempt = 0; attempt < 3; ++attempt) {
    row.Updated = UtcNowText();
    // Setting worker_id to 0 releases the row, and a row in "retry" becomes claimable by that. The
    // old id in the WHERE clause keeps a late pass from overwriting a row that was returned to the
    // queue or claimed anew.
    auto err = orm::Exec(
        "UPDATE task SET status=?, retry=?, log=?, worker_id=0, updated=? WHERE id=? AND worker_id=?",
        {orm::Value(row.Status), orm::Value(row.Retry), orm::Value(row.Log), orm::Value(row.Updated),
         orm::Value(row.Id), orm::Value(static_cast<int64_t>(workerId))});
    if (!err) {
      if (orm::ChangesOnThisThread() == 0)
        base::logs::Error("set task state failed: err=the row is no longer held by this pass, task=" + Describe(row));
      row.WorkerId = 0;
      return;
    }
    base::logs::Error("set task state failed: err=" + err.message() + ", task=" + Describe(row));
  }
}

// Takes a copy of the row to edit. The answer reflects the handler's result alone, even when Save
// could not store it.
bool RunRow(const Handler& handler, Task row) {
  auto start = std::chrono::steady_clock::now();
  uint64_t workerId = row.WorkerId;
  ktl::Error err = Execute(handler, row);
  if (!err) {
    row.Status = kStatusSuccess;
  } else {
    row.Log += err.message() + "\n";
    // Retry counts runs, not extra runs: 3 allows three failing runs (2 "retry", 1 "retry", 0
    // "failed"), while 0 and 1 both end in "failed" after the first.
    row.Retry -= 1;
    row.Status = row.Retry > 0 ? kStatusRetry : kStatusFailed;
  }
  Stat(row.Topic, row.Status,
       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  Save(row, workerId);
  return !err;
}

}  // namespace

ktl::Result<int> Consume(const std::string& topic, const Handler& handler, int limit) {
  if (limit < 1) limit = 1;
  auto id = UniqID().NextID();
  if (!id.ok()) return id.err;
  const auto workerId = static_cast<int64_t>(id.value);

  // With a time-out of 60000, a row updated 150 seconds ago is reset (150000-60000 > 60000), one
  // updated 100 seconds ago is not. JulianDay('now') is UTC, so `updated` must be UTC as well. The
  // reset leaves the retry count alone, and its failure is only logged, since fresh rows can still
  // be claimed.
  if (auto err = orm::Exec(
          "UPDATE task SET status=?, worker_id=0 WHERE topic=? AND status=?\n\t\t"
          "AND (SELECT CAST((JulianDay('now') - JulianDay(updated)) * 24 * 60 * 60 * 1000 As Integer))-timeout>timeout",
          {orm::Value(std::string(kStatusPending)), orm::Value(topic), orm::Value(std::string(kStatusRunning))})) {
    base::logs::Error("update dead running task to waiting failed: " + err.message());
  }

  // Choosing and stamping in one statement keeps two passes from claiming the same row. The inner
  // SELECT carries the LIMIT and sets no order, so older rows are not promised to go first.
  if (auto err = orm::Exec(
          "UPDATE task SET status=?, worker_id=?, updated=? WHERE\n\t\t"
          "topic=? AND worker_id=0 AND status IN (?,?) AND id IN (SELECT id FROM task WHERE topic=? AND "
          "worker_id=0 AND status IN (?,?) LIMIT ?)",
          {orm::Value(std::string(kStatusRunning)), orm::Value(workerId), orm::Value(UtcNowText()),
           orm::Value(topic), orm::Value(std::string(kStatusPending)), orm::Value(std::string(kStatusRetry)),
           orm::Value(topic), orm::Value(std::string(kStatusPending)), orm::Value(std::string(kStatusRetry)),
           orm::Value(int64_t(limit))}))
    return err;
  // Must directly follow the claim on the same thread, before another statement changes the count.
  if (orm::ChangesOnThisThread() == 0) return 0;

  orm::ListArgs claimed;
  // The claim yields only a count, so the rows are found again by the worker id. If this read
  // fails, they stay "running" until the stale reset above frees them.
  claimed.query = {{"Topic", topic}, {"Status", kStatusRunning}, {"WorkerId", workerId}};
  claimed.limit = -1;
  auto read = orm::GetAll<Task>(claimed);
  if (!read.ok()) return read.err;
  std::vector<Task>& rows = read.value.rows;
  if (rows.empty()) return 0;

  // One row (every kind of this program claims one): the pass's own thread
  // waits for it, sparing a thread and its database connection.
  if (rows.size() == 1) return RunRow(handler, rows[0]) ? 1 : 0;
  std::vector<std::thread> threads;
  // Chars rather than vector<bool>, whose packed bits would make the threads race on shared bytes.
  std::vector<char> succeeded(rows.size(), 0);
  for (size_t i = 0; i < rows.size(); ++i)
    threads.emplace_back([&, i] { succeeded[i] = RunRow(handler, rows[i]) ? 1 : 0; });
  // The threads refer to rows, succeeded and handler, so all must end before this function
  // returns.
  for (auto& t : threads) t.join();
  int ok = 0;
  for (char s : succeeded) ok += s;
  return ok;
}

int LiveHandlerThreads() {
  std::lock_guard<std::mutex> lock(g_liveMu);
  return g_live;
}

// The count may rise again right after a true answer if other passes are still starting handlers.
bool WaitForQuiet(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(g_liveMu);
  return g_liveCv.wait_for(lock, wait, [] { return g_live == 0; });
}

}  // namespace tasker
