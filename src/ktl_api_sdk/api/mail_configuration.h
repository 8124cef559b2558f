/*
 * Gives callers blocking lookups in the provider catalogue and the calls that list, add, read,
 * change and delete mail-server records. They all take the token pair and may renew it on the way,
 * so the caller has to check NewAccessToken after failures as well as successes. Most answer with
 * a Reply that holds a value or a CommonError; deletion answers with the plainer YesNo.
 */
#pragma once
// The service's catalogue of mail-provider configurations, and the mail-server
// records it keeps for the user's addresses.
#include <string>
#include <vector>

#include "ktl_api_sdk/api/reply.h"
#include "ktl_api_sdk/request/records.h"
#include "ktl_api_sdk/response/records.h"

namespace ktl_api_sdk::api {

// GET "email_configuration/popular"; success is 200, unlike the lookup by domain below.
Reply<std::vector<response::EmailProvider>, error::CommonError> GetPopularEmailProviders(
    const std::string& accessToken, const std::string& refreshToken, int& status);
// GET "email_configuration_with_provider/<Base64 of the domain>"; success is 201.
Reply<response::EmailProvider, error::CommonError> GetEmailConfiguration(const std::string& accessToken,
                                                                         const std::string& refreshToken,
                                                                         const std::string& domain, int& status);
Reply<std::vector<response::EmailServer>, error::CommonError> GetEmailServers(const std::string& accessToken,
                                                                              const std::string& refreshToken,
                                                                              int& status);
// POST "email_servers"; 201 gives the stored record.
Reply<response::EmailServer, error::CommonError> AddEmailServer(const std::string& accessToken,
                                                                const std::string& refreshToken,
                                                                const request::EmailServer& server, int& status);
Reply<response::EmailServer, error::CommonError> GetEmailServer(const std::string& accessToken,
                                                                const std::string& refreshToken, int64_t id,
                                                                int& status);
// PUT "email_servers/<id>"; success is 204 and yields true, not the changed record.
Reply<bool, error::CommonError> UpdateEmailServer(const std::string& accessToken, const std::string& refreshToken,
                                                  int64_t id, const request::EmailServer& server, int& status);
// Ok is false for a refusal and for a missing reply alike.
YesNo DeleteEmailServer(const std::string& accessToken, const std::string& refreshToken, int64_t id, int& status);

}  // namespace ktl_api_sdk::api
