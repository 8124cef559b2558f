#include "rest_api_auth/rest_api_auth.h"

#include <Poco/HMACEngine.h>
#include <Poco/SHA2Engine.h>

#include <ctime>
#include <sstream>

#include "conf/config.h"
#include "framework/http_context.h"
#include "framework/json_output.h"
#include "base/codec.h"
#include "base/logs.h"
#include "framework/session.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/accounts/sign_out.h"

namespace rest_api_auth {
namespace {

class Sha256Engine : public Poco::SHA2Engine {
 public:
  enum { BLOCK_SIZE = 64, DIGEST_SIZE = 32 };
  Sha256Engine() : Poco::SHA2Engine(Poco::SHA2Engine::SHA_256) {}
};

bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  // The length of the expected value is no secret (44 for a signature).
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void Deny(framework::Context& ctx, int status, const std::string& text) {
  if (!ctx.Written()) ctx.WriteText(status, text);
}

void DenyToken(framework::Context& ctx) {
  if (!ctx.Written()) {
    ctx.WriteJsonIndented(401, framework::ValidationError{"invalid_access_token", "The access token is invalid"});
  }
}

// The application signature; the wording of a missing signature differs
// between the two filters that use it.
void CheckSignature(framework::Context& ctx, const SecretLookup& lookup, const char* missing_signature) {
  // The interface sends both in the query. Where it holds them they decide,
  // before any body is read: a client that drips a body while its head is
  // refused already must not hold a body wait for it.
  if (!ctx.Query("appid").empty() && !ctx.Query("signature").empty()) {
    const std::string app_id = ctx.Query("appid");
    const std::string secret = lookup(app_id);
    if (secret.empty()) return Deny(ctx, 403, "not exist this appid");
    if (!ConstantTimeEquals(ctx.Query("signature"), Signature(app_id, secret))) return Deny(ctx, 403, "auth failed");
    return;
  }
  const std::string app_id = ctx.Input("appid");
  if (app_id.empty()) return Deny(ctx, 403, "miss query param: appid");
  const std::string secret = lookup(app_id);
  if (secret.empty()) return Deny(ctx, 403, "not exist this appid");
  const std::string signature = ctx.Input("signature");
  if (signature.empty()) return Deny(ctx, 403, missing_signature);
  if (!ConstantTimeEquals(signature, Signature(app_id, secret))) return Deny(ctx, 403, "auth failed");
}

using TokenRecord = std::shared_ptr<const models::OauthAccessToken>;

// The sign-out count when the session took its token: the hub asks the
// session for its user at each event, without the token table, and a copy
// from before a logout or deletion (made by another request) names no one.
constexpr const char* kSessionSignOutKey = "rest_api_auth.SignOutCount";

// Where the filters leave the request's user for RequestUser.
constexpr const char* kRequestUserKey = "rest_api_auth.RequestUser";

void SetRequestUser(framework::Context& ctx, TokenRecord record) {
  ctx.SetData(kRequestUserKey, std::make_shared<models::ServiceUser>(std::move(record)));
}

TokenRecord SessionTokenRecord(framework::Context& ctx, const std::string& authorization);

void CheckBearer(framework::Context& ctx) {
  const std::string authorization = ctx.Header("Authorization");
  if (auto record = SessionTokenRecord(ctx, authorization)) {
    ctx.GrantReservedBodyWaits();
    return SetRequestUser(ctx, std::move(record));
  }
  if (auto record = models::AuthenticateOauthAccessToken(authorization)) {
    // The session that takes the token gets an id of its own: one the
    // client named may have been planted by another local page. It caches
    // the record this request's token named, not whatever is current now.
    if (auto session = ctx.RenewSessionNamedByClient()) StoreTokenInSession(*session, *record);
    ctx.GrantReservedBodyWaits();
    return SetRequestUser(ctx, std::move(record));
  }
  DenyToken(ctx);
}

std::string TrimTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

bool SameRecord(const TokenRecord& record, const models::OauthAccessToken& cached) {
  return record && record->Id == cached.Id && record->ClientToken == cached.ClientToken;
}

// The cached entry still names the signed-in user's current record, and the
// table has not changed since that record was read from it: a sign-out (no
// current record, or its row gone) or a new sign-in (another row) retires
// every session copy at once. Answers that record, as verified.
TokenRecord SessionEntryCurrent(const models::OauthAccessToken& cached) {
  if (!SameRecord(models::CurrentAccessToken(), cached)) return nullptr;
  if (!models::TokenRecordLive(cached, static_cast<int64_t>(std::time(nullptr)))) return nullptr;
  auto verified = models::ReverifiedCurrentAccessToken();
  // Another request may have made another record current meanwhile.
  return SameRecord(verified, cached) ? verified : nullptr;
}

TokenRecord SessionTokenRecord(framework::Context& ctx, const std::string& authorization) {
  auto session = ctx.ExistingSession();
  if (!session) return nullptr;  // no session yet: nothing cached
  auto cached = session->Get<models::OauthAccessToken>(kSessionTokenKey);
  if (!cached) return nullptr;
  auto token = models::BearerTokenOf(authorization);
  if (!token || cached->Id <= 0) return nullptr;
  if (!models::TokenMatchesDigest(*token, cached->ClientToken)) return nullptr;
  if (!models::TokenRecordLive(*cached, static_cast<int64_t>(std::time(nullptr)))) return nullptr;
  // The current record stays: it carries the latest service tokens.
  return SessionEntryCurrent(*cached);
}

}  // namespace

std::string GetAppSecret(const std::string& app_id) {
  const auto& api = conf::Config.RestApi;
  if (api.ClientId.empty() || !ConstantTimeEquals(app_id, api.ClientId)) return "";
  return api.ClientSecret;
}

std::string Signature(const std::string& key, const std::string& message) {
  Poco::HMACEngine<Sha256Engine> hmac(key);
  hmac.update(message);
  const auto& digest = hmac.digest();
  return base::codec::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool CheckOauthAccessTokenFromSession(framework::Context& ctx, const std::string& authorization) {
  return SessionTokenRecord(ctx, authorization) != nullptr;
}

std::shared_ptr<models::ServiceUser> RequestUser(const framework::Context& ctx) {
  if (const auto* user = ctx.Data<std::shared_ptr<models::ServiceUser>>(kRequestUserKey)) return *user;
  return std::make_shared<models::ServiceUser>();
}

void StoreTokenInSession(framework::Session& session, const models::OauthAccessToken& token) {
  models::OauthAccessToken copy;
  copy.Id = token.Id;
  copy.ResourceOwnerId = token.ResourceOwnerId;
  copy.ClientToken = token.ClientToken;
  copy.ExpiresIn = token.ExpiresIn;
  copy.CreatedAt = token.CreatedAt;
  session.Set(kSessionTokenKey, copy);
  session.Set(kSessionSignOutKey, models::SignOutCount());
  session.SetHoldsSignIn(true);
}

void ForgetTokenInSession(framework::Session& session) {
  session.Delete(kSessionTokenKey);
  session.Delete(kSessionSignOutKey);
  session.SetHoldsSignIn(false);
}

int64_t SessionTokenOwner(const framework::Session& session, int64_t now) {
  auto cached = session.Get<models::OauthAccessToken>(kSessionTokenKey);
  if (!cached || !models::TokenRecordLive(*cached, now)) return 0;
  if (session.Get<uint64_t>(kSessionSignOutKey) != models::SignOutCount()) return 0;
  return cached->ResourceOwnerId > 0 ? cached->ResourceOwnerId : 0;
}

framework::FilterFunc APISecretAuth(SecretLookup lookup) {
  return [lookup](framework::Context& ctx) { CheckSignature(ctx, lookup, "miss query param: signature"); };
}

framework::FilterFunc APISecretOrAccessTokenAuth(SecretLookup lookup) {
  return [lookup](framework::Context& ctx) {
    const std::string path = TrimTrailingSlashes(ctx.Path());
    const std::string& method = ctx.Method();
    const bool signed_route = (method == "POST" && path == "/api/account") ||
                              (method == "PUT" && path == "/api/account/verify") ||
                              (method == "POST" && path == "/api/account/email_check");
    if (signed_route) {
      CheckSignature(ctx, lookup, "missing query param: signature");
    } else {
      CheckBearer(ctx);
    }
  };
}

framework::FilterFunc APIAccessTokenAuth(SecretLookup) {
  return [](framework::Context& ctx) { CheckBearer(ctx); };
}

framework::FilterFunc DownloadAuth() {
  return [](framework::Context& ctx) {
    const std::string authorization = ctx.Header("Authorization");
    if (!authorization.empty()) {
      CheckBearer(ctx);
      return;
    }
    // A link or image in the page carries no header: the session must hold
    // a token validated earlier that still names the signed-in user. The
    // cookie also comes with requests of pages on other ports of this host
    // (one site to the browser): those name themselves "same-site", or by
    // an Origin that is not ours, and the cookie alone opens nothing for them.
    if (ctx.Header("Sec-Fetch-Site") == "same-site" ||
        (ctx.HasHeader("Origin") && !framework::IsSameOrigin(ctx.Header("Origin"), ctx.Header("Host")))) {
      return DenyToken(ctx);
    }
    if (auto session = ctx.ExistingSession()) {
      auto cached = session->Get<models::OauthAccessToken>(kSessionTokenKey);
      if (cached) {
        if (auto record = SessionEntryCurrent(*cached)) return SetRequestUser(ctx, std::move(record));
      }
    }
    DenyToken(ctx);
  };
}

void InstallFilters(framework::FilterChain& chain) {
  using framework::FilterStage;
  chain.Insert("*", FilterStage::BeforeRouter, framework::CorsFilter);
  chain.Insert("*", FilterStage::BeforeStatic, framework::NoCacheFilter);
  chain.Insert("*", FilterStage::BeforeRouter, framework::NoCacheFilter);
  for (const char* p : {"api/oauth/*", "api/users/*"}) {
    chain.Insert(p, FilterStage::BeforeRouter, APISecretAuth(GetAppSecret));
  }
  for (const char* p : {"api/account/*", "api/accounts/*"}) {
    chain.Insert(p, FilterStage::BeforeRouter, APISecretOrAccessTokenAuth(GetAppSecret));
  }
  for (const char* p : {"api/contacts/*", "api/invitations/*", "api/keys/*", "api/email_servers/*",
                        "api/email_addresses/*", "api/emails/*", "api/conversations/*", "api/sites/*",
                        "api/folders/*", "api/google/*", "api/email_attachment/*", "api/signature_attachment/*",
                        "api/notifications/*", "api/version/*", "api/log/*"}) {
    chain.Insert(p, FilterStage::BeforeRouter, APIAccessTokenAuth(GetAppSecret));
  }
  for (const char* p : {"attachment/download/*", "signature_attachment/download/*", "address_book_avatar/preview/*"}) {
    chain.Insert(p, FilterStage::BeforeRouter, DownloadAuth());
  }
}

}  // namespace rest_api_auth
