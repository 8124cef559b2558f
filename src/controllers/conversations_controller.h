#pragma once
// The conversation lists of /api/folders and the conversations of
// /api/conversations. Every handler acts for the request's own user: an
// account or conversation of another user answers as a missing one.
#include <optional>

#include "models/accounts/email_account.h"

namespace framework {
class Context;
}

namespace controllers {

struct FolderConversationsController {
  // GET /api/folders/:id/conversations: a page of the folder ("page",
  // "limit", "search", "email_account_id").
  static void GetConversations(framework::Context& ctx);
  // GET /api/folders/encrypted/conversations: a page of the virtual
  // encrypted folder.
  static void EncryptedConversations(framework::Context& ctx);
};

// The account of the conversation actions: "email_account_id" names an
// enabled account of the request's user; without it the user's primary
// account (enabled or not). None: the handler answers 403 with no body.
std::optional<models::EmailAccount> ConversationActionAccount(framework::Context& ctx);

struct KtlEmailConversationsController {
  // GET /api/conversations/:id: {"conversation": the thread view} of the
  // request user's account ("email_account_id", else the primary one,
  // enabled or not); "folder" (an identifier) or "is_encrypted_folder" 1,
  // "search", "passphrase". A passphrase given for a locked conversation is
  // remembered (as the user's settings allow) only when the view decrypted.
  static void GetOne(framework::Context& ctx);
};

}  // namespace controllers
