/*
 * Builds the JSON account summary from a service record and local data. The record's own fields
 * are copied first, then one walk over the user's local e-mail accounts collects the account list,
 * the settings status of each and the primary account. Unread counts and trust counters come from
 * further local queries. The caller's SummaryFor value decides how "email_settings_ok" is judged
 * and whether "otp" is added.
 */
#include "controllers/account_summary.h"

#include <string>

#include "controllers/service_answers.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/jobs/ktl_notification.h"
#include "models/store/email_group.h"

namespace controllers {

// The three conditions must hold for the same key: an inactive public e-mail key beside an active
// key of another purpose gives false. A record without keys gives false too.
bool HasActivePublicEmailKey(const ktl_api_sdk::models::KtlUser& record) {
  for (const auto& key : record.PgpKeys) {
    if (key.Purpose == "email" && key.KeyType == "public" && key.Active) return true;
  }
  return false;
}

nlohmann::json BuildAccountSummary(const ktl_api_sdk::models::KtlUser& record, SummaryFor kind,
                                   models::ContactParams contactFilter) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = record.Id;
  out["ktl_user"] = record.KtlUser_;
  out["service_id"] = record.ServiceId;
  out["avatar_urls"] = ServiceJson(record.Avatar);
  out["first_name"] = record.FirstName;
  out["last_name"] = record.LastName;
  out["company_name"] = record.CompanyName;
  out["status"] = record.Status;
  out["primary_email_address"] = record.PrimaryEmailAddress;

  const auto rows = models::GetAllEmailAccountWithSettings(record.Id, "");
  // Stays null in the answer when no local account carries the primary address.
  nlohmann::json primary = nullptr;
  bool primaryHasSettings = false;
  bool anyHasSettings = false;
  nlohmann::json statuses = nlohmann::json::array();
  nlohmann::json accounts = nlohmann::json::array();
  for (const auto& row : rows) {
    const bool hasSettings = models::GetEmailSettingsByEmailAccountId(row.Id).ok();
    statuses.push_back({{"email_account_id", row.Id}, {"status", hasSettings}});
    anyHasSettings = anyHasSettings || hasSettings;
    // The last matching row wins, as the list is walked in order.
    if (row.EmailAccountEmail == record.PrimaryEmailAddress) {
      primary = row;
      primaryHasSettings = hasSettings;
    }
    accounts.push_back(row);
  }
  out["primary_email"] = primary;
  // Suppose the primary account has no server settings but a second one does: the sign-in summary
  // says true, the account view false.
  out["email_settings_ok"] = kind == SummaryFor::SignIn ? anyHasSettings : primaryHasSettings;
  out["pgp_key_ok"] = HasActivePublicEmailKey(record);
  out["email_settings_statuses"] = statuses;
  out["email_accounts"] = accounts;
  nlohmann::json unread = nlohmann::json::array();
  for (const auto& count : models::GetUnreadEmailCount(record.Id)) unread.push_back(count);
  out["unread_emails"] = unread;
  // Unread notifications (status 0), the count the notification list shows
  // as unread; a hidden or read one is not waiting for the user.
  out["total_notification"] = models::GetKtlNotificationCounts(record.Id).unread_count;
  if (kind == SummaryFor::AccountView) out["otp"] = record.Otp;

  if (auto me = models::GetKtlUserByKtlId(record.Id); me.ok()) {
    // The record's id is the service's, so the local row is looked up for the id the counters
    // need. Any "user_id" the caller put in the filter is replaced. Without a local row both trust
    // fields are absent rather than zero.
    contactFilter["user_id"] = std::to_string(me.value.Id);
    out["fully_trusted"] = models::GetTrustedContactsTotal(contactFilter, "full");
    out["mostly_trusted"] = models::GetTrustedContactsTotal(contactFilter, "partial");
  }
  return out;
}

}  // namespace controllers
