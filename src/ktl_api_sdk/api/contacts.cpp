/*
 * Sends the contact, key, trust and invitation calls and maps their answers to typed replies.
 * Paths are put together from ids and escaped text, the Retry executor sends them with the token
 * pair, and RecordOutcome or YesNoOutcome reads the result and passes on a renewed pair. Error
 * text comes back in the bare form throughout. Submitting contacts and the invitation calls write
 * to the trace; the other contact calls do not.
 */
#include "ktl_api_sdk/api/contacts.h"

#include "ktl_api_sdk/api/endpoint_support.h"
#include "ktl_api_sdk/client.h"

namespace ktl_api_sdk::api {
using namespace detail;

// Success is 202, the HTTP status for work accepted but perhaps not finished, so a ContactSubmit
// does not prove that the contacts are already in place.
Reply<response::ContactSubmit, error::CommonError> SubmitContacts(const std::string& accessToken,
                                                                  const std::string& refreshToken,
                                                                  const request::List<request::Contact>& contacts,
                                                                  int& status) {
  // One badly encoded name does not hold back the batch: RecordBody replaces the bad bytes and
  // logs that once under this name.
  std::string body = RecordBody(request::Contacts{contacts}, "SubmitContacts");
  ApiResult r = ExecuteAuthJsonStringRetry("POST", "contacts", accessToken, refreshToken, body);
  TraceCall(TraceKind::Name, "SubmitContacts", r);
  return RecordOutcome<response::ContactSubmit>(r, 202, Failure::Bare, status);
}

// A contact the service refuses to give, for example with 404, arrives as a CommonError decoded
// from the body, with status set to 404.
Reply<models::GenericContact, error::CommonError> GetContact(const std::string& accessToken,
                                                             const std::string& refreshToken, int64_t id,
                                                             int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "contacts/" + Id(id), accessToken, refreshToken, {});
  return RecordOutcome<models::GenericContact>(r, 200, Failure::Bare, status);
}

// Looks the key up by address, where GetContact goes by numeric id. An answer other than 200 is a
// CommonError, so a missing key is not an empty PgpKey.
Reply<models::PgpKey, error::CommonError> GetPublicKeyByEmail(const std::string& accessToken,
                                                              const std::string& refreshToken,
                                                              const std::string& email, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "contacts/" + Base64Encode(email) + "/public_key", accessToken,
                                     refreshToken, {});
  return RecordOutcome<models::PgpKey>(r, 200, Failure::Bare, status);
}

Reply<std::map<std::string, models::PgpKey>, error::CommonError> GetPublicKeysByEmails(
    const std::string& accessToken, const std::string& refreshToken, const std::string& emails, int& status) {
  // The joined list is escaped as a single value, so it stays one "emails" parameter however many
  // addresses it holds.
  ApiResult r = ExecuteAuthJsonRetry("GET", "contacts/public_keys?emails=" + QueryEscape(emails), accessToken,
                                     refreshToken, {});
  // The result is a map sorted by its text keys, so the order in which the addresses were asked
  // for is not kept.
  return RecordOutcome<std::map<std::string, models::PgpKey>>(r, 200, Failure::Bare, status);
}

YesNo DeleteContact(const std::string& accessToken, const std::string& refreshToken, int64_t id, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("DELETE", "contacts/" + Id(id), accessToken, refreshToken, {});
  return YesNoOutcome(r, 204, &status);
}

// Fetches a single page per call; a caller that wants the whole list has to go through the pages
// itself. Neither number is checked here.
Reply<std::vector<models::GenericContact>, error::CommonError> GetContacts(const std::string& accessToken,
                                                                           const std::string& refreshToken,
                                                                           const std::string& kind, int64_t page,
                                                                           int64_t perPage, int& status) {
  // Kind "friends", page 2 and perPage 50 give "contacts/friends?page=2&per_page=50". Id() serves
  // here simply as the number formatter.
  ApiResult r = ExecuteAuthJsonRetry(
      "GET", "contacts/" + PathEscape(kind) + "?page=" + Id(page) + "&per_page=" + Id(perPage), accessToken,
      refreshToken, {});
  return RecordOutcome<std::vector<models::GenericContact>>(r, 200, Failure::Bare, status);
}

// The trust level is in the path and the PUT has no fields, so this and SetFullTrustOnContact
// differ only in their last path segment.
YesNo SetPartialTrustOnContact(const std::string& accessToken, const std::string& refreshToken, int64_t id,
                               int& status) {
  ApiResult r = ExecuteAuthJsonRetry("PUT", "contacts/" + Id(id) + "/trust_partial", accessToken, refreshToken, {});
  return YesNoOutcome(r, 204, &status);
}

YesNo SetFullTrustOnContact(const std::string& accessToken, const std::string& refreshToken, int64_t id, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("PUT", "contacts/" + Id(id) + "/trust_full", accessToken, refreshToken, {});
  return YesNoOutcome(r, 204, &status);
}

// Takes the same Contact records as SubmitContacts but wraps them in request::Invites and posts to
// "invites". It too succeeds with 202.
Reply<response::ContactSubmit, error::CommonError> SendInvites(const std::string& accessToken,
                                                               const std::string& refreshToken,
                                                               const request::List<request::Contact>& invites,
                                                               int& status) {
  std::string body = RecordBody(request::Invites{invites}, "SendInvites");
  ApiResult r = ExecuteAuthJsonStringRetry("POST", "invites", accessToken, refreshToken, body);
  TraceCall(TraceKind::NameAndResult, "SendInvites", r);
  return RecordOutcome<response::ContactSubmit>(r, 202, Failure::Bare, status);
}

namespace {
// Shared body of the three invitation answers. `action` becomes the last path segment without
// escaping, so it must remain a fixed word from the callers below; `name` is used for the trace
// alone.
YesNo AnswerInvite(const std::string& accessToken, const std::string& refreshToken, int64_t id,
                   const std::string& action, const std::string& name, int& status) {
  // For id 12 and "accept" this is a PUT to "invites/12/accept".
  ApiResult r = ExecuteAuthJsonRetry("PUT", "invites/" + Id(id) + "/" + action, accessToken, refreshToken, {});
  TraceCall(TraceKind::NameAndResult, name, r);
  return YesNoOutcome(r, 204, &status);
}
}  // namespace

// This and the next two pass a path word and then a trace name; both are strings, so their order
// matters and the compiler will not catch a swap.
YesNo AcceptInvite(const std::string& accessToken, const std::string& refreshToken, int64_t id, int& status) {
  return AnswerInvite(accessToken, refreshToken, id, "accept", "AcceptInvite", status);
}
YesNo DeclineInvite(const std::string& accessToken, const std::string& refreshToken, int64_t id, int& status) {
  return AnswerInvite(accessToken, refreshToken, id, "decline", "DeclineInvite", status);
}
YesNo BlockInvite(const std::string& accessToken, const std::string& refreshToken, int64_t id, int& status) {
  return AnswerInvite(accessToken, refreshToken, id, "block", "BlockInvite", status);
}

}  // namespace ktl_api_sdk::api
