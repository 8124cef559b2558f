// Registering the kinds with the scheduler at start-up, sign-in and a change
// of the mail-check interval; and stopping the background work.
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/logs.h"
#include "framework/cron.h"
#include "framework/delay_runner.h"
#include "models/accounts/account_settings.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/background_tasks.h"
#include "models/jobs/channel_workers.h"
#include "models/outbox/jobs.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "tasks/job_support.h"
#include "tasks/tasks.h"

namespace tasks {
namespace {

// Publishes the kind's first row and registers the kind.
void PublishAndRegister(std::shared_ptr<const tasker::MsgQ> kind) {
  if (auto err = tasker::MsgQPublish(*kind)) base::logs::Error(kind->Topic(), "first row not published:", err.message());
  if (auto err = tasker::MsgQInitTask(kind)) base::logs::Error(kind->Topic(), "not registered:", err.message());
}

template <typename Kind>
std::shared_ptr<const tasker::MsgQ> Named(const std::string& name) {
  auto k = std::make_shared<Kind>();
  k->Name = name;
  return k;
}

void RegisterEmailTasks(int64_t interval, const std::string& triggeredBy) {
  auto emails = std::make_shared<EmailsTask>();
  emails->Name = "Emails Task";
  emails->FetchInterval = interval;
  emails->TriggeredBy = triggeredBy;
  PublishAndRegister(emails);
  auto encrypted = std::make_shared<EncryptedEmailsTask>();
  encrypted->Name = "Encrypted Emails Task";
  encrypted->FetchInterval = interval;
  PublishAndRegister(encrypted);
}

}  // namespace

void RegisterUserTasks(int64_t mailCheckInterval, const std::string& emailsTriggeredBy) {
  if (mailCheckInterval > 0) RegisterEmailTasks(mailCheckInterval, emailsTriggeredBy);
  PublishAndRegister(Named<ContactsTask>("Contacts Task"));
  PublishAndRegister(Named<CheckNewPrivateKeyTask>("Check New Private Key Task"));
  PublishAndRegister(Named<NotificationsTask>("Notifications Task"));
  PublishAndRegister(Named<DeviceNotificationsTask>("DeviceNotifications Task"));
  PublishAndRegister(std::make_shared<CheckEmailTask>());
  PublishAndRegister(std::make_shared<CheckContactsTask>());
  PublishAndRegister(std::make_shared<AfterEmailAuthenticationTask>());
  // The queued sends and copies of the outbox.
  PublishAndRegister(std::make_shared<models::UploadedEmailsTask>());
  PublishAndRegister(std::make_shared<models::SendKtlEncryptedEmailTask>());
  PublishAndRegister(std::make_shared<models::CopyToImapFolderTask>());
}

void InitBackgroundTask(bool signedIn) {
  using namespace std::chrono_literals;
  models::RemoveAllPendingBackgroundTasks();
  // Nothing runs in a process just started: a send or copy left "running"
  // by the last exit waits for the next tick again (its long time-out would
  // keep it "running" for days).
  if (auto moved = models::ResetInterruptedOutboxJobs(); moved.err)
    base::logs::Error("outbox jobs not reset:", moved.err.message());
  // A delivered record whose copy job ran out of tries is filed again.
  if (auto requeued = models::RequeueUnfiledDeliveries(); requeued.err)
    base::logs::Error("unfiled deliveries not queued:", requeued.err.message());
  // The daily update check gets its first row here, or it would never run.
  PublishAndRegister(std::make_shared<CheckVersionUpdateTask>());
  auto& delayed = framework::DefaultDelayRunner();
  if (!signedIn) {
    framework::DefaultCronScheduler().Start();
    return;
  }
  auto token = models::CurrentAccessToken();
  const int64_t user = token ? token->ResourceOwnerId : 0;
  int64_t interval = 0;
  auto settings = models::GetAccountSettingsByKtlUserId(user);
  if (settings.ok()) {
    interval = settings.value.CheckForNewEmailInterval;
    base::logs::Info("account_settings.CheckForNewEmailInterval", interval, "currentKtlUserId", user);
  }
  if (interval > 0) {
    RegisterEmailTasks(interval, "App Start Task");
    delayed.After(
        5s,
        [user] {
          models::EmailRequestEvent request;
          request.UserId = user;
          request.SkipBroadcastAuthenticationFailure = true;
          request.TriggeredBy = "App Start";
          models::SendWithin(models::PublishEmailRequest(), std::move(request), detail::JobSendWait(),
                             "App Start");
          models::LogOperationFailure("App Start", "StartImapIdle", detail::Operations().StartImapIdle(user));
        },
        "App Start fetch");
  }
  delayed.After(
      0ms,
      [] {
        models::LogOperationFailure("App Start", "SyncPopularEmailProviders",
                                    detail::Operations().SyncPopularEmailProviders());
      },
      "SyncPopularEmailProviders");
  RegisterUserTasks(0, "");
  framework::DefaultCronScheduler().Start();
}

void ChangeMailCheckInterval(int64_t mailCheckInterval) {
  for (const char* topic : {"EmailsTask", "EncryptedEmailsTask"}) {
    framework::DefaultCronScheduler().Remove(topic);
    models::RemoveSpecificBackgroundTasks(topic);
  }
  if (mailCheckInterval > 0) RegisterEmailTasks(mailCheckInterval, "");
}

namespace {

// Never destroyed: a stop may still run when the process ends.
std::mutex& g_stopMu = *new std::mutex;
std::shared_future<void>& g_stop = *new std::shared_future<void>;

// The stop under way, or a new one on a thread of its own.
std::shared_future<void> StartStop() {
  std::lock_guard<std::mutex> lock(g_stopMu);
  if (g_stop.valid() && g_stop.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return g_stop;
  auto& scheduler = framework::DefaultCronScheduler();
  // No new pass from here on, whatever the wait.
  scheduler.Stop();
  auto stop = std::make_shared<std::packaged_task<void()>>([&scheduler] {
    models::StopEmailAndContactPolling();
    scheduler.WaitForJobs();
  });
  g_stop = stop->get_future().share();
  std::thread([stop] { (*stop)(); }).detach();
  return g_stop;
}

}  // namespace

void StopBackgroundWork() { StartStop().wait(); }

bool StopBackgroundWork(std::chrono::milliseconds wait) {
  if (StartStop().wait_for(wait) == std::future_status::ready) return true;
  base::logs::Warning("background work still running at shut-down: left to the end of the process");
  return false;
}

}  // namespace tasks
