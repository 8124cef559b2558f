#pragma once
// OAuth 2.0 clients of the four mail providers whose accounts sign in to IMAP
// and SMTP with XOAUTH2: "google", "microsoft", "yahoo" and "aol". Every call
// builds its configuration afresh from conf::Config and the endpoint settings
// below, so any thread may call it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace oauth2utils {

struct Endpoint {
  std::string AuthURL;
  std::string TokenURL;
};

// One provider's client configuration.
struct Config {
  std::string ClientID;
  std::string ClientSecret;
  oauth2utils::Endpoint Endpoint;
  std::string RedirectURL;
  std::vector<std::string> Scopes;
};

// A token as the provider's token endpoint answers it.
struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  int64_t Expiry = 0;  // Unix seconds; 0 when the answer gave no lifetime
  nlohmann::json Extra = nlohmann::json::object();  // the whole answer ("id_token", "xoauth_yahoo_guid", ...)
};

// The configuration of a mail provider key; none for any other key.
std::optional<Config> GetConfig(const std::string& key);

// A fresh token from a stored refresh token (refresh-token grant at the
// provider's token endpoint). "Not valid service provider" for a key without
// a configuration, before any request. When the answer carries no new
// refresh token the given one is kept.
ktl::Result<Token> GetClientAccessTokenByRefreshToken(const std::string& key, const std::string& refreshToken);

// Settings. The token and authorization endpoints of Google and Microsoft
// are the providers' published ones; Yahoo's and AOL's come from the
// configuration. Tests point a key's token endpoint at a fake (empty
// restores the default); the fake's CA is trusted as the deployment's
// (platform::SetDeploymentCaFile).
void SetTokenEndpoint(const std::string& key, const std::string& url);
// Bound on one token request (30 s unless changed).
void SetTimeout(std::chrono::milliseconds timeout);

}  // namespace oauth2utils
