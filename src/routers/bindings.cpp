// The handlers that exist, by controller and handler name. Each controller
// that is built adds its handlers here; the route table itself does not
// change.
#include "controllers/ktl_notification_controller.h"
#include "controllers/log_controller.h"
#include "controllers/main_controller.h"
#include "controllers/sites_controller.h"
#include "controllers/user_controller.h"
#include "controllers/version_controller.h"
#include "controllers/websocket_controller.h"
#include "routers/router.h"

namespace routers {

const std::map<HandlerKey, framework::Handler>& BoundHandlers() {
  static const std::map<HandlerKey, framework::Handler> handlers = {
      {{"MainController", "Get"}, &controllers::MainController::Get},
      {{"WebSocketController", "Connect"}, &controllers::WebSocketController::Connect},
      {{"KtlNotificationController", "GetAll"}, &controllers::KtlNotificationController::GetAll},
      {{"KtlNotificationController", "Post"}, &controllers::KtlNotificationController::Post},
      {{"KtlNotificationController", "GetOne"}, &controllers::KtlNotificationController::GetOne},
      {{"KtlNotificationController", "Put"}, &controllers::KtlNotificationController::Put},
      {{"KtlNotificationController", "Delete"}, &controllers::KtlNotificationController::Delete},
      {{"KtlNotificationController", "MarkRead"}, &controllers::KtlNotificationController::MarkRead},
      {{"KtlNotificationController", "MarkHide"}, &controllers::KtlNotificationController::MarkHide},
      {{"SitesController", "GetAll"}, &controllers::SitesController::GetAll},
      {{"SitesController", "Post"}, &controllers::SitesController::Post},
      {{"SitesController", "GetOne"}, &controllers::SitesController::GetOne},
      {{"SitesController", "Put"}, &controllers::SitesController::Put},
      {{"SitesController", "Delete"}, &controllers::SitesController::Delete},
      {{"LogController", "Download"}, &controllers::LogController::Download},
      {{"UserController", "ResetPassword"}, &controllers::UserController::ResetPassword},
      {{"VersionController", "GetAll"}, &controllers::VersionController::GetAll},
      {{"VersionController", "Recheck"}, &controllers::VersionController::Recheck},
  };
  return handlers;
}

}  // namespace routers
