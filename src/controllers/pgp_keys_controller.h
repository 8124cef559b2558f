#pragma once
// /api/keys: the signed-in user's OpenPGP keys, in the local key table and at
// the service. Every route needs the bearer token (the route filters).
//
// Common to the handlers: they act for the user of the request's own token
// (rest_api_auth::RequestUser), never for the process-wide current record;
// a handler that needs the user's local row answers 404 with no body when
// there is none, before anything changes. Service calls use that user's
// service tokens; a pair the client renewed is stored whatever the service
// answered, and a call that got no HTTP status answers 503. A request record
// that fails validation is answered 401 with the validation error. A key
// change (deactivations, new rows, the user's active key ids) is one
// transaction. Form values (passphrases above all) are never logged.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/controller_validation.h"

namespace framework {
class Context;
}

namespace controllers {

struct PgpKeyGenerateRequest {
  std::string Passphrase;
  std::vector<framework::FieldRules> ValidationFields() const { return {{"Passphrase", Passphrase, "Required"}}; }
};
struct PgpKeyUpdateRequest {
  std::string Content;
  int64_t TimeToLive = 0;
  std::vector<framework::FieldRules> ValidationFields() const { return {{"Content", Content, "Required"}}; }
};
struct PgpKeyChangePassphraseRequest {
  std::string OldPassphrase;
  std::string NewPassphrase;
  std::vector<framework::FieldRules> ValidationFields() const {
    return {{"OldPassphrase", OldPassphrase, "Required"}, {"NewPassphrase", NewPassphrase, "Required"}};
  }
};
struct StoreSecretKeyRequest {
  std::string Passphrase;
  std::string KeyId;
  std::vector<framework::FieldRules> ValidationFields() const {
    return {{"Passphrase", Passphrase, "Required"}, {"KeyId", KeyId, "Required"}};
  }
};
struct UploadPublicKeyRequest {
  std::string SecretKey;
  std::vector<framework::FieldRules> ValidationFields() const { return {{"SecretKey", SecretKey, "Required"}}; }
};

// The error replies about the private key and its passphrase.
struct PrivateKeyMissingError {
  std::string Error;
  std::string ErrorDescription;
  bool NoPrivateKey = false;
};
struct BadPassphraseError {
  std::string Error;
  std::string ErrorDescription;
  bool BadPassphrase = false;
};
void to_json(nlohmann::json& j, const PrivateKeyMissingError& e);  // "error", "error_description", "no_privateKey"
void to_json(nlohmann::json& j, const BadPassphraseError& e);      // "error", "error_description", "bad_passphrase"

// The largest key file POST /api/keys takes.
inline constexpr size_t kMaxPgpFileSize = 1 << 20;

struct Pgp_keysController {
  // The service's key records (pgp_keys_controller.cpp).
  static void GetAll(framework::Context& ctx);
  static void GetOne(framework::Context& ctx);
  static void Put(framework::Context& ctx);
  static void Delete(framework::Context& ctx);
  static void PrivateKey(framework::Context& ctx);
  static void PrivateKeyExists(framework::Context& ctx);
  static void RemovePrivateKey(framework::Context& ctx);
  static void Sync(framework::Context& ctx);
  // Signs nothing: the unread counts of the user's accounts, [{"email_account_id", "total"}].
  static void SignMessage(framework::Context& ctx);

  // Generation and import (pgp_keys_import.cpp).
  static void Generate(framework::Context& ctx);
  static void Post(framework::Context& ctx);
  static void DownloadPrivateKey(framework::Context& ctx);
  static void StoreSecretKey(framework::Context& ctx);

  // Upload, export, passphrase change and user ids (pgp_keys_export.cpp).
  static void UploadPublicKey(framework::Context& ctx);
  static void UploadPrivateKey(framework::Context& ctx);
  static void GetPublicKey(framework::Context& ctx);
  static void GetInactiveKeys(framework::Context& ctx);
  static void ExportPrivateKey(framework::Context& ctx);
  static void ExportInactivePrivateKey(framework::Context& ctx);
  static void ChangePassphrase(framework::Context& ctx);
  static void SyncUids(framework::Context& ctx);

  // Remembers the passphrase after a key operation, on the framework's
  // delay runner: the settings row stores it by its duration and, unless the
  // duration is "never", the request's web session caches it. The task holds
  // the user id and the session, never the request.
  static void rememberPassphrase(framework::Context& ctx, const std::string& passphrase);
};

}  // namespace controllers
