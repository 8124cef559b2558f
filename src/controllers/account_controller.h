#pragma once
// /api/account and /api/accounts: the user's account at the service (sign-up,
// the account view, profile and avatar, password, verification, deletion),
// the settings, logout, the address check, the dashboard link and the second
// factor. The service calls act for the request's own user and pass the
// service's status through.
#include <cstddef>
#include <string>
#include <vector>

#include "framework/controller_validation.h"

namespace framework {
class Context;
}

namespace controllers {

struct AccountRegisterRequest {
  std::string FirstName, LastName, Email, Password;
  std::vector<framework::FieldRules> ValidationFields() const {
    return {{"FirstName", FirstName, "Required"},
            {"LastName", LastName, "Required"},
            {"Email", Email, "Email;Required"},
            {"Password", Password, "Required;MinSize(8)"}};
  }
};

struct ChangePasswordRequest {
  std::string OldPassword, NewPassword;
  std::vector<framework::FieldRules> ValidationFields() const {
    return {{"OldPassword", OldPassword, "Required"}, {"NewPassword", NewPassword, "Required"}};
  }
};

struct VerifyAccountRequest {
  std::string Code;
  std::vector<framework::FieldRules> ValidationFields() const { return {{"Code", Code, "Required"}}; }
};

struct CheckEmailRequest {
  std::string Email;
  std::vector<framework::FieldRules> ValidationFields() const { return {{"Email", Email, "Email;Required"}}; }
};

struct TwoFAUpdateRequest {
  std::string Otp, Enabled;
  std::vector<framework::FieldRules> ValidationFields() const {
    return {{"Otp", Otp, "Required"}, {"Enabled", Enabled, "Required"}};
  }
};

struct AccountSettingsSaveRequest {
  std::string Name, Value;
  std::vector<framework::FieldRules> ValidationFields() const {
    return {{"Name", Name, "Required"}, {"Value", Value, "Required"}};
  }
};

// The largest body PUT /api/account takes (the avatar travels in it).
inline constexpr std::size_t kMaxProfileBody = 10 * 1024 * 1024;

struct AccountController {
  // POST /api/account (application signature): sign-up.
  static void Post(framework::Context& ctx);
  // GET /api/account and /api/accounts/*: the account view.
  static void GetAll(framework::Context& ctx);
  // PUT /api/account: profile fields and an optional avatar (multipart).
  static void Put(framework::Context& ctx);
  static void ChangePassword(framework::Context& ctx);
  // PUT /api/account/verify (application signature).
  static void Verify(framework::Context& ctx);
  static void Delete(framework::Context& ctx);
  static void Logout(framework::Context& ctx);
  // POST /api/account/email_check (application signature).
  static void EmailCheck(framework::Context& ctx);
  static void OneTimeToken(framework::Context& ctx);
  static void TwoFAQR(framework::Context& ctx);
  static void Update2FASettings(framework::Context& ctx);
  // GET and PUT /api/account/settings.
  static void GetSettings(framework::Context& ctx);
  static void SaveSettings(framework::Context& ctx);
};

}  // namespace controllers
