#include "controllers/sites_controller.h"

#include "controllers/service_answers.h"
#include "framework/http_context.h"
#include "ktl_api_sdk/api/account.h"
#include "models/accounts/service_tokens.h"
#include "models/accounts/social_media.h"
#include "rest_api_auth/rest_api_auth.h"

namespace controllers {
namespace {

using SiteRecord = ktl_api_sdk::models::SocialMediaSite;

NewMediaSiteRequest ReadSiteRequest(framework::Context& ctx) {
  return {ctx.Input("site_type"), ctx.Input("profile_url")};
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
  models::SyncSocialMedias(as->KtlUserId(), *sites);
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
  AnswerRecord<SiteRecord>(ctx, reply, status, 201, "POST", "/sites", "site", 201);
}

void SitesController::GetOne(framework::Context& ctx) {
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
  ctx.SetStatus(ServiceStatus(status));
}

}  // namespace controllers
