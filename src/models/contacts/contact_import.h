#pragma once
// The local mirror of the user's secure contacts at the service: a full
// import of every listing kind with the deletion of contacts no longer
// listed, the import of one kind, the refresh of one contact, and the
// writing of the service's records as ktl_user and friendship rows.
//
// Every importer acts for the user it is given (a request's own user, or the
// signed-in user in background work), whose service tokens it sends; a pair
// the service renews is stored whatever the outcome of the call.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ktl_api_sdk/models/records.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/service_tokens.h"

namespace models {

// The listing kinds, in the order of a full import.
const std::vector<std::string>& ContactListingKinds();

// Pages one listing may take; a listing that would go on is counted as
// incomplete (so nothing is deleted), never followed without end.
inline constexpr int64_t kMaxContactPages = 500;

struct ContactImport {
  std::vector<ktl_api_sdk::models::GenericContact> Records;  // received, in listing order
  int Status = 0;  // of the last answer; 500 without a local user row
  bool Complete = false;  // every listing ended with an empty page
};

// Every kind from `firstPage` (the first kind; later kinds from 1). A 503
// ends the run with nothing written; another failure of a listing keeps what
// was received but skips the deletion of contacts no longer listed.
ContactImport ImportAllContacts(ServiceUser& as, int64_t firstPage);
// One kind from page 1; the deletion pass looks only at contacts of that
// friendship status (a kind's name and its status differ only for friends).
ContactImport ImportAllContactsByType(ServiceUser& as, const std::string& kind);
// Refreshes one contact by its service id; "Contact fetch failed" with the
// service's status for any answer but 200.
std::pair<ktl::Error, int> FetchSingleContact(ServiceUser& as, int64_t contactKtlId);

// Writes the records as contacts of `user`, then the mutual friendships of
// friends among contacts already known.
void InsertOrUpdateGenericContacts(const KtlUser& user,
                                   const std::vector<ktl_api_sdk::models::GenericContact>& records);
ktl::Error InsertOrUpdateContact(const KtlUser& user, const ktl_api_sdk::models::KtlUser& record);

// The service's contact record as the user record the store takes: what a
// status shows (addresses and keys of friends only, and so on).
ktl_api_sdk::models::KtlUser ContactToUserRecord(const ktl_api_sdk::models::GenericContact& c);

// Start-up: the contact worker, the contact jobs and the device-notice steps
// run these importers for the signed-in user; the contact events read the
// contact queries.
void InstallContactOperations();

}  // namespace models
