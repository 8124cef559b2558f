#pragma once
// Table pgp_key: the OpenPGP keys of the user (public and private rows, mail
// keys and the e-mail-password pair). PgpKeyKtlUserId is the owner's service
// id. Text columns are declared with size 128 but hold their whole value: an
// armored key in Content runs to several kilobytes.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

class ServiceUser;  // models/accounts/service_tokens.h

struct PgpKey {
  int64_t Id = 0;
  int64_t PgpKeyKtlUserId = 0;
  int64_t ServerKeyId = 0;  // the service's id of the key; 0 while not uploaded
  std::string PgpKeyEmail;
  std::string Fingerprint;  // 40 upper-case hex digits; JSON key "fingerpritn"
  std::string Content;      // the armored key block
  std::string KeyId;        // 16 upper-case hex digits
  std::string Algorithm;
  std::string KeyType;      // "public" or "private"
  int64_t TimeToLive = 0;
  int64_t UploadedAt = 0;   // Unix seconds; 0 before the upload
  int64_t ExportedAt = 0;
  int64_t PgpKeyExpiresAt = 0;
  int64_t RevokedAt = 0;    // Unix seconds of the last deactivation; 0 while never
  int64_t IsActive = 0;
  int64_t IsSynced = 0;
  std::string Purpose;      // "email" or "password"
  std::string Uids;         // JSON text: the e-mail addresses of the key's user ids

  static std::string TableName() { return "pgp_key"; }

  // Saves the row's content (its other columns as they are stored, so a
  // concurrent deactivation stays), then pushes the content to the service's
  // record of the key (ServerKeyId) with the service tokens of `as`; a row
  // that could not be saved is not pushed. The outcome shows in the log
  // only; renewed service tokens are stored.
  void ExportContent(ServiceUser& as) const;
};

const orm::Model<PgpKey>& ModelOf(orm::Tag<PgpKey>);

// Inserts the row; its Id is ignored and set to the new id, which is answered.
ktl::Result<int64_t> AddPgpKey(PgpKey& m);
// The missing-row error (orm::IsNoRows) when there is no such row.
ktl::Result<PgpKey> GetPgpKeyById(int64_t id);
// The first row (in id order) with that ServerKeyId; the missing-row error when none.
ktl::Result<PgpKey> GetPgpKeyByServerId(int64_t serverId);
// The generic list query (orm/query.h) with this table's row window: limit -1
// reads at most 1000 rows from the first one (the offset is ignored); a limit
// below -1 reads every row after `offset`; 0 reads at most 1000 and a positive
// limit that many, both after `offset`.
ktl::Result<orm::List<PgpKey>> GetAllPgpKey(const std::map<std::string, std::string>& query,
                                            const std::vector<std::string>& fields,
                                            const std::vector<std::string>& sortby,
                                            const std::vector<std::string>& order, int64_t offset, int64_t limit);
// Writes every column of the row with the record's Id; the missing-row error
// when there is none.
ktl::Error UpdatePgpKeyById(const PgpKey& m);
// Writes only the named columns (field or column names).
ktl::Error UpdatePgpKeyColumnsById(const PgpKey& m, const std::vector<std::string>& columns);
// Like UpdatePgpKeyColumnsById, for a change worked out from the key content
// `readContent`: when the stored content is no longer that (the key was
// re-locked or given other user ids since), nothing is written and the error
// is of kind Conflict, so the older key is never written back over the newer.
ktl::Error UpdatePgpKeyColumnsIfContent(const PgpKey& m, const std::vector<std::string>& columns,
                                        const std::string& readContent);

void to_json(nlohmann::json& j, const PgpKey& m);
void from_json(const nlohmann::json& j, PgpKey& m);

}  // namespace models
