/*
 * Answers requests to list, open and act on mail conversations. Listings gather their inputs into
 * one request struct and return the status and body the models layer gives back. Opening a
 * conversation narrows from account to conversation to folder link, and only then builds the
 * detail view with a chosen passphrase. The changing actions resolve an account of the requesting
 * user and then call functions installed through SetConversationActions, which must happen before
 * such a request or the handler reports an error. Those functions sit in one mutex-guarded struct
 * that handlers copy before use.
 */
#include "controllers/conversations_controller.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/logs.h"
#include "controllers/passphrase_session.h"
#include "framework/http_context.h"
#include "framework/session.h"
#include "models/accounts/account_settings.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/reading/detail_views.h"
#include "models/reading/listings.h"
#include "models/store/conversation_list.h"
#include "models/store/email_group.h"
#include "models/store/ktl_email_conversation.h"
#include "rest_api_auth/rest_api_auth.h"

namespace controllers {
namespace {

// The user id comes from the authenticated user and the folder from the route; the paging and
// search inputs stay as text for the models layer to interpret.
models::ListingRequest ListingOf(framework::Context& ctx) {
  models::ListingRequest request;
  request.userId = rest_api_auth::RequestUser(ctx)->KtlUserId();
  request.emailAccountId = ctx.Input("email_account_id");
  request.folder = ctx.Param("id");
  request.search = ctx.Input("search");
  request.page = ctx.Input("page");
  request.limit = ctx.Input("limit");
  return request;
}

void Answer(framework::Context& ctx, const models::ListingReply& reply) {
  // A null body means the reply is a bare status; writing it as JSON would send the text "null"
  // instead.
  if (reply.body.is_null()) return ctx.SetStatus(reply.status);
  ctx.WriteJson(reply.status, reply.body);
}

}  // namespace

void FolderConversationsController::GetConversations(framework::Context& ctx) {
  // The message list of the virtual encrypted folder is the folders
  // controller's; it has no conversation page under this route.
  if (ctx.Param("id") == "encrypted") return ctx.SetStatus(404);
  Answer(ctx, models::GetConversations(ListingOf(ctx)));
}

void FolderConversationsController::EncryptedConversations(framework::Context& ctx) {
  Answer(ctx, models::EncryptedConversations(ListingOf(ctx)));
}

}  // namespace controllers

namespace controllers {
namespace {

// The whole text must be a decimal number. Empty, overflowing or partly numeric text such as "12a"
// gives 0, which callers treat as no usable id or as an unset flag.
int64_t ParseId(const std::string& text) {
  int64_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return 0;
  return value;
}

// The steady clock keeps the measured time right even when the system clock is adjusted meanwhile.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Stores the passphrase in the user's settings (as they allow) and in the
// web session, in the background; the task holds ids and the session only.
void RememberPassphrase(int64_t accountId, int64_t userId, const std::string& passphrase,
                        std::shared_ptr<framework::Session> session) {
  // Requests can arrive concurrently, so the counter is atomic. Each task gets its own name
  // ("passphrase:1", "passphrase:2"), whichever account it is queued for.
  static std::atomic<uint64_t> serial{0};
  models::QueueAccountWork(accountId, "passphrase:" + std::to_string(++serial), [userId, passphrase, session] {
    // The settings are read when the task runs, not when it was queued, so a change to "never"
    // made in between still keeps the passphrase out of the session.
    auto settings = models::GetAccountSettingsByKtlUserId(userId);
    if (!settings.ok()) return;
    settings.value.SetPassphraseValue(passphrase);
    if (settings.value.RememberPassphraseDuration != "never" && session)
      session->Set(PassphraseSessionKey(userId), passphrase);
  });
}

}  // namespace

std::optional<models::EmailAccount> ConversationActionAccount(framework::Context& ctx) {
  const int64_t userId = rest_api_auth::RequestUser(ctx)->KtlUserId();
  const std::string given = ctx.Input("email_account_id");
  if (given.empty()) {
    auto primary = models::GetPrimaryEmailAccount(userId);
    // The owner is checked again on the row found, so a primary account belonging to someone else
    // is not accepted.
    if (primary.ok() && primary.value.EmailAccountKtlUserId == userId) return primary.value;
  }
  // Owner, enabled flag and id are asked in one query. An id of another user's account or of a
  // disabled one therefore finds no row, and the caller sees the same empty result as for an
  // unknown id.
  auto rows = models::GetAllEmailAccount(
      {{"EmailAccountKtlUserId", std::to_string(userId)}, {"EmailAccountEnabled", "1"}, {"Id", given}}, {}, {}, {}, 0,
      1);
  if (!rows.ok() || rows.value.rows.size() != 1) return std::nullopt;
  return rows.value.rows.front();
}

// Each lookup confirms that its row belongs to the one before: account to user, conversation to
// account, folder link to both. A handler change must keep that order, since the later queries use
// ids taken from the rows already checked.
void KtlEmailConversationsController::GetOne(framework::Context& ctx) {
  base::logs::Info("KtlEmailConversationsController.GetOne");
  auto as = rest_api_auth::RequestUser(ctx);
  const int64_t userId = as->KtlUserId();
  std::string accountText = ctx.Input("email_account_id");
  // Without an account id the primary account is used. If there is none the text stays empty,
  // ParseId gives 0, and the lookup below is made with that id.
  if (accountText.empty()) {
    auto primary = models::GetPrimaryEmailAccount(userId);
    if (primary.ok()) accountText = std::to_string(primary.value.Id);
  }
  // The enabled flag is not asked here; the owner is.
  auto account = models::GetEmailAccountById(ParseId(accountText));
  // Another user's account gets the same 404 as a missing one, so the answer does not tell them
  // apart.
  if (!account.ok() || account.value.EmailAccountKtlUserId != userId) return ctx.SetStatus(404);

  auto found = models::GetKtlEmailConversationByConversationId(ctx.Param("id"));
  // The conversation is looked up by its id alone, so this comparison is what ties it to the
  // user's account.
  if (!found.ok() || found.value.EmailAccountId != account.value.Id) return ctx.SetStatus(404);
  const models::KtlEmailConversation conversation = found.value;

  const std::string passphrase = ctx.Input("passphrase");
  const int encryptedFolder = int(ParseId(ctx.Input("is_encrypted_folder")));
  const std::string search = ctx.Input("search");

  std::optional<models::EmailFolder> folder;
  // For the encrypted folder the "folder" input is not used; the conversation's latest folder in
  // this account stands in, because the later steps need a real folder row. Any value other than
  // 1, including text that is not a number, takes the ordinary branch.
  if (encryptedFolder == 1) {
    auto latest = models::GetLatestKtlEmailFolderByConversationId(
        {{"ConversationId", conversation.Id}, {"EmailAccountId", account.value.Id}});
    if (latest.ok()) folder = latest.value;
  } else {
    auto rows = models::GetAllEmailFolder({{"Identifier", ctx.Input("folder")},
                                           {"FolderEmailAccountId", std::to_string(account.value.Id)},
                                           {"KtlUserId", std::to_string(userId)}},
                                          {}, {}, {}, 0, 1);
    if (rows.ok() && !rows.value.rows.empty()) folder = rows.value.rows.front();
  }
  if (!folder) {
    // An unknown folder still gets a body shaped like an empty message page, unlike the other 404
    // answers here, which carry only the status.
    return ctx.WriteJson(404, {{"emails", nlohmann::json::array()},
                               {"meta",
                                {{"total", 0},
                                 {"limit_start", 0},
                                 {"limit_end", 0},
                                 {"previous_page", false},
                                 {"next_page", false}}}});
  }
  // A folder that exists is not enough: the conversation must be linked to it. The detail view
  // below is built from this link row.
  auto link = models::GetKtlEmailConversationFolderByConversationIdFolderId(account.value.Id, conversation.Id,
                                                                            folder->Id);
  if (!link.ok()) return ctx.SetStatus(404);
  auto flags = models::GetKtlEmailConversationMeta(account.value.Id, conversation.Id);
  if (!flags.ok()) {
    base::logs::Error("GetKtlEmailConversationMeta error", flags.err.message());
    return ctx.SetStatus(404);
  }

  // The passphrase: the one given, else (a locked conversation, memory
  // allowed) the session's, else the remembered one.
  auto started = std::chrono::steady_clock::now();
  const bool locked = flags.value.IsLocked == 1;
  auto settings = models::GetAccountSettingsByKtlUserId(userId);
  // The choice is kept apart from the user's own input, because only a passphrase typed in this
  // request is remembered further down, not one that came from the session or settings.
  std::string chosen = passphrase;
  // settings.ok() is tested before its value is read. If the settings cannot be loaded, nothing
  // remembered is used and the view is built with an empty passphrase.
  if (passphrase.empty() && locked && settings.ok() && settings.value.RememberPassphraseDuration != "never") {
    // An empty session value counts as no value, so the stored passphrase still gets its turn.
    if (auto cached = PassphraseFromSession(ctx, userId); cached && !cached->empty()) {
      base::logs::Info("Decrypt :: Reading passphrase from session");
      chosen = *cached;
    } else {
      chosen = settings.value.GetPassphraseValue();
    }
  }
  base::logs::Info("Decrypt :: Reading passphrase took", Seconds(started));

  started = std::chrono::steady_clock::now();
  auto view = models::FormatKtlEmailConversationDetail(*as, conversation, account.value, link.value, chosen, search,
                                                       encryptedFolder, *folder);
  base::logs::Info("FormatKtlEmailConversationDetail took", Seconds(started));
  // Success needs an "error" key that is exactly false. No view, or a view without that key,
  // counts as not decrypted.
  const bool decrypted = view && view->contains("error") && (*view)["error"] == false;
  // A passphrase is remembered only after it has opened a locked conversation, so a mistyped one
  // does not replace a good one. The session is handed over as a shared pointer, which keeps it
  // alive for the background task.
  if (!passphrase.empty() && locked && decrypted)
    RememberPassphrase(account.value.Id, userId, passphrase, ctx.SessionStart());
  // When the formatter gives no view, the answer is still 200, with "conversation" set to null.
  ctx.WriteJson(200, {{"conversation", view ? *view : nlohmann::json(nullptr)}});
}

}  // namespace controllers

namespace controllers {
namespace {

// A function-local static is built on first use, so the actions can be installed even while other
// files' static objects are being initialised.
std::mutex& ActionsMu() {
  static std::mutex mu;
  return mu;
}
// Hands out a reference to the shared struct; the caller must hold ActionsMu for as long as it
// uses it.
ConversationActions& InstalledActions() {
  static ConversationActions actions;
  return actions;
}

// Gives the handlers an ordinary error for an action nobody installed. Calling the empty
// std::function would throw instead.
ktl::Error NotBuilt(const char* name) {
  base::logs::Error(name, "is not built yet");
  return ktl::Error(std::string(name) + " is not built yet");
}

// Pieces are neither trimmed, deduplicated nor dropped when empty: "a,,b" gives "a", "" and "b",
// and empty text gives one empty id. The list passed to an action is therefore never empty.
std::vector<std::string> SplitIds(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

nlohmann::json UnreadCounts(int64_t userId) {
  nlohmann::json list = nlohmann::json::array();
  for (const models::EmailCount& c : models::GetUnreadEmailCount(userId)) {
    nlohmann::json j;
    models::to_json(j, c);
    list.push_back(std::move(j));
  }
  return list;
}

// The account's folder of the identifier.
std::optional<models::EmailFolder> AccountFolder(const models::EmailAccount& account, const std::string& identifier) {
  // The account id is part of the filter, so an identifier that exists only in another account
  // finds nothing.
  auto rows = models::GetAllEmailFolder(
      {{"Identifier", identifier}, {"FolderEmailAccountId", std::to_string(account.Id)}}, {}, {}, {}, 0, 1);
  if (!rows.ok() || rows.value.rows.empty()) return std::nullopt;
  return rows.value.rows.front();
}

using Ids = ConversationActions::Ids;

// Unread counts on success, the error text (403) on failure.
void AnswerCounts(framework::Context& ctx, const ktl::Error& err) {
  // The error text is sent as a JSON string, not as an object.
  if (err) return ctx.WriteJson(403, err.message());
  ctx.WriteJson(200, UnreadCounts(rest_api_auth::RequestUser(ctx)->KtlUserId()));
}

// Serves both directions; the mode goes unchanged to the installed function. The "encrypted" input
// selects a separate function, and only the exact text "1" does so.
void ReadState(framework::Context& ctx, const std::string& mode) {
  auto account = ConversationActionAccount(ctx);
  if (!account) return ctx.SetStatus(403);
  const Ids ids = SplitIds(ctx.Input("id"));
  // Working on one copy means the function tested for presence below is the same one that is
  // called, even if another thread installs a replacement in between.
  const ConversationActions actions = GetConversationActions();
  ktl::Error err;
  if (ctx.Input("encrypted") == "1") {
    err = actions.ReadUnreadEncryptedConversations ? actions.ReadUnreadEncryptedConversations(*account, ids, mode)
                                                   : NotBuilt("ReadUnreadEncryptedConversations");
  } else {
    err = actions.ReadUnreadConversations ? actions.ReadUnreadConversations(*account, ids, mode)
                                          : NotBuilt("ReadUnreadConversations");
  }
  AnswerCounts(ctx, err);
}

// Unlike ReadState this has no encrypted variant; the "encrypted" input is not read.
void FlagState(framework::Context& ctx, const std::string& mode) {
  auto account = ConversationActionAccount(ctx);
  if (!account) return ctx.SetStatus(403);
  const ConversationActions actions = GetConversationActions();
  AnswerCounts(ctx, actions.FlagUnflagConversations
                        ? actions.FlagUnflagConversations(*account, SplitIds(ctx.Input("id")), mode)
                        : NotBuilt("FlagUnflagConversations"));
}

// Shared by the move and both spam handlers. Inside the controller's methods it must be called as
// controllers::Move, because the member function Move hides the unqualified name.
ktl::Error Move(const models::EmailAccount& account, const Ids& ids, const models::EmailFolder& source,
                const models::EmailFolder& destination) {
  const ConversationActions actions = GetConversationActions();
  return actions.MoveConversations ? actions.MoveConversations(account, ids, source, destination)
                                   : NotBuilt("MoveConversations");
}

}  // namespace

// Installing merges: only the functions that are set replace the current ones. Separate modules
// can each install their own part in any order, but passing an empty function does not remove an
// installed one.
void SetConversationActions(ConversationActions actions) {
  std::lock_guard<std::mutex> lock(ActionsMu());
  ConversationActions& a = InstalledActions();
  if (actions.RemoveConversations) a.RemoveConversations = std::move(actions.RemoveConversations);
  if (actions.MoveConversations) a.MoveConversations = std::move(actions.MoveConversations);
  if (actions.ReadUnreadConversations) a.ReadUnreadConversations = std::move(actions.ReadUnreadConversations);
  if (actions.ReadUnreadEncryptedConversations)
    a.ReadUnreadEncryptedConversations = std::move(actions.ReadUnreadEncryptedConversations);
  if (actions.FlagUnflagConversations) a.FlagUnflagConversations = std::move(actions.FlagUnflagConversations);
  if (actions.ArchiveConversations) a.ArchiveConversations = std::move(actions.ArchiveConversations);
}

// Returns a copy, so the lock is released before an action runs. A slow action then blocks neither
// other requests nor a later installation.
ConversationActions GetConversationActions() {
  std::lock_guard<std::mutex> lock(ActionsMu());
  return InstalledActions();
}

void KtlEmailConversationsController::Delete(framework::Context& ctx) {
  const std::string folder = ctx.Input("folder");
  base::logs::Info("KtlEmailConversationsController.Delete", "started", folder);
  auto account = ConversationActionAccount(ctx);
  if (!account) return ctx.SetStatus(403);
  const ConversationActions actions = GetConversationActions();
  // The ids come from the route here, while the other actions read them from the "id" input. The
  // folder is passed on as the identifier given, without being looked up first.
  ktl::Error err = actions.RemoveConversations ? actions.RemoveConversations(*account, folder, SplitIds(ctx.Param("id")))
                                               : NotBuilt("RemoveConversations");
  if (err) return ctx.WriteJson(403, err.message());
  ctx.WriteJson(200, "success");
}

// Both folders are searched in the same resolved account, so a move cannot cross accounts. Nothing
// is moved unless both are found, and success answers with fresh unread counts so the client can
// update its folders.
void KtlEmailConversationsController::Move(framework::Context& ctx) {
  auto account = ConversationActionAccount(ctx);
  if (!account) return ctx.SetStatus(403);
  auto source = AccountFolder(*account, ctx.Input("source"));
  if (!source) return ctx.SetStatus(404);
  base::logs::Info("source folder found");
  auto destination = AccountFolder(*account, ctx.Input("dest"));
  if (!destination) return ctx.SetStatus(404);
  base::logs::Info("destination folder found");
  AnswerCounts(ctx, controllers::Move(*account, SplitIds(ctx.Input("id")), *source, *destination));
}

// A missing account or source folder answers with an error status, but from there on a failure is
// reported as 200 with "fail". Clients must read the body to know the outcome.
void KtlEmailConversationsController::ReportSpam(framework::Context& ctx) {
  auto account = ConversationActionAccount(ctx);
  if (!account) return ctx.SetStatus(403);
  auto source = AccountFolder(*account, ctx.Input("source"));
  if (!source) return ctx.SetStatus(404);
  const models::EmailFolder spam = models::GetEmailSpamFolder(account->Id);
  // An id of 0 is how the lookup's result says that the account has no spam folder.
  if (spam.Id == 0) {
    base::logs::Info("failed to localte spam folder.");
    return ctx.WriteJson(200, "fail");
  }
  base::logs::Info("spam folder identifier: ", spam.Identifier);
  if (ktl::Error err = controllers::Move(*account, SplitIds(ctx.Input("id")), *source, spam)) {
    base::logs::Error("ReportSpam error", err.message());
    return ctx.WriteJson(200, "fail");
  }
  ctx.WriteJson(200, "success");
}

// The reverse of ReportSpam with both ends fixed: from the account's spam folder to its first
// inbox folder. No "source" input is read, so neither folder can be chosen by the request.
void KtlEmailConversationsController::NotSpam(framework::Context& ctx) {
  auto account = ConversationActionAccount(ctx);
  if (!account) return ctx.SetStatus(403);
  const models::EmailFolder spam = models::GetEmailSpamFolder(account->Id);
  if (spam.Id == 0) {
    base::logs::Info("failed to localte spam folder.");
    return ctx.WriteJson(200, "fail");
  }
  const std::vector<models::EmailFolder> inboxes = models::GetEmailInboxFolders(account->Id);
  // This check must stay ahead of the uses of front() below, which is undefined on an empty
  // vector.
  if (inboxes.empty()) {
    base::logs::Info("failed to localte Inbox folder.");
    return ctx.WriteJson(200, "fail");
  }
  base::logs::Info("Inbox folder identifier: ", inboxes.front().Identifier);
  if (ktl::Error err = controllers::Move(*account, SplitIds(ctx.Input("id")), spam, inboxes.front())) {
    base::logs::Error("NotSpam error", err.message());
    return ctx.WriteJson(200, "fail");
  }
  ctx.WriteJson(200, "success");
}

// These four fix the mode text the installed functions receive: "read" or "unread" for the read
// state, "add" or "remove" for the flag.
void KtlEmailConversationsController::MarkRead(framework::Context& ctx) { ReadState(ctx, "read"); }
void KtlEmailConversationsController::MarkUnRead(framework::Context& ctx) { ReadState(ctx, "unread"); }
void KtlEmailConversationsController::MarkFlag(framework::Context& ctx) { FlagState(ctx, "add"); }
void KtlEmailConversationsController::MarkUnFlagged(framework::Context& ctx) { FlagState(ctx, "remove"); }

// Answers "success" rather than unread counts, as Delete does, so a client that shows counts has
// to fetch them separately.
void KtlEmailConversationsController::Archive(framework::Context& ctx) {
  auto account = ConversationActionAccount(ctx);
  if (!account) return ctx.SetStatus(403);
  const ConversationActions actions = GetConversationActions();
  ktl::Error err = actions.ArchiveConversations ? actions.ArchiveConversations(*account, SplitIds(ctx.Input("id")))
                                                : NotBuilt("ArchiveConversations");
  if (err) return ctx.WriteJson(403, err.message());
  ctx.WriteJson(200, "success");
}

}  // namespace controllers
