#include "controllers/send_controller.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>

#include "base/logs.h"
#include "controllers/passphrase_session.h"
#include "framework/delay_runner.h"
#include "framework/http_context.h"
#include "framework/json_output.h"
#include "framework/session.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/email_account.h"
#include "models/accounts/ktl_user.h"
#include "models/jobs/channels.h"
#include "models/keys/pgp_key.h"
#include "models/outbox/requests.h"
#include "models/reading/message_text.h"
#include "models/sending/send_email.h"
#include "models/store/ktl_email.h"
#include "rest_api_auth/rest_api_auth.h"

namespace controllers {

namespace {

int64_t ParseInt(const std::string& text) {
  int64_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return 0;
  return value;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void Refuse(framework::Context& ctx, const std::string& error, const std::string& description) {
  ctx.WriteJson(401, framework::ValidationError{error, description});
}

// The sending account: the primary one (enabled or not) when none is named,
// else the named account among the user's enabled ones.
std::optional<models::EmailAccount> SendingAccount(int64_t userId, const std::string& given) {
  if (given.empty()) {
    auto primary = models::GetPrimaryEmailAccount(userId);
    if (primary.ok() && primary.value.EmailAccountKtlUserId == userId) return primary.value;
  }
  auto rows = models::GetAllEmailAccount(
      {{"EmailAccountKtlUserId", std::to_string(userId)}, {"EmailAccountEnabled", "1"}, {"Id", given}}, {}, {}, {}, 0,
      1);
  if (!rows.ok() || rows.value.rows.size() != 1) return std::nullopt;
  return rows.value.rows.front();
}

// A message of the user's own accounts, by its interface id.
std::optional<models::KtlEmail> OwnEmail(const std::string& identifier, int64_t userId) {
  auto row = models::GetKtlEmailByIdentifier(identifier);
  if (!row.ok()) return std::nullopt;
  auto account = models::GetEmailAccountById(row.value.EmailAccountId);
  if (!account.ok() || account.value.EmailAccountKtlUserId != userId) return std::nullopt;
  return row.value;
}

// Remembers a passphrase that has just unlocked the user's key: in the
// settings (as they allow) and in the request's web session, in the
// background; the task holds the user id and the session, not the request.
void RememberPassphrase(int64_t userId, const std::string& passphrase, std::shared_ptr<framework::Session> session) {
  const bool queued = framework::DefaultDelayRunner().After(
      std::chrono::milliseconds(0),
      [userId, passphrase, session] {
        auto settings = models::GetAccountSettingsByKtlUserId(userId);
        if (!settings.ok()) return;
        settings.value.SetPassphraseValue(passphrase);
        if (settings.value.RememberPassphraseDuration != "never" && session)
          session->Set(PassphraseSessionKey(userId), passphrase);
      },
      "Send passphrase");
  if (!queued) base::logs::Warning("Send", "passphrase not remembered: the delay runner has stopped");
}

// The user's mail is checked 15 s after a send.
void ScheduleMailCheck(int64_t userId) {
  const bool queued = framework::DefaultDelayRunner().After(
      std::chrono::seconds(15),
      [userId] {
        models::EmailRequestEvent request;
        request.UserId = userId;
        (void)models::SendWithin(models::PublishEmailRequest(), request, std::chrono::minutes(1),  // logs a drop
                                 "Send mail check");
      },
      "Send mail check");
  if (!queued) base::logs::Warning("Send", "mail check not queued: the delay runner has stopped");
}

}  // namespace

std::pair<int, nlohmann::json> SendAnswer(const models::SendOutcome& outcome) {
  if (!outcome.err) return {201, "success"};
  const std::string text = outcome.err.message();
  const std::string lower = Lower(text);
  if (outcome.kind == "netpgp" &&
      (lower.rfind("bad passphrase", 0) == 0 || outcome.err.Is(ktl::ErrorKind::BadPassphrase))) {
    return {401, {{"error", outcome.kind}, {"error_description", text}, {"bad_passphrase", true}}};
  }
  if (outcome.kind == "netpgp" && lower.rfind("no active private key exist", 0) == 0) {
    return {401, {{"error", outcome.kind}, {"error_description", text}, {"no_privateKey", true}}};
  }
  return {401, framework::ValidationError{outcome.kind, text}};
}

void SendController::Send(framework::Context& ctx) {
  const int64_t isEncrypted = ParseInt(ctx.Input("is_encrypted"));
  const int64_t isSigned = ParseInt(ctx.Input("is_signed"));
  const int64_t isDraft = ParseInt(ctx.Input("is_draft"));
  if (isEncrypted == 1) {
    // The encrypted road is not part of this build: nothing is written.
    base::logs::Error("Send", "the encrypted send is not built yet");
    return ctx.SetStatus(501);
  }
  const int64_t userId = rest_api_auth::RequestUser(ctx)->KtlUserId();
  auto account = SendingAccount(userId, ctx.Input("email_account_id"));
  if (!account) return ctx.SetStatus(403);
  auto user = models::GetKtlUserByKtlId(userId);
  if (!user.ok()) return ctx.SetStatus(403);

  models::SendEmailRequest request;
  request.To = ctx.Input("to");
  request.Cc = ctx.Input("cc");
  request.Bcc = ctx.Input("bcc");
  if (isDraft == 0 && request.To.empty() && request.Cc.empty() && request.Bcc.empty())
    return Refuse(ctx, "validation_error", "Recipient list is empty.");
  request.Subject = ctx.Input("subject");
  request.Content = models::RemoveNewlinesFromString(ctx.Input("content"));
  request.IsEncrypted = static_cast<int>(isEncrypted);
  request.IsSigned = static_cast<int>(isSigned);
  request.Attachments = ctx.Input("attachments");
  request.SignatureAttachments = ctx.Input("signature_attachments");
  request.IsDraft = isDraft != 0;
  request.DraftEmailIdentifier = ctx.Input("draft_email_id");

  const std::string parent = ctx.Input("message_parent_id");
  if (!parent.empty()) {
    auto replied = OwnEmail(parent, userId);
    if (!replied) return Refuse(ctx, "validation_error", "Invalid reply to message.");
    request.ReplyToMessageId = replied->MessageId;
  }
  if (request.ReplyToMessageId.empty() && !request.DraftEmailIdentifier.empty()) {
    if (auto draft = OwnEmail(request.DraftEmailIdentifier, userId)) request.ReplyToMessageId = draft->InReplyToMessageId;
  }
  base::logs::Info("sendEmailRequest.ReplyToMessageId..", request.ReplyToMessageId);

  if (isSigned == 1) {
    auto keys = models::GetAllPgpKey(
        {{"PgpKeyKtlUserId", std::to_string(userId)}, {"KeyType", "private"}, {"IsActive", "1"}}, {}, {}, {}, 0, 1);
    if (!keys.ok() || keys.value.rows.empty()) {
      return ctx.WriteJson(401, {{"error", "netpgp"},
                                 {"error_description", "No active private key exist"},
                                 {"no_privateKey", true}});
    }
  }
  // The passphrase: the request's, else the session's, else the remembered one.
  const std::string given = ctx.Input("passphrase");
  std::string passphrase;
  if (isSigned == 1) {
    passphrase = given;
    if (passphrase.empty()) {
      if (auto cached = PassphraseFromSession(ctx, userId); cached && !cached->empty()) {
        base::logs::Info("Decrypt :: Reading passphrase from session");
        passphrase = *cached;
      } else if (auto settings = models::GetAccountSettingsByKtlUserId(userId); settings.ok()) {
        passphrase = settings.value.GetPassphraseValue();
      }
      if (passphrase.empty()) return Refuse(ctx, "netpgp", "Passphrase is required");
    }
  }
  request.Passphrase = passphrase;

  const models::SendOutcome outcome = models::SendEmail(*account, request, userId);
  auto [status, body] = SendAnswer(outcome);
  ctx.WriteJson(status, body);
  if (!outcome.err) {
    // Only a passphrase that has just opened the key is kept.
    if (isSigned == 1 && !given.empty()) RememberPassphrase(userId, given, ctx.SessionStart());
    ScheduleMailCheck(userId);
  }
}

}  // namespace controllers
