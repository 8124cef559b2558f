#pragma once
// The virtual encrypted folder of an account: the messages whose content row
// names an encrypted-data file, as a message list or a conversation list,
// each with a total. Messages in folders of type "drafts" or "trash" and
// deleted copies are left out of the message list and its totals alike; one
// row per Message-ID.
//
// Query maps: "EmailAccountId", "KtlUserId", "Subject__contains" (text),
// "IsRead" (message total), "ConversationId" (conversation page). Search
// terms are literals ("%" and "_" too). Sort keys "time_sent" or
// "latest_time_sent", orders exactly "asc" or "desc".
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "models/store/conversation_list.h"

namespace models {

// The message page through the message formatter; a row whose folder cannot
// be read is logged and left out.
ktl::Result<std::vector<nlohmann::json>> GetAllFormattedEncryptedKtlEmail(const EmailQuery& query,
                                                                          const std::vector<std::string>& sortby,
                                                                          const std::vector<std::string>& order,
                                                                          int64_t offset, int64_t limit);
// The number of messages the message page lists (optionally only read or unread ones).
ktl::Result<int64_t> GetEncryptedKtlEmailTotal(const EmailQuery& query);
// Conversations whose newest message (over all folders) is stored encrypted
// and lies in the folder of the conversation's newest link; the row carries
// that message and that link's time.
ktl::Result<std::vector<KtlEmailConversationListItem>> GetAllEncryptedKtlEmailConversationItems(
    const EmailQuery& query, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit);
// That page through the conversation formatter, each row with its folder and
// the folder's conversation total; a row whose folder cannot be read is
// logged and left out; a failed page gives an empty list.
ktl::Result<std::vector<nlohmann::json>> GetAllFormattedEncryptedKtlEmailConversations(
    const EmailQuery& query, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit);
// Conversations of the account with any stored-encrypted, not deleted message
// outside drafts and trash (it can exceed what the page lists); a search
// matches the conversation's subject.
ktl::Result<int64_t> GetEncryptedKtlEmailConversationTotal(const EmailQuery& query);

namespace detail {

// How a page is read: chosen by the numbers of the account's encrypted
// messages and of copies, or forced (tests compare the two readings).
enum class EncryptedPagePlan { kChoose, kGrouped, kNewestFirst };
ktl::Result<std::vector<nlohmann::json>> FormattedEncryptedKtlEmail(const EmailQuery& query,
                                                                    const std::vector<std::string>& sortby,
                                                                    const std::vector<std::string>& order,
                                                                    int64_t offset, int64_t limit,
                                                                    EncryptedPagePlan plan);
ktl::Result<std::vector<KtlEmailConversationListItem>> EncryptedConversationItems(
    const EmailQuery& query, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit, EncryptedPagePlan plan);

}  // namespace detail

}  // namespace models
