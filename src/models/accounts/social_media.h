#pragma once
// Table social_media: the local mirror of the links to people's public social
// profiles (the service's "verification links"), for the signed-in user and
// every contact. ServerId (the service's id of the link) is the upsert key.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ktl_api_sdk/models/records.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct SocialMedia {
  int64_t Id = 0;
  int64_t ServerId = 0;   // the service's id of the link
  int64_t KtlUserId = 0;  // the service id of the person the link belongs to
  std::string ProfileUrl;
  std::string SiteType;  // "linkedin", "twitter"

  static std::string TableName() { return "social_media"; }
};

const orm::Model<SocialMedia>& ModelOf(orm::Tag<SocialMedia>);

ktl::Result<int64_t> AddSocialMedia(SocialMedia& m);
// Writes every column of the row with the record's Id; the missing-row error
// (orm::IsNoRows) when there is none.
ktl::Error UpdateSocialMediaById(const SocialMedia& m);
// Deletes the row and prints the count line; the missing-row error when there is none.
ktl::Error DeleteSocialMedia(int64_t id);
// The generic list query (orm/query.h).
ktl::Result<orm::List<SocialMedia>> GetAllSocialMedia(const std::map<std::string, std::string>& query,
                                                      const std::vector<std::string>& fields,
                                                      const std::vector<std::string>& sortby,
                                                      const std::vector<std::string>& order, int64_t offset,
                                                      int64_t limit);
// The row whose ServerId is `serverId`; the missing-row error when there is none.
ktl::Result<SocialMedia> GetSocialMediaByServerId(int64_t serverId);

// Updates the row with the record's ServerId (its ProfileUrl and SiteType;
// the stored owner stays) or inserts the record. Errors are logged, not
// returned.
void InsertOrUpdateSocialMedia(const SocialMedia& record);
// Mirrors the service's list of a person's links: rows of the person the
// list no longer names are deleted, the listed ones upserted in list order.
void SyncSocialMedias(int64_t ktlUserId, const std::vector<ktl_api_sdk::models::SocialMediaSite>& sites);
// The person's rows (empty when none or on error).
std::vector<SocialMedia> GetAllSocialMediaByKtlId(int64_t ktlUserId);

void to_json(nlohmann::json& j, const SocialMedia& m);
void from_json(const nlohmann::json& j, SocialMedia& m);

}  // namespace models
