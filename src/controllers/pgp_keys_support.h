#pragma once
// What the keys handlers share (internal to the controllers package).
#include <map>
#include <optional>
#include <string>

#include "controllers/service_answers.h"
#include "framework/http_context.h"
#include "ktl_api_sdk/api/keys.h"
#include "lib/log_api_response.h"
#include "models/accounts/ktl_user.h"
#include "models/keys/pgp_key.h"
#include "models/accounts/service_tokens.h"

namespace controllers::keys {

// The request user's local row, or none after answering 404 with no body.
std::optional<models::KtlUser> UserRowOr404(framework::Context& ctx);

using UploadReply = ktl_api_sdk::api::Reply<ktl_api_sdk::models::PgpKey, ktl_api_sdk::error::CommonError>;
struct Upload {
  int Status = 0;
  UploadReply Reply;
  const ktl_api_sdk::models::PgpKey* Record() const {
    return Status == 201 ? Reply.Get<ktl_api_sdk::models::PgpKey>() : nullptr;
  }
};
// Uploads a stored key row to the service ("POST" "/keys"): its type, key
// id, content and purpose, the time to live and this installation's device
// id, with the service tokens of `as`. Renewed tokens are stored and the call
// logged. On 201 the row gets the service's id and the upload time (those
// two columns only).
Upload UploadKey(models::PgpKey& row, int64_t timeToLive, models::ServiceUser& as);

// {"key_id", "fingerprint"} (and "content" when asked) of a key row.
nlohmann::json KeySummary(const models::PgpKey& row, bool withContent);

// The query of the user's active private key for e-mail.
inline const std::map<std::string, std::string> kActiveEmailPrivate = {
    {"KeyType", "private"}, {"Purpose", "email"}, {"IsActive", "1"}};

// The user's rows matching `query` (plus the owner), at most `limit`.
std::vector<models::PgpKey> OwnKeys(int64_t owner, std::map<std::string, std::string> query, int64_t limit);

}  // namespace controllers::keys
