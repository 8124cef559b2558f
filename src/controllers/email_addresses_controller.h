#pragma once
// /api/email_addresses: the signed-in user's own e-mail accounts. A row of a
// contact (the table holds them too) is another owner's on every route.
namespace framework {
class Context;
}

namespace controllers {

struct Email_addressesController {
  // PUT /api/email_addresses/:id: the manual server form (see
  // models/accounts/server_settings_edit.h). 201 {"email_address": short
  // JSON} after working logins, 203 with the error record after failed ones
  // (the row is saved either way).
  static void Put(framework::Context& ctx);
};

}  // namespace controllers
