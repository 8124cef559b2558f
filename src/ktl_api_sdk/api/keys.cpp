/*
 * Turns each operation on stored keys into one authenticated JSON request and its answer into a
 * Reply. The functions share one order: build the body where there is one, send it through a
 * retrying executor, trace the ApiResult, then map it against the one status that counts as
 * success. On a 401 the executor tries a token refresh and, if that works, repeats the request
 * once, so the ApiResult may carry a renewed pair. Nothing is kept here between calls; connections
 * and remembered refreshes live in the client.
 */
#include "ktl_api_sdk/api/keys.h"

#include "ktl_api_sdk/api/endpoint_support.h"
#include "ktl_api_sdk/client.h"

namespace ktl_api_sdk::api {
using namespace detail;

Reply<std::vector<models::PgpKey>, error::CommonError> GetPGPKeys(const std::string& accessToken,
                                                                  const std::string& refreshToken,
                                                                  const std::string& purpose, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "keys", accessToken, refreshToken, {{"purpose", purpose}});
  TraceCall(TraceKind::Name, "GetPGPKeys", r);
  return RecordOutcome<std::vector<models::PgpKey>>(r, 200, Failure::Wrapped, status);
}

Reply<models::PgpKey, error::CommonError> GetPrivatePGPKeys(const std::string& accessToken,
                                                            const std::string& refreshToken, int& status) {
  // The empty pair list still goes out as a JSON object without members, because
  // ExecuteAuthJsonRetry encodes the list whatever its size.
  ApiResult r = ExecuteAuthJsonRetry("GET", "keys/private_key", accessToken, refreshToken, {});
  TraceCall(TraceKind::Name, "GetPrivatePGPKeys", r);
  return RecordOutcome<models::PgpKey>(r, 200, Failure::Wrapped, status);
}

Reply<response::PgpKeyExists, error::CommonError> PrivateKeyExists(const std::string& accessToken,
                                                                   const std::string& refreshToken, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "keys/private_key/exists", accessToken, refreshToken, {});
  TraceCall(TraceKind::NameAndResult, "PrivateKeyExists", r);
  return RecordOutcome<response::PgpKeyExists>(r, 200, Failure::Wrapped, status);
}

Reply<models::PgpKey, error::CommonError> GetPgpKey(const std::string& accessToken, const std::string& refreshToken,
                                                    int64_t id, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "keys/" + Id(id), accessToken, refreshToken, {});
  TraceCall(TraceKind::Name, "GetPgpKey", r);
  return RecordOutcome<models::PgpKey>(r, 200, Failure::Wrapped, status);
}

Reply<bool, error::CommonError> UpdatePgpKey(const std::string& accessToken, const std::string& refreshToken,
                                             int64_t id, const request::UpdatePgpKey& update, int& status) {
  // Built once, ahead of the executor, so a repeat after a 401 sends the same bytes.
  std::string body = RecordBody(update, "UpdatePgpKey");
  ApiResult r = ExecuteAuthJsonStringRetry("PUT", "keys/" + Id(id), accessToken, refreshToken, body);
  TraceCall(TraceKind::Name, "UpdatePgpKey", r);
  return TrueOutcome(r, 204, Failure::Wrapped, status);
}

Reply<bool, error::CommonError> UpdatePgpKeyNew(const std::string& accessToken, const std::string& refreshToken,
                                                int64_t id, const std::map<std::string, std::string>& fields,
                                                int& status) {
  // Same PUT and same 204 as UpdatePgpKey, but the caller picks the members by name and their
  // values can only be text.
  std::string body = RecordBody(fields, "UpdatePgpKeyNew");
  ApiResult r = ExecuteAuthJsonStringRetry("PUT", "keys/" + Id(id), accessToken, refreshToken, body);
  TraceCall(TraceKind::NameAndResult, "UpdatePgpKeyNew", r);
  return TrueOutcome(r, 204, Failure::Wrapped, status);
}

Reply<models::PgpKey, error::CommonError> UploadNewPgpKey(const std::string& accessToken,
                                                          const std::string& refreshToken,
                                                          const request::UploadPgpKey& upload, int& status) {
  std::string body = RecordBody(upload, "UploadNewPgpKey");
  // A POST goes out on a new connection and is not resent when that breaks, so a missing reply
  // leaves open whether the key was stored.
  ApiResult r = ExecuteAuthJsonStringRetry("POST", "keys", accessToken, refreshToken, body);
  TraceCall(TraceKind::Name, "UploadNewPgpKey", r);
  return RecordOutcome<models::PgpKey>(r, 201, Failure::Wrapped, status);
}

Reply<bool, error::CommonError> DeletePgpKey(const std::string& accessToken, const std::string& refreshToken,
                                             int64_t id, int& status) {
  // The empty string becomes a body of length 0; StringBody drops an empty body only for a GET.
  ApiResult r = ExecuteAuthJsonStringRetry("DELETE", "keys/" + Id(id), accessToken, refreshToken, "");
  TraceCall(TraceKind::NameAndResult, "DeletePgpKey", r);
  return TrueOutcome(r, 204, Failure::Wrapped, status);
}

}  // namespace ktl_api_sdk::api
