#pragma once
// The folders a conversation has been filed in: folder rows joined with the
// conversation's links (ktl_email_conversation_folders).
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "models/mail/folder.h"
#include "models/store/ktl_email.h"

namespace models {

// Every folder linked to the conversation of the query keys "ConversationId"
// (its row id) and "EmailAccountId", by folder name. A failed query is logged
// ("EmailFolder err") and answered beside what was read.
ktl::Result<std::vector<EmailFolder>> GetKtlEmailFoldersByConversationId(const EmailQuery& query);

}  // namespace models
