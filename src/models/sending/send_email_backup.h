#pragma once
// The direct sender: prepares the message as the queued senders do, but
// delivers it in the same call over the account's SMTP server, files the
// Sent copy over IMAP (unless the provider does so itself), remembers the
// recipients' addresses and reloads the Sent folder a little later. A draft
// is appended to the Drafts folder instead (SendDraft). Nothing goes
// through the local outbox.
#include <cstdint>

#include "models/accounts/email_account.h"
#include "models/outbox/requests.h"
#include "models/sending/preparation.h"

namespace models {

// For the signed-in user `ktlUserId`; answers (kind, error) as the queued
// senders do, "mail" for a failed delivery. The user's uploads it carried
// are removed once the message was delivered (or the draft appended); a
// failed send keeps them for the retry.
SendOutcome SendEmailBackup(const EmailAccount& account, const SendEmailRequest& request, int64_t ktlUserId);

}  // namespace models
