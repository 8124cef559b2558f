/*
 * Maps the Version record to its table and gives the generic orm operations names of their own.
 * The column list in ModelOf is what those operations and the JSON conversions work from.
 */
#include "models/update/version.h"

#include "orm/json.h"

namespace models {

const orm::Model<Version>& ModelOf(orm::Tag<Version>) {
  using M = Version;
  // Built once, on first use, and kept for the life of the program, so the returned reference
  // stays valid. Rows are read into records by position, in the order declared here.
  static const orm::Model<M> model = [] {
    orm::Model<M> m("version");
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("AppVersion", &M::AppVersion, {orm::Size(128)})
        .Col("LatestVersion", &M::LatestVersion, {orm::Size(128)})
        .Col("LatestVersionType", &M::LatestVersionType, {orm::Size(128)})
        .Col("LatestVersionPath", &M::LatestVersionPath, {orm::Size(128)})
        .Col("LastChecked", &M::LastChecked)
        .Col("Notified", &M::Notified)
        .Col("UpdateAvailable", &M::UpdateAvailable);
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddVersion(Version& m) { return orm::Insert(m); }
ktl::Error UpdateVersionById(const Version& m) { return orm::UpdateById(m); }
ktl::Error UpdateVersionColumnsById(const Version& m, const std::vector<std::string>& columns) {
  // orm::UpdateColumnsById takes an empty list to mean every column but the key, so it is refused
  // here before it can overwrite the whole row.
  if (columns.empty()) return ktl::Error("no column to update");
  return orm::UpdateColumnsById(m, columns);
}
ktl::Result<orm::List<Version>> GetAllVersion(const std::map<std::string, std::string>& query,
                                              const std::vector<std::string>& fields,
                                              const std::vector<std::string>& sortby,
                                              const std::vector<std::string>& order, int64_t offset, int64_t limit) {
  return orm::GetAll<Version>(query, fields, sortby, order, offset, limit);
}

void to_json(nlohmann::json& j, const Version& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, Version& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models
