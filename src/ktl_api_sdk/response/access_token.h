/*
 * Maps the token pair to and from JSON through its Fields() list. The member AccessToken hides the
 * struct's own name inside it, so the type is written response::AccessToken there.
 */
#pragma once
// The service's token pair, as "oauth/token" answers it.
#include <cstdint>
#include <string>

#include "ktl_api_sdk/json_mapping.h"

namespace ktl_api_sdk::response {

struct AccessToken {
  // Empty when the reply had no readable token.
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
  std::string RefreshToken;
  int64_t CreatedAt = 0;

  static constexpr auto Fields() {
    using T = response::AccessToken;
    return std::make_tuple(json::F("access_token", &T::AccessToken), json::F("token_type", &T::TokenType),
                           json::F("expires_in", &T::ExpiresIn), json::F("refresh_token", &T::RefreshToken),
                           json::F("created_at", &T::CreatedAt));
  }
  bool operator==(const response::AccessToken&) const = default;
};

// Being no template, this overload is chosen over the ToJson template in response/records.h.
inline json::OrderedJson ToJson(const AccessToken& v) { return json::Write(v); }

}  // namespace ktl_api_sdk::response
