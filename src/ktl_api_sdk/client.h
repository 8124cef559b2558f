#pragma once
// The lower layer of the service client: its settings, and the executors that
// each perform one HTTPS exchange with the service and describe the outcome.
//
// Settings are written once at start-up (Configure) and only read afterwards;
// any thread may call any executor. Connections and TLS sessions are kept
// between calls in one cache of the library (a new TLS connection costs a
// handshake and the loading of the trust store); which connection carries a
// call changes nothing in what the call does, with one exception: a GET whose
// kept connection closes before any byte of the reply is sent once more on a
// new connection (once per call, however often that happened before). A
// connection idle for more than 4 s is not used again: servers close idle
// ones. Every other method always takes a new connection (resuming the TLS
// session), so nothing but a read can reach the service twice.
//
// The library keeps no token: a pair renewed during a call travels back in the
// ApiResult, and the caller stores it. Calls that meet a 401 with the same
// refresh token share one refresh (the service rotates refresh tokens, so a
// second refresh with the spent token would sign the user out).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "conf/config.h"
#include "ktl_api_sdk/response/access_token.h"

namespace ktl_api_sdk {

struct Settings {
  std::string APIBaseUrl;    // https base of the service API, ending in "/"
  std::string ClientId;      // this application's client id at the service
  std::string ClientSecret;  // this application's client secret at the service
  // One bound over the whole exchange: connect, send, wait, read the body.
  std::chrono::milliseconds Timeout{std::chrono::seconds(300)};
  // The longest reply body read; a longer one ends the exchange as a
  // transport failure.
  size_t MaxReplyBytes = size_t{256} << 20;
};

// Start-up hands over the service base URL and the client credentials. A base
// URL without a trailing "/" gets one.
void Configure(const std::string& apiBaseUrl, const std::string& clientId, const std::string& clientSecret);
// The same from the configuration group (conf::Config.KtlRestApi). Its extra
// CA file is the deployment's, trusted by every client
// (platform::SetDeploymentCaFile); kept connections made under other trust
// are closed before the next call.
void Configure(const conf::KtlRestApiConfig& settings);
// The bound over one exchange (300 s unless changed).
void SetTimeout(std::chrono::milliseconds timeout);
// The cap on a reply body (256 MiB unless changed).
void SetMaxReplyBytes(size_t bytes);
// A copy of the current settings.
Settings CurrentSettings();
// Closes the kept connections and forgets the TLS sessions; the next call
// connects afresh. Changing a setting does this by itself.
void CloseConnections();

// One key/value pair of a request body.
struct FormData {
  std::string Key;
  std::string Value;
};

// A request body too large to be held whole beside what it is made from, read
// piece by piece as it goes out (and again from its start for a repeat).
struct BodySource {
  uint64_t Size = 0;  // its exact length, sent as Content-Length
  // Copies up to `len` bytes from `offset` into `out`: the count, 0 only at
  // the end, or -1 when the body cannot be read (the exchange is abandoned).
  std::function<long(uint64_t offset, char* out, size_t len)> ReadAt;
};

// The outcome of one executor call.
struct ApiResult {
  std::string Error;  // transport text, or "400 Bad Request" / "404 page not found" / "500 Internal server error"
  int StatusCode = 0;  // reply status; 503 when no complete reply arrived
  std::string Response;  // the reply body where the executor keeps it
  bool AccessTokenReloaded = false;  // a 401 was cured by a refresh and the request sent again
  std::optional<response::AccessToken> NewAccessToken;  // the renewed pair, present exactly when reloaded
};

// Form body with the client credentials; 400/404/500 become Error (body dropped).
ApiResult Execute(const std::string& method, const std::string& path, const std::vector<FormData>& data);
// JSON object of the pairs; 400/404/500 become Error, body always kept.
ApiResult ExecuteJson(const std::string& method, const std::string& path, const std::vector<FormData>& data);
// JSON object of the pairs with the bearer token; 404/500 become Error.
ApiResult ExecuteAuthJson(const std::string& method, const std::string& path, const std::string& accessToken,
                          const std::vector<FormData>& data);
// The given bytes with the bearer token; 404/500 become Error.
ApiResult ExecuteAuthJsonString(const std::string& method, const std::string& path, const std::string& accessToken,
                                const std::string& body);
// As ExecuteAuthJson, with one refresh and one repeat on a 401.
ApiResult ExecuteAuthJsonRetry(const std::string& method, const std::string& path, const std::string& accessToken,
                               const std::string& refreshToken, const std::vector<FormData>& data);
// As ExecuteAuthJsonString, with one refresh and one repeat on a 401.
ApiResult ExecuteAuthJsonStringRetry(const std::string& method, const std::string& path,
                                     const std::string& accessToken, const std::string& refreshToken,
                                     const std::string& body);
// As ExecuteAuthJsonStringRetry, the body read from `body` as it is sent.
ApiResult ExecuteAuthJsonSourceRetry(const std::string& method, const std::string& path,
                                     const std::string& accessToken, const std::string& refreshToken,
                                     const BodySource& body);

// application/x-www-form-urlencoded: keys ascending, values of one key in the
// order given, query-component escaping.
std::string EncodeForm(const std::vector<FormData>& data);
// Query-component escaping: letters, digits and "-_.~" stay, a blank becomes
// "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(const std::string& value);
// Escaping for one path segment: letters, digits and "-_.~" stay, every other
// byte (including "/", "?", "#", "+" and blanks) becomes "%XX".
std::string PathEscape(const std::string& value);
// Standard Base64 with "=" padding.
std::string Base64Encode(const std::string& bytes);
// Standard Base64 with "=" padding, strictly; no value when the text is not valid in that form.
std::optional<std::string> Base64Decode(const std::string& text);

// The second trace line of an endpoint: the five fields of the result on one
// line (line breaks of the body escaped), the body's secrets masked and of the
// renewed token only whether there is one.
std::string ResultLine(const ApiResult& result);
// Writes a line (or lines joined by "\n") to standard output, the client's
// trace, in one piece.
void Trace(const std::string& lines);

}  // namespace ktl_api_sdk
