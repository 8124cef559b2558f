#pragma once
// /api/email_addresses: the signed-in user's own e-mail accounts. A row of a
// contact (the table holds them too) is another owner's on every route.
#include <string>
#include <vector>

#include "framework/controller_validation.h"

namespace framework {
class Context;
}

namespace controllers {

// The record POST /api/email_addresses checks on the manual and primary roads.
struct NewEmailRequest {
  std::string Email;
  std::string Password;
  std::string Personal;
  std::vector<framework::FieldRules> ValidationFields() const {
    return {{"Email", Email, "Email;Required"}, {"Password", Password, "Required"}};
  }
};

struct Email_addressesController {
  // POST /api/email_addresses: adds an address by one of three roads, an
  // OAuth code ("oauth_code", "oauth_service"; also re-authenticates the
  // account "email_account_id"), the servers of an existing row by password
  // ("email_account_id", "email", "password"), or by hand ("email",
  // "personal", "password"). 201 {"email_address": short JSON}.
  static void Post(framework::Context& ctx);
  // GET /api/email_addresses: the service's record brought in step first,
  // then {"email_addresses": the user's rows, primary first}; 401 and
  // ACCOUNT_DELETED when the service account is deleted.
  static void GetAll(framework::Context& ctx);
  // GET /api/email_addresses/:id: {"email_address": full JSON}; 404, 403.
  static void GetOne(framework::Context& ctx);
  // DELETE /api/email_addresses/:id: the service's status; the local row goes
  // whatever the service answered; the key loses the address's user id.
  static void Delete(framework::Context& ctx);
  // PUT /api/email_addresses/:id/enable ("enable" 0 or 1): 204.
  static void Enable(framework::Context& ctx);
  // PUT /api/email_addresses/:id/enable_conversation_view ("enable"): 204.
  static void EnableConversationView(framework::Context& ctx);
  // PUT /api/email_addresses/:id/make_primary: 200 true.
  static void MakePrimary(framework::Context& ctx);
  // PUT /api/email_addresses/:id/save_signature ("signature"): 204.
  static void SaveSignature(framework::Context& ctx);
  // PUT /api/email_addresses/save_signature ("signature"): 204.
  static void SaveSignatureForAll(framework::Context& ctx);
  // GET /api/email_addresses/check_mail ("email_account_id", "folder"): 201 "done".
  static void CheckMail(framework::Context& ctx);
  // PUT /api/email_addresses/:id: the manual server form (see
  // models/accounts/server_settings_edit.h). 201 {"email_address": short
  // JSON} after working logins, 203 with the error record after failed ones
  // (the row is saved either way).
  static void Put(framework::Context& ctx);
};

}  // namespace controllers
