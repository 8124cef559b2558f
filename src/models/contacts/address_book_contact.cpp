#include "models/contacts/address_book_contact.h"

#include <filesystem>
#include <system_error>

#include "orm/json.h"

namespace models {

const orm::Model<AddressBookContact>& ModelOf(orm::Tag<AddressBookContact>) {
  using M = AddressBookContact;
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("FirstName", &M::FirstName, {orm::Size(128)})
        .Col("LastName", &M::LastName, {orm::Size(128)})
        .Col("PrimaryEmail", &M::PrimaryEmail, {orm::Size(128)})
        .Col("Avatar", &M::Avatar, {orm::Size(128)})
        .Col("Uid", &M::Uid, {orm::Size(128)});
    return m;
  }();
  return model;
}

const orm::Model<AddressBookContactTrack>& ModelOf(orm::Tag<AddressBookContactTrack>) {
  using M = AddressBookContactTrack;
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("PrimaryEmail", &M::PrimaryEmail, {orm::Size(128)})
        .Col("KtlId", &M::KtlId)
        .Col("Invited", &M::Invited)
        .Col("Deleted", &M::Deleted);
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddAddressBookContact(AddressBookContact& m) { return orm::Insert(m); }
ktl::Result<AddressBookContact> GetAddressBookContactById(int64_t id) { return orm::GetById<AddressBookContact>(id); }
ktl::Result<orm::List<AddressBookContact>> GetAllAddressBookContact(const std::map<std::string, std::string>& query,
                                                                   const std::vector<std::string>& fields,
                                                                   const std::vector<std::string>& sortby,
                                                                   const std::vector<std::string>& order,
                                                                   int64_t offset, int64_t limit) {
  return orm::GetAll<AddressBookContact>(query, fields, sortby, order, offset, limit);
}
ktl::Error UpdateAddressBookContactById(const AddressBookContact& m) { return orm::UpdateById(m); }

ktl::Error DeleteAddressBookContact(int64_t id) {
  auto row = GetAddressBookContactById(id);
  if (!row.ok()) return row.err;
  if (auto err = orm::DeleteAndReport<AddressBookContact>(id)) return err;
  if (!row.value.Avatar.empty()) {
    std::error_code ec;
    std::filesystem::remove(row.value.Avatar, ec);  // a picture already gone is no failure
  }
  return {};
}

ktl::Result<AddressBookContact> GetAddressBookContactByPrimaryEmail(const std::string& address) {
  return orm::GetOneBy<AddressBookContact>("PrimaryEmail", address);
}
ktl::Result<AddressBookContact> GetAddressBookContactByUid(const std::string& uid) {
  return orm::GetOneBy<AddressBookContact>("Uid", uid);
}

ktl::Result<int64_t> AddAddressBookContactTrack(AddressBookContactTrack& m) { return orm::Insert(m); }
ktl::Result<orm::List<AddressBookContactTrack>> GetAllAddressBookContactTrack(
    const std::map<std::string, std::string>& query, const std::vector<std::string>& fields,
    const std::vector<std::string>& sortby, const std::vector<std::string>& order, int64_t offset, int64_t limit) {
  return orm::GetAll<AddressBookContactTrack>(query, fields, sortby, order, offset, limit);
}
ktl::Error UpdateAddressBookContactTrackById(const AddressBookContactTrack& m) { return orm::UpdateById(m); }
ktl::Error DeleteAddressBookContactTrack(int64_t id) {
  auto row = orm::GetById<AddressBookContactTrack>(id);
  if (!row.ok()) return row.err;
  return orm::DeleteAndReport<AddressBookContactTrack>(id);
}
ktl::Result<AddressBookContactTrack> GetAddressBookContactTrackByPrimaryEmail(const std::string& address) {
  return orm::GetOneBy<AddressBookContactTrack>("PrimaryEmail", address);
}

void to_json(nlohmann::json& j, const AddressBookContact& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, AddressBookContact& m) { orm::FromJsonOrThrow(j, m); }
void to_json(nlohmann::json& j, const AddressBookContactTrack& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, AddressBookContactTrack& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models
