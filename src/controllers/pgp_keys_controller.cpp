// The keys handlers that pass the service's key records through, and what
// every keys handler shares.
#include "controllers/pgp_keys_controller.h"

#include "controllers/passphrase_session.h"
#include "controllers/pgp_keys_support.h"
#include "framework/delay_runner.h"
#include "framework/session.h"
#include "models/accounts/account_settings.h"
#include "models/store/email_group.h"
#include "models/accounts/installation.h"
#include "models/accounts/unix_clock.h"

namespace controllers {

void to_json(nlohmann::json& j, const PrivateKeyMissingError& e) {
  j = {{"error", e.Error}, {"error_description", e.ErrorDescription}, {"no_privateKey", e.NoPrivateKey}};
}
void to_json(nlohmann::json& j, const BadPassphraseError& e) {
  j = {{"error", e.Error}, {"error_description", e.ErrorDescription}, {"bad_passphrase", e.BadPassphrase}};
}

namespace keys {

// On failure the 404 is already set, so the caller only has to return. A lookup that fails for
// another reason ends the same way as a missing row.
std::optional<models::KtlUser> UserRowOr404(framework::Context& ctx) {
  auto row = models::GetKtlUserByKtlId(rest_api_auth::RequestUser(ctx)->KtlUserId());
  if (!row.ok()) {
    ctx.SetStatus(404);
    return std::nullopt;
  }
  return row.value;
}

// Sends one local key row to the service. When a record comes back, the caller's own row object
// gets the service's id and the upload time as well as the table, so it can be used for the answer
// without reading it again.
Upload UploadKey(models::PgpKey& row, int64_t timeToLive, models::ServiceUser& as) {
  ktl_api_sdk::request::UploadPgpKey body;
  body.KeyType = row.KeyType;
  body.KeyId = row.KeyId;
  body.Content = row.Content;
  body.Purpose = row.Purpose;
  body.TimeToLive = timeToLive;
  auto installation = models::GetInstallationByKtlId(row.PgpKeyKtlUserId);
  // The device id is optional: without an installation row the upload goes ahead and the field
  // keeps its default.
  if (installation.ok()) body.DeviceId = installation.value.DeviceId;
  const auto tokens = as.Tokens();
  Upload out;
  out.Reply = ktl_api_sdk::api::UploadNewPgpKey(tokens.Access, tokens.Refresh, body, out.Status);
  // Success here means that a key record came back, not a particular status.
  LogServiceCall(as, out.Record() != nullptr, "POST", "/keys", out.Reply, out.Status);
  if (const auto* record = out.Record()) {
    row.ServerKeyId = record->Id;
    row.UploadedAt = models::NowUnix();
    // A failed update is only logged. The service already holds the key by now, so the upload
    // still counts as done for the caller.
    if (auto err = models::UpdatePgpKeyColumnsById(row, {"ServerKeyId", "UploadedAt"}))
      base::logs::Error("uploaded key not marked:", err.message());
  }
  return out;
}

nlohmann::json KeySummary(const models::PgpKey& row, bool withContent) {
  nlohmann::json out = {{"key_id", row.KeyId}, {"fingerprint", row.Fingerprint}};
  if (withContent) out["content"] = row.Content;
  return out;
}

std::vector<models::PgpKey> OwnKeys(int64_t owner, std::map<std::string, std::string> query, int64_t limit) {
  // The owner is set last, over any value the caller put there, so the query stays within this
  // user's rows.
  query["PgpKeyKtlUserId"] = std::to_string(owner);
  auto rows = models::GetAllPgpKey(query, {}, {}, {}, 0, limit);
  // A failed query looks the same as no match, so callers treat both as "no such key".
  return rows.ok() ? rows.value.rows : std::vector<models::PgpKey>{};
}

}  // namespace keys

using namespace keys;
using ServiceKey = ktl_api_sdk::models::PgpKey;

void Pgp_keysController::rememberPassphrase(framework::Context& ctx, const std::string& passphrase) {
  const int64_t user = rest_api_auth::RequestUser(ctx)->KtlUserId();
  // The session is fetched now, while the request still exists; the task below may run after the
  // handler has returned.
  auto session = ctx.SessionStart();
  framework::DefaultDelayRunner().After(
      std::chrono::milliseconds(0),
      [user, session, passphrase] {
        auto settings = models::GetAccountSettingsByKtlUserId(user);
        // Without a settings row nothing is remembered, not even in the session.
        if (!settings.ok()) return;
        // The settings object gets the passphrase before the duration is looked at, so this step
        // also runs for "never"; only the session step is skipped.
        settings.value.SetPassphraseValue(passphrase);
        if (settings.value.RememberPassphraseDuration == "never" || !session) return;
        // An empty passphrase removes the entry instead of storing an empty text, so a later
        // PassphraseFromSession finds nothing.
        if (passphrase.empty())
          session->Delete(PassphraseSessionKey(user));
        else
          session->Set(PassphraseSessionKey(user), passphrase);
      },
      "rememberPassphrase");
}

// Lists what the service holds; the local key table is not read.
void Pgp_keysController::GetAll(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetPGPKeys(tokens.Access, tokens.Refresh, ctx.Input("purpose"), status);
  AnswerRecord<std::vector<ServiceKey>>(ctx, reply, status, 200, "GET", "/keys/", "keys");
}

void Pgp_keysController::GetOne(framework::Context& ctx) {
  const int64_t id = ParseIntParam(ctx.Param("id"));
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetPgpKey(tokens.Access, tokens.Refresh, id, status);
  AnswerRecord<ServiceKey>(ctx, reply, status, 200, "GET", "/keys/" + std::to_string(id), "key");
}

void Pgp_keysController::Put(framework::Context& ctx) {
  PgpKeyUpdateRequest request{ctx.Input("content"), 0};
  // Only the content is required. The check comes before the id and the time to live are parsed,
  // so a request without content never reaches the service.
  if (!ValidateRequest(ctx, request)) return;
  const int64_t id = ParseIntParam(ctx.Param("id"));
  request.TimeToLive = ParseIntParam(ctx.Input("time_to_live"));
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::UpdatePgpKey(tokens.Access, tokens.Refresh, id, {request.Content, request.TimeToLive},
                                              status);
  AnswerDone(ctx, reply, status, 204, "PUT", "/keys/" + std::to_string(id));
}

void Pgp_keysController::Delete(framework::Context& ctx) {
  const int64_t id = ParseIntParam(ctx.Param("id"));
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::DeletePgpKey(tokens.Access, tokens.Refresh, id, status);
  // Only a 204 is logged as success. The answer carries just the mapped status, and the local key
  // rows are left as they are.
  LogServiceCall(*as, status == 204, "DELETE", "/keys/" + std::to_string(id), reply, status);
  ctx.SetStatus(ServiceStatus(status));
}

void Pgp_keysController::PrivateKey(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetPrivatePGPKeys(tokens.Access, tokens.Refresh, status);
  AnswerRecord<ServiceKey>(ctx, reply, status, 200, "GET", "/keys/private_key", "key");
}

void Pgp_keysController::PrivateKeyExists(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::PrivateKeyExists(tokens.Access, tokens.Refresh, status);
  AnswerRecord<ktl_api_sdk::response::PgpKeyExists>(ctx, reply, status, 200, "GET", "/keys/private_key/exists", "");
}

// Takes two service calls: the first fetches the private key only to learn its id, the second
// deletes the record with that id. Local rows are not touched.
void Pgp_keysController::RemovePrivateKey(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetPrivatePGPKeys(tokens.Access, tokens.Refresh, status);
  const auto* key = reply.Get<ServiceKey>();
  // Without a record there is no id to delete, so the handler ends with 404 whatever status the
  // first call had.
  if (status != 200 || !key) {
    LogServiceCall(*as, false, "GET", "/keys/private_key", reply, status);
    ctx.SetStatus(404);
    return;
  }
  LogServiceCall(*as, true, "GET", "/keys/private_key", reply, status);
  // The delete runs with the tokens the first call may have renewed.
  const auto renewed = as->Tokens();
  int deleted = 0;
  auto del = ktl_api_sdk::api::DeletePgpKey(renewed.Access, renewed.Refresh, key->Id, deleted);
  LogServiceCall(*as, deleted == 204, "DELETE", "/keys/" + std::to_string(key->Id), del, deleted);
  ctx.SetStatus(ServiceStatus(deleted));
}

// Fetches the service's keys, hands them to the local user row and then reports how the private
// key stands.
void Pgp_keysController::Sync(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  auto user = models::GetKtlUserByKtlId(as->KtlUserId());
  if (!user.ok()) {
    // Unlike UserRowOr404, a missing local user is answered with 200 and all three flags false, so
    // the client reads one shape in both cases.
    ctx.WriteJson(200, {{"success", false}, {"key_found", false}, {"synched", false}});
    return;
  }
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetPGPKeys(tokens.Access, tokens.Refresh, ctx.Input("purpose"), status);
  const auto* list = reply.Get<std::vector<ServiceKey>>();
  LogServiceCall(*as, status == 200 && list, "GET", "/keys", reply, status);
  if (status != 200 || !list) return WriteServiceFailure(ctx, status, reply);
  // The list must be taken in before the status check, so that the check sees the result of this
  // sync and not the state before it.
  user.value.SyncPGPKeys(*list);
  auto [ok, flags] = user.value.CheckPrivateKeySyncStatus(*as);
  ctx.WriteJson(200, {{"success", ok},
                      {"key_found", flags ? flags->at("key_found") : false},
                      {"synched", flags ? flags->at("synched") : false}});
}

void Pgp_keysController::SignMessage(framework::Context& ctx) {
  // Starting from an explicit array makes a user without counts get [] and not null.
  nlohmann::json counts = nlohmann::json::array();
  for (const auto& c : models::GetUnreadEmailCount(rest_api_auth::RequestUser(ctx)->KtlUserId())) counts.push_back(c);
  ctx.WriteJson(200, counts);
}

}  // namespace controllers
