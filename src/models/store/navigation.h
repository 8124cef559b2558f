#pragma once
// Previous and next neighbours of an opened conversation or message in the
// list it came from. Lists run newest first and order items of one time as
// their pages do (conversations by row id in the same direction, a folder's
// messages by ascending id): the previous neighbour is the item just before
// the current one in that order, the next the one just after it; the current
// item never names itself, and stepping in one direction reaches every item. Each neighbour is an
// identifier (a conversation's identifier or a message's Identifier) or none.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "models/store/ktl_email.h"
#include "models/store/ktl_email_conversation.h"
#include "models/store/ktl_email_data.h"

namespace models {

struct NextPreviousIds {
  std::optional<std::string> Previous;
  std::optional<std::string> Next;
};
// {"previous_id": identifier or false, "next_id": identifier or false}.
void to_json(nlohmann::json& j, const NextPreviousIds& m);

// The row a neighbour query reads.
struct KtlEmailId {
  int64_t Id = 0;
  std::string Identifier;
  std::string Subject;
};
const orm::Model<KtlEmailId>& ModelOf(orm::Tag<KtlEmailId>);

// Conversations of a folder, by the link's time; a search term narrows them
// like the folder's conversation list.
NextPreviousIds GetNextPreviousConversationId(const KtlEmailConversation& conversation, const std::string& search,
                                              const KtlEmailConversationFolder& link);
// Messages of the current message's folder and user, not deleted, by time; a
// term narrows them to subjects containing it.
NextPreviousIds GetNextPreviousId(const KtlEmail& email, const std::string& search, const KtlEmailData& data);
// Messages of the virtual encrypted folder of the account (one per
// Message-ID, never another copy of the current one).
NextPreviousIds GetNextPreviousIdForEncryptedFolder(const KtlEmail& email, const std::string& search,
                                                    int64_t emailAccountId, const KtlEmailData& data);
// Conversations of the virtual encrypted folder, by their newest link's time.
NextPreviousIds GetNextPreviousIdForEncryptedFolderConversation(const KtlEmailConversation& conversation,
                                                                const std::string& search, int64_t latestTimeSent);

}  // namespace models
