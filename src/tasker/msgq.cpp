/*
 * Connects job records to the task table: publishing turns a record's fields into JSON and inserts
 * a pending row, and consuming turns such a row back into a record and runs it. The registered
 * record serves only as a template for topic, limits and New().
 */
#include "tasker/msgq.h"

#include "framework/cron.h"
#include "tasker/core.h"
#include "tasker/task.h"

namespace tasker {
namespace {

ktl::Error Insert(const MsgQ& record, int64_t timeoutMs, int64_t retry) {
  auto input = EncodeInput(record);
  if (!input.ok()) return input.err;
  Task row;
  row.Topic = record.Topic();
  row.Status = kStatusPending;
  row.Timeout = timeoutMs;
  row.Retry = retry;
  row.Input = std::move(input.value);
  row.WorkerId = 0;
  return row.Publish();
}

}  // namespace

ktl::Result<std::string> EncodeInput(const MsgQ& record) {
  try {
    // Strict handling makes dump throw on invalid UTF-8, which becomes a BadInput error before a
    // row is inserted.
    return record.Input().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return ktl::Error(ktl::ErrorKind::BadInput, std::string("json: ") + e.what());
  }
}

ktl::Error MsgQInitTask(std::shared_ptr<const MsgQ> record) {
  if (!record) return ktl::Error(ktl::ErrorKind::BadInput, "no job kind given");
  // The callback shares ownership of the record, keeping it alive for as long as the scheduler
  // holds the callback.
  return framework::DefaultCronScheduler().Add(record->Topic(), record->TaskSpec(),
                                               [record] { return MsgQConsume(record); });
}

// With a retry count of 0, the first failed run is final.
ktl::Error MsgQPublish(const MsgQ& record) { return Insert(record, record.Timeout(), 0); }

ktl::Error MsgQPublishWithRetry(const MsgQ& record, std::chrono::duration<double> timeout, int64_t retry) {
  // For example, 1.5 seconds become 1500, and anything under a millisecond becomes 0.
  return Insert(record, static_cast<int64_t>(timeout.count() * 1000), retry);
}

std::function<ktl::Error(const std::string&, uint64_t)> MsgQHandler(std::shared_ptr<const MsgQ> record) {
  return [record](const std::string& input, uint64_t workerId) -> ktl::Error {
    // Each row gets its own record, because rows of one pass can run at the same time and a
    // timed-out handler may still be using its fields.
    std::unique_ptr<MsgQ> job = record->New();
    // With exceptions switched off, bad text comes back as a discarded value.
    auto parsed = nlohmann::json::parse(input, nullptr, false);
    if (parsed.is_discarded()) return ktl::Error(ktl::ErrorKind::BadInput, "job input is not JSON");
    if (auto err = job->Decode(parsed)) return err;
    return job->Exec(workerId);
  };
}

ktl::Error MsgQConsume(std::shared_ptr<const MsgQ> record) {
  if (!record) return ktl::Error(ktl::ErrorKind::BadInput, "no job kind given");
  // Reports only errors of the pass itself; a failed job is recorded in its row and does not fail
  // the tick.
  return Consume(record->Topic(), MsgQHandler(record), record->Concurency()).err;
}

}  // namespace tasker
