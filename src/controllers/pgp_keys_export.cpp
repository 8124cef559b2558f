// Keys already stored: uploading them, showing and exporting them, and
// writing the private key's user ids.
#include "controllers/pgp_keys_controller.h"
#include "controllers/pgp_keys_support.h"
#include "framework/download_headers.h"

namespace controllers {
namespace {

using namespace keys;

// Only the first row is sent, with its content as stored, even when the query matched several; no
// match answers 404.
void WriteKeyDownload(framework::Context& ctx, const std::vector<models::PgpKey>& rows) {
  if (rows.empty()) return ctx.SetStatus(404);
  framework::WriteDownload(ctx, rows.front().Content, "pgp.private.key.asc", "text/plain;charset=UTF-8");
}

}  // namespace

void Pgp_keysController::UploadPublicKey(framework::Context& ctx) {
  // The "secret_key" field is compared with the KeyId column of the public rows, so it carries a
  // key id and not key text.
  UploadPublicKeyRequest request{ctx.Input("secret_key")};
  if (!ValidateRequest(ctx, request)) return;
  auto as = rest_api_auth::RequestUser(ctx);
  auto rows = OwnKeys(as->KtlUserId(), {{"KeyId", request.SecretKey}, {"KeyType", "public"}}, 1);
  if (rows.size() != 1) return ctx.SetStatus(404);
  Upload upload = UploadKey(rows.front(), 0, *as);
  if (!upload.Record()) return WriteServiceFailure(ctx, upload.Status, upload.Reply);
  ctx.WriteJson(201, {{"key", ServiceJson(*upload.Record())}});
}

// Uploads the user's active private email keys, at most 100, one service call per row.
void Pgp_keysController::UploadPrivateKey(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  auto rows = OwnKeys(as->KtlUserId(), kActiveEmailPrivate, 100);
  if (rows.empty()) return ctx.SetStatus(204);
  const std::string ttl = ctx.Input("time_to_live");
  // An absent or empty time to live is sent as 0 without being parsed.
  const int64_t timeToLive = ttl.empty() ? 0 : ParseIntParam(ttl);
  int64_t submitted = 0;
  for (auto& row : rows) {
    // A failed upload does not stop the loop. With three rows and one failure the answer is still
    // 202, with "submitted" 2.
    if (UploadKey(row, timeToLive, *as).Record()) ++submitted;
  }
  ctx.WriteJson(202, {{"submitted", submitted}});
}

void Pgp_keysController::GetPublicKey(framework::Context& ctx) {
  auto user = UserRowOr404(ctx);
  if (!user) return;
  if (user->ActivePublicKeyId <= 0) return ctx.SetStatus(404);
  auto key = models::GetPgpKeyById(user->ActivePublicKeyId);
  // The active id is only a number in the user row, so the key it leads to must also name this
  // user as owner. A key of someone else gets the same 404 as a missing one.
  if (!key.ok() || key.value.PgpKeyKtlUserId != user->KtlId) return ctx.SetStatus(404);
  ctx.WriteJson(200, {{"key", KeySummary(key.value, true)}});
}

void Pgp_keysController::GetInactiveKeys(framework::Context& ctx) {
  // Naming the columns returns maps of just these three, so the key content stays out of the list.
  // No rows, or a failed query, gives JSON null and not an empty array.
  auto rows = models::GetAllPgpKey({{"PgpKeyKtlUserId", std::to_string(rest_api_auth::RequestUser(ctx)->KtlUserId())},
                                    {"KeyType", "private"},
                                    {"Purpose", "email"},
                                    {"IsActive", "0"}},
                                   {"Fingerprint", "KeyId", "RevokedAt"}, {}, {}, 0, 100);
  if (!rows.ok() || rows.value.maps.empty()) return ctx.WriteJson(200, nullptr);
  ctx.WriteJson(200, rows.value.maps);
}

void Pgp_keysController::ExportPrivateKey(framework::Context& ctx) {
  WriteKeyDownload(ctx, OwnKeys(rest_api_auth::RequestUser(ctx)->KtlUserId(), kActiveEmailPrivate, 100));
}

void Pgp_keysController::ExportInactivePrivateKey(framework::Context& ctx) {
  // The filter takes inactive keys only: the id of an active key answers 404 here and is exported
  // by ExportPrivateKey.
  WriteKeyDownload(ctx, OwnKeys(rest_api_auth::RequestUser(ctx)->KtlUserId(),
                                {{"KeyId", ctx.Param("key_id")},
                                 {"KeyType", "private"},
                                 {"Purpose", "email"},
                                 {"IsActive", "0"}},
                                100));
}

void Pgp_keysController::SyncUids(framework::Context& ctx) {
  auto user = UserRowOr404(ctx);
  if (!user) return;
  PgpKeyGenerateRequest request{ctx.Input("passphrase")};
  if (!ValidateRequest(ctx, request)) return;
  auto key = models::GetPgpKeyById(user->ActivePrivateKeyId);
  // Having no active private key of one's own is no error: there is nothing to write the user ids
  // to, so 204 is answered.
  if (!key.ok() || key.value.PgpKeyKtlUserId != user->KtlId) return ctx.SetStatus(204);
  if (auto err = user->SyncUidsToOpenPGPKey(key.value, request.Passphrase, *rest_api_auth::RequestUser(ctx)))
    return WriteError(ctx, 401, "netpgp", err.message());
  // Reached only after the key operation succeeded, so a passphrase that failed is not remembered.
  rememberPassphrase(ctx, request.Passphrase);
  ctx.WriteJson(201, "");
}

}  // namespace controllers
