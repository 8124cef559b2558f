#pragma once
// IDLE listeners: for each enabled, verified account of the signed-in user a
// listener keeps IDLE running on the account's inbox, on a connection of the
// account's pool, and turns what the server reports into the message run
// (new mail), the flag update of one message, or the reconciliation of the
// folder (expunges, flag changes without a UID).
//
// A registry of stop signals keyed "<account id>_<full name>" holds a key
// from before any network work until its listener ends or a stop removes it;
// a signal is raised only by whoever removes its key, once. A listener is one
// loop: when IDLE ends for another reason than a stop (network, server,
// refused SELECT or login) it tries again after a back-off (2 s doubling to
// 5 min, back to 2 s after a listener that lived over a minute) while a user
// is signed in and its key is registered. Stopping one account restarts its
// listeners with the current settings; stopping all (sign-out) ends them.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "imap/client.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/mail/folder.h"

namespace models {

struct ImapIdleSettings {
  std::chrono::milliseconds Renewal = std::chrono::seconds(1500);  // DONE and IDLE again
  std::chrono::milliseconds FirstBackoff = std::chrono::seconds(2);
  std::chrono::milliseconds MaxBackoff = std::chrono::minutes(5);
  std::chrono::milliseconds HealthyAfter = std::chrono::minutes(1);  // resets the back-off
};
ImapIdleSettings GetImapIdleSettings();
void SetImapIdleSettings(const ImapIdleSettings& settings);

// Starts one listener thread per enabled account of the user whose incoming
// server is verified; at most one EMAIL_AUTHENTICATION_FAILED (the first
// unverified account, primary first). Returns at once.
ktl::Error StartImapIdle(int64_t ktlUserId);
// The listeners of the account's folders, one after the other, on the
// calling thread.
void StartImapIdleForAccount(const EmailAccount& account, const EmailSettings& settings,
                             const std::vector<EmailFolder>& folders);
// One listener on the calling thread until it ends (see above).
void StartImapIdleFolder(const EmailAccount& account, const EmailSettings& settings, const EmailFolder& folder);
// The account's listeners again, on the calling thread, when a user is
// signed in and the account is enabled and verified.
void RestartImapIdle(int64_t emailAccountId);

// Stops (raises and removes) every listener: sign-out. None restarts.
void DeleteAllEmailAccountImapIdleConnection();
// Stops the account's listeners (keys "<id>_..."); they start again with
// the current settings while a user is signed in.
void DeleteEmailAccountImapIdleConnectionForAllFolder(int64_t emailAccountId);
// The registered keys, sorted.
std::vector<std::string> ImapIdleKeys();

// Installs the listener as the folder pass's StartImapIdleFolder and
// RestartImapIdle (each on a thread of its own: they run until stopped).
void InstallImapIdle();

// Tests: waits until no listener thread runs; false when `wait` passed first.
bool WaitForImapIdleListeners(std::chrono::milliseconds wait);

// What a listener does with one server update.
enum class IdleAction { SyncFolder, UpdateFlags, Reconcile, Log, Ignore };
IdleAction IdleActionFor(const imap::IdleUpdate& update);

}  // namespace models
