/*
 * Relays mail-server requests to the service under the tokens of the request's user. Each handler
 * takes that user's tokens, makes one SDK call that fills in a status, and hands reply and status
 * to the shared answer helpers, which also get the method and path of the call. Handlers that take
 * a form check it before they contact the service, so a rejected form costs no service call.
 */
#include "controllers/email_servers_controller.h"

#include "base/logs.h"
#include "controllers/service_answers.h"
#include "framework/http_context.h"
#include "ktl_api_sdk/api/mail_configuration.h"
#include "rest_api_auth/rest_api_auth.h"

namespace controllers {
namespace {

using ServerRecord = ktl_api_sdk::response::EmailServer;

EmailServerRequest ReadServerRequest(framework::Context& ctx) {
  EmailServerRequest r;
  r.Port = ParseIntParam(ctx.Input("port"));
  r.Email = ctx.Input("email");
  r.ServerType = ctx.Input("server_type");
  r.Hostname = ctx.Input("hostname");
  r.SslLevel = ctx.Input("ssl_level");
  r.Username = ctx.Input("username");
  return r;
}

// The braces fill the SDK record by position, and its order differs from EmailServerRequest, which
// declares Port and Username ahead of SslLevel. The neighbouring strings share one type, so a swap
// here would still compile and send values under the wrong fields.
ktl_api_sdk::request::EmailServer ToService(const EmailServerRequest& r) {
  return {r.Email, r.ServerType, r.Hostname, r.SslLevel, r.Port, r.Username};
}

// Serves as the path label for the answer and log helpers, for example "/email_servers/7" for id
// 7; the SDK calls take the id itself.
std::string ServerPath(int64_t id) { return "/email_servers/" + std::to_string(id); }

}  // namespace

void Email_serversController::GetAll(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetEmailServers(tokens.Access, tokens.Refresh, status);
  const auto* servers = reply.Get<std::vector<ServerRecord>>();
  // A 200 alone is not enough: Get yields a null pointer when the reply holds no server list, and
  // the loop below dereferences it.
  const bool ok = status == 200 && servers;
  LogServiceCall(*as, ok, "GET", "/email_servers", reply, status);
  if (!ok) return WriteServiceFailure(ctx, status, reply);
  // Starts as an explicit array so that a user without servers gets [] rather than null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : *servers) list.push_back(ServiceJson(s));
  ctx.WriteJson(200, {{"email_servers", list}});
}

void Email_serversController::Post(framework::Context& ctx) {
  const auto request = ReadServerRequest(ctx);
  // On a failed check ValidateRequest has dealt with the answer, so the handler just returns.
  if (!ValidateRequest(ctx, request)) return;
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::AddEmailServer(tokens.Access, tokens.Refresh, ToService(request), status);
  AnswerRecord<ServerRecord>(ctx, reply, status, 201, "POST", "/email_servers", "email_server", 201);
}

void Email_serversController::GetOne(framework::Context& ctx) {
  const int64_t id = ParseIntParam(ctx.Param("id"));
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetEmailServer(tokens.Access, tokens.Refresh, id, status);
  // A trace of which record the interface asked for, beside the log.
  base::logs::Console(std::to_string(id));
  AnswerRecord<ServerRecord>(ctx, reply, status, 200, "GET", ServerPath(id), "email_server");
}

void Email_serversController::Put(framework::Context& ctx) {
  const int64_t id = ParseIntParam(ctx.Param("id"));
  const auto request = ReadServerRequest(ctx);
  if (!ValidateRequest(ctx, request)) return;
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::UpdateEmailServer(tokens.Access, tokens.Refresh, id, ToService(request), status);
  base::logs::Console(std::to_string(id));
  AnswerDone(ctx, reply, status, 204, "PUT", ServerPath(id));
}

void Email_serversController::Delete(framework::Context& ctx) {
  const int64_t id = ParseIntParam(ctx.Param("id"));
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::DeleteEmailServer(tokens.Access, tokens.Refresh, id, status);
  // Only 204 is logged as success, while the client gets the status as ServiceStatus maps it,
  // whatever the outcome.
  LogServiceCall(*as, status == 204, "DELETE", ServerPath(id), reply, status);
  ctx.SetStatus(ServiceStatus(status));
}

}  // namespace controllers
