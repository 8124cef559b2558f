#include "controllers/email_addresses_controller.h"

#include <chrono>

#include "base/logs.h"
#include "controllers/service_answers.h"
#include "framework/http_context.h"
#include "models/accounts/server_settings_edit.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/channels.h"
#include "rest_api_auth/rest_api_auth.h"
#include "tasks/tasks.h"

namespace controllers {
namespace {

// How long a handler waits for room in a full request channel.
constexpr std::chrono::seconds kChannelWait{10};

void WriteOutcome(framework::Context& ctx, int status, const nlohmann::json& body) {
  if (body.is_null()) return ctx.SetStatus(status);
  ctx.WriteJson(status, body);
}

// After working logins the account's mailbox is fetched for the first time
// (inbox first, then IDLE) and the encrypted mail is looked at again.
void QueueFirstFetch(int64_t ktlUserId, int64_t accountId, const std::string& triggeredBy) {
  models::EmailRequestEvent request;
  request.UserId = ktlUserId;
  request.EmailAccountId = accountId;
  request.OnlyFetchInbox = true;
  request.PrefetchNextEmails = true;
  request.StartImaplIdle = true;
  if (auto err = tasks::ScheduleAfterEmailAuthenticationTask(request))
    models::LogOperationFailure("email_addresses", "ScheduleAfterEmailAuthenticationTask", err);
  // A request the full channel refused is logged by SendWithin; the next
  // periodic run of the encrypted mail catches up.
  (void)models::SendWithin(models::PublishEncryptedEmailRequest(),
                           models::EncryptedEmailRequestEvent{ktlUserId, triggeredBy}, kChannelWait,
                           "PublishEncryptedEmailRequest");
}

}  // namespace

void Email_addressesController::Put(framework::Context& ctx) {
  const int64_t id = ParseIntParam(ctx.Param("id"));
  models::ServerSettingsForm form;
  form.Personal = ctx.Input("personal");
  form.IncomingUsername = ctx.Input("incoming_username");
  form.IncomingPassword = ctx.Input("incoming_password");
  form.IncomingServerType = ctx.Input("incoming_server_type");
  form.IncomingServerHost = ctx.Input("incoming_server_host");
  form.IncomingServerPort = ctx.Input("incoming_server_port");
  form.IncomingSecurityType = ctx.Input("incoming_security_type");
  form.OutgoingUsername = ctx.Input("outgoing_username");
  form.OutgoingPassword = ctx.Input("outgoing_password");
  form.OutgoingServerType = ctx.Input("outgoing_server_type");
  form.OutgoingServerHost = ctx.Input("outgoing_server_host");
  form.OutgoingServerPort = ctx.Input("outgoing_server_port");
  form.OutgoingSecurityType = ctx.Input("outgoing_security_type");
  auto as = rest_api_auth::RequestUser(ctx);
  const auto outcome = models::EditServerSettings(*as, id, form);
  if (outcome.Saved && outcome.Authenticated) QueueFirstFetch(as->KtlUserId(), id, "Manual Email settings update");
  WriteOutcome(ctx, outcome.Status, outcome.Body);
}

}  // namespace controllers
