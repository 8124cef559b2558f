/*
 * Runs and queues the outbox's three background jobs: sending an uploaded email, sending an
 * encrypted one, and copying a message to an IMAP folder. The Schedule functions fill a task
 * record and pass it to Schedule, which publishes it unless an equal job is still open. When a job
 * runs, its Exec loads the email by id, hands it to the sender or filer, and returns that call's
 * error to the task runner. ResetInterruptedOutboxJobs and RequeueUnfiledDeliveries repair the
 * queue after a restart, using the task table and the delivery state stored with each email.
 */
#include "models/outbox/jobs.h"

#include <chrono>
#include <mutex>

#include "base/logs.h"
#include "conf/config.h"
#include "lib/helpers.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/outbox/filer.h"
#include "models/outbox/outbox_ports.h"
#include "orm/db.h"
#include "tasker/task.h"

namespace models {
namespace {

// The retry count given to each job published through Schedule.
constexpr int64_t kRetry = 3;

// The current token; else the first stored one, which becomes current.
bool HasAccessToken() {
  if (CurrentAccessToken()) return true;
  auto first = FirstStoredOauthAccessToken();
  if (first.err || !first.value) return false;
  SetCurrentAccessToken(*first.value);
  // Read back after setting, so the answer reflects the token the jobs will actually find.
  return CurrentAccessToken() != nullptr;
}

// A fresh id per run lets the log lines of one execution be told apart from those of another run
// of the same topic.
std::string RunLabel(const std::string& topic) { return topic + "[" + lib::NewXid() + "]"; }

// Adding 1000 and cutting the first digit pads the fraction to three places: 5007 microseconds
// give 5 and 1007, which becomes "5.007ms"; without it the result would read "5.7ms".
std::string Since(std::chrono::steady_clock::time_point start) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  return std::to_string(us / 1000) + "." + std::to_string(us % 1000 + 1000).substr(1) + "ms";
}

// The check and the publish are one step for the callers of this process.
std::mutex g_scheduleMu;

// Pending, running or waiting for a retry.
ktl::Result<bool> OutboxJobQueued(const std::string& topic, const std::string& input) {
  // Jobs are equal when topic and encoded input match as text. Rows in other states, such as
  // finished ones, don't count, so the same email can be queued again later.
  auto rows = orm::Query("SELECT count(*) FROM task WHERE topic = ? AND input = ? AND status IN (?, ?, ?)",
                         {orm::Value(topic), orm::Value(input), orm::Value(std::string(tasker::kStatusPending)),
                          orm::Value(std::string(tasker::kStatusRunning)), orm::Value(std::string(tasker::kStatusRetry))});
  if (rows.err) return rows.err;
  bool queued = !rows.value.empty() && orm::detail::ToInt(rows.value[0][0]) > 0;
  if (queued) base::logs::Info("Processing the same folder already.");
  return queued;
}

// A duplicate is a success for the caller: the empty error says that a job for this input is in
// the queue, not that this call put it there. Encoding is done before the lock, which is then held
// across both the check and the publish; releasing it between them would let two threads both see
// no job and both publish.
ktl::Error Schedule(const tasker::MsgQ& record, std::chrono::seconds timeout, const std::string& duplicateText,
                    int64_t emailId) {
  auto input = tasker::EncodeInput(record);
  if (input.err) return input.err;
  std::lock_guard<std::mutex> lock(g_scheduleMu);
  auto queued = OutboxJobQueued(record.Topic(), input.value);
  if (queued.err) return queued.err;
  if (queued.value) {
    base::logs::Info(duplicateText, emailId);
    return {};
  }
  return tasker::MsgQPublishWithRetry(record, timeout, kRetry);
}

}  // namespace

std::string UploadedEmailsTask::TaskSpec() const { return conf::Config.CheckEmailTaskInterval; }
std::string SendKtlEncryptedEmailTask::TaskSpec() const { return conf::Config.CheckEmailTaskInterval; }
std::string CopyToImapFolderTask::TaskSpec() const { return conf::Config.CheckEmailTaskInterval; }

// Without a token, with EmailId 0 or with an email that can't be loaded, the job does nothing and
// ends without an error. Otherwise the sender's error is logged and returned, so the task runner
// learns of the failure.
ktl::Error UploadedEmailsTask::Exec(uint64_t) {
  const std::string label = RunLabel(Topic());
  base::logs::Info(label, "execution started. EmailId", EmailId);
  const bool token = HasAccessToken();
  base::logs::Info(label, "UploadedEmailsTask hasAccessToken : ", token ? "true" : "false");
  if (token && EmailId > 0) {
    auto email = GetKtlEmailById(EmailId);
    if (email.ok()) {
      base::logs::Info(label, "Invoking SendEmailFromDraft");
      auto start = std::chrono::steady_clock::now();
      ktl::Error err = OutboxCalls().SendEmailFromDraft(email.value);
      if (err) base::logs::Error("UploadedEmailsTask error for ", email.value.Id, err.message());
      base::logs::Info(label, "SendEmailFromDraft Completed within", Since(start));
      return err;
    }
  }
  base::logs::Info(label, "execution completed");
  return {};
}

// Follows the same path as UploadedEmailsTask, but hands the email to the encrypted sender.
ktl::Error SendKtlEncryptedEmailTask::Exec(uint64_t) {
  const std::string label = RunLabel(Topic());
  base::logs::Info(label, "execution started. EmailId", EmailId);
  const bool token = HasAccessToken();
  base::logs::Info(label, "SendKtlEncryptedEmailTask hasAccessToken : ", token ? "true" : "false");
  if (token && EmailId > 0) {
    base::logs::Info(label, "Invoking SendKtlApiEncryptedEmailFromDraft");
    auto email = GetKtlEmailById(EmailId);
    if (email.ok()) {
      auto start = std::chrono::steady_clock::now();
      ktl::Error err = OutboxCalls().SendKtlApiEncryptedEmailFromDraft(email.value);
      if (err) base::logs::Error("SendKtlEncryptedEmailTask error for ", email.value.Id, err.message());
      base::logs::Info(label, "SendKtlApiEncryptedEmailFromDraft Completed within", Since(start));
      return err;
    }
  }
  base::logs::Info(label, "execution completed");
  return {};
}

// UpdateStatus is stored as a number, and only 1 asks the filer to settle the record. A Busy
// answer, given while another filing of the same email runs, is returned like other errors, which
// leaves the job to its retries.
ktl::Error CopyToImapFolderTask::Exec(uint64_t) {
  const std::string label = RunLabel(Topic());
  base::logs::Info(label, "execution started. folder", Folder, "UpdateStatus", UpdateStatus);
  const bool token = HasAccessToken();
  base::logs::Info(label, "CopyToImapFolderTask hasAccessToken : ", token ? "true" : "false");
  if (token && EmailId > 0) {
    base::logs::Info("CopyToImapFolderTask Periodical sync.");
    auto email = GetKtlEmailById(EmailId);
    if (email.ok()) {
      base::logs::Info(label, "Invoking CopyToImapFromDraft");
      auto start = std::chrono::steady_clock::now();
      ktl::Error err = CopyToImapFromDraft(email.value, Folder, UpdateStatus == 1);
      if (err) base::logs::Error("CopyToImapFolderTask error", err.message());
      base::logs::Info(label, "CopyToImapFromDraft Completed within", Since(start));
      return err;
    }
  }
  base::logs::Info(label, "execution completed");
  return {};
}

ktl::Error ScheduleUploadedEmailsTask(int64_t emailId) {
  base::logs::Info("ScheduleUploadedEmailsTask", emailId);
  UploadedEmailsTask record;
  record.EmailId = emailId;
  return Schedule(record, std::chrono::seconds(900000), "Processing the same uploaded email already.", emailId);
}

ktl::Error ScheduleSendKtlEncryptedEmailTask(int64_t emailId) {
  base::logs::Info("ScheduleSendKtlEncryptedEmailTask", emailId);
  SendKtlEncryptedEmailTask record;
  record.EmailId = emailId;
  return Schedule(record, std::chrono::seconds(600000), "Processing the same uploaded email already.", emailId);
}

// Folder and UpdateStatus belong to the job's input, so a copy of email 8 to "sent" and one to
// "draft" are different jobs and can be queued side by side, while a second identical request is
// dropped.
ktl::Error ScheduleCopyToImapFolderTask(int64_t emailId, const std::string& folder, int updateStatus) {
  base::logs::Info("ScheduleCopyToImapFolderTask", emailId, "folder", folder, "updateStatus", updateStatus);
  CopyToImapFolderTask record;
  record.EmailId = emailId;
  record.Folder = folder;
  record.UpdateStatus = updateStatus;
  return Schedule(record, std::chrono::seconds(900000), "Processing the same uploaded[smtp] email already.", emailId);
}

// Meant for startup, before workers take jobs: a row marked running is assumed to be left from a
// process that has ended, and calling this while a job runs would make that job pending again.
// Returns the number of jobs put back, not counting the deleted first rows; an error in the first
// statement skips the second.
ktl::Result<int64_t> ResetInterruptedOutboxJobs() {
  // Each start publishes a first row of every kind, which names no record
  // and does nothing; those of earlier starts that never ran would wait in
  // line before the real sends and copies, one per tick each, so a few
  // restarts would hold a delivered message in Drafts for minutes.
  if (auto err = orm::Exec(
          "DELETE FROM task WHERE topic IN (?, ?, ?) AND status IN (?, ?, ?) "
          "AND json_valid(input) AND json_extract(input, '$.EmailId') = 0",
          {orm::Value(std::string("UploadedEmailsTask")), orm::Value(std::string("SendKtlEncryptedEmailTask")),
           orm::Value(std::string("CopyToImapFolderTask")), orm::Value(std::string(tasker::kStatusPending)),
           orm::Value(std::string(tasker::kStatusRunning)), orm::Value(std::string(tasker::kStatusRetry))}))
    return err;
  // The count belongs to the latest statement on this thread, so it has to be read before the
  // UPDATE runs.
  if (int64_t dropped = orm::ChangesOnThisThread(); dropped > 0)
    base::logs::Info("first rows of earlier starts dropped from the outbox queue:", dropped);
  // Only running rows change. Pending and retry rows are already waiting their turn, and clearing
  // worker_id detaches the job from its former worker.
  auto err = orm::Exec(
      "UPDATE task SET status = ?, worker_id = 0 WHERE status = ? AND topic IN (?, ?, ?)",
      {orm::Value(std::string(tasker::kStatusPending)), orm::Value(std::string(tasker::kStatusRunning)),
       orm::Value(std::string("UploadedEmailsTask")), orm::Value(std::string("SendKtlEncryptedEmailTask")),
       orm::Value(std::string("CopyToImapFolderTask"))});
  if (err) return err;
  int64_t moved = orm::ChangesOnThisThread();
  if (moved > 0) base::logs::Info("outbox jobs interrupted by the last exit are pending again:", moved);
  return moved;
}

// Looks for emails that were delivered over SMTP but whose copy has not been filed, which is what
// status 'upload' with state 'smtp' records. The join leaves out meta rows whose email no longer
// exists.
ktl::Result<int64_t> RequeueUnfiledDeliveries() {
  auto rows = orm::Query(
      "SELECT m.email_id FROM email_meta AS m JOIN email AS e ON e.id = m.email_id "
      "WHERE m.status = 'upload' AND m.state = 'smtp' ORDER BY m.email_id");
  if (rows.err) return rows.err;
  int64_t looked = 0;
  for (const auto& row : rows.value) {
    const int64_t emailId = orm::detail::ToInt(row[0]);
    if (emailId <= 0) continue;
    // Counts records looked at, not jobs created: with emails 4 and 9 found and a job for 4
    // already open, the result is 2 although one job is new.
    ++looked;
    // An error ends the loop, but the jobs queued so far remain. A later call can start over,
    // because Schedule skips the ones still open.
    if (auto err = ScheduleCopyToImapFolderTask(emailId, "sent", 1)) return err;
  }
  if (looked > 0) base::logs::Info("delivered records not filed yet, their copies queued:", looked);
  return looked;
}

}  // namespace models
