#pragma once
// Request authentication of the local API: the application signature, the
// bearer token (with its web-session cache), the combined filter of the
// account namespaces and the guard of the download routes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/filter.h"
#include "models/accounts/oauth_access_token.h"
#include "models/accounts/service_tokens.h"

namespace framework {
class Context;
class FilterChain;
class Session;
}  // namespace framework

namespace rest_api_auth {

// The session entry that caches the last validated token of a web session.
inline constexpr const char* kSessionTokenKey = "CurrentAccessToken";

using SecretLookup = std::function<std::string(const std::string& app_id)>;

// The configured app secret when `app_id` is the configured app id, else "".
std::string GetAppSecret(const std::string& app_id);

// Base64 (standard, padded) of HMAC-SHA256 of `message` under `key`.
std::string Signature(const std::string& key, const std::string& message);

framework::FilterFunc APISecretAuth(SecretLookup lookup);
framework::FilterFunc APISecretOrAccessTokenAuth(SecretLookup lookup);
framework::FilterFunc APIAccessTokenAuth(SecretLookup lookup);
// Downloads answer only a valid bearer token or a web session holding a
// validated token.
framework::FilterFunc DownloadAuth();

// The bearer check against the token cached in the request's web session.
bool CheckOauthAccessTokenFromSession(framework::Context& ctx, const std::string& authorization);

// Caches the token record (its in-memory form) in the session, and forgets
// it. Only the Id, the client token's digest and the expiry are kept: the
// service tokens are always taken from the current record.
void StoreTokenInSession(framework::Session& session, const models::OauthAccessToken& token);
void ForgetTokenInSession(framework::Session& session);
// The service id of the user whose token the session holds, when that
// token is still unexpired at `now` (Unix seconds) and no sign-out came
// since the session took it; 0 otherwise.
int64_t SessionTokenOwner(const framework::Session& session, int64_t now);

// The user of this request: the token record that the request's own bearer
// token (or, on a download, its web session) named when the filter let it
// in, with that record's service tokens. Every handler acts for this user
// and never for the process-wide current record, which a request of another
// user may replace meanwhile. Nobody (user 0, no tokens) on a route no
// token filter guards. Never null.
std::shared_ptr<models::ServiceUser> RequestUser(const framework::Context& ctx);

// Installs the filters of the local server in their order: CORS, no-cache
// (before static files and before routing), then the signature, combined,
// bearer and download guards by path.
void InstallFilters(framework::FilterChain& chain);

}  // namespace rest_api_auth
