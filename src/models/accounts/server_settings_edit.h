#pragma once
// The manual server form of an address: the user types or corrects the IMAP
// and SMTP settings of one of their accounts. Missing ports come from the
// security label, the provider is named from the cached catalogue, the
// passwords are stored encrypted, both logins are tested, the row is saved
// (created when the account has none) and registered with the service.
//
// The logins go through the mail layers' own rules: a password goes only over
// TLS or in the clear to a loopback host, a plain label upgrades with
// STARTTLS whenever the server offers it (verified unless the label accepts
// all certificates), a STARTTLS label demands it.
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/service_tokens.h"

namespace models {

// The form as sent; trimming and port reading happen here.
struct ServerSettingsForm {
  std::string Personal;
  std::string IncomingUsername, IncomingPassword, IncomingServerType, IncomingServerHost, IncomingServerPort,
      IncomingSecurityType;
  std::string OutgoingUsername, OutgoingPassword, OutgoingServerType, OutgoingServerHost, OutgoingServerPort,
      OutgoingSecurityType;
};

// The text with the blanks (" " only) at both ends removed.
std::string TrimBlanks(const std::string& text);

// A port as typed (blanks around it allowed); a missing or unreadable one
// becomes the label's default: SSL labels 993/465, STARTTLS labels 143/587,
// anything else 143/25. Labels are compared exactly, letter case included.
int64_t CompleteServerPort(const std::string& port, const std::string& label, bool incoming);

// The catalogue's provider name of the first cached server whose host is
// exactly the incoming host, else (when it differs) the outgoing host; empty
// when neither names one.
std::string ProviderNameForHosts(const std::string& incomingHost, const std::string& outgoingHost);

struct ServerSettingsEdit {
  int Status = 0;
  nlohmann::json Body;  // null: no body
  bool Saved = false;          // the settings row was written
  bool Authenticated = false;  // both logins passed (only when saved)
  int64_t SettingsId = 0;
};

// Applies the form to the account `accountId` of `as` (the request's user).
// The caller queues the first fetch after an authenticated save; an
// unauthenticated save stops the account's IDLE listeners here.
ServerSettingsEdit EditServerSettings(ServiceUser& as, int64_t accountId, const ServerSettingsForm& form);

// Stops every IDLE listener of one account. The IMAP listeners install it;
// until then a call logs that it is not built and stops nothing.
using ImapIdleStopper = std::function<void(int64_t emailAccountId)>;
void SetImapIdleStopper(ImapIdleStopper stopper);
bool ImapIdleStopperInstalled();
void StopImapIdleForAccount(int64_t emailAccountId);

}  // namespace models
