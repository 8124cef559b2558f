/*
 * Keeps one process-wide table of callbacks behind a mutex. The setters replace it or change it in
 * place, while readers get a copy, so the outbox calls through that copy with the lock already
 * released.
 */
#include "models/outbox/outbox_ports.h"

#include <mutex>

#include "base/logs.h"

namespace models {
namespace {

std::mutex g_mu;
OutboxOperations g_ops;

ktl::Error NotBuilt(const std::string& name) {
  base::logs::Warning(name, "is not built yet");
  return ktl::Error(ktl::ErrorKind::Other, name + " is not built yet");
}

}  // namespace

void SetOutboxOperations(OutboxOperations ops) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_ops = std::move(ops);
}

// `change` runs with g_mu held, so it must not call back into the functions here: the mutex is not
// recursive.
void UpdateOutboxOperations(const std::function<void(OutboxOperations&)>& change) {
  std::lock_guard<std::mutex> lock(g_mu);
  change(g_ops);
}

OutboxOperations InstalledOutboxOperations() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_ops;
}

// Fills the gaps in the copy only; a member installed later is seen by the next call of this.
OutboxOperations OutboxCalls() {
  OutboxOperations ops = InstalledOutboxOperations();
  if (!ops.SendEmailFromDraft) ops.SendEmailFromDraft = [](const KtlEmail&) { return NotBuilt("SendEmailFromDraft"); };
  if (!ops.SendKtlApiEncryptedEmailFromDraft)
    ops.SendKtlApiEncryptedEmailFromDraft = [](const KtlEmail&) { return NotBuilt("SendKtlApiEncryptedEmailFromDraft"); };
  if (!ops.ReloadEmailbox)
    ops.ReloadEmailbox = [](int64_t, int64_t, const std::string&) {
      (void)NotBuilt("ReloadEmailbox");  // logged inside; a reload has nobody to report to
    };
  if (!ops.RemoveEmail) ops.RemoveEmail = [](const EmailAccount&, const std::string&) { return NotBuilt("RemoveEmail"); };
  return ops;
}

}  // namespace models
