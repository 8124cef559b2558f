/*
 * Looks up mail-provider settings and manages the user's mail-server records through authenticated
 * JSON calls. Lookups send an empty pair list, writes send a record body built beforehand, and
 * both go through executors that can refresh the tokens on a 401 and repeat the request once. The
 * ApiResult is traced before it is mapped. The success status differs between endpoints (200, 201
 * or 204), so it is passed with each mapping and must match what that endpoint answers.
 */
#include "ktl_api_sdk/api/mail_configuration.h"

#include "ktl_api_sdk/api/endpoint_support.h"
#include "ktl_api_sdk/client.h"
#include "lib/log_api_response.h"

namespace ktl_api_sdk::api {
using namespace detail;

Reply<std::vector<response::EmailProvider>, error::CommonError> GetPopularEmailProviders(
    const std::string& accessToken, const std::string& refreshToken, int& status) {
  // As a GET this may ride on a kept connection, and it is sent once more if the server had
  // already closed that connection.
  ApiResult r = ExecuteAuthJsonRetry("GET", "email_configuration/popular", accessToken, refreshToken, {});
  TraceCall(TraceKind::Name, "GetPopularEmailProviders", r);
  return RecordOutcome<std::vector<response::EmailProvider>>(r, 200, Failure::Bare, status);
}

Reply<response::EmailProvider, error::CommonError> GetEmailConfiguration(const std::string& accessToken,
                                                                         const std::string& refreshToken,
                                                                         const std::string& domain, int& status) {
  // The Base64 alphabet cannot change the shape of the URL beyond adding a
  // segment at "/", which the service expects; it goes in as it is.
  ApiResult r = ExecuteAuthJsonRetry("GET", "email_configuration_with_provider/" + Base64Encode(domain), accessToken,
                                     refreshToken, {});
  // The body is redacted before it reaches the console, and name and body go in one Trace call so
  // that lines from other threads cannot land between them. With no reply the body is empty; Run
  // has by then traced the reason.
  Trace("GetEmailConfiguration returned\n" + lib::RedactSecrets(r.Response));
  return RecordOutcome<response::EmailProvider>(r, 201, Failure::Bare, status);
}

Reply<std::vector<response::EmailServer>, error::CommonError> GetEmailServers(const std::string& accessToken,
                                                                              const std::string& refreshToken,
                                                                              int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "email_servers", accessToken, refreshToken, {});
  TraceCall(TraceKind::NameAndResult, "GetEmailServers", r);
  return RecordOutcome<std::vector<response::EmailServer>>(r, 200, Failure::Bare, status);
}

Reply<response::EmailServer, error::CommonError> AddEmailServer(const std::string& accessToken,
                                                                const std::string& refreshToken,
                                                                const request::EmailServer& server, int& status) {
  std::string body = RecordBody(server, "AddEmailServer");
  // The repeat after a 401 is the only resend a POST gets. When the connection breaks instead, the
  // result is 503 and the record may or may not have been stored.
  ApiResult r = ExecuteAuthJsonStringRetry("POST", "email_servers", accessToken, refreshToken, body);
  TraceCall(TraceKind::NameAndResult, "AddEmailServer", r);
  return RecordOutcome<response::EmailServer>(r, 201, Failure::Bare, status);
}

Reply<response::EmailServer, error::CommonError> GetEmailServer(const std::string& accessToken,
                                                                const std::string& refreshToken, int64_t id,
                                                                int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "email_servers/" + Id(id), accessToken, refreshToken, {});
  TraceCall(TraceKind::NameAndResult, "GetEmailServer", r);
  return RecordOutcome<response::EmailServer>(r, 200, Failure::Bare, status);
}

Reply<bool, error::CommonError> UpdateEmailServer(const std::string& accessToken, const std::string& refreshToken,
                                                  int64_t id, const request::EmailServer& server, int& status) {
  std::string body = RecordBody(server, "UpdateEmailServer");
  // The executor sends this text unchanged on both attempts; only the bearer token differs between
  // them.
  ApiResult r = ExecuteAuthJsonStringRetry("PUT", "email_servers/" + Id(id), accessToken, refreshToken, body);
  TraceCall(TraceKind::NameAndResult, "UpdateEmailServer", r);
  return TrueOutcome(r, 204, Failure::Bare, status);
}

YesNo DeleteEmailServer(const std::string& accessToken, const std::string& refreshToken, int64_t id, int& status) {
  // A DELETE keeps its empty body, so it is sent with an announced length of 0 instead of with no
  // body.
  ApiResult r = ExecuteAuthJsonStringRetry("DELETE", "email_servers/" + Id(id), accessToken, refreshToken, "");
  TraceCall(TraceKind::NameAndResult, "DeleteEmailServer(" + Id(id) + ")", r);
  // YesNo has no room for error text, so the status is the only detail of a failure that the
  // caller gets.
  return YesNoOutcome(r, 204, &status);
}

}  // namespace ktl_api_sdk::api
