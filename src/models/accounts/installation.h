#pragma once
// Table installation: this installation as registered with the Kestrelle
// service, one row per signed-in user id (0: registered before anyone signed in).
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct Installation {
  int64_t Id = 0;
  int64_t KtlUserId = 0;
  std::string DeviceId;
  std::string AppIdentifier;
  std::string AppName;
  std::string AppVersion;
  std::string DeviceType;
  std::string DeviceToken;
  std::string LocaleIdentifier;
  std::string ApiVersion;
  std::string TimeZone;
  std::string Channels;
  int64_t ServerId = 0;
  std::string Os;
  std::string OsVersion;
};

const orm::Model<Installation>& ModelOf(orm::Tag<Installation>);

ktl::Result<int64_t> AddInstallation(Installation& m);
// Writes every column of the row with the record's Id; the missing-row error
// (orm::IsNoRows) when there is none.
ktl::Error UpdateInstallationById(const Installation& m);
ktl::Error UpdateInstallationColumnsById(const Installation& m, const std::vector<std::string>& columns);
// The row of the service user id; the missing-row error when there is none.
ktl::Result<Installation> GetInstallationByKtlId(int64_t ktlUserId);
// The row of the user id; when there is none, the row of user id 0 (and that
// lookup's answer, the missing-row error included).
ktl::Result<Installation> GetCurrentInstallation(int64_t ktlUserId);

void to_json(nlohmann::json& j, const Installation& m);
void from_json(const nlohmann::json& j, Installation& m);

}  // namespace models
