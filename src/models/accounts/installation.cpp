/*
 * Keeps the row that records how this installation is registered with the service, and finds the
 * one that applies to a user. Writes go straight to the orm; the only logic of its own is the
 * fallback from a user's row to the one stored before anyone signed in. The registration code
 * relies on that fallback to update the early row rather than add another.
 */
#include "models/accounts/installation.h"

#include "orm/json.h"

namespace models {

const orm::Model<Installation>& ModelOf(orm::Tag<Installation>) {
  using M = Installation;
  static const orm::Model<M> model = [] {
    orm::Model<M> m("installation");
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("KtlUserId", &M::KtlUserId)
        .Col("DeviceId", &M::DeviceId, {orm::Size(128)})
        .Col("AppIdentifier", &M::AppIdentifier, {orm::Size(128)})
        .Col("AppName", &M::AppName, {orm::Size(128)})
        .Col("AppVersion", &M::AppVersion, {orm::Size(128)})
        .Col("DeviceType", &M::DeviceType, {orm::Size(128)})
        .Col("DeviceToken", &M::DeviceToken, {orm::Size(128)})
        .Col("LocaleIdentifier", &M::LocaleIdentifier, {orm::Size(128)})
        .Col("ApiVersion", &M::ApiVersion, {orm::Size(128)})
        .Col("TimeZone", &M::TimeZone, {orm::Size(128)})
        .Col("Channels", &M::Channels, {orm::Size(128)})
        .Col("ServerId", &M::ServerId)
        .Col("Os", &M::Os, {orm::Size(128)})
        .Col("OsVersion", &M::OsVersion, {orm::Size(128)});
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddInstallation(Installation& m) { return orm::Insert(m); }
ktl::Error UpdateInstallationById(const Installation& m) { return orm::UpdateById(m); }
ktl::Error UpdateInstallationColumnsById(const Installation& m, const std::vector<std::string>& columns) {
  if (columns.empty()) return ktl::Error("no column to update");
  return orm::UpdateColumnsById(m, columns);
}
ktl::Result<Installation> GetInstallationByKtlId(int64_t ktlUserId) {
  return orm::GetOneBy<Installation>("ktl_user_id", orm::Value(ktlUserId));
}
ktl::Result<Installation> GetCurrentInstallation(int64_t ktlUserId) {
  auto own = GetInstallationByKtlId(ktlUserId);
  // Only a missing row leads to the fallback. Any other error is returned as it is, so a failed
  // read is not taken for a user without a row. With id 42 and no row for it, the answer is the
  // row of id 0.
  if (own.ok() || !orm::IsNoRows(own.err)) return own;
  return GetInstallationByKtlId(0);
}

void to_json(nlohmann::json& j, const Installation& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, Installation& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models
