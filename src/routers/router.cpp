/*
 * Keeps the server's HTTP routes as one table of RouteDecl values and turns that table into router
 * entries. BuildTable lists the routes, pushing some directly and the rest through AddNamespace,
 * which fills in what a group has in common. RouteTable builds the list once and shares it with
 * UnboundRoutes and InstallRoutes, and the latter registers the routes in the order they were
 * declared. The router gets a method, a path, a handler and a body limit; the guard stays in the
 * table for the filters to apply. Setup ties it together by installing the filters and then the
 * routes.
 */
#include "routers/router.h"

#include <optional>

#include "base/codec.h"
#include "controllers/account_controller.h"
#include "controllers/contacts_address_book.h"
#include "controllers/contacts_controller.h"
#include "controllers/conversations_controller.h"
#include "controllers/send_controller.h"
#include "controllers/email_addresses_controller.h"
#include "controllers/email_attachment_controller.h"
#include "controllers/email_servers_controller.h"
#include "controllers/emails_controller.h"
#include "controllers/folders_controller.h"
#include "controllers/invitations_controller.h"
#include "controllers/ktl_notification_controller.h"
#include "controllers/log_controller.h"
#include "controllers/oauth_controller.h"
#include "controllers/main_controller.h"
#include "controllers/oauth2_controller.h"
#include "controllers/pgp_keys_controller.h"
#include "controllers/signature_attachment_controller.h"
#include "controllers/sites_controller.h"
#include "controllers/user_controller.h"
#include "controllers/version_controller.h"
#include "controllers/websocket_controller.h"
#include "framework/http_context.h"
#include "framework/http_server.h"
#include "rest_api_auth/rest_api_auth.h"

namespace routers {
namespace {

using HandlerFn = void (*)(framework::Context&);
// A route whose handler is not built writes nullptr as its handler (every
// route has one today).

struct Row {
  // FullPath() appends this to the namespace, except for a lone "/", which stands for the
  // namespace itself.
  const char* pattern;
  // The HTTP method in lower case, a colon and a name. Only the method part affects routing. The
  // name is descriptive, so a change of handler needs both this text and the pointer changed.
  const char* mapping;
  // A plain function pointer, so a handler must be a static member or a free function. This
  // pointer alone decides what runs for the route.
  HandlerFn handler;
  // The namespace's guard unless the route names its own.
  std::optional<Guard> check = std::nullopt;
  // The largest body the route takes; 0: the server's default.
  size_t maxBody = 0;
};

// Appends to the table and never replaces it, so several calls, or a call after direct pushes, can
// fill the same namespace. All rows of one call share one controller name; a route that names
// another controller has to be pushed separately.
void AddNamespace(std::vector<RouteDecl>& out, const std::string& ns, const std::string& controller, Guard guard,
                  std::initializer_list<Row> rows) {
  for (const auto& r : rows) {
    // With a null pointer this stays a default-constructed Handler, the empty state that
    // UnboundRoutes and InstallRoutes test for.
    framework::Handler handler;
    if (r.handler) handler = r.handler;
    // The values are positional and must follow the field order of RouteDecl; the false is
    // OtherMethods405. Because the row's guard is optional, a row can also choose Guard::None
    // explicitly, which differs from leaving it out. Under "/api/account", "/verify" names
    // Signature and gets it, while "/password" names nothing and gets Token.
    out.push_back(
        RouteDecl{ns, r.pattern, controller, r.mapping, std::move(handler), r.check.value_or(guard), false, r.maxBody});
  }
}

// One line per route: its pattern below the namespace, its method and
// handler name as the interface knows them, and the handler function itself
// (nullptr until it exists). Binding a handler is writing it into its line.
std::vector<RouteDecl> BuildTable() {
  using namespace controllers;
  std::vector<RouteDecl> t;
  // Short names for the guard column. Mind the case: T is the Token guard, t is the table being
  // built.
  const Guard N = Guard::None, S = Guard::Signature, T = Guard::Token, D = Guard::Download;

  // Top level: no API authentication; the downloads have their own guard.
  t.push_back({"", "/", "MainController", "get:Get", &MainController::Get, N, true});
  t.push_back({"", "/websocket", "WebSocketController", "get:Connect", &WebSocketController::Connect, N, false});
  // The same GetOne also serves "/api/email_attachment/:id" under the Token guard, so a change to
  // that handler affects both ways in. The signature attachment route below is paired with its API
  // route in the same way.
  t.push_back({"", "/attachment/download/:id", "Email_attachmentsController", "get:GetOne", &EmailAttachmentsController::GetOne, D, false});
  t.push_back({"", "/signature_attachment/download/:id", "Signature_attachmentsController", "get:GetOne", &SignatureAttachmentsController::GetOne, D, false});
  t.push_back({"", "/address_book_avatar/preview/:id", "AddressBookContactsController", "get:DisplayAvatar", &AddressBookContactsController::DisplayAvatar, D, false});

  // The outer braces are the list of rows and the inner ones a single Row, so both pairs are
  // needed even for one route. The path becomes "/api/oauth2/urls".
  AddNamespace(t, "/api/oauth2", "Oauth2Controller", N, {{"/urls", "get:GetUrls", &Oauth2Controller::GetUrls}});
  AddNamespace(t, "/api/oauth", "OauthController", S, {{"/token", "post:Token", &OauthController::Token}});

  // A guard belongs to a method and path together, not to the path: "/" takes PUT, DELETE and GET
  // with Token but POST with Signature. The PUT row writes std::nullopt to keep the namespace's
  // guard while reaching the body limit, which is the field after it.
  AddNamespace(t, "/api/account", "AccountController", T,
               {{"/", "put:Put", &AccountController::Put, std::nullopt, kMaxProfileBody},
                {"/", "delete:Delete", &AccountController::Delete},
                {"/password", "put:ChangePassword", &AccountController::ChangePassword},
                {"/verify", "put:Verify", &AccountController::Verify, S},
                {"/settings", "put:SaveSettings", &AccountController::SaveSettings},
                {"/settings", "get:GetSettings", &AccountController::GetSettings},
                {"/one_time_token", "get:OneTimeToken", &AccountController::OneTimeToken},
                {"/logout", "delete:Logout", &AccountController::Logout},
                {"/", "post:Post", &AccountController::Post, S},
                {"/", "get:GetAll", &AccountController::GetAll},
                {"/email_check", "post:EmailCheck", &AccountController::EmailCheck, S},
                {"/2fa/qr", "get:TwoFAQR", &AccountController::TwoFAQR},
                {"/2fa", "put:Update2FASettings", &AccountController::Update2FASettings}});
  AddNamespace(t, "/api/accounts", "AccountController", T, {{"/*", "get:GetAll", &AccountController::GetAll}});
  AddNamespace(t, "/api/users", "UserController", S, {{"/password", "post:ResetPassword", &UserController::ResetPassword}});

  // GET "/:id" is declared ahead of literal paths such as GET "/friends". The table therefore
  // depends on the router preferring a literal segment to a parameter whatever the order of the
  // rows; under a first-match rule, "friends" would arrive at GetOne as an id.
  AddNamespace(t, "/api/contacts", "ContactsController", T,
               {{"/", "get:GetAll", &ContactsController::GetAll},
                {"/", "post:Post", &ContactsController::Post},
                {"/:id", "get:GetOne", &ContactsController::GetOne},
                {"/:id", "put:Put", &ContactsController::Put},
                {"/:id", "delete:Delete", &ContactsController::Delete},
                {"/friends", "get:GetFriends", &ContactsController::GetFriends},
                {"/invited", "get:GetInvited", &ContactsController::GetInvited},
                {"/not_invited", "get:GetNotInvited", &ContactsController::GetNotInvited},
                {"/requested", "get:GetRequested", &ContactsController::GetRequested},
                {"/blocked", "get:GetBlocked", &ContactsController::GetBlocked},
                {"/deleted", "get:GetDeleted", &ContactsController::GetDeleted},
                {"/:id/trust_partial", "put:TrustPartial", &ContactsController::TrustPartial},
                {"/:id/trust_full", "put:TrustFull", &ContactsController::TrustFull},
                {"/:id/mutual_contacts", "get:MutualContacts", &ContactsController::MutualContacts},
                {"/:id/sync_individual", "put:SyncIndividual", &ContactsController::SyncIndividual},
                {"/:id/restore", "put:RestoreAddressBookContact", &ContactsController::RestoreAddressBookContact},
                {"/sync", "get:Sync", &ContactsController::Sync},
                {"/lookup", "get:Lookup", &ContactsController::Lookup},
                {"/has_public_key", "get:HasPublicKey", &ContactsController::HasPublicKey},
                {"/address_book", "get:GetAddressBook", &ContactsController::GetAddressBook},
                {"/is_address_book_allowed", "get:GetAddressBookStatus", &ContactsController::GetAddressBookStatus},
                {"/has_public_keys", "get:HasPublicKeys", &ContactsController::HasPublicKeys},
                {"/import_oauth_contacts", "post:ImportOauthContacts", &ContactsController::ImportOauthContacts}});

  // PUT "/accept", "/decline" and "/block" stand beside PUT "/:id", so these three words are
  // reserved and cannot serve as ids for Put.
  AddNamespace(t, "/api/invitations", "InvitationsController", T,
               {{"/", "get:GetAll", &InvitationsController::GetAll},
                {"/", "post:Post", &InvitationsController::Post},
                {"/:id", "get:GetOne", &InvitationsController::GetOne},
                {"/:id", "put:Put", &InvitationsController::Put},
                {"/:id", "delete:Delete", &InvitationsController::Delete},
                {"/accept", "put:Accept", &InvitationsController::Accept},
                {"/decline", "put:Decline", &InvitationsController::Decline},
                {"/block", "put:Block", &InvitationsController::Block}});

  // DELETE "/private_key" sits beside DELETE "/:id": without the literal row, that request would
  // fit the parameter route and reach Delete with "private_key" as the id. The last row calls its
  // parameter key_id, where the other parameter routes of the table use id, so the handler and the
  // pattern must agree on that name.
  AddNamespace(t, "/api/keys", "Pgp_keysController", T,
               {{"/", "get:GetAll", &Pgp_keysController::GetAll},
                {"/", "post:Post", &Pgp_keysController::Post},
                {"/:id", "get:GetOne", &Pgp_keysController::GetOne},
                {"/:id", "put:Put", &Pgp_keysController::Put},
                {"/:id", "delete:Delete", &Pgp_keysController::Delete},
                {"/private_key", "get:PrivateKey", &Pgp_keysController::PrivateKey},
                {"/private_key", "delete:RemovePrivateKey", &Pgp_keysController::RemovePrivateKey},
                {"/private_key/exists", "get:PrivateKeyExists", &Pgp_keysController::PrivateKeyExists},
                {"/generate", "post:Generate", &Pgp_keysController::Generate},
                {"/store_secret_key", "put:StoreSecretKey", &Pgp_keysController::StoreSecretKey},
                {"/upload_public_key", "post:UploadPublicKey", &Pgp_keysController::UploadPublicKey},
                {"/upload_private_key", "post:UploadPrivateKey", &Pgp_keysController::UploadPrivateKey},
                {"/public_key", "get:GetPublicKey", &Pgp_keysController::GetPublicKey},
                {"/inactive_keys", "get:GetInactiveKeys", &Pgp_keysController::GetInactiveKeys},
                {"/sync", "get:Sync", &Pgp_keysController::Sync},
                {"/change_passphrase", "put:ChangePassphrase", &Pgp_keysController::ChangePassphrase},
                {"/download_private_key", "post:DownloadPrivateKey", &Pgp_keysController::DownloadPrivateKey},
                {"/export_private_key", "post:ExportPrivateKey", &Pgp_keysController::ExportPrivateKey},
                {"/sign_message", "get:SignMessage", &Pgp_keysController::SignMessage},
                {"/sync_uids", "post:SyncUids", &Pgp_keysController::SyncUids},
                {"/:key_id/export_inactive_private_key", "post:ExportInactivePrivateKey", &Pgp_keysController::ExportInactivePrivateKey}});

  // Five rows make two paths: "/api/email_servers" for GET and POST, and "/api/email_servers/:id"
  // for GET, PUT and DELETE.
  AddNamespace(t, "/api/email_servers", "Email_serversController", T,
               {{"/", "get:GetAll", &Email_serversController::GetAll},
                {"/", "post:Post", &Email_serversController::Post},
                {"/:id", "get:GetOne", &Email_serversController::GetOne},
                {"/:id", "put:Put", &Email_serversController::Put},
                {"/:id", "delete:Delete", &Email_serversController::Delete}});

  // "/save_signature" and "/:id/save_signature" differ in their number of segments and run
  // different handlers. The shorter one shares its shape with PUT "/:id", not with the longer one.
  AddNamespace(t, "/api/email_addresses", "Email_addressesController", T,
               {{"/", "get:GetAll", &Email_addressesController::GetAll},
                {"/", "post:Post", &Email_addressesController::Post},
                {"/:id", "get:GetOne", &Email_addressesController::GetOne},
                {"/:id", "put:Put", &Email_addressesController::Put},
                {"/:id", "delete:Delete", &Email_addressesController::Delete},
                {"/:id/enable", "put:Enable", &Email_addressesController::Enable},
                {"/:id/save_signature", "put:SaveSignature", &Email_addressesController::SaveSignature},
                {"/check_mail", "get:CheckMail", &Email_addressesController::CheckMail},
                {"/save_signature", "put:SaveSignatureForAll", &Email_addressesController::SaveSignatureForAll},
                {"/:id/make_primary", "put:MakePrimary", &Email_addressesController::MakePrimary},
                {"/:id/enable_conversation_view", "put:EnableConversationView", &Email_addressesController::EnableConversationView}});

  // GET "/twitter_auth_url" has the same shape as GET "/:id". The two literal POST rows have no
  // such neighbour, since no POST "/:id" is declared.
  AddNamespace(t, "/api/sites", "SitesController", T,
               {{"/", "get:GetAll", &SitesController::GetAll},
                {"/", "post:Post", &SitesController::Post},
                {"/:id", "get:GetOne", &SitesController::GetOne},
                {"/:id", "put:Put", &SitesController::Put},
                {"/:id", "delete:Delete", &SitesController::Delete},
                {"/linkedin", "post:Linkedin", &SitesController::Linkedin},
                {"/twitter", "post:Twitter", &SitesController::Twitter},
                {"/twitter_auth_url", "get:GetTwitterOauthLink", &SitesController::GetTwitterOauthLink}});

  // The controller text is the same for all these rows, although the handlers come from two
  // classes, FoldersController and FolderConversationsController. Both "/encrypted" and
  // "/encrypted/conversations" have a parameter route of the same shape, so the literal first
  // segment must win at either depth.
  AddNamespace(t, "/api/folders", "Email_foldersController", T,
               {{"/", "get:GetAll", &FoldersController::GetAll},
                {"/", "post:Post", &FoldersController::Post},
                {"/:id", "get:GetOne", &FoldersController::GetOne},
                {"/:id", "put:Put", &FoldersController::Put},
                {"/:id", "delete:Delete", &FoldersController::Delete},
                {"/:id/empty_trash", "put:EmptyTrash", &FoldersController::EmptyTrash},
                {"/:id/conversations", "get:GetConversations", &FolderConversationsController::GetConversations},
                {"/:id/expand", "put:Expand", &FoldersController::Expand},
                {"/encrypted", "get:Encrypted", &FoldersController::Encrypted},
                {"/encrypted/conversations", "get:EncryptedConversations", &FolderConversationsController::EncryptedConversations},
                {"/reorder", "put:Reorder", &FoldersController::Reorder},
                {"/sync", "get:Sync", &FoldersController::Sync},
                {"/map_special_folders", "post:MapSpecialFolders", &FoldersController::MapSpecialFolders}});

  // Delete is bound twice, with an id in the path and without one, so the handler has to cope with
  // a missing id parameter. Only "/send" raises the body limit, and it runs in SendController
  // although it carries the namespace's controller name; POST "/" keeps the server's default.
  AddNamespace(t, "/api/emails", "Ktl_emailsController", T,
               {{"/", "get:GetAll", &EmailsController::GetAll},
                {"/", "post:Post", &EmailsController::Post},
                {"/:id", "get:GetOne", &EmailsController::GetOne},
                {"/:id", "put:Put", &EmailsController::Put},
                {"/:id", "delete:Delete", &EmailsController::Delete},
                {"/send", "post:Send", &SendController::Send, std::nullopt, kMaxSendBody},
                {"/read", "put:MarkRead", &EmailsController::MarkRead},
                {"/unread", "put:MarkUnRead", &EmailsController::MarkUnRead},
                {"/flag", "put:MarkFlag", &EmailsController::MarkFlag},
                {"/unflag", "put:MarkUnFlagged", &EmailsController::MarkUnFlagged},
                {"/move", "put:Move", &EmailsController::Move},
                {"/report_spam", "put:ReportSpam", &EmailsController::ReportSpam},
                {"/not_spam", "put:NotSpam", &EmailsController::NotSpam},
                {"/archive", "put:Archive", &EmailsController::Archive},
                {"/search", "get:Search", &EmailsController::Search},
                {"/", "delete:Delete", &EmailsController::Delete}});

  // One constant serves the three direct pushes and the AddNamespace call after them, so all the
  // conversation routes stay under the same prefix.
  const std::string conv = "/api/conversations";
  t.push_back({conv, "/:id", "KtlEmailConversationsController", "get:GetOne", &KtlEmailConversationsController::GetOne, T, false});
  t.push_back({conv, "/:id", "KtlEmailConversationsController", "delete:Delete", &KtlEmailConversationsController::Delete, T, false});
  // Pushed directly because it names a different controller from the rest of the namespace. Its
  // path, "/api/conversations/emails/:id", has one segment more than DELETE "/:id", so the two do
  // not compete.
  t.push_back({conv, "/emails/:id", "Ktl_emailsController", "delete:DeleteConversationEmail",
               &EmailsController::DeleteConversationEmail, T, false});
  // Adds to the namespace begun above. Mappings such as "put:MarkRead" also occur under
  // "/api/emails", so a mapping identifies a route only together with its controller or path.
  AddNamespace(t, conv, "KtlEmailConversationsController", T,
               {{"/read", "put:MarkRead", &KtlEmailConversationsController::MarkRead},
                {"/unread", "put:MarkUnRead", &KtlEmailConversationsController::MarkUnRead},
                {"/flag", "put:MarkFlag", &KtlEmailConversationsController::MarkFlag},
                {"/unflag", "put:MarkUnFlagged", &KtlEmailConversationsController::MarkUnFlagged},
                {"/move", "put:Move", &KtlEmailConversationsController::Move},
                {"/report_spam", "put:ReportSpam", &KtlEmailConversationsController::ReportSpam},
                {"/not_spam", "put:NotSpam", &KtlEmailConversationsController::NotSpam},
                {"/archive", "put:Archive", &KtlEmailConversationsController::Archive}});

  // Only the upload row raises the body limit; PUT "/:id" keeps the server's default.
  AddNamespace(t, "/api/email_attachment", "Email_attachmentsController", T,
               {{"/", "get:GetAll", &EmailAttachmentsController::GetAll},
                {"/", "post:Post", &EmailAttachmentsController::Post, std::nullopt, kMaxAttachmentUploadBody},
                {"/:id", "get:GetOne", &EmailAttachmentsController::GetOne},
                {"/:id", "put:Put", &EmailAttachmentsController::Put},
                {"/:id", "delete:Delete", &EmailAttachmentsController::Delete}});
  // Shares kMaxAttachmentUploadBody with the email attachments, so changing that constant moves
  // both upload limits.
  AddNamespace(t, "/api/signature_attachment", "Signature_attachmentsController", T,
               {{"/", "get:GetAll", &SignatureAttachmentsController::GetAll},
                {"/", "post:Post", &SignatureAttachmentsController::Post, std::nullopt, kMaxAttachmentUploadBody},
                {"/:id", "get:GetOne", &SignatureAttachmentsController::GetOne},
                {"/:id", "put:Put", &SignatureAttachmentsController::Put},
                {"/:id", "delete:Delete", &SignatureAttachmentsController::Delete}});
  // PUT "/read" and "/hide" take precedence over PUT "/:id" only as literal segments; their place
  // after it in the list does not help them.
  AddNamespace(t, "/api/notifications", "KtlNotificationController", T,
               {{"/", "get:GetAll", &KtlNotificationController::GetAll},
                {"/", "post:Post", &KtlNotificationController::Post},
                {"/:id", "get:GetOne", &KtlNotificationController::GetOne},
                {"/:id", "put:Put", &KtlNotificationController::Put},
                {"/:id", "delete:Delete", &KtlNotificationController::Delete},
                {"/read", "put:MarkRead", &KtlNotificationController::MarkRead},
                {"/hide", "put:MarkHide", &KtlNotificationController::MarkHide}});
  AddNamespace(t, "/api/version", "VersionController", T, {{"/", "get:GetAll", &VersionController::GetAll}, {"/recheck", "post:Recheck", &VersionController::Recheck}});
  // The namespace is the bare "/api", so the pattern carries both remaining segments and the path
  // is "/api/log/download".
  AddNamespace(t, "/api", "LogController", T, {{"/log/download", "get:Download", &LogController::Download}});
  return t;
}

// InstallRoutes puts this on the methods that a route with OtherMethods405 does not declare.
void MethodNotAllowed(framework::Context& ctx) { ctx.WriteText(405, "Method Not Allowed"); }

// A declared route whose handler is not built yet answers what an unknown
// path answers; installing it keeps its literal path from falling through to
// a parameter route beside it ("/sites/twitter_auth_url" is not "/sites/:id").
void NotBuiltYet(framework::Context& ctx) {
  // This page has to stay the same as the one sent for an unknown path, or a client could tell the
  // two cases apart.
  ctx.WriteHtml(404, "<!DOCTYPE html><html><head><title>Page not found</title></head>"
                     "<body><h1>404</h1><p>Page not found</p></body></html>");
}

}  // namespace

// For "get:GetOne" the colon is at index 3, which leaves "get" and gives "GET". Without a colon,
// find returns npos and the whole mapping is taken as the method. The upper case matters because
// InstallRoutes compares the result with names such as "POST".
std::string RouteDecl::Method() const {
  return base::codec::AsciiUpper(Mapping.substr(0, Mapping.find(':')));
}

// For "get:GetOne" this takes the text from index 4, "GetOne". A mapping without a colon gives an
// empty name, and so does one that ends in its colon.
std::string RouteDecl::HandlerName() const {
  size_t colon = Mapping.find(':');
  return colon == std::string::npos ? "" : Mapping.substr(colon + 1);
}

// "/api/keys" with "/:id" gives "/api/keys/:id", and with "/" it gives "/api/keys" without a
// trailing slash. An empty namespace with "/" gives "/", so the path is never empty for that
// pattern.
std::string RouteDecl::FullPath() const {
  if (Pattern == "/") return Namespace.empty() ? "/" : Namespace;
  return Namespace + Pattern;
}

const std::vector<RouteDecl>& RouteTable() {
  // Built on the first call; the language makes this initialisation happen once even when threads
  // race for it. The table is const and lasts until the program ends, so callers may keep
  // references to its entries.
  static const std::vector<RouteDecl> table = BuildTable();
  return table;
}

// Returns copies, so a caller can alter the result without touching the table. The list is empty
// while every row names a handler.
std::vector<RouteDecl> UnboundRoutes() {
  std::vector<RouteDecl> out;
  for (const auto& r : RouteTable()) {
    if (!r.Handle) out.push_back(r);
  }
  return out;
}

// Routes without a handler are added as well, with NotBuiltYet in its place. Nothing records that
// a router has been filled, so a second call would add every route to it again.
void InstallRoutes(framework::Router& router) {
  for (const auto& r : RouteTable()) {
    if (r.OtherMethods405) {
      // GET is not in this list, so the flag suits a route declared for GET: "/" gets all six of
      // these entries. A path with this flag should have no second row for another method, because
      // that method would then be added twice, once with its handler and once with the 405 answer.
      for (const char* m : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"}) {
        // Method() returns a std::string, so this compares the text and not the pointers. The test
        // keeps the route's own method from being given the 405 answer.
        if (r.Method() != m) router.Add(m, r.FullPath(), MethodNotAllowed);
      }
    }
    // NotBuiltYet is wrapped in a Handler so that both branches of the conditional have the same
    // type. A MaxBody of 0 is passed on as it is and stands for the server's default limit.
    router.Add(r.Method(), r.FullPath(), r.Handle ? r.Handle : framework::Handler(NotBuiltYet), r.MaxBody);
  }
}

void Setup(framework::HttpServer& server) {
  // The guards take effect through these filters alone: InstallRoutes does not give the router a
  // route's Check, so installing the routes without this call would leave the guard column without
  // effect.
  rest_api_auth::InstallFilters(server.Filters());
  InstallRoutes(server.GetRouter());
}

}  // namespace routers
