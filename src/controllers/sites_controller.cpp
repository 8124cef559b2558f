/*
 * Passes the user's social profile links through to the service and keeps a local mirror of them.
 * Handlers take the request's user, send that user's tokens with the call, and then log the
 * outcome, which also stores renewed tokens. The plain create, read, update and delete handlers
 * answer from the service's reply and leave the mirror alone, while GetAll and LinkProfile write
 * to it. The Linkedin and Twitter handlers first get a profile address from the provider and then
 * hand it to LinkProfile, which decides between adding and updating.
 */
#include "controllers/sites_controller.h"

#include "base/logs.h"
#include "conf/config.h"
#include "controllers/service_answers.h"
#include "lib/oauth2utils/oauth2utils.h"
#include "framework/http_context.h"
#include "ktl_api_sdk/api/account.h"
#include "models/accounts/service_tokens.h"
#include "models/accounts/social_media.h"
#include "rest_api_auth/rest_api_auth.h"

namespace controllers {
namespace {

using SiteRecord = ktl_api_sdk::models::SocialMediaSite;

// Does no checking itself: callers run ValidateRequest on the result before they use it.
NewMediaSiteRequest ReadSiteRequest(framework::Context& ctx) {
  return {ctx.Input("site_type"), ctx.Input("profile_url")};
}

// The user's one link of a site type: the local mirror is brought in step
// first, then the link is added at the service, or the one found updated.
void LinkProfile(framework::Context& ctx, const std::string& siteType, const std::string& profileUrl) {
  auto as = rest_api_auth::RequestUser(ctx);
  const int64_t owner = as->KtlUserId();
  {
    // These tokens live only in this block, because the listing may renew them. LogServiceCall
    // stores the renewed pair, and the tokens are read again below for the second call; reusing
    // this copy could send a spent refresh token.
    const auto tokens = as->Tokens();
    int status = 0;
    auto reply = ktl_api_sdk::api::GetSocialMediaSites(tokens.Access, tokens.Refresh, status);
    const auto* sites = reply.Get<std::vector<SiteRecord>>();
    LogServiceCall(*as, status == 200 && sites, "GET", "/sites", reply, status);
    // A failed listing does not end the request: the mirror stays as it was and the lookup below
    // works with what it holds.
    if (status == 200 && sites) models::SyncSocialMedias(owner, *sites);
  }
  // The mirror is searched by both site type and owner, so another user's link of the same type is
  // not picked up.
  auto found = models::GetAllSocialMedia({{"SiteType", siteType}, {"KtlUserId", std::to_string(owner)}}, {}, {}, {},
                                         0, 1);
  if (!found.ok()) base::logs::Error("GetAllSocialMedia error", found.err.message());
  const auto tokens = as->Tokens();
  int status = 0;
  // A lookup that failed is treated like one that found nothing: the link is added rather than
  // updated.
  if (!found.ok() || found.value.rows.empty()) {
    auto reply = ktl_api_sdk::api::SubmitSocialMediaSite(tokens.Access, tokens.Refresh, siteType, profileUrl, status);
    const auto* site = reply.Get<SiteRecord>();
    const bool ok = status == 201 && site;
    LogServiceCall(*as, ok, "POST", "/sites", reply, status);
    if (!ok) {
      base::logs::Error("Social media add failed api");
      return ctx.WriteJson(ServiceStatus(status), nlohmann::json::object());
    }
    // The mirror is written from the service's record, not from the arguments, so it holds the id,
    // address and type that the service answered with.
    models::InsertOrUpdateSocialMedia({0, site->Id, owner, site->ProfileUrl, site->SiteType});
    return ctx.WriteJson(201, {{"site", ServiceJson(*site)}});
  }
  const models::SocialMedia link = found.value.rows.front();
  auto reply = ktl_api_sdk::api::UpdateSocialMediaSite(tokens.Access, tokens.Refresh, link.ServerId, siteType,
                                                       profileUrl, status);
  // The path carries the service's id for the link, taken from the mirror row. 204 is the one
  // status that counts as success.
  LogServiceCall(*as, status == 204, "PUT", "/sites/" + std::to_string(link.ServerId), reply, status);
  if (status != 204) {
    base::logs::Error("Social media update failed api");
    return ctx.WriteJson(ServiceStatus(status), nlohmann::json::object());
  }
  models::InsertOrUpdateSocialMedia({0, link.ServerId, owner, profileUrl, link.SiteType});
  // A 204 brings no record, so the answer is put together from the mirror row and the new address.
  // The status is 201 as for an added link, so the caller need not tell the two cases apart.
  ctx.WriteJson(201, {{"site", {{"id", link.ServerId}, {"site_type", link.SiteType}, {"profile_url", profileUrl}}}});
}

}  // namespace

void SitesController::GetAll(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetSocialMediaSites(tokens.Access, tokens.Refresh, status);
  const auto* sites = reply.Get<std::vector<SiteRecord>>();
  LogServiceCall(*as, status == 200 && sites, "GET", "/sites", reply, status);
  if (status != 200 || !sites) return WriteServiceFailure(ctx, status, reply);
  // Runs only after the status and the list have been checked, so a failed call cannot alter the
  // mirror.
  models::SyncSocialMedias(as->KtlUserId(), *sites);
  // Starting from an explicit array makes a user without links get [] instead of null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : *sites) list.push_back(ServiceJson(s));
  ctx.WriteJson(200, {{"sites", list}});
}

void SitesController::Post(framework::Context& ctx) {
  const auto request = ReadSiteRequest(ctx);
  if (!ValidateRequest(ctx, request)) return;
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::SubmitSocialMediaSite(tokens.Access, tokens.Refresh, request.SiteType,
                                                       request.ProfileUrl, status);
  // The first 201 is the status expected from the service; the last replaces AnswerRecord's
  // default answer of 200.
  AnswerRecord<SiteRecord>(ctx, reply, status, 201, "POST", "/sites", "site", 201);
}

void SitesController::GetOne(framework::Context& ctx) {
  // An id that is not a plain number becomes 0, so "abc" is asked for as /sites/0 and the
  // service's answer decides the outcome.
  const int64_t id = ParseIntParam(ctx.Param("id"));
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetSocialMediaSite(tokens.Access, tokens.Refresh, id, status);
  AnswerRecord<SiteRecord>(ctx, reply, status, 200, "GET", "/sites/" + std::to_string(id), "site");
}

void SitesController::Put(framework::Context& ctx) {
  const auto request = ReadSiteRequest(ctx);
  if (!ValidateRequest(ctx, request)) return;
  const int64_t id = ParseIntParam(ctx.Param("id"));
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::UpdateSocialMediaSite(tokens.Access, tokens.Refresh, id, request.SiteType,
                                                       request.ProfileUrl, status);
  AnswerDone(ctx, reply, status, 204, "PUT", "/sites/" + std::to_string(id));
}

void SitesController::Delete(framework::Context& ctx) {
  const int64_t id = ParseIntParam(ctx.Param("id"));
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::DeleteSocialMediaSite(tokens.Access, tokens.Refresh, id, status);
  LogServiceCall(*as, status == 204, "DELETE", "/sites/" + std::to_string(id), reply, status);
  // Only the status is passed on, even on failure: a 404 goes out without its error record, and a
  // call that got no HTTP status becomes 503.
  ctx.SetStatus(ServiceStatus(status));
}

void SitesController::Linkedin(framework::Context& ctx) {
  const NewMediaSiteRequestByCode request{ctx.Input("code")};
  if (!ValidateRequest(ctx, request)) return;
  // Each step feeds the next: code to authorization token, to access token, to profile. The first
  // failure answers 401, before anything is sent to the service or the mirror is touched.
  auto token = oauth2utils::GetClientAuthorizationTokenFromCode("linkedin", request.Code);
  if (token.err) return WriteError(ctx, 401, "oauth2", token.err.message());
  auto valid = oauth2utils::GetClientAccessToken("linkedin", token.value);
  if (valid.err) return WriteError(ctx, 401, "oauth2", valid.err.message());
  auto profile = oauth2utils::GetOauthProfile("linkedin", valid.value);
  if (profile.err) return WriteError(ctx, 401, "oauth2", profile.err.message());
  // get_if gives null when the profile holds another provider's type; the address passed on is
  // then empty.
  const auto* linkedin = std::get_if<oauth2utils::LinkedinOauthProfile>(&profile.value);
  LinkProfile(ctx, "linkedin", linkedin ? linkedin->PublicProfileUrl : "");
}

void SitesController::Twitter(framework::Context& ctx) {
  const NewTwitterSiteRequest request{ctx.Input("oauth_token"), ctx.Input("oauth_verifier")};
  if (!ValidateRequest(ctx, request)) return;
  auto user = oauth2utils::ParseTwitterAuthorizationURL(request.OauthToken, request.OauthVerifier);
  if (user.err) return WriteError(ctx, 401, "oauth2", user.err.message());
  LinkProfile(ctx, "twitter", conf::Config.Oauth.Twitter.ProfileUrlPrefix + user.value.ScreenName);
}

void SitesController::GetTwitterOauthLink(framework::Context& ctx) {
  // An empty result is logged but still answered with 200 and an empty "oauth_token".
  std::string url = oauth2utils::GetTwitterAuthorizationURL();
  if (url.empty()) base::logs::Error("GetTwitterOauthLink: Twitter gave no request token");
  const std::string& authorize = conf::Config.Oauth.Twitter.AuthorizeUrl;
  // The address the client builds: the authorize page, "?" (or "&" after a
  // query of its own) and the token.
  const std::string prefix = authorize + (authorize.find('?') == std::string::npos ? "?" : "&") + "oauth_token=";
  // Cuts the address down to the bare token. With an authorize page "P", the prefix is
  // "P?oauth_token=", and "P?oauth_token=abc" becomes "abc". After an erase the search resumes at
  // the same position, because the remaining text has moved down to it.
  for (size_t at = url.find(prefix); !prefix.empty() && at != std::string::npos; at = url.find(prefix, at))
    url.erase(at, prefix.size());
  ctx.WriteJson(200, {{"oauth_token", url}});
}

}  // namespace controllers
