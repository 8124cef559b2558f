#pragma once
// OAuth clients of the providers the program signs in with: the four mail
// providers whose accounts reach IMAP and SMTP with XOAUTH2 ("google",
// "microsoft", "yahoo", "aol"), LinkedIn ("linkedin") for profile links, and
// Twitter's OAuth 1.0a steps. Every call builds its configuration afresh from
// conf::Config and the settings below, so any thread may call it.
//
// Every endpoint is a field of conf::Config.Oauth (a deployment setting);
// SetTokenEndpoint overrides one key's token endpoint on top of it.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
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

// ---- profiles

struct GoogleOauthProfile {
  std::string Sub, Name, GivenName, FamilyName, Picture, Email, EmailVerified, Locale;
};

// The claims of Microsoft's ID token.
struct MicrosoftOauthProfile {
  std::string Ver, Iss, Sub, Aud;
  int64_t Exp = 0, Iat = 0, Nbf = 0;
  std::string DisplayName, PreferredUsername, Oid, Email, Tid, Aio;
};

// Yahoo's and AOL's user info.
struct YahooOauthProfile {
  std::string Sub, Name, GivenName, FamilyName, Email;
  bool EmailVerified = false;
  std::string Birthdate;
  std::map<std::string, std::string> ProfileImages;
  std::string PreferredUsername, PhoneNumber, NickName, Picture;
};

struct LinkedinOauthProfile {
  std::string Id, PublicProfileUrl;
};

// A profile of one of the shapes above, or none.
using Profile =
    std::variant<std::monostate, GoogleOauthProfile, MicrosoftOauthProfile, YahooOauthProfile, LinkedinOauthProfile>;

// Fill a record from a JSON object; members of the wrong type and unknown
// members are passed over (a provider's answer is taken as far as it fits).
GoogleOauthProfile GoogleProfileFromJson(const nlohmann::json& doc);
MicrosoftOauthProfile MicrosoftProfileFromJson(const nlohmann::json& doc);
YahooOauthProfile YahooProfileFromJson(const nlohmann::json& doc);
LinkedinOauthProfile LinkedinProfileFromJson(const nlohmann::json& doc);

// What Twitter's account-credentials check answers of the user.
struct TwitterUser {
  int64_t Id = 0;
  std::string IdStr, Name, ScreenName, Email, ProfileImageUrlHttps;
  nlohmann::json Raw = nlohmann::json::object();  // the whole record
};

// ---- OAuth 2.0

// The configuration of a provider key ("google", "microsoft", "yahoo",
// "linkedin", "aol"); none for any other key.
std::optional<Config> GetConfig(const std::string& key);

// The authorization-code URL of a provider: its authorization endpoint with
// response_type, client_id, redirect_uri, scope (blank-joined, in the
// configuration's order), a fresh random state, access_type=offline and
// prompt=consent, plus the PKCE challenge (S256) where the provider's PKCE
// setting is on. "" for a key without a configuration.
std::string GetAuthorizationURL(const std::string& key);

// Exchanges an authorization code at the provider's token endpoint (Google's
// code endpoint for "google"), sending the provider's pending PKCE verifier
// when there is one; a successful exchange retires that verifier.
ktl::Result<Token> GetClientAuthorizationTokenFromCode(const std::string& key, const std::string& code);

// The token itself while it is valid (an access token that does not expire
// within ten seconds), else a fresh one from its refresh token.
ktl::Result<Token> GetClientAccessToken(const std::string& key, const Token& token);

// A fresh token from a stored refresh token (refresh-token grant at the
// provider's token endpoint). "Not valid service provider" for a key without
// a configuration, before any request. When the answer carries no new
// refresh token the given one is kept.
ktl::Result<Token> GetClientAccessTokenByRefreshToken(const std::string& key, const std::string& refreshToken);

// Code exchange, then the profile of the token's user (see GetOauthProfile).
struct ProfileByCode {
  Profile profile;
  Token token;
};
ktl::Result<ProfileByCode> GetOauthUserProfileByCode(const std::string& key, const std::string& code);

// The profile of a token's user: none for "google" (its address comes from
// elsewhere), the ID token's claims for "microsoft" (no request), the user
// info endpoint's answer for "yahoo", "aol" and "linkedin"; "Invalid Service"
// for any other key.
ktl::Result<Profile> GetOauthProfile(const std::string& key, const Token& token);

// The claims of a Microsoft ID token; its signature is not checked (it is
// taken as received from the token endpoint over TLS).
ktl::Result<MicrosoftOauthProfile> GetMicrosoftOauthProfileFromIdToken(const std::string& idToken);

// The address and display name of a profile; two empty texts for none and
// for a LinkedIn profile.
struct NormalizedProfile {
  std::string Email;
  std::string Name;
};
NormalizedProfile GetOauthNormalizedProfile(const Profile& profile);

// ---- Twitter (OAuth 1.0a, signed with liboauth)

// A request token from Twitter and the authorization URL for it; "" after a
// failure (logged).
std::string GetTwitterAuthorizationURL();

// The request token and verifier Twitter sent back through the callback,
// exchanged for an access token, then the account-credentials check with it.
ktl::Result<TwitterUser> ParseTwitterAuthorizationURL(const std::string& requestToken, const std::string& verifier);

// The text that stands for the request token's secret at the access-token
// exchange (the secret is not kept between the two steps).
inline constexpr const char* kRequestTokenSecretPlaceholder = "request-token-secret";

// ---- settings

// Tests point a key's token endpoint at a fake (empty restores the setting's).
void SetTokenEndpoint(const std::string& key, const std::string& url);
// Bound on one provider request (30 s unless changed).
void SetTimeout(std::chrono::milliseconds timeout);
// Whether a provider's authorization URLs carry a PKCE challenge (on for
// "google" and "microsoft").
void SetPkce(const std::string& key, bool on);

}  // namespace oauth2utils
