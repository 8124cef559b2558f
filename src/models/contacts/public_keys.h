#pragma once
// The public key of an address: the key stored for the user or a contact
// who owns the address first, then the service. Nothing fetched is stored.
// Addresses compare without regard to ASCII case.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/service_tokens.h"
#include "orm/model.h"

namespace models {

// The active public key of the user or contact (of `me`) owning `address`; "" when none.
std::string LocalPublicKey(const KtlUser& me, const std::string& address);

struct PublicKeyLookup {
  ktl::Error Err;       // the service's error_description (empty text for 404, 500, no answer)
  std::string Key;      // armored; empty when none
  bool Failed = false;  // the service failed for another reason than a missing key
};
PublicKeyLookup GetPublicKeyByEmail(const KtlUser& me, ServiceUser& as, const std::string& address);

struct PublicKeys {
  ktl::Error Err;                          // of the service call; the local keys are kept
  std::map<std::string, std::string> Keys;  // address as asked -> armored key
};
// One service call for the addresses without a local key (also when there
// are none). Only the service's entries for asked addresses are taken, under
// the address as the caller wrote it.
PublicKeys GetPublicKeysByEmails(const KtlUser& me, ServiceUser& as, const std::vector<std::string>& addresses);

// One address completion: the address and where it comes from (the owner's
// service status for an account of the user or a "friend" contact, "stored"
// for an address the user wrote to, "address_book_contact", or "friend" for
// the user's own addresses).
struct EmailAddressLookUp {
  std::string EmailAddress;
  std::string KtlUserStatus;
};
const orm::Model<EmailAddressLookUp>& ModelOf(orm::Tag<EmailAddressLookUp>);
void to_json(nlohmann::json& j, const EmailAddressLookUp& m);

// The addresses `me` can write to matching "q" (prefix of the address, or
// part of the name), with "limitstart"/"limit" over the whole union (the
// contact page size when absent, at most the contact page cap). A failed
// query is an empty list.
std::vector<EmailAddressLookUp> LookupEmails(const KtlUser& me, const std::map<std::string, std::string>& params);

}  // namespace models
