/*
 * Stores a prepared message as a draft on the account's IMAP server, in one blocking pass: find
 * the Drafts folder, dial, log in, append. A failing step returns at once, so the draft being
 * replaced is removed only after the new one is stored. Once the append has succeeded, nothing
 * that follows changes the answer.
 */
#include "models/sending/send_draft.h"

#include <chrono>
#include <memory>
#include <string>

#include "base/logs.h"
#include "framework/delay_runner.h"
#include "imap/client.h"
#include "models/mail/folder_queries.h"
#include "models/mail/imap_connection.h"
#include "models/outbox/outbox_ports.h"
#include "sasl/sasl.h"

namespace models {

namespace {

// Leaves the kind empty, so a caller has to test `err` to notice the failure.
SendOutcome Failed(ktl::Error err) { return SendOutcome{"", std::move(err)}; }

// LOGOUT on every way out of the call, whatever happened before.
class LogoutOnReturn {
 public:
  explicit LogoutOnReturn(imap::Client& client) : client_(client) {}
  ~LogoutOnReturn() {
    // A failed LOGOUT is only logged: by now the call's outcome is settled.
    if (auto err = client_.Logout()) base::logs::Info("SendDraft logout:", err.message());
  }
  LogoutOnReturn(const LogoutOnReturn&) = delete;
  LogoutOnReturn& operator=(const LogoutOnReturn&) = delete;

 private:
  // Not owned: the client must outlive this guard. In SendDraft `dialed` is declared first and so
  // destroyed last.
  imap::Client& client_;
};

}  // namespace

SendOutcome SendDraft(const EmailAccount& account, const EmailSettings& settings, smtp::Message& message,
                      const SendEmailRequest& request, int64_t ktlUserId) {
  const std::string tag = "SendDraft[" + account.EmailAccountEmail + "]";
  base::logs::Info(tag, "SendDraft.exec");
  const EmailFolder drafts = GetEmailDraftFolder(account.Id);
  base::logs::Info(tag, "draftFolder.Id", drafts.Id);
  base::logs::Info(tag, "draftFolder.FullName", drafts.FullName);
  if (drafts.Id == 0) return Failed(ktl::Error(ktl::ErrorKind::NotFound, "Draft folder not found"));

  // Implicit TLS whatever the incoming security type, and the certificate
  // checked: the login below carries the user's credentials.
  imap::DialOptions options;
  options.Host = settings.IncomingServerHost;
  options.Port = static_cast<int>(settings.IncomingServerPort);
  options.ImplicitTls = true;
  options.Tls.ServerName = settings.IncomingServerHost;
  options.Budget = ImapResponseBudget(account.Id);
  const std::string address = settings.IncomingServerHost + ":" + std::to_string(settings.IncomingServerPort);
  auto dialed = imap::Client::Dial(options);
  if (dialed.err) {
    base::logs::Info(tag, "DialTLS error at:", address, dialed.err.message());
    return Failed(dialed.err);
  }
  imap::Client& client = *dialed.value;
  base::logs::Info(tag, "Connected");
  // Set up before the login, so that a refused login or a failed append also ends the session.
  LogoutOnReturn logout(client);

  // Only the value 1 selects OAuth; any other goes to the password branch.
  if (settings.UseOauth == 1) {
    auto token = OpenOauthToken(settings.AccessToken);
    if (token.err) {
      base::logs::Error(tag, "Oauth failed:", token.err.message());
      return Failed(token.err);
    }
    auto mechanism = sasl::NewXoauth2Client(settings.IncomingUsername, token.value);
    if (auto err = client.Authenticate(*mechanism)) {
      base::logs::Error(tag, "Oauth failed:", err.message());
      return Failed(err);
    }
    base::logs::Info(tag, "NewXoauth2Client Authenticated");
  } else {
    // The stored password is sealed with the account owner's key.
    auto password = DecryptEmailPasswordForImap(account.EmailAccountKtlUserId, settings.IncomingPassword);
    if (password.err) {
      base::logs::Error(tag, "Netpgp decrypt email failed:", password.err.message());
      return Failed(password.err);
    }
    if (auto err = client.Login(settings.IncomingUsername, password.value)) {
      base::logs::Error(tag, "Imap login err by username,password", err.message());
      return Failed(err);
    }
  }

  // A draft keeps its Bcc header.
  message.IsDraft = true;
  // Rendered only after IsDraft is set, since the flag decides what the text contains. It also
  // stays set on the caller's message.
  const std::string text = message.IsEncrypted ? message.EncryptedBytes() : message.Bytes();
  if (auto err = client.Append(drafts.FullName, {"\\Draft"}, text)) {
    base::logs::Error(tag, "Draft email error", err.message());
    return Failed(err);
  }
  base::logs::Info(tag, "Draft email success ", request.DraftEmailIdentifier);

  // An empty identifier means that no earlier draft is being replaced.
  if (!request.DraftEmailIdentifier.empty()) RemoveReplacedDraft(tag, request.DraftEmailIdentifier, ktlUserId);

  // Copied for the lambda, which runs about five seconds later, when `account` and `drafts` may be
  // gone.
  const int64_t accountId = account.Id;
  const std::string fullName = drafts.FullName;
  const bool queued = framework::DefaultDelayRunner().After(
      std::chrono::seconds(5),
      [ktlUserId, accountId, fullName] { OutboxCalls().ReloadEmailbox(ktlUserId, accountId, fullName); },
      "SendDraft reload");
  // Only a warning: the draft is already on the server, so the call still succeeds.
  if (!queued) base::logs::Warning(tag, "Drafts folder reload not queued: the delay runner has stopped");
  return {};
}

}  // namespace models
