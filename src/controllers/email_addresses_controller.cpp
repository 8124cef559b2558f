#include "controllers/email_addresses_controller.h"

#include <charconv>
#include <chrono>
#include <optional>

#include "base/logs.h"
#include "controllers/passphrase_session.h"
#include "controllers/service_answers.h"
#include "framework/session.h"
#include "ktl_api_sdk/api/account.h"
#include "ktl_api_sdk/api/login.h"
#include "models/accounts/account_deletion_port.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/email_account.h"
#include "models/accounts/ktl_user.h"
#include "orm/db.h"
#include "websocket_service/websocket_service.h"
#include "framework/http_context.h"
#include "models/accounts/server_settings_edit.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/channels.h"
#include "rest_api_auth/rest_api_auth.h"
#include "tasks/tasks.h"

namespace controllers {
namespace {

// How long a handler waits for room in a full request channel.
constexpr std::chrono::seconds kChannelWait{10};

void WriteOutcome(framework::Context& ctx, int status, const nlohmann::json& body) {
  if (body.is_null()) return ctx.SetStatus(status);
  ctx.WriteJson(status, body);
}

// After working logins the account's mailbox is fetched for the first time
// (inbox first, then IDLE) and the encrypted mail is looked at again.
void QueueFirstFetch(int64_t ktlUserId, int64_t accountId, const std::string& triggeredBy) {
  models::EmailRequestEvent request;
  request.UserId = ktlUserId;
  request.EmailAccountId = accountId;
  request.OnlyFetchInbox = true;
  request.PrefetchNextEmails = true;
  request.StartImaplIdle = true;
  if (auto err = tasks::ScheduleAfterEmailAuthenticationTask(request))
    models::LogOperationFailure("email_addresses", "ScheduleAfterEmailAuthenticationTask", err);
  // A request the full channel refused is logged by SendWithin; the next
  // periodic run of the encrypted mail catches up.
  (void)models::SendWithin(models::PublishEncryptedEmailRequest(),
                           models::EncryptedEmailRequestEvent{ktlUserId, triggeredBy}, kChannelWait,
                           "PublishEncryptedEmailRequest");
}

}  // namespace

void Email_addressesController::Put(framework::Context& ctx) {
  const int64_t id = ParseIntParam(ctx.Param("id"));
  models::ServerSettingsForm form;
  form.Personal = ctx.Input("personal");
  form.IncomingUsername = ctx.Input("incoming_username");
  form.IncomingPassword = ctx.Input("incoming_password");
  form.IncomingServerType = ctx.Input("incoming_server_type");
  form.IncomingServerHost = ctx.Input("incoming_server_host");
  form.IncomingServerPort = ctx.Input("incoming_server_port");
  form.IncomingSecurityType = ctx.Input("incoming_security_type");
  form.OutgoingUsername = ctx.Input("outgoing_username");
  form.OutgoingPassword = ctx.Input("outgoing_password");
  form.OutgoingServerType = ctx.Input("outgoing_server_type");
  form.OutgoingServerHost = ctx.Input("outgoing_server_host");
  form.OutgoingServerPort = ctx.Input("outgoing_server_port");
  form.OutgoingSecurityType = ctx.Input("outgoing_security_type");
  auto as = rest_api_auth::RequestUser(ctx);
  const auto outcome = models::EditServerSettings(*as, id, form);
  if (outcome.Saved && outcome.Authenticated) QueueFirstFetch(as->KtlUserId(), id, "Manual Email settings update");
  WriteOutcome(ctx, outcome.Status, outcome.Body);
}

}  // namespace controllers

namespace controllers {
namespace {

// The row `id` when it is the user's; otherwise the refusal is answered
// (`missing` for no row, `foreign` for another owner's, a contact's included).
std::optional<models::EmailAccount> OwnRow(framework::Context& ctx, int64_t id, int64_t owner, int missing,
                                           int foreign) {
  auto row = models::GetEmailAccountById(id);
  if (!row.ok()) {
    if (!orm::IsNoRows(row.err)) base::logs::Error("GetEmailAccountById error", row.err.message());
    ctx.SetStatus(missing);
    return std::nullopt;
  }
  if (row.value.EmailAccountKtlUserId != owner) {
    ctx.SetStatus(foreign);
    return std::nullopt;
  }
  return row.value;
}

// The switch value "enable": exactly a decimal 0 or 1.
std::optional<int64_t> ReadSwitch(framework::Context& ctx) {
  const std::string text = ctx.Input("enable");
  int64_t value = -1;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || (value != 0 && value != 1)) {
    WriteError(ctx, 401, "validation_error", "Invalid param");
    return std::nullopt;
  }
  return value;
}

void PublishSyncUid(int64_t owner) {
  websocket_service::PublishFor(owner, nlohmann::json{{"type", "SYNC_UID"}, {"data", nlohmann::json::object()}});
}

// The passphrase that opens the user's key: the session's, else the
// remembered one; empty when neither.
std::string KeyPassphrase(framework::Context& ctx, int64_t owner, const std::string& who) {
  if (auto cached = PassphraseFromSession(ctx, owner)) {
    base::logs::Info(who, ":: Reading passphrase from session");
    return *cached;
  }
  base::logs::Info(who, ":: Reading passphrase from account settings");
  auto settings = models::GetAccountSettingsByKtlUserId(owner);
  return settings.ok() ? settings.value.GetPassphraseValue() : "";
}

}  // namespace

void Email_addressesController::GetAll(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetAccountInfo(tokens.Access, tokens.Refresh, status);
  const auto* record = reply.Get<ktl_api_sdk::models::KtlUser>();
  const bool ok = status == 200 && record;
  LogServiceCall(*as, ok, "GET", "account/", reply, status);
  if (!ok) return WriteServiceFailure(ctx, status, reply);
  ktl_api_sdk::models::KtlUser account = *record;

  if (account.Status == "deleted") {
    // The renewed pair was stored above, before the wipe takes the rows.
    models::RunAccountDeletion(account.Id);
    auto session = ctx.SessionStart();
    if (!session) {
      base::logs::Error("Session start error");
      return ctx.SetStatus(401);
    }
    rest_api_auth::ForgetTokenInSession(*session);
    session->Delete(PassphraseSessionKey(account.Id));
    websocket_service::PublishFor(account.Id, nlohmann::json{{"type", "ACCOUNT_DELETED"}});
    return ctx.SetStatus(401);
  }

  auto user = models::GetKtlUserByKtlId(as->KtlUserId());
  if (!user.ok()) {
    if (!orm::IsNoRows(user.err)) base::logs::Error("GetKtlUserByKtlId error", user.err.message());
    return ctx.WriteJson(200, {{"email_addresses", ServiceJson(account)}});
  }
  if (account.Status == "verified") account.KtlUser_ = true;
  user.value.SyncKtlUserData(account);
  user.value.SyncEmails(account.Emails);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& row : models::GetAllEmailAccountWithSettings(as->KtlUserId(), "")) list.push_back(row);
  ctx.WriteJson(200, {{"email_addresses", list}});
}

void Email_addressesController::GetOne(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  auto row = OwnRow(ctx, ParseIntParam(ctx.Param("id")), as->KtlUserId(), 404, 403);
  if (!row) return;
  ctx.WriteJson(200, {{"email_address", row->GetJson(*as)}});
}

void Email_addressesController::Delete(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  const int64_t owner = as->KtlUserId();
  auto row = OwnRow(ctx, ParseIntParam(ctx.Param("id")), owner, 404, 404);
  if (!row) return;
  if (row->EmailAccountIsPrimary == 1) return ctx.SetStatus(403);

  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::DeleteEmailAccount(tokens.Access, tokens.Refresh, row->EmailAccountKtlEmailAccountId,
                                                    status);
  const std::string path = "emails/" + std::to_string(row->EmailAccountKtlEmailAccountId);
  LogServiceCall(*as, status == 204, "DELETE", path, reply, status);
  if (status == 204) {
    auto user = models::GetKtlUserByKtlId(owner);
    if (user.ok()) {
      const std::string passphrase = KeyPassphrase(ctx, owner, "DeleteEmailAccount");
      if (passphrase.empty()) {
        base::logs::Error("DeleteEmailAccount :: empty passphrase");
        PublishSyncUid(owner);
      } else if (auto err = user.value.DeleteUserIdFromKey(row->EmailAccountEmail, passphrase, *as)) {
        PublishSyncUid(owner);
        base::logs::Error("DeleteUserIdFromKey error", err.message());
      }
    }
  }
  // The local row goes even after a refusal: the next list brings back what
  // the service still holds.
  if (auto err = models::DeleteEmailAccount(row->Id)) base::logs::Error("DeleteEmailAccount error", err.message());
  ctx.SetStatus(ServiceStatus(status));
}

void Email_addressesController::Enable(framework::Context& ctx) {
  auto value = ReadSwitch(ctx);
  if (!value) return;
  auto as = rest_api_auth::RequestUser(ctx);
  auto row = OwnRow(ctx, ParseIntParam(ctx.Param("id")), as->KtlUserId(), 404, 403);
  if (!row) return;
  if (row->EmailAccountIsPrimary == 1) return WriteError(ctx, 403, "validation_error", "Primary email can't be disabled.");
  row->EmailAccountEnabled = *value;
  if (auto err = models::UpdateEmailAccountColumnsById(*row, {"EmailAccountEnabled"})) {
    base::logs::Error("UpdateEmailAccountById error", err.message());
    return WriteError(ctx, 500, "validation_error", "The account could not be saved: " + err.message());
  }
  ctx.SetStatus(204);
}

void Email_addressesController::EnableConversationView(framework::Context& ctx) {
  auto value = ReadSwitch(ctx);
  if (!value) return;
  auto as = rest_api_auth::RequestUser(ctx);
  auto row = OwnRow(ctx, ParseIntParam(ctx.Param("id")), as->KtlUserId(), 404, 403);
  if (!row) return;
  row->ConversationViewEnabled = *value == 1;
  if (auto err = models::UpdateEmailAccountColumnsById(*row, {"ConversationViewEnabled"})) {
    base::logs::Error("UpdateEmailAccountById error", err.message());
    return WriteError(ctx, 500, "validation_error", "The account could not be saved: " + err.message());
  }
  ctx.SetStatus(204);
}

void Email_addressesController::MakePrimary(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  const int64_t owner = as->KtlUserId();
  auto row = OwnRow(ctx, ParseIntParam(ctx.Param("id")), owner, 404, 403);
  if (!row) return;
  if (models::GetAllEmailAccountWithSettings(owner, row->EmailAccountEmail).empty()) return ctx.SetStatus(404);

  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::UpdateUser(tokens.Access, tokens.Refresh, {{"email", row->EmailAccountEmail}}, status);
  LogServiceCall(*as, status == 200, "PUT", "account", reply, status);
  if (status != 200) return WriteServiceFailure(ctx, status, reply);

  // One transaction: requests for two addresses at once leave one primary.
  auto err = orm::Transaction([&]() -> ktl::Error {
    auto primaries = models::GetAllEmailAccount(
        {{"EmailAccountIsPrimary", "1"}, {"EmailAccountKtlUserId", std::to_string(owner)}}, {}, {}, {}, 0, -1);
    if (!primaries.ok()) return primaries.err;
    for (auto& p : primaries.value.rows) {
      p.EmailAccountIsPrimary = 0;
      if (auto e = models::UpdateEmailAccountColumnsById(p, {"EmailAccountIsPrimary"})) return e;
    }
    row->EmailAccountIsPrimary = 1;
    row->EmailAccountEnabled = 1;
    return models::UpdateEmailAccountColumnsById(*row, {"EmailAccountIsPrimary", "EmailAccountEnabled"});
  });
  if (err) {
    base::logs::Error("MakePrimary: local change not saved", err.message());
    return WriteError(ctx, 500, "validation_error", "The primary address could not be saved: " + err.message());
  }
  auto user = models::GetKtlUserByKtlId(owner);
  if (user.ok()) {
    user.value.PrimaryEmailAddress = row->EmailAccountEmail;
    if (auto e = models::UpdateKtlUserColumnsById(user.value, {"PrimaryEmailAddress"}))
      base::logs::Error("UpdateKtlUserById error", e.message());
  }
  ctx.WriteJson(200, true);
}

void Email_addressesController::SaveSignature(framework::Context& ctx) {
  const std::string signature = ctx.Input("signature");
  auto as = rest_api_auth::RequestUser(ctx);
  const int64_t owner = as->KtlUserId();
  auto row = OwnRow(ctx, ParseIntParam(ctx.Param("id")), owner, 404, 403);
  if (!row) return;
  auto settings = models::GetAccountSettingsByKtlUserId(owner);
  if (settings.ok() && settings.value.SignatureType != "individual") {
    settings.value.SignatureType = "individual";
    if (auto err = models::UpdateAccountSettingsColumnsById(settings.value, {"SignatureType"}))
      base::logs::Error("UpdateAccountSettingsById error", err.message());
  }
  row->Signature = signature;
  if (auto err = models::UpdateEmailAccountColumnsById(*row, {"Signature"})) {
    base::logs::Error("UpdateEmailAccountById error", err.message());
    return WriteError(ctx, 500, "validation_error", "The signature could not be saved: " + err.message());
  }
  ctx.SetStatus(204);
}

void Email_addressesController::SaveSignatureForAll(framework::Context& ctx) {
  const std::string signature = ctx.Input("signature");
  auto as = rest_api_auth::RequestUser(ctx);
  const int64_t owner = as->KtlUserId();
  auto rows = models::GetAllEmailAccount({{"EmailAccountKtlUserId", std::to_string(owner)}}, {}, {}, {}, 0, -1);
  if (!rows.ok()) base::logs::Error("GetAllEmailAccount error", rows.err.message());
  for (auto& row : rows.value.rows) {
    row.Signature = signature;
    if (auto err = models::UpdateEmailAccountColumnsById(row, {"Signature"}))
      base::logs::Error("UpdateEmailAccountById error", err.message());
  }
  auto settings = models::GetAccountSettingsByKtlUserId(owner);
  if (settings.ok()) {
    settings.value.SignatureType = "global";
    settings.value.Signature = signature;
    if (auto err = models::UpdateAccountSettingsColumnsById(settings.value, {"SignatureType", "Signature"}))
      base::logs::Error("UpdateAccountSettingsById error", err.message());
  }
  ctx.SetStatus(204);
}

void Email_addressesController::CheckMail(framework::Context& ctx) {
  const int64_t accountId = ParseIntParam(ctx.Input("email_account_id"));
  const std::string folder = ctx.Input("folder");
  auto as = rest_api_auth::RequestUser(ctx);
  auto row = OwnRow(ctx, accountId, as->KtlUserId(), 401, 403);
  if (!row) return;
  if (auto err = tasks::ScheduleCheckEmailTask(as->KtlUserId(), row->Id, folder))
    base::logs::Error("ScheduleCheckEmailTask failed", err.message());
  ctx.WriteJson(201, "done");
}

}  // namespace controllers
