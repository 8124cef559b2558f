#pragma once
// The steps every endpoint shares once the executor has answered.
#include <string>

#include "ktl_api_sdk/api/reply.h"
#include "ktl_api_sdk/client.h"
#include "ktl_api_sdk/error/errors.h"

namespace ktl_api_sdk::api::detail {

enum class Failure { Wrapped, Bare };

inline error::CommonError FailureRecord(Failure form, const std::string& errorText) {
  return form == Failure::Wrapped ? error::CommonError::Wrapped(errorText) : error::CommonError::Bare(errorText);
}

enum class TraceKind { None, Name, NameAndResult };

inline void TraceCall(TraceKind kind, const std::string& name, const ApiResult& result) {
  if (kind == TraceKind::None) return;
  if (kind == TraceKind::NameAndResult)
    Trace(name + " returned\n" + ResultLine(result));
  else
    Trace(name + " returned");
}

// A record endpoint: Error → failure form; success status → the decoded record;
// any other status → the service's CommonError. A pair renewed during the call
// goes back on every path: the service spends the old refresh token, so
// dropping the new pair would sign the user out.
template <class T>
Reply<T, error::CommonError> RecordOutcome(const ApiResult& r, int success, Failure form, int& status) {
  status = r.StatusCode;
  if (!r.Error.empty()) return {FailureRecord(form, r.Error), r.NewAccessToken};
  if (r.StatusCode == success) return {json::Decode<T>(r.Response), r.NewAccessToken};
  return {json::Decode<error::CommonError>(r.Response), r.NewAccessToken};
}

// A "true on success" endpoint (no content in the reply).
inline Reply<bool, error::CommonError> TrueOutcome(const ApiResult& r, int success, Failure form, int& status) {
  status = r.StatusCode;
  if (!r.Error.empty()) return {FailureRecord(form, r.Error), r.NewAccessToken};
  if (r.StatusCode == success) return {true, r.NewAccessToken};
  return {json::Decode<error::CommonError>(r.Response), r.NewAccessToken};
}

// A yes/no endpoint: the status test and the renewed pair on every path.
inline YesNo YesNoOutcome(const ApiResult& r, int success, int* status) {
  if (status) *status = r.StatusCode;
  return {r.StatusCode == success, r.NewAccessToken};
}

inline std::string Id(int64_t id) { return std::to_string(id); }

// The JSON body of a request record. Text that is not UTF-8 goes out with
// U+FFFD in place of the bad bytes, logged once for the call, rather than
// holding the whole record back (one badly encoded name would block a batch).
template <class T>
std::string RecordBody(const T& record, const std::string& endpoint) {
  bool replaced = false;
  std::string body = json::Encode(record, replaced);
  if (replaced) json::LogReplacedUtf8(endpoint);
  return body;
}

}  // namespace ktl_api_sdk::api::detail
