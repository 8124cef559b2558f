/*
 * Answers the send request of a signed-in user. An encrypted message is handed to
 * DoSendEncryptedEmail at once; any other is built here into a SendEmailRequest and passed to
 * models::SendEmail. A check that fails answers the request and returns, so nothing is sent after
 * a refusal. SendAnswer turns the outcome into status and body, and also serves the encrypted
 * handlers. Remembering the passphrase and checking mail are queued only after an outcome without
 * an error.
 */
#include "controllers/send_controller.h"

#include <cctype>
#include <string>

#include "base/logs.h"
#include "controllers/send_encrypted.h"
#include "controllers/send_steps.h"
#include "framework/http_context.h"
#include "framework/json_output.h"
#include "models/accounts/email_account.h"
#include "models/accounts/ktl_user.h"
#include "models/outbox/requests.h"
#include "models/sending/send_email.h"
#include "models/store/ktl_email.h"
#include "rest_api_auth/rest_api_auth.h"

namespace controllers {

namespace {

using send_steps::ParseInt;
using send_steps::Refuse;

std::string Lower(std::string text) {
  // tolower is undefined for negative values, so a char above 127 must go through unsigned char
  // first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::pair<int, nlohmann::json> SendAnswer(const models::SendOutcome& outcome) {
  if (!outcome.err) return {201, "success"};
  const std::string text = outcome.err.message();
  const std::string lower = Lower(text);
  // rfind with position 0 matches only at the start: "Bad passphrase: x" passes once lowered, "got
  // bad passphrase" does not. The error's kind also counts, but only with the outcome kind
  // "netpgp".
  if (outcome.kind == "netpgp" &&
      (lower.rfind("bad passphrase", 0) == 0 || outcome.err.Is(ktl::ErrorKind::BadPassphrase))) {
    return {401, {{"error", outcome.kind}, {"error_description", text}, {"bad_passphrase", true}}};
  }
  // Gives the same body shape as CheckPrivateKey, so a client sees one answer whether the missing
  // key is noticed before or during the send.
  if (outcome.kind == "netpgp" && lower.rfind("no active private key exist", 0) == 0) {
    return {401, {{"error", outcome.kind}, {"error_description", text}, {"no_privateKey", true}}};
  }
  return {401, framework::ValidationError{outcome.kind, text}};
}

void SendController::Send(framework::Context& ctx) {
  // The form is decoded as it arrives: a large message text is held once.
  ctx.ReadFormAsItComes();
  const int64_t isEncrypted = ParseInt(ctx.Input("is_encrypted"));
  const int64_t isSigned = ParseInt(ctx.Input("is_signed"));
  const int64_t isDraft = ParseInt(ctx.Input("is_draft"));
  if (isEncrypted == 1) return DoSendEncryptedEmail(ctx);
  const int64_t userId = rest_api_auth::RequestUser(ctx)->KtlUserId();
  auto account = send_steps::SendingAccount(userId, ctx.Input("email_account_id"));
  if (!account) return ctx.SetStatus(403);
  auto user = models::GetKtlUserByKtlId(userId);
  if (!user.ok()) return ctx.SetStatus(403);

  models::SendEmailRequest request;
  request.To = ctx.Input("to");
  request.Cc = ctx.Input("cc");
  request.Bcc = ctx.Input("bcc");
  // A draft may be saved without recipients; for a real send one filled field of the three is
  // enough.
  if (isDraft == 0 && request.To.empty() && request.Cc.empty() && request.Bcc.empty())
    return Refuse(ctx, "validation_error", "Recipient list is empty.");
  request.Subject = ctx.Input("subject");
  request.Content = send_steps::NormalizeContent(ctx.Input("content"));
  request.IsEncrypted = static_cast<int>(isEncrypted);
  request.IsSigned = static_cast<int>(isSigned);
  request.Attachments = ctx.Input("attachments");
  request.SignatureAttachments = ctx.Input("signature_attachments");
  request.IsDraft = isDraft != 0;
  request.DraftEmailIdentifier = ctx.Input("draft_email_id");

  const std::string parent = ctx.Input("message_parent_id");
  if (!parent.empty()) {
    auto replied = send_steps::OwnEmail(parent, userId);
    if (!replied) return Refuse(ctx, "validation_error", "Invalid reply to message.");
    request.ReplyToMessageId = replied->MessageId;
  }
  // An explicit parent wins. Without one, or when the parent has no message id, a resumed draft
  // keeps the thread it was started in. A draft that is not found is not refused here; the reply
  // id just stays empty.
  if (request.ReplyToMessageId.empty() && !request.DraftEmailIdentifier.empty()) {
    if (auto draft = send_steps::OwnEmail(request.DraftEmailIdentifier, userId))
      request.ReplyToMessageId = draft->InReplyToMessageId;
  }
  base::logs::Info("sendEmailRequest.ReplyToMessageId..", request.ReplyToMessageId);

  // Runs before the passphrase is resolved, so a user without a key is told about the key and not
  // asked for a passphrase.
  if (isSigned == 1 && !send_steps::CheckPrivateKey(ctx, userId)) return;
  // The passphrase: the request's, else the session's, else the remembered one.
  const std::string given = ctx.Input("passphrase");
  auto passphrase = send_steps::ResolvePassphrase(ctx, userId, isSigned == 1);
  if (!passphrase) return;
  request.Passphrase = *passphrase;

  const models::SendOutcome outcome = models::SendEmail(*account, request, userId);
  auto [status, body] = SendAnswer(outcome);
  ctx.WriteJson(status, body);
  if (!outcome.err) {
    // Only a passphrase that has just opened the key is kept.
    if (isSigned == 1 && !given.empty()) send_steps::RememberPassphrase(userId, given, ctx.SessionStart());
    send_steps::ScheduleMailCheck(userId);
  }
}

}  // namespace controllers
