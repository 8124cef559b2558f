// GET and PUT /api/account/settings: the request user's preferences.
#include <string>
#include <vector>

#include "base/logs.h"
#include "conf/config.h"
#include "controllers/account_controller.h"
#include "controllers/passphrase_session.h"
#include "controllers/service_answers.h"
#include "framework/cron.h"
#include "framework/http_context.h"
#include "framework/session.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/signature_attachment.h"
#include "models/contacts/contact_queries.h"
#include "models/contacts/general_settings_ops.h"
#include "models/keys/pgp_key.h"
#include "rest_api_auth/rest_api_auth.h"
#include "tasks/tasks.h"

namespace controllers {
namespace {

// The rules of a save of the signature, which may be empty.
struct SignatureSaveRequest {
  std::string Name;
  std::vector<framework::FieldRules> ValidationFields() const { return {{"Name", Name, "Required"}}; }
};

// GetSettings and SaveSettings share this answer, so a user without a settings row gets the same
// 401 on reading and on writing. GetSettings also gives it when the user's own row cannot be read.
void SettingsNotFound(framework::Context& ctx) {
  WriteError(ctx, 401, "DB error", "Settings not found for the user");
}

std::string Or(const std::string& value, const std::string& fallback) { return value.empty() ? fallback : value; }

// The integer settings: the column each one changes.
int64_t* IntegerSetting(models::AccountSettings& s, const std::string& name, std::string& column) {
  // Each row ties a request name to its database column and, through a member pointer, to the
  // field of the record. An integer setting is added by adding a row here, with no further branch
  // in SaveSettings.
  struct Row {
    const char* name;
    const char* column;
    int64_t models::AccountSettings::*member;
  };
  static const Row rows[] = {
      {"encrypt_email", "EncryptEmail", &models::AccountSettings::EncryptEmail},
      {"verify_email", "VerifyEmail", &models::AccountSettings::VerifyEmail},
      {"check_for_new_email_interval", "CheckForNewEmailInterval", &models::AccountSettings::CheckForNewEmailInterval},
      {"invite_accept_notification", "InviteAcceptNotification", &models::AccountSettings::InviteAcceptNotification},
      {"invite_request_notification", "InviteRequestNotification",
       &models::AccountSettings::InviteRequestNotification},
  };
  // The pointer returned leads into the caller's `s`, so a write through it changes the record
  // that is saved later. When no name matches, `column` stays as it was and null tells
  // SaveSettings to try the text settings.
  for (const auto& r : rows) {
    if (name == r.name) {
      column = r.column;
      return &(s.*r.member);
    }
  }
  return nullptr;
}

// The text settings other than the passphrase memory.
std::string* TextSetting(models::AccountSettings& s, const std::string& name, std::string& column) {
  // The comma operator sets `column` first and then yields the field's address, so the two are
  // filled together or, for an unknown name, not at all.
  if (name == "signature") return column = "Signature", &s.Signature;
  if (name == "global_font") return column = "GlobalFont", &s.GlobalFont;
  if (name == "theme") return column = "Theme", &s.Theme;
  return nullptr;
}

// Mail checks at the new interval (none at 0), and the scheduler afresh.
void ReregisterMailJobs(int64_t interval) {
  // The interval goes first, so that the scheduler started below comes up after the change.
  tasks::ChangeMailCheckInterval(interval);
  auto& scheduler = framework::DefaultCronScheduler();
  // Stop is called only on a running scheduler, while Start follows in both cases; a scheduler
  // that was stopped before is therefore running afterwards.
  if (scheduler.Running()) scheduler.Stop();
  scheduler.Start();
}

}  // namespace

// Puts the settings row, attachments, general settings, user row, session and trust counters into
// one flat object. A missing settings or user row ends the request with 401, while failed reads of
// attachments, general settings or the key only leave an empty list, -1 or false in the answer.
void AccountController::GetSettings(framework::Context& ctx) {
  const int64_t user = rest_api_auth::RequestUser(ctx)->KtlUserId();
  auto settings = models::GetAccountSettingsByKtlUserId(user);
  if (!settings.ok()) return SettingsNotFound(ctx);
  const auto& s = settings.value;
  nlohmann::json view = nlohmann::json::object();
  view["encrypt_email"] = s.EncryptEmail;
  view["verify_email"] = s.VerifyEmail;
  view["invite_accept_notification"] = s.InviteAcceptNotification;
  view["invite_request_notification"] = s.InviteRequestNotification;
  view["check_for_new_email_interval"] = s.CheckForNewEmailInterval;
  view["remember_passphrase_duration"] = s.RememberPassphraseDuration;
  view["signature"] = s.Signature;
  // A column still empty in the row gets its default here, on reading; nothing is written back.
  view["signature_type"] = Or(s.SignatureType, "global");
  view["theme"] = Or(s.Theme, "light");
  view["global_font"] = Or(s.GlobalFont, conf::Config.DefaultGlobalFont);

  nlohmann::json attachments = nlohmann::json::array();
  // The filter takes this user's rows with EmailAccountId 0, so attachments stored under a
  // particular e-mail account are left out.
  auto listed = models::GetAllSignatureAttachment({{"EmailAccountId", "0"}, {"KtlUserId", std::to_string(user)}}, {},
                                                  {}, {}, 0, -1);
  if (listed.ok()) {
    for (const auto& a : listed.value.rows) attachments.push_back(a);
  } else {
    base::logs::Error("signature attachments:", listed.err.message());
  }
  view["signature_attachments"] = attachments;
  auto general = models::GetGeneralSettings();
  // The -1 keeps "no value could be read" apart from a stored 0. GetAddressBookStatus answers 0 in
  // the same case.
  view["contact_permission_approved"] =
      general.ok() && general.value ? general.value->ContactPermissionAllowed : int64_t{-1};
  // The interface's own name for this platform's settings pages.
  view["os"] = "darwin";

  auto me = models::GetKtlUserByKtlId(user);
  if (!me.ok()) return SettingsNotFound(ctx);
  bool settingsOk = false;
  // One and the same account must carry the primary address and have server settings; settings on
  // a second account do not make this true.
  for (const auto& row : models::GetAllEmailAccountWithSettings(me.value.KtlId, "")) {
    if (row.EmailAccountEmail == me.value.PrimaryEmailAddress && models::GetEmailSettingsByEmailAccountId(row.Id).ok())
      settingsOk = true;
  }
  view["email_settings_ok"] = settingsOk;
  view["pgp_key_ok"] = models::GetPgpKeyById(me.value.ActivePublicKeyId).ok();
  std::string authCode;
  // Without a session, or without the value in it, the field is still sent, as an empty string.
  if (auto session = ctx.ExistingSession()) authCode = session->Get<std::string>("AuthCode").value_or("");
  view["auth_code"] = authCode;
  view["otp"] = me.value.Otp;
  // The counters filter by the id of the local row, not by the service's id held in `user`; the
  // two must not be swapped.
  models::ContactParams filter{{"user_id", std::to_string(me.value.Id)}};
  view["fully_trusted"] = models::GetTrustedContactsTotal(filter, "full");
  view["mostly_trusted"] = models::GetTrustedContactsTotal(filter, "partial");
  ctx.WriteJson(200, nlohmann::json{{"account_settings", std::move(view)}});
}

// Saves one setting per request: the name picks an integer field, a text field or the passphrase
// memory. An unknown name is answered with 403 and a missing settings row with 401.
void AccountController::SaveSettings(framework::Context& ctx) {
  const AccountSettingsSaveRequest request{ctx.Input("name"), ctx.Input("value")};
  // An empty signature is a signature too: its value is not required.
  const bool signature = request.Name == "signature";
  if (signature ? !ValidateRequest(ctx, SignatureSaveRequest{request.Name}) : !ValidateRequest(ctx, request)) return;

  const int64_t user = rest_api_auth::RequestUser(ctx)->KtlUserId();
  auto settings = models::GetAccountSettingsByKtlUserId(user);
  // Without a stored row an empty record stands in, so that the name can still be looked up and an
  // unknown one gets its 403 before the missing row is reported.
  models::AccountSettings s = settings.ok() ? settings.value : models::AccountSettings{};
  std::string column;
  int64_t* integer = IntegerSetting(s, request.Name, column);
  std::string* text = integer ? nullptr : TextSetting(s, request.Name, column);
  const bool passphrase = request.Name == "remember_passphrase";
  if (!integer && !text && !passphrase) return ctx.SetStatus(403);
  if (!settings.ok()) return SettingsNotFound(ctx);

  // Only the changed columns are written: the notification jobs write
  // their sync time into the same row meanwhile.
  std::vector<std::string> columns;
  bool intervalChanged = false;
  if (integer) {
    const int64_t value = ParseIntParam(request.Value);
    // The comparison must come before the assignment below, because `integer` points into `s`.
    // With 5 stored, a request for 5 leaves the mail jobs alone, while 10 registers them again.
    intervalChanged = column == "CheckForNewEmailInterval" && value != *integer;
    *integer = value;
    columns.push_back(column);
  } else if (text) {
    *text = request.Value;
    columns.push_back(column);
    if (signature) {
      // Saving the text also sets the type, so both columns have to be in the list or the stored
      // type would stay as it was.
      s.SignatureType = "global";
      columns.push_back("SignatureType");
    }
  } else {
    // The request calls this setting "remember_passphrase", but the column and the key in the
    // GetSettings view carry the word duration.
    s.RememberPassphraseDuration = request.Value;
    columns.push_back("RememberPassphraseDuration");
    // "never" forgets whatever came with it; the memory writes its own
    // columns and removes its file.
    const std::string typed = request.Value == "never" ? "" : ctx.Input("passphrase");
    s.SetPassphraseValue(typed);
    SavePassphraseInSession(ctx, user, typed);
  }
  // `s` already holds the new interval here, written through `integer`.
  if (intervalChanged) ReregisterMailJobs(s.CheckForNewEmailInterval);
  if (auto err = models::UpdateAccountSettingsColumnsById(s, columns))
    base::logs::Error("SaveSettings:", request.Name, "not saved:", err.message());
  // The interface takes any answer but 204 as a failure to show; the row
  // is read again by the next view.
  ctx.SetStatus(204);
}

}  // namespace controllers
