/*
 * Posts encrypted messages and replies, lists and reads those the service holds, and asks for
 * notifications. A message can go out as a record encoded in memory or as a BodySource read while
 * sending; both ways use the same path, success status and outcome step. The sends report error
 * text in the wrapped form, the reads in the bare form. A renewed token pair is returned with
 * every result.
 */
#include "ktl_api_sdk/api/encrypted_emails.h"

#include "ktl_api_sdk/api/endpoint_support.h"
#include "ktl_api_sdk/client.h"

namespace ktl_api_sdk::api {
using namespace detail;

// Encodes the whole JSON body in memory before sending. For large attachments
// SendEncryptedEmailStreamed avoids that second copy.
Reply<response::EncryptedEmailSend, error::CommonError> SendEncryptedEmail(const std::string& accessToken,
                                                                           const std::string& refreshToken,
                                                                           const request::EncryptedEmail& email,
                                                                           int& status) {
  std::string body = RecordBody(email, "SendEncryptedEmail");
  ApiResult r = ExecuteAuthJsonStringRetry("POST", "encrypted_emails", accessToken, refreshToken, body);
  TraceCall(TraceKind::Name, "SendEncryptedEmail", r);
  return RecordOutcome<response::EncryptedEmailSend>(r, 202, Failure::Wrapped, status);
}

Reply<response::EncryptedEmailSend, error::CommonError> SendEncryptedEmailReply(
    const std::string& accessToken, const std::string& refreshToken, const request::EncryptedEmailReply& reply,
    int& status) {
  std::string body = RecordBody(reply, "SendEncryptedEmailReply");
  ApiResult r = ExecuteAuthJsonStringRetry("POST", "encrypted_replies", accessToken, refreshToken, body);
  TraceCall(TraceKind::Name, "SendEncryptedEmailReply", r);
  // Replies succeed with 201 while new messages succeed with 202. With the two swapped, a message
  // that was sent would be reported as a CommonError.
  return RecordOutcome<response::EncryptedEmailSend>(r, 201, Failure::Wrapped, status);
}

// The body does not pass through RecordBody, so its replacement of bytes that are not UTF-8 does
// not happen here; the source has to deliver finished JSON text.
Reply<response::EncryptedEmailSend, error::CommonError> SendEncryptedEmailStreamed(
    const std::string& accessToken, const std::string& refreshToken, const BodySource& body, int& status) {
  ApiResult r = ExecuteAuthJsonSourceRetry("POST", "encrypted_emails", accessToken, refreshToken, body);
  // Traced under the same name as the call that takes a record, so the trace does not show which
  // way was used.
  TraceCall(TraceKind::Name, "SendEncryptedEmail", r);
  return RecordOutcome<response::EncryptedEmailSend>(r, 202, Failure::Wrapped, status);
}

// Streamed form of SendEncryptedEmailReply; it must keep the same path and the same 201.
Reply<response::EncryptedEmailSend, error::CommonError> SendEncryptedEmailReplyStreamed(
    const std::string& accessToken, const std::string& refreshToken, const BodySource& body, int& status) {
  ApiResult r = ExecuteAuthJsonSourceRetry("POST", "encrypted_replies", accessToken, refreshToken, body);
  TraceCall(TraceKind::Name, "SendEncryptedEmailReply", r);
  return RecordOutcome<response::EncryptedEmailSend>(r, 201, Failure::Wrapped, status);
}

// Gives list items, not full messages; GetEncryptedEmail fetches the details of one by its serial
// number.
Reply<std::vector<response::EncryptedEmailListItem>, error::CommonError> GetEncryptedEmails(
    const std::string& accessToken, const std::string& refreshToken, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "encrypted_emails", accessToken, refreshToken, {});
  TraceCall(TraceKind::Name, "GetEncryptedEmails", r);
  return RecordOutcome<std::vector<response::EncryptedEmailListItem>>(r, 200, Failure::Bare, status);
}

Reply<response::EncryptedEmailDetails, error::CommonError> GetEncryptedEmail(const std::string& accessToken,
                                                                             const std::string& refreshToken,
                                                                             const std::string& serialNum,
                                                                             int& status) {
  // The serial number is text, not a number, so it is escaped before it becomes a path segment.
  ApiResult r =
      ExecuteAuthJsonRetry("GET", "encrypted_emails/" + PathEscape(serialNum), accessToken, refreshToken, {});
  TraceCall(TraceKind::Name, "GetEncryptedEmail", r);
  return RecordOutcome<response::EncryptedEmailDetails>(r, 200, Failure::Bare, status);
}

YesNo UpdateEncryptedEmail(const std::string& accessToken, const std::string& refreshToken,
                           const std::string& serialNum, const std::string& email) {
  // The address travels in the query string and the PUT has no fields. Each value is escaped for
  // its own place, one for the path and one for the query.
  ApiResult r = ExecuteAuthJsonRetry("PUT", "encrypted_emails/" + PathEscape(serialNum) + "?email=" + QueryEscape(email),
                                     accessToken, refreshToken, {});
  TraceCall(TraceKind::NameAndResult, "UpdateEncryptedEmail", r);
  // With nullptr YesNoOutcome skips the status, so the caller learns yes or no and nothing about
  // why.
  return YesNoOutcome(r, 204, nullptr);
}

// Has three outcomes where RecordOutcome knows two, so the tests are written out here, in the same
// order: error text, success, then the other statuses.
Reply<response::NotificationResponse, NotModified, error::CommonError> GetNotifications(
    const std::string& accessToken, const std::string& refreshToken, const std::string& lastSyncTime,
    const std::string& deviceId, int& status) {
  ApiResult r = ExecuteAuthJsonRetry(
      "GET", "notifications/" + PathEscape(deviceId) + "?last_sync_time=" + QueryEscape(lastSyncTime), accessToken,
      refreshToken, {});
  TraceCall(TraceKind::Name, "GetNotifications", r);
  status = r.StatusCode;
  // Comes before the status tests, so a failed call is never taken for "nothing new".
  if (!r.Error.empty()) return {error::CommonError::Bare(r.Error), r.NewAccessToken};
  if (r.StatusCode == 200) return {json::Decode<response::NotificationResponse>(r.Response), r.NewAccessToken};
  // A 304 has no body in HTTP. Without this line it would reach the last return, and "nothing new"
  // would be reported as an error.
  if (r.StatusCode == 304) return {NotModified{}, r.NewAccessToken};
  return {json::Decode<error::CommonError>(r.Response), r.NewAccessToken};
}

}  // namespace ktl_api_sdk::api
