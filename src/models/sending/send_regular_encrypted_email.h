#pragma once
// The OpenPGP sender: the whole message (text, HTML and attachments as one
// MIME entity) encrypted as PGP/MIME to the sender's own key and to every
// recipient's key, signed when the request asks; a draft is encrypted to the
// sender's key alone. Delivered later by the upload job.
#include <cstdint>

#include "models/accounts/email_account.h"
#include "models/outbox/requests.h"
#include "models/sending/preparation.h"

namespace models {

// For the signed-in user `ktlUserId`; (kind, error) as the other senders.
// The keys are taken in the order of the recipients (To, Cc, Bcc as the
// request lists them), the sender's first; a recipient without a key in
// RecipientsWithPublicKey makes the encryption fail (kind "netpgp").
SendOutcome SendRegularEncryptedEmail(const EmailAccount& account, const SendEmailRequest& request, int64_t ktlUserId);

// The key list (JSON array of the Base64 of each armored key) the message is
// encrypted to: `ownPublicKey` first, then, for a message that is encrypted
// and not a draft, each recipient's key in order, duplicates kept.
std::string RegularEncryptionKeyList(const SendEmailRequest& request, const std::string& ownPublicKey);

}  // namespace models
