/*
 * Offers the key calls as free functions that block until the exchange ends and answer with a
 * Reply holding either the success value or a CommonError. Each takes the current token pair,
 * since a 401 makes the client refresh it and repeat the request. When Reply::NewAccessToken is
 * set, the caller must use that pair from then on, because the old refresh token may be spent.
 */
#pragma once
// The key records the service keeps for the signed-in user.
#include <map>
#include <string>
#include <vector>

#include "ktl_api_sdk/api/reply.h"
#include "ktl_api_sdk/models/records.h"
#include "ktl_api_sdk/request/records.h"
#include "ktl_api_sdk/response/records.h"

namespace ktl_api_sdk::api {

// GET "keys" with the purpose as a JSON body member (not a query parameter).
Reply<std::vector<models::PgpKey>, error::CommonError> GetPGPKeys(const std::string& accessToken,
                                                                  const std::string& refreshToken,
                                                                  const std::string& purpose, int& status);
// GET "keys/private_key"; 200 gives a single record, not a list.
Reply<models::PgpKey, error::CommonError> GetPrivatePGPKeys(const std::string& accessToken,
                                                            const std::string& refreshToken, int& status);
// GET "keys/private_key/exists"; answers without handing over the key record itself.
Reply<response::PgpKeyExists, error::CommonError> PrivateKeyExists(const std::string& accessToken,
                                                                   const std::string& refreshToken, int& status);
Reply<models::PgpKey, error::CommonError> GetPgpKey(const std::string& accessToken, const std::string& refreshToken,
                                                    int64_t id, int& status);
Reply<bool, error::CommonError> UpdatePgpKey(const std::string& accessToken, const std::string& refreshToken,
                                             int64_t id, const request::UpdatePgpKey& update, int& status);
// PUT to the same path as UpdatePgpKey, with the members to send given by name; success is 204.
Reply<bool, error::CommonError> UpdatePgpKeyNew(const std::string& accessToken, const std::string& refreshToken,
                                                int64_t id, const std::map<std::string, std::string>& fields,
                                                int& status);
// 201 gives the stored record with the service's id.
Reply<models::PgpKey, error::CommonError> UploadNewPgpKey(const std::string& accessToken,
                                                          const std::string& refreshToken,
                                                          const request::UploadPgpKey& upload, int& status);
// Success is 204; a 404 from the service comes back as the error.
Reply<bool, error::CommonError> DeletePgpKey(const std::string& accessToken, const std::string& refreshToken,
                                             int64_t id, int& status);

}  // namespace ktl_api_sdk::api
