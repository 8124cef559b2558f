#include "lib/oauth2utils/oauth2utils.h"

#include <botan/hash.h>
#include <botan/system_rng.h>
#include <curl/curl.h>
#include <oauth.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "base/codec.h"
#include "base/logs.h"
#include "base/redact.h"
#include "conf/config.h"
#include "platform/https.h"

namespace oauth2utils {
namespace {

std::mutex g_mu;
std::map<std::string, std::string> g_tokenEndpoints;  // overrides by key
std::chrono::milliseconds g_timeout{std::chrono::seconds(30)};
std::map<std::string, bool> g_pkce = {{"google", true}, {"microsoft", true}};
// The PKCE verifier of each provider whose URLs are out: every URL made until
// a successful exchange carries its challenge, so whichever of them the user
// completes, the exchange can prove it.
std::map<std::string, std::string> g_verifiers;

// A token answer is a small JSON object; anything larger is not one.
constexpr size_t kMaxAnswer = 64 * 1024;
// A profile or user record: larger than any provider sends.
constexpr size_t kMaxProfile = 1024 * 1024;

struct Answer {
  long status = 0;
  std::string body;
};

struct Sink {
  std::string* body;
  size_t limit;
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* sink = static_cast<Sink*>(out);
  size_t bytes = size * n;
  if (sink->body->size() + bytes > sink->limit) return 0;  // aborts the transfer
  sink->body->append(data, bytes);
  return bytes;
}

// Form and query encoding: unreserved characters as they are, a blank as
// "+", every other byte as %XX.
std::string FormEscape(const std::string& value) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += FormEscape(k) + "=" + FormEscape(v);
  }
  return out;
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string FormUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && FromHex(text[i + 1]) >= 0 && FromHex(text[i + 2]) >= 0) {
      out += static_cast<char>(FromHex(text[i + 1]) * 16 + FromHex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string> ParseForm(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) out.emplace(FormUnescape(pair), "");
    else out.emplace(FormUnescape(pair.substr(0, eq)), FormUnescape(pair.substr(eq + 1)));
    start = end + 1;
  }
  return out;
}

std::chrono::milliseconds Timeout() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_timeout;
}

// Every form a secret may take in a provider's echo of our request: as sent,
// and form-encoded. Too short a text would shred the excerpt, and is no
// credential anyway.
std::vector<std::string> SecretForms(const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const std::string& secret : secrets) {
    if (secret.size() < 4) continue;
    forms.push_back(secret);
    if (std::string escaped = FormEscape(secret); escaped != secret) forms.push_back(escaped);
  }
  return forms;
}

// One request to a provider, HTTPS only, no redirect, within the time limit.
// An error names the step and curl's reason; the answer is the provider's,
// whatever its status.
ktl::Result<Answer> Call(const std::string& what, const std::string& method, const std::string& url,
                         const std::vector<std::string>& headerLines, const std::string& body, size_t limit) {
  platform::HttpsPolicy policy;  // tokens never travel in the clear, nor after a redirect
  policy.timeout = Timeout();
  policy.maxBytes = limit;
  auto handle = platform::NewHttpsHandle(policy);
  if (handle.err) return ktl::Error::Wrap("oauth2", handle.err);
  CURL* curl = handle.value.get();
  platform::CurlHeaders headers;
  for (const auto& line : headerLines) {
    if (!headers.Append(line)) return ktl::Error("oauth2: out of memory for the request's headers");
  }
  Answer answer;
  Sink sink{&answer.body, limit};
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  if (rc != CURLE_OK) {
    return ktl::Error(ktl::ErrorKind::Transport, what + " failed: " +
                                                     (errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc)));
  }
  return answer;
}

Token TokenFromJson(const nlohmann::json& doc) {
  Token token;
  token.Extra = doc;
  auto text = [&](const char* k) { return doc.contains(k) && doc[k].is_string() ? doc[k].get<std::string>() : ""; };
  token.AccessToken = text("access_token");
  token.TokenType = text("token_type");
  token.RefreshToken = text("refresh_token");
  int64_t expiresIn = 0;
  if (auto it = doc.find("expires_in"); it != doc.end()) {
    if (it->is_number_integer()) expiresIn = it->get<int64_t>();
    else if (it->is_string()) expiresIn = std::atoll(it->get<std::string>().c_str());
  }
  if (expiresIn > 0 && expiresIn < (int64_t{1} << 40)) token.Expiry = static_cast<int64_t>(std::time(nullptr)) + expiresIn;
  return token;
}

// A grant at a token endpoint; the client credentials travel as form fields,
// which every provider here accepts. `secrets` are kept out of error texts.
ktl::Result<Token> RequestToken(const std::string& tokenUrl, std::vector<std::pair<std::string, std::string>> form,
                                const Config& config, std::vector<std::string> secrets) {
  form.emplace_back("client_id", config.ClientID);
  form.emplace_back("client_secret", config.ClientSecret);
  secrets.push_back(config.ClientSecret);
  auto answer = Call("oauth2: token request", "POST", tokenUrl,
                     {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"}, FormEncode(form),
                     kMaxAnswer);
  if (answer.err) return answer.err;
  if (answer.value.status < 200 || answer.value.status > 299) {
    // The excerpt goes into error texts and the log: a provider that quotes
    // the request in its refusal must not put our secrets there.
    std::string excerpt = base::RedactForms(answer.value.body, SecretForms(secrets));
    return ktl::Error("oauth2: cannot fetch token: " + std::to_string(answer.value.status) +
                      "\nResponse: " + excerpt.substr(0, 512));
  }
  nlohmann::json doc = nlohmann::json::parse(answer.value.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return ktl::Error("oauth2: cannot parse the token answer");
  Token token = TokenFromJson(doc);
  if (token.AccessToken.empty()) return ktl::Error("oauth2: server response missing access_token");
  return token;
}

std::string RandomText(size_t bytes) {
  std::string raw(bytes, '\0');
  Botan::system_rng().randomize(reinterpret_cast<uint8_t*>(raw.data()), raw.size());
  return base::codec::Base64Encode(raw, base::codec::Alphabet::UrlSafe, false);
}

std::string S256(const std::string& verifier) {
  auto hash = Botan::HashFunction::create_or_throw("SHA-256");
  hash->update(verifier);
  auto digest = hash->final();
  return base::codec::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                                   base::codec::Alphabet::UrlSafe, false);
}

// The names of a JSON object's members: what the log may say of a profile.
std::string MemberNames(const nlohmann::json& doc) {
  if (!doc.is_object()) return doc.is_discarded() ? "(not JSON)" : "(not an object)";
  std::string out;
  for (auto it = doc.begin(); it != doc.end(); ++it) out += (out.empty() ? "" : " ") + it.key();
  return out.empty() ? "(none)" : out;
}

template <typename T>
void Take(const nlohmann::json& doc, const char* key, T& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (it->is_number_integer()) out = it->get<int64_t>();
    else if (it->is_number_float()) out = static_cast<int64_t>(it->get<double>());
  }
}

}  // namespace

// ---- profiles from JSON

GoogleOauthProfile GoogleProfileFromJson(const nlohmann::json& doc) {
  GoogleOauthProfile p;
  if (!doc.is_object()) return p;
  Take(doc, "sub", p.Sub);
  Take(doc, "name", p.Name);
  Take(doc, "given_name", p.GivenName);
  Take(doc, "family_name", p.FamilyName);
  Take(doc, "picture", p.Picture);
  Take(doc, "email", p.Email);
  Take(doc, "email_verified", p.EmailVerified);
  Take(doc, "locale", p.Locale);
  return p;
}

MicrosoftOauthProfile MicrosoftProfileFromJson(const nlohmann::json& doc) {
  MicrosoftOauthProfile p;
  if (!doc.is_object()) return p;
  Take(doc, "ver", p.Ver);
  Take(doc, "iss", p.Iss);
  Take(doc, "sub", p.Sub);
  Take(doc, "aud", p.Aud);
  Take(doc, "exp", p.Exp);
  Take(doc, "iat", p.Iat);
  Take(doc, "nbf", p.Nbf);
  Take(doc, "name", p.DisplayName);
  Take(doc, "preferred_username", p.PreferredUsername);
  Take(doc, "oid", p.Oid);
  Take(doc, "email", p.Email);
  Take(doc, "tid", p.Tid);
  Take(doc, "aio", p.Aio);
  return p;
}

YahooOauthProfile YahooProfileFromJson(const nlohmann::json& doc) {
  YahooOauthProfile p;
  if (!doc.is_object()) return p;
  Take(doc, "sub", p.Sub);
  Take(doc, "name", p.Name);
  Take(doc, "givenName", p.GivenName);
  Take(doc, "familyName", p.FamilyName);
  Take(doc, "email", p.Email);
  Take(doc, "email_verified", p.EmailVerified);
  Take(doc, "birthdate", p.Birthdate);
  if (auto it = doc.find("profile_images"); it != doc.end() && it->is_object()) {
    for (auto image = it->begin(); image != it->end(); ++image) {
      if (image->is_string()) p.ProfileImages[image.key()] = image->get<std::string>();
    }
  }
  Take(doc, "preferred_username", p.PreferredUsername);
  Take(doc, "phone_number", p.PhoneNumber);
  Take(doc, "nickname", p.NickName);
  Take(doc, "picture", p.Picture);
  return p;
}

LinkedinOauthProfile LinkedinProfileFromJson(const nlohmann::json& doc) {
  LinkedinOauthProfile p;
  if (!doc.is_object()) return p;
  Take(doc, "id", p.Id);
  Take(doc, "publicProfileUrl", p.PublicProfileUrl);
  return p;
}

// ---- settings

void SetTokenEndpoint(const std::string& key, const std::string& url) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (url.empty()) g_tokenEndpoints.erase(key);
  else g_tokenEndpoints[key] = url;
}

void SetTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_timeout = timeout;
}

void SetPkce(const std::string& key, bool on) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_pkce[key] = on;
  if (!on) g_verifiers.erase(key);
}

// ---- OAuth 2.0

std::optional<Config> GetConfig(const std::string& key) {
  const auto& o = conf::Config.Oauth;
  Config c;
  if (key == "google") {
    c = Config{o.Google.ClientId,
               o.Google.ClientSecret,
               {o.Google.AuthUrl, o.Google.TokenUrl},
               o.Google.AuthorizedCallbackUrl,
               {"https://mail.google.com/", "openid", "profile", "email"}};
  } else if (key == "microsoft") {
    c = Config{o.Microsoft.ClientId,
               o.Microsoft.ClientSecret,
               {o.Microsoft.AuthUrl, o.Microsoft.TokenUrl},
               o.Microsoft.AuthorizedCallbackUrl,
               {"openid", "email", "profile", "offline_access", "https://outlook.office.com/IMAP.AccessAsUser.All",
                "https://outlook.office.com/SMTP.Send"}};
  } else if (key == "yahoo") {
    c = Config{o.Yahoo.ClientId,
               o.Yahoo.ClientSecret,
               {o.Yahoo.AuthUrl, o.Yahoo.TokenUrl},
               o.Yahoo.AuthorizedCallbackUrl,
               {"sdct-w", "msgr-w", "sdpp-w"}};
  } else if (key == "linkedin") {
    c = Config{o.Linkedin.ClientId,
               o.Linkedin.ClientSecret,
               {o.Linkedin.AuthUrl, o.Linkedin.TokenUrl},
               o.Linkedin.AuthorizedCallbackUrl,
               {"r_basicprofile"}};
  } else if (key == "aol") {
    c = Config{o.Aol.ClientId, o.Aol.ClientSecret, {o.Aol.RequestAuthUrl, o.Aol.TokenUrl}, o.Aol.AuthorizedCallbackUrl, {}};
  } else {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  if (auto it = g_tokenEndpoints.find(key); it != g_tokenEndpoints.end()) c.Endpoint.TokenURL = it->second;
  return c;
}

std::string GetAuthorizationURL(const std::string& key) {
  auto config = GetConfig(key);
  if (!config) {
    base::logs::Error("GetAuthorizationURL: no configuration for", key);
    return "";
  }
  std::string scope;
  for (const auto& s : config->Scopes) scope += (scope.empty() ? "" : " ") + s;
  // The state is fresh for every URL: a fixed one would let any page that
  // knows it complete a sign-in in the user's browser.
  std::vector<std::pair<std::string, std::string>> params = {
      {"access_type", "offline"},        {"client_id", config->ClientID}, {"prompt", "consent"},
      {"redirect_uri", config->RedirectURL}, {"response_type", "code"},  {"scope", scope},
      {"state", RandomText(24)}};
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (auto it = g_pkce.find(key); it != g_pkce.end() && it->second) {
      std::string& verifier = g_verifiers[key];
      if (verifier.empty()) verifier = RandomText(48);  // 64 characters, within the 43 to 128 allowed
      params.emplace_back("code_challenge", S256(verifier));
      params.emplace_back("code_challenge_method", "S256");
    }
  }
  std::sort(params.begin(), params.end());  // in name order
  const std::string& base = config->Endpoint.AuthURL;
  return base + (base.find('?') == std::string::npos ? "?" : "&") + FormEncode(params);
}

ktl::Result<Token> GetClientAuthorizationTokenFromCode(const std::string& key, const std::string& code) {
  auto config = GetConfig(key);
  if (!config) return ktl::Error(ktl::ErrorKind::BadInput, "Not valid service provider");
  std::string tokenUrl = config->Endpoint.TokenURL;
  if (key == "google") tokenUrl = conf::Config.Oauth.Google.CodeTokenUrl;
  std::string verifier;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (auto it = g_verifiers.find(key); it != g_verifiers.end()) verifier = it->second;
  }
  std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", config->RedirectURL}};
  if (!verifier.empty()) form.emplace_back("code_verifier", verifier);
  auto token = RequestToken(tokenUrl, std::move(form), *config, {code, verifier});
  if (token.err) return token.err;
  if (!verifier.empty()) {
    // Spent: the next URL binds its code to a new verifier. A verifier that
    // another thread made meanwhile is that thread's, and stays.
    std::lock_guard<std::mutex> lock(g_mu);
    if (auto it = g_verifiers.find(key); it != g_verifiers.end() && it->second == verifier) g_verifiers.erase(it);
  }
  return token;
}

ktl::Result<Token> GetClientAccessToken(const std::string& key, const Token& token) {
  if (!GetConfig(key)) return ktl::Error(ktl::ErrorKind::BadInput, "Not valid service provider");
  // Valid: an access token that does not expire within the next ten seconds
  // (a token without a lifetime is taken as valid).
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (!token.AccessToken.empty() && (token.Expiry == 0 || token.Expiry > now + 10)) return token;
  if (token.RefreshToken.empty()) return ktl::Error("oauth2: token expired and refresh token is not set");
  auto fresh = GetClientAccessTokenByRefreshToken(key, token.RefreshToken);
  if (fresh.err) return fresh.err;
  return fresh;
}

ktl::Result<Token> GetClientAccessTokenByRefreshToken(const std::string& key, const std::string& refreshToken) {
  auto config = GetConfig(key);
  if (!config) return ktl::Error(ktl::ErrorKind::BadInput, "Not valid service provider");
  auto token = RequestToken(config->Endpoint.TokenURL, {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}},
                            *config, {refreshToken});
  if (token.err) return token.err;
  if (token.value.RefreshToken.empty()) token.value.RefreshToken = refreshToken;
  return token;
}

ktl::Result<ProfileByCode> GetOauthUserProfileByCode(const std::string& key, const std::string& code) {
  auto token = GetClientAuthorizationTokenFromCode(key, code);
  if (token.err) {
    base::logs::Info("GetOauthUserProfileByCodeError", token.err.message());
    return token.err;
  }
  auto valid = GetClientAccessToken(key, token.value);
  if (valid.err) return valid.err;
  auto profile = GetOauthProfile(key, valid.value);
  if (profile.err) return profile.err;
  return ProfileByCode{std::move(profile.value), std::move(valid.value)};
}

ktl::Result<Profile> GetOauthProfile(const std::string& key, const Token& token) {
  base::logs::Info("GetOauthProfile service =  ", key);
  const auto& o = conf::Config.Oauth;
  std::string url;
  std::string urlForLog;  // Yahoo's user id stays out of the log
  if (key == "google") {
    return Profile{};
  } else if (key == "microsoft") {
    auto it = token.Extra.find("id_token");
    if (it == token.Extra.end() || !it->is_string())
      return ktl::Error(ktl::ErrorKind::BadInput, "oauth2: the token answer carries no id_token");
    auto profile = GetMicrosoftOauthProfileFromIdToken(it->get<std::string>());
    if (profile.err) return profile.err;
    return Profile{std::move(profile.value)};
  } else if (key == "yahoo") {
    auto it = token.Extra.find("xoauth_yahoo_guid");
    if (it == token.Extra.end() || !it->is_string() || it->get<std::string>().empty())
      return ktl::Error(ktl::ErrorKind::BadInput, "oauth2: the token answer carries no xoauth_yahoo_guid");
    // A dot segment would climb out of the user-info path once normalised.
    if (it->get<std::string>() == "." || it->get<std::string>() == "..")
      return ktl::Error(ktl::ErrorKind::BadInput, "oauth2: the token answer's xoauth_yahoo_guid is not an id");
    url = urlForLog = o.Yahoo.ProfileUrl;
    if (size_t at = url.find("{guid}"); at != std::string::npos) {
      // Escaped: the id is the provider's text and must stay one path segment.
      std::string guid = FormEscape(it->get<std::string>());
      url.replace(at, 6, guid);
    }
  } else if (key == "aol") {
    url = urlForLog = o.Aol.ProfileUrl;
  } else if (key == "linkedin") {
    url = urlForLog = o.Linkedin.ProfileUrl;
  } else {
    return ktl::Error(ktl::ErrorKind::BadInput, "Invalid Service");
  }

  auto valid = GetClientAccessToken(key, token);
  if (valid.err) {
    base::logs::Error("oauth erro", valid.err.message());
    return valid.err;
  }
  const std::string type = valid.value.TokenType.empty() ? "Bearer" : valid.value.TokenType;
  auto answer = Call("oauth2: profile request", "GET", url,
                     {"Authorization: " + type + " " + valid.value.AccessToken, "Accept: application/json"}, "",
                     kMaxProfile);
  if (answer.err) {
    base::logs::Error("oauth erro", answer.err.message());
    return answer.err;
  }
  // The answer's status is not examined: a refusal decodes to an empty
  // record, which the caller finds without an address.
  nlohmann::json doc = nlohmann::json::parse(answer.value.body, nullptr, false);
  base::logs::Info("oauthProfileLink =  ", urlForLog);
  base::logs::Info("oauthProfileLink Content =  ", "status", answer.value.status, "fields", MemberNames(doc));
  if (key == "linkedin") return Profile{LinkedinProfileFromJson(doc)};
  return Profile{YahooProfileFromJson(doc)};
}

ktl::Result<MicrosoftOauthProfile> GetMicrosoftOauthProfileFromIdToken(const std::string& idToken) {
  base::logs::Info("Getting microsoft user profile from id token");
  if (idToken.empty()) return ktl::Error(ktl::ErrorKind::BadInput, "Microsoft oauth ID token is empty");
  size_t first = idToken.find('.');
  if (first == std::string::npos)
    return ktl::Error(ktl::ErrorKind::BadInput, "Microsoft oauth ID token has no payload");
  size_t second = idToken.find('.', first + 1);
  std::string_view payload = std::string_view(idToken).substr(
      first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  base::codec::Base64Decoding how;
  how.alphabet = base::codec::Alphabet::UrlSafe;
  how.padding = base::codec::Padding::Optional;
  auto decoded = base::codec::Base64Decode(payload, how);
  if (!decoded) return ktl::Error(ktl::ErrorKind::BadInput, "Microsoft oauth ID token payload is not Base64url");
  nlohmann::json doc = nlohmann::json::parse(*decoded, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return ktl::Error(ktl::ErrorKind::BadInput, "Microsoft oauth ID token payload is not a JSON object");
  return MicrosoftProfileFromJson(doc);
}

NormalizedProfile GetOauthNormalizedProfile(const Profile& profile) {
  // The log names the fields a profile has, never their values.
  auto filled = [](std::initializer_list<std::pair<const char*, bool>> fields) {
    std::string out;
    for (const auto& [name, set] : fields) {
      if (set) out += (out.empty() ? "" : " ") + std::string(name);
    }
    return "fields: " + (out.empty() ? std::string("(none)") : out);
  };
  if (const auto* p = std::get_if<YahooOauthProfile>(&profile)) {
    base::logs::Info("YahooOauthProfile", filled({{"Sub", !p->Sub.empty()}, {"Name", !p->Name.empty()},
                                                  {"Email", !p->Email.empty()}, {"Picture", !p->Picture.empty()}}));
    return {p->Email, p->Name};
  }
  if (const auto* p = std::get_if<GoogleOauthProfile>(&profile)) {
    base::logs::Info("GoogleOauthProfile", filled({{"Sub", !p->Sub.empty()}, {"Name", !p->Name.empty()},
                                                   {"Email", !p->Email.empty()}, {"Picture", !p->Picture.empty()}}));
    return {p->Email, p->Name};
  }
  if (const auto* p = std::get_if<MicrosoftOauthProfile>(&profile)) {
    base::logs::Info("MicrosoftOauthProfile",
                     filled({{"Sub", !p->Sub.empty()}, {"DisplayName", !p->DisplayName.empty()},
                             {"Email", !p->Email.empty()}, {"PreferredUsername", !p->PreferredUsername.empty()}}));
    return {p->Email, p->DisplayName};
  }
  const char* kind = std::holds_alternative<LinkedinOauthProfile>(profile) ? "LinkedinOauthProfile" : "none";
  base::logs::Error("I don't know about oauthProfile type ", kind);
  return {};
}

// ---- Twitter

namespace {

struct Signed {
  std::string url;            // the URL with its non-OAuth parameters
  std::string authorization;  // the Authorization header's value
};

// Signs a request with HMAC-SHA1 (liboauth); the OAuth parameters travel in
// the Authorization header, the others stay in the URL's query.
ktl::Result<Signed> SignOauth1(const char* method, const std::string& url, const std::string& consumerKey,
                               const std::string& consumerSecret, const std::string* tokenKey,
                               const std::string* tokenSecret) {
  char** argv = nullptr;
  int argc = oauth_split_url_parameters(url.c_str(), &argv);
  if (argc < 1 || !argv) {
    oauth_free_array(&argc, &argv);
    return ktl::Error("oauth1: cannot read the URL to sign");
  }
  oauth_sign_array2_process(&argc, &argv, nullptr, OA_HMAC, method, consumerKey.c_str(), consumerSecret.c_str(),
                            tokenKey ? tokenKey->c_str() : nullptr, tokenSecret ? tokenSecret->c_str() : nullptr);
  char* header = oauth_serialize_url_sep(argc, 1, argv, const_cast<char*>(", "), 6);
  char* query = oauth_serialize_url_sep(argc, 1, argv, const_cast<char*>("&"), 1);
  Signed out;
  if (header && query && argv[0]) {
    out.url = argv[0];
    if (*query) out.url += std::string("?") + query;
    out.authorization = std::string("OAuth ") + header;
  }
  std::free(header);
  std::free(query);
  oauth_free_array(&argc, &argv);
  if (out.authorization.empty()) return ktl::Error("oauth1: cannot sign the request");
  return out;
}

// The token pair of a token step's answer ("oauth_token=...&oauth_token_secret=...").
ktl::Result<std::map<std::string, std::string>> TokenStep(const std::string& what, const std::string& url,
                                                         const std::string& consumerKey,
                                                         const std::string& consumerSecret,
                                                         const std::string* tokenKey, const std::string* tokenSecret,
                                                         std::vector<std::string> secrets) {
  auto signedRequest = SignOauth1("POST", url, consumerKey, consumerSecret, tokenKey, tokenSecret);
  if (signedRequest.err) return signedRequest.err;
  auto answer = Call("oauth1: " + what, "POST", signedRequest.value.url,
                     {"Authorization: " + signedRequest.value.authorization,
                      "Content-Type: application/x-www-form-urlencoded"},
                     "", kMaxAnswer);
  if (answer.err) return answer.err;
  secrets.push_back(consumerSecret);
  if (answer.value.status < 200 || answer.value.status > 299) {
    std::string excerpt = base::RedactForms(answer.value.body, SecretForms(secrets));
    return ktl::Error("oauth1: " + what + " refused: " + std::to_string(answer.value.status) +
                      "\nResponse: " + excerpt.substr(0, 512));
  }
  auto fields = ParseForm(answer.value.body);
  if (fields["oauth_token"].empty() || fields["oauth_token_secret"].empty())
    return ktl::Error("oauth1: " + what + ": the answer carries no token");
  return fields;
}

}  // namespace

std::string GetTwitterAuthorizationURL() {
  const auto& t = conf::Config.Oauth.Twitter;
  const std::string url = t.RequestTokenUrl + (t.RequestTokenUrl.find('?') == std::string::npos ? "?" : "&") +
                          "oauth_callback=" + FormEscape(t.AuthorizedCallbackUrl);
  auto tokens = TokenStep("request token", url, t.ConsumerKey, t.ConsumerSecret, nullptr, nullptr, {});
  if (tokens.err) {
    base::logs::Error("request token error", tokens.err.message());
    return "";
  }
  // The request token's secret is dropped here: the access-token step signs
  // with a placeholder in its place.
  const std::string& requestToken = tokens.value["oauth_token"];
  if (t.AuthorizeUrl.empty()) {
    base::logs::Error("authorizationURL error", "no authorize endpoint is set");
    return "";
  }
  const std::string authorize = t.AuthorizeUrl + (t.AuthorizeUrl.find('?') == std::string::npos ? "?" : "&");
  // The request token is what the callback trades for the user's access: the
  // console and the log get the endpoint without it.
  base::logs::Console("Open this URL in your browser:\n" + authorize + "oauth_token=[request token]\n");
  base::logs::Info("authorizationURL", authorize + "oauth_token=[request token]");
  return authorize + "oauth_token=" + FormEscape(requestToken);
}

ktl::Result<TwitterUser> ParseTwitterAuthorizationURL(const std::string& requestToken, const std::string& verifier) {
  const auto& t = conf::Config.Oauth.Twitter;
  const std::string placeholder = kRequestTokenSecretPlaceholder;
  const std::string url = t.AccessTokenUrl + (t.AccessTokenUrl.find('?') == std::string::npos ? "?" : "&") +
                          "oauth_verifier=" + FormEscape(verifier);
  auto tokens = TokenStep("access token", url, t.ConsumerKey, t.ConsumerSecret, &requestToken, &placeholder,
                          {requestToken, verifier});
  if (tokens.err) {
    base::logs::Error("authorizationURL error", tokens.err.message());
    return tokens.err;
  }
  const std::string accessToken = tokens.value["oauth_token"];
  const std::string accessSecret = tokens.value["oauth_token_secret"];

  const std::string check = t.VerifyCredentialsUrl +
                            (t.VerifyCredentialsUrl.find('?') == std::string::npos ? "?" : "&") +
                            "include_email=true&skip_status=true";
  auto signedRequest = SignOauth1("GET", check, t.ConsumerKey, t.ConsumerSecret, &accessToken, &accessSecret);
  ktl::Result<Answer> answer =
      signedRequest.err ? ktl::Result<Answer>(signedRequest.err)
                        : Call("oauth1: account check", "GET", signedRequest.value.url,
                               {"Authorization: " + signedRequest.value.authorization, "Accept: application/json"}, "",
                               kMaxProfile);
  ktl::Error failure = answer.err;
  nlohmann::json doc;
  if (!failure) {
    if (answer.value.status < 200 || answer.value.status > 299) {
      failure = ktl::Error("oauth1: account check refused: " + std::to_string(answer.value.status));
    } else {
      doc = nlohmann::json::parse(answer.value.body, nullptr, false);
      if (doc.is_discarded() || !doc.is_object()) failure = ktl::Error("oauth1: cannot parse the account record");
    }
  }
  if (failure) {
    base::logs::Error("Accounts.VerifyCredentials error", failure.message());
    return failure;
  }
  TwitterUser user;
  user.Raw = doc;
  Take(doc, "id", user.Id);
  Take(doc, "id_str", user.IdStr);
  Take(doc, "name", user.Name);
  Take(doc, "screen_name", user.ScreenName);
  Take(doc, "email", user.Email);
  Take(doc, "profile_image_url_https", user.ProfileImageUrlHttps);
  return user;
}

}  // namespace oauth2utils
