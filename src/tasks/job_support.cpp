/*
 * Supplies what job runs share: the installed operations, the send wait, the token lookup and the
 * publishing of a periodic kind's next row. One mutex guards the operations and the wait, and both
 * are handed out as copies, so runs use them without holding it. A second mutex makes the
 * duplicate test and the publish one step.
 */
#include "tasks/job_support.h"

#include <cstdio>
#include <mutex>

#include "base/logs.h"
#include "lib/helpers.h"
#include "models/jobs/background_tasks.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "tasker/msgq.h"
#include "tasker/task.h"

namespace tasks {
namespace {
// Never destroyed: job runs read them until the process ends.
std::mutex& g_mu = *new std::mutex;
JobOperations& g_ops = *new JobOperations;
std::chrono::milliseconds g_sendWait{10000};
}  // namespace

void SetJobOperations(JobOperations ops) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_ops = std::move(ops);
}

void UpdateJobOperations(const std::function<void(JobOperations&)>& change) {
  std::lock_guard<std::mutex> lock(g_mu);
  // Runs with g_mu held, so the callback must not call the other functions that lock it, such as
  // Operations or JobSendWait: the mutex is not recursive.
  change(g_ops);
}

JobOperations InstalledJobOperations() {
  std::lock_guard<std::mutex> lock(g_mu);
  // Unset members stay empty in this copy; a caller that wants to invoke them takes Operations
  // instead.
  return g_ops;
}

JobOperations Operations() {
  JobOperations ops;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    ops = g_ops;
  }
  auto notBuilt = [](const char* name) {
    base::logs::Warning(std::string(name) + " is not built yet: nothing was done");
    return ktl::Error(std::string(name) + " is not built yet");
  };
  if (!ops.TriggerContactPermission)
    ops.TriggerContactPermission = [notBuilt](bool) {
      (void)notBuilt("TriggerContactPermission");  // logged; the check answers a status, not an error
      return 0;
    };
  if (!ops.CheckForUpdate) ops.CheckForUpdate = [notBuilt](bool) { return notBuilt("CheckForUpdate"); };
  if (!ops.SyncPopularEmailProviders)
    ops.SyncPopularEmailProviders = [notBuilt] { return notBuilt("SyncPopularEmailProviders"); };
  if (!ops.StartImapIdle) ops.StartImapIdle = [notBuilt](int64_t) { return notBuilt("StartImapIdle"); };
  if (!ops.DeleteAllEmailAccountImapIdleConnection)
    ops.DeleteAllEmailAccountImapIdleConnection = [notBuilt] { return notBuilt("DeleteAllEmailAccountImapIdleConnection"); };
  return ops;
}

void SetJobSendWait(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_sendWait = wait;
}

namespace detail {

std::string RunLabel(const std::string& topic) { return topic + "[" + lib::NewXid() + "]"; }

std::shared_ptr<const models::OauthAccessToken> TokenFallback() {
  if (auto current = models::CurrentAccessToken()) return current;
  auto first = models::FirstStoredOauthAccessToken();
  // A failed read and an empty store look the same to the caller: both give a null token.
  if (first.err || !first.value) return nullptr;
  models::SetCurrentAccessToken(*first.value);
  // Read back so that the caller shares the object now held as current, not a separate copy of the
  // stored one.
  return models::CurrentAccessToken();
}

std::mutex& PublishDecisionMutex() {
  static std::mutex& mu = *new std::mutex;  // never destroyed: job runs use it until the process ends
  return mu;
}

void PublishSuccessor(const tasker::MsgQ& next, std::chrono::seconds timeout) {
  // The encoded text is what the search for an identical row compares. If encoding fails, the
  // function returns before the clean-up too.
  auto input = tasker::EncodeInput(next);
  if (!input.ok()) {
    base::logs::Error(next.Topic(), "next run not published:", input.err.message());
    return;
  }
  {
    std::lock_guard<std::mutex> decision(PublishDecisionMutex());
    // Looks for a waiting row, not one in progress: the calling run may have the same input, and
    // its own row must not end the chain.
    auto waiting = models::CheckTaskWaiting(next.Topic(), input.value);
    // When the test itself fails, nothing is published, since a duplicate cannot be ruled out.
    if (!waiting.ok()) {
      base::logs::Error(next.Topic(), "next run not published:", waiting.err.message());
    } else if (!waiting.value) {
      if (auto err = tasker::MsgQPublishWithRetry(next, timeout, 0))
        base::logs::Error(next.Topic(), "next run not published:", err.message());
    }
  }
  // Outside the decision lock, so a long delete does not hold up other publishers. It also runs
  // when no row was added.
  auto removed = tasker::RemoveFinishedTasks(next.Topic(), kFinishedPeriodicRowsKept);
  if (!removed.ok()) base::logs::Error(next.Topic(), "finished runs not removed:", removed.err.message());
}

std::chrono::milliseconds JobSendWait() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_sendWait;
}

std::string Since(std::chrono::steady_clock::time_point start) {
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  char buf[48];
  // 1500 ms gives "1.500s", while 999.5 ms gives "999.500ms".
  if (ms >= 1000) std::snprintf(buf, sizeof buf, "%.3fs", ms / 1000);
  else std::snprintf(buf, sizeof buf, "%.3fms", ms);
  return buf;
}

void TraceNew(const std::string& topic) { base::logs::Console(topic + " New() tasker.MsgQ"); }

}  // namespace detail
}  // namespace tasks
