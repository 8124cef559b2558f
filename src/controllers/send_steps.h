#pragma once
// The steps every send handler shares: the sending account, the user's own
// messages, the content re-indentation, the private-key check, the key
// passphrase (request, then web session, then settings) with its
// remembering, and the mail check after a send.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "models/accounts/email_account.h"
#include "models/store/ktl_email.h"

namespace framework {
class Context;
class Session;
}  // namespace framework

namespace controllers::send_steps {

// A form integer: 0 when absent or not plain decimal.
int64_t ParseInt(const std::string& text);

// 401 with {"error", "error_description"}.
void Refuse(framework::Context& ctx, const std::string& error, const std::string& description);

// The sending account: the primary one (enabled or not) when none is named,
// else the named account among the user's enabled ones.
std::optional<models::EmailAccount> SendingAccount(int64_t userId, const std::string& given);

// A message of the user's own accounts, by its interface id or by the
// service's id of a held message; another user's message counts as none.
std::optional<models::KtlEmail> OwnEmail(const std::string& identifier, int64_t userId);
std::optional<models::KtlEmail> OwnEmailByKtlMessageId(const std::string& ktlMessageId, int64_t userId);

// The composed HTML as one line: line breaks removed, re-indented, line
// breaks removed again.
std::string NormalizeContent(const std::string& content);

// Whether the user has an active private key; when not, the handler has
// been answered 401 {"netpgp", "No active private key exist", no_privateKey}.
bool CheckPrivateKey(framework::Context& ctx, int64_t userId);

// The key passphrase of a send: empty when unsigned; else the request's,
// the web session's or the remembered one. Nothing when a signed send finds
// none: the handler has been answered 401 {"netpgp", "Passphrase is required"}.
std::optional<std::string> ResolvePassphrase(framework::Context& ctx, int64_t userId, bool isSigned);

// Remembers a passphrase that has just unlocked the user's key: in the
// settings (as they allow) and in the request's web session, in the
// background; the task holds the user id and the session, not the request.
void RememberPassphrase(int64_t userId, const std::string& passphrase, std::shared_ptr<framework::Session> session);

// The user's mail is checked 15 s after a send.
void ScheduleMailCheck(int64_t userId);

}  // namespace controllers::send_steps
