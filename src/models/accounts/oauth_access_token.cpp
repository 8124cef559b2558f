/*
 * Maps the token record to its table and gives the row operations, nearly all handed straight to
 * the generic orm calls. Values pass through unchanged: StoreOauthAccessToken digests the local
 * tokens and seals the service tokens before it inserts, and OpenStoredOauthAccessToken opens the
 * service tokens after a read. A row fetched here therefore still carries its service tokens in
 * their stored form. Deletion also touches the in-memory map of renewed pairs, which is keyed by
 * row Id.
 */
#include "models/accounts/oauth_access_token.h"

#include "models/accounts/oauth_access_token_auth.h"
#include "orm/json.h"

namespace models {

const orm::Model<OauthAccessToken>& ModelOf(orm::Tag<OauthAccessToken>) {
  using M = OauthAccessToken;
  // Built once, on the first call; later calls share the same object, and C++ makes concurrent
  // first calls wait for it.
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("ResourceOwnerId", &M::ResourceOwnerId)
        .Col("ServerToken", &M::ServerToken, {orm::Size(64), orm::Unique()})
        // Every bearer check that misses the in-memory record looks it up.
        .Col("ClientToken", &M::ClientToken, {orm::Size(128), orm::Indexed()})
        .Col("ClientRefreshToken", &M::ClientRefreshToken, {orm::Size(128)})
        .Col("ServerRefreshToken", &M::ServerRefreshToken, {orm::Size(128)})
        .Col("ExpiresIn", &M::ExpiresIn)
        .Col("CreatedAt", &M::CreatedAt);
    for (const auto& u : M::TableUnique()) m.Unique(u);
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddOauthAccessToken(OauthAccessToken& m) { return orm::Insert(m); }

ktl::Result<orm::List<OauthAccessToken>> GetAllOauthAccessToken(const std::map<std::string, std::string>& query,
                                                                 const std::vector<std::string>& fields,
                                                                 const std::vector<std::string>& sortby,
                                                                 const std::vector<std::string>& order,
                                                                 int64_t offset, int64_t limit) {
  return orm::GetAll<OauthAccessToken>(query, fields, sortby, order, offset, limit);
}

ktl::Error UpdateOauthAccessTokenById(const OauthAccessToken& m) { return orm::UpdateById(m); }

// A renewal passes a record with just the Id and the two service tokens filled in, so the other
// fields are blank and must not be named in the list.
ktl::Error UpdateOauthAccessTokenColumnsById(const OauthAccessToken& m, const std::vector<std::string>& columns) {
  if (columns.empty()) return ktl::Error("no column to update");
  return orm::UpdateColumnsById(m, columns);
}

ktl::Error DeleteOauthAccessToken(int64_t id) {
  // A later row may take the Id again; it starts with its own pair.
  ForgetRenewedServiceTokens(id);
  return orm::DeleteAndReport<OauthAccessToken>(id);
}

// The column holds digests, so the argument must be the TokenDigest of the refresh token; the
// clear token would match no row. FindOauthAccessTokenByClientRefreshToken does that hashing.
ktl::Result<OauthAccessToken> GetOauthAccessTokenByRefreshToken(const std::string& token) {
  return orm::GetOneBy<OauthAccessToken>("client_refresh_token", orm::Value(token));
}

ktl::Result<OauthAccessToken> GetOauthAccessTokenByKtlUserId(int64_t ktlUserId) {
  return orm::GetOneBy<OauthAccessToken>("resource_owner_id", orm::Value(ktlUserId));
}

void to_json(nlohmann::json& j, const OauthAccessToken& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, OauthAccessToken& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models
