#include "models/register_all.h"

#include "models/oauth_access_token.h"
#include "orm/model.h"

namespace models {

void RegisterAll() {
  orm::Register<OauthAccessToken>();
}

}  // namespace models
