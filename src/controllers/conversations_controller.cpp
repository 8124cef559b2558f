#include "controllers/conversations_controller.h"

#include "framework/http_context.h"
#include "models/reading/listings.h"
#include "rest_api_auth/rest_api_auth.h"

namespace controllers {
namespace {

models::ListingRequest ListingOf(framework::Context& ctx) {
  models::ListingRequest request;
  request.userId = rest_api_auth::RequestUser(ctx)->KtlUserId();
  request.emailAccountId = ctx.Input("email_account_id");
  request.folder = ctx.Param("id");
  request.search = ctx.Input("search");
  request.page = ctx.Input("page");
  request.limit = ctx.Input("limit");
  return request;
}

void Answer(framework::Context& ctx, const models::ListingReply& reply) {
  if (reply.body.is_null()) return ctx.SetStatus(reply.status);
  ctx.WriteJson(reply.status, reply.body);
}

}  // namespace

void FolderConversationsController::GetConversations(framework::Context& ctx) {
  // The message list of the virtual encrypted folder is the folders
  // controller's; it has no conversation page under this route.
  if (ctx.Param("id") == "encrypted") return ctx.SetStatus(404);
  Answer(ctx, models::GetConversations(ListingOf(ctx)));
}

void FolderConversationsController::EncryptedConversations(framework::Context& ctx) {
  Answer(ctx, models::EncryptedConversations(ListingOf(ctx)));
}

}  // namespace controllers
