/*
 * Maps PgpKey records to table pgp_key and to JSON, and provides the row reads and writes that the
 * key operations build on. Both conversions rest on the one column model built by ModelOf. Writes
 * come in three strengths: the whole row, named columns only, and named columns on condition that
 * the stored content is still what the caller read. ExportContent builds on the second: it saves
 * locally first, then pushes to the service.
 */
#include "models/keys/pgp_key.h"

#include "base/logs.h"
#include "ktl_api_sdk/api/keys.h"
#include "lib/log_api_response.h"
#include "models/store/list_window.h"
#include "models/accounts/service_tokens.h"
#include "orm/json.h"

namespace models {

const orm::Model<PgpKey>& ModelOf(orm::Tag<PgpKey>) {
  using M = PgpKey;
  // Built by the lambda on the first call only; C++ makes that initialisation thread-safe, and the
  // returned reference stays valid afterwards.
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    // The names given here are what callers query by, such as "PgpKeyKtlUserId" and "IsActive", so
    // renaming one means changing those queries too.
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("PgpKeyKtlUserId", &M::PgpKeyKtlUserId)
        .Col("ServerKeyId", &M::ServerKeyId)
        .Col("PgpKeyEmail", &M::PgpKeyEmail, {orm::Size(128)})
        .Col("Fingerprint", &M::Fingerprint, {orm::Size(128), orm::JsonKey("fingerpritn")})
        .Col("Content", &M::Content, {orm::Size(128)})
        .Col("KeyId", &M::KeyId, {orm::Size(128)})
        .Col("Algorithm", &M::Algorithm, {orm::Size(128)})
        .Col("KeyType", &M::KeyType, {orm::Size(128)})
        .Col("TimeToLive", &M::TimeToLive)
        .Col("UploadedAt", &M::UploadedAt)
        .Col("ExportedAt", &M::ExportedAt)
        .Col("PgpKeyExpiresAt", &M::PgpKeyExpiresAt)
        .Col("RevokedAt", &M::RevokedAt)
        .Col("IsActive", &M::IsActive)
        .Col("IsSynced", &M::IsSynced)
        .Col("Purpose", &M::Purpose, {orm::Size(128)})
        .Col("Uids", &M::Uids, {orm::Size(128)});
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddPgpKey(PgpKey& m) { return orm::Insert(m); }
ktl::Result<PgpKey> GetPgpKeyById(int64_t id) { return orm::GetById<PgpKey>(id); }
ktl::Result<PgpKey> GetPgpKeyByServerId(int64_t serverId) {
  return orm::GetOneBy<PgpKey>("server_key_id", orm::Value(serverId));
}

ktl::Result<orm::List<PgpKey>> GetAllPgpKey(const std::map<std::string, std::string>& query,
                                            const std::vector<std::string>& fields,
                                            const std::vector<std::string>& sortby,
                                            const std::vector<std::string>& order, int64_t offset, int64_t limit) {
  // Changes the two by-value parameters in place, so it has to come before the query; offset 20
  // with limit -1 reads from the first row.
  MinusOneMeansDefaultPage(offset, limit);
  return orm::GetAll<PgpKey>(query, fields, sortby, order, offset, limit);
}

ktl::Error UpdatePgpKeyById(const PgpKey& m) { return orm::UpdateById(m); }
ktl::Error UpdatePgpKeyColumnsById(const PgpKey& m, const std::vector<std::string>& columns) {
  if (columns.empty()) return ktl::Error("no column to update");
  return orm::UpdateColumnsById(m, columns);
}
ktl::Error UpdatePgpKeyColumnsIfContent(const PgpKey& m, const std::vector<std::string>& columns,
                                        const std::string& readContent) {
  if (columns.empty()) return ktl::Error("no column to update");
  // The read, the comparison and the write share one transaction, so that no other writer's change
  // slips in between them.
  return orm::Transaction([&]() -> ktl::Error {
    auto stored = GetPgpKeyById(m.Id);
    if (!stored.ok()) return stored.err;
    // If the caller read A and the key has since been re-locked as B, the comparison fails and B
    // stays stored.
    if (stored.value.Content != readContent)
      return ktl::Error(ktl::ErrorKind::Conflict, "the key was changed meanwhile; try again");
    return orm::UpdateColumnsById(m, columns);
  });
}

void PgpKey::ExportContent(ServiceUser& as) const {
  // Only the content is written: a copy read before a concurrent key change
  // must not make a deactivated row active again.
  // The service must not hold a key this device could not keep: a row that
  // was not saved is not pushed.
  if (auto err = UpdatePgpKeyColumnsById(*this, {"Content"})) {
    base::logs::Error("PgpKey.ExportContent: key", Id, "not saved, so not sent:", err.message());
    return;
  }
  const auto tokens = as.Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::UpdatePgpKeyNew(tokens.Access, tokens.Refresh, ServerKeyId, {{"content", Content}}, status);
  const std::string path = "/keys/" + std::to_string(ServerKeyId);
  // A renewed pair is kept whatever the answer: the old refresh token is spent.
  as.StoreRenewed(reply.NewAccessToken);
  // Only 204 counts as success. The status starts at 0, so a call that sets none is logged as an
  // error.
  if (status == 204) {
    lib::LogApiResponse("success", "PUT", path, reply, status);
  } else {
    lib::LogApiResponse("error", "PUT", path, reply, status);
  }
}

void to_json(nlohmann::json& j, const PgpKey& m) { j = orm::ToJson(m); }
// This hook of nlohmann::json returns nothing, so a failed conversion reaches the caller as an
// exception.
void from_json(const nlohmann::json& j, PgpKey& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models
