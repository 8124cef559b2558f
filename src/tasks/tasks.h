#pragma once
// The job kinds that keep the signed-in user's data current. Seven are
// periodic: a run hands one request to a request channel (or does the work
// itself) and publishes the next row of its kind, so one row per kind is
// always waiting for the next tick. Three are on demand: rows are published
// when something happens and a tick every five seconds claims them.
//
// Every kind claims one row per pass; its topic is its type name; its input
// is its fields (tasker::Job). Exec never answers an error: a row of these
// kinds fails only by its time-out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include "base/error.h"
#include "models/jobs/channels.h"
#include "tasker/msgq.h"

namespace tasks {

// ----- periodic kinds

struct EmailsTask : tasker::Job<EmailsTask> {
  std::string Name;
  int64_t FetchInterval = 0;  // minutes: the user's mail-check interval
  bool SkipBroadcastAuthenticationFailure = false;
  std::string TriggeredBy;
  static constexpr auto Fields() {
    using T = EmailsTask;
    return std::make_tuple(tasker::F("Name", &T::Name), tasker::F("FetchInterval", &T::FetchInterval),
                           tasker::F("SkipBroadcastAuthenticationFailure", &T::SkipBroadcastAuthenticationFailure),
                           tasker::F("TriggeredBy", &T::TriggeredBy));
  }
  int Concurency() const override { return 1; }
  ktl::Error Exec(uint64_t workerId) override;
  std::unique_ptr<tasker::MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 30000; }
  std::string Topic() const override { return "EmailsTask"; }
};

struct EncryptedEmailsTask : tasker::Job<EncryptedEmailsTask> {
  std::string Name;
  int64_t FetchInterval = 0;
  static constexpr auto Fields() {
    using T = EncryptedEmailsTask;
    return std::make_tuple(tasker::F("Name", &T::Name), tasker::F("FetchInterval", &T::FetchInterval));
  }
  int Concurency() const override { return 1; }
  ktl::Error Exec(uint64_t workerId) override;
  std::unique_ptr<tasker::MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 60000; }
  std::string Topic() const override { return "EncryptedEmailsTask"; }
};

// The kinds whose only field is Name.
template <typename Derived>
struct NamedTask : tasker::Job<Derived> {
  std::string Name;
  static constexpr auto Fields() { return std::make_tuple(tasker::F("Name", &Derived::Name)); }
  int Concurency() const override { return 1; }
};

struct ContactsTask : NamedTask<ContactsTask> {
  ktl::Error Exec(uint64_t workerId) override;
  std::unique_ptr<tasker::MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 30000; }
  std::string Topic() const override { return "ContactsTask"; }
};

struct CheckNewPrivateKeyTask : NamedTask<CheckNewPrivateKeyTask> {
  ktl::Error Exec(uint64_t workerId) override;
  std::unique_ptr<tasker::MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 60000; }
  std::string Topic() const override { return "CheckNewPrivateKeyTask"; }
};

struct NotificationsTask : NamedTask<NotificationsTask> {
  ktl::Error Exec(uint64_t workerId) override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 30000; }
  std::string Topic() const override { return "NotificationsTask"; }
};

struct DeviceNotificationsTask : NamedTask<DeviceNotificationsTask> {
  ktl::Error Exec(uint64_t workerId) override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 30000; }
  std::string Topic() const override { return "DeviceNotificationsTask"; }
};

struct CheckVersionUpdateTask : NamedTask<CheckVersionUpdateTask> {
  ktl::Error Exec(uint64_t workerId) override;
  std::unique_ptr<tasker::MsgQ> New() const override;
  std::string TaskSpec() const override { return "0 0 1 * * *"; }
  int64_t Timeout() const override { return 60000; }
  std::string Topic() const override { return "CheckVersionUpdateTask"; }
};

// ----- on-demand kinds

// Refreshes one folder.
struct CheckEmailTask : tasker::Job<CheckEmailTask> {
  std::string Name;
  int64_t FetchInterval = 0;
  int64_t EmailAccountId = 0;
  int64_t UserId = 0;
  std::string FolderIdentifier;
  static constexpr auto Fields() {
    using T = CheckEmailTask;
    return std::make_tuple(tasker::F("Name", &T::Name), tasker::F("FetchInterval", &T::FetchInterval),
                           tasker::F("EmailAccountId", &T::EmailAccountId), tasker::F("UserId", &T::UserId),
                           tasker::F("FolderIdentifier", &T::FolderIdentifier));
  }
  int Concurency() const override { return 1; }
  ktl::Error Exec(uint64_t workerId) override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 120000; }
  std::string Topic() const override { return "CheckEmailTask"; }
};

// A full contacts refresh.
struct CheckContactsTask : tasker::Job<CheckContactsTask> {
  std::string Name;
  int64_t FetchInterval = 0;
  int64_t UserId = 0;
  static constexpr auto Fields() {
    using T = CheckContactsTask;
    return std::make_tuple(tasker::F("Name", &T::Name), tasker::F("FetchInterval", &T::FetchInterval),
                           tasker::F("UserId", &T::UserId));
  }
  int Concurency() const override { return 1; }
  ktl::Error Exec(uint64_t workerId) override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 300000; }
  std::string Topic() const override { return "CheckContactsTask"; }
};

// The first fetch after an account was added or authenticated again: an
// e-mail request kept as a job (its fields, in their order).
struct AfterEmailAuthenticationTask : tasker::Job<AfterEmailAuthenticationTask>, models::EmailRequestEvent {
  using T = AfterEmailAuthenticationTask;
  static constexpr auto Fields() {
    return std::make_tuple(
        tasker::F("UserId", &T::UserId), tasker::F("EmailAccountId", &T::EmailAccountId),
        tasker::F("FolderIdentifier", &T::FolderIdentifier), tasker::F("OnlyFetchInbox", &T::OnlyFetchInbox),
        tasker::F("PrefetchNextEmails", &T::PrefetchNextEmails),
        tasker::F("FetchOnlyEmailHeader", &T::FetchOnlyEmailHeader),
        tasker::F("StartImaplIdle", &T::StartImaplIdle), tasker::F("OnlyFetchFolders", &T::OnlyFetchFolders),
        tasker::F("SkipBroadcastAuthenticationFailure", &T::SkipBroadcastAuthenticationFailure),
        tasker::F("TriggeredBy", &T::TriggeredBy));
  }
  static AfterEmailAuthenticationTask From(const models::EmailRequestEvent& r);
  int Concurency() const override { return 1; }
  ktl::Error Exec(uint64_t workerId) override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 900000; }
  std::string Topic() const override { return "AfterEmailAuthenticationTask"; }
};

// ----- schedule functions: queue an on-demand job unless an identical one
// is pending or running (a duplicate is not an error).

// CheckEmailTask {"CheckEmail Task", 0, account, user, folder}, time-out 30 s, retry 5.
ktl::Error ScheduleCheckEmailTask(int64_t userId, int64_t emailAccountId, const std::string& folderIdentifier);
// AfterEmailAuthenticationTask with the request's fields, time-out 900 s, retry 3.
ktl::Error ScheduleAfterEmailAuthenticationTask(const models::EmailRequestEvent& request);

// ----- work of other subsystems that the job runs call
struct JobOperations {
  // Reads the address book when the stored permission allows it; answers a status.
  std::function<int(bool force)> TriggerContactPermission;
  // Checks the update feed (not forced: at most once a day).
  std::function<ktl::Error(bool force)> CheckForUpdate;
  // Mirrors the service's list of popular mail providers.
  std::function<ktl::Error()> SyncPopularEmailProviders;
  // Starts the IDLE listeners of the user's accounts.
  std::function<ktl::Error(int64_t ktlUserId)> StartImapIdle;
  // Stops every IDLE listener (sign-out).
  std::function<ktl::Error()> DeleteAllEmailAccountImapIdleConnection;
};
// Replaces the installed operations; an empty member is "not built yet" (one
// log line, nothing done).
void SetJobOperations(JobOperations ops);
void UpdateJobOperations(const std::function<void(JobOperations&)>& change);
// The operations as installed, without the stand-ins (empty members where
// none is).
JobOperations InstalledJobOperations();
// The operations to call: every member set, an operation not installed
// being "not built yet" (one log line, an error, nothing done).
JobOperations Operations();

// How long a job run waits for room in a full request channel before it
// logs and gives the request up (10 s; tests shorten it).
void SetJobSendWait(std::chrono::milliseconds wait);

// ----- registration

// Start-up, after it decided whether someone is signed in (the current
// token) and started the registration of this installation: clears the job
// table (keeping unfinished sends and copies), registers
// CheckVersionUpdateTask with a first row; signed in, registers the user's
// kinds (RegisterUserTasks with "App Start Task"), after 5 s asks for the
// user's mail and starts the IDLE listeners, and refreshes the provider list
// in the background. Then starts the scheduler.
void InitBackgroundTask(bool signedIn);
// Sign-in and start-up: publishes a first row of each kind and registers it,
// in this order: the two e-mail kinds (only for a mail-check interval above
// 0), ContactsTask, CheckNewPrivateKeyTask, NotificationsTask,
// DeviceNotificationsTask, then the on-demand kinds and the outbox's send
// and copy kinds with empty records.
void RegisterUserTasks(int64_t mailCheckInterval, const std::string& emailsTriggeredBy);
// A changed mail-check interval: removes the registrations and rows of the
// two e-mail kinds, and for an interval above 0 publishes and registers both again.
void ChangeMailCheckInterval(int64_t mailCheckInterval);
// Shut-down and tests: stops the scheduler, closes the request channels and
// joins their workers in order, then waits for the consume passes. A call
// while a stop is under way waits for that one.
void StopBackgroundWork();
// The same, waiting at most `wait` (the quit must not wait for a job or a
// worker's operation that runs up to its own time-out); false when work was
// still running then. The stop goes on by itself.
bool StopBackgroundWork(std::chrono::milliseconds wait);

}  // namespace tasks
