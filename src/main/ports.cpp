#include "main/ports.h"

#include "models/accounts/account_deletion_port.h"
#include "models/accounts/server_settings_edit.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/broadcast.h"
#include "models/mail/imap_connection.h"
#include "models/store/store_ports.h"
#include "tasks/tasks.h"

namespace app::ports {

std::vector<Port> ProgramPorts() {
  std::vector<Port> out;
  auto add = [&out](const char* name, bool filled) { out.push_back(Port{name, filled}); };

  const models::StorePorts store = models::GetStorePorts();
  add("StorePorts.BroadcastEmailStatusNotification", bool(store.BroadcastEmailStatusNotification));
  add("StorePorts.BroadcastEmailConversationStatusNotification",
      bool(store.BroadcastEmailConversationStatusNotification));
  add("StorePorts.FormatKtlEmail", bool(store.FormatKtlEmail));
  add("StorePorts.FormatKtlEmailConversation", bool(store.FormatKtlEmailConversation));
  add("StorePorts.DeleteSingleKtlEmail", bool(store.DeleteSingleKtlEmail));
  add("StorePorts.DecodeMailHeader", bool(store.DecodeMailHeader));
  add("StorePorts.ExtractEmailTimeSent", bool(store.ExtractEmailTimeSent));
  add("StorePorts.ParseImapEmailAddress", bool(store.ParseImapEmailAddress));

  add("EmailPasswordDecryptor", models::EmailPasswordDecryptorInstalled());
  add("OauthSettingsConfigurator", models::OauthSettingsConfiguratorInstalled());
  add("ImapIdleStopper", models::ImapIdleStopperInstalled());
  add("AccountDeletionProcessor", models::AccountDeletionProcessorInstalled());

  const tasks::JobOperations jobs = tasks::InstalledJobOperations();
  add("JobOperations.TriggerContactPermission", bool(jobs.TriggerContactPermission));
  add("JobOperations.CheckForUpdate", bool(jobs.CheckForUpdate));
  add("JobOperations.SyncPopularEmailProviders", bool(jobs.SyncPopularEmailProviders));
  add("JobOperations.StartImapIdle", bool(jobs.StartImapIdle));

  const models::BackgroundOperations bg = models::InstalledBackgroundOperations();
  add("BackgroundOperations.EmailFetch.FetchAllEmails", bool(bg.EmailFetch.FetchAllEmails));
  add("BackgroundOperations.EmailFetch.FetchAllEmailFoldersForEmailAccount",
      bool(bg.EmailFetch.FetchAllEmailFoldersForEmailAccount));
  add("BackgroundOperations.EmailFetch.FetchAllEmailFolders", bool(bg.EmailFetch.FetchAllEmailFolders));
  add("BackgroundOperations.EncryptedEmail.SynchEncryptedEmailsWithImap",
      bool(bg.EncryptedEmail.SynchEncryptedEmailsWithImap));
  add("BackgroundOperations.Contacts.ImportAllContacts", bool(bg.Contacts.ImportAllContacts));
  add("BackgroundOperations.EmailSync.FetchAllEmailFoldersStatus", bool(bg.EmailSync.FetchAllEmailFoldersStatus));
  add("BackgroundOperations.EmailSync.SyncAllEmails", bool(bg.EmailSync.SyncAllEmails));
  add("BackgroundOperations.SingleContact.FetchSingleContact", bool(bg.SingleContact.FetchSingleContact));
  add("BackgroundOperations.PrivateKeyCheck.NotifyNewPrivateKey", bool(bg.PrivateKeyCheck.NotifyNewPrivateKey));
  add("BackgroundOperations.PendingHeaderDownload.ProcessPendingEmailsHeaderBatchDownload",
      bool(bg.PendingHeaderDownload.ProcessPendingEmailsHeaderBatchDownload));
  add("BackgroundOperations.DeviceNotification.ImportAllContactsByType",
      bool(bg.DeviceNotification.ImportAllContactsByType));
  add("BackgroundOperations.DeviceNotification.SyncPGPKeys", bool(bg.DeviceNotification.SyncPGPKeys));

  const models::ContactEventQueries contacts = models::InstalledContactEventQueries();
  add("ContactEventQueries.GetTrustedContactsTotal", bool(contacts.GetTrustedContactsTotal));
  add("ContactEventQueries.GetRequestedContactsTotal", bool(contacts.GetRequestedContactsTotal));
  add("ContactEventQueries.GetUserContactsByType", bool(contacts.GetUserContactsByType));
  add("ContactEventQueries.GetContactsIncludingAddressBook", bool(contacts.GetContactsIncludingAddressBook));
  return out;
}

const std::vector<std::string>& PortsAwaitingFeatures() {
  static const std::vector<std::string> waiting = {
      // The message and conversation formatters of the mail store.
      "StorePorts.FormatKtlEmail",
      "StorePorts.FormatKtlEmailConversation",
      // The address book permission and the IDLE listeners.
      "JobOperations.TriggerContactPermission",
      "JobOperations.StartImapIdle",
      // Stopping one account's IDLE listeners after its logins failed.
      "ImapIdleStopper",
      // The local wipe after the service reports the account deleted.
      "AccountDeletionProcessor",
      // Message sync and encrypted-mail sync.
      "BackgroundOperations.EncryptedEmail.SynchEncryptedEmailsWithImap",
      "BackgroundOperations.EmailSync.SyncAllEmails",
      "BackgroundOperations.PendingHeaderDownload.ProcessPendingEmailsHeaderBatchDownload",
  };
  return waiting;
}

}  // namespace app::ports
