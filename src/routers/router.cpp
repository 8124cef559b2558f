#include "routers/router.h"

#include "base/codec.h"
#include "framework/http_context.h"
#include "framework/http_server.h"
#include "rest_api_auth/rest_api_auth.h"

namespace routers {
namespace {

struct Row {
  const char* pattern;
  const char* mapping;
};

void AddNamespace(std::vector<RouteDecl>& out, const std::string& ns, const std::string& controller, Guard guard,
                  std::initializer_list<Row> rows) {
  for (const auto& r : rows) out.push_back(RouteDecl{ns, r.pattern, controller, r.mapping, guard, false});
}

std::vector<RouteDecl> BuildTable() {
  std::vector<RouteDecl> t;
  const Guard N = Guard::None, S = Guard::Signature, T = Guard::Token, D = Guard::Download;

  // Top level: no API authentication; the downloads have their own guard.
  t.push_back({"", "/", "MainController", "get:Get", N, true});
  t.push_back({"", "/websocket", "WebSocketController", "get:Connect", N, false});
  t.push_back({"", "/attachment/download/:id", "Email_attachmentsController", "get:GetOne", D, false});
  t.push_back({"", "/signature_attachment/download/:id", "Signature_attachmentsController", "get:GetOne", D, false});
  t.push_back({"", "/address_book_avatar/preview/:id", "AddressBookContactsController", "get:DisplayAvatar", D, false});

  AddNamespace(t, "/api/oauth2", "Oauth2Controller", N, {{"/urls", "get:GetUrls"}});
  AddNamespace(t, "/api/oauth", "OauthController", S, {{"/token", "post:Token"}});

  const std::string account = "/api/account";
  for (const auto& [pattern, mapping, guard] : std::vector<std::tuple<const char*, const char*, Guard>>{
           {"/", "put:Put", T},
           {"/", "delete:Delete", T},
           {"/password", "put:ChangePassword", T},
           {"/verify", "put:Verify", S},
           {"/settings", "put:SaveSettings", T},
           {"/settings", "get:GetSettings", T},
           {"/one_time_token", "get:OneTimeToken", T},
           {"/logout", "delete:Logout", T},
           {"/", "post:Post", S},
           {"/", "get:GetAll", T},
           {"/email_check", "post:EmailCheck", S},
           {"/2fa/qr", "get:TwoFAQR", T},
           {"/2fa", "put:Update2FASettings", T},
       }) {
    t.push_back({account, pattern, "AccountController", mapping, guard, false});
  }

  AddNamespace(t, "/api/accounts", "AccountController", T, {{"/*", "get:GetAll"}});
  AddNamespace(t, "/api/users", "UserController", S, {{"/password", "post:ResetPassword"}});

  AddNamespace(t, "/api/contacts", "ContactsController", T,
               {{"/", "get:GetAll"},
                {"/", "post:Post"},
                {"/:id", "get:GetOne"},
                {"/:id", "put:Put"},
                {"/:id", "delete:Delete"},
                {"/friends", "get:GetFriends"},
                {"/invited", "get:GetInvited"},
                {"/not_invited", "get:GetNotInvited"},
                {"/requested", "get:GetRequested"},
                {"/blocked", "get:GetBlocked"},
                {"/deleted", "get:GetDeleted"},
                {"/:id/trust_partial", "put:TrustPartial"},
                {"/:id/trust_full", "put:TrustFull"},
                {"/:id/mutual_contacts", "get:MutualContacts"},
                {"/:id/sync_individual", "put:SyncIndividual"},
                {"/:id/restore", "put:RestoreAddressBookContact"},
                {"/sync", "get:Sync"},
                {"/lookup", "get:Lookup"},
                {"/has_public_key", "get:HasPublicKey"},
                {"/address_book", "get:GetAddressBook"},
                {"/is_address_book_allowed", "get:GetAddressBookStatus"},
                {"/has_public_keys", "get:HasPublicKeys"},
                {"/import_oauth_contacts", "post:ImportOauthContacts"}});

  AddNamespace(t, "/api/invitations", "InvitationsController", T,
               {{"/", "get:GetAll"},
                {"/", "post:Post"},
                {"/:id", "get:GetOne"},
                {"/:id", "put:Put"},
                {"/:id", "delete:Delete"},
                {"/accept", "put:Accept"},
                {"/decline", "put:Decline"},
                {"/block", "put:Block"}});

  AddNamespace(t, "/api/keys", "Pgp_keysController", T,
               {{"/", "get:GetAll"},
                {"/", "post:Post"},
                {"/:id", "get:GetOne"},
                {"/:id", "put:Put"},
                {"/:id", "delete:Delete"},
                {"/private_key", "get:PrivateKey"},
                {"/private_key", "delete:RemovePrivateKey"},
                {"/private_key/exists", "get:PrivateKeyExists"},
                {"/generate", "post:Generate"},
                {"/store_secret_key", "put:StoreSecretKey"},
                {"/upload_public_key", "post:UploadPublicKey"},
                {"/upload_private_key", "post:UploadPrivateKey"},
                {"/public_key", "get:GetPublicKey"},
                {"/inactive_keys", "get:GetInactiveKeys"},
                {"/sync", "get:Sync"},
                {"/change_passphrase", "put:ChangePassphrase"},
                {"/download_private_key", "post:DownloadPrivateKey"},
                {"/export_private_key", "post:ExportPrivateKey"},
                {"/sign_message", "get:SignMessage"},
                {"/sync_uids", "post:SyncUids"},
                {"/:key_id/export_inactive_private_key", "post:ExportInactivePrivateKey"}});

  AddNamespace(t, "/api/email_servers", "Email_serversController", T,
               {{"/", "get:GetAll"}, {"/", "post:Post"}, {"/:id", "get:GetOne"}, {"/:id", "put:Put"},
                {"/:id", "delete:Delete"}});

  AddNamespace(t, "/api/email_addresses", "Email_addressesController", T,
               {{"/", "get:GetAll"},
                {"/", "post:Post"},
                {"/:id", "get:GetOne"},
                {"/:id", "put:Put"},
                {"/:id", "delete:Delete"},
                {"/:id/enable", "put:Enable"},
                {"/:id/save_signature", "put:SaveSignature"},
                {"/check_mail", "get:CheckMail"},
                {"/save_signature", "put:SaveSignatureForAll"},
                {"/:id/make_primary", "put:MakePrimary"},
                {"/:id/enable_conversation_view", "put:EnableConversationView"}});

  AddNamespace(t, "/api/sites", "SitesController", T,
               {{"/", "get:GetAll"},
                {"/", "post:Post"},
                {"/:id", "get:GetOne"},
                {"/:id", "put:Put"},
                {"/:id", "delete:Delete"},
                {"/linkedin", "post:Linkedin"},
                {"/twitter", "post:Twitter"},
                {"/twitter_auth_url", "get:GetTwitterOauthLink"}});

  AddNamespace(t, "/api/folders", "Email_foldersController", T,
               {{"/", "get:GetAll"},
                {"/", "post:Post"},
                {"/:id", "get:GetOne"},
                {"/:id", "put:Put"},
                {"/:id", "delete:Delete"},
                {"/:id/empty_trash", "put:EmptyTrash"},
                {"/:id/conversations", "get:GetConversations"},
                {"/:id/expand", "put:Expand"},
                {"/encrypted", "get:Encrypted"},
                {"/encrypted/conversations", "get:EncryptedConversations"},
                {"/reorder", "put:Reorder"},
                {"/sync", "get:Sync"},
                {"/map_special_folders", "post:MapSpecialFolders"}});

  AddNamespace(t, "/api/emails", "Ktl_emailsController", T,
               {{"/", "get:GetAll"},
                {"/", "post:Post"},
                {"/:id", "get:GetOne"},
                {"/:id", "put:Put"},
                {"/:id", "delete:Delete"},
                {"/send", "post:Send"},
                {"/read", "put:MarkRead"},
                {"/unread", "put:MarkUnRead"},
                {"/flag", "put:MarkFlag"},
                {"/unflag", "put:MarkUnFlagged"},
                {"/move", "put:Move"},
                {"/report_spam", "put:ReportSpam"},
                {"/not_spam", "put:NotSpam"},
                {"/archive", "put:Archive"},
                {"/search", "get:Search"},
                {"/", "delete:Delete"}});

  const std::string conv = "/api/conversations";
  t.push_back({conv, "/:id", "KtlEmailConversationsController", "get:GetOne", T, false});
  t.push_back({conv, "/:id", "KtlEmailConversationsController", "delete:Delete", T, false});
  t.push_back({conv, "/emails/:id", "Ktl_emailsController", "delete:DeleteConversationEmail", T, false});
  AddNamespace(t, conv, "KtlEmailConversationsController", T,
               {{"/read", "put:MarkRead"},
                {"/unread", "put:MarkUnRead"},
                {"/flag", "put:MarkFlag"},
                {"/unflag", "put:MarkUnFlagged"},
                {"/move", "put:Move"},
                {"/report_spam", "put:ReportSpam"},
                {"/not_spam", "put:NotSpam"},
                {"/archive", "put:Archive"}});

  AddNamespace(t, "/api/email_attachment", "Email_attachmentsController", T,
               {{"/", "get:GetAll"}, {"/", "post:Post"}, {"/:id", "get:GetOne"}, {"/:id", "put:Put"},
                {"/:id", "delete:Delete"}});
  AddNamespace(t, "/api/signature_attachment", "Signature_attachmentsController", T,
               {{"/", "get:GetAll"}, {"/", "post:Post"}, {"/:id", "get:GetOne"}, {"/:id", "put:Put"},
                {"/:id", "delete:Delete"}});
  AddNamespace(t, "/api/notifications", "KtlNotificationController", T,
               {{"/", "get:GetAll"},
                {"/", "post:Post"},
                {"/:id", "get:GetOne"},
                {"/:id", "put:Put"},
                {"/:id", "delete:Delete"},
                {"/read", "put:MarkRead"},
                {"/hide", "put:MarkHide"}});
  AddNamespace(t, "/api/version", "VersionController", T, {{"/", "get:GetAll"}, {"/recheck", "post:Recheck"}});
  AddNamespace(t, "/api", "LogController", T, {{"/log/download", "get:Download"}});
  return t;
}

void MethodNotAllowed(framework::Context& ctx) { ctx.WriteText(405, "Method Not Allowed"); }

// A declared route whose handler is not built yet answers what an unknown
// path answers; installing it keeps its literal path from falling through to
// a parameter route beside it ("/sites/twitter_auth_url" is not "/sites/:id").
void NotBuiltYet(framework::Context& ctx) {
  ctx.WriteHtml(404, "<!DOCTYPE html><html><head><title>Page not found</title></head>"
                     "<body><h1>404</h1><p>Page not found</p></body></html>");
}

}  // namespace

std::string RouteDecl::Method() const {
  return base::codec::AsciiUpper(Mapping.substr(0, Mapping.find(':')));
}

std::string RouteDecl::HandlerName() const {
  size_t colon = Mapping.find(':');
  return colon == std::string::npos ? "" : Mapping.substr(colon + 1);
}

std::string RouteDecl::FullPath() const {
  if (Pattern == "/") return Namespace.empty() ? "/" : Namespace;
  return Namespace + Pattern;
}

const std::vector<RouteDecl>& RouteTable() {
  static const std::vector<RouteDecl> table = BuildTable();
  return table;
}

std::vector<RouteDecl> UnboundRoutes() {
  std::vector<RouteDecl> out;
  const auto& bound = BoundHandlers();
  for (const auto& r : RouteTable()) {
    if (bound.find({r.Controller, r.HandlerName()}) == bound.end()) out.push_back(r);
  }
  return out;
}

void InstallRoutes(framework::Router& router) {
  const auto& bound = BoundHandlers();
  for (const auto& r : RouteTable()) {
    if (r.OtherMethods405) {
      for (const char* m : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"}) {
        if (r.Method() != m) router.Add(m, r.FullPath(), MethodNotAllowed);
      }
    }
    auto it = bound.find({r.Controller, r.HandlerName()});
    router.Add(r.Method(), r.FullPath(), it == bound.end() ? framework::Handler(NotBuiltYet) : it->second, r.MaxBody);
  }
}

void Setup(framework::HttpServer& server) {
  rest_api_auth::InstallFilters(server.Filters());
  InstallRoutes(server.GetRouter());
}

}  // namespace routers
