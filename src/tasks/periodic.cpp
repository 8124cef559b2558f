// The periodic kinds. Each run first publishes its successor, so polling goes
// on whatever becomes of this run (a blocked send, a time-out).
#include "base/logs.h"
#include "conf/config.h"
#include "models/jobs/background_operations.h"
#include "tasks/job_support.h"
#include "tasks/tasks.h"

namespace tasks {
namespace {

using namespace std::chrono_literals;
using detail::RunLabel;
using detail::TokenFallback;

std::string EveryMinutes(int64_t n) { return "0 */" + std::to_string(n) + " * * * *"; }

}  // namespace

// The two mail kinds take the interval from their own record, so registration can set it per user.
// The kinds below read it from the configuration at each call.
std::string EmailsTask::TaskSpec() const { return EveryMinutes(FetchInterval); }
std::string EncryptedEmailsTask::TaskSpec() const { return EveryMinutes(FetchInterval); }
std::string ContactsTask::TaskSpec() const { return EveryMinutes(conf::Config.ContactFetchingInterval); }
std::string CheckNewPrivateKeyTask::TaskSpec() const { return EveryMinutes(conf::Config.ContactFetchingInterval); }
std::string NotificationsTask::TaskSpec() const { return EveryMinutes(conf::Config.NotificationFetchingInterval); }
std::string DeviceNotificationsTask::TaskSpec() const {
  return EveryMinutes(conf::Config.DeviceNotificationProcessInterval);
}

// Each kind needs its own override: NewTraced creates the type it is given at compile time. The
// result is a default record, not a copy of this one.
std::unique_ptr<tasker::MsgQ> EmailsTask::New() const { return detail::NewTraced(*this); }
std::unique_ptr<tasker::MsgQ> EncryptedEmailsTask::New() const { return detail::NewTraced(*this); }
std::unique_ptr<tasker::MsgQ> ContactsTask::New() const { return detail::NewTraced(*this); }
std::unique_ptr<tasker::MsgQ> CheckNewPrivateKeyTask::New() const { return detail::NewTraced(*this); }
std::unique_ptr<tasker::MsgQ> CheckVersionUpdateTask::New() const { return detail::NewTraced(*this); }

// Queues the next run, then asks the mail worker to fetch. The fetch itself happens on the
// receiving side of the channel, so the end of this run does not mean that emails have arrived.
ktl::Error EmailsTask::Exec(uint64_t) {
  const std::string label = RunLabel(Topic());
  EmailsTask next;
  // A fixed text, not this run's own: the run started by "App Start Task" and later ones then
  // build successors with the same input, and the test for an identical waiting row can match
  // them.
  next.TriggeredBy = "Periodical event.";
  detail::PublishSuccessor(next, 30s);
  base::logs::Info(label, "execution started with SkipBroadcastAuthenticationFailure: ",
                   SkipBroadcastAuthenticationFailure);
  // Without a token no request is sent, but the run succeeds and its successor is already queued,
  // so fetching resumes once a token exists.
  if (auto token = TokenFallback()) {
    models::EmailRequestEvent request;
    request.UserId = token->ResourceOwnerId;
    request.FetchOnlyEmailHeader = true;
    request.SkipBroadcastAuthenticationFailure = SkipBroadcastAuthenticationFailure;
    // This run's origin, not the one given to the successor above.
    request.TriggeredBy = TriggeredBy;
    detail::Send(models::PublishEmailRequest(), std::move(request), label);
  }
  base::logs::Info(label, "execution completed");
  return {};
}

ktl::Error EncryptedEmailsTask::Exec(uint64_t) {
  const std::string label = RunLabel(Topic());
  // A default record each time, so repeated successors encode alike and an extra one is recognised
  // as a duplicate.
  detail::PublishSuccessor(EncryptedEmailsTask(), 60s);
  base::logs::Info(label, "execution started");
  // Asks for the sync through the same channel as CheckEmailTask; the second field names the
  // sender.
  if (auto token = TokenFallback())
    detail::Send(models::PublishEncryptedEmailRequest(), {token->ResourceOwnerId, "EncryptedEmailsTask"}, label);
  base::logs::Info(label, "execution completed");
  return {};
}

ktl::Error ContactsTask::Exec(uint64_t) {
  const std::string label = RunLabel(Topic());
  detail::PublishSuccessor(ContactsTask(), 30s);
  // A missing token does not end the run: the permission check below needs none, and just the send
  // at the end is skipped.
  auto token = TokenFallback();
  base::logs::Info(label, "execution started");
  base::logs::Info(label, "Invoking TriggerContactPermission");
  auto start = std::chrono::steady_clock::now();
  (void)detail::Operations().TriggerContactPermission(false);
  base::logs::Info(label, "TriggerContactPermission Completed within", detail::Since(start));
  // Sent after the permission check has returned, whose status is ignored. The import is left to
  // the receiver of the request.
  if (token) detail::Send(models::PublishContactRequest(), {token->ResourceOwnerId}, label);
  base::logs::Info(label, "execution completed");
  return {};
}

ktl::Error CheckNewPrivateKeyTask::Exec(uint64_t) {
  const std::string label = RunLabel(Topic());
  // Before the token lookup, so a signed-out period does not break the chain.
  detail::PublishSuccessor(CheckNewPrivateKeyTask(), 60s);
  base::logs::Info(label, "execution started");
  // The check belongs to the token's owner, so without a token there is nobody to check for.
  if (auto token = TokenFallback())
    detail::Send(models::PublishPrivateKeyCheckRequest(), {token->ResourceOwnerId}, label);
  base::logs::Info(label, "execution completed");
  return {};
}

ktl::Error NotificationsTask::Exec(uint64_t) {
  // No run label is made for this kind; the plain topic names the send in the logs.
  detail::PublishSuccessor(NotificationsTask(), 30s);
  if (auto token = TokenFallback())
    detail::Send(models::PublishNotificationRequest(), {token->ResourceOwnerId}, Topic());
  return {};
}

ktl::Error DeviceNotificationsTask::Exec(uint64_t) {
  // The same shape as NotificationsTask with another channel: successor first, then one bounded
  // send if there is a token.
  detail::PublishSuccessor(DeviceNotificationsTask(), 30s);
  if (auto token = TokenFallback())
    detail::Send(models::PublishPnedingNotificationsRequest(), {token->ResourceOwnerId}, Topic());
  return {};
}

// Unlike the other periodic kinds, this one looks up no token and calls its operations directly,
// so its run lasts as long as they do.
ktl::Error CheckVersionUpdateTask::Exec(uint64_t) {
  const std::string label = RunLabel(Topic());
  detail::PublishSuccessor(CheckVersionUpdateTask(), 60s);
  auto ops = detail::Operations();
  base::logs::Info(label, "execution started");
  base::logs::Info(label, "Invoking CheckForUpdate");
  auto start = std::chrono::steady_clock::now();
  // The job goes on either way (tomorrow's run tries again); a failure is
  // only worth the log line.
  models::LogOperationFailure(label, "CheckForUpdate", ops.CheckForUpdate(false));
  base::logs::Info(label, "CheckForUpdate Completed within", detail::Since(start));
  base::logs::Info(label, "Invoking SyncPopularEmailProviders");
  start = std::chrono::steady_clock::now();
  // Independent of the update check: it runs even when that failed, and its own failure does not
  // change the result either.
  models::LogOperationFailure(label, "SyncPopularEmailProviders", ops.SyncPopularEmailProviders());
  base::logs::Info(label, "SyncPopularEmailProviders Completed within", detail::Since(start));
  base::logs::Info(label, "execution completed");
  return {};
}

}  // namespace tasks
