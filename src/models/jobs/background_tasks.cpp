/*
 * Queries and trims the task table with plain SQL. The two checks share one count over topic,
 * input and status and hand a database error back to the caller, while the clean-ups return
 * nothing and only log a failure.
 */
#include "models/jobs/background_tasks.h"

#include "base/logs.h"
#include "orm/db.h"
#include "tasker/task.h"

namespace models {

namespace {

// The number of rows of the topic with exactly this input in one of the statuses.
ktl::Result<int64_t> CountIdentical(const std::string& topic, const std::string& input, const char* status,
                                    const char* orStatus) {
  // The input is compared as whole text, so the same data encoded with another key order or
  // spacing counts as a different job.
  auto rows = orm::Query("SELECT COUNT(*) FROM task WHERE `topic`=? AND (`status`=? OR `status`=?) AND `input`=?",
                         {orm::Value(topic), orm::Value(std::string(status)), orm::Value(std::string(orStatus)),
                          orm::Value(input)});
  if (!rows.ok()) return rows.err;
  return rows.value.empty() ? int64_t(0) : orm::detail::ToInt(rows.value[0][0]);
}

}  // namespace

ktl::Result<bool> CheckTaskInProgress(const std::string& topic, const std::string& input) {
  auto n = CountIdentical(topic, input, tasker::kStatusRunning, tasker::kStatusPending);
  if (!n.ok()) return {false, n.err};
  if (n.value < 1) return false;
  base::logs::Info("Processing the same folder already.");
  return true;
}

ktl::Result<bool> CheckTaskWaiting(const std::string& topic, const std::string& input) {
  // The shared statement has two status slots; giving both the same status narrows it to pending
  // rows, and a row still counts once.
  auto n = CountIdentical(topic, input, tasker::kStatusPending, tasker::kStatusPending);
  if (!n.ok()) return {false, n.err};
  return n.value > 0;
}

void RemoveAllPendingBackgroundTasks() {
  base::logs::Info("Removing pending background tasks");
  // One list serves both deletes: the first removes every other topic, the second only the
  // successful rows of these three. If the first fails, the second is not run.
  const std::vector<orm::Value> kinds = {orm::Value(std::string("CopyToImapFolderTask")),
                                         orm::Value(std::string("SendKtlEncryptedEmailTask")),
                                         orm::Value(std::string("UploadedEmailsTask"))};
  if (auto err = orm::Exec("DELETE FROM task WHERE topic NOT IN(?, ?, ?)", kinds)) {
    base::logs::Error(err.message());
    return;
  }
  if (auto err = orm::Exec("DELETE FROM task WHERE topic IN(?, ?, ?) AND status='success'", kinds))
    base::logs::Error(err.message());
}

void RemoveSpecificBackgroundTasks(const std::string& topic) {
  base::logs::Info("DELETE FROM task WHERE topic = ?");
  if (auto err = orm::Exec("DELETE FROM task WHERE topic = ?", {orm::Value(topic)})) base::logs::Error(err.message());
}

void RemoveAllBackgroundTasks() {
  base::logs::Info("DELETE FROM task");
  if (auto err = orm::Exec("DELETE FROM task")) base::logs::Error(err.message());
}

}  // namespace models
