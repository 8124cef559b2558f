#pragma once
// The senders of mail the Kestrelle service holds: a new message, held by the
// service alone ("encrypted_plus", "passwordless") or locked by a message
// password ("symmetric"), and a reply to such a message. Each writes an outbox
// record that the service delivery job posts later.
#include <cstdint>

#include "models/accounts/email_account.h"
#include "models/outbox/requests.h"
#include "models/sending/preparation.h"

namespace models {

// For the signed-in user `ktlUserId`; (kind, error) as the other senders.
SendOutcome SendKtlEncryptedEmail(const EmailAccount& account, const SendKtlEncryptedEmailRequest& request,
                                  int64_t ktlUserId);
SendOutcome SendKtlEncryptedEmailReply(const EmailAccount& account, const SendKtlEncryptedEmailReplyRequest& request,
                                       int64_t ktlUserId);
SendOutcome SendKtlSymmetricEncryptedEmail(const EmailAccount& account, const SendKtlEncryptedEmailRequest& request,
                                           int64_t ktlUserId);
SendOutcome SendKtlSymmetricEncryptedEmailReply(const EmailAccount& account,
                                                const SendKtlEncryptedEmailReplyRequest& request, int64_t ktlUserId);

}  // namespace models
