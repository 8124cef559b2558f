#pragma once
// What the job runs share: the run label, the token fallback, the successor
// row of a periodic kind, bounded sends and the installed operations.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "models/jobs/channels.h"
#include "models/accounts/oauth_access_token.h"
#include "tasks/tasks.h"

namespace tasks::detail {

// topic "[" xid "]"
std::string RunLabel(const std::string& topic);
// The current token; else the first stored one, which becomes current; else none.
std::shared_ptr<const models::OauthAccessToken> TokenFallback();
// How long the finished rows of a periodic kind are kept. Each run leaves
// one (some 1,440 a day at a one-minute interval).
inline constexpr std::chrono::hours kFinishedPeriodicRowsKept{24};
// Publishes the next row of a periodic kind at the start of its run, unless
// an identical row is already waiting: the chain goes on however this run
// ends, and also when another pass of the kind runs at the same time (its
// row waits for no tick). Then removes the kind's rows that finished longer
// than kFinishedPeriodicRowsKept ago.
void PublishSuccessor(const tasker::MsgQ& next, std::chrono::seconds timeout);
// Held from the test for an identical row to the publish that follows it, so
// two callers at once cannot both find none and both queue the job.
std::mutex& PublishDecisionMutex();
// The bounded wait of job-run sends.
std::chrono::milliseconds JobSendWait();
template <typename T>
bool Send(models::RequestChannel<T>& channel, T request, const std::string& label) {
  return models::SendWithin(channel, std::move(request), JobSendWait(), label);
}
// The installed operations, unset members being "not built yet".
using tasks::Operations;
// "1.234ms"-style time since start.
std::string Since(std::chrono::steady_clock::time_point start);
// Prints "<topic> New() tasker.MsgQ" on standard output.
void TraceNew(const std::string& topic);
// A fresh record of the kind, after the trace line.
template <typename Kind>
std::unique_ptr<tasker::MsgQ> NewTraced(const Kind& kind) {
  TraceNew(kind.Topic());
  return std::make_unique<Kind>();
}

}  // namespace tasks::detail
