#pragma once
// Table task: the persisted jobs of the job queue. A row is published
// "pending", claimed "running" by one consume pass of its topic (worker_id
// names the pass), and ends "success", "retry" (runs left) or "failed".
// created and updated are UTC date-times in the form SQLite's date functions
// read ("2024-05-01 12:00:00.000"), so the stale-row test can compare them
// with the database's own clock.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "orm/model.h"

namespace tasker {

inline constexpr const char* kStatusPending = "pending";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusSuccess = "success";
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusRetry = "retry";

struct Task {
  int64_t Id = 0;
  std::string Topic;
  std::string Status;
  int64_t Timeout = 0;  // one run's time-out, milliseconds
  int64_t Retry = 0;    // runs still allowed; may reach 0 or below
  std::string Input;    // the job record as compact JSON
  uint64_t WorkerId = 0;
  std::string Created;
  std::string Updated;
  std::string Log;      // error texts of failed runs, each ended by a line feed

  // Inserts the record (created and updated become now) and reports it
  // pending to the statistics sink. Sets Id.
  ktl::Error Publish();
};

const orm::Model<Task>& ModelOf(orm::Tag<Task>);

// The current UTC time as stored in created and updated.
std::string UtcNowText();

// Removes the topic's finished rows ("success", "failed") last updated more
// than `age` ago; rows waiting, running or due for a retry stay. Answers the
// number removed.
ktl::Result<int64_t> RemoveFinishedTasks(const std::string& topic, std::chrono::seconds age);

// A short description of a row for log lines (no input, no log).
std::string Describe(const Task& task);

}  // namespace tasker
