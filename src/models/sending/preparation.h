#pragma once
// The shared first half of every send request: the login check, the message
// built from the request, the sender's own step (signing, encryption), the
// outbox record and its delivery job, the replaced draft and the uploads.
//
// Ownership: the request names attachment rows, a draft to replace and a
// message to answer by id alone; only rows of the sending user count (their
// uploads, attachments of mail in their own accounts, their signatures, their
// drafts and outbox records). Another user's id is treated as missing.
//
// Uploads are removed only after the outbox record is saved: a send that
// fails before keeps them for the retry.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/outbox/requests.h"
#include "models/accounts/signature_attachment.h"
#include "models/sending/outgoing_login.h"
#include "models/store/compose_uploads.h"
#include "models/store/email_attachment.h"
#include "models/store/ktl_email.h"
#include "smtp/message.h"

namespace models {

// A sender's answer: the kind ("netpgp", "db", "smtp", "mail",
// "max_upload_limit", or "" for success and for a few unkinded failures)
// beside the error.
struct SendOutcome {
  std::string kind;
  ktl::Error err;
};

struct SendPlan {
  std::string outboxType = "regular";
  bool needPublicKey = false;   // "No active public key exist" without one
  bool needPrivateKey = false;  // "No active private key exist" without one
  // The sender's step on the built message, before its Message-ID is made.
  std::function<SendOutcome(smtp::Message& message, const KtlUser& user, const EmailSettings& settings)> shape;
  // EMAIL_ENCRYPTED after the record is saved (the encrypted senders).
  bool publishEncrypted = false;
  // The delivery job of the saved record; the upload job when unset.
  std::function<ktl::Error(int64_t emailId)> queue;
  // The private key is checked before the public one (their order decides
  // which text a user without either gets).
  bool privateKeyFirst = false;
  // Signature attachments named by the request are added (the direct
  // sender adds none).
  bool signatureAttachments = true;
};

// What the first half of a send built: the message up to its Message-ID,
// with what sending it needs.
struct PreparedMessage {
  EmailSettings settings;  // read again after an OAuth renewal: the new token
  KtlUser user;
  Login login;             // after a renewal, a client with the new token
  std::string address;     // "host:port" of the outgoing server
  std::vector<std::string> uploads;  // the request's attachment list, split
  smtp::Message message;
};

// The steps before the outbox: settings, user, login check, recipients and
// their validation, key checks, the message with the user's attachments,
// the plan's own step and the Message-ID.
SendOutcome PrepareMessage(const EmailAccount& account, const SendEmailRequest& request, int64_t ktlUserId,
                           const SendPlan& plan, PreparedMessage& out);

// After a send: the listed uploads of the user not bound to a message are
// removed, file and row.
void RemoveSentUploads(const std::vector<std::string>& pieces, int64_t ktlUserId);

// The draft a send replaces, removed through its own account when it is a
// draft or outbox record of the user; anything else is left and logged.
void RemoveReplacedDraft(const std::string& tag, const std::string& identifier, int64_t ktlUserId);

// Runs the whole preparation for the signed-in user `ktlUserId` and answers
// (kind, error); the saved record in `saved` on success.
SendOutcome PrepareAndSaveEmail(const EmailAccount& account, const SendEmailRequest& request, int64_t ktlUserId,
                                const SendPlan& plan, KtlEmail* saved = nullptr);

// The size rule: a message text above the configured limit (in MiB; equal
// passes) fails with "Max file size exceeded.", kind "max_upload_limit".
SendOutcome CheckMessageSize(std::string_view text, const std::string& context);
// The same for a message whose length was counted rather than rendered.
SendOutcome CheckMessageSize(size_t bytes, const std::string& context);

// The recipient lists of a request: every address of To, Cc and Bcc in order
// (commas at the ends dropped, empty entries between commas kept).
std::vector<std::string> AllRecipients(const SendEmailRequest& request);

// "attachment/download/<id>" (the id followed by a non-digit or the end, the
// path not part of a longer one) replaced by "cid:<contentId>" throughout.
std::string RewriteDownloadUrls(const std::string& body, std::string_view path, int64_t id,
                                const std::string& contentId);

// The pieces shared with the service senders.

// More attachment ids than a compose form can hold are refused, not cut.
inline constexpr size_t kMaxListedAttachments = kMaxCleanedAttachments;

// A comma-separated list split at every comma, pieces as they came.
std::vector<std::string> SplitList(const std::string& text);
// A piece read whole as a decimal id; anything else is 0 (no row).
int64_t IdOf(const std::string& piece);
// Whether the account row belongs to the user.
bool OwnsAccount(int64_t accountId, int64_t ktlUserId);
// A compose attachment the user may send: their own upload, or a part of
// mail in one of their accounts (forwarding).
bool OwnsAttachment(const EmailAttachment& row, int64_t ktlUserId);
ktl::Result<SignatureAttachment> OwnedSignatureAttachment(int64_t id, int64_t ktlUserId);
// The listed uploads of the user that are not bound to a message.
std::string OwnUploads(const std::vector<std::string>& pieces, int64_t ktlUserId);

}  // namespace models
