#pragma once
// The list rows of the interface: one stored copy of a message in a folder,
// or one conversation of a folder page seen through its newest message there.
// Both rows share their keys, the preview, the sender's avatar and trust, and
// the attachment list. Flags are integers 0/1, the reply flag a boolean.
//
// The rows are shown to the owner of the copy (its KtlUserId): the sender
// rule and the attachment list read that owner's accounts, contacts and
// attachment rows, never those of whoever is signed in at the moment.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "models/mail/folder.h"
#include "models/store/conversation_list.h"
#include "models/store/email_attachment.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_data.h"

namespace models {

// The message row; the missing-row error (not logged) when the copy's
// account has no content row for its Message-ID.
ktl::Result<nlohmann::json> FormatKtlEmail(const KtlEmail& copy, const EmailFolder& folder);
// The conversation row, its folder showing `folderCount` as mail_count; an
// error (logged) when the newest message or its content row cannot be read.
ktl::Result<nlohmann::json> FormatKtlEmailConversation(const KtlEmailConversationListItem& item,
                                                       const EmailFolder& folder, uint32_t folderCount);

// The preview length in characters, and the preview of an encrypted message.
size_t EmailListTextLimit();
std::string EncryptedByKestrelleText();

// The preview of a plain part file: its text without markup (escaped), cut
// to `limit` characters when longer than `limit` bytes. Only as much of the
// file is read as the preview needs. Empty for a file that is not named or
// cannot be read.
std::string PartFilePreview(const std::string& path, size_t limit);

// The attachment rows of the content row's message that belong to its owner
// and account (rows tied to another account's copy are left out), in id order.
std::vector<EmailAttachment> OwnedAttachments(const KtlEmailData& data);

// The sender keys of both views: avatar text and branded path, then the
// owner's own picture when the sender is one of the owner's addresses
// (exactly), else a fully or partially trusted contact's. Answers whether the
// sender is the owner (`own`) and, for a trusted friend or the owner, whether
// an encrypted reply is possible (`canReplyEncrypted`).
struct SenderAvatar {
  bool own = false;
  bool canReplyEncrypted = false;
};
SenderAvatar FillSenderAvatar(nlohmann::json& row, const KtlEmailData& data, int64_t ownerKtlId);

}  // namespace models
