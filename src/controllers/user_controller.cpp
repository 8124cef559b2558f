/*
 * Checks the address, asks the service for the reset and answers with its status alone.
 */
#include "controllers/user_controller.h"

#include "controllers/service_answers.h"
#include "framework/http_context.h"
#include "ktl_api_sdk/api/login.h"
#include "lib/log_api_response.h"

namespace controllers {

void UserController::ResetPassword(framework::Context& ctx) {
  const ResetPasswordRequest request{ctx.Input("email")};
  if (!ValidateRequest(ctx, request)) return;
  int status = 0;
  ktl_api_sdk::api::ForgotPassword(request.Email, status);
  // Mapped before logging, so a call that got no HTTP status is logged and answered alike as 503,
  // not 0.
  status = ServiceStatus(status);
  lib::LogApiResponse(status == 200 ? "success" : "error", "POST", "users/password", "", status);
  ctx.SetStatus(status);
}

}  // namespace controllers
