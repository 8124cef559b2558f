/*
 * Provides the checks and lookups that the send handlers run before a send, and the background
 * work they queue after it. Lookups return nothing on failure and leave the answer to the caller,
 * whereas CheckPrivateKey and ResolvePassphrase answer the request themselves, so a caller must
 * return at once when they fail. The background tasks go to the default delay runner with copies
 * of what they need, since the request may be over when they run.
 */
#include "controllers/send_steps.h"

#include <charconv>
#include <chrono>

#include "base/logs.h"
#include "controllers/passphrase_session.h"
#include "framework/delay_runner.h"
#include "framework/http_context.h"
#include "framework/json_output.h"
#include "framework/session.h"
#include "lib/html/indent.h"
#include "models/accounts/account_settings.h"
#include "models/jobs/channels.h"
#include "models/keys/pgp_key.h"
#include "models/reading/message_text.h"

namespace controllers::send_steps {

int64_t ParseInt(const std::string& text) {
  int64_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12" gives 12, but "12a" stops at the "a" and gives 0. Empty
  // text, a leading space or plus sign, and a number too large for 64 bits give 0 too; "-1" is
  // accepted.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return 0;
  return value;
}

void Refuse(framework::Context& ctx, const std::string& error, const std::string& description) {
  ctx.WriteJson(401, framework::ValidationError{error, description});
}

std::optional<models::EmailAccount> SendingAccount(int64_t userId, const std::string& given) {
  if (given.empty()) {
    auto primary = models::GetPrimaryEmailAccount(userId);
    if (primary.ok() && primary.value.EmailAccountKtlUserId == userId) return primary.value;
  }
  // The owner is part of the query, so naming another user's account finds no row, just like an
  // unknown id.
  auto rows = models::GetAllEmailAccount(
      {{"EmailAccountKtlUserId", std::to_string(userId)}, {"EmailAccountEnabled", "1"}, {"Id", given}}, {}, {}, {}, 0,
      1);
  if (!rows.ok() || rows.value.rows.size() != 1) return std::nullopt;
  return rows.value.rows.front();
}

namespace {

std::optional<models::KtlEmail> IfOwn(const ktl::Result<models::KtlEmail>& row, int64_t userId) {
  // A user id of zero or less owns nothing, even if an account row should hold the same number.
  if (!row.ok() || userId <= 0) return std::nullopt;
  auto account = models::GetEmailAccountById(row.value.EmailAccountId);
  // A message row names only its account, so ownership is read from the account. A failed lookup
  // and a foreign owner look the same to the caller.
  if (!account.ok() || account.value.EmailAccountKtlUserId != userId) return std::nullopt;
  return row.value;
}

}  // namespace

std::optional<models::KtlEmail> OwnEmail(const std::string& identifier, int64_t userId) {
  return IfOwn(models::GetKtlEmailByIdentifier(identifier), userId);
}

std::optional<models::KtlEmail> OwnEmailByKtlMessageId(const std::string& ktlMessageId, int64_t userId) {
  return IfOwn(models::GetKtlEmailByKtlMessageId(ktlMessageId), userId);
}

std::string NormalizeContent(const std::string& content) {
  return models::RemoveNewlinesFromString(lib::html::IndentHtml(models::RemoveNewlinesFromString(content)));
}

bool CheckPrivateKey(framework::Context& ctx, int64_t userId) {
  // One row is enough to prove that a key exists. Purpose is not in the query, so an active
  // private key of any purpose counts. A failed query is answered like a missing key.
  auto keys = models::GetAllPgpKey(
      {{"PgpKeyKtlUserId", std::to_string(userId)}, {"KeyType", "private"}, {"IsActive", "1"}}, {}, {}, {}, 0, 1);
  if (keys.ok() && !keys.value.rows.empty()) return true;
  ctx.WriteJson(401,
                {{"error", "netpgp"}, {"error_description", "No active private key exist"}, {"no_privateKey", true}});
  return false;
}

std::optional<std::string> ResolvePassphrase(framework::Context& ctx, int64_t userId, bool isSigned) {
  // An empty string is a success here and differs from nullopt; callers must test the optional,
  // not the text.
  if (!isSigned) return std::string();
  std::string passphrase = ctx.Input("passphrase");
  if (!passphrase.empty()) return passphrase;
  if (auto cached = PassphraseFromSession(ctx, userId); cached && !cached->empty()) {
    base::logs::Info("Decrypt :: Reading passphrase from session");
    return *cached;
  }
  // Last source. If the settings cannot be read, the passphrase stays empty and the request is
  // refused below.
  if (auto settings = models::GetAccountSettingsByKtlUserId(userId); settings.ok())
    passphrase = settings.value.GetPassphraseValue();
  if (passphrase.empty()) {
    Refuse(ctx, "netpgp", "Passphrase is required");
    return std::nullopt;
  }
  return passphrase;
}

void RememberPassphrase(int64_t userId, const std::string& passphrase, std::shared_ptr<framework::Session> session) {
  const bool queued = framework::DefaultDelayRunner().After(
      std::chrono::milliseconds(0),
      [userId, passphrase, session] {
        // The session is held by shared pointer, so it stays alive until the task has run, even
        // after the request ends.
        auto settings = models::GetAccountSettingsByKtlUserId(userId);
        if (!settings.ok()) return;
        settings.value.SetPassphraseValue(passphrase);
        // "never" keeps the passphrase out of the session. Unreadable settings end the task
        // earlier, so nothing is stored in that case either.
        if (settings.value.RememberPassphraseDuration != "never" && session)
          session->Set(PassphraseSessionKey(userId), passphrase);
      },
      "Send passphrase");
  if (!queued) base::logs::Warning("Send", "passphrase not remembered: the delay runner has stopped");
}

void ScheduleMailCheck(int64_t userId) {
  const bool queued = framework::DefaultDelayRunner().After(
      std::chrono::seconds(15),
      [userId] {
        // Runs on the delay runner, so waiting up to a minute for room in the channel does not
        // hold up the answer to the user.
        models::EmailRequestEvent request;
        request.UserId = userId;
        (void)models::SendWithin(models::PublishEmailRequest(), request, std::chrono::minutes(1),  // logs a drop
                                 "Send mail check");
      },
      "Send mail check");
  if (!queued) base::logs::Warning("Send", "mail check not queued: the delay runner has stopped");
}

}  // namespace controllers::send_steps
