/*
 * Reads the stored version row or runs an update check on demand; error details go to the log, and
 * the caller sees only a 404 or null.
 */
#include "controllers/version_controller.h"

#include "base/logs.h"
#include "framework/http_context.h"
#include "models/update/update_check.h"
#include "models/update/version.h"
#include "rest_api_auth/rest_api_auth.h"

namespace controllers {

void VersionController::GetAll(framework::Context& ctx) {
  auto rows = models::GetAllVersion({}, {}, {}, {}, 0, 1);
  if (rows.err) base::logs::Error("version:", rows.err.message());
  // A failed read and an empty table look alike to the caller; only the failure is logged.
  if (rows.err || rows.value.rows.empty()) return ctx.SetStatus(404);
  ctx.WriteJson(200, rows.value.rows.front());
}

void VersionController::Recheck(framework::Context& ctx) {
  auto checked = models::CheckForUpdate(true, rest_api_auth::RequestUser(ctx)->KtlUserId());
  // A check can also end without an error and without a row; that answers null too, with nothing
  // logged here.
  if (checked.err || !checked.value) {
    // The interface takes null for "no answer"; the reason stays in the log.
    if (checked.err) base::logs::Warning("Version recheck failed:", checked.err.message());
    return ctx.WriteJson(200, nullptr);
  }
  ctx.WriteJson(200, *checked.value);
}

}  // namespace controllers
