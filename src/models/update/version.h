#pragma once
// Table version: one row (only the first is used) with the version that ran
// last and the newest version learnt from the update feed.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct Version {
  int64_t Id = 0;
  std::string AppVersion;
  std::string LatestVersion;
  std::string LatestVersionType;
  std::string LatestVersionPath;
  int64_t LastChecked = 0;  // Unix seconds
  int64_t Notified = 0;
  bool UpdateAvailable = false;
};

const orm::Model<Version>& ModelOf(orm::Tag<Version>);

ktl::Result<int64_t> AddVersion(Version& m);
// Writes every column of the row with the record's Id; the missing-row error
// (orm::IsNoRows) when there is none.
ktl::Error UpdateVersionById(const Version& m);
ktl::Error UpdateVersionColumnsById(const Version& m, const std::vector<std::string>& columns);
// The generic list query (orm/query.h).
ktl::Result<orm::List<Version>> GetAllVersion(const std::map<std::string, std::string>& query,
                                              const std::vector<std::string>& fields,
                                              const std::vector<std::string>& sortby,
                                              const std::vector<std::string>& order, int64_t offset, int64_t limit);

void to_json(nlohmann::json& j, const Version& m);
void from_json(const nlohmann::json& j, Version& m);

}  // namespace models
