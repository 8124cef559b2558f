/*
 * Carries an encrypted send from the form to one of the senders in models. DoSendEncryptedEmail
 * settles the account, the record to retry and the message replied to, then lets the recipients'
 * keys choose the form and calls the matching handler. The three form handlers share a path:
 * ReadRequest fills the request, Unlock checks the key and adds the passphrase, a sender runs, and
 * Answer writes the reply and queues what follows. A retry of an accepted service send skips that
 * path and works from the saved record.
 */
#include "controllers/send_encrypted.h"

#include <map>
#include <optional>

#include "base/logs.h"
#include "controllers/send_controller.h"
#include "controllers/send_steps.h"
#include "framework/controller_validation.h"
#include "framework/http_context.h"
#include "framework/json_output.h"
#include "models/accounts/ktl_user.h"
#include "models/outbox/local_draft.h"
#include "models/outbox/send_form.h"
#include "models/sending/send_regular_encrypted_email.h"
#include "models/sending/service_senders.h"
#include "rest_api_auth/rest_api_auth.h"

namespace controllers {

namespace {

using send_steps::ParseInt;
using send_steps::Refuse;

// Answers a sender's outcome; a passphrase the request carried is kept once
// it has opened the key (the send succeeded).
void Answer(framework::Context& ctx, int64_t userId, const models::SendOutcome& outcome, bool signedWithGiven,
            bool mailCheck) {
  auto [status, body] = SendAnswer(outcome);
  ctx.WriteJson(status, body);
  // The reply is already written at this point; a failed send ends here, so a wrong passphrase is
  // never remembered.
  if (outcome.err) return;
  if (signedWithGiven) send_steps::RememberPassphrase(userId, ctx.Input("passphrase"), ctx.SessionStart());
  if (mailCheck) send_steps::ScheduleMailCheck(userId);
}

// The form values every encrypted form reads, with the recipients' keys the
// rule found and the message answered. `IsSigned` comes from "is_signed".
template <class Request>
Request ReadRequest(framework::Context& ctx, const models::RecipientKeyMap& keys, const std::string& replyToMessageId) {
  // The three request types have these fields in common; each handler adds its own afterwards.
  Request request;
  request.To = ctx.Input("to");
  request.Cc = ctx.Input("cc");
  request.Bcc = ctx.Input("bcc");
  request.Subject = ctx.Input("subject");
  request.Content = send_steps::NormalizeContent(ctx.Input("content"));
  request.Attachments = ctx.Input("attachments");
  request.SignatureAttachments = ctx.Input("signature_attachments");
  request.DraftEmailIdentifier = ctx.Input("draft_email_id");
  // Absent or malformed text gives 0, and the code below treats only exactly 1 as signed.
  request.IsSigned = static_cast<int>(ParseInt(ctx.Input("is_signed")));
  request.RecipientsWithPublicKey = keys;
  request.ReplyToMessageId = replyToMessageId;
  return request;
}

// The private-key check (when `needKey`) and the passphrase resolution; the
// passphrase goes into the request. False when the request was answered.
template <class Request>
bool Unlock(framework::Context& ctx, int64_t userId, bool needKey, Request& request) {
  // The key check comes first, so a user with no key gets the no_privateKey answer instead of a
  // demand for a passphrase.
  if (needKey && !send_steps::CheckPrivateKey(ctx, userId)) return false;
  // Depends on IsSigned, not on needKey: an unsigned service message still needs a key, yet passes
  // here with an empty passphrase.
  auto passphrase = send_steps::ResolvePassphrase(ctx, userId, request.IsSigned == 1);
  if (!passphrase) return false;
  request.Passphrase = *passphrase;
  return true;
}

// Whether a passphrase the request carried signed the message (it is then
// remembered once the send succeeded).
bool SignedWithGiven(framework::Context& ctx, int isSigned) { return isSigned == 1 && !ctx.Input("passphrase").empty(); }

}  // namespace

void DoSendEncryptedEmail(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  const int64_t userId = as->KtlUserId();
  const std::string ktlMessageId = ctx.Input("ktl_message_id");
  const std::string draftEmailId = ctx.Input("draft_email_id");
  const int64_t isDraft = ParseInt(ctx.Input("is_draft"));

  auto account = send_steps::SendingAccount(userId, ctx.Input("email_account_id"));
  if (!account) return ctx.SetStatus(403);
  auto user = models::GetKtlUserByKtlId(userId);
  if (!user.ok()) return ctx.SetStatus(403);

  const std::map<std::string, std::string> recipients = {
      {"to", ctx.Input("to")}, {"cc", ctx.Input("cc")}, {"bcc", ctx.Input("bcc")}};

  // The held message answered, among the user's own mail.
  std::optional<models::KtlEmail> answered;
  // A held message that is not found, or belongs to someone else, is not refused; the form is then
  // chosen as if none were answered. A bad "message_parent_id" further down is refused.
  if (!ktlMessageId.empty()) answered = send_steps::OwnEmailByKtlMessageId(ktlMessageId, userId);

  // A service send the service has accepted: only its remaining delivery is
  // queued again. Another user's record counts as none.
  if (!draftEmailId.empty()) {
    // Only a local record can be waiting for its delivery. Any other draft, or one whose meta row
    // is missing or in another state, goes on as a normal send that carries the draft's id.
    if (auto draft = send_steps::OwnEmail(draftEmailId, userId); draft && draft->IsLocal) {
      auto meta = models::GetKtlEmailMetaByEmailId(draft->Id);
      // Must stay ahead of the form choice: the service already has this message, and going on
      // would start a second send of it. The account and user checks above still apply to a retry.
      if (meta.ok() && meta.value.Status == "upload" && meta.value.State == "ktlapi")
        return SendLockedKTLApiEncryptedEmail(ctx, *draft, meta.value);
    }
  }

  std::string replyTo;
  const std::string parent = ctx.Input("message_parent_id");
  if (!parent.empty()) {
    auto replied = send_steps::OwnEmail(parent, userId);
    if (!replied) return Refuse(ctx, "validation_error", "Invalid reply to message.");
    replyTo = replied->MessageId;
  }

  // The pointer refers into `answered`, which outlives the call; null means that no held message
  // is being answered.
  models::SendFormChoice choice =
      models::GetEncryptionTypeFromRecipients(user.value, *as, answered ? &*answered : nullptr, recipients);
  // A draft takes the regular form whatever the rule chose, because only that handler reads
  // "is_draft"; the service forms would send it. The recipients' keys found by the rule are kept.
  if (isDraft == 1) choice.Form = "regular_encryption";

  if (choice.Form == "regular_encryption")
    return SendRegularEncryptedEmail(ctx, userId, *account, choice.Recipients, replyTo);
  if (choice.Form == "encrypted_emails") return SendKTLEncryptedEmail(ctx, userId, *account, choice.Recipients, replyTo);
  if (choice.Form == "encrypted_replies")
    return SendKTLEncryptedEmailReply(ctx, userId, *account, choice.Recipients, replyTo, false);
  // Both reply forms share one handler; the last argument alone picks the symmetric sender.
  if (choice.Form == "symmetric_encrypted_replies")
    return SendKTLEncryptedEmailReply(ctx, userId, *account, choice.Recipients, replyTo, true);
  // The rule answers nothing else; should it ever, nothing is sent.
  base::logs::Error("DoSendEncryptedEmail", "unknown encryption form", choice.Form);
  ctx.SetStatus(500);
}

void SendRegularEncryptedEmail(framework::Context& ctx, int64_t userId, const models::EmailAccount& account,
                               const models::RecipientKeyMap& keys, const std::string& replyToMessageId) {
  base::logs::Info("SendRegularEncryptedEmail.Exec");
  auto request = ReadRequest<models::SendEmailRequest>(ctx, keys, replyToMessageId);
  request.IsEncrypted = 1;
  request.IsDraft = ParseInt(ctx.Input("is_draft")) == 1;
  // Here the key serves only for signing, so an unsigned message goes out even if the user has no
  // private key.
  if (!Unlock(ctx, userId, /*needKey=*/request.IsSigned == 1, request)) return;
  const models::SendOutcome outcome = models::SendRegularEncryptedEmail(account, request, userId);
  Answer(ctx, userId, outcome, SignedWithGiven(ctx, request.IsSigned), true);
}

void SendKTLEncryptedEmail(framework::Context& ctx, int64_t userId, const models::EmailAccount& account,
                           const models::RecipientKeyMap& keys, const std::string& replyToMessageId) {
  base::logs::Info("SendKTLEncryptedEmail.Exec");
  auto request = ReadRequest<models::SendKtlEncryptedEmailRequest>(ctx, keys, replyToMessageId);
  request.MessagePassphrase = ctx.Input("message_passphrase");
  request.ConfirmMessagePassphrase = ctx.Input("confirm_message_passphrase");
  request.PasswordHint = ctx.Input("password_hint");
  request.ExpirationTime = ctx.Input("expiration_time");
  request.MessageType = ctx.Input("message_type");

  // The form checks come before Unlock, so an incomplete form is answered without looking up the
  // key or the passphrase.
  if (request.To.empty() && request.Cc.empty() && request.Bcc.empty())
    return Refuse(ctx, "validation_error", "Recipient list is empty.");
  // A password-protected message is only as safe as its password: an empty
  // one is refused for "symmetric" as for "encrypted_plus".
  if ((request.MessageType == "encrypted_plus" || request.MessageType == "symmetric") &&
      request.MessagePassphrase.empty())
    return Refuse(ctx, "validation_error", "Secure message passphrase is required.");
  // Applies to every message type. A "passwordless" message with both fields left empty passes,
  // while one filled field is refused even there.
  if (request.MessagePassphrase != request.ConfirmMessagePassphrase)
    return Refuse(ctx, "validation_error", "passphrase did not match.");
  // The service's forms need the user's key whether or not the message is signed.
  if (!Unlock(ctx, userId, /*needKey=*/true, request)) return;

  models::SendOutcome outcome;
  // "passwordless" and "encrypted_plus" share a sender, which gets the type in the request. An
  // unknown type is noticed only here, after Unlock, so a missing key or passphrase is reported
  // before it.
  if (request.MessageType == "passwordless" || request.MessageType == "encrypted_plus") {
    outcome = models::SendKtlEncryptedEmail(account, request, userId);
  } else if (request.MessageType == "symmetric") {
    outcome = models::SendKtlSymmetricEncryptedEmail(account, request, userId);
  } else {
    return Refuse(ctx, "validation_error", "Invalid message type");
  }
  // The last argument is false: unlike the regular form, a service send queues no mail check.
  Answer(ctx, userId, outcome, SignedWithGiven(ctx, request.IsSigned), false);
}

void SendKTLEncryptedEmailReply(framework::Context& ctx, int64_t userId, const models::EmailAccount& account,
                                const models::RecipientKeyMap& keys, const std::string& replyToMessageId,
                                bool symmetric) {
  base::logs::Info("SendKTLEncryptedEmailReply.Exec");
  auto request = ReadRequest<models::SendKtlEncryptedEmailReplyRequest>(ctx, keys, replyToMessageId);
  request.KtlMessageId = ctx.Input("ktl_message_id");

  // Only "to" counts for a reply; addresses in cc or bcc alone do not satisfy the check. The 401
  // body is the one the validator returns.
  if (auto invalid = framework::IsValid({{"To", request.To, "Required"}})) return ctx.WriteJson(401, *invalid);
  if (!Unlock(ctx, userId, /*needKey=*/true, request)) return;

  const models::SendOutcome outcome = symmetric ? models::SendKtlSymmetricEncryptedEmailReply(account, request, userId)
                                                : models::SendKtlEncryptedEmailReply(account, request, userId);
  Answer(ctx, userId, outcome, SignedWithGiven(ctx, request.IsSigned), false);
}

void SendLockedKTLApiEncryptedEmail(framework::Context& ctx, const models::KtlEmail& email,
                                    const models::KtlEmailMeta& meta) {
  base::logs::Info("SendLockedKTLEncryptedEmail.Exec");
  ktl::Error err;
  // The type saved with the record decides whether the draft is retried as a new message or as a
  // reply.
  if (meta.EmailType == "ktl_api_encrypted") {
    err = models::RetryKtlApiEncryptedEmailFromLocalDraft(email, meta);
  } else if (meta.EmailType == "ktl_api_encrypted_reply") {
    err = models::RetryKtlApiEncryptedReplyEmailFromLocalDraft(email, meta);
  }
  // A failed retry is answered with the error "db" and not through SendAnswer, so it never carries
  // the passphrase or key flags.
  if (err) return Refuse(ctx, "db", err.message());
  ctx.WriteJson(201, "success");
}

}  // namespace controllers
