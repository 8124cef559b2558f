#pragma once
// Crash reporting: a handler that fails is logged with the request path, the
// failure and the call stack, and the same facts go as one message event to a
// service speaking the Sentry protocol. Delivery runs on a background thread;
// an empty DSN switches reporting off (failures are still logged).
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace framework {

class Context;

// Parsed "<scheme>://<public key>@<host>[:port][/path]/<project>".
struct SentryDsn {
  std::string Scheme, PublicKey, Host, PathPrefix, ProjectId;
  int Port = 0;
  std::string StoreUrl() const;  // where events are posted
};
ktl::Result<SentryDsn> ParseSentryDsn(const std::string& dsn);

// Sets up the process-wide client (initSentry). An empty DSN leaves
// reporting off and is not an error; a malformed one is. Logs
// "Initialized Sentry." on success.
ktl::Error InitSentry(const std::string& dsn);
// Sets a tag every later event carries (start-up sets "app_version").
void SetCrashReportTag(const std::string& key, const std::string& value);
// Start-up's scope: "app_version" = the configured version.
void ConfigureSentryScope();
// Queues a message event; answers its id, or "" when reporting is off or
// the queue is full.
std::string CaptureCrashMessage(const std::string& message);
// Waits until queued events are delivered or given up, at most `limit`.
void FlushCrashReports(std::chrono::milliseconds limit);
// Stops the delivery thread and drops pending events (tests, shut-down).
void StopSentry();

// The call stack of the failure being handled: the frames of the throw when
// the exception was raised in this program while crash reporting was on,
// else those of the caller. One
// "file:line" (or "module+0xoffset" when no line is known) per frame.
std::vector<std::string> CurrentFailureStack(const void* exception_object);
// Whether frames are resolved to "file:line" (by running addr2line over the
// module, which takes a good part of a second on a large binary). On by
// default; tests that do not look at lines switch it off.
void SetStackSymbolizer(bool on);

// What the server does when a handler failed: logs, reports, and leaves the
// answer to the caller. `failure` is the failure's text.
void RecoverPanic(Context& ctx, const std::string& failure, const std::vector<std::string>& stack);

// The message text sent for a failure.
std::string BuildCrashMessage(const std::string& path, const std::string& failure,
                              const std::vector<std::string>& stack);

}  // namespace framework
