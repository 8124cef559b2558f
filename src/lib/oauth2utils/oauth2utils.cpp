#include "lib/oauth2utils/oauth2utils.h"

#include <curl/curl.h>

#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "conf/config.h"
#include "platform/https.h"

namespace oauth2utils {
namespace {

std::mutex g_mu;
std::map<std::string, std::string> g_tokenEndpoints;  // overrides by key
std::chrono::milliseconds g_timeout{std::chrono::seconds(30)};

// A token answer is a small JSON object; anything larger is not one.
constexpr size_t kMaxAnswer = 64 * 1024;

size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  size_t bytes = size * n;
  if (body->size() + bytes > kMaxAnswer) return 0;  // aborts the transfer
  body->append(data, bytes);
  return bytes;
}

std::string Escape(CURL* curl, const std::string& value) {
  char* e = curl_easy_escape(curl, value.data(), static_cast<int>(value.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

}  // namespace

void SetTokenEndpoint(const std::string& key, const std::string& url) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (url.empty()) g_tokenEndpoints.erase(key);
  else g_tokenEndpoints[key] = url;
}

void SetTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_timeout = timeout;
}

std::optional<Config> GetConfig(const std::string& key) {
  const auto& o = conf::Config.Oauth;
  Config c;
  if (key == "google") {
    c = Config{o.Google.ClientId,
               o.Google.ClientSecret,
               {"https://accounts.google.com/o/oauth2/auth", "https://oauth2.googleapis.com/token"},
               o.Google.AuthorizedCallbackUrl,
               {"https://mail.google.com/", "openid", "profile", "email"}};
  } else if (key == "microsoft") {
    c = Config{o.Microsoft.ClientId,
               o.Microsoft.ClientSecret,
               {"https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
                "https://login.microsoftonline.com/common/oauth2/v2.0/token"},
               o.Microsoft.AuthorizedCallbackUrl,
               {"openid", "email", "profile", "offline_access", "https://outlook.office.com/IMAP.AccessAsUser.All",
                "https://outlook.office.com/SMTP.Send"}};
  } else if (key == "yahoo") {
    c = Config{o.Yahoo.ClientId,
               o.Yahoo.ClientSecret,
               {"https://api.login.yahoo.com/oauth2/request_auth", o.Yahoo.TokenUrl},
               o.Yahoo.AuthorizedCallbackUrl,
               {"sdct-w", "msgr-w", "sdpp-w"}};
  } else if (key == "aol") {
    c = Config{o.Aol.ClientId, o.Aol.ClientSecret, {o.Aol.RequestAuthUrl, o.Aol.TokenUrl}, o.Aol.AuthorizedCallbackUrl, {}};
  } else {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  if (auto it = g_tokenEndpoints.find(key); it != g_tokenEndpoints.end()) c.Endpoint.TokenURL = it->second;
  return c;
}

ktl::Result<Token> GetClientAccessTokenByRefreshToken(const std::string& key, const std::string& refreshToken) {
  auto config = GetConfig(key);
  if (!config) return ktl::Error(ktl::ErrorKind::BadInput, "Not valid service provider");
  platform::HttpsPolicy policy;  // tokens never travel in the clear, nor after a redirect
  {
    std::lock_guard<std::mutex> lock(g_mu);
    policy.timeout = g_timeout;
  }
  auto handle = platform::NewHttpsHandle(policy);
  if (handle.err) return ktl::Error::Wrap("oauth2", handle.err);
  CURL* curl = handle.value.get();

  // The client credentials travel as form fields, which all four accept.
  std::string body = "grant_type=refresh_token&refresh_token=" + Escape(curl, refreshToken) +
                     "&client_id=" + Escape(curl, config->ClientID) +
                     "&client_secret=" + Escape(curl, config->ClientSecret);
  std::vector<std::string> secrets;
  for (const std::string& secret : {refreshToken, config->ClientSecret}) {
    if (secret.size() < 4) continue;
    secrets.push_back(secret);
    if (std::string escaped = Escape(curl, secret); escaped != secret) secrets.push_back(escaped);
  }
  std::string answer;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  platform::CurlHeaders headers;
  if (!headers.Append("Content-Type: application/x-www-form-urlencoded") || !headers.Append("Accept: application/json"))
    return ktl::Error("oauth2: out of memory for the request's headers");
  curl_easy_setopt(curl, CURLOPT_URL, config->Endpoint.TokenURL.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    return ktl::Error(ktl::ErrorKind::Transport,
                      std::string("oauth2: token request failed: ") +
                          (errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc)));
  }
  if (status < 200 || status > 299) {
    // The excerpt goes into error texts and the log: a provider that quotes
    // the request in its refusal must not put our secrets there.
    for (const std::string& secret : secrets) {
      for (size_t at = answer.find(secret); at != std::string::npos; at = answer.find(secret, at)) {
        answer.replace(at, secret.size(), "[redacted]");
      }
    }
    return ktl::Error("oauth2: cannot fetch token: " + std::to_string(status) + "\nResponse: " + answer.substr(0, 512));
  }
  nlohmann::json doc = nlohmann::json::parse(answer, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return ktl::Error("oauth2: cannot parse the token answer");
  Token token;
  token.Extra = doc;
  auto text = [&](const char* k) { return doc.contains(k) && doc[k].is_string() ? doc[k].get<std::string>() : ""; };
  token.AccessToken = text("access_token");
  token.TokenType = text("token_type");
  token.RefreshToken = text("refresh_token");
  if (token.AccessToken.empty()) return ktl::Error("oauth2: server response missing access_token");
  if (token.RefreshToken.empty()) token.RefreshToken = refreshToken;
  int64_t expiresIn = 0;
  if (auto it = doc.find("expires_in"); it != doc.end()) {
    if (it->is_number_integer()) expiresIn = it->get<int64_t>();
    else if (it->is_string()) expiresIn = std::atoll(it->get<std::string>().c_str());
  }
  if (expiresIn > 0 && expiresIn < (int64_t{1} << 40)) token.Expiry = static_cast<int64_t>(std::time(nullptr)) + expiresIn;
  return token;
}

}  // namespace oauth2utils
