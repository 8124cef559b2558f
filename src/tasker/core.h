#pragma once
// One consume pass of the job queue for one topic:
//  1. take a worker id;
//  2. return this topic's "running" rows whose `updated` lies more than twice
//     their time-out back to "pending" (their pass died or lost them);
//  3. claim at most `limit` waiting ("pending" or "retry") rows in one
//     statement guarded by worker_id=0, stamping them "running", the worker
//     id and updated=now (so a long wait before the claim does not make a
//     freshly claimed row look stale);
//  4. read the claimed rows back and run each on a thread of its own (a
//     single row on the pass's thread), the handler on a further thread
//     watched by the row's time-out; wait for every row.
// A run that errs or times out is counted against the row's retry: "retry"
// while runs are left, else "failed". A handler that outlives its time-out
// keeps running; its late result is discarded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace tasker {

inline constexpr const char* kTimeoutText = "execute task timeout";

// Runs one job from its input text; the worker id is the pass's.
using Handler = std::function<ktl::Error(const std::string& input, uint64_t workerId)>;

// One pass; answers the number of rows whose run succeeded. limit below 1 is 1.
ktl::Result<int> Consume(const std::string& topic, const Handler& handler, int limit = 1);

// Handler threads still running (timed-out ones included), for tests that
// wait for quiet before they look at the table or end.
int LiveHandlerThreads();
// Waits until no handler thread runs; false when `wait` ran out first.
bool WaitForQuiet(std::chrono::milliseconds wait);

}  // namespace tasker
