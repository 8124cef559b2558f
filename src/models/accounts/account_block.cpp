#include "models/accounts/account_block.h"

#include "models/accounts/service_tokens.h"
#include "orm/db.h"

namespace models {
namespace {

// One row of a prepared query; none when it fails or finds nothing. Plain
// queries: the model lookups may log, and this runs beside the log writer.
std::optional<std::vector<orm::Value>> FirstRow(const std::string& sql, int64_t id) {
  auto rows = orm::Query(sql, {orm::Value(id)});
  if (!rows.ok() || rows.value.empty()) return std::nullopt;
  return rows.value.front();
}

}  // namespace

std::optional<framework::logs::AccountSummary> SignedInAccountSummary() {
  const int64_t user = CurrentKtlUserId();
  if (user <= 0) return std::nullopt;
  auto status = FirstRow("SELECT ktl_user_status FROM ktl_user WHERE ktl_id = ? ORDER BY id LIMIT 1", user);
  auto settings = FirstRow(
      "SELECT encrypt_email, verify_email, remember_passphrase_duration, check_for_new_email_interval "
      "FROM account_settings WHERE ktl_account_id = ? ORDER BY id LIMIT 1",
      user);
  if (!status || !settings) return std::nullopt;
  framework::logs::AccountSummary s;
  s.ktlUserId = user;
  s.status = orm::detail::ToText((*status)[0]);
  // A failed count is no key and no account.
  auto keys = FirstRow(
      "SELECT count(*) FROM pgp_key WHERE pgp_key_ktl_user_id = ? AND purpose = 'email' AND key_type = 'public' "
      "AND is_active = 1",
      user);
  s.publicKeyAvailable = keys && orm::detail::ToInt((*keys)[0]) > 0;
  auto accounts = FirstRow("SELECT count(*) FROM email_account WHERE email_account_ktl_user_id = ?", user);
  s.emailAccounts = accounts ? orm::detail::ToInt((*accounts)[0]) : 0;
  s.encryptEmail = orm::detail::ToInt((*settings)[0]) == 1;
  s.verifyEmail = orm::detail::ToInt((*settings)[1]) == 1;
  s.rememberPassphraseDuration = orm::detail::ToText((*settings)[2]);
  s.checkForNewEmailInterval = orm::detail::ToInt((*settings)[3]);
  return s;
}

std::string GetAccountWithSettingsMessage() {
  auto summary = SignedInAccountSummary();
  return summary ? framework::logs::AccountBlock(*summary) : std::string();
}

}  // namespace models
