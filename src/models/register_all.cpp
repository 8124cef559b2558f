/*
 * Gives the ORM the model of each table, and puts the first row into a new database. RegisterAll
 * has to run before the database is opened, because schema synchronisation works from the models
 * registered by then. SeedNewDatabase runs later, as the callback of the opening, since it reads
 * and writes the version table that synchronisation has to create first.
 */
#include "models/register_all.h"

#include "conf/config.h"
#include "models/accounts/account_settings.h"
#include "models/jobs/device_notification.h"
#include "models/accounts/email_account.h"
#include "models/store/email_attachment.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/email_provider.h"
#include "models/accounts/saved_email_user.h"
#include "models/accounts/signature_attachment.h"
#include "models/store/email_user.h"
#include "models/mail/folder.h"
#include "models/mail/folder_sync_state.h"
#include "models/contacts/address_book_contact.h"
#include "models/contacts/friendship.h"
#include "models/contacts/contact_permission_oauth_settings.h"
#include "models/contacts/general_settings.h"
#include "models/accounts/installation.h"
#include "models/jobs/ktl_notification.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_conversation.h"
#include "models/store/ktl_email_data.h"
#include "models/store/ktl_email_meta.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/oauth_access_token.h"
#include "models/keys/pgp_key.h"
#include "models/store/recipient_email.h"
#include "models/keys/sealed_secret.h"
#include "models/accounts/social_media.h"
#include "models/reading/service_mail.h"
#include "models/update/version.h"
#include "orm/model.h"
#include "tasker/task.h"

namespace models {

void RegisterAll() {
  // The calls run one after another in the order written, which counts where a table's schema
  // refers to another table; a new line for such a table belongs below the one it depends on.
  orm::Register<AccountSettings>();
  orm::Register<GeneralSettings>();
  orm::Register<Installation>();
  orm::Register<OauthAccessToken>();
  orm::Register<KtlUser>();
  orm::Register<Version>();
  orm::Register<EmailAccount>();
  orm::Register<EmailSettings>();
  orm::Register<EmailUser>();
  orm::Register<SavedEmailUser>();
  orm::Register<SignatureAttachment>();
  orm::Register<EmailProviderProvider>();
  orm::Register<EmailProviderDomain>();
  orm::Register<EmailProviderServer>();
  orm::Register<EmailProviderServerDomain>();
  orm::Register<EmailProviderInstruction>();
  orm::Register<PgpKey>();
  orm::Register<EmailFolder>();
  orm::Register<FolderSyncState>();
  orm::Register<EmailAttachment>();
  orm::Register<Friendship>();
  orm::Register<AddressBookContact>();
  orm::Register<AddressBookContactTrack>();
  orm::Register<ContactPermissionOauthSettings>();
  orm::Register<KtlEmail>();
  orm::Register<KtlEmailData>();
  orm::Register<KtlEmailDataReference>();  // after ktl_email_data: its trigger is on that table
  orm::Register<KtlEmailMeta>();
  orm::Register<RecipientEmail>();
  orm::Register<KtlEmailConversation>();
  orm::Register<KtlEmailConversationFolder>();
  orm::Register<SocialMedia>();
  orm::Register<tasker::Task>();
  orm::Register<KtlNotification>();
  orm::Register<DeviceNotification>();
  orm::Register<SealedSecret>();
  orm::Register<ServiceMailAppend>();
}

ktl::Error SeedNewDatabase() {
  // Offset 0 and limit 1: one row is enough to show that the table is in use, so no more are read.
  auto rows = GetAllVersion({}, {}, {}, {}, 0, 1);
  if (!rows.ok()) return rows.err;
  // An existing row is left as it is, even when it names another version, so a second run adds
  // nothing.
  if (!rows.value.empty()) return {};
  Version v;
  // The compiled-in version stands in when the configuration has none, so the row does not start
  // with an empty version from an unset configuration.
  v.AppVersion = conf::Config.Version.empty() ? conf::DefaultConfiguration().Version : conf::Config.Version;
  // Both columns start equal, so the new row records no version difference.
  v.LatestVersion = v.AppVersion;
  return AddVersion(v).err;
}

}  // namespace models
