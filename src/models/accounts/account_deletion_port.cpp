/*
 * Keeps one process-wide deletion callback behind a mutex, to be replaced, tested for or run with
 * a user id.
 */
#include "models/accounts/account_deletion_port.h"

#include <mutex>

#include "base/logs.h"

namespace models {
namespace {

std::mutex g_mu;
AccountDeletionProcessor& Processor() {
  static AccountDeletionProcessor processor;
  return processor;
}

}  // namespace

void SetAccountDeletionProcessor(AccountDeletionProcessor processor) {
  std::lock_guard<std::mutex> lock(g_mu);
  Processor() = std::move(processor);
}

bool AccountDeletionProcessorInstalled() {
  std::lock_guard<std::mutex> lock(g_mu);
  return bool(Processor());
}

void RunAccountDeletion(int64_t ktlUserId) {
  AccountDeletionProcessor processor;
  {
    // Copied under the lock but called after its release, so the processor may use this port
    // itself without deadlocking.
    std::lock_guard<std::mutex> lock(g_mu);
    processor = Processor();
  }
  if (!processor) {
    base::logs::Info("ProcessAccountDeletion is not built yet; user", ktlUserId);
    return;
  }
  processor(ktlUserId);
}

}  // namespace models
