#pragma once
// The user's decision about the address book, and the import of the book
// into address_book_contacts.
//
// The decision is the general settings' ContactPermissionAllowed: no row is
// "never decided", 0 denied, anything else allowed. A run reads the book
// (lib/address_book) when the decision allows it or the caller forces it,
// stores the outcome, tells the interfaces ("ADDRESS_BOOK_CONTACT_PERMISSION_STATUS"
// {"status": 1 or 0, "os": "darwin"}, the value the interface expects) and
// mirrors the book: rows are matched by uid, then by address (without
// regard to case), pictures are stored per row (address_book_pictures.h),
// and rows of people no longer in the book are deleted with a
// "CONTACT_DELETED" "address_book_contact-<id>". A row or a picture is
// written only when what it holds changes, so a run over an unchanged book
// writes nothing and announces nothing.
//
// One import runs at a time in the process: the read of the book and every
// write of the tables are made under one lock, so overlapping runs (jobs,
// requests) never add one person twice. Events are sent after the lock is
// let go.
#include <cstdint>
#include <string>

#include "lib/oauth2utils/oauth2utils.h"
#include "models/accounts/ktl_user.h"

namespace models {

// -1: the settings could not be read, nothing is decided and force is off,
// or the import stopped (a new row could not be added, the stored rows could
// not be read); 0: denied (stored, with force off: the book is not read) or
// the read was not approved; 1: approved and imported. Every event goes to
// the interfaces of the user with service id `ktlUserId` (the user the
// caller acts for; 0 reaches nobody).
int TriggerContactPermission(int64_t ktlUserId, bool force);

// Stores an OAuth grant for contact access: the permission becomes allowed,
// the user's row for `provider` is added or updated with the tokens sealed,
// and the book is read (its addresses logged, nothing stored). Always 1.
int SaveOauthContactPermissionSettings(const KtlUser& user, const std::string& provider,
                                       const oauth2utils::Token& token);

}  // namespace models
