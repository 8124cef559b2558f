#pragma once
// Table general_settings: one machine-wide row with the user's answer to the
// address-book permission question (readers take the first row).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct GeneralSettings {
  int64_t Id = 0;
  int64_t ContactPermissionAllowed = 0;  // 1: allowed, 0: denied

  static std::string TableName() { return "general_settings"; }
  bool UserAllowedContactPermission() const { return ContactPermissionAllowed == 1; }
  bool UserDeniedContactPermission() const { return ContactPermissionAllowed == 0; }
};

const orm::Model<GeneralSettings>& ModelOf(orm::Tag<GeneralSettings>);

ktl::Result<int64_t> AddGeneralSettings(GeneralSettings& m);
// The generic list query (orm/query.h).
ktl::Result<orm::List<GeneralSettings>> GetAllGeneralSettings(const std::map<std::string, std::string>& query,
                                                              const std::vector<std::string>& fields,
                                                              const std::vector<std::string>& sortby,
                                                              const std::vector<std::string>& order,
                                                              int64_t offset, int64_t limit);
// Writes every column of the row with the record's Id; the missing-row error
// (orm::IsNoRows) when there is none.
ktl::Error UpdateGeneralSettingsById(const GeneralSettings& m);
ktl::Error UpdateGeneralSettingsColumnsById(const GeneralSettings& m, const std::vector<std::string>& columns);

void to_json(nlohmann::json& j, const GeneralSettings& m);
void from_json(const nlohmann::json& j, GeneralSettings& m);

}  // namespace models
