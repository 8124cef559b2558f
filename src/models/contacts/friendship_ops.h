#pragma once
// Writing a friendship from the service's record of a contact, with the
// notifications and events a change of status raises, and the local writes
// of a trust or status change the service has accepted.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "ktl_api_sdk/models/records.h"
#include "models/accounts/ktl_user.h"
#include "models/contacts/friendship.h"

namespace models {

// The stored time of a date text the service sent whose layout is wrong: the
// zero time (0001-01-01T00:00:00Z) in Unix seconds.
inline constexpr int64_t kUnparsableServiceTime = -62135596800;

// The row of the pair, or none (also when the lookup fails).
std::optional<Friendship> GetFriendshipByPair(int64_t userId, int64_t friendUserId);

struct FriendshipWrite {
  bool IsNew = false;  // no row existed for the pair before the call
  ktl::Error Err;      // the notification's insert or read-back failure
};

// Inserts or updates the row linking `owner` (its Id; its KtlId receives
// the notification and the events) to the contact row `contactId`, from the
// service's record of the contact: the status, the trust level, the number
// of mutual contacts and the dates (an empty date keeps the stored one, an
// unparsable one stores kUnparsableServiceTime). A contact that asks the
// owner to be a secure contact, or accepts the owner's invitation, raises one
// notification ("NOTIFICATIONS"), never twice for the same status; a changed
// status otherwise raises "CONTACT_DELETED" and the contact's "CONTACTS"
// event 2 s later (on the delay runner). Two calls for one pair at once
// leave one row: the second insert meets the key, reads the row and updates it.
FriendshipWrite InsertOrUpdateFriendship(const KtlUser& owner, int64_t contactId,
                                         const ktl_api_sdk::models::KtlUser& contact);

// Writes the trust level / status of the owner's row for the contact, after
// the service accepted the change. A missing row or failed write is logged
// and otherwise ignored: the caller answers from the service's result.
void TrustContact(const KtlUser& owner, const KtlUser& contact, const std::string& trustLevel);
void UpdateContactStatusDirectly(const KtlUser& owner, const KtlUser& contact, const std::string& status);

}  // namespace models
