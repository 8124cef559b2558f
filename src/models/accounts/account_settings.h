#pragma once
// Table account_settings: the signed-in user's preferences, one row per user
// (KtlAccountId is the service's id of the user), and the remembered key
// passphrase in its encrypted form.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct AccountSettings {
  int64_t Id = 0;
  int64_t KtlAccountId = 0;
  int64_t EncryptEmail = 0;
  int64_t VerifyEmail = 0;
  std::string RememberPassphraseDuration;  // "never", "reboot", "forever" or seconds in decimal
  std::string PassphraseFileName;
  std::string EncryptedPassphrase;
  int64_t PassphraseExpiresIn = 0;         // Unix seconds
  int64_t CheckForNewEmailInterval = 0;    // minutes; 0: no periodic check
  std::string Signature;
  int64_t InviteAcceptNotification = 0;
  int64_t InviteRequestNotification = 0;
  std::string LastNotificationSyncTime;
  std::string GlobalFont;
  std::string SignatureType;               // "global" or "individual"
  std::string Theme;

  // The passphrase memory (its rules in passphrase_memory.h): store by the row's
  // RememberPassphraseDuration, recall ("" when none may be used), and the
  // test for "never".
  void SetPassphraseValue(const std::string& passphrase);
  std::string GetPassphraseValue();
  bool NeverRemeberPassphrase() const;
};

const orm::Model<AccountSettings>& ModelOf(orm::Tag<AccountSettings>);

ktl::Result<int64_t> AddAccountSettings(AccountSettings& m);
// Writes every column of the row with the record's Id; the missing-row error
// (orm::IsNoRows) when there is none.
ktl::Error UpdateAccountSettingsById(const AccountSettings& m);
// Writes only the named columns (field or column names), so writers of
// different settings (the settings API, the passphrase memory, the
// notification jobs) do not undo each other's changes.
ktl::Error UpdateAccountSettingsColumnsById(const AccountSettings& m, const std::vector<std::string>& columns);
// The row of the service user id; the missing-row error when there is none.
ktl::Result<AccountSettings> GetAccountSettingsByKtlUserId(int64_t ktlUserId);

// The holder under which this user's private key, once opened, stays open
// (UnlockedKeyHolder) while the passphrase may be remembered; empty under
// "never" or when the user has no settings, so the key is opened for the one
// operation and locked again.
std::string HeldKeyHolder(int64_t ktlUserId);

void to_json(nlohmann::json& j, const AccountSettings& m);
void from_json(const nlohmann::json& j, AccountSettings& m);

}  // namespace models
