/*
 * Turns each account operation into an authenticated HTTP call and its answer into a typed reply.
 * A function builds path and body, passes both tokens to a Retry executor, traces the call, then
 * lets YesNoOutcome, RecordOutcome or TrueOutcome pick the reply; the QR and OTP calls do that
 * last step themselves. Each reply also carries r.NewAccessToken, so a caller has to take over a
 * renewed pair even when the operation itself failed. Nothing is stored here between calls: the
 * tokens come in as arguments and go back in the reply.
 */
#include "ktl_api_sdk/api/account.h"

#include "ktl_api_sdk/api/endpoint_support.h"
#include "ktl_api_sdk/client.h"
#include "ktl_api_sdk/request/records.h"

namespace ktl_api_sdk::api {
using namespace detail;

// The answer is yes for status 204 and no for anything else, 200 included. A YesNo has no error
// record, so status is what the caller has for telling one refusal from another.
YesNo ChangePassword(const std::string& accessToken, const std::string& refreshToken, const std::string& oldPassword,
                     const std::string& newPassword, int& status) {
  // Both passwords are plain strings next to each other, so swapping them compiles; "old" has to
  // stay paired with oldPassword and "new" with newPassword.
  ApiResult r = ExecuteAuthJsonRetry("PUT", "account/password", accessToken, refreshToken,
                                     {{"old", oldPassword}, {"new", newPassword}});
  // Traced before the outcome is worked out, so failed calls leave a line too.
  TraceCall(TraceKind::NameAndResult, "ChangePassword", r);
  return YesNoOutcome(r, 204, &status);
}

// A 200 gives the decoded KtlUser, while a 404, for example, gives a CommonError decoded from the
// reply body. When r.Error is set, the record is built from that text and the body is not decoded.
Reply<models::KtlUser, error::CommonError> GetAccountInfo(const std::string& accessToken,
                                                          const std::string& refreshToken, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "account", accessToken, refreshToken, {});
  // TraceKind::Name leaves the result line out, so the trace shows that the account was read but
  // not what came back.
  TraceCall(TraceKind::Name, "GetAccountInfo", r);
  return RecordOutcome<models::KtlUser>(r, 200, Failure::Wrapped, status);
}

// Uses the same path as GetAccountInfo, so the verb alone makes this a deletion. The request goes
// out at once, and any confirmation has to come before the call.
YesNo DeleteKtlAccount(const std::string& accessToken, const std::string& refreshToken, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("DELETE", "account", accessToken, refreshToken, {});
  TraceCall(TraceKind::NameAndResult, "DeleteKtlAccount", r);
  return YesNoOutcome(r, 204, &status);
}

// With the tokens first, as the neighbouring functions take them, a call would still compile: the
// access token would be sent as "code" and the refresh token used as the access token.
YesNo VerifyAccount(const std::string& code, const std::string& accessToken, const std::string& refreshToken,
                    int& status) {
  ApiResult r = ExecuteAuthJsonRetry("PUT", "account/verify", accessToken, refreshToken, {{"code", code}});
  TraceCall(TraceKind::NameAndResult, "VerifyAccount", r);
  return YesNoOutcome(r, 204, &status);
}

// With r.Error set or a status other than 200 the reply holds a CommonError, not an empty vector,
// so callers can tell a failure from an account without addresses.
Reply<std::vector<response::EmailAccount>, error::CommonError> GetEmailAccounts(const std::string& accessToken,
                                                                                const std::string& refreshToken,
                                                                                int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "emails", accessToken, refreshToken, {});
  TraceCall(TraceKind::NameAndResult, "GetEmailAccounts", r);
  return RecordOutcome<std::vector<response::EmailAccount>>(r, 200, Failure::Wrapped, status);
}

// Success here is 201 and not 200, because the POST creates an entry. A 200 would have its body
// decoded as a CommonError.
Reply<response::EmailAccount, error::CommonError> AddEmailUser(const std::string& accessToken,
                                                               const std::string& refreshToken,
                                                               const std::string& address,
                                                               const std::string& personal, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("POST", "emails", accessToken, refreshToken,
                                     {{"address", address}, {"personal", personal}});
  TraceCall(TraceKind::NameAndResult, "AddEmailUser", r);
  return RecordOutcome<response::EmailAccount>(r, 201, Failure::Wrapped, status);
}

// The id goes into the path and the traced name: 17 gives "emails/17" and a trace that starts with
// "DeleteEmailAccount(17) returned". Id() is plain decimal text with no range check, so -1 would
// be sent as "emails/-1".
YesNo DeleteEmailAccount(const std::string& accessToken, const std::string& refreshToken, int64_t id, int& status) {
  ApiResult r = ExecuteAuthJsonStringRetry("DELETE", "emails/" + Id(id), accessToken, refreshToken, "");
  TraceCall(TraceKind::NameAndResult, "DeleteEmailAccount(" + Id(id) + ")", r);
  return YesNoOutcome(r, 204, &status);
}

// The calls on "sites" that return a Reply use Failure::Bare, whereas the account and address
// calls above use Wrapped. Code that reads the CommonError after a failed call has to expect a
// different form from each group.
Reply<std::vector<models::SocialMediaSite>, error::CommonError> GetSocialMediaSites(const std::string& accessToken,
                                                                                    const std::string& refreshToken,
                                                                                    int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "sites", accessToken, refreshToken, {});
  TraceCall(TraceKind::NameAndResult, "GetSocialMediaSites", r);
  return RecordOutcome<std::vector<models::SocialMediaSite>>(r, 200, Failure::Bare, status);
}

Reply<models::SocialMediaSite, error::CommonError> SubmitSocialMediaSite(const std::string& accessToken,
                                                                         const std::string& refreshToken,
                                                                         const std::string& siteType,
                                                                         const std::string& profileUrl, int& status) {
  // The braces fill request::SocialMediaSite by position, so the arguments must follow its field
  // order. The second argument only names the call in the log when bytes that are not UTF-8 had to
  // be replaced.
  std::string body = RecordBody(request::SocialMediaSite{siteType, profileUrl}, "SubmitSocialMediaSite");
  ApiResult r = ExecuteAuthJsonStringRetry("POST", "sites", accessToken, refreshToken, body);
  TraceCall(TraceKind::NameAndResult, "SubmitSocialMediaSite", r);
  return RecordOutcome<models::SocialMediaSite>(r, 201, Failure::Bare, status);
}

// Gives one site by id, in the same record type that SubmitSocialMediaSite returns.
Reply<models::SocialMediaSite, error::CommonError> GetSocialMediaSite(const std::string& accessToken,
                                                                      const std::string& refreshToken, int64_t id,
                                                                      int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "sites/" + Id(id), accessToken, refreshToken, {});
  TraceCall(TraceKind::NameAndResult, "GetSocialMediaSite", r);
  return RecordOutcome<models::SocialMediaSite>(r, 200, Failure::Bare, status);
}

// The bool in the reply can only be true: TrueOutcome puts in true on 204 and a CommonError in
// every other case. Callers should therefore test which alternative the reply holds and not wait
// for a false.
Reply<bool, error::CommonError> UpdateSocialMediaSite(const std::string& accessToken, const std::string& refreshToken,
                                                      int64_t id, const std::string& siteType,
                                                      const std::string& profileUrl, int& status) {
  // The record is built from both arguments and the stored site is not read first, so a caller
  // changing one field passes the other one as well.
  std::string body = RecordBody(request::SocialMediaSite{siteType, profileUrl}, "UpdateSocialMediaSite");
  ApiResult r = ExecuteAuthJsonStringRetry("PUT", "sites/" + Id(id), accessToken, refreshToken, body);
  TraceCall(TraceKind::Name, "UpdateSocialMediaSite", r);
  // A 204 has no content, so there is nothing to decode on success.
  return TrueOutcome(r, 204, Failure::Bare, status);
}

// As in DeleteEmailAccount, the id is part of the traced name, which shows which site a line is
// about.
YesNo DeleteSocialMediaSite(const std::string& accessToken, const std::string& refreshToken, int64_t id, int& status) {
  ApiResult r = ExecuteAuthJsonStringRetry("DELETE", "sites/" + Id(id), accessToken, refreshToken, "");
  TraceCall(TraceKind::NameAndResult, "DeleteSocialMediaSite(" + Id(id) + ")", r);
  return YesNoOutcome(r, 204, &status);
}

Reply<response::OneTimeToken, error::CommonError> GetAccountDashboardOneTimeToken(const std::string& accessToken,
                                                                                  const std::string& refreshToken,
                                                                                  int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "account/one-time-token", accessToken, refreshToken, {});
  // The reply holds a token that can be used to sign in, so the result line is kept out of the
  // trace.
  TraceCall(TraceKind::Name, "GetAccountDashboardOneTimeToken", r);
  return RecordOutcome<response::OneTimeToken>(r, 200, Failure::Wrapped, status);
}

// Does the work of RecordOutcome by hand because a 200 body is passed on as it is; RecordOutcome
// would run it through json::Decode, and an image is not JSON.
Reply<std::string, error::CommonError> GetAccount2FAQR(const std::string& accessToken, const std::string& refreshToken,
                                                       const std::string& size, int& status) {
  // QueryEscape is applied to the value alone, so the "?" and "=" around it keep their meaning as
  // separators.
  ApiResult r = ExecuteAuthJsonRetry("GET", "account/2fa/qr?size=" + QueryEscape(size), accessToken, refreshToken, {});
  TraceCall(TraceKind::Name, "GetAccount2FAQR", r);
  // Set before the first return, so the caller gets the status on every path.
  status = r.StatusCode;
  if (!r.Error.empty()) return {error::CommonError::Wrapped(r.Error), r.NewAccessToken};
  if (r.StatusCode == 200) return {r.Response, r.NewAccessToken};
  return {json::Decode<error::CommonError>(r.Response), r.NewAccessToken};
}

// One of four routes is taken, tested in this order: r.Error gives a wrapped CommonError, 200 the
// new state, 400 a TwoFAEnableError, and any other status, say 500, a CommonError from the body.
// `enabled` is text and is sent as given, without a check here.
Reply<response::TwoFAEnableResponse, error::TwoFAEnableError, error::CommonError> UpdateAccountOTP(
    const std::string& accessToken, const std::string& refreshToken, const std::string& otp,
    const std::string& enabled, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("PUT", "account/2fa", accessToken, refreshToken,
                                     {{"otp", otp}, {"enabled", enabled}});
  TraceCall(TraceKind::NameAndResult, "UpdateAccountOTP", r);
  status = r.StatusCode;
  if (!r.Error.empty()) return {error::CommonError::Wrapped(r.Error), r.NewAccessToken};
  if (r.StatusCode == 200) return {json::Decode<response::TwoFAEnableResponse>(r.Response), r.NewAccessToken};
  // Must stay ahead of the last return, which would decode the validation errors as a CommonError
  // and lose their own type.
  if (r.StatusCode == 400) return {json::Decode<error::TwoFAEnableError>(r.Response), r.NewAccessToken};
  return {json::Decode<error::CommonError>(r.Response), r.NewAccessToken};
}

}  // namespace ktl_api_sdk::api
