#pragma once
// /api/email_servers: the mail-server records the service keeps for the
// user's addresses. Nothing is stored locally: every handler passes the
// request on to the service and answers its status; renewed service tokens
// are stored whatever the service answered (the old refresh token is spent).
#include <cstdint>
#include <string>
#include <vector>

#include "framework/controller_validation.h"

namespace framework {
class Context;
}

namespace controllers {

struct EmailServerRequest {
  std::string Email;
  std::string ServerType;
  std::string Hostname;
  int64_t Port = 0;
  std::string Username;
  std::string SslLevel;
  std::vector<framework::FieldRules> ValidationFields() const {
    return {{"Email", Email, "Required;Email"},
            {"ServerType", ServerType, "Required"},
            {"Hostname", Hostname, "Required"},
            {"Port", Port, "Required"},
            {"Username", Username, "Required"}};
  }
};

struct Email_serversController {
  // GET /api/email_servers: 200 {"email_servers": [...]}.
  static void GetAll(framework::Context& ctx);
  // POST /api/email_servers ("email", "server_type", "hostname", "ssl_level",
  // "port", "username"): 201 {"email_server": the new record}.
  static void Post(framework::Context& ctx);
  // GET /api/email_servers/:id: 200 {"email_server": the record}.
  static void GetOne(framework::Context& ctx);
  // PUT /api/email_servers/:id (the six values): 204.
  static void Put(framework::Context& ctx);
  // DELETE /api/email_servers/:id: the service's status, no body.
  static void Delete(framework::Context& ctx);
};

}  // namespace controllers
