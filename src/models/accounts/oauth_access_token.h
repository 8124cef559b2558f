#pragma once
// Table oauth_access_tokens: the local token pair handed to the interface,
// paired with the service's access and refresh tokens. The bearer check and
// the storing of renewed service tokens live in oauth_access_token_auth.h.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct OauthAccessToken {
  int64_t Id = 0;
  int64_t ResourceOwnerId = 0;         // the service's id of the signed-in user
  std::string ServerToken;             // the service's access token
  std::string ClientToken;             // the local access token (bearer token of the REST API)
  std::string ClientRefreshToken;      // the local refresh token
  std::string ServerRefreshToken;      // the service's refresh token
  int64_t ExpiresIn = 0;               // lifetime of the access token, seconds
  int64_t CreatedAt = 0;               // creation time of the access token, Unix seconds

  static std::string TableName() { return "oauth_access_tokens"; }
  static std::vector<std::vector<std::string>> TableUnique() { return {{"ServerToken", "ClientToken"}}; }
};

const orm::Model<OauthAccessToken>& ModelOf(orm::Tag<OauthAccessToken>);

// Inserts the record; sets its Id to the new row id and answers it.
ktl::Result<int64_t> AddOauthAccessToken(OauthAccessToken& m);
// The generic list query (orm/query.h).
ktl::Result<orm::List<OauthAccessToken>> GetAllOauthAccessToken(const std::map<std::string, std::string>& query,
                                                                 const std::vector<std::string>& fields,
                                                                 const std::vector<std::string>& sortby,
                                                                 const std::vector<std::string>& order,
                                                                 int64_t offset, int64_t limit);
// Writes every column of the row with the record's Id; the missing-row error
// (orm::IsNoRows) when there is none.
ktl::Error UpdateOauthAccessTokenById(const OauthAccessToken& m);
// Writes only the named columns (field or column names), so a concurrent
// change of the other columns is kept (renewed service tokens, for example).
ktl::Error UpdateOauthAccessTokenColumnsById(const OauthAccessToken& m, const std::vector<std::string>& columns);
// Deletes the row and prints the count line; the missing-row error when there is none.
ktl::Error DeleteOauthAccessToken(int64_t id);
// The row whose ClientRefreshToken equals `token` exactly.
ktl::Result<OauthAccessToken> GetOauthAccessTokenByRefreshToken(const std::string& token);
// A row whose ResourceOwnerId equals `ktlUserId` (the first in id order).
ktl::Result<OauthAccessToken> GetOauthAccessTokenByKtlUserId(int64_t ktlUserId);

void to_json(nlohmann::json& j, const OauthAccessToken& m);
void from_json(const nlohmann::json& j, OauthAccessToken& m);

}  // namespace models
