#pragma once
// The plain sender: the message as written, with a detached signature
// ("signature.asc", made in memory over the text part as sent) when the
// request asks for one; delivered later by the upload job.
#include <cstdint>
#include <string>

#include "models/accounts/email_account.h"
#include "models/outbox/requests.h"
#include "models/sending/preparation.h"

namespace models {

// For the signed-in user `ktlUserId`. A wrong passphrase answers kind
// "netpgp" with an error of kind BadPassphrase.
SendOutcome SendEmail(const EmailAccount& account, const SendEmailRequest& request, int64_t ktlUserId);

// The detached signature over the text part as it goes out, made with the
// armored private key and attached as "signature.asc"; kind "netpgp" when
// signing fails.
SendOutcome AttachTextSignature(smtp::Message& message, const std::string& privateKey, const std::string& passphrase,
                                const std::string& heldFor);

}  // namespace models
