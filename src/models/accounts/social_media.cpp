/*
 * Keeps a person's stored profile links in step with a list handed over by the service.
 * SyncSocialMedias first deletes the stored rows whose ServerId is missing from the list, then
 * passes each listed link to InsertOrUpdateSocialMedia, which updates or inserts within a
 * transaction. The row functions and the JSON converters hand over to the orm templates, which
 * work from the column table built in ModelOf. Failures inside a sync are logged, and the
 * remaining links are still handled.
 */
#include "models/accounts/social_media.h"

#include <set>

#include "base/logs.h"
#include "orm/db.h"
#include "orm/json.h"

namespace models {

const orm::Model<SocialMedia>& ModelOf(orm::Tag<SocialMedia>) {
  using M = SocialMedia;
  // Built on the first call and shared afterwards; C++ makes the initialisation of a local static
  // safe when several threads arrive together.
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("ServerId", &M::ServerId)
        .Col("KtlUserId", &M::KtlUserId)
        .Col("ProfileUrl", &M::ProfileUrl, {orm::Size(128)})
        .Col("SiteType", &M::SiteType, {orm::Size(128)});
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddSocialMedia(SocialMedia& m) { return orm::Insert(m); }
ktl::Error UpdateSocialMediaById(const SocialMedia& m) { return orm::UpdateById(m); }
ktl::Error DeleteSocialMedia(int64_t id) { return orm::DeleteAndReport<SocialMedia>(id); }
ktl::Result<orm::List<SocialMedia>> GetAllSocialMedia(const std::map<std::string, std::string>& query,
                                                      const std::vector<std::string>& fields,
                                                      const std::vector<std::string>& sortby,
                                                      const std::vector<std::string>& order, int64_t offset,
                                                      int64_t limit) {
  return orm::GetAll<SocialMedia>(query, fields, sortby, order, offset, limit);
}
ktl::Result<SocialMedia> GetSocialMediaByServerId(int64_t serverId) {
  return orm::GetOneBy<SocialMedia>("server_id", orm::Value(serverId));
}

void InsertOrUpdateSocialMedia(const SocialMedia& record) {
  // Read and write in one transaction: two syncs of the same link cannot
  // both insert it.
  auto err = orm::Transaction([&]() -> ktl::Error {
    auto stored = GetSocialMediaByServerId(record.ServerId);
    if (stored.ok()) {
      // Starts from the stored row because it carries the local Id that the update needs; the
      // incoming record built by a sync has Id 0.
      SocialMedia row = stored.value;
      row.ProfileUrl = record.ProfileUrl;
      row.SiteType = record.SiteType;
      return orm::UpdateColumnsById(row, {"ProfileUrl", "SiteType"});
    }
    // A missing row leads on to the insert. Other read errors must end here, otherwise a failed
    // lookup could add a second row for the same ServerId.
    if (!orm::IsNoRows(stored.err)) return stored.err;
    SocialMedia fresh = record;
    return AddSocialMedia(fresh).err;
  });
  if (err) base::logs::Error("InsertOrUpdateSocialMedia failed", record.ServerId, err.message());
}

// With stored ServerIds 5 and 7 and a list of 7 and 9, row 5 is deleted, 7 updated and 9 inserted.
// An empty list deletes all the person's rows that were read, so a caller must not pass one to
// mean that fetching the list failed.
void SyncSocialMedias(int64_t ktlUserId, const std::vector<ktl_api_sdk::models::SocialMediaSite>& sites) {
  std::set<int64_t> listed;
  for (const auto& s : sites) listed.insert(s.Id);
  for (const auto& row : GetAllSocialMediaByKtlId(ktlUserId)) {
    // Left behind, the row goes with the next sync.
    if (listed.count(row.ServerId) == 0) {
      if (auto err = DeleteSocialMedia(row.Id))
        base::logs::Error("SyncSocialMedias: social media", row.Id, "not deleted:", err.message());
    }
  }
  for (const auto& s : sites) {
    SocialMedia record;
    record.ServerId = s.Id;
    record.KtlUserId = ktlUserId;
    record.ProfileUrl = s.ProfileUrl;
    record.SiteType = s.SiteType;
    InsertOrUpdateSocialMedia(record);
  }
}

// A failed query looks the same as a person without links. In SyncSocialMedias that skips the
// deletions, while the upserts still run.
std::vector<SocialMedia> GetAllSocialMediaByKtlId(int64_t ktlUserId) {
  auto rows = GetAllSocialMedia({{"KtlUserId", std::to_string(ktlUserId)}}, {}, {}, {}, 0, -1);
  if (!rows.ok()) return {};
  return rows.value.rows;
}

void to_json(nlohmann::json& j, const SocialMedia& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, SocialMedia& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models
