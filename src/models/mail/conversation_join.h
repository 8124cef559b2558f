#pragma once
// Synchronisation stores a folder newest first, so a reply usually lands
// before the message it answers. The threading rule looks backwards only (a
// new message finds what it names, or what names it through References), and
// a message that names nothing never finds its stored replies; a thread
// synced in one run would end in many conversations. After a message is
// stored, its conversation takes in the conversations of the stored messages
// it names and of those that name it (In-Reply-To or References), so a chain
// ends as one conversation whatever order its messages arrive in.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace models {

class HeaderSection;

// Folds together the conversation `into` of a message just stored and every
// other conversation of the account holding a message related to it by
// identifiers: one whose Message-ID is among `references` (References and
// In-Reply-To ids), or whose In-Reply-To or References name `messageId`. The
// largest of them takes in the others (messages, folder links, counts, the
// encrypted mark), which are removed; answers the one that remains. Call
// inside the caller's transaction, under the account's threading lock.
// `merged` receives each removed id -> the one that remains.
ktl::Result<int64_t> JoinRelatedConversations(int64_t emailAccountId, int64_t into, const std::string& messageId,
                                              const std::vector<std::string>& references,
                                              std::map<int64_t, int64_t>& merged);

// The fold of JoinRelatedConversations over conversations already read with
// RelatedConversations (the message's own rows added since change nothing in
// them: whatever they find of its own rows is `into`). Writes only when there
// is something to fold.
ktl::Result<int64_t> FoldRelatedConversations(int64_t emailAccountId, int64_t into, std::set<int64_t> related,
                                              std::map<int64_t, int64_t>& merged);

// The conversations (ids other than 0) of the account's stored messages
// related to a message by identifiers, as JoinRelatedConversations reads them.
ktl::Result<std::set<int64_t>> RelatedConversations(int64_t emailAccountId, const std::string& messageId,
                                                    const std::vector<std::string>& references);
// Of `ids`, the account's conversation with the most messages (the lowest id
// among equals); 0 when none of them is the account's.
ktl::Result<int64_t> LargestConversation(int64_t emailAccountId, const std::set<int64_t>& ids);

// The References and In-Reply-To ids of a header section, as the threading
// rule reads them.
std::vector<std::string> NamedMessageIds(const HeaderSection& header);

}  // namespace models
