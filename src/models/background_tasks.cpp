/*
 * Queries and prunes the task table with direct SQL. The check returns its database error to the
 * caller, while the removal functions log theirs and return nothing.
 */
#include "models/background_tasks.h"

#include "base/logs.h"
#include "orm/db.h"
#include "tasker/task.h"

namespace models {

// If worker 7 asks and the one match is its own running row, the count is 0 and the answer false;
// a further pending row with the same input makes it 1 and true. On a failed query the value is
// also false, so callers must look at the error before relying on it.
ktl::Result<bool> CheckTaskInProgress(const std::string& topic, const std::string& input, uint64_t ownWorkerId) {
  auto rows = orm::Query(
      "SELECT COUNT(*) FROM task WHERE `topic`=? AND (`status`=? OR `status`=?) AND `input`=? "
      "AND NOT (`status`=? AND `worker_id`=?)",
      {orm::Value(topic), orm::Value(std::string(tasker::kStatusRunning)),
       orm::Value(std::string(tasker::kStatusPending)), orm::Value(input),
       orm::Value(std::string(tasker::kStatusRunning)), orm::Value(static_cast<int64_t>(ownWorkerId))});
  if (!rows.ok()) return {false, rows.err};
  int64_t n = rows.value.empty() ? 0 : orm::detail::ToInt(rows.value[0][0]);
  if (n < 1) return false;
  base::logs::Info("Processing the same folder already.");
  return true;
}

void RemoveAllPendingBackgroundTasks() {
  base::logs::Info("Removing pending background tasks");
  const std::vector<orm::Value> kinds = {orm::Value(std::string("CopyToImapFolderTask")),
                                         orm::Value(std::string("SendKtlEncryptedEmailTask")),
                                         orm::Value(std::string("UploadedEmailsTask"))};
  // Both statements bind the same three topics, so the list and the placeholders must change
  // together. If this delete fails, the second one is not tried.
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
