#pragma once
// POST /api/users/password: asks the service to send a password-reset mail.
#include <string>
#include <vector>

#include "framework/controller_validation.h"

namespace framework {
class Context;
}

namespace controllers {

struct ResetPasswordRequest {
  std::string Email;
  std::vector<framework::FieldRules> ValidationFields() const { return {{"Email", Email, "Email;Required"}}; }
};

struct UserController {
  // "email" (query or form): the service's status with an empty body (503
  // when the service cannot be reached); 401 with the validation error when
  // the address is missing or malformed.
  static void ResetPassword(framework::Context& ctx);
};

}  // namespace controllers
