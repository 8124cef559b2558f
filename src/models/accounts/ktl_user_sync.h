#pragma once
// Keeping the local person rows in step with the service: the signed-in
// user's upsert from the account record, a contact's upsert, the clean-up
// after a person row is deleted, and the lookup of the known person who owns
// an address. The methods SyncKtlUserData, SyncEmails, CheckAccountSettings
// and Equal of KtlUser live with them (ktl_user_sync.cpp).
//
// Profile columns: FirstName, LastName, PrimaryEmailAddress, AvatarUrl
// ("original" avatar), MediumAvatarUrl ("medium"), the three trust counters,
// KtlUserStatus and IsKtlUser; only the signed-in user's sync also writes
// Otp. The syncs write exactly those columns, so a concurrent writer of the
// others (the active key ids, say) keeps its change.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "ktl_api_sdk/models/records.h"
#include "models/accounts/ktl_user.h"

namespace models {

// Upserts the signed-in user by the record's "id", then mirrors the
// addresses, makes the settings row and stores the keys. Answers the local
// row id (0 when the row could not be written).
int64_t SyncKtlUser(const ktl_api_sdk::models::KtlUser& record);

struct UpsertedKtlUser {
  KtlUser Row;
  bool Changed = false;  // an existing row's shown columns changed
};
// Upserts a contact (an empty primary address keeps the stored one), then
// mirrors the addresses, keys and social links. The error of the row's own
// write is answered.
ktl::Result<UpsertedKtlUser> InsertOrUpdateKtlUser(const ktl_api_sdk::models::KtlUser& record);

// Deletes what belonged to a deleted person in the other tables, statement
// by statement; a failure is logged and the next statement still runs.
void AfterDeleteKtlUser(int64_t localId, int64_t ktlId);

// The person, among the current user and the current user's friends, who
// owns an e-mail account with exactly `address` (blanks around it ignored);
// none when there is no such person.
ktl::Result<std::optional<KtlUser>> LookupKtlUserByEmail(const KtlUser& current, const std::string& address);

}  // namespace models
