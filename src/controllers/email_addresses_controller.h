#pragma once
// /api/email_addresses: the signed-in user's own e-mail accounts. A row of a
// contact (the table holds them too) is another owner's on every route.
namespace framework {
class Context;
}

namespace controllers {

struct Email_addressesController {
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
