#pragma once
// The queries behind a folder's conversation view: the number of
// conversations in a folder, a page of them (newest link first) with or
// without the newest message of each in the folder, the formatted page, the
// aggregate state of one conversation, the number of conversations after a
// page, and the upkeep of links when messages go.
//
// Query maps: "EmailAccountId", "FolderId", "ConversationId" (identifier),
// "Subject__contains" (a search term, text), "LatestTimeSent"; a key counts
// when its value is not null, other keys are ignored. A search reaches the
// conversations with a message in the folder and matches the conversation's
// subject anywhere, or the start of a sender's name or address among those
// messages; "%" and "_" in a term are literals. Sort keys:
// "latest_time_sent" (the link's time) or "time_sent" (the newest message's),
// with "asc" or "desc" exactly; ties are broken by the conversation, so pages
// never overlap.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "models/mail/folder.h"
#include "models/store/ktl_email.h"

namespace models {

// One row of a page: the conversation, its link's time and (with messages)
// the columns of its newest message in the folder.
struct KtlEmailConversationListItem {
  int64_t ConversationDbId = 0;
  std::string ConversationIdentifier;
  int NumMessages = 0;
  std::string ConversationSubject;
  int64_t LatestTimeSent = 0;
  // The message (sender fields excepted).
  int64_t Id = 0;
  int64_t ConversationID = 0;
  std::string Identifier;
  std::string UniqueIdentifier;
  int64_t FolderId = 0;
  int64_t EmailAccountId = 0;
  int64_t TimeSent = 0;
  int64_t ExpiresAt = 0;
  int IsRead = 0;
  int IsFlagged = 0;
  int IsDeleted = 0;
  int IsDraft = 0;
  int IsDownloaded = 0;
  std::string Subject;
  int64_t KtlUserId = 0;
  std::string MessageId;
  std::string KtlMessageId;
  int64_t ImapSynchId = 0;
  std::string NonKtlStatus;
  int SynchedWithApi = 0;
  bool IsLocal = false;
  std::string InReplyToMessageId;

  // This row's conversation fields with the message fields of `email`.
  KtlEmailConversationListItem CopyKtlEmailData(const KtlEmail& email) const;
};

// The aggregate state of a conversation over its messages (one copy per
// Message-ID): read and has-UID when every message has them, the others when any has.
struct KtlEmailConversationListItemMeta {
  int HasAttachments = 0;
  int IsLocked = 0;
  int IsVerified = 0;
  int IsSigned = 0;
  int64_t NumMessages = 0;
  int64_t NumMessagesTrashed = 0;
  int IsRead = 1;
  int IsFlagged = 0;
  int IsDraft = 0;
  int HasUid = 1;
};

const orm::Model<KtlEmailConversationListItem>& ModelOf(orm::Tag<KtlEmailConversationListItem>);
void to_json(nlohmann::json& j, const KtlEmailConversationListItem& m);
void to_json(nlohmann::json& j, const KtlEmailConversationListItemMeta& m);

// The conversations linked to the folder (stale links included), narrowed by
// a search (which reaches only conversations with a message in the folder).
ktl::Result<int64_t> GetAllKtlEmailConversationTotal(const EmailQuery& query);
// A page of the folder's conversations. With messages, a conversation needs a
// message in the folder and the row carries the newest one; without, every
// link is listed.
ktl::Result<std::vector<KtlEmailConversationListItem>> GetAllKtlEmailConversationItems(
    const EmailQuery& query, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit, bool withMessage);
// The page through the conversation formatter, with the folder and the folder
// count it shows; a conversation without a message in the folder is left out
// (logged). Logs the time of the page, of the newest messages and of each row.
ktl::Result<std::vector<nlohmann::json>> GetAllFormattedKtlEmailConversation(
    const EmailQuery& query, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit, const EmailFolder& folder, uint32_t folderCount, bool withMessage);
// The newest messages of the conversations in the folder, in id order
// (several for a conversation whose newest ones share their time).
ktl::Result<std::vector<KtlEmail>> GetLatestConversationsKtlEmail(int64_t emailAccountId, int64_t folderId,
                                                                  const std::vector<int64_t>& conversationIds);
// The newest message of the conversation in the folder; the missing-row error when none.
ktl::Result<KtlEmail> GetLatestConversationKtlEmail(int64_t emailAccountId, int64_t conversationId, int64_t folderId);
// The conversation's aggregate over its messages as GetConversationNumMessages
// counts them (a copy without Message-ID counts alone, with its own flags).
ktl::Result<KtlEmailConversationListItemMeta> GetKtlEmailConversationMeta(int64_t emailAccountId, int64_t conversationId);
// The folder's conversations at or before "LatestTimeSent" that are not among `excluded`.
ktl::Result<int64_t> GetKtlEmailConversationsNextCount(const EmailQuery& query, const std::vector<int64_t>& excluded);
// The conversation's distinct Message-IDs (a copy without one counts alone); 0 on failure.
int64_t GetConversationNumMessages(int64_t conversationId);
// Removes the links of folders that hold no message row of the conversation.
ktl::Error DeleteEmptyConversationFolders(int64_t conversationId);

namespace detail {
// Query-map values: present when not null; numbers as numbers or digit text.
std::optional<int64_t> QueryInt(const EmailQuery& query, const std::string& key);
ktl::Result<std::optional<std::string>> QueryText(const EmailQuery& query, const std::string& key);
// The ORDER BY of a list from a closed set of keys (key -> SQL expression)
// and exactly "asc"/"desc", with `tieBreak` in the last key's direction.
ktl::Result<std::string> OrderBy(const std::vector<std::string>& sortby, const std::vector<std::string>& order,
                                 const std::vector<std::pair<std::string, std::string>>& keys,
                                 const std::string& tieBreak);
// A search term as LIKE patterns: anywhere, and at the start.
std::string ContainsPattern(const std::string& term);
std::string PrefixPattern(const std::string& term);
std::string EmailColumns(const std::string& alias);
// Adds the search condition over a conversation "c" linked to a folder by "l"
// and its binds: a message of it in the folder, and three LIKE patterns
// (ContainsPattern on the subject, PrefixPattern on that message's sender name
// and address). An empty term still asks for a message in the folder.
void AddConversationSearch(const std::string& term, std::string& sql, std::vector<orm::Value>& binds);
}  // namespace detail

}  // namespace models
