#pragma once
// What the handlers that pass a service call through share: reading numbers
// from the request, validating request records, and answering the service's
// status with its error record.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/controller_validation.h"
#include "framework/http_context.h"
#include "ktl_api_sdk/error/errors.h"
#include "ktl_api_sdk/json_mapping.h"
#include "lib/log_api_response.h"
#include "models/accounts/service_tokens.h"
#include "rest_api_auth/rest_api_auth.h"

namespace controllers {

// A request value read as a decimal integer; anything else, also a number
// out of range, is 0.
int64_t ParseIntParam(const std::string& text);

// The status to answer for a service call: the service's, or 503 (what the
// client reports for an unreachable service) when the call produced no
// HTTP status.
int ServiceStatus(int status);

// A service record as the JSON the interface receives.
template <class T>
nlohmann::json ServiceJson(const T& record) {
  return nlohmann::json(ktl_api_sdk::json::Write(record));
}

// Answers the service's status with the call's error record ({} when the
// call gave none); a status that carries no body (204, 304) goes alone.
template <class Reply>
void WriteServiceFailure(framework::Context& ctx, int status, const Reply& reply) {
  status = ServiceStatus(status);
  if (status == 204 || status == 304) return ctx.SetStatus(status);
  const auto* err = reply.template Get<ktl_api_sdk::error::CommonError>();
  ctx.WriteJson(status, err ? ServiceJson(*err) : nlohmann::json::object());
}

// What follows every service call made for `as`: a pair the client renewed
// is stored (whatever the answer: the old refresh token is spent), then the
// outcome is logged.
template <class Reply>
void LogServiceCall(models::ServiceUser& as, bool ok, const std::string& method, const std::string& path,
                    const Reply& reply, int status) {
  as.StoreRenewed(reply.NewAccessToken);
  lib::LogApiResponse(ok ? "success" : "error", method, path, reply, status);
}

// Answers a call that yields a record: on the success status 200 with the
// record under `key` ({key: record}, or the record itself when `key` is
// empty), else the service's failure. Renewed tokens are stored (for the
// request's user, whose tokens the call sent) and the call logged either way.
template <class Record, class Reply>
void AnswerRecord(framework::Context& ctx, const Reply& reply, int status, int success, const std::string& method,
                  const std::string& path, const std::string& key, int answerStatus = 200) {
  const auto* record = reply.template Get<Record>();
  const bool ok = status == success && record != nullptr;
  LogServiceCall(*rest_api_auth::RequestUser(ctx), ok, method, path, reply, status);
  if (!ok) return WriteServiceFailure(ctx, status, reply);
  ctx.WriteJson(answerStatus, key.empty() ? ServiceJson(*record) : nlohmann::json{{key, ServiceJson(*record)}});
}

// Answers a call whose success carries no record: the success status alone,
// else the service's failure; tokens stored and the call logged.
template <class Reply>
void AnswerDone(framework::Context& ctx, const Reply& reply, int status, int success, const std::string& method,
                const std::string& path) {
  LogServiceCall(*rest_api_auth::RequestUser(ctx), status == success, method, path, reply, status);
  if (status != success) return WriteServiceFailure(ctx, status, reply);
  ctx.SetStatus(success);
}

// Checks a request record; a failure is answered 401 with the validation
// error. True when the record passed.
template <class Record>
bool ValidateRequest(framework::Context& ctx, const Record& record) {
  if (auto failure = framework::IsValid(record)) {
    ctx.WriteJson(401, *failure);
    return false;
  }
  return true;
}

// The error body {"error": code, "error_description": text} with a status.
void WriteError(framework::Context& ctx, int status, const std::string& code, const std::string& description);

}  // namespace controllers
