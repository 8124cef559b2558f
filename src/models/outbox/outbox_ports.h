#pragma once
// What the outbox calls in other subsystems that are built beside it: the
// two background senders, the folder reload after a filing, and the removal
// of a replaced draft. A member not installed is "not built yet": it logs
// one line and never reports success.
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "models/accounts/email_account.h"
#include "models/store/ktl_email.h"

namespace models {

struct OutboxOperations {
  // Delivers an outbox record over SMTP (through the send-state gate).
  std::function<ktl::Error(const KtlEmail& email)> SendEmailFromDraft;
  // Hands a service-encrypted outbox record to the service.
  std::function<ktl::Error(const KtlEmail& email)> SendKtlApiEncryptedEmailFromDraft;
  // Re-reads one folder of the account from its server, for that user.
  std::function<void(int64_t ktlUserId, int64_t emailAccountId, const std::string& folderFullName)> ReloadEmailbox;
  // Removes a message, by its identifier, from the account's server and store.
  std::function<ktl::Error(const EmailAccount& account, const std::string& identifier)> RemoveEmail;
};

void SetOutboxOperations(OutboxOperations ops);
void UpdateOutboxOperations(const std::function<void(OutboxOperations&)>& change);
// As installed (empty members where none is).
OutboxOperations InstalledOutboxOperations();
// As the outbox calls them: unset members replaced by "not built yet".
OutboxOperations OutboxCalls();

}  // namespace models
