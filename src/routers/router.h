#pragma once
// The route table of the local server, declared once as data: each route is
// a namespace, a pattern, a controller, one mapping ("get:GetOne") and the
// handler function itself, with the guard the filters apply to it. A route
// whose handler does not exist yet answers as an unknown path does (404) and
// is listed by UnboundRoutes().
#include <string>
#include <vector>

#include "framework/router.h"

namespace framework {
class HttpServer;
}

namespace routers {

// The check the filters apply before a route's handler: none, the
// application signature, the bearer token, or (the download routes, which a
// link or an image in the page reaches without headers) a bearer token or a
// web session holding a validated one.
enum class Guard { None, Signature, Token, Download };

struct RouteDecl {
  std::string Namespace;   // "" at the top level, else "/api" or "/api/keys"
  std::string Pattern;     // below the namespace: "/", "/:id", "/*"
  std::string Controller;  // "Pgp_keysController"
  std::string Mapping;     // "get:GetOne"
  // The handler the mapping names; empty while it is not built.
  framework::Handler Handle;
  Guard Check = Guard::None;
  // Declared without a mapping: the other methods answer 405.
  bool OtherMethods405 = false;
  // The largest request body the route takes; 0: the server's default. Only
  // routes that take files declare more.
  size_t MaxBody = 0;

  std::string Method() const;       // "GET"
  std::string HandlerName() const;  // "GetOne"
  std::string FullPath() const;     // "/api/keys/:id"
};

// Every route, in the order of declaration.
const std::vector<RouteDecl>& RouteTable();

// Routes of the table whose handler does not exist yet.
std::vector<RouteDecl> UnboundRoutes();

// Adds every bound route to the router.
void InstallRoutes(framework::Router& router);

// Fills the server: filters, then routes.
void Setup(framework::HttpServer& server);

}  // namespace routers
