/*
 * Holds one process-wide sink and passes job outcomes to it. Installing swaps a shared pointer
 * under a mutex, while reporting copies that pointer, so a sink replaced in mid-call lives until
 * the call returns.
 */
#include "tasker/stats.h"

#include <memory>
#include <mutex>

#include "base/logs.h"

namespace tasker {
namespace {
// Never destroyed: job runs report until the process ends.
std::mutex& g_mu = *new std::mutex;
std::shared_ptr<const StatSink>& g_sink = *new std::shared_ptr<const StatSink>;
}  // namespace

void SetStatSink(StatSink sink) {
  std::lock_guard<std::mutex> lock(g_mu);
  // An empty function is stored as a null pointer, which Stat reads as no sink.
  g_sink = sink ? std::make_shared<const StatSink>(std::move(sink)) : nullptr;
}

void Stat(const std::string& topic, const std::string& status, std::chrono::milliseconds duration) {
  std::shared_ptr<const StatSink> sink;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Copied so that the sink runs outside the lock: a slow sink holds up no other reporter, and a
    // sink may itself call SetStatSink.
    sink = g_sink;
  }
  if (!sink) return;
  if (auto err = (*sink)(topic, status, std::chrono::system_clock::now(), duration))
    base::logs::Error("[tasker] stat task error: " + err.message());
}

}  // namespace tasker
