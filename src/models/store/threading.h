#pragma once
// The threading rule: which conversation a newly stored message joins. In
// order: a stored message of the account related through message
// identifiers (one the new message references, another copy of it, or one
// whose References name it or one of its later references); a stored message
// with the same subject, once one reply or forward prefix is removed, when
// sender and recipients allow it; else a new conversation. Every way records
// the conversation's link to the folder; only the first raises the count.
//
// Decisions for one account are serialised with the caller's insert of the
// copy: a caller that stores the copy holds the account's lock around both,
//   auto lock = models::LockAccountThreading(accountId);
//   auto conversation = models::getConversationID(accountId, folderId, header);
//   ... AddKtlEmail(copy with conversation.value) ...
// so a message and its reply stored at once never open two conversations.
// Take the lock before any transaction of your own, never inside one: the
// rule writes in a transaction of its own, and a thread that waits for the
// lock while holding the database's write lock would stall the holder.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/store/ktl_email.h"
#include "models/store/store_ports.h"

namespace models {

// The account's threading lock (recursive: getConversationID takes it too).
std::unique_lock<std::recursive_mutex> LockAccountThreading(int64_t emailAccountId);

// The conversation row id for a new message of the account in the folder.
// Fails only when a new conversation cannot be stored (0 and the error).
ktl::Result<int64_t> getConversationID(int64_t emailAccountId, int64_t folderId, const MailHeaderEnvelope& header);
// The same, asking `instead` (under the lock, in the caller's transaction)
// before it opens a new conversation: an id of the account's that it answers
// (> 0) is joined as the identifier path joins one. Synchronisation names
// there the conversation its stored replies already hold, which the message
// would be folded into right after anyway.
ktl::Result<int64_t> getConversationID(int64_t emailAccountId, int64_t folderId, const MailHeaderEnvelope& header,
                                       const std::function<ktl::Result<int64_t>()>& instead);

// The ids a References value names: split at any run of white space and
// between "><", each cleaned like a Message-ID, empty ones dropped; at most
// kMaxReferenceIds (the first and the latest ones).
inline constexpr size_t kMaxReferenceIds = 500;
std::vector<std::string> ThreadReferenceIds(const std::string& references);
// The ids an In-Reply-To names: each "<...>" run when it has any (it may name
// several messages, or carry words around its id), else the whole value
// cleaned like a Message-ID; empty ones dropped, at most kMaxInReplyToIds.
inline constexpr size_t kMaxInReplyToIds = 16;
std::vector<std::string> InReplyToIds(const std::string& value);

// A copy of the account whose Message-ID is one of `ids` (empty ids ignored);
// none when there is none.
ktl::Result<std::optional<KtlEmail>> GetKtlEmailByMessageIds(int64_t emailAccountId,
                                                             const std::vector<std::string>& ids);
// The identifier match: a copy whose Message-ID is referenced; else a copy of
// the same Message-ID; else, for a message that references anything, a copy
// whose stored References name the message or one of its references after
// the first. A message that references nothing matches its own copies only.
ktl::Result<std::optional<KtlEmail>> GetKtlEmailByMessageIdsOrReferences(int64_t emailAccountId,
                                                                         const std::vector<std::string>& references,
                                                                         const std::string& messageId);
// The copies of the account whose content row's References name one of the
// ids: literal ids (no wildcards), ASCII letter case ignored, exactly what
// `references` LIKE '%<id>%' (escaped) finds; at most `limit` (negative: all).
ktl::Result<std::vector<KtlEmail>> GetKtlEmailsNamingReferences(int64_t emailAccountId,
                                                                const std::vector<std::string>& ids, int64_t limit);
// A copy whose subject, ASCII-lower-cased, is the given subject lower-cased
// and without one "fwd: ", "r: " or "re: ", with one of those prefixes or
// none; the missing-row error when none.
ktl::Result<KtlEmail> GetKtlEmailBySubject(int64_t emailAccountId, const std::string& subject);
// Whether the stored message has exactly one To (equal to `to`), one From
// (equal to `sender`) and, when it has exactly one Reply-To, that one equal
// to `replyTo`; addresses compare ASCII-case-insensitively.
bool CheckHasSameRecipients(const std::string& messageId, const std::string& sender, const std::string& to,
                            const std::string& replyTo);
// Whether the address (letter case ignored) took part in any message of the
// conversation, in any role.
bool CheckEmailRecipientExistsForConversation(int64_t conversationId, const std::string& address);

}  // namespace models
