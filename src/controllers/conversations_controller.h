#pragma once
// The conversation lists of /api/folders and the conversations of
// /api/conversations. Every handler acts for the request's own user: an
// account or conversation of another user answers as a missing one.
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

}  // namespace controllers
