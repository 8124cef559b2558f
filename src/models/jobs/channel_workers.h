#pragma once
// One long-lived worker per request channel. A worker takes one request at
// a time: it writes its receipt lines, runs its operation when the request
// passes its guard (an id above 0), then pauses before it takes the next.
// Whatever an operation answers or throws is logged at most; the worker goes
// on with the next request.
#include <chrono>

namespace models {

// Starts the ten workers, each on a thread of its own, in this order: e-mail
// fetch, contacts, private-key check, e-mail sync, encrypted e-mail,
// notifications, single contact, pending notifications, pending notification
// process, pending header download. Does nothing while they run.
void InitializeEmailAndContactPolling();

// Shut-down and tests: closes the channels, lets each worker end after the
// request it is handling (requests still queued are dropped, as at exit) and
// joins the workers in start order. Later senders find a fresh set of
// channels, and Initialize starts the workers again.
void StopEmailAndContactPolling();

// The pause after each request (1 s); tests shorten it.
void SetWorkerPause(std::chrono::milliseconds pause);

}  // namespace models
