#pragma once
// The encrypted road of POST /api/emails/send ("is_encrypted" 1): the
// sending account and the message answered, a service send that the service
// already accepted (re-queued, not sent again), then the form the
// recipients' keys call for: OpenPGP to everyone, a new message the service
// holds, or a reply to one.
#include <cstdint>
#include <string>

#include "models/accounts/email_account.h"
#include "models/outbox/requests.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_meta.h"

namespace framework {
class Context;
}

namespace controllers {

// Answers the request, for the user its token names.
void DoSendEncryptedEmail(framework::Context& ctx);

// The handlers it dispatches to; each answers the request.
void SendRegularEncryptedEmail(framework::Context& ctx, int64_t userId, const models::EmailAccount& account,
                               const models::RecipientKeyMap& keys, const std::string& replyToMessageId);
void SendKTLEncryptedEmail(framework::Context& ctx, int64_t userId, const models::EmailAccount& account,
                           const models::RecipientKeyMap& keys, const std::string& replyToMessageId);
void SendKTLEncryptedEmailReply(framework::Context& ctx, int64_t userId, const models::EmailAccount& account,
                                const models::RecipientKeyMap& keys, const std::string& replyToMessageId,
                                bool symmetric);
// An outbox record of the user in the "ktlapi" state goes back to its
// delivery as it was saved; the form's values play no part.
void SendLockedKTLApiEncryptedEmail(framework::Context& ctx, const models::KtlEmail& email,
                                    const models::KtlEmailMeta& meta);

}  // namespace controllers
