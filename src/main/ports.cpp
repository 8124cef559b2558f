/*
 * Takes a snapshot of which settable functions hold something at the moment of the call and
 * returns it as name and flag pairs. Port structs are fetched from the packages' getters and
 * tested member by member; where a package gives just a yes or no, that answer is used as it is.
 * No port is called or changed here, so the result depends wholly on how much of
 * wiring::InstallProgram has run before. A second list names the ports that may still be empty,
 * matched to the first by its name strings.
 */
#include "main/ports.h"

#include "controllers/contacts_address_book.h"
#include "controllers/conversations_controller.h"
#include "controllers/emails_controller.h"
#include "models/accounts/account_deletion_port.h"
#include "models/accounts/server_settings_edit.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/broadcast.h"
#include "models/mail/actions.h"
#include "models/mail/folder_sync.h"
#include "models/mail/imap_connection.h"
#include "models/outbox/outbox_ports.h"
#include "models/reading/listings.h"
#include "models/reading/reading_ports.h"
#include "models/store/store_ports.h"
#include "tasks/tasks.h"

namespace app::ports {

// Builds a new vector on each call, in the fixed order of the lines below. The members are written
// out by hand: a function added to a port struct stays unreported until it gets its own add line.
// Once InstallSyncPorts has run, for example, one row is {"StorePorts.DecodeMailHeader", true}.
std::vector<Port> ProgramPorts() {
  std::vector<Port> out;
  // Tests like bool(store.FormatKtlEmail) ask whether the member holds a callable and do not run
  // it.
  auto add = [&out](const char* name, bool filled) { out.push_back(Port{name, filled}); };

  // This struct is filled in stages: InstallSyncPorts sets five members and InstallMailOperations
  // adds FormatKtlEmailConversation later. Both start from GetStorePorts() and put the whole
  // struct back; starting from a fresh one would hand in the other members empty.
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

  // InstallMailOperations builds this struct from empty and sets it whole, so a member left out
  // there shows as false here.
  const models::ReadingPorts reading = models::GetReadingPorts();
  add("ReadingPorts.DownloadPendingEmailByImap", bool(reading.DownloadPendingEmailByImap));
  add("ReadingPorts.SyncWithAPI", bool(reading.SyncWithAPI));
  add("ReadingPorts.ReadUnreadEmails", bool(reading.ReadUnreadEmails));

  add("ListingHooks.ScheduleCheck", models::ListingMailCheckInstalled());

  const controllers::ConversationActions actions = controllers::GetConversationActions();
  add("ConversationActions.RemoveConversations", bool(actions.RemoveConversations));
  add("ConversationActions.MoveConversations", bool(actions.MoveConversations));
  add("ConversationActions.ReadUnreadConversations", bool(actions.ReadUnreadConversations));
  add("ConversationActions.ReadUnreadEncryptedConversations", bool(actions.ReadUnreadEncryptedConversations));
  add("ConversationActions.FlagUnflagConversations", bool(actions.FlagUnflagConversations));
  add("ConversationActions.ArchiveConversations", bool(actions.ArchiveConversations));

  // One flag stands for both hooks, so false does not tell which one is missing.
  add("FolderSyncHooks.StartImapIdleFolder+RestartImapIdle", models::ImapIdleHooksInstalled());
  add("EmailPasswordDecryptor", models::EmailPasswordDecryptorInstalled());
  add("MailboxReloader", models::MailboxReloaderInstalled());
  add("MessageViewBuilder", controllers::MessageViewBuilderInstalled());
  add("ImapIdleStopper", models::ImapIdleStopperInstalled());
  add("AccountDeletionProcessor", models::AccountDeletionProcessorInstalled());

  // Two steps fill this struct: InstallMailOperations sets the two IDLE members, then
  // InstallProgram the other three.
  const tasks::JobOperations jobs = tasks::InstalledJobOperations();
  add("JobOperations.TriggerContactPermission", bool(jobs.TriggerContactPermission));
  add("JobOperations.CheckForUpdate", bool(jobs.CheckForUpdate));
  add("JobOperations.SyncPopularEmailProviders", bool(jobs.SyncPopularEmailProviders));
  add("JobOperations.StartImapIdle", bool(jobs.StartImapIdle));
  add("JobOperations.DeleteAllEmailAccountImapIdleConnection", bool(jobs.DeleteAllEmailAccountImapIdleConnection));

  // The operations are nested in groups, and a group can be partly filled, so each function has
  // its own row. InstallProgram's own update sets DeviceNotification.SyncPGPKeys, for example, but
  // not ImportAllContactsByType.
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

  // Set by InstallProgram itself, so running InstallMailOperations alone does not fill it.
  add("ContactsController.OauthCodeExchange", controllers::OauthCodeExchangeInstalled());
  // Three successive updates fill these four members: the first sets ReloadEmailbox and
  // RemoveEmail, and the next two set one send function each.
  const models::OutboxOperations outbox = models::InstalledOutboxOperations();
  add("OutboxOperations.SendEmailFromDraft", bool(outbox.SendEmailFromDraft));
  add("OutboxOperations.SendKtlApiEncryptedEmailFromDraft", bool(outbox.SendKtlApiEncryptedEmailFromDraft));
  add("OutboxOperations.ReloadEmailbox", bool(outbox.ReloadEmailbox));
  add("OutboxOperations.RemoveEmail", bool(outbox.RemoveEmail));
  return out;
}

// The reference stays valid until the program ends, because the list is a static built on the
// first call. An entry must be spelled exactly as in ProgramPorts, group prefix included, to match
// its row.
const std::vector<std::string>& PortsAwaitingFeatures() {
  // Every port is filled by the program's wiring now; a port added before
  // the feature that fills it is listed here until then.
  static const std::vector<std::string> waiting = {};
  return waiting;
}

}  // namespace app::ports
