#pragma once
// The local copy of the address book (address_book_contacts: one row per
// person with a primary address, shared by every local user) and each
// service user's state of its addresses (address_book_contact_tracks:
// invited, removed from the lists). A missing track means neither.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/service_tokens.h"
#include "models/contacts/contact_queries.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct AddressBookContact {
  int64_t Id = 0;
  std::string FirstName;
  std::string LastName;
  std::string PrimaryEmail;
  std::string Avatar;  // full path of the stored picture, or ""
  std::string Uid;     // the address book's id of the person

  // Same names, address and picture (exact text); Id and Uid are not compared.
  bool Equal(const AddressBookContact& other) const;
  static std::string TableName() { return "address_book_contacts"; }
  // The entry as the merged contact lists show it: id
  // "address_book_contact-<Id>", the picture route when there is a picture,
  // status "address_book_contact", friendship "not-invited", no addresses or
  // social profiles ([] in JSON), every other field zero or empty.
  CombinedContact UserContactCombined() const;
};

struct AddressBookContactTrack {
  int64_t Id = 0;
  std::string PrimaryEmail;
  int64_t KtlId = 0;    // the service id of the local user the state belongs to
  int64_t Invited = 0;  // 1 while the user has invited the address
  int64_t Deleted = 0;  // 1 when the user removed the entry from the lists

  static std::string TableName() { return "address_book_contact_tracks"; }
};

const orm::Model<AddressBookContact>& ModelOf(orm::Tag<AddressBookContact>);
const orm::Model<AddressBookContactTrack>& ModelOf(orm::Tag<AddressBookContactTrack>);

ktl::Result<int64_t> AddAddressBookContact(AddressBookContact& m);
ktl::Result<AddressBookContact> GetAddressBookContactById(int64_t id);
ktl::Result<orm::List<AddressBookContact>> GetAllAddressBookContact(const std::map<std::string, std::string>& query,
                                                                   const std::vector<std::string>& fields,
                                                                   const std::vector<std::string>& sortby,
                                                                   const std::vector<std::string>& order,
                                                                   int64_t offset, int64_t limit);
ktl::Error UpdateAddressBookContactById(const AddressBookContact& m);
// Deletes the row and prints the count line, then removes its picture file
// when it is a regular file directly in the avatar folder (a file already
// gone is no failure; a link or a path elsewhere is left alone).
ktl::Error DeleteAddressBookContact(int64_t id);
// The first row with exactly this address / uid; the no-row error when none.
ktl::Result<AddressBookContact> GetAddressBookContactByPrimaryEmail(const std::string& address);
ktl::Result<AddressBookContact> GetAddressBookContactByUid(const std::string& uid);

ktl::Result<int64_t> AddAddressBookContactTrack(AddressBookContactTrack& m);
ktl::Result<orm::List<AddressBookContactTrack>> GetAllAddressBookContactTrack(
    const std::map<std::string, std::string>& query, const std::vector<std::string>& fields,
    const std::vector<std::string>& sortby, const std::vector<std::string>& order, int64_t offset, int64_t limit);
ktl::Error UpdateAddressBookContactTrackById(const AddressBookContactTrack& m);
ktl::Error DeleteAddressBookContactTrack(int64_t id);
// The first track of the address, whatever user it belongs to.
ktl::Result<AddressBookContactTrack> GetAddressBookContactTrackByPrimaryEmail(const std::string& address);

// Removal of an address-book entry from `me`'s lists: the entry's row stays
// (it is shared by every local user); `me`'s own track of its address is
// marked removed. When the address is one of `me`'s contacts (any status,
// compared without regard to case), that contact is removed at the service
// first and then locally; a refusal changes nothing here. Status is the
// HTTP status to answer: 404 for an id without a row, the service's status
// when it refused, else 204.
struct AddressBookRemoval {
  int Status = 0;
  ktl::Error Err;
};
AddressBookRemoval DeleteAddressBookContactForKtlUser(const KtlUser& me, ServiceUser& as, int64_t id);

// The track operations of one service user and address (matched without
// regard to case). Force: marks the entry removed, creating the track when
// there is none (a failed insert is only logged). The other two change
// existing tracks only: removed and not invited, or not invited.
ktl::Error DeleteAddressBookContactTrackByPrimaryEmailForce(int64_t ktlId, const std::string& address);
ktl::Error DeleteAddressBookContactTrackByPrimaryEmail(int64_t ktlId, const std::string& address);
ktl::Error MarkAddressBookContactTrackNotInvitedByPrimaryEmail(int64_t ktlId, const std::string& address);

void to_json(nlohmann::json& j, const AddressBookContact& m);
void from_json(const nlohmann::json& j, AddressBookContact& m);
void to_json(nlohmann::json& j, const AddressBookContactTrack& m);
void from_json(const nlohmann::json& j, AddressBookContactTrack& m);

}  // namespace models
