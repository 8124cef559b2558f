#pragma once
// Sign-in, token refresh, password reset, account creation, address check,
// installation registration and profile update.
#include <map>
#include <string>

#include "ktl_api_sdk/api/reply.h"
#include "ktl_api_sdk/models/records.h"
#include "ktl_api_sdk/request/records.h"
#include "ktl_api_sdk/response/records.h"

namespace ktl_api_sdk::api {

// POST "oauth/token" (grant_type, username, password, otp when not empty).
Reply<response::AccessToken, error::AccessToken> NewAccessToken(const std::string& grantType,
                                                                const std::string& username,
                                                                const std::string& password, const std::string& otp,
                                                                int& status);
// POST "oauth/token" (grant_type, refresh_token).
Reply<response::AccessToken, error::AccessToken> RefreshToken(const std::string& grantType,
                                                              const std::string& refreshToken, int& status);
// POST "users/password" (user[email]); true on 200.
bool ForgotPassword(const std::string& email, int& status);
// POST "account"; 201 gives the new account.
Reply<models::KtlUser, error::CommonError> CreateNewUser(const std::string& email, const std::string& firstName,
                                                         const std::string& lastName, const std::string& password,
                                                         const std::string& rid, int& status);
// GET "email_check?email_address=..."; 201 tells whether the address is free.
Reply<response::EmailCheckResponse, error::CommonError> EmailCheck(const std::string& email, int& status);
// POST "installation"; 201 gives the service's installation record.
Reply<response::Installation, error::CommonError> AddInstallation(const request::Installation& installation,
                                                                  int& status);
// PUT "account" with the members to change; 200 gives the account record.
Reply<models::KtlUser, error::CommonError> UpdateUser(const std::string& accessToken, const std::string& refreshToken,
                                                      const std::map<std::string, std::string>& members,
                                                      int& status);

}  // namespace ktl_api_sdk::api
