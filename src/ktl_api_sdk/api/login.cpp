/*
 * Obtains token pairs and manages accounts and installations over three kinds of request. The
 * token and password-reset calls send forms through Execute, which adds the client id and secret.
 * Account creation, address check and installation send JSON without a token, while the profile
 * update sends JSON with a bearer token and can refresh it on a 401. So UpdateUser is the one call
 * here whose Reply::NewAccessToken can be set.
 */
#include "ktl_api_sdk/api/login.h"

#include "ktl_api_sdk/api/endpoint_support.h"
#include "ktl_api_sdk/client.h"

namespace ktl_api_sdk::api {
using namespace detail;

namespace {

// Shared by both oauth/token calls. Execute turns 400, 404, 500 and a missing reply into error
// text and passes no body on, so those become "Api Error". A 401 has no such text, and its body is
// decoded as the service's own error record.
Reply<response::AccessToken, error::AccessToken> TokenOutcome(const ApiResult& r, int& status) {
  status = r.StatusCode;
  if (!r.Error.empty()) return {error::AccessToken{"Api Error", r.Error}, std::nullopt};
  if (r.StatusCode == 200) return {json::Decode<response::AccessToken>(r.Response), std::nullopt};
  return {json::Decode<error::AccessToken>(r.Response), std::nullopt};
}

// The message of a refused profile update: the top-level "error" text, else
// the "errors" texts joined with ", ".
std::string UpdateFailureMessage(const std::string& body) {
  // A body beyond what a reply holds is not parsed: its values would take
  // many times its size in memory.
  json::Json j;
  // A body over the limits leaves j null and invalid JSON leaves it discarded; neither is an
  // object, so the branches below return an empty message instead of throwing.
  if (json::NestingWithin(body, json::kMaxNesting) && json::ValuesWithin(body, json::kMaxValues))
    j = json::Json::parse(body, nullptr, false);
  else
    json::LogUnreadBody(body.size());
  // The closing quote keeps this from matching "errors". Once it matches anywhere in the body,
  // even nested, the list is not consulted: {"error":5,"errors":["a"]} gives an empty message.
  if (body.find("\"error\"") != std::string::npos) {
    if (j.is_object()) {
      auto it = j.find("error");
      if (it != j.end() && it->is_string()) return it->get<std::string>();
    }
    return "";
  }
  if (body.find("\"errors\"") != std::string::npos) {
    if (!j.is_object()) return "";
    auto it = j.find("errors");
    if (it == j.end() || !it->is_array()) return "";
    std::string message;
    // ["a","b"] gives "a, b"; one entry that is not text discards the whole message.
    for (const auto& e : *it) {
      if (!e.is_string()) return "";
      if (!message.empty()) message += ", ";
      message += e.get<std::string>();
    }
    return message;
  }
  return "";
}

}  // namespace

Reply<response::AccessToken, error::AccessToken> NewAccessToken(const std::string& grantType,
                                                                const std::string& username,
                                                                const std::string& password, const std::string& otp,
                                                                int& status) {
  std::vector<FormData> form{{"grant_type", grantType}, {"username", username}, {"password", password}};
  // Left out when empty, so the service gets no otp field rather than a blank one.
  if (!otp.empty()) form.push_back({"otp", otp});
  return TokenOutcome(Execute("POST", "oauth/token", form), status);
}

Reply<response::AccessToken, error::AccessToken> RefreshToken(const std::string& grantType,
                                                              const std::string& refreshToken, int& status) {
  return TokenOutcome(
      Execute("POST", "oauth/token", {{"grant_type", grantType}, {"refresh_token", refreshToken}}), status);
}

// False covers a refusal and a missing reply alike; with no reply, status is 503.
bool ForgotPassword(const std::string& email, int& status) {
  ApiResult r = Execute("POST", "users/password", {{"user[email]", email}});
  status = r.StatusCode;
  return r.StatusCode == 200;
}

Reply<models::KtlUser, error::CommonError> CreateNewUser(const std::string& email, const std::string& firstName,
                                                         const std::string& lastName, const std::string& password,
                                                         const std::string& rid, int& status) {
  ApiResult r = ExecuteJson("POST", "account",
                            {{"email", email},
                             {"first_name", firstName},
                             {"last_name", lastName},
                             {"password", password},
                             {"rid", rid}});
  TraceCall(TraceKind::NameAndResult, "createNewUser", r);
  return RecordOutcome<models::KtlUser>(r, 201, Failure::Wrapped, status);
}

Reply<response::EmailCheckResponse, error::CommonError> EmailCheck(const std::string& email, int& status) {
  ApiResult r = ExecuteJson("GET", "email_check?email_address=" + QueryEscape(email), {});
  return RecordOutcome<response::EmailCheckResponse>(r, 201, Failure::Bare, status);
}

Reply<response::Installation, error::CommonError> AddInstallation(const request::Installation& in, int& status) {
  std::vector<FormData> pairs{{"device_id", in.DeviceId},
                              {"app_identifier", in.AppIdentifier},
                              {"app_name", in.AppName},
                              {"app_version", in.AppVersion},
                              {"device_type", in.DeviceType},
                              {"device_token", in.DeviceToken},
                              {"locale_identifier", in.LocaleIdentifier},
                              {"api_version", in.ApiVersion},
                              {"time_zone", in.TimeZone},
                              {"os", in.Os},
                              {"os_version", in.OsVersion}};
  // Zero and negative ids send no user_id member. The pairs hold text, so 42 travels as the JSON
  // string "42".
  if (in.UserId > 0) pairs.push_back({"user_id", std::to_string(in.UserId)});
  ApiResult r = ExecuteJson("POST", "installation", pairs);
  TraceCall(TraceKind::NameAndResult, "AddInstallation", r);
  return RecordOutcome<response::Installation>(r, 201, Failure::Bare, status);
}

Reply<models::KtlUser, error::CommonError> UpdateUser(const std::string& accessToken, const std::string& refreshToken,
                                                      const std::map<std::string, std::string>& members,
                                                      int& status) {
  std::string body = RecordBody(members, "UpdateUser");
  ApiResult r = ExecuteAuthJsonStringRetry("PUT", "account", accessToken, refreshToken, body);
  TraceCall(TraceKind::NameAndResult, "UpdateUser", r);
  status = r.StatusCode;
  // 404, 500 and a missing reply carry error text and end here. A 400 on an authenticated call
  // does not, so its body reaches UpdateFailureMessage below. Each return hands on the renewed
  // pair, which the caller would otherwise lose.
  if (!r.Error.empty()) return {error::CommonError::Wrapped(r.Error), r.NewAccessToken};
  if (r.StatusCode == 200) return {json::Decode<models::KtlUser>(r.Response), r.NewAccessToken};
  return {error::CommonError{"Update Error", UpdateFailureMessage(r.Response)}, r.NewAccessToken};
}

}  // namespace ktl_api_sdk::api
