#pragma once
// The queued jobs of outgoing mail: send an outbox record over SMTP, hand a
// service-encrypted one to the service, and file its copy in the account's
// Sent or Drafts folder. Their rows survive a restart, so a send that was
// interrupted goes on; a failed run is retried (three runs in all).
//
// The schedule functions queue a job unless an identical one is pending,
// running or waiting for its retry (a row in "retry" counts too: otherwise a
// second row could run beside it and deliver the same message twice).
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "base/error.h"
#include "tasker/msgq.h"

namespace models {

struct UploadedEmailsTask : tasker::Job<UploadedEmailsTask> {
  int64_t EmailId = 0;
  static constexpr auto Fields() { return std::make_tuple(tasker::F("EmailId", &UploadedEmailsTask::EmailId)); }
  int Concurency() const override { return 1; }
  ktl::Error Exec(uint64_t workerId) override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 900000; }
  std::string Topic() const override { return "UploadedEmailsTask"; }
};

struct SendKtlEncryptedEmailTask : tasker::Job<SendKtlEncryptedEmailTask> {
  int64_t EmailId = 0;
  static constexpr auto Fields() { return std::make_tuple(tasker::F("EmailId", &SendKtlEncryptedEmailTask::EmailId)); }
  int Concurency() const override { return 1; }
  ktl::Error Exec(uint64_t workerId) override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 600000; }
  std::string Topic() const override { return "SendKtlEncryptedEmailTask"; }
};

struct CopyToImapFolderTask : tasker::Job<CopyToImapFolderTask> {
  int64_t EmailId = 0;
  std::string Folder;    // "sent" or "draft"
  int64_t UpdateStatus = 0;  // 1: settle the record after the copy
  static constexpr auto Fields() {
    using T = CopyToImapFolderTask;
    return std::make_tuple(tasker::F("EmailId", &T::EmailId), tasker::F("Folder", &T::Folder),
                           tasker::F("UpdateStatus", &T::UpdateStatus));
  }
  int Concurency() const override { return 1; }
  ktl::Error Exec(uint64_t workerId) override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 900000; }
  std::string Topic() const override { return "CopyToImapFolderTask"; }
};

// Each queues its job (time-out passed in seconds, 3 runs) unless an
// identical row is pending, running or in retry; a duplicate is not an error.
ktl::Error ScheduleUploadedEmailsTask(int64_t emailId);
ktl::Error ScheduleSendKtlEncryptedEmailTask(int64_t emailId);
ktl::Error ScheduleCopyToImapFolderTask(int64_t emailId, const std::string& folder, int updateStatus);

// Start-up, right after the job table's clean-up: nothing runs in a process
// just started, so every "running" row of the three kinds goes back to
// "pending" (their stored time-outs stay). Answers the number of rows moved.
ktl::Result<int64_t> ResetInterruptedOutboxJobs();

// Start-up, after the reset above: a record delivered but not yet filed
// (State "smtp") whose copy job is gone (it failed its runs while the IMAP
// server was out of reach, or the process died before queueing it) gets a
// "sent" copy with settling again; one already queued stays single, and the
// filer's Message-ID check keeps a copy the server holds from a second APPEND.
// Answers the number of records looked at.
ktl::Result<int64_t> RequeueUnfiledDeliveries();

}  // namespace models
