// The on-demand kinds and their schedule functions.
#include <ctime>

#include "base/logs.h"
#include "conf/config.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/background_tasks.h"
#include "tasks/job_support.h"
#include "tasks/tasks.h"

namespace tasks {
namespace {
using namespace std::chrono_literals;
}  // namespace

// The three kinds here share one setting, read at each call, so a changed value shows in the next
// spec asked for.
std::string CheckEmailTask::TaskSpec() const { return conf::Config.CheckEmailTaskInterval; }
std::string CheckContactsTask::TaskSpec() const { return conf::Config.CheckEmailTaskInterval; }
std::string AfterEmailAuthenticationTask::TaskSpec() const { return conf::Config.CheckEmailTaskInterval; }

// Fetches folder states, then emails, then asks for the encrypted sync. Operation errors go to
// LogOperationFailure and not into the result, so the run answers success even when a fetch fails,
// and the later steps still run.
ktl::Error CheckEmailTask::Exec(uint64_t) {
  const std::string label = detail::RunLabel(Topic());
  base::logs::Info(label, "execution started", "EmailAccountId", EmailAccountId, "UserId", UserId,
                   "FolderIdentifier", FolderIdentifier);
  auto token = detail::TokenFallback();
  base::logs::Info(label, "hasAccessToken : ", token != nullptr);
  // Without a token, or with an account id of 0 or below, the steps are skipped and the run still
  // ends as a success. That covers a record with its ids unset.
  if (token && EmailAccountId > 0) {
    // Taken once, so both fetches below use the same set of operations.
    auto ops = models::GetBackgroundOperations();
    base::logs::Info(label, "Invoking FetchAllEmailFoldersStatus");
    auto start = std::chrono::steady_clock::now();
    models::LogOperationFailure(label, "FetchAllEmailFoldersStatus",
                                ops.EmailSync.FetchAllEmailFoldersStatus(UserId, EmailAccountId, FolderIdentifier));
    base::logs::Info(label, "FetchAllEmailFoldersStatus Completed within", detail::Since(start));

    base::logs::Info(label, "Invoking FetchAllEmails");
    start = std::chrono::steady_clock::now();
    models::LogOperationFailure(label, "FetchAllEmails",
                                ops.EmailFetch.FetchAllEmails(UserId, EmailAccountId, FolderIdentifier));
    base::logs::Info(label, "FetchAllEmails Completed within", detail::Since(start));

    base::logs::Info(label, "Invoking SynchEncryptedEmailsWithImap using queue");
    start = std::chrono::steady_clock::now();
    // The sync is only requested here, through a channel and with a bounded wait. The time logged
    // next is therefore that of the hand-over, not of the sync. The result of the send is not
    // examined, so a request that was not accepted does not change the outcome of the run.
    detail::Send(models::PublishEncryptedEmailRequest(), {token->ResourceOwnerId, "CheckEmailTask"}, label);
    base::logs::Info(label, "SynchEncryptedEmailsWithImap Completed within", detail::Since(start));
  }
  base::logs::Info(label, "execution completed");
  return {};
}

ktl::Error CheckContactsTask::Exec(uint64_t) {
  const std::string label = detail::RunLabel(Topic());
  base::logs::Info(label, "execution started with UserId", UserId);
  // A record without a user does nothing but log its start and end.
  if (UserId > 0) {
    base::logs::Info(label, "Invoking TriggerContactPermission");
    // The status of the permission check is dropped: the import below is tried whatever the check
    // answers.
    auto start = std::chrono::steady_clock::now();
    (void)detail::Operations().TriggerContactPermission(false);
    base::logs::Info(label, "TriggerContactPermission Completed within", detail::Since(start));
    base::logs::Info(label, "Invoking ImportAllContacts");
    start = std::chrono::steady_clock::now();
    models::LogOperationFailure(label, "ImportAllContacts",
                                models::GetBackgroundOperations().Contacts.ImportAllContacts(1));
    base::logs::Info(label, "ImportAllContacts Completed within", detail::Since(start));
  }
  base::logs::Info(label, "execution completed");
  return {};
}

AfterEmailAuthenticationTask AfterEmailAuthenticationTask::From(const models::EmailRequestEvent& r) {
  AfterEmailAuthenticationTask t;
  // Assigns the request part of the record alone. Members outside EmailRequestEvent, such as those
  // of the job record, keep the values they were constructed with.
  static_cast<models::EmailRequestEvent&>(t) = r;
  return t;
}

// Picks one fetch from the request, the narrowest first: a named folder, then the inbox, then the
// folder list, then everything of the user. With account 7, folder "Sent" and OnlyFetchInbox set,
// the folder wins and the flag is ignored. With account 0, folder and flags are all ignored and
// UserId decides.
ktl::Error AfterEmailAuthenticationTask::Exec(uint64_t) {
  const std::string label = detail::RunLabel(Topic());
  base::logs::Info(label, "execution started with EmailAccountId", EmailAccountId);
  base::logs::Info("Fetching emails for user ", UserId, static_cast<int64_t>(std::time(nullptr)));
  auto ops = models::GetBackgroundOperations().EmailFetch;
  if (EmailAccountId > 0 && !FolderIdentifier.empty()) {
    models::LogOperationFailure(label, "FetchAllEmails", ops.FetchAllEmails(UserId, EmailAccountId, FolderIdentifier));
  } else if (EmailAccountId > 0 && OnlyFetchInbox) {
    // The first flag, true here and false in the next branch, is what separates an inbox fetch
    // from a folder-only one. The request's prefetch and idle choices are passed on in this
    // branch.
    models::LogOperationFailure(label, "FetchAllEmailFoldersForEmailAccount",
                                ops.FetchAllEmailFoldersForEmailAccount(UserId, EmailAccountId, true,
                                                                        PrefetchNextEmails, StartImaplIdle));
  } else if (EmailAccountId > 0 && OnlyFetchFolders) {
    // Prefetch and idle are fixed to false, whatever the request says.
    models::LogOperationFailure(label, "FetchAllEmailFoldersForEmailAccount",
                                ops.FetchAllEmailFoldersForEmailAccount(UserId, EmailAccountId, false, false, false));
  } else {
    // Also reached with a valid account when no folder is named and neither flag is set. The
    // account id then plays no part, and the fetch covers the user.
    base::logs::Info("self.SkipBroadcastAuthenticationFailure", SkipBroadcastAuthenticationFailure);
    base::logs::Info("FetchAllEmailFolders triggered by", TriggeredBy);
    if (UserId > 0)
      models::LogOperationFailure(
          label, "FetchAllEmailFolders",
          ops.FetchAllEmailFolders(UserId, true, FetchOnlyEmailHeader, SkipBroadcastAuthenticationFailure));
  }
  base::logs::Info(label, "execution completed");
  return {};
}

// Queues the check unless an identical one is in progress. Errors from encoding, the lookup or the
// publish go back to the caller; a duplicate counts as success.
ktl::Error ScheduleCheckEmailTask(int64_t userId, int64_t emailAccountId, const std::string& folderIdentifier) {
  base::logs::Info("ScheduleCheckEmailTask", userId, emailAccountId, folderIdentifier);
  CheckEmailTask job;
  job.Name = "CheckEmail Task";
  job.EmailAccountId = emailAccountId;
  job.UserId = userId;
  job.FolderIdentifier = folderIdentifier;
  // Encoded before the lookup because the text identifies the job: a call with another folder
  // gives another input and is queued separately.
  auto input = tasker::EncodeInput(job);
  if (!input.ok()) return input.err;
  // Held until the function returns, so the publish at the end is covered too. Released earlier,
  // it would let two calls both find no row and queue the job twice.
  std::lock_guard<std::mutex> decision(detail::PublishDecisionMutex());
  auto running = models::CheckTaskInProgress(job.Topic(), input.value);
  // A failed lookup queues nothing, as a duplicate cannot be ruled out.
  if (!running.ok()) return running.err;
  if (running.value) {
    base::logs::Info("Processing the same folder already.");
    return {};
  }
  return tasker::MsgQPublishWithRetry(job, 30s, 5);
}

ktl::Error ScheduleAfterEmailAuthenticationTask(const models::EmailRequestEvent& request) {
  base::logs::Info("ScheduleAfterEmailAuthenticationTask", request.EmailAccountId);
  // The job is built first because the duplicate test compares its encoded form, not the request.
  AfterEmailAuthenticationTask job = AfterEmailAuthenticationTask::From(request);
  auto input = tasker::EncodeInput(job);
  if (!input.ok()) return input.err;
  // The same mutex as in ScheduleCheckEmailTask and PublishSuccessor, so their decisions take
  // turns. It stays locked through the publish.
  std::lock_guard<std::mutex> decision(detail::PublishDecisionMutex());
  auto running = models::CheckTaskInProgress(job.Topic(), input.value);
  if (!running.ok()) return running.err;
  // The caller gets success here and cannot tell a skipped duplicate from a queued job except by
  // the log.
  if (running.value) {
    base::logs::Info("Processing the same email account request already.", request.EmailAccountId);
    return {};
  }
  // The kind's own time-out: 900 s.
  return tasker::MsgQPublishWithRetry(job, std::chrono::milliseconds(job.Timeout()), 3);
}

}  // namespace tasks
