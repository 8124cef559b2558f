#pragma once
// The work a sign-in starts after it answered: the first fetches of mail,
// contacts and keys, the version notice, the installation's registration and
// the passphrase recall. Each step waits on the process-wide delay runner in
// the sign-in group, holding the user's service id (never the request), so a
// sign-out, an account deletion or the shut-down drops the steps still
// waiting; a step that comes due when that user is no longer the signed-in
// one does nothing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/error.h"

namespace models {

// The delay runner's group of the sign-in's steps.
inline constexpr const char* kSignInWorkGroup = "sign-in";

// The operations of other packages the steps call.
struct SignInSteps {
  // Starts the IDLE listeners of the user's accounts.
  std::function<ktl::Error(int64_t ktlUserId)> StartImapIdle;
  // Refreshes the mirror of the popular mail providers.
  std::function<ktl::Error()> SyncPopularEmailProviders;
  // Puts the recalled passphrase into the sign-in's web session (held by the
  // step: the request has ended by then); unset when the user's settings say
  // "never" or there is no settings row.
  std::function<void(const std::string& passphrase)> SavePassphrase;
};

// Queues the eight steps for the user, in the order and with the waits the
// sign-in has always used (5 s mail, 5 s support contact, 20 s contacts,
// 15 s version notice and providers, registration and passphrase at once,
// 20 s key user ids, 20 s private-key check).
void QueueSignInWork(int64_t ktlUserId, SignInSteps steps);

// Drops the sign-in's steps that have not started; answers their number.
std::size_t DropSignInWork();

// Whether `ktlUserId` is the signed-in user now (the steps' guard).
bool SignedInAs(int64_t ktlUserId);

}  // namespace models
