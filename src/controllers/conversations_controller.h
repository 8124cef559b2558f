#pragma once
// The conversation lists of /api/folders and the conversations of
// /api/conversations. Every handler acts for the request's own user: an
// account or conversation of another user answers as a missing one.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/accounts/email_account.h"
#include "models/mail/folder.h"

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

// The mailbox actions over conversations (identifiers as the interface
// sends them), installed by the program from the mailbox-actions package;
// one that is not installed answers "<name> is not built yet" (as a failure).
struct ConversationActions {
  using Ids = std::vector<std::string>;
  std::function<ktl::Error(const models::EmailAccount&, const std::string& folder, const Ids&)> RemoveConversations;
  std::function<ktl::Error(const models::EmailAccount&, const Ids&, const models::EmailFolder& source,
                           const models::EmailFolder& destination)>
      MoveConversations;
  std::function<ktl::Error(const models::EmailAccount&, const Ids&, const std::string& mode)> ReadUnreadConversations;
  std::function<ktl::Error(const models::EmailAccount&, const Ids&, const std::string& mode)>
      ReadUnreadEncryptedConversations;
  std::function<ktl::Error(const models::EmailAccount&, const Ids&, const std::string& mode)> FlagUnflagConversations;
  std::function<ktl::Error(const models::EmailAccount&, const Ids&)> ArchiveConversations;
};
void SetConversationActions(ConversationActions actions);  // empty members keep what is installed
ConversationActions GetConversationActions();

struct KtlEmailConversationsController {
  // GET /api/conversations/:id: {"conversation": the thread view} of the
  // request user's account ("email_account_id", else the primary one,
  // enabled or not); "folder" (an identifier) or "is_encrypted_folder" 1,
  // "search", "passphrase". A passphrase given for a locked conversation is
  // remembered (as the user's settings allow) only when the view decrypted.
  static void GetOne(framework::Context& ctx);
  // The actions; each first chooses the account (ConversationActionAccount,
  // 403 with no body). Lists are "id" (or the path's :id for Delete) split
  // on every comma. Failures answer 403 with the error text as a JSON
  // string, except the spam pair, which answers "fail" (200).
  static void Delete(framework::Context& ctx);       // ":id", "folder": "success"
  static void Move(framework::Context& ctx);         // "source", "dest": unread counts; 404 for either folder
  static void ReportSpam(framework::Context& ctx);   // "source" (404) to the spam folder: "success" / "fail"
  static void NotSpam(framework::Context& ctx);      // spam folder to the first inbox: "success" / "fail"
  static void MarkRead(framework::Context& ctx);     // "encrypted" exactly "1": the encrypted variant; unread counts
  static void MarkUnRead(framework::Context& ctx);
  static void MarkFlag(framework::Context& ctx);     // unread counts
  static void MarkUnFlagged(framework::Context& ctx);
  static void Archive(framework::Context& ctx);      // "success"
};

}  // namespace controllers
