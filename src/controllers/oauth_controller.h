#pragma once
// POST /api/oauth/token: signing in with the service account's password (and
// second-factor code), or again with the local refresh token of the last
// sign-in. A successful sign-in replaces the local token pair, mirrors the
// user, answers the local pair with the account summary, registers the
// user's jobs again and queues the first fetches.
#include <cstdint>
#include <string>
#include <vector>

#include "framework/controller_validation.h"
#include "ktl_api_sdk/api/reply.h"
#include "ktl_api_sdk/error/errors.h"
#include "ktl_api_sdk/response/access_token.h"

namespace framework {
class Context;
}

namespace controllers {

struct OauthTokenRequest {
  std::string Username;
  std::string Password;
  std::vector<framework::FieldRules> ValidationFields() const {
    return {{"Username", Username, "Required"}, {"Password", Password, "Required"}};
  }
};

struct OauthRefreshTokenRequest {
  std::string RefreshToken;
  std::vector<framework::FieldRules> ValidationFields() const {
    return {{"RefreshToken", RefreshToken, "Required"}};
  }
};

// The service's answer to a token request.
using TokenReply = ktl_api_sdk::api::Reply<ktl_api_sdk::response::AccessToken, ktl_api_sdk::error::AccessToken>;

// The lower-case hexadecimal SHA-256 of the password's bytes: the only form
// of the service password that leaves the program.
std::string PasswordDigest(const std::string& password);

struct OauthController {
  // "grant_type" "password" ("username", "password", optional "otp") or
  // "refresh_token" ("refresh_token").
  static void Token(framework::Context& ctx);
  // Turns the service's token answer into the local sign-in and writes the
  // answer. `status` is the token call's status; `refreshOwner` is the
  // service id of the user whose local refresh token was presented (0 for
  // the password grant).
  static void HandleTokenResponse(framework::Context& ctx, const TokenReply& reply, int status,
                                  const std::string& grantType, int64_t refreshOwner);
};

}  // namespace controllers
