#include "ktl_api_sdk/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "base/codec.h"
#include "base/logs.h"
#include "lib/log_api_response.h"

namespace ktl_api_sdk {
namespace {

std::mutex g_settingsMutex;
Settings g_settings;

void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  bool replied = false;  // a complete reply arrived
  int status = 0;
  std::string body;
  std::string errorText;
};

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

bool ValidMethod(const std::string& method) {
  return !method.empty() && method.size() <= 16 &&
         std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// One HTTPS exchange with its own client. Any failure before the whole reply
// body was read (connection, TLS, time-out, a connection broken during the
// body) is reported as no reply.
Exchange Perform(const Settings& settings, const std::string& method, const std::string& url,
                 const std::optional<std::string>& body, const std::vector<std::string>& headers) {
  Exchange out;
  if (!ValidMethod(method)) {
    out.errorText = "invalid HTTP method \"" + method + "\"";
    return out;
  }
  EnsureCurlInitialised();
  CURL* curl = curl_easy_init();
  if (!curl) {
    out.errorText = "could not create an HTTP client";
    return out;
  }
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_slist* headerList = nullptr;
  for (const auto& h : headers) headerList = curl_slist_append(headerList, h.c_str());

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Tokens and passwords travel in every request: never over plain HTTP.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.Timeout.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ExtraCaFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ExtraCaFile.c_str());
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body->c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);

  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    out.replied = true;
    out.status = static_cast<int>(status);
  } else {
    out.errorText = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
    out.body.clear();
  }
  curl_slist_free_all(headerList);
  curl_easy_cleanup(curl);
  return out;
}

enum class Mapping { WithBadRequest, WithoutBadRequest };

const char* MappedError(int status, Mapping mapping) {
  switch (status) {
    case 400:
      return mapping == Mapping::WithBadRequest ? "400 Bad Request" : nullptr;
    case 404:
      return "404 page not found";
    case 500:
      return "500 Internal server error";
    default:
      return nullptr;
  }
}

// The steps every executor shares: log, send, map the failure to 503.
ApiResult Run(const std::string& method, const std::string& path, const std::optional<std::string>& body,
              const std::vector<std::string>& headers, Mapping mapping, bool keepMappedBody) {
  Settings settings = CurrentSettings();
  std::string url = settings.APIBaseUrl + path;
  base::logs::Write(base::logs::Level::Info,
                         "API call " + method + " " + lib::RedactSecrets(url) + " started ");
  Exchange exchange = Perform(settings, method, url, body, headers);
  ApiResult result;
  if (!exchange.replied) {
    Trace("Ktl Server Error\n" + exchange.errorText);
    result.Error = exchange.errorText;
    result.StatusCode = 503;
    base::logs::Write(base::logs::Level::Info, "KTL API benchmark end with error for ::  " + method + " " +
                                                             lib::RedactSecrets(path) + " ");
    return result;
  }
  result.StatusCode = exchange.status;
  if (const char* mapped = MappedError(exchange.status, mapping)) {
    result.Error = mapped;
    if (keepMappedBody) result.Response = std::move(exchange.body);
  } else {
    result.Response = std::move(exchange.body);
  }
  return result;
}

std::string JsonOfPairs(const std::vector<FormData>& data) {
  nlohmann::json object = nlohmann::json::object();  // std::map: members in ascending key order
  for (const auto& pair : data) object[pair.Key] = pair.Value;
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const std::string kJsonContentType = "Content-Type: application/json";

std::vector<std::string> AuthHeaders(const std::string& accessToken) {
  return {kJsonContentType, "Authorization: Bearer " + accessToken, "Expect:"};
}

template <class Twin>
ApiResult WithRefresh(const std::string& accessToken, const std::string& refreshToken, Twin twin) {
  ApiResult first = twin(accessToken);
  if (first.StatusCode != 401) return first;
  ApiResult refresh =
      Execute("POST", "oauth/token", {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
  if (!refresh.Error.empty() || refresh.StatusCode != 200) return first;
  auto renewed = json::Decode<response::AccessToken>(refresh.Response);
  ApiResult second = twin(renewed.AccessToken);
  second.AccessTokenReloaded = true;
  second.NewAccessToken = renewed;
  return second;
}

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

void Configure(const std::string& apiBaseUrl, const std::string& clientId, const std::string& clientSecret) {
  std::lock_guard lock(g_settingsMutex);
  g_settings.APIBaseUrl = apiBaseUrl;
  if (!g_settings.APIBaseUrl.empty() && g_settings.APIBaseUrl.back() != '/') g_settings.APIBaseUrl += '/';
  g_settings.ClientId = clientId;
  g_settings.ClientSecret = clientSecret;
}

void Configure(const conf::KtlRestApiConfig& settings) {
  Configure(settings.BaseUrl, settings.ClientId, settings.ClientSecret);
}

void SetExtraCaFile(const std::string& pemPath) {
  std::lock_guard lock(g_settingsMutex);
  g_settings.ExtraCaFile = pemPath;
}

void SetTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(g_settingsMutex);
  g_settings.Timeout = timeout;
}

Settings CurrentSettings() {
  std::lock_guard lock(g_settingsMutex);
  return g_settings;
}

ApiResult Execute(const std::string& method, const std::string& path, const std::vector<FormData>& data) {
  Settings settings = CurrentSettings();
  std::vector<FormData> pairs{{"client_id", settings.ClientId}, {"client_secret", settings.ClientSecret}};
  pairs.insert(pairs.end(), data.begin(), data.end());
  // No Content-Type: the empty header line keeps the HTTP layer from adding one.
  return Run(method, path, EncodeForm(pairs), {"Content-Type:", "Expect:"}, Mapping::WithBadRequest, false);
}

ApiResult ExecuteJson(const std::string& method, const std::string& path, const std::vector<FormData>& data) {
  return Run(method, path, JsonOfPairs(data), {kJsonContentType, "Expect:"}, Mapping::WithBadRequest, true);
}

ApiResult ExecuteAuthJson(const std::string& method, const std::string& path, const std::string& accessToken,
                          const std::vector<FormData>& data) {
  return Run(method, path, JsonOfPairs(data), AuthHeaders(accessToken), Mapping::WithoutBadRequest, true);
}

ApiResult ExecuteAuthJsonString(const std::string& method, const std::string& path, const std::string& accessToken,
                                const std::string& body) {
  std::optional<std::string> sent;
  if (!body.empty() || method != "GET") sent = body;
  return Run(method, path, sent, AuthHeaders(accessToken), Mapping::WithoutBadRequest, true);
}

ApiResult ExecuteAuthJsonRetry(const std::string& method, const std::string& path, const std::string& accessToken,
                               const std::string& refreshToken, const std::vector<FormData>& data) {
  return WithRefresh(accessToken, refreshToken,
                     [&](const std::string& token) { return ExecuteAuthJson(method, path, token, data); });
}

ApiResult ExecuteAuthJsonStringRetry(const std::string& method, const std::string& path,
                                     const std::string& accessToken, const std::string& refreshToken,
                                     const std::string& body) {
  return WithRefresh(accessToken, refreshToken,
                     [&](const std::string& token) { return ExecuteAuthJsonString(method, path, token, body); });
}

std::string QueryEscape(const std::string& value) {
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    if (Unreserved(c)) {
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

std::string PathEscape(const std::string& value) {
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeForm(const std::vector<FormData>& data) {
  std::map<std::string, std::vector<std::string>> byKey;
  for (const auto& pair : data) byKey[pair.Key].push_back(pair.Value);
  std::string out;
  for (const auto& [key, values] : byKey) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(value);
    }
  }
  return out;
}

std::string Base64Encode(const std::string& bytes) { return base::codec::Base64Encode(bytes); }

std::optional<std::string> Base64Decode(const std::string& text) {
  // Line breaks are skipped, as a standard decoder does; nothing else is.
  static constexpr base::codec::Base64Decoding kStandard{base::codec::Alphabet::Standard, base::codec::Padding::Required,
                                                         base::codec::Skip::LineBreaks, true};
  return base::codec::Base64Decode(text, kStandard);
}

namespace {

// Line breaks and other control characters of a value shown inside the result
// line, written as escapes so that the line stays one line.
std::string OneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace

std::string ResultLine(const ApiResult& result) {
  return "{Error:\"" + OneLine(result.Error) + "\" StatusCode:" + std::to_string(result.StatusCode) +
         " Response:\"" + OneLine(lib::RedactSecrets(result.Response)) +
         "\" AccessTokenReloaded:" + (result.AccessTokenReloaded ? "true" : "false") +
         " NewAccessToken:" + (result.NewAccessToken ? "<present>" : "<none>") + "}";
}

// One console write per call, so that the lines of calls on other threads
// never land inside these.
void Trace(const std::string& lines) { base::logs::Console(lines); }

}  // namespace ktl_api_sdk
