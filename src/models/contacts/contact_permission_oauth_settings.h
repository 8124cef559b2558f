#pragma once
// Table contact_permission_oauth_settings: the OAuth grants a user gave for
// contact access, one row per (service user, provider). The two tokens are
// stored sealed (platform::SecretStore) and never logged; nothing in the
// program reads them back yet.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "orm/model.h"

namespace models {

struct ContactPermissionOauthSettings {
  int64_t Id = 0;
  int64_t KtlId = 0;  // service id of the user who granted access
  std::string OauthServiceProvider;
  std::string AccessToken;     // sealed
  std::string RefreshToken;    // sealed
  int64_t TokenExpiresAt = 0;  // Unix seconds
  int64_t IsAuthenticated = 0;

  static std::string TableName() { return "contact_permission_oauth_settings"; }
};

const orm::Model<ContactPermissionOauthSettings>& ModelOf(orm::Tag<ContactPermissionOauthSettings>);

ktl::Result<int64_t> AddContactPermissionOauthSettings(ContactPermissionOauthSettings& m);
// The first row of this user and provider; the no-row error when none.
ktl::Result<ContactPermissionOauthSettings> GetContactPermissionOauthSettingsByKtlIdAndOauthServiceProvider(
    int64_t ktlId, const std::string& provider);
// Writes every column of the row with the record's Id; the no-row error when
// there is none.
ktl::Error UpdateContactPermissionOauthSettingsById(const ContactPermissionOauthSettings& m);

}  // namespace models
