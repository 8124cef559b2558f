#pragma once
// Stand-ins of the OAuth providers on one HTTPS server on loopback: an OAuth
// 2.0 authorization server per provider ("google", "microsoft", "yahoo",
// "aol", "linkedin") with the authorization-code and refresh grants, and
// Twitter's OAuth 1.0a steps. It checks what a real provider checks: the
// client's credentials, the redirect URI the code was issued for, the PKCE
// verifier against the challenge of the authorization URL, bearer tokens at
// the user-info endpoints, and HMAC-SHA1 signatures it computes itself.
//
//   fake_oauth::FakeOauth oauth;                      // own CA, ephemeral port
//   platform::SetDeploymentCaFile(oauth.CaFile());
//   oauth.Register("google", {"id", "secret", "https://app/callback"});
//   oauth.ApplyTo(conf::Config.Oauth);                // every endpoint at the fake
//   std::string code = oauth.Consent(oauth2utils::GetAuthorizationURL("google")).Param("code");
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace conf {
struct OauthConfig;
}

namespace fake_oauth {

using Json = nlohmann::json;

// The text the access-token step is signed with in place of the request
// token's secret (the client does not keep that secret between the steps).
inline constexpr const char* kRequestTokenSecretPlaceholder = "request-token-secret";

struct Request {
  std::string Method;
  std::string Path;   // without the query
  std::string Query;  // raw, after "?"
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string Header(const std::string& name) const;  // "" when absent
  std::map<std::string, std::string> Form() const;     // the body, form-decoded
  std::map<std::string, std::string> QueryParams() const;
};

struct Client {
  std::string Id;
  std::string Secret;
  std::string RedirectUri;
};

// Where a consent sends the browser: the redirect URI with its parameters.
struct Redirect {
  std::string Location;  // "" when the authorization request was refused
  std::string Error;     // why it was refused
  std::string Param(const std::string& name) const;  // a query parameter of Location, "" when absent
};

struct Options {
  // A certificate (with its key) for 127.0.0.1 and the CA that signed it;
  // when empty the fake makes its own CA in a temporary folder.
  std::string CertFile, KeyFile, CaFile;
  uint16_t Port = 0;  // 0: an ephemeral port
};

class FakeOauth {
 public:
  explicit FakeOauth(Options options = {});
  ~FakeOauth();
  FakeOauth(const FakeOauth&) = delete;
  FakeOauth& operator=(const FakeOauth&) = delete;

  // Stops serving; stalled requests end at once. Idempotent.
  void Stop();

  std::string BaseUrl() const;  // "https://127.0.0.1:<port>"
  uint16_t Port() const;
  std::string CaFile() const;

  // Endpoints.
  std::string AuthUrl(const std::string& provider) const;   // /<p>/authorize
  std::string TokenUrl(const std::string& provider) const;  // /<p>/token
  std::string GoogleCodeTokenUrl() const;                   // /google/oauth2/v4/token
  std::string ProfileUrl(const std::string& provider) const;  // /<p>/userinfo ("/{guid}" added for yahoo)
  std::string TwitterUrl(const std::string& step) const;      // /twitter/<step>
  // Every endpoint as the deployment settings name it ("Oauth.Google.AuthUrl" ...).
  std::map<std::string, std::string> DeploymentSettings() const;
  // Points every endpoint of `oauth` at the fake.
  void ApplyTo(conf::OauthConfig& oauth) const;

  // ---- OAuth 2.0
  void Register(const std::string& provider, const Client& client);
  // The user-info record of a provider's user (yahoo, aol, linkedin), or the
  // claims of the ID token (microsoft, google).
  void SetProfile(const std::string& provider, const Json& profile);
  // Yahoo's id of the user, sent with the token and part of the user-info URL.
  static constexpr const char* kYahooGuid = "YGUID-7";
  // The user's consent to an authorization URL, as the browser would make it.
  Redirect Consent(const std::string& authorizationUrl);
  // A refresh token the fake accepts for a provider (seeded, not earned).
  std::string IssueRefreshToken(const std::string& provider);
  // Token requests wait (until Release or Stop) while on.
  void SetStall(bool on);
  void Release();

  // ---- Twitter
  void SetTwitterConsumer(const std::string& key, const std::string& secret);
  void SetTwitterUser(const Json& user);
  // The user's consent to a Twitter authorization URL: the verifier the
  // callback would carry ("" when the URL names no pending request token).
  std::string TwitterConsent(const std::string& authorizationUrl);

  std::vector<Request> Requests() const;
  void ClearRequests();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The OAuth 1.0a signature (HMAC-SHA1, Base64) of a request: its method,
// base URL and parameters (query, form body and the Authorization header's
// oauth_* values, the signature itself left out).
std::string Oauth1Signature(const std::string& method, const std::string& baseUrl,
                            const std::vector<std::pair<std::string, std::string>>& params,
                            const std::string& consumerSecret, const std::string& tokenSecret);

}  // namespace fake_oauth
