#pragma once
// The operations of other subsystems that the channel workers, the job kinds
// and the device-notification steps run, one small set per worker. The
// subsystem that owns an operation installs it (SetBackgroundOperations);
// until then its member is a named "not built yet" implementation that logs
// one line, changes nothing and answers an error, so nothing counts a request
// as done that was not done (a device notice stays pending).
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ktl_api_sdk/models/records.h"
#include "models/jobs/channels.h"
#include "models/mail/folder.h"
#include "models/accounts/ktl_user.h"

namespace models {

// The e-mail fetch worker (and the on-demand mail jobs): IMAP synchronisation.
struct EmailFetchOperations {
  std::function<ktl::Error(int64_t userId, int64_t emailAccountId, const std::string& folderIdentifier)>
      FetchAllEmails;
  std::function<ktl::Error(int64_t userId, int64_t emailAccountId, bool fetchEmails, bool prefetchNextEmails,
                           bool startImaplIdle)>
      FetchAllEmailFoldersForEmailAccount;
  std::function<ktl::Error(int64_t userId, bool fetchEmails, bool fetchHeadersOnly,
                           bool skipBroadcastAuthenticationFailure)>
      FetchAllEmailFolders;
};

// The encrypted-e-mail worker: the e-mails the service holds for the user.
struct EncryptedEmailOperations {
  std::function<ktl::Error()> SynchEncryptedEmailsWithImap;
};

// The contacts worker (and the contacts jobs).
struct ContactImportOperations {
  std::function<ktl::Error(int firstPage)> ImportAllContacts;
};

// The e-mail sync worker (and the on-demand mail check): folder counts and
// reconciliation of flags and deletions.
struct EmailSyncOperations {
  std::function<ktl::Error(int64_t userId, int64_t emailAccountId, const std::string& folderIdentifier)>
      FetchAllEmailFoldersStatus;
  std::function<ktl::Error(int64_t userId, int64_t emailAccountId, const std::vector<EmailFolder>& folders)>
      SyncAllEmails;
};

// The single-contact worker (and the contact step of device notices).
struct SingleContactOperations {
  std::function<ktl::Error(int64_t contactId)> FetchSingleContact;
};

// The private-key worker (and the key step of device notices); unset, the
// keys package's NotifyNewPrivateKey.
struct PrivateKeyCheckOperations {
  std::function<ktl::Error(int64_t ktlId)> NotifyNewPrivateKey;
};

// The header-download worker: completing messages stored with headers only.
struct PendingHeaderDownloadOperations {
  std::function<ktl::Error(const PendingEmailHeaderDownloadProcessRequestEvent& request)>
      ProcessPendingEmailsHeaderBatchDownload;
};

// The device-notification steps besides the two above.
struct DeviceNotificationOperations {
  // Re-imports the user's contacts of a friendship status; answers the last
  // HTTP status (200 on success).
  std::function<std::pair<int, ktl::Error>(const std::string& friendshipStatus)> ImportAllContactsByType;
  // Stores the user's public keys from the service's list (KtlUser::SyncPGPKeys).
  std::function<ktl::Error(const KtlUser& user, const std::vector<ktl_api_sdk::models::PgpKey>& keys)> SyncPGPKeys;
};

struct BackgroundOperations {
  EmailFetchOperations EmailFetch;
  EncryptedEmailOperations EncryptedEmail;
  ContactImportOperations Contacts;
  EmailSyncOperations EmailSync;
  SingleContactOperations SingleContact;
  PrivateKeyCheckOperations PrivateKeyCheck;
  PendingHeaderDownloadOperations PendingHeaderDownload;
  DeviceNotificationOperations DeviceNotification;
};

// The installed operations, every member never installed being its "not
// built yet" implementation (or, for an operation that exists, that one).
BackgroundOperations GetBackgroundOperations();
// The operations as installed, without the stand-ins: an empty member is one
// nothing installed.
BackgroundOperations InstalledBackgroundOperations();
// Replaces every installed operation; an empty member is "not built yet".
void SetBackgroundOperations(BackgroundOperations ops);
// Changes the installed operations in place, so a subsystem installs its own
// members and keeps the others':
//   models::UpdateBackgroundOperations([](auto& ops) { ops.EmailFetch.FetchAllEmails = FetchAllEmails; });
void UpdateBackgroundOperations(const std::function<void(BackgroundOperations&)>& change);

// A worker or job goes on after a failed operation (its next request or run
// tries again), so the failure is told here, at error level, as
// "<who>: <operation> failed: <error>"; nothing for success.
void LogOperationFailure(const std::string& who, const std::string& operation, const ktl::Error& err);

}  // namespace models
