#pragma once
// The mail servers the account tests log in to, started once per binary:
// Dovecot (IMAPS, and IMAP offering STARTTLS) and aiosmtpd, both knowing
// SmtpServer::kUser with SmtpServer::kPassword, trusted by the mail layers.
#include "support/dovecot/dovecot.h"
#include "support/smtp/smtp_server.h"

namespace accounts_test {

// Dovecot's processes run as other users and must pass through this binary's
// temporary root (where TMPDIR points) to reach their folder; the secret
// store closes the root again whenever it writes its key file there.
void OpenRootForDovecot();

dovecot_test::Dovecot& Imap();

// Both test CAs in one file, the mail side's extra trust.
void TrustBothServers();

}  // namespace accounts_test
