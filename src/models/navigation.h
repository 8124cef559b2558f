#pragma once
// Previous and next neighbours of an opened conversation or message in the
// list it came from. Lists run newest first: the previous neighbour is the
// nearest item at or after the current one's time, the next the nearest at
// or before it; the current item never names itself. Each neighbour is an
// identifier (a conversation's identifier or a message's Identifier) or none.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "models/ktl_email.h"
#include "models/ktl_email_conversation.h"
#include "models/ktl_email_data.h"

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
