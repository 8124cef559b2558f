#pragma once
// The read-only queries behind the contact lists: kind lists and their
// totals, the trust and request counters of a list answer, and the mutual
// contacts of one contact. Every value from a caller is bound; only fixed
// fragments and a sort column from the maps below reach the query text.
// Failures never reach the caller: a failed query is an empty page or 0.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/contacts/user_contact.h"
#include "orm/model.h"

namespace models {

using ContactParams = std::map<std::string, std::string>;

// One person both the owner and a contact have as "friend".
struct MutualContact {
  int64_t Id = 0;
  int64_t KtlId = 0;
  std::string FirstName;
  std::string LastName;
  std::string PrimaryEmailAddress;
};
const orm::Model<MutualContact>& ModelOf(orm::Tag<MutualContact>);
void to_json(nlohmann::json& j, const MutualContact& m);

// The page size of contact lists when the request names none.
int64_t ContactPageSize();

// The conditions of "user_id", "friendship_status" and "trust_level" (each
// when not empty, in that order) and their bound values; callers join them
// with " AND " after " WHERE ".
std::pair<std::vector<std::string>, std::vector<orm::Value>> getContactsWhere(const ContactParams& params);

// The page of the owner's contacts of a kind (a friendship status; empty:
// every contact not invited, requested or blocked), with search ("q"),
// "ktl_id", "email", "primary_email_address", "order_by"/"order_dir",
// "limitstart"/"limit". The page size is at most kMaxContactPage.
inline constexpr int64_t kMaxContactPage = 1000;
std::vector<UserContact> GetUserContactsByType(int64_t ownerId, const std::string& kind, const ContactParams& params);
int64_t GetTotalUserContactsByType(int64_t ownerId, const std::string& kind, const ContactParams& params);

// The counters of a list answer. Both write into the caller's map, so one
// map passed to GetTrustedContactsTotal ("full"), GetTrustedContactsTotal
// ("partial") and GetRequestedContactsTotal, in this order, gives the three
// counters: the last one clears "trust_level" and sets "friendship_status".
int64_t GetTrustedContactsTotal(ContactParams& params, const std::string& trustLevel);
int64_t GetRequestedContactsTotal(int64_t ownerId, ContactParams& params);

std::vector<MutualContact> GetMutualContacts(int64_t ownerId, int64_t contactId);

// One entry of the lists merged with the address book: a contact (Id its
// row id in decimal) or an address-book entry (Id "address_book_contact-"
// and the entry's row id, KtlUserStatus "address_book_contact"), with the
// friendship status as text.
struct CombinedContact {
  std::string Id;
  UserContact View;  // every other field; View.FriendshipStatus unused
  std::string FriendshipStatus;
};
void to_json(nlohmann::json& j, const CombinedContact& m);

// The owner's contacts (all but invited, requested, blocked) and the
// address-book entries that are not the owner's contacts or own addresses
// and not removed by the owner, sorted and paged together. "ktl_id" narrows
// the contacts only; "email" narrows both parts of the page but not the
// total. Addresses are matched without regard to ASCII case.
std::vector<CombinedContact> GetContactsIncludingAddressBook(int64_t ownerId, int64_t ownerKtlId,
                                                             const ContactParams& params);
int64_t GetTotalContactsIncludingAddressBook(int64_t ownerId, int64_t ownerKtlId, const ContactParams& params);
// The address-book entries the owner removed.
std::vector<CombinedContact> GetDeletedAddressBookContacts(int64_t ownerId, int64_t ownerKtlId,
                                                           const ContactParams& params);
int64_t GetTotalDeletedAddressBookContacts(int64_t ownerId, int64_t ownerKtlId, const ContactParams& params);

// Start-up: the "CONTACTS" events read their contacts and counters here.
void InstallContactQueries();

}  // namespace models
