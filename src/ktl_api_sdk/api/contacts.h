/*
 * Declares the calls for contacts, their public keys, trust levels and invitations. Each takes the
 * token pair, sets `status` to the HTTP status and returns the pair renewed during the call with
 * its result, on failure as well as success. The caller must keep that pair for its next call. A
 * Reply holds either the record or a CommonError, so test it before reading.
 */
#pragma once
// The user's secure contacts and invitations at the service.
#include <map>
#include <string>
#include <vector>

#include "ktl_api_sdk/api/reply.h"
#include "ktl_api_sdk/models/records.h"
#include "ktl_api_sdk/request/records.h"
#include "ktl_api_sdk/response/records.h"

namespace ktl_api_sdk::api {

// Success is 202: the service has accepted the batch, which need not mean it has finished with it.
Reply<response::ContactSubmit, error::CommonError> SubmitContacts(const std::string& accessToken,
                                                                  const std::string& refreshToken,
                                                                  const request::List<request::Contact>& contacts,
                                                                  int& status);
// Success is 200; `id` is the number of the contact, not an address.
Reply<models::GenericContact, error::CommonError> GetContact(const std::string& accessToken,
                                                             const std::string& refreshToken, int64_t id,
                                                             int& status);
// GET "contacts/<Base64 of the address>/public_key".
Reply<models::PgpKey, error::CommonError> GetPublicKeyByEmail(const std::string& accessToken,
                                                              const std::string& refreshToken,
                                                              const std::string& email, int& status);
// `emails` is one text, the addresses joined with "," and no blank.
Reply<std::map<std::string, models::PgpKey>, error::CommonError> GetPublicKeysByEmails(
    const std::string& accessToken, const std::string& refreshToken, const std::string& emails, int& status);
// Yes on 204, otherwise no with the reason left to `status`.
YesNo DeleteContact(const std::string& accessToken, const std::string& refreshToken, int64_t id, int& status);
// `kind`: "friends", "invited", "not_invited", "requested" or "blocked".
Reply<std::vector<models::GenericContact>, error::CommonError> GetContacts(const std::string& accessToken,
                                                                           const std::string& refreshToken,
                                                                           const std::string& kind, int64_t page,
                                                                           int64_t perPage, int& status);
// Yes on 204. The level is fixed by the function called, not by an argument.
YesNo SetPartialTrustOnContact(const std::string& accessToken, const std::string& refreshToken, int64_t id,
                               int& status);
// Same call as the one above for the full level.
YesNo SetFullTrustOnContact(const std::string& accessToken, const std::string& refreshToken, int64_t id, int& status);
// Takes contact records like SubmitContacts, but sends them as invitations; success is 202.
Reply<response::ContactSubmit, error::CommonError> SendInvites(const std::string& accessToken,
                                                               const std::string& refreshToken,
                                                               const request::List<request::Contact>& invites,
                                                               int& status);
// The three answers to an invitation share one implementation and say yes on 204. `id` is the
// number of the invitation.
YesNo AcceptInvite(const std::string& accessToken, const std::string& refreshToken, int64_t id, int& status);
YesNo DeclineInvite(const std::string& accessToken, const std::string& refreshToken, int64_t id, int& status);
YesNo BlockInvite(const std::string& accessToken, const std::string& refreshToken, int64_t id, int& status);

}  // namespace ktl_api_sdk::api
