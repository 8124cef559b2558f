#include "models/register_all.h"

#include "conf/config.h"
#include "models/account_settings.h"
#include "models/device_notification.h"
#include "models/email_account.h"
#include "models/email_attachment.h"
#include "models/email_settings.h"
#include "models/email_user.h"
#include "models/folder.h"
#include "models/friendship.h"
#include "models/general_settings.h"
#include "models/installation.h"
#include "models/ktl_notification.h"
#include "models/ktl_email.h"
#include "models/ktl_email_conversation.h"
#include "models/ktl_email_data.h"
#include "models/ktl_email_meta.h"
#include "models/ktl_user.h"
#include "models/oauth_access_token.h"
#include "models/pgp_key.h"
#include "models/recipient_email.h"
#include "models/social_media.h"
#include "models/version.h"
#include "orm/model.h"
#include "tasker/task.h"

namespace models {

void RegisterAll() {
  orm::Register<AccountSettings>();
  orm::Register<GeneralSettings>();
  orm::Register<Installation>();
  orm::Register<OauthAccessToken>();
  orm::Register<KtlUser>();
  orm::Register<Version>();
  orm::Register<EmailAccount>();
  orm::Register<EmailSettings>();
  orm::Register<EmailUser>();
  orm::Register<PgpKey>();
  orm::Register<EmailFolder>();
  orm::Register<EmailAttachment>();
  orm::Register<Friendship>();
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
}

ktl::Error SeedNewDatabase() {
  auto rows = GetAllVersion({}, {}, {}, {}, 0, 1);
  if (!rows.ok()) return rows.err;
  if (!rows.value.empty()) return {};
  Version v;
  v.AppVersion = conf::Config.Version.empty() ? conf::DefaultConfiguration().Version : conf::Config.Version;
  v.LatestVersion = v.AppVersion;
  return AddVersion(v).err;
}

}  // namespace models
