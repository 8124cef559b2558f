#pragma once
// Filling an account's server settings by itself: from the provider catalogue
// for an account signed in through OAuth, by trying the catalogue's candidate
// servers with the user's password otherwise; then registering the server
// pair with the service. Also the check of both logins of a settings row.
//
// Password probing dials only candidates whose label demands TLS before the
// password with a verified certificate (VerifiedTlsLabel): the password must
// never go in clear, or to a host nobody checked, by a choice the user did not
// make. Such servers can still be entered by hand.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "lib/oauth2utils/oauth2utils.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/service_tokens.h"

namespace models {

// The two login checks (port, host, label, user name, password in plain text).
using LoginCheck = std::function<ktl::Error(int port, const std::string& host, const std::string& label,
                                            const std::string& username, const std::string& password)>;

struct AutoConfigSettings {
  // Canonical consumer domains looked up for the OAuth providers.
  std::string YahooDomain = "yahoo.com";
  std::string GmailDomain = "gmail.com";
  std::string HotmailDomain = "hotmail.com";
  // One probe as a whole, on top of the connection layers' own limits; a
  // probe that runs out is a failed candidate.
  std::chrono::milliseconds ProbeLimit{30000};
  // Empty: ValidateImapServer and smtputils::ValidateSMTPServer.
  LoginCheck CheckImap;
  LoginCheck CheckSmtp;
};
AutoConfigSettings GetAutoConfigSettings();
void SetAutoConfigSettings(AutoConfigSettings settings);

// Registers the row's incoming and outgoing servers with the service (create
// while the row holds no service id for the direction, else update) and
// stores the ids the service assigns: the two id columns alone, and only when
// one is new. A renewed service pair is stored after every call.
void SetEmailSettingsIncomingOutgoingId(ServiceUser& as, int64_t settingsId, const std::string& address);

// The OAuth variant: tokens sealed into the row, the catalogue's servers of
// the provider's canonical domain (AOL: the user name's domain), saved and
// registered. Answers the row id.
ktl::Result<int64_t> AutoConfigureOauthEmailSettings(ServiceUser& as, const std::string& provider,
                                                     const oauth2utils::Token& token, const std::string& username,
                                                     const EmailAccount& account);

// The password variant: the row is rebuilt from the first IMAP and the first
// SMTP candidate that accept the password; saved (unauthenticated, with the
// deployment's manual-setup message as the error, when either search finds
// none) and registered. Answers the row id.
ktl::Result<int64_t> AutoConfigureNonOauthEmailSettings(ServiceUser& as, const EmailAccount& account,
                                                        const std::string& password);

// Checks both logins of the in-memory record for the user `ktlUserId` (whose
// key opens the stored passwords). Ports 0 are tried as 993 and 587, in
// memory only; nothing is stored.
ktl::Error AuthenticateIncomingOutgoingServer(const EmailSettings& settings, int64_t ktlUserId);

}  // namespace models
