/*
 * Maps GeneralSettings to its table and passes reads, writes and JSON conversion to the generic
 * orm functions, which find the columns through ModelOf.
 */
#include "models/contacts/general_settings.h"

#include "orm/json.h"

namespace models {

const orm::Model<GeneralSettings>& ModelOf(orm::Tag<GeneralSettings>) {
  using M = GeneralSettings;
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid.
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()}).Col("ContactPermissionAllowed", &M::ContactPermissionAllowed);
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddGeneralSettings(GeneralSettings& m) { return orm::Insert(m); }
ktl::Result<orm::List<GeneralSettings>> GetAllGeneralSettings(const std::map<std::string, std::string>& query,
                                                              const std::vector<std::string>& fields,
                                                              const std::vector<std::string>& sortby,
                                                              const std::vector<std::string>& order,
                                                              int64_t offset, int64_t limit) {
  return orm::GetAll<GeneralSettings>(query, fields, sortby, order, offset, limit);
}
// Both fields are taken from the record: one left at its defaults stores 0, which reads as denied.
ktl::Error UpdateGeneralSettingsById(const GeneralSettings& m) { return orm::UpdateById(m); }
ktl::Error UpdateGeneralSettingsColumnsById(const GeneralSettings& m, const std::vector<std::string>& columns) {
  // An empty list is answered with an error here and never reaches the orm.
  if (columns.empty()) return ktl::Error("no column to update");
  return orm::UpdateColumnsById(m, columns);
}

void to_json(nlohmann::json& j, const GeneralSettings& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, GeneralSettings& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models
