// The handlers that exist, by controller and handler name. Each controller
// that is built adds its handlers here; the route table itself does not
// change.
#include "controllers/ktl_notification_controller.h"
#include "controllers/log_controller.h"
#include "controllers/main_controller.h"
#include "controllers/pgp_keys_controller.h"
#include "controllers/sites_controller.h"
#include "controllers/contacts_controller.h"
#include "controllers/invitations_controller.h"
#include "controllers/user_controller.h"
#include "controllers/version_controller.h"
#include "controllers/websocket_controller.h"
#include "routers/router.h"

namespace routers {

// A handler is found by the pair of controller and handler name, because the handler name alone is
// ambiguous: "GetAll" stands under six controllers here, and "Post" under five. In each row the
// two strings repeat the class and method on the right, including the underscore in
// "Pgp_keysController". The compiler checks only the right side: a misspelt method fails to build,
// while a misspelt string compiles and leaves the handler under a key that nobody asks for. When a
// method is renamed, change its string together with whatever looks it up. A new controller also
// needs its header included above.
const std::map<HandlerKey, framework::Handler>& BoundHandlers() {
  // The table is built on the first call, not at program start, so code that runs during static
  // initialization can already use it. The language makes that first build thread-safe: concurrent
  // callers wait until it is finished, and if it throws, the next call tries again. Afterwards the
  // map is const, so lookups from several threads need no lock. Rows are sorted by key, so their
  // order in the source has no effect, with one exception: if a key is listed twice, the map keeps
  // the first row and drops the later one without an error. Search for the key before adding a
  // row.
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
      {{"Pgp_keysController", "GetAll"}, &controllers::Pgp_keysController::GetAll},
      {{"Pgp_keysController", "Post"}, &controllers::Pgp_keysController::Post},
      {{"Pgp_keysController", "GetOne"}, &controllers::Pgp_keysController::GetOne},
      {{"Pgp_keysController", "Put"}, &controllers::Pgp_keysController::Put},
      {{"Pgp_keysController", "Delete"}, &controllers::Pgp_keysController::Delete},
      {{"Pgp_keysController", "PrivateKey"}, &controllers::Pgp_keysController::PrivateKey},
      {{"Pgp_keysController", "RemovePrivateKey"}, &controllers::Pgp_keysController::RemovePrivateKey},
      {{"Pgp_keysController", "PrivateKeyExists"}, &controllers::Pgp_keysController::PrivateKeyExists},
      {{"Pgp_keysController", "Generate"}, &controllers::Pgp_keysController::Generate},
      {{"Pgp_keysController", "StoreSecretKey"}, &controllers::Pgp_keysController::StoreSecretKey},
      {{"Pgp_keysController", "UploadPublicKey"}, &controllers::Pgp_keysController::UploadPublicKey},
      {{"Pgp_keysController", "UploadPrivateKey"}, &controllers::Pgp_keysController::UploadPrivateKey},
      {{"Pgp_keysController", "GetPublicKey"}, &controllers::Pgp_keysController::GetPublicKey},
      {{"Pgp_keysController", "GetInactiveKeys"}, &controllers::Pgp_keysController::GetInactiveKeys},
      {{"Pgp_keysController", "Sync"}, &controllers::Pgp_keysController::Sync},
      {{"Pgp_keysController", "SignMessage"}, &controllers::Pgp_keysController::SignMessage},
      {{"Pgp_keysController", "ChangePassphrase"}, &controllers::Pgp_keysController::ChangePassphrase},
      {{"Pgp_keysController", "DownloadPrivateKey"}, &controllers::Pgp_keysController::DownloadPrivateKey},
      {{"Pgp_keysController", "ExportPrivateKey"}, &controllers::Pgp_keysController::ExportPrivateKey},
      {{"Pgp_keysController", "SyncUids"}, &controllers::Pgp_keysController::SyncUids},
      {{"Pgp_keysController", "ExportInactivePrivateKey"}, &controllers::Pgp_keysController::ExportInactivePrivateKey},
      {{"ContactsController", "GetAll"}, &controllers::ContactsController::GetAll},
      {{"ContactsController", "RestoreAddressBookContact"}, &controllers::ContactsController::RestoreAddressBookContact},
      {{"ContactsController", "GetDeleted"}, &controllers::ContactsController::GetDeleted},
      {{"ContactsController", "GetFriends"}, &controllers::ContactsController::GetFriends},
      {{"ContactsController", "GetInvited"}, &controllers::ContactsController::GetInvited},
      {{"ContactsController", "GetNotInvited"}, &controllers::ContactsController::GetNotInvited},
      {{"ContactsController", "GetRequested"}, &controllers::ContactsController::GetRequested},
      {{"ContactsController", "GetBlocked"}, &controllers::ContactsController::GetBlocked},
      {{"ContactsController", "GetOne"}, &controllers::ContactsController::GetOne},
      {{"ContactsController", "Put"}, &controllers::ContactsController::Put},
      {{"ContactsController", "Post"}, &controllers::ContactsController::Post},
      {{"ContactsController", "Delete"}, &controllers::ContactsController::Delete},
      {{"ContactsController", "TrustPartial"}, &controllers::ContactsController::TrustPartial},
      {{"ContactsController", "TrustFull"}, &controllers::ContactsController::TrustFull},
      {{"ContactsController", "SyncIndividual"}, &controllers::ContactsController::SyncIndividual},
      {{"ContactsController", "Sync"}, &controllers::ContactsController::Sync},
      {{"ContactsController", "MutualContacts"}, &controllers::ContactsController::MutualContacts},
      {{"ContactsController", "HasPublicKey"}, &controllers::ContactsController::HasPublicKey},
      {{"ContactsController", "HasPublicKeys"}, &controllers::ContactsController::HasPublicKeys},
      {{"InvitationsController", "Post"}, &controllers::InvitationsController::Post},
      {{"InvitationsController", "Accept"}, &controllers::InvitationsController::Accept},
      {{"InvitationsController", "Decline"}, &controllers::InvitationsController::Decline},
      {{"InvitationsController", "Block"}, &controllers::InvitationsController::Block},
      {{"InvitationsController", "GetAll"}, &controllers::InvitationsController::GetAll},
      {{"InvitationsController", "GetOne"}, &controllers::InvitationsController::GetOne},
      {{"InvitationsController", "Put"}, &controllers::InvitationsController::Put},
      {{"InvitationsController", "Delete"}, &controllers::InvitationsController::Delete},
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
  // This hands out a reference to the one shared map, so a call copies nothing, and references or
  // iterators into it stay valid until static objects are destroyed at exit; a thread that
  // outlives that point must not use them. As the map is const, operator[] does not compile on it.
  // Use find, which gives end() for a pair that has no row, or at, which throws std::out_of_range.
  // For example, {"LogController", "Download"} is found, but {"LogController", "GetAll"} is not,
  // although "GetAll" exists under other controllers.
  return handlers;
}

}  // namespace routers
