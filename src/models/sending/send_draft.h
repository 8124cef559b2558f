#pragma once
// The direct sender's draft: the prepared message appended with "\Draft" to
// the account's Drafts folder over an IMAP connection of its own (implicit
// TLS with the certificate checked, every step bounded), which is logged
// out on every way back.
#include <cstdint>

#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/outbox/requests.h"
#include "models/sending/preparation.h"
#include "smtp/message.h"

namespace models {

// For the signed-in user `ktlUserId` (whose replaced draft goes). The kind
// is always empty; the error tells what failed ("Draft folder not found",
// the connection, the login, the APPEND).
SendOutcome SendDraft(const EmailAccount& account, const EmailSettings& settings, smtp::Message& message,
                      const SendEmailRequest& request, int64_t ktlUserId);

}  // namespace models
