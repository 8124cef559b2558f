#include "models/accounts/account_settings.h"

#include "orm/json.h"

namespace models {

const orm::Model<AccountSettings>& ModelOf(orm::Tag<AccountSettings>) {
  using M = AccountSettings;
  static const orm::Model<M> model = [] {
    orm::Model<M> m("account_settings");
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("KtlAccountId", &M::KtlAccountId, {orm::Unique()})
        .Col("EncryptEmail", &M::EncryptEmail)
        .Col("VerifyEmail", &M::VerifyEmail)
        .Col("RememberPassphraseDuration", &M::RememberPassphraseDuration, {orm::Size(128)})
        .Col("PassphraseFileName", &M::PassphraseFileName, {orm::Size(128)})
        .Col("EncryptedPassphrase", &M::EncryptedPassphrase, {orm::Size(128)})
        .Col("PassphraseExpiresIn", &M::PassphraseExpiresIn)
        .Col("CheckForNewEmailInterval", &M::CheckForNewEmailInterval)
        .Col("Signature", &M::Signature, {orm::Size(128)})
        .Col("InviteAcceptNotification", &M::InviteAcceptNotification)
        .Col("InviteRequestNotification", &M::InviteRequestNotification)
        .Col("LastNotificationSyncTime", &M::LastNotificationSyncTime, {orm::Size(128)})
        .Col("GlobalFont", &M::GlobalFont, {orm::Size(128)})
        .Col("SignatureType", &M::SignatureType, {orm::Size(128)})
        .Col("Theme", &M::Theme, {orm::Size(128), orm::Default(orm::Value(std::string("light")))});
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddAccountSettings(AccountSettings& m) { return orm::Insert(m); }
ktl::Error UpdateAccountSettingsById(const AccountSettings& m) { return orm::UpdateById(m); }
ktl::Error UpdateAccountSettingsColumnsById(const AccountSettings& m, const std::vector<std::string>& columns) {
  if (columns.empty()) return ktl::Error("no column to update");
  return orm::UpdateColumnsById(m, columns);
}
ktl::Result<AccountSettings> GetAccountSettingsByKtlUserId(int64_t ktlUserId) {
  return orm::GetOneBy<AccountSettings>("ktl_account_id", orm::Value(ktlUserId));
}

void to_json(nlohmann::json& j, const AccountSettings& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, AccountSettings& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models
