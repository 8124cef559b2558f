/*
 * Handles the requests that list, add, change, check and remove a user's mail addresses. The
 * account service is asked first wherever it holds the fact in question, and the local rows, the
 * user's OpenPGP key and the mail queues then follow its answer. Handlers that load a row by id go
 * through one ownership check, which writes the refusal itself, so they only return when it yields
 * nothing. Adding an address takes one of three roads, picked by the OAuth code and the account id
 * of the request. Progress, and the need for a passphrase, reach the interface over the websocket
 * beside the HTTP answer.
 */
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
#include "lib/oauth2utils/oauth2utils.h"
#include "models/accounts/email_autoconfig.h"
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

// A null body means the status is the whole answer. An empty object or empty string is not null
// and is still written as JSON.
void WriteOutcome(framework::Context& ctx, int status, const nlohmann::json& body) {
  if (body.is_null()) return ctx.SetStatus(status);
  ctx.WriteJson(status, body);
}

// After working logins the account's mailbox is fetched for the first time
// (inbox first, then IDLE) and the encrypted mail is looked at again.
void QueueFirstFetch(int64_t ktlUserId, int64_t accountId, const std::string& triggeredBy) {
  // Nothing is returned: a request that could not be queued is only logged, so callers answer the
  // same either way. They call this before writing their answer, so a full channel can hold the
  // response back for up to the ten seconds of kChannelWait.
  base::logs::Info("queue first fetch for account", accountId, triggeredBy);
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

// The form fields are passed on as the text that was sent; ports and types are not parsed here.
// EditServerSettings gets the user together with the id, and its outcome supplies both the status
// and the body of the answer.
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
  // Both flags are needed: settings that were saved without a working login queue no fetch.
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
  // Every read error gives the `missing` status, but only one other than "no rows" is logged, as
  // an absent row is an ordinary case. When nothing is returned the status is already set, so the
  // caller must return without writing another answer.
  auto row = models::GetEmailAccountById(id);
  if (!row.ok()) {
    if (!orm::IsNoRows(row.err)) base::logs::Error("GetEmailAccountById error", row.err.message());
    ctx.SetStatus(missing);
    return std::nullopt;
  }
  // Ids come from the request, so this comparison is what keeps one user out of another's row.
  // Callers that pass the same number for `missing` and `foreign` make the two cases look alike
  // from outside.
  if (row.value.EmailAccountKtlUserId != owner) {
    ctx.SetStatus(foreign);
    return std::nullopt;
  }
  return row.value;
}

// The switch value "enable": exactly a decimal 0 or 1.
std::optional<int64_t> ReadSwitch(framework::Context& ctx) {
  // The end pointer must reach the end of the text, so "1x" is refused although its first digit
  // parses, and "2" parses but fails the range test. from_chars skips no blanks, so " 1" is
  // refused too. On refusal the 401 is already written and the caller just returns.
  const std::string text = ctx.Input("enable");
  int64_t value = -1;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || (value != 0 && value != 1)) {
    WriteError(ctx, 401, "validation_error", "Invalid param");
    return std::nullopt;
  }
  return value;
}

// Tells the user's open interface that the key's user ids still have to be brought into line,
// which needs a passphrase from the user. The empty "data" object keeps the event in the
// type-and-data shape of the setup events.
void PublishSyncUid(int64_t owner) {
  websocket_service::PublishFor(owner, nlohmann::json{{"type", "SYNC_UID"}, {"data", nlohmann::json::object()}});
}

// The passphrase that opens the user's key: the session's, else the
// remembered one; empty when neither.
std::string KeyPassphrase(framework::Context& ctx, int64_t owner, const std::string& who) {
  // `who` only labels the log lines. Settings that cannot be read give the same empty string as
  // settings without a passphrase, so callers have one case to test for: empty means the user has
  // to be asked.
  if (auto cached = PassphraseFromSession(ctx, owner)) {
    base::logs::Info(who, ":: Reading passphrase from session");
    return *cached;
  }
  base::logs::Info(who, ":: Reading passphrase from account settings");
  auto settings = models::GetAccountSettingsByKtlUserId(owner);
  return settings.ok() ? settings.value.GetPassphraseValue() : "";
}

}  // namespace

// Listing is also the point where local data catches up with the service: the account is fetched,
// the user and the address rows are synchronised from it, and only then is the list read from the
// local table.
void Email_addressesController::GetAll(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetAccountInfo(tokens.Access, tokens.Refresh, status);
  const auto* record = reply.Get<ktl_api_sdk::models::KtlUser>();
  // A 200 whose body does not hold a user record counts as a failure too; without this test the
  // dereference below could hit a null pointer.
  const bool ok = status == 200 && record;
  LogServiceCall(*as, ok, "GET", "account/", reply, status);
  if (!ok) return WriteServiceFailure(ctx, status, reply);
  // A copy, because the record is reached through a pointer to const and a field is changed
  // further down.
  ktl_api_sdk::models::KtlUser account = *record;

  // The service reports the account as deleted: local data is wiped first, then the session loses
  // its token and passphrase, then open interfaces are told. The answer is 401 whether or not the
  // session could be started, but without a session the event is not sent.
  if (account.Status == "deleted") {
    // The renewed pair was stored above, before the wipe takes the rows.
    models::RunAccountDeletion(account.Id);
    auto session = ctx.SessionStart();
    if (!session) {
      base::logs::Error("Session start error");
      return ctx.SetStatus(401);
    }
    rest_api_auth::ForgetTokenInSession(*session);
    // The passphrase is stored under a key built from the account id, so it has to be removed
    // separately from the token.
    session->Delete(PassphraseSessionKey(account.Id));
    websocket_service::PublishFor(account.Id, nlohmann::json{{"type", "ACCOUNT_DELETED"}});
    return ctx.SetStatus(401);
  }

  // Without a local user there is nothing to synchronise, so the service's own record is sent
  // under the same name. It is the JSON of one account, where the normal path sends an array of
  // rows.
  auto user = models::GetKtlUserByKtlId(as->KtlUserId());
  if (!user.ok()) {
    if (!orm::IsNoRows(user.err)) base::logs::Error("GetKtlUserByKtlId error", user.err.message());
    return ctx.WriteJson(200, {{"email_addresses", ServiceJson(account)}});
  }
  // Set before SyncKtlUserData, which takes the record as its source and would otherwise not see
  // the flag.
  if (account.Status == "verified") account.KtlUser_ = true;
  user.value.SyncKtlUserData(account);
  // Must run before the list below is read, or addresses just added or removed at the service
  // would show up only on the following request.
  user.value.SyncEmails(account.Emails);
  // Starts as an explicit array so that a user without rows gets [] and not null.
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

// The service is asked first, the key is touched only if it agreed, and the local row is removed
// in either case. The key and row steps log their failures without changing the answer, which
// reflects the service's status alone.
void Email_addressesController::Delete(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  const int64_t owner = as->KtlUserId();
  // Both cases answer 404 here, unlike the other handlers, so the reply does not tell whether the
  // id belongs to someone else.
  auto row = OwnRow(ctx, ParseIntParam(ctx.Param("id")), owner, 404, 404);
  if (!row) return;
  // Checked before the service is called: a primary address has to be replaced through MakePrimary
  // before it can go.
  if (row->EmailAccountIsPrimary == 1) return ctx.SetStatus(403);

  const auto tokens = as->Tokens();
  int status = 0;
  // Two ids are in play: the service knows the address by EmailAccountKtlEmailAccountId, while the
  // local table uses Id. Swapping them would address a different record.
  auto reply = ktl_api_sdk::api::DeleteEmailAccount(tokens.Access, tokens.Refresh, row->EmailAccountKtlEmailAccountId,
                                                    status);
  const std::string path = "emails/" + std::to_string(row->EmailAccountKtlEmailAccountId);
  LogServiceCall(*as, status == 204, "DELETE", path, reply, status);
  // Only a confirmed removal changes the key. After a refusal the service still holds the address,
  // so its user id has to stay.
  if (status == 204) {
    auto user = models::GetKtlUserByKtlId(owner);
    // Without a key there is no user id to remove and nothing to ask for.
    if (user.ok() && user.value.GetActivePrivateKey().ok()) {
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
  // Read first, so a bad value is refused before any row is loaded.
  auto value = ReadSwitch(ctx);
  if (!value) return;
  auto as = rest_api_auth::RequestUser(ctx);
  auto row = OwnRow(ctx, ParseIntParam(ctx.Param("id")), as->KtlUserId(), 404, 403);
  if (!row) return;
  // Applies to both values: even "enable" 1 is refused for the primary address. MakePrimary is the
  // handler that turns a primary address on.
  if (row->EmailAccountIsPrimary == 1) return WriteError(ctx, 403, "validation_error", "Primary email can't be disabled.");
  row->EmailAccountEnabled = *value;
  if (auto err = models::UpdateEmailAccountColumnsById(*row, {"EmailAccountEnabled"})) {
    base::logs::Error("UpdateEmailAccountById error", err.message());
    return WriteError(ctx, 500, "validation_error", "The account could not be saved: " + err.message());
  }
  ctx.SetStatus(204);
}

// Works like Enable but has no test for the primary address, since the conversation view is a
// display choice that can be changed for each address of the user.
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

// The change is made at the service first, then in the local rows, then in the user's record. A
// refusal by the service returns before anything local is written.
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
    // All current primaries are cleared, not just one, and the chosen row is set last. If A is
    // primary and B is chosen, A goes to 0 and B to 1; if A is chosen again, it is written as 0
    // and then as 1, so the order matters.
    for (auto& p : primaries.value.rows) {
      p.EmailAccountIsPrimary = 0;
      if (auto e = models::UpdateEmailAccountColumnsById(p, {"EmailAccountIsPrimary"})) return e;
    }
    row->EmailAccountIsPrimary = 1;
    // A primary address must also be enabled: Enable refuses primary rows, so a disabled address
    // promoted without this could not be switched on afterwards.
    row->EmailAccountEnabled = 1;
    return models::UpdateEmailAccountColumnsById(*row, {"EmailAccountIsPrimary", "EmailAccountEnabled"});
  });
  if (err) {
    base::logs::Error("MakePrimary: local change not saved", err.message());
    return WriteError(ctx, 500, "validation_error", "The primary address could not be saved: " + err.message());
  }
  // This copy of the address is written outside the transaction. If that fails it is only logged,
  // and the request still succeeds because the rows already name the new primary.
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
  // Saving a signature for one address moves the whole user to individual signatures. The type is
  // written only when it changes, and a failure here does not stop the signature itself from being
  // saved.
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

// The text goes into every row of the user as well as into the settings. If SaveSignature later
// switches the user to "individual", the other addresses therefore still carry the shared text.
// Failed writes are logged one by one and the answer stays 204.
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

// The account id comes from the input and not from the path, and a missing row answers 401 here
// where the others use 404. "done" says the request was handled, not that mail has arrived: the
// check runs as a scheduled task.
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

namespace controllers {
namespace {

// The steps come in the order "authentication", "auto-configure", "completed". The first two are
// always sent with success true; only "completed" carries the result.
void PublishSetupStep(int64_t owner, bool success, const std::string& step) {
  // A fresh content object per event: the hub serialises it on its own thread.
  websocket_service::PublishFor(
      owner, nlohmann::json{{"type", "EMAIL_SETUP_MANUAL"},
                            {"data", {{"success", success}, {"type", "email_setup"}, {"step", step}}}});
}

// The local row of an address the service just registered for the user.
ktl::Result<models::EmailAccount> InsertNewRow(const ktl_api_sdk::response::EmailAccount& record, int64_t owner) {
  models::EmailAccount row;
  // The service's id and the local one are kept apart: record.Id goes here, and row.Id is filled
  // only after the insert. Later calls such as QueueFirstFetch and ShortJson need the local one,
  // so the returned row must be used.
  row.EmailAccountKtlEmailAccountId = record.Id;
  row.EmailAccountEmail = record.Address;
  row.EmailAccountKtlUserId = owner;
  row.EmailAccountPersonalString = record.Personal;
  row.EmailAccountIsPrimary = record.Primary ? 1 : 0;
  row.EmailAccountEnabled = 1;
  row.ConversationViewEnabled = true;
  auto id = models::AddEmailAccount(row);
  if (!id.ok()) return id.err;
  row.Id = id.value;
  return row;
}

// A row that could not be stored: nothing further runs; the next list
// recreates the row from the service.
void WriteStorageFailure(framework::Context& ctx, const ktl::Error& err) {
  base::logs::Error("AddEmailAccount error", err.message());
  WriteError(ctx, 500, "validation_error", "The address could not be stored: " + err.message());
}

// Makes the user's key carry the user's addresses as user ids. Answers
// whether the interface must be asked for the passphrase (SYNC_UID): no
// passphrase at hand, or the key refused it.
bool AddAddressToKey(framework::Context& ctx, models::ServiceUser& as, const std::string& who) {
  // Call it after the new row is stored, because the key is matched against the user's addresses.
  // False covers two cases: the key was updated, or there is no user or active key to update.
  // Neither gives a reason to ask for a passphrase.
  const int64_t owner = as.KtlUserId();
  auto user = models::GetKtlUserByKtlId(owner);
  if (!user.ok()) return false;
  auto key = user.value.GetActivePrivateKey();
  if (!key.ok()) return false;
  const std::string passphrase = KeyPassphrase(ctx, owner, who);
  if (passphrase.empty()) {
    base::logs::Error(who, ":: empty passphrase");
    return true;
  }
  if (auto err = user.value.SyncUidsToOpenPGPKey(key.value, passphrase, as)) {
    base::logs::Error("AddUid Failed", err.message());
    return true;
  }
  return false;
}

// Reads the row again because configuration may have changed what is stored since the caller's
// copy was made. If the read fails, the caller's copy is used, so an answer can still be given.
nlohmann::json ShortJson(const models::EmailAccount& row) {
  auto fresh = models::GetEmailAccountById(row.Id);
  return nlohmann::json{{"email_address", (fresh.ok() ? fresh.value : row).GetSimpleJson()}};
}

// Registers the address at the service, stores the row, extends the key and then tries to find the
// mail server settings. Once the row is stored, later failures do not undo it: the address stays
// and the answer describes what went wrong.
void ManualRoad(framework::Context& ctx, models::ServiceUser& as, const NewEmailRequest& request) {
  const int64_t owner = as.KtlUserId();
  const auto tokens = as.Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::AddEmailUser(tokens.Access, tokens.Refresh, request.Email, request.Personal, status);
  const auto* record = reply.Get<ktl_api_sdk::response::EmailAccount>();
  const bool ok = status == 201 && record;
  LogServiceCall(as, ok, "POST", "emails/", reply, status);
  if (!ok) return WriteServiceFailure(ctx, status, reply);

  auto row = InsertNewRow(*record, owner);
  if (!row.ok()) return WriteStorageFailure(ctx, row.err);
  // Remembered rather than published at once, so the request for a passphrase reaches the
  // interface after the "completed" step.
  const bool owesSyncUid = AddAddressToKey(ctx, as, "Add new email");

  PublishSetupStep(owner, true, "authentication");
  nlohmann::json answer = ShortJson(row.value);
  int answerStatus = 201;
  PublishSetupStep(owner, true, "auto-configure");
  auto configured = models::AutoConfigureNonOauthEmailSettings(as, row.value, request.Password);
  if (configured.err) {
    base::logs::Info("AutoConfigureNonOauthEmailSettings error = " + configured.err.message());
    // 203 tells the interface that the address exists but its settings could not be found: the
    // answer holds the address together with an error object. No fetch is queued, as there is no
    // working login to fetch with.
    answerStatus = 203;
    answer["error"] = {{"error", "autoconfigure_error"}, {"error_description", configured.err.message()}};
    PublishSetupStep(owner, false, "completed");
  } else {
    base::logs::Info("AutoConfigureNonOauthEmailSettings success");
    PublishSetupStep(owner, true, "completed");
    base::logs::Info("Requesting folder fetching and emails for non oauth new email.", row.value.EmailAccountEmail);
    QueueFirstFetch(owner, row.value.Id, "Manual Email settings update");
  }
  if (owesSyncUid) PublishSyncUid(owner);
  ctx.WriteJson(answerStatus, answer);
}

// Configures an address that already has a row, so nothing is registered at the service and no key
// is changed. Id and owner are both in the filter, so another user's account gives no rows and
// answers 404.
void PrimaryRoad(framework::Context& ctx, models::ServiceUser& as, int64_t accountId, const NewEmailRequest& request) {
  const int64_t owner = as.KtlUserId();
  base::logs::Info("configurePrimaryEmail.Exec", owner);
  auto rows = models::GetAllEmailAccount(
      {{"Id", std::to_string(accountId)}, {"EmailAccountKtlUserId", std::to_string(owner)}}, {},
      {"EmailAccountIsPrimary"}, {"desc"}, 0, 1);
  if (!rows.ok()) base::logs::Error("GetAllEmailAccount error", rows.err.message());
  if (!rows.ok() || rows.value.rows.empty()) return ctx.SetStatus(404);
  models::EmailAccount row = rows.value.rows.front();

  PublishSetupStep(owner, true, "authentication");
  // Built before the address is replaced below, so the answer shows the row as stored and not the
  // address typed for this configuration.
  nlohmann::json answer = ShortJson(row);
  PublishSetupStep(owner, true, "auto-configure");
  row.EmailAccountEmail = request.Email;  // for this configuration only
  auto configured = models::AutoConfigureNonOauthEmailSettings(as, row, request.Password);
  if (configured.err) {
    base::logs::Error("models.AutoConfigureNonOauthEmailSettings error", configured.err.message());
    answer["error"] = {{"error", "autoconfigure_error"}, {"error_description", configured.err.message()}};
    PublishSetupStep(owner, false, "completed");
    return ctx.WriteJson(203, answer);
  }
  models::SetEmailSettingsIncomingOutgoingId(as, configured.value, request.Email);
  PublishSetupStep(owner, true, "completed");
  // Read again after the call above so that the login state is current. Authenticated settings
  // start a fetch, unauthenticated ones stop IDLE for the account, and unreadable ones do neither;
  // the answer is 201 in all three cases.
  auto settings = models::GetEmailSettingsById(configured.value);
  if (settings.ok() && settings.value.IsAuthenticated == 1) {
    base::logs::Info("primary email address authenticated.");
    QueueFirstFetch(owner, row.Id, "Primary Email settings update");
  } else if (settings.ok()) {
    models::StopImapIdleForAccount(row.Id);
  }
  ctx.WriteJson(201, answer);
}

void Reauthenticate(framework::Context& ctx, models::ServiceUser& as, const models::EmailAccount& row,
                    const std::string& provider, const oauth2utils::Token& token) {
  base::logs::Info("updateEmailSettingsFromOauth.exec", row.Id, provider);
  // The caller loaded this row by id alone, so the owner is compared here, before the new token is
  // applied.
  if (row.EmailAccountKtlUserId != as.KtlUserId()) return ctx.SetStatus(401);
  auto configured = models::AutoConfigureOauthEmailSettings(as, provider, token, row.EmailAccountEmail, row);
  if (configured.err) {
    return ctx.WriteJson(203, {{"error", {{"error", "mail"}, {"error_description", configured.err.message()}}}});
  }
  QueueFirstFetch(as.KtlUserId(), row.Id, "Oauth Email settings update");
  ctx.WriteJson(201, ShortJson(row));
}

// Exchanges the code first, since every later branch needs the token. It then renews an existing
// account, registers a new address, or renews the user's own row when the service already holds
// the address.
void OauthRoad(framework::Context& ctx, models::ServiceUser& as, const std::string& code) {
  base::logs::Info("CreateFromOauthCode.Exec");
  const int64_t owner = as.KtlUserId();
  const std::string provider = ctx.Input("oauth_service");
  auto exchanged = oauth2utils::GetOauthUserProfileByCode(provider, code);
  if (exchanged.err) return WriteError(ctx, 401, "oauth", exchanged.err.message());

  std::string address, personal;
  // For google the address and name come from the request's own fields; for other providers they
  // come from the profile returned with the token.
  if (provider == "google") {
    address = models::TrimBlanks(ctx.Input("email"));
    personal = models::TrimBlanks(ctx.Input("personal"));
  } else {
    auto normalized = oauth2utils::GetOauthNormalizedProfile(exchanged.value.profile);
    address = normalized.Email;
    personal = normalized.Name;
  }

  const int64_t accountId = ParseIntParam(ctx.Input("email_account_id"));
  base::logs::Info("emailAccountId", accountId);
  if (accountId > 0) {
    auto row = models::GetEmailAccountById(accountId);
    if (!row.ok()) return WriteError(ctx, 401, "oauth", "Email Account not found");
    return Reauthenticate(ctx, as, row.value, provider, exchanged.value.token);
  }
  // Tested only after the account id branch: renewing a login uses the address stored in the row
  // and needs none from the provider.
  if (address.empty()) return WriteError(ctx, 401, "oauth", "No email found by oauth");

  const auto tokens = as.Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::AddEmailUser(tokens.Access, tokens.Refresh, address, personal, status);
  const auto* record = reply.Get<ktl_api_sdk::response::EmailAccount>();
  if (status == 201 && record) {
    LogServiceCall(as, true, "POST", "emails/", reply, status);
    auto row = InsertNewRow(*record, owner);
    if (!row.ok()) return WriteStorageFailure(ctx, row.err);
    auto configured = models::AutoConfigureOauthEmailSettings(as, provider, exchanged.value.token,
                                                              row.value.EmailAccountEmail, row.value);
    // Unlike the manual road, a failed configuration is only logged: the key step, the first fetch
    // and the 201 answer follow all the same.
    if (configured.err) base::logs::Error("AutoConfigureOauthEmailSettings error", configured.err.message());
    if (AddAddressToKey(ctx, as, "Add new email using oauth")) PublishSyncUid(owner);
    base::logs::Info("requesting inbox email for the new oauth account", row.value.EmailAccountEmail);
    QueueFirstFetch(owner, row.value.Id, "Oauth Email settings update");
    return ctx.WriteJson(201, ShortJson(row.value));
  }
  LogServiceCall(as, false, "POST", "emails/", reply, status);
  // Only 400 leads on to the lookup of an existing row. Any other status, including a 201 without
  // a usable record, is answered as a service failure.
  if (status != 400) return WriteServiceFailure(ctx, status, reply);

  // The service holds the address already: the user's own row gets the new
  // token; anyone else's address stays refused.
  auto rows = models::GetAllEmailAccount(
      {{"EmailAccountEmail", address}, {"EmailAccountKtlUserId", std::to_string(owner)}}, {}, {}, {}, 0, 1);
  if (!rows.ok() || rows.value.rows.empty()) {
    base::logs::Info("Email belongs to another user");
    return WriteServiceFailure(ctx, status, reply);
  }
  const models::EmailAccount row = rows.value.rows.front();
  auto configured = models::AutoConfigureOauthEmailSettings(as, provider, exchanged.value.token, address, row);
  if (configured.err) {
    auto answer = ShortJson(row);
    // Here "error" is a plain string, while the manual and primary roads send an object with
    // "error" and "error_description". Code that reads the 203 answers has to accept both forms.
    answer["error"] = configured.err.message();
    return ctx.WriteJson(203, answer);
  }
  QueueFirstFetch(owner, row.Id, "Oauth Email settings update for existing email");
  ctx.WriteJson(201, ShortJson(row));
}

}  // namespace

void Email_addressesController::Post(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  const std::string code = ctx.Input("oauth_code");
  // Decided before the form is validated, because an OAuth request brings a code instead of a
  // password.
  if (!code.empty()) return OauthRoad(ctx, *as, code);

  NewEmailRequest request;
  request.Email = models::TrimBlanks(ctx.Input("email"));
  request.Personal = models::TrimBlanks(ctx.Input("personal"));
  request.Password = ctx.Input("password");  // as typed: blanks belong to it
  if (!ValidateRequest(ctx, request)) return;
  const int64_t accountId = ParseIntParam(ctx.Input("email_account_id"));
  base::logs::Info("emailAccountId", accountId);
  // A positive id means configuring an account that already exists; any other value registers a
  // new address.
  if (accountId > 0) return PrimaryRoad(ctx, *as, accountId, request);
  ManualRoad(ctx, *as, request);
}

}  // namespace controllers
