#include "main/wiring.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "conf/config.h"
#include "controllers/contacts_address_book.h"
#include "controllers/conversations_controller.h"
#include "controllers/emails_controller.h"
#include "base/logs.h"
#include "framework/logs_device.h"
#include "base/settings.h"
#include "framework/crash_report.h"
#include "framework/http_server.h"
#include "framework/session.h"
#include "lib/oauth2utils/oauth2utils.h"
#include "mailtls/mailtls.h"
#include "models/accounts/email_autoconfig.h"
#include "models/mail/imap_connection.h"
#include "models/accounts/email_provider.h"
#include "models/jobs/broadcast.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/channel_workers.h"
#include "models/accounts/email_account.h"
#include "models/accounts/ktl_user.h"
#include "models/contacts/contact_import.h"
#include "models/contacts/contact_permission.h"
#include "models/contacts/contact_queries.h"
#include "mime/word_decoder.h"
#include "models/mail/imap_connection.h"
#include "models/mail/imap_utils.h"
#include "models/mail/mail_dates.h"
#include "models/mail/mail_drivers.h"
#include "models/mail/actions.h"
#include "models/mail/idle.h"
#include "models/accounts/account_deletion_port.h"
#include "models/accounts/server_settings_edit.h"
#include "models/accounts/sign_out.h"
#include "models/outbox/outbox_files.h"
#include "models/outbox/outbox_ports.h"
#include "models/store/ktl_email.h"
#include "models/mail/pending_download.h"
#include "models/mail/reconcile.h"
#include "models/mail/single_email_removal.h"
#include "models/accounts/account_block.h"
#include "models/accounts/installation_registration.h"
#include "models/accounts/local_wipe.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/accounts/sign_in_work.h"
#include "models/store/part_files.h"
#include "models/reading/list_rows.h"
#include "models/reading/detail_views.h"
#include "models/reading/listings.h"
#include "models/reading/reading_ports.h"
#include "models/reading/service_mail.h"
#include "models/keys/pgp_key_ops.h"
#include "models/register_all.h"
#include "models/sending/send_email_from_draft.h"
#include "models/sending/send_ktl_api_encrypted_email_from_draft.h"
#include "models/store/store_ports.h"
#include "routers/router.h"
#include "main/startup.h"
#include "systray_menu_manager/tray.h"
#include "websocket_service/websocket_service.h"
#include "models/update/update_check.h"
#include "platform/https.h"
#include "models/update/version.h"
#include "ktl_api_sdk/client.h"
#include "ktl_encryption/ktl_encryption.h"
#include "ktlpgp/ktlpgp.h"
#include "orm/init.h"
#include "tasks/tasks.h"

namespace app::wiring {

void ApplyMailDeployment() {
  // The provider rules' hosts and ids, and the extra CA file of the mail
  // servers.
  {
    const auto& mail = conf::Config.Mail;
    auto imap = models::GetImapDeploymentSettings();
    auto take = [](std::string& target, const std::string& value) {
      if (!value.empty()) target = value;
    };
    take(imap.YahooImapHost, mail.YahooImapHost);
    take(imap.AolImapHost, mail.AolImapHost);
    take(imap.KestrelleImapHost, mail.KestrelleImapHost);
    take(imap.Office365ImapHost, mail.Office365ImapHost);
    take(imap.OutlookImapHost, mail.OutlookImapHost);
    take(imap.YahooProviderId, mail.YahooProviderId);
    take(imap.OutlookProviderId, mail.OutlookProviderId);
    take(imap.AolProviderId, mail.AolProviderId);
    take(imap.HotmailProviderId, mail.HotmailProviderId);
    take(imap.GoogleProviderId, mail.GoogleProviderId);
    models::SetImapDeploymentSettings(imap);
    if (!mail.ExtraCaFile.empty()) mailtls::SetExtraCaFile(mail.ExtraCaFile);
  }
}

// The composition root: what the program installs into its packages, in
// the order it does so. Nothing else in the program calls a Set…/Install…
// of another package's port; tests install their own fakes instead.
void InstallProgram() {
  // The deployment's names, printed in armor headers and message links.
  ktlpgp::SetArmorComment(conf::ProductWebSite());
  ktl_encryption::SetProductWebDomain(conf::ProductWebDomain());
  ApplyMailDeployment();
  // The message store's header readers and the opener of stored e-mail
  // passwords that IMAP logins use.
  InstallMailOperations();
  // The message store's status changes reach the interface through the hub.
  models::InstallEventPorts();
  // The work the job runs and the request-channel workers call.
  tasks::UpdateJobOperations([](tasks::JobOperations& ops) {
    ops.CheckForUpdate = [](bool force) { return models::CheckForUpdate(force).err; };
    // The mail-provider catalogue mirror, run at start-up and by the daily
    // job for whoever is signed in when it runs.
    ops.SyncPopularEmailProviders = []() -> ktl::Error {
      auto as = models::SignedInServiceUser();
      models::SyncPopularEmailProviders(*as);
      return {};
    };
    // The address-book permission check of the contacts jobs, for whoever
    // is signed in when it runs.
    ops.TriggerContactPermission = [](bool force) {
      return models::TriggerContactPermission(models::CurrentKtlUserId(), force);
    };
  });
  // The address book's OAuth import trades the provider's code for its token.
  controllers::SetOauthCodeExchange(
      [](const std::string& provider, const std::string& code) -> ktl::Result<oauth2utils::Token> {
        auto got = oauth2utils::GetOauthUserProfileByCode(provider, code);
        if (got.err) return got.err;
        return std::move(got.value.token);
      });
  models::UpdateBackgroundOperations([](models::BackgroundOperations& ops) {
    ops.PrivateKeyCheck.NotifyNewPrivateKey = [](int64_t ktlId) {
      models::NotifyNewPrivateKey(ktlId);
      return ktl::Error();
    };
    ops.DeviceNotification.SyncPGPKeys = [](const models::KtlUser& user,
                                            const std::vector<ktl_api_sdk::models::PgpKey>& keys) {
      models::KtlUser person = user;
      person.SyncPGPKeys(keys);
      return ktl::Error();
    };
    // The encrypted-mail queue brings the service's held mail into the inboxes.
    ops.EncryptedEmail.SynchEncryptedEmailsWithImap = &models::SynchEncryptedEmailsWithImap;
  });
  // The contact worker, jobs and device-notice steps import through the
  // contacts package, and the contact events read its queries.
  models::InstallContactOperations();
  // The local server: request filters, then the route table.
  routers::Setup(framework::App());
}

void StartSessionManager() { framework::StartSessionManager(); }
ktl::Error InitDatabase() {
  models::RegisterAll();
  bool fatal = false;
  auto err = orm::InitDatabase(&fatal, models::SeedNewDatabase);
  if (fatal) {
    // "DB initialization failed" and the reason are on the console; the
    // log keeps the reason too before the process ends.
    OpenLogFile();
    base::logs::Critical(err.message());
    std::exit(1);
  }
  // Parts decrypted for display in an earlier run do not outlive it.
  if (auto swept = models::SweepDecryptedParts(); swept.err) base::logs::Warning("decrypted parts:", swept.err.message());
  return err;
}

void OpenLogFile() {
  // A rotated file starts with the device block, then the signed-in user's
  // account block (the provider reads the store without logging).
  // A log file that cannot be opened is told on standard error by the logger,
  // and the lines go on to standard output: nothing more to do here.
  (void)base::logs::InitLogger(conf::Config.Log.LogEnabled, base::GetSettings().AppUserLogDir,
                               framework::logs::RotationHeader(conf::Config.AppName, conf::Config.Version,
                                                               &models::GetAccountWithSettingsMessage));
}

void LogDeviceBlock() {
  base::logs::Info(framework::logs::DeviceInfoBlock(conf::Config.AppName, conf::Config.Version));
}
void ConfigureServiceClient() {
  // The deployment's CA is trusted by every HTTPS client, not the service's alone.
  platform::SetDeploymentCaFile(conf::Config.KtlRestApi.ExtraCaFile);
  ktl_api_sdk::Configure(conf::Config.KtlRestApi);
}
void StartCrashReporting() {
  if (auto err = framework::InitSentry(conf::Config.SentryDsn)) {
    std::fprintf(stderr, "sentry.Init: %s\n", err.message().c_str());
    std::exit(1);
  }
  framework::ConfigureSentryScope();
}
ktl::Result<std::string> StoredAppVersion() {
  auto rows = models::GetAllVersion({}, {}, {}, {}, 0, 1);
  if (rows.err) return rows.err;
  if (rows.value.rows.empty()) return ktl::Error(ktl::ErrorKind::NotFound, "no row found");
  return rows.value.rows.front().AppVersion;
}
// Each step of the wipe logs its own failure and the wipe goes on: the
// start-up continues either way.
ktl::Error WipeOutEmailAccountData() {
  models::WipeOutEmailAccountData();
  return {};
}
void InstallMailOperations() {
  // The header readers, the message times, the local removal of one message
  // and the message list rows.
  InstallSyncPorts();
  models::SetEmailPasswordDecryptor(&models::DecryptEmailPassword);

  // ---- IMAP synchronisation: the drivers the e-mail fetch and sync workers
  // run.
  {
    models::InstallMailDrivers();
    // Header-only messages: the pending-header worker's batch.
    models::InstallPendingHeaderDownload();
    // The sync worker's reconciliation of flags and deletions, and the IDLE
    // listeners: started by the start-up's delayed call, by the inbox's
    // background fetch and by the folder pass when folders were added.
    models::InstallReconciliation();
    models::InstallImapIdle();
    // A mailbox action re-reads the folders it changed (5 s later, on the
    // delay runner) through the one-folder reload.
    models::SetMailboxReloader(models::ReloadEmailbox);
    // A hand edit of an account's servers ends that account's listeners.
    models::SetImapIdleStopper(models::DeleteEmailAccountImapIdleConnectionForAllFolder);
    // A service answer that the account is gone wipes it locally.
    models::SetAccountDeletionProcessor(models::ProcessAccountDeletion);
    // The outbox's filer re-reads the folder it filed into and removes the
    // draft a send replaced, by the same mailbox operations.
    models::UpdateOutboxOperations([](models::OutboxOperations& ops) {
      ops.ReloadEmailbox = models::ReloadEmailbox;
      ops.RemoveEmail = [](const models::EmailAccount& account, const std::string& identifier) -> ktl::Error {
        auto row = models::GetKtlEmailByIdentifier(identifier);
        if (row.err) return row.err;
        return models::RemoveEmail(account, row.value);
      };
    });
    // The upload job delivers outbox records over the account's SMTP server.
    models::UpdateOutboxOperations([](models::OutboxOperations& ops) { ops.SendEmailFromDraft = models::SendEmailFromDraft; });
    // The service job posts service-encrypted outbox records to the service
    // and hands their SMTP leg to the upload job.
    models::UpdateOutboxOperations([](models::OutboxOperations& ops) {
      ops.SendKtlApiEncryptedEmailFromDraft = [](const models::KtlEmail& email) {
        return models::SendKtlApiEncryptedEmailFromDraft(email);
      };
    });
    tasks::UpdateJobOperations([](tasks::JobOperations& ops) {
      ops.StartImapIdle = models::StartImapIdle;
      // Sign-out, deletion and shut-down end every listener.
      ops.DeleteAllEmailAccountImapIdleConnection = []() -> ktl::Error {
        models::DeleteAllEmailAccountImapIdleConnection();
        return {};
      };
    });
  }

  // ---- Reading: the list rows of conversations that the store's pages and
  // the single-row events carry (those of messages come with the sync ports).
  {
    models::StorePorts reading = models::GetStorePorts();
    reading.FormatKtlEmailConversation = &models::FormatKtlEmailConversation;
    models::SetStorePorts(std::move(reading));
    // The first page of a folder asks for a mail check of it.
    models::ListingHooks listings;
    listings.ScheduleCheck = [](int64_t userId, int64_t accountId, const std::string& folder) {
      return tasks::ScheduleCheckEmailTask(userId, accountId, folder);
    };
    models::SetListingHooks(std::move(listings));
    // The message view opens header-only copies by fetching their bodies
    // (no follow-up work), and the thread view marks read through the
    // mailbox's read-state action.
    models::ReadingPorts ports;
    ports.DownloadPendingEmailByImap = [](models::ServiceUser&, const models::KtlUser& user,
                                          const models::EmailAccount& account, const models::KtlEmail& copy) {
      return models::DownloadPendingEmailByImap(user, account, copy, false);
    };
    ports.ReadUnreadEmails = &models::ReadUnreadEmails;
    // A service-held copy is refreshed and confirmed from the service.
    ports.SyncWithAPI = &models::SyncWithAPI;
    models::SetReadingPorts(std::move(ports));
    // GET /api/emails/:id shows the message view for the request's user.
    controllers::SetMessageViewBuilder([](models::ServiceUser& as, const models::KtlEmail& copy,
                                          const std::string& passphrase, const std::string& search,
                                          int64_t encryptedView) {
      return models::FormatKtlEmailDetail(as, copy, passphrase, search, static_cast<int>(encryptedView));
    });
    // The conversation routes' mailbox actions.
    controllers::ConversationActions actions;
    actions.RemoveConversations = &models::RemoveConversations;
    actions.MoveConversations = &models::MoveConversations;
    actions.ReadUnreadConversations = &models::ReadUnreadConversations;
    actions.ReadUnreadEncryptedConversations = &models::ReadUnreadEncryptedConversations;
    actions.FlagUnflagConversations = &models::FlagUnflagConversations;
    actions.ArchiveConversations = &models::ArchiveConversations;
    controllers::SetConversationActions(std::move(actions));
  }
}
void RegisterBackgroundJobs() {
  // A run cut short while writing a request file leaves its staged file in
  // the account's folder; none of this run's exists before its jobs start.
  models::outbox::SweepStagedLeftoversUnder(base::GetSettings().ktl_mail_dir);
  // Whether a user is signed in decides which jobs run; the bearer filter and
  // every service call read the current token from here on.
  bool signed_in = models::CurrentAccessToken() != nullptr;
  if (!signed_in) {
    auto first = models::FirstStoredOauthAccessToken();
    if (!first.err && first.value) {
      models::SetCurrentAccessToken(*first.value);
      signed_in = true;
    }
  }
  base::logs::Info(signed_in ? "User is logged in on App start" : "User isn't logged in on App start");
  // This installation is registered with the service in the background,
  // signed in or not (sign-in registers it again for the user).
  models::StartInstallKtlUserDevice();
  tasks::InitBackgroundTask(signed_in);
}
void InitializeWebsocket() { websocket_service::InitializeWebsocket(); }
void InitializeEmailAndContactPolling() { models::InitializeEmailAndContactPolling(); }
void CheckForUpdateAtStartUp() {
  // Tests point the check at a feed of their own.
  if (const char* url = std::getenv("KESTRELLE_UPDATE_FEED_URL"); url && *url) conf::Config.CheckForUpdateUrl = url;
  // The feed request may take its whole time limit (30 s): it runs on a
  // thread of its own, beside the start-up, which goes on to serve the
  // interface at once, and beside the delay runner, whose short steps (the
  // tray's wait for the interface among them) must not queue behind it. Like
  // the process's other threads it is not waited for at exit.
  auto check = [] {
    try {
      auto checked = models::CheckForUpdate(false);
      if (checked.err) base::logs::Error("Version Check Error:", checked.err.message());
      // The skipped check is told in the start-up's log as it always was.
      else if (!checked.value) base::logs::Error("Version Check Error:", models::kAlreadyChecked);
    } catch (const std::exception& e) {
      base::logs::Error("Version Check Error:", e.what());
    }
  };
  try {
    std::thread(check).detach();
  } catch (const std::system_error& e) {
    base::logs::Error("Version Check Error:", e.what());
  }
}
ktl::Error StartHttpServer() {
  // Tests run the executable beside other instances: they pick the port.
  if (const char* port = std::getenv("KESTRELLE_HTTP_PORT"); port && *port) {
    conf::Config.HTTPPort = std::atoll(port);
  }
  return framework::StartHttpServer();
}
void StopBackgroundWork() {
  // The steps a sign-in queued would start fetches and listeners during the quit.
  (void)models::DropSignInWork();
  models::StopInstallKtlUserDevice(std::chrono::seconds(10));
  // No job starts after the quit; the channel workers end after the request
  // in hand. A job or an operation still at work after the bound is left to
  // the end of the process rather than holding the quit.
  (void)tasks::StopBackgroundWork(std::chrono::seconds(10));
  // The private keys kept open are locked (wiped) before the process ends.
  ktlpgp::DropAllUnlockedKeys();
}
void RunMenu() {
  systray_menu_manager::TrayOptions options;
  options.quit = &app::RequestQuit;
  // The tray opens pages on the port the server really listens on.
  if (framework::App().Running()) options.port = framework::App().Port();
  systray_menu_manager::RunTray(std::move(options));
}
void QuitMenu() { systray_menu_manager::DefaultMenu().Quit(); }

}  // namespace app::wiring
