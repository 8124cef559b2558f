#pragma once
// The copies of one Message-ID in an account share their read, flag and draft
// state: the group updates write it to every copy at once. Besides them, the
// flag reconciliation of a folder with its events, the move of a copy to
// another folder, and the per-message queries other packages run on the
// store (unread counts, draft check, lookups, a folder's copies and message
// list, the sender's contact details, the deletions of synchronisation).
//
// A copy without a Message-ID forms a group of its own: group updates by
// Message-ID reach nothing for it, UpdateEmailGroupFlags only that copy.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "models/mail/folder.h"
#include "models/store/ktl_email.h"
#include "models/contacts/user_contact.h"

namespace models {

// The unread count of one account.
struct EmailCount {
  int64_t EmailAccountId = 0;
  int64_t Total = 0;
};
void to_json(nlohmann::json& j, const EmailCount& m);

// Group updates; a failed statement is logged and changes nothing.
void MarkEmailGroupReadUnread(int64_t emailAccountId, int64_t ktlUserId, const std::string& messageId, int value);
void MarkEmailGroupFlaggedUnflagged(int64_t emailAccountId, int64_t ktlUserId, const std::string& messageId, int value);
void MarkEmailGroupAsDraft(int64_t emailAccountId, int64_t ktlUserId, const std::string& messageId, int value);
void MarkEmailGroupIsVerified(int64_t emailAccountId, int64_t ktlUserId, const std::string& messageId);
// The copy's read and flag values on its whole group.
void UpdateEmailGroupFlags(const KtlEmail& copy);
// The same, answering the failure (for a caller's transaction).
ktl::Error WriteEmailGroupFlags(const KtlEmail& copy);

// Applies the \Seen and \Flagged state the server reports for one UID of a
// folder to the copies there and their groups; publishes the new state of
// each changed message (conversation view off) or once per conversation
// (view on). Unchanged copies and copies without a content row publish nothing.
void UpdateKtlEmailFlags(int64_t emailAccountId, int64_t folderId, int64_t ktlUserId, int readValue, int flagValue,
                         uint32_t uid);

// Moves the copy to the folder: a new identifier, no UID, the draft mark of
// the destination; writes only those columns and the conversation's link to
// the folder, in one transaction. The record is updated in place.
ktl::Error CloneEmailToNewFolder(KtlEmail& copy, const EmailFolder& destination);

// One entry per e-mail account of the user, primary first: the number of
// unread, not deleted messages (distinct Message-IDs; a copy without one
// counts alone) in folders of type "inbox"; 0 for a disabled account and on
// failure.
std::vector<EmailCount> GetUnreadEmailCount(int64_t ktlUserId);

// Whether a copy of the message lies in a folder of type "drafts" of the account.
bool CheckDraftEmailExistsByMessageId(int64_t emailAccountId, int64_t ktlUserId, const std::string& messageId);
// One copy of the folder by the first given key: service serial number, else
// Message-ID, else UID; the missing-row error when none.
ktl::Result<KtlEmail> GetKtlEmailByUidOrKtlMessageId(int64_t emailAccountId, const std::string& uid,
                                                     const std::string& ktlMessageId, const std::string& messageId,
                                                     int64_t folderId);
// Every copy of the folder and user, in table order; what was read on failure.
std::vector<KtlEmail> GetFolderEmails(int64_t ktlUserId, int64_t folderId);
// The message list of a folder for the interface: GetAllKtlEmail (whole
// records, no grouping) with each row through the message formatter. A failed
// query gives an empty list; a row the formatter refuses is logged and left out.
std::vector<nlohmann::json> GetAllFormattedKtlEmail(const EmailQuery& query, const std::vector<std::string>& sortby,
                                                    const std::vector<std::string>& order, int64_t offset,
                                                    int64_t limit, const EmailFolder& folder,
                                                    const std::optional<orm::Condition>& extra = std::nullopt);
// The first contact of the user (local ktl_user row id) whose service user
// owns an e-mail account with the address (letter case ignored).
std::optional<UserContact> GetEmailSenderDetails(int64_t userRowId, const std::string& senderAddress);

// Deletes each copy that has a UID through the single-message delete, with
// its removal event; copies without a UID stay.
void DeleteKtlEmailsWithUid(const std::vector<KtlEmail>& copies, const std::string& emailDir);
// The attachment rows of a Message-ID in the account, before a completion
// writes them again: rows held by a copy in another account stay (none for
// an empty Message-ID).
ktl::Error DeleteKtlEmailAttachmentsByMessageId(int64_t emailAccountId, const std::string& messageId);

}  // namespace models
