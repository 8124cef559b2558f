#pragma once
// The lookups of the folder table every other part of the program uses: by
// type or identifier, the account's lists, the special folders (Sent, Spam,
// Drafts, Trash, Archive) with their name fall-backs, the walk below a
// folder, the user's display order, the latest folder of a conversation, and
// the local deletion of a folder with what is stored under it. Database only;
// nothing here talks to a server.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/mail/folder.h"
#include "models/store/ktl_email.h"

namespace models {

// The lower-case hex MD5 of a folder's full name: its identifier.
std::string FolderIdentifier(const std::string& fullName);
// The account's directory below the mail directory: upper-case hex MD5 of the address.
std::string EmailDirOf(const std::string& emailAddress);

// The first row (lowest id) of the account and owner with that type
// (respectively identifier); the missing-row error when there is none.
ktl::Result<EmailFolder> GetEmailFolderByFolderType(const std::string& folderType, int64_t emailAccountId,
                                                    int64_t ktlUserId);
ktl::Result<EmailFolder> GetEmailFolderByIdentifier(const std::string& identifier, int64_t emailAccountId,
                                                    int64_t ktlUserId);

// List queries: a failed query gives an empty list (logged).
// Every folder of the account and owner, or the one with the identifier.
std::vector<EmailFolder> GetAllEmailFolders(int64_t ktlUserId, int64_t emailAccountId, const std::string& identifier);
std::vector<EmailFolder> GetAllEmailFoldersWithoutParent(int64_t ktlUserId, int64_t emailAccountId);
// In display order: ordering, then name ignoring case, then visible.
std::vector<EmailFolder> GetAllEmailFoldersWithOrdering(int64_t ktlUserId, int64_t emailAccountId,
                                                        const std::string& identifier, bool topLevelOnly);
std::vector<EmailFolder> GetEmailInboxFolders(int64_t emailAccountId);

// Special folders: type first, then known full names (any letter case), then
// the name; a record with Id 0 when none is found.
EmailFolder GetEmailSentFolder(int64_t emailAccountId);
EmailFolder GetEmailSpamFolder(int64_t emailAccountId);
EmailFolder GetEmailDraftFolder(int64_t emailAccountId);
EmailFolder GetEmailTrashFolder(int64_t emailAccountId);
EmailFolder GetEmailArchiveFolder(int64_t emailAccountId);

// Every folder below the given one, depth first, each before its own
// sub-folders. A row met twice (a parent chain that loops) is walked once.
std::vector<EmailFolder> GetNestedEmailFolders(int64_t emailAccountId, int64_t folderId);

// Numbers the listed folders 6, 7, ... in the given order; ids that do not
// parse or name a folder of another account or owner are skipped without
// taking a number. Only the ordering column is written.
void SaveEmailFoldersOrdering(int64_t ktlUserId, int64_t emailAccountId, const std::vector<std::string>& folderIds);

// The folder holding the conversation's newest message ("ConversationId",
// "EmailAccountId" of the query); the missing-row error when there is none.
ktl::Result<EmailFolder> GetLatestKtlEmailFolderByConversationId(const EmailQuery& query);

// Deletes the folder row and what is stored under it: its conversation
// links, its synchronisation state, and every message of the folder's owner
// (through the single-message delete, under the account's mail directory,
// without an EMAIL_REMOVE event). The read error, deleting nothing, when the
// row is gone; otherwise the row deletion's error, the rest removed anyway.
ktl::Error DeleteEmailFolder(EmailFolder folder);

}  // namespace models
