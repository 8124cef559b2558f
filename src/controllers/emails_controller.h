#pragma once
// /api/emails and DELETE /api/conversations/emails/:id: the mailbox actions
// on single e-mails of one of the request user's accounts. Every handler acts
// for the request's own user: an account is the user's primary one or an
// enabled one of theirs named by "email_account_id" (403 otherwise), and the
// actions take only that account's rows.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "models/accounts/service_tokens.h"
#include "models/store/ktl_email.h"

namespace framework {
class Context;
}

namespace controllers {

// The message view of one copy (the copy, the key passphrase, the search text
// of the list it was opened from, 1 when opened from the encrypted view):
// the object, an empty object for a copy without content, or nothing. The
// reading subsystem installs it with the route GET /api/emails/:id; until
// then GetOne answers the view as nothing.
using MessageViewBuilder = std::function<std::optional<nlohmann::json>(
    models::ServiceUser& as, const models::KtlEmail& copy, const std::string& passphrase, const std::string& search,
    int64_t encryptedView)>;
void SetMessageViewBuilder(MessageViewBuilder builder);  // nullptr: the stand-in
bool MessageViewBuilderInstalled();

struct EmailsController {
  // Do nothing: 200 with an empty body.
  static void GetAll(framework::Context& ctx);
  static void Post(framework::Context& ctx);
  static void Put(framework::Context& ctx);
  // {"email": the message view or null} of a copy of the user's; 404 for a
  // copy that is not theirs or has no content row. The passphrase given is
  // remembered (by the user's passphrase memory) only when it opened the
  // message; it is never logged.
  static void GetOne(framework::Context& ctx);
  // ":id" comma-separated: the identifiers as split, whatever the outcome.
  static void Delete(framework::Context& ctx);
  // One identifier: {} (gone for good), {"email": trash row}, {"deleted":
  // true}; 400 "fail" for several, 400 {"error"} when the deletion failed.
  static void DeleteConversationEmail(framework::Context& ctx);
  // "id" comma-separated; "encrypted" = "1" for the view over several
  // folders. Answer: the unread counts of the user's accounts.
  static void MarkRead(framework::Context& ctx);
  static void MarkUnRead(framework::Context& ctx);
  static void MarkFlag(framework::Context& ctx);
  static void MarkUnFlagged(framework::Context& ctx);
  // "source", "dest" folder identifiers of the account (404 when either is
  // not one): the id list.
  static void Move(framework::Context& ctx);
  // "success" or "fail".
  static void ReportSpam(framework::Context& ctx);
  static void NotSpam(framework::Context& ctx);
  // The id list.
  static void Archive(framework::Context& ctx);
  // The account's diagnostic server search; answers "search".
  static void Search(framework::Context& ctx);
};

}  // namespace controllers
