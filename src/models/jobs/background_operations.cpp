#include "models/jobs/background_operations.h"

#include <mutex>

#include "base/logs.h"
#include "models/keys/pgp_key_ops.h"

namespace models {
namespace {

// Never destroyed: worker threads read them until the process ends.
std::mutex& g_mu = *new std::mutex;
BackgroundOperations& g_ops = *new BackgroundOperations;

// What an operation does before its subsystem installs it.
template <typename R = ktl::Error>
R NotBuilt(const char* name) {
  base::logs::Warning(std::string(name) + " is not built yet: the request is left where it stands");
  ktl::Error err(std::string(name) + " is not built yet");
  // Operations that answer a status with their error get the pair {500, error}; the others get the
  // error alone.
  if constexpr (std::is_same_v<R, ktl::Error>) return err;
  else return R{500, err};
}

template <typename F, typename Fallback>
void Fill(F& member, Fallback fallback) {
  // Only an empty std::function is replaced, so an installed operation is kept.
  if (!member) member = fallback;
}

}  // namespace

BackgroundOperations InstalledBackgroundOperations() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_ops;
}

BackgroundOperations GetBackgroundOperations() {
  // The lock covers just the copying. An operation installed later is not in this copy, so a
  // caller that keeps it goes on with the old set.
  BackgroundOperations ops;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    ops = g_ops;
  }
  Fill(ops.EmailFetch.FetchAllEmails, [](int64_t, int64_t, const std::string&) { return NotBuilt("FetchAllEmails"); });
  Fill(ops.EmailFetch.FetchAllEmailFoldersForEmailAccount,
       [](int64_t, int64_t, bool, bool, bool) { return NotBuilt("FetchAllEmailFoldersForEmailAccount"); });
  Fill(ops.EmailFetch.FetchAllEmailFolders,
       [](int64_t, bool, bool, bool) { return NotBuilt("FetchAllEmailFolders"); });
  Fill(ops.EncryptedEmail.SynchEncryptedEmailsWithImap, [] { return NotBuilt("SynchEncryptedEmailsWithImap"); });
  Fill(ops.Contacts.ImportAllContacts, [](int) { return NotBuilt("ImportAllContacts"); });
  Fill(ops.EmailSync.FetchAllEmailFoldersStatus,
       [](int64_t, int64_t, const std::string&) { return NotBuilt("FetchAllEmailFoldersStatus"); });
  Fill(ops.EmailSync.SyncAllEmails,
       [](int64_t, int64_t, const std::vector<EmailFolder>&) { return NotBuilt("SyncAllEmails"); });
  Fill(ops.SingleContact.FetchSingleContact, [](int64_t) { return NotBuilt("FetchSingleContact"); });
  // The key check reports no outcome here, so this default answers success once it returns.
  Fill(ops.PrivateKeyCheck.NotifyNewPrivateKey, [](int64_t ktlId) {
    NotifyNewPrivateKey(ktlId);
    return ktl::Error();
  });
  Fill(ops.PendingHeaderDownload.ProcessPendingEmailsHeaderBatchDownload,
       [](const PendingEmailHeaderDownloadProcessRequestEvent&) {
         return NotBuilt("ProcessPendingEmailsHeaderBatchDownload");
       });
  Fill(ops.DeviceNotification.ImportAllContactsByType, [](const std::string&) {
    return NotBuilt<std::pair<int, ktl::Error>>("ImportAllContactsByType");
  });
  Fill(ops.DeviceNotification.SyncPGPKeys, [](const KtlUser& user, const std::vector<ktl_api_sdk::models::PgpKey>& keys) {
    // SyncPGPKeys runs on a copy because the argument is const; changes to the object itself do
    // not reach the caller.
    KtlUser person = user;
    person.SyncPGPKeys(keys);
    return ktl::Error();
  });
  return ops;
}

void SetBackgroundOperations(BackgroundOperations ops) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_ops = std::move(ops);
}

// The callback runs with the mutex held. It must not call the other functions that read or set the
// operations, since std::mutex cannot be locked twice by one thread.
void UpdateBackgroundOperations(const std::function<void(BackgroundOperations&)>& change) {
  std::lock_guard<std::mutex> lock(g_mu);
  change(g_ops);
}

void LogOperationFailure(const std::string& who, const std::string& operation, const ktl::Error& err) {
  if (err) base::logs::Error(who + ":", operation, "failed:", err.message());
}

}  // namespace models
