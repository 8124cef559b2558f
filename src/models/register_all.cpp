#include "models/register_all.h"

#include "models/account_settings.h"
#include "models/general_settings.h"
#include "models/installation.h"
#include "models/ktl_user.h"
#include "models/oauth_access_token.h"
#include "models/version.h"
#include "orm/model.h"

namespace models {

void RegisterAll() {
  orm::Register<AccountSettings>();
  orm::Register<GeneralSettings>();
  orm::Register<Installation>();
  orm::Register<OauthAccessToken>();
  orm::Register<KtlUser>();
  orm::Register<Version>();
}

}  // namespace models
