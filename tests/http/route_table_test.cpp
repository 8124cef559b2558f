// The route table against the REST interface the web interface expects, the
// dispatch rules on the real table, and the guard each route meets on the
// real server.
#include <gtest/gtest.h>

#include <Poco/Net/HTTPServerRequest.h>

#include <ctime>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "framework/filter.h"
#include "framework/router.h"
#include "http/http_fixture.h"
#include "routers/router.h"

namespace {

using routers::Guard;

// One row of the expected table. The fields are plain pointers to string literals, which live as
// long as the program, so a row can be written as a bare brace list; the order of the fields is
// therefore the order of the columns below.
struct Expected {
  const char* method;
  const char* path;
  const char* controller;
  // Compared as text with what HandlerName() returns. It says nothing about which function runs;
  // ANameAndItsFunctionGoTogether ties the names to the functions.
  const char* handler;
  // Compared with the guard the table declares. EveryRouteMeetsItsDeclaredGuardOnTheServer then
  // compares that declared guard with the one the server really applies, so the two tests together
  // tie this column to the server's behaviour.
  Guard guard;
};

// One-letter names keep each row on a single line. Seen from outside, None lets a bare request
// through, Signature answers 403 asking for appid, Token answers 401 even to a session cookie, and
// Download answers 401 to a bare request but accepts the cookie.
constexpr Guard N = Guard::None, S = Guard::Signature, T = Guard::Token, D = Guard::Download;

// What the interface calls, written out route by route.
const std::vector<Expected> kExpected = {
    {"GET", "/", "MainController", "Get", N},
    {"GET", "/websocket", "WebSocketController", "Connect", N},
    {"GET", "/attachment/download/:id", "Email_attachmentsController", "GetOne", D},
    {"GET", "/signature_attachment/download/:id", "Signature_attachmentsController", "GetOne", D},
    {"GET", "/address_book_avatar/preview/:id", "AddressBookContactsController", "DisplayAvatar", D},
    {"GET", "/api/oauth2/urls", "Oauth2Controller", "GetUrls", N},
    {"POST", "/api/oauth/token", "OauthController", "Token", S},
    {"PUT", "/api/account", "AccountController", "Put", T},
    {"DELETE", "/api/account", "AccountController", "Delete", T},
    {"PUT", "/api/account/password", "AccountController", "ChangePassword", T},
    {"PUT", "/api/account/verify", "AccountController", "Verify", S},
    {"PUT", "/api/account/settings", "AccountController", "SaveSettings", T},
    {"GET", "/api/account/settings", "AccountController", "GetSettings", T},
    {"GET", "/api/account/one_time_token", "AccountController", "OneTimeToken", T},
    {"DELETE", "/api/account/logout", "AccountController", "Logout", T},
    {"POST", "/api/account", "AccountController", "Post", S},
    {"GET", "/api/account", "AccountController", "GetAll", T},
    {"POST", "/api/account/email_check", "AccountController", "EmailCheck", S},
    {"GET", "/api/account/2fa/qr", "AccountController", "TwoFAQR", T},
    {"PUT", "/api/account/2fa", "AccountController", "Update2FASettings", T},
    {"GET", "/api/accounts/*", "AccountController", "GetAll", T},
    {"POST", "/api/users/password", "UserController", "ResetPassword", S},
    {"GET", "/api/contacts", "ContactsController", "GetAll", T},
    {"POST", "/api/contacts", "ContactsController", "Post", T},
    {"GET", "/api/contacts/:id", "ContactsController", "GetOne", T},
    {"PUT", "/api/contacts/:id", "ContactsController", "Put", T},
    {"DELETE", "/api/contacts/:id", "ContactsController", "Delete", T},
    {"GET", "/api/contacts/friends", "ContactsController", "GetFriends", T},
    {"GET", "/api/contacts/invited", "ContactsController", "GetInvited", T},
    {"GET", "/api/contacts/not_invited", "ContactsController", "GetNotInvited", T},
    {"GET", "/api/contacts/requested", "ContactsController", "GetRequested", T},
    {"GET", "/api/contacts/blocked", "ContactsController", "GetBlocked", T},
    {"GET", "/api/contacts/deleted", "ContactsController", "GetDeleted", T},
    {"PUT", "/api/contacts/:id/trust_partial", "ContactsController", "TrustPartial", T},
    {"PUT", "/api/contacts/:id/trust_full", "ContactsController", "TrustFull", T},
    {"GET", "/api/contacts/:id/mutual_contacts", "ContactsController", "MutualContacts", T},
    {"PUT", "/api/contacts/:id/sync_individual", "ContactsController", "SyncIndividual", T},
    {"PUT", "/api/contacts/:id/restore", "ContactsController", "RestoreAddressBookContact", T},
    {"GET", "/api/contacts/sync", "ContactsController", "Sync", T},
    {"GET", "/api/contacts/lookup", "ContactsController", "Lookup", T},
    {"GET", "/api/contacts/has_public_key", "ContactsController", "HasPublicKey", T},
    {"GET", "/api/contacts/address_book", "ContactsController", "GetAddressBook", T},
    {"GET", "/api/contacts/is_address_book_allowed", "ContactsController", "GetAddressBookStatus", T},
    {"GET", "/api/contacts/has_public_keys", "ContactsController", "HasPublicKeys", T},
    {"POST", "/api/contacts/import_oauth_contacts", "ContactsController", "ImportOauthContacts", T},
    {"GET", "/api/invitations", "InvitationsController", "GetAll", T},
    {"POST", "/api/invitations", "InvitationsController", "Post", T},
    {"GET", "/api/invitations/:id", "InvitationsController", "GetOne", T},
    {"PUT", "/api/invitations/:id", "InvitationsController", "Put", T},
    {"DELETE", "/api/invitations/:id", "InvitationsController", "Delete", T},
    {"PUT", "/api/invitations/accept", "InvitationsController", "Accept", T},
    {"PUT", "/api/invitations/decline", "InvitationsController", "Decline", T},
    {"PUT", "/api/invitations/block", "InvitationsController", "Block", T},
    {"GET", "/api/keys", "Pgp_keysController", "GetAll", T},
    {"POST", "/api/keys", "Pgp_keysController", "Post", T},
    {"GET", "/api/keys/:id", "Pgp_keysController", "GetOne", T},
    {"PUT", "/api/keys/:id", "Pgp_keysController", "Put", T},
    {"DELETE", "/api/keys/:id", "Pgp_keysController", "Delete", T},
    {"GET", "/api/keys/private_key", "Pgp_keysController", "PrivateKey", T},
    {"DELETE", "/api/keys/private_key", "Pgp_keysController", "RemovePrivateKey", T},
    {"GET", "/api/keys/private_key/exists", "Pgp_keysController", "PrivateKeyExists", T},
    {"POST", "/api/keys/generate", "Pgp_keysController", "Generate", T},
    {"PUT", "/api/keys/store_secret_key", "Pgp_keysController", "StoreSecretKey", T},
    {"POST", "/api/keys/upload_public_key", "Pgp_keysController", "UploadPublicKey", T},
    {"POST", "/api/keys/upload_private_key", "Pgp_keysController", "UploadPrivateKey", T},
    {"GET", "/api/keys/public_key", "Pgp_keysController", "GetPublicKey", T},
    {"GET", "/api/keys/inactive_keys", "Pgp_keysController", "GetInactiveKeys", T},
    {"GET", "/api/keys/sync", "Pgp_keysController", "Sync", T},
    {"PUT", "/api/keys/change_passphrase", "Pgp_keysController", "ChangePassphrase", T},
    {"POST", "/api/keys/download_private_key", "Pgp_keysController", "DownloadPrivateKey", T},
    {"POST", "/api/keys/export_private_key", "Pgp_keysController", "ExportPrivateKey", T},
    {"GET", "/api/keys/sign_message", "Pgp_keysController", "SignMessage", T},
    {"POST", "/api/keys/sync_uids", "Pgp_keysController", "SyncUids", T},
    {"POST", "/api/keys/:key_id/export_inactive_private_key", "Pgp_keysController", "ExportInactivePrivateKey", T},
    {"GET", "/api/email_servers", "Email_serversController", "GetAll", T},
    {"POST", "/api/email_servers", "Email_serversController", "Post", T},
    {"GET", "/api/email_servers/:id", "Email_serversController", "GetOne", T},
    {"PUT", "/api/email_servers/:id", "Email_serversController", "Put", T},
    {"DELETE", "/api/email_servers/:id", "Email_serversController", "Delete", T},
    {"GET", "/api/email_addresses", "Email_addressesController", "GetAll", T},
    {"POST", "/api/email_addresses", "Email_addressesController", "Post", T},
    {"GET", "/api/email_addresses/:id", "Email_addressesController", "GetOne", T},
    {"PUT", "/api/email_addresses/:id", "Email_addressesController", "Put", T},
    {"DELETE", "/api/email_addresses/:id", "Email_addressesController", "Delete", T},
    {"PUT", "/api/email_addresses/:id/enable", "Email_addressesController", "Enable", T},
    {"PUT", "/api/email_addresses/:id/save_signature", "Email_addressesController", "SaveSignature", T},
    {"GET", "/api/email_addresses/check_mail", "Email_addressesController", "CheckMail", T},
    {"PUT", "/api/email_addresses/save_signature", "Email_addressesController", "SaveSignatureForAll", T},
    {"PUT", "/api/email_addresses/:id/make_primary", "Email_addressesController", "MakePrimary", T},
    {"PUT", "/api/email_addresses/:id/enable_conversation_view", "Email_addressesController", "EnableConversationView", T},
    {"GET", "/api/sites", "SitesController", "GetAll", T},
    {"POST", "/api/sites", "SitesController", "Post", T},
    {"GET", "/api/sites/:id", "SitesController", "GetOne", T},
    {"PUT", "/api/sites/:id", "SitesController", "Put", T},
    {"DELETE", "/api/sites/:id", "SitesController", "Delete", T},
    {"POST", "/api/sites/linkedin", "SitesController", "Linkedin", T},
    {"POST", "/api/sites/twitter", "SitesController", "Twitter", T},
    {"GET", "/api/sites/twitter_auth_url", "SitesController", "GetTwitterOauthLink", T},
    {"GET", "/api/folders", "Email_foldersController", "GetAll", T},
    {"POST", "/api/folders", "Email_foldersController", "Post", T},
    {"GET", "/api/folders/:id", "Email_foldersController", "GetOne", T},
    {"PUT", "/api/folders/:id", "Email_foldersController", "Put", T},
    {"DELETE", "/api/folders/:id", "Email_foldersController", "Delete", T},
    {"PUT", "/api/folders/:id/empty_trash", "Email_foldersController", "EmptyTrash", T},
    {"GET", "/api/folders/:id/conversations", "Email_foldersController", "GetConversations", T},
    {"PUT", "/api/folders/:id/expand", "Email_foldersController", "Expand", T},
    {"GET", "/api/folders/encrypted", "Email_foldersController", "Encrypted", T},
    {"GET", "/api/folders/encrypted/conversations", "Email_foldersController", "EncryptedConversations", T},
    {"PUT", "/api/folders/reorder", "Email_foldersController", "Reorder", T},
    {"GET", "/api/folders/sync", "Email_foldersController", "Sync", T},
    {"POST", "/api/folders/map_special_folders", "Email_foldersController", "MapSpecialFolders", T},
    {"GET", "/api/emails", "Ktl_emailsController", "GetAll", T},
    {"POST", "/api/emails", "Ktl_emailsController", "Post", T},
    {"GET", "/api/emails/:id", "Ktl_emailsController", "GetOne", T},
    {"PUT", "/api/emails/:id", "Ktl_emailsController", "Put", T},
    {"DELETE", "/api/emails/:id", "Ktl_emailsController", "Delete", T},
    {"POST", "/api/emails/send", "Ktl_emailsController", "Send", T},
    {"PUT", "/api/emails/read", "Ktl_emailsController", "MarkRead", T},
    {"PUT", "/api/emails/unread", "Ktl_emailsController", "MarkUnRead", T},
    {"PUT", "/api/emails/flag", "Ktl_emailsController", "MarkFlag", T},
    {"PUT", "/api/emails/unflag", "Ktl_emailsController", "MarkUnFlagged", T},
    {"PUT", "/api/emails/move", "Ktl_emailsController", "Move", T},
    {"PUT", "/api/emails/report_spam", "Ktl_emailsController", "ReportSpam", T},
    {"PUT", "/api/emails/not_spam", "Ktl_emailsController", "NotSpam", T},
    {"PUT", "/api/emails/archive", "Ktl_emailsController", "Archive", T},
    {"GET", "/api/emails/search", "Ktl_emailsController", "Search", T},
    {"DELETE", "/api/emails", "Ktl_emailsController", "Delete", T},
    {"GET", "/api/conversations/:id", "KtlEmailConversationsController", "GetOne", T},
    {"DELETE", "/api/conversations/:id", "KtlEmailConversationsController", "Delete", T},
    {"DELETE", "/api/conversations/emails/:id", "Ktl_emailsController", "DeleteConversationEmail", T},
    {"PUT", "/api/conversations/read", "KtlEmailConversationsController", "MarkRead", T},
    {"PUT", "/api/conversations/unread", "KtlEmailConversationsController", "MarkUnRead", T},
    {"PUT", "/api/conversations/flag", "KtlEmailConversationsController", "MarkFlag", T},
    {"PUT", "/api/conversations/unflag", "KtlEmailConversationsController", "MarkUnFlagged", T},
    {"PUT", "/api/conversations/move", "KtlEmailConversationsController", "Move", T},
    {"PUT", "/api/conversations/report_spam", "KtlEmailConversationsController", "ReportSpam", T},
    {"PUT", "/api/conversations/not_spam", "KtlEmailConversationsController", "NotSpam", T},
    {"PUT", "/api/conversations/archive", "KtlEmailConversationsController", "Archive", T},
    {"GET", "/api/email_attachment", "Email_attachmentsController", "GetAll", T},
    {"POST", "/api/email_attachment", "Email_attachmentsController", "Post", T},
    {"GET", "/api/email_attachment/:id", "Email_attachmentsController", "GetOne", T},
    {"PUT", "/api/email_attachment/:id", "Email_attachmentsController", "Put", T},
    {"DELETE", "/api/email_attachment/:id", "Email_attachmentsController", "Delete", T},
    {"GET", "/api/signature_attachment", "Signature_attachmentsController", "GetAll", T},
    {"POST", "/api/signature_attachment", "Signature_attachmentsController", "Post", T},
    {"GET", "/api/signature_attachment/:id", "Signature_attachmentsController", "GetOne", T},
    {"PUT", "/api/signature_attachment/:id", "Signature_attachmentsController", "Put", T},
    {"DELETE", "/api/signature_attachment/:id", "Signature_attachmentsController", "Delete", T},
    {"GET", "/api/notifications", "KtlNotificationController", "GetAll", T},
    {"POST", "/api/notifications", "KtlNotificationController", "Post", T},
    {"GET", "/api/notifications/:id", "KtlNotificationController", "GetOne", T},
    {"PUT", "/api/notifications/:id", "KtlNotificationController", "Put", T},
    {"DELETE", "/api/notifications/:id", "KtlNotificationController", "Delete", T},
    {"PUT", "/api/notifications/read", "KtlNotificationController", "MarkRead", T},
    {"PUT", "/api/notifications/hide", "KtlNotificationController", "MarkHide", T},
    {"GET", "/api/version", "VersionController", "GetAll", T},
    {"POST", "/api/version/recheck", "VersionController", "Recheck", T},
    {"GET", "/api/log/download", "LogController", "Download", T},
};

// Puts a route into one line, such as "GET /api/keys -> Pgp_keysController::GetAll", so that a
// single comparison covers all four texts and a failure prints both routes in full.
std::string Describe(const std::string& method, const std::string& path, const std::string& controller,
                     const std::string& handler) {
  return method + " " + path + " -> " + controller + "::" + handler;
}

// Compares by position, so the order of the two tables has to agree as well. A row added in the
// middle of the route table must go to the same place in kExpected, or each later row is reported
// too.
TEST(RouteTable, MatchesTheInterfaceRouteForRoute) {
  const auto& table = routers::RouteTable();
  // Stops the test here on a mismatch, because the loop runs to the size of the route table and
  // uses the same index in kExpected; with a longer route table it would read past the end.
  ASSERT_EQ(table.size(), kExpected.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& r = table[i];
    const auto& e = kExpected[i];
    EXPECT_EQ(Describe(r.Method(), r.FullPath(), r.Controller, r.HandlerName()),
              Describe(e.method, e.path, e.controller, e.handler))
        << "route #" << i;
    // Checked apart from the texts, so a route with the right handler and the wrong guard is
    // reported as just that, with the route named in the message.
    EXPECT_EQ(r.Check, e.guard) << Describe(e.method, e.path, e.controller, e.handler);
  }
}

// The key is method plus path, so GET and PUT on "/api/contacts/:id" may stand side by side. The
// patterns are compared as written: two that differ only in the name of a parameter count as
// different here.
TEST(RouteTable, HasNoDuplicateMethodAndPath) {
  std::set<std::string> seen;
  for (const auto& r : routers::RouteTable()) {
    // insert() returns false in its second member when the key is already there, so it is the
    // later of two equal rows that gets named.
    EXPECT_TRUE(seen.insert(r.Method() + " " + r.FullPath()).second) << r.Method() << " " << r.FullPath();
  }
}

// A path that reaches the route: parameters filled, a final "*" dropped.
std::string ConcretePath(std::string path) {
  // Searches again from the start after each replacement. That ends because "42" holds no colon,
  // so each round removes one parameter.
  for (auto pos = path.find(':'); pos != std::string::npos; pos = path.find(':')) {
    auto end = path.find('/', pos);
    // Replaces from the colon up to the next slash, or to the end of the path if there is none. In
    // "/api/contacts/:id/trust_full" the colon is at 14 and the slash at 17, so three characters
    // go and "/api/contacts/42/trust_full" is left; "/api/keys/:id" becomes "/api/keys/42".
    path.replace(pos, end == std::string::npos ? std::string::npos : end - pos, "42");
  }
  if (!path.empty() && path.back() == '*') path.pop_back();
  return path;
}

// Lists what is still to be built; the table is finished when this is empty.
TEST(RouteTable, ListsRoutesWithoutHandler) {
  // Routes without a handler do not fail this test; they are only printed. What can fail is the
  // bookkeeping: UnboundRoutes() has to agree with the Handle members of the table.
  const auto unbound = routers::UnboundRoutes();
  std::ostringstream list;
  for (const auto& r : unbound) list << "  " << Describe(r.Method(), r.FullPath(), r.Controller, r.HandlerName()) << "\n";
  std::cout << "[route table] " << (routers::RouteTable().size() - unbound.size()) << " of "
            << routers::RouteTable().size() << " routes bound; unbound:\n"
            << list.str();
  // One half of the check: nothing listed as unbound may have a handler. The sum at the end is the
  // other half, and catches a route without a handler that is absent from the list.
  for (const auto& r : unbound) EXPECT_FALSE(r.Handle) << r.FullPath();
  // Holds names, so routes that share a handler fall together into one entry. That is enough for
  // the two lookups below but not for counting, which is why the routes are counted separately.
  std::set<std::string> bound;
  size_t boundRoutes = 0;  // two routes may share a handler (DELETE /api/emails/ and /:id, /api/account and /api/accounts/*)
  for (const auto& r : routers::RouteTable()) {
    if (!r.Handle) continue;
    ++boundRoutes;
    bound.insert(r.Controller + "::" + r.HandlerName());
  }
  // These two must be bound however many other routes are still open, so a table with no handlers
  // at all does not pass.
  EXPECT_TRUE(bound.count("MainController::Get"));
  EXPECT_TRUE(bound.count("WebSocketController::Connect"));
  EXPECT_EQ(boundRoutes + unbound.size(), routers::RouteTable().size());
}

// The table names each handler twice, as the interface's name and as the
// function: routes that share a name share the function, and routes with
// different names never do (a row copied from the line above and left with
// its neighbour's function would answer for the wrong handler).
TEST(RouteTable, ANameAndItsFunctionGoTogether) {
  using Fn = void (*)(framework::Context&);
  // The two maps look at the same pairs from opposite sides. This one finds a name bound to two
  // functions, the other a function bound under two names. If the MarkUnFlagged row kept the
  // function of MarkFlag, its name would be new here and pass, and only by_fn would show the
  // function as already taken.
  std::map<std::string, Fn> by_name;
  std::map<Fn, std::string> by_fn;
  for (const auto& r : routers::RouteTable()) {
    if (!r.Handle) continue;
    // target() gives a pointer only if the stored callable has exactly this type. A lambda put
    // into the table has a type of its own and gives null, which has to stop the test before the
    // pointer is dereferenced below.
    const Fn* fn = r.Handle.target<Fn>();
    ASSERT_NE(fn, nullptr) << r.FullPath() << ": the table binds plain handler functions";
    const std::string name = r.Controller + "::" + r.HandlerName();
    // emplace() leaves an existing entry alone and returns an iterator to it, so named->second is
    // the function first seen under this name, whether or not this row added it.
    const auto [named, new_name] = by_name.emplace(name, *fn);
    EXPECT_TRUE(new_name || named->second == *fn) << name << " is bound to two functions (" << r.FullPath() << ")";
    const auto [bound, new_fn] = by_fn.emplace(*fn, name);
    EXPECT_TRUE(new_fn || bound->second == name)
        << r.Method() << " " << r.FullPath() << ": " << name << " runs the function of " << bound->second;
  }
}

// A route whose handler is not built yet answers a signed-in request as a
// path nobody declared does, and its literal path is not taken by a
// parameter route beside it ("/api/sites/twitter_auth_url" is not
// "/api/sites/:id").
TEST(RouteTable, RoutesWithoutHandlerAnswerAsUnknownPaths) {
  using kestrelle_test::TestServer;
  TestServer& server = TestServer::Get();
  // Cleared at the start as well as at the end, because a failing ASSERT returns from the test
  // before the last line and would leave its token behind for the next test.
  server.RemoveAllTokens();
  const std::string token(64, 'u');
  server.AddToken(token, static_cast<int64_t>(std::time(nullptr)), 3600);
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + token}};
  // The same unknown path is asked for in two ways. Probe reports how the filters decide, 204 when
  // they let the request through, while the plain Get goes on to the router and brings back the
  // 404 that serves as the model below.
  const auto unknown = server.Probe("GET", "/api/no_such_resource", auth);
  const auto unknown_answer = server.Get("/api/no_such_resource", auth);
  ASSERT_EQ(unknown.status, 204) << "the filters let a signed-in request through";
  ASSERT_EQ(unknown_answer.status, 404);
  for (const auto& r : routers::UnboundRoutes()) {
    // The request carries a bearer token, which is what this guard asks for. A route behind
    // another guard could be refused before the router is reached, and its answer would say
    // nothing about a missing handler.
    if (r.Check != Guard::Token) continue;
    kestrelle_test::HttpRequestSpec spec;
    spec.method = r.Method();
    spec.path = ConcretePath(r.FullPath());
    spec.headers = auth;
    const auto reply = server.Send(spec);
    EXPECT_EQ(reply.status, 404) << r.Method() << " " << r.FullPath();
    // The status alone would not be enough: a handler that ran and found no record 42 could answer
    // 404 too. Only a body equal to that of the unknown path shows that no route took the request.
    EXPECT_EQ(reply.body, unknown_answer.body) << r.Method() << " " << r.FullPath();
  }
  server.RemoveAllTokens();
}

// Turns the guard into text so that the server test can compare it with what it saw, which may
// also be the text of an unexpected answer.
const char* NameOf(Guard g) {
  switch (g) {
    case Guard::None: return "none";
    case Guard::Signature: return "signature";
    case Guard::Token: return "token";
    case Guard::Download: return "download";
  }
  // Reached only by a value outside the four named guards. The server test never produces this
  // text as the guard it saw, so such a route fails there instead of matching by chance.
  return "?";
}

// Every route of the table, sent to the real server without credentials and
// then with only a signed-in session's cookie: which answer comes back says
// which guard stands in front of it, whatever the filter code looks like.
TEST(RouteTable, EveryRouteMeetsItsDeclaredGuardOnTheServer) {
  using kestrelle_test::TestServer;
  TestServer& server = TestServer::Get();
  server.RemoveAllTokens();
  const std::string token(64, 'g');
  server.AddToken(token, static_cast<int64_t>(std::time(nullptr)), 3600);
  // Signs in once with the bearer token on a token route, only to obtain the session cookie. The
  // probes in the loop carry no Authorization header, so the cookie is the one thing that can let
  // them through.
  auto signed_in = server.Probe("GET", "/api/keys", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(signed_in.status, 204) << signed_in.error;
  std::string cookie;
  for (const auto& c : signed_in.cookies) {
    // rfind() with position 0 tests for a prefix. Of a header such as "begoosessionID=abc; Path=/"
    // only "begoosessionID=abc" is kept, because a Cookie request header carries the pair without
    // its attributes; if there is no semicolon the whole text is taken.
    if (c.rfind("begoosessionID=", 0) == 0) cookie = c.substr(0, c.find(';'));
  }
  // Has to stop the test: with an empty cookie the second probe would be refused everywhere, and
  // each download route would look like a token route.
  ASSERT_FALSE(cookie.empty()) << "a validated token is cached in the web session";

  // The body is compared whole, line breaks and indentation included, so a 401 with any other text
  // ends up as an unexpected answer and not as a token guard.
  const std::string token_refused =
      "{\n  \"error\": \"invalid_access_token\",\n  \"error_description\": \"The access token is invalid\"\n}";
  for (const auto& r : routers::RouteTable()) {
    const std::string path = ConcretePath(r.FullPath());
    const auto bare = server.Probe(r.Method(), path);
    const auto with_session = server.Probe(r.Method(), path, {{"Cookie", cookie}});
    // Starts out as the failure text. If none of the branches below recognises the answer, the
    // comparison fails and prints the status and body that came back.
    std::string seen = "unexpected answer " + std::to_string(bare.status) + " " + bare.body;
    if (bare.status == 204) {
      seen = NameOf(Guard::None);
    } else if (bare.status == 403 && bare.body == "miss query param: appid") {
      seen = NameOf(Guard::Signature);
    } else if (bare.status == 401 && bare.body == token_refused) {
      // Token and Download refuse a bare request with the same answer, so the second probe
      // decides: 204 with only the session cookie means Download, anything else means Token.
      seen = NameOf(with_session.status == 204 ? Guard::Download : Guard::Token);
    }
    EXPECT_EQ(seen, NameOf(r.Check)) << r.Method() << " " << r.FullPath();
  }
  server.RemoveAllTokens();
}

TEST(FilterPattern, MatchesSegmentBySegment) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"*", "/", true},
      {"*", "/anything/at/all", true},
      {"api/contacts/*", "/api/contacts", true},
      {"api/contacts/*", "/api/contacts/", true},
      {"api/contacts/*", "/api/contacts/1/trust_full", true},
      {"api/contacts/*", "/api/contactsx", false},
      {"api/contacts/*", "/api/Contacts", false},
      {"api/contacts/*", "/api", false},
      {"api/oauth/*", "/api/oauth2/urls", false},
      {"api/log/*", "/api/log/download", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(framework::MatchFilterPattern(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
  }
}

// Dispatch rules on the real table, every route bound to a recorder.
class Dispatch : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, on a fresh router. Each row gets a handler, including
  // those the real table leaves unbound, so the dispatch rules can be tested before all handlers
  // exist. The handlers are never called; they only have to be told apart.
  void SetUp() override {
    for (const auto& r : routers::RouteTable()) {
      router_.Add(r.Method(), r.FullPath(), [](framework::Context&) {});
    }
  }
  // The handler reached, as "Controller::Handler", or "404".
  std::string Reach(const std::string& method, const std::string& path, std::string* params = nullptr) {
    auto m = router_.Find(method, path);
    if (!m) return "404";
    for (const auto& r : routers::RouteTable()) {
      // Needed for the lookup that follows, which uses the caller's method. For a GET request the
      // PUT row of "/api/contacts/:id" would otherwise resolve to the GET handler and report Put
      // where GetOne was reached.
      if (r.Method() != method) continue;
      // Identify the route by the handler object stored for its pattern.
      auto probe = router_.Find(method, r.FullPath());
      if (probe && probe.handler == m.handler) {
        // The parameters come from the caller's match, not from the probe, whose id would be
        // ":id". For "/api/folders/7/conversations" the text is "id=7;", and it is empty for a
        // route without parameters.
        if (params) {
          std::string text;
          for (const auto& [k, v] : m.params) text += k + "=" + v + ";";
          *params = text;
        }
        return r.Controller + "::" + r.HandlerName();
      }
    }
    // A route matched but no row of the table owns its handler. This is kept apart from "404" so
    // that the failure shows which of the two happened.
    return "?";
  }
  framework::Router router_;
};

// A literal wins over a parameter only within its own method: GET "/api/contacts/friends" reaches
// GetFriends, but there is no PUT literal, so the PUT goes to "/api/contacts/:id" with id
// "friends". A POST to the same path is 404, since neither form is declared for POST.
TEST_F(Dispatch, LiteralsBeforeParametersAndStarsBelowNamespaces) {
  struct Case {
    const char* method;
    const char* path;
    const char* reached;
    // Tells apart routes that share a handler name: "/api/emails" and "/api/emails/15" both reach
    // Ktl_emailsController::Delete, the first with no parameter and the second with "id=15;".
    const char* params;
  };
  // Empty segments are ignored, so "//api//keys//" is "/api/keys", while letter case counts and
  // "/api/Keys" is 404. The star takes no segment, one or several: "/api/accounts",
  // "/api/accounts/" and "/api/accounts/7/x" all reach the same handler. A parameter takes exactly
  // one, so "/api/keys/1/2" finds nothing.
  const Case cases[] = {
      {"GET", "/api/contacts/friends", "ContactsController::GetFriends", ""},
      {"PUT", "/api/contacts/friends", "ContactsController::Put", "id=friends;"},
      {"GET", "/api/contacts/12", "ContactsController::GetOne", "id=12;"},
      {"GET", "/api/folders/encrypted/conversations", "Email_foldersController::EncryptedConversations", ""},
      {"GET", "/api/folders/7/conversations", "Email_foldersController::GetConversations", "id=7;"},
      {"DELETE", "/api/emails", "Ktl_emailsController::Delete", ""},
      {"DELETE", "/api/emails/15", "Ktl_emailsController::Delete", "id=15;"},
      {"GET", "/api/keys/private_key/exists", "Pgp_keysController::PrivateKeyExists", ""},
      {"GET", "/api/keys/private_key", "Pgp_keysController::PrivateKey", ""},
      {"GET", "/api/keys/42", "Pgp_keysController::GetOne", "id=42;"},
      {"GET", "/api/keys", "Pgp_keysController::GetAll", ""},
      {"GET", "/api/keys/", "Pgp_keysController::GetAll", ""},
      {"GET", "//api//keys//", "Pgp_keysController::GetAll", ""},
      {"POST", "/api/keys/AB12/export_inactive_private_key", "Pgp_keysController::ExportInactivePrivateKey", "key_id=AB12;"},
      {"GET", "/api/accounts", "AccountController::GetAll", ""},
      {"GET", "/api/accounts/", "AccountController::GetAll", ""},
      {"GET", "/api/accounts/7/x", "AccountController::GetAll", ""},
      {"DELETE", "/api/conversations/emails/9", "Ktl_emailsController::DeleteConversationEmail", "id=9;"},
      {"DELETE", "/api/conversations/9", "KtlEmailConversationsController::Delete", "id=9;"},
      {"GET", "/api/Keys", "404", ""},
      {"GET", "/api/keys/1/2", "404", ""},
      {"POST", "/api/contacts/friends", "404", ""},
      {"GET", "/api/nothing", "404", ""},
      {"GET", "/", "MainController::Get", ""},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that each case starts empty and cannot pass on parameters left
    // over from the one before.
    std::string params;
    EXPECT_EQ(Reach(c.method, c.path, &params), c.reached) << c.method << " " << c.path;
    // Reach returns before it writes the parameters when nothing matched, so there is nothing to
    // compare. The std::string makes this a comparison of text; two const char* would be compared
    // by address.
    if (std::string(c.reached) != "404") {
      EXPECT_EQ(params, c.params) << c.method << " " << c.path;
    }
  }
}

}  // namespace
