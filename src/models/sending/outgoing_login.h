#pragma once
// The outgoing login of an account, shared by the send request and the
// background delivery: the credentials, the login check and what a refused
// login does to the account.
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "sasl/sasl.h"

namespace models {

struct Login {
  std::unique_ptr<sasl::Client> mechanism;  // XOAUTH2 for OAuth accounts, else none
  std::string password;                     // never logged
};

// Sets IsAuthenticated alone, so that a settings form saved meanwhile keeps
// its changes.
void MarkAuthenticated(EmailSettings settings, int64_t value, const std::string& tag);

// A refused OAuth login: one renewal of the provider token. On success the
// renewed tokens are stored, the settings marked authenticated again and the
// new mechanism returned; the login is not tried a second time.
ktl::Result<std::unique_ptr<sasl::Client>> RenewOauthLogin(const EmailSettings& settings, const EmailAccount& account,
                                                           const std::string& tag);

// Where a login check stopped.
enum class LoginStage {
  Ok,          // logged in (or renewed after an OAuth refusal)
  Password,    // the stored password could not be opened
  Connection,  // no answer, TLS or time-out: the account is left as it was
  Refused,     // the server refused the credentials: the account is marked unauthenticated
  Renewal,     // an OAuth refusal whose token renewal failed (EMAIL_AUTHENTICATION_FAILED published)
};

struct CheckedLogin {
  Login login;
  std::string address;  // "host:port" of the outgoing server
  LoginStage stage = LoginStage::Ok;
  ktl::Error err;
};

// The credentials of the account's owner, the login check, and on a refusal
// the account's mark and, for OAuth, one token renewal. Logs each failure.
CheckedLogin CheckOutgoingLogin(const EmailSettings& settings, const EmailAccount& account, const std::string& tag);

void PublishOauthAuthenticationFailed(const EmailAccount& account);

}  // namespace models
