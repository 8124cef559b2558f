/*
 * Serves the message actions of the interface: viewing one message, deleting, marking, moving,
 * sorting out spam, archiving and searching. The action handlers first choose a mail account,
 * answering 403 without one, and then pass it to a model function, mostly with the ids split from
 * "id". Several of them only log a failed action and answer as usual, so their 200 does not prove
 * that the action worked. GetOne instead starts from the message row, checks its owner and renders
 * it through a builder that must be installed beforehand with SetMessageViewBuilder.
 */
#include "controllers/emails_controller.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/logs.h"
#include "controllers/mail_account_choice.h"
#include "controllers/passphrase_session.h"
#include "controllers/service_answers.h"
#include "models/accounts/account_settings.h"
#include "models/store/ktl_email_data.h"
#include "framework/http_context.h"
#include "models/mail/actions.h"
#include "models/mail/folder_queries.h"
#include "models/mail/imap_queries.h"
#include "models/store/email_group.h"
#include "models/store/store_ports.h"
#include "rest_api_auth/rest_api_auth.h"

namespace controllers {

namespace {

using Json = nlohmann::json;

Json UnreadCounts(const framework::Context& ctx) {
  Json out = Json::array();
  for (const auto& c : models::GetUnreadEmailCount(RequestKtlUserId(ctx))) out.push_back(c);
  return out;
}

Json IdList(const std::vector<std::string>& ids) {
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

// The read and flag handlers: the action's failure is logged; the answer is
// the unread counts either way.
using MarkFn = ktl::Error (*)(const models::EmailAccount&, const std::vector<std::string>&, const std::string&);
// Shared body of the four mark routes: "encrypted" equal to "1" picks the second function and its
// label, any other value the first. The labels end in an open "[" because the account address and
// the closing bracket are appended here.
void Mark(framework::Context& ctx, MarkFn plain, MarkFn encrypted, const std::string& mode, const char* plainLabel,
          const char* encryptedLabel) {
  auto account = ChooseMailAccount(ctx);
  if (!account) return ctx.SetStatus(403);
  const auto ids = SplitIds(ctx.Input("id"));
  const bool inEncrypted = ctx.Input("encrypted") == "1";
  if (auto err = (inEncrypted ? encrypted : plain)(*account, ids, mode)) {
    base::logs::Error(std::string(inEncrypted ? encryptedLabel : plainLabel) + account->EmailAccountEmail + "]",
                      err.message());
  }
  // Counted after the action, so the numbers reflect whatever it changed.
  ctx.WriteJson(200, UnreadCounts(ctx));
}

// Guards gView, which can be replaced while requests are reading it.
std::mutex gViewMu;
MessageViewBuilder gView;

}  // namespace

// Replaces any earlier builder; an empty one uninstalls it, and GetOne then answers a null
// "email".
void SetMessageViewBuilder(MessageViewBuilder builder) {
  std::lock_guard<std::mutex> lock(gViewMu);
  gView = std::move(builder);
}

bool MessageViewBuilderInstalled() {
  std::lock_guard<std::mutex> lock(gViewMu);
  return bool(gView);
}

// Finds the copy by identifier, proves ownership, settles which passphrase to use, then lets the
// installed builder render the message. A missing message and somebody else's both give 404, so
// the answer does not reveal which identifiers exist.
void EmailsController::GetOne(framework::Context& ctx) {
  const int64_t user = RequestKtlUserId(ctx);
  auto rows = models::GetAllKtlEmail({{"Identifier", ctx.Input("id")}}, {}, {}, {}, {}, 0, 1);
  if (rows.err || rows.value.rows.empty()) return ctx.SetStatus(404);
  const models::KtlEmail copy = rows.value.rows.front();
  // Only the request user's own copies, of an account of theirs.
  auto account = models::GetEmailAccountById(copy.EmailAccountId);
  // The test for user <= 0 comes first because a zero user id would otherwise match a row whose
  // owner is also 0. Both the copy and its account must belong to the user.
  if (user <= 0 || copy.KtlUserId != user || account.err || account.value.EmailAccountKtlUserId != user) {
    return ctx.SetStatus(404);
  }
  std::string passphrase = ctx.Input("passphrase");
  const int64_t encryptedView = ParseIntParam(ctx.Input("is_encrypted_folder"));
  const std::string search = ctx.Input("search");
  auto data = models::GetKtlEmailDataByMessageId(copy.EmailAccountId, copy.MessageId);
  if (data.err) return ctx.SetStatus(404);
  auto settings = models::GetAccountSettingsByKtlUserId(user);
  // Settings that cannot be read count as not remembering, which also guarantees that
  // settings.value is usable wherever this flag is true.
  const bool remembering = !settings.err && settings.value.RememberPassphraseDuration != "never";
  const bool encrypted = !data.value.EncryptedDataFileName.empty();
  const bool given = !passphrase.empty();
  // A typed passphrase takes precedence; the remembered one is looked up only for an encrypted
  // message sent without one, first in the session and then in the account settings.
  if (encrypted && remembering && !given) {
    const auto started = std::chrono::steady_clock::now();
    if (auto cached = PassphraseFromSession(ctx, user)) {
      passphrase = *cached;
      base::logs::Info("Decrypt :: Reading passphrase from session");
    } else {
      passphrase = settings.value.GetPassphraseValue();
    }
    base::logs::Info("Decrypt :: Reading passphrase took",
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                         .count());
  }
  // The builder is copied under the lock and called after its release, so a slow rendering does
  // not block other requests, nor can a builder that calls SetMessageViewBuilder deadlock.
  MessageViewBuilder view;
  {
    std::lock_guard<std::mutex> lock(gViewMu);
    view = gView;
  }
  std::optional<Json> shown;
  if (view) {
    shown = view(*rest_api_auth::RequestUser(ctx), copy, passphrase, search, encryptedView);
  } else {
    base::logs::Info("FormatKtlEmailDetail is not built yet");
  }
  // A passphrase the user typed is kept only when it opened the message (the
  // view reports no error), so a mistyped one never replaces a good one.
  if (encrypted && remembering && given && shown && shown->is_object() && shown->contains("error") &&
      (*shown)["error"] == false) {
    // Settings are read again because rendering came in between and the earlier copy may be stale.
    // If this read fails, the session does not get the passphrase either; the answer stays the
    // same.
    auto fresh = models::GetAccountSettingsByKtlUserId(user);
    if (!fresh.err) {
      fresh.value.SetPassphraseValue(passphrase);
      SavePassphraseInSession(ctx, user, passphrase);
    }
  }
  ctx.WriteJson(200, {{"email", shown ? *shown : Json(nullptr)}});
}

void EmailsController::GetAll(framework::Context& ctx) { ctx.SetStatus(200); }
void EmailsController::Post(framework::Context& ctx) { ctx.SetStatus(200); }
void EmailsController::Put(framework::Context& ctx) { ctx.SetStatus(200); }

// Answers with the requested ids, not with those actually removed, and does so even after a logged
// failure.
void EmailsController::Delete(framework::Context& ctx) {
  auto account = ChooseMailAccount(ctx);
  if (!account) return ctx.SetStatus(403);
  const auto ids = SplitIds(ctx.Input("id"));
  if (ctx.Input("delete_from_encrypted_folder") == "1") {
    if (auto err = models::RemoveEncryptedEmails(*account, ids)) {
      base::logs::Error("RemoveEncryptedEmails error[" + account->EmailAccountEmail + "]", err.message());
    }
  } else {
    auto removed = models::RemoveEmails(*account, ids);
    if (removed.err) base::logs::Error("RemoveEmails error[" + account->EmailAccountEmail + "]", removed.err.message());
  }
  ctx.WriteJson(200, IdList(ids));
}

// Unlike Delete, this reports failures to the client as 400 and accepts at most one id: two ids
// give "fail" before anything is removed. After a plain removal it answers the list form of the
// trashed message where it can.
void EmailsController::DeleteConversationEmail(framework::Context& ctx) {
  base::logs::Info("Ktl_emailsController.DeleteConversationEmail");
  auto account = ChooseMailAccount(ctx);
  if (!account) return ctx.SetStatus(403);
  const auto ids = SplitIds(ctx.Input("id"));
  if (ids.size() > 1) return ctx.WriteJson(400, "fail");
  if (ctx.Input("delete_from_encrypted_folder") == "1") {
    if (auto err = models::RemoveEncryptedEmails(*account, ids)) return ctx.WriteJson(400, {{"error", err.message()}});
    return ctx.WriteJson(200, Json::object());
  }
  auto removed = models::RemoveEmails(*account, ids);
  if (removed.err) return ctx.WriteJson(400, {{"error", removed.err.message()}});
  base::logs::Info("trashedIdentifiers", IdList(removed.value).dump());
  if (removed.value.empty()) return ctx.WriteJson(200, Json::object());
  // The lookup uses the identifier RemoveEmails returned, not the one requested. If no row is
  // found under it, the client only learns that the message was deleted.
  auto row = models::GetKtlEmailByIdentifier(removed.value.front());
  if (row.err) return ctx.WriteJson(200, {{"deleted", true}});
  auto folder = models::GetEmailFolderById(row.value.FolderId);
  if (folder.err) return ctx.WriteJson(200, Json::object());
  auto formatted = models::ports::FormatKtlEmail(row.value, folder.value);
  if (formatted.err) {
    // The row is in the trash; only its list form is missing.
    base::logs::Error("FormatKtlEmail error", formatted.err.message());
    return ctx.WriteJson(200, {{"deleted", true}});
  }
  ctx.WriteJson(200, {{"email", formatted.value}});
}

// The read and unread routes share one pair of functions and differ in the mode string and log
// labels; the two flag routes do the same with "add" and "remove".
void EmailsController::MarkRead(framework::Context& ctx) {
  Mark(ctx, models::ReadUnreadEmails, models::ReadUnreadEncryptedEmails, "read", "ReadEmails error[",
       "ReadEncryptedEmails error[");
}
void EmailsController::MarkUnRead(framework::Context& ctx) {
  Mark(ctx, models::ReadUnreadEmails, models::ReadUnreadEncryptedEmails, "unread", "UnreadEmails error[",
       "UnreadEncryptedEmails error[");
}
void EmailsController::MarkFlag(framework::Context& ctx) {
  Mark(ctx, models::FlagUnflagEmails, models::FlagUnflagEncryptedEmails, "add", "FlagEmails error[",
       "FlagEncryptedEmails error[");
}
void EmailsController::MarkUnFlagged(framework::Context& ctx) {
  Mark(ctx, models::FlagUnflagEmails, models::FlagUnflagEncryptedEmails, "remove", "UnflagEmails error[",
       "UnflagEncryptedEmails error[");
}

// Both folders are resolved against the chosen account before anything moves, so an unknown source
// or destination gives 404 and leaves the messages where they are.
void EmailsController::Move(framework::Context& ctx) {
  auto account = ChooseMailAccount(ctx);
  if (!account) return ctx.SetStatus(403);
  auto source = AccountFolder(*account, ctx.Input("source"));
  if (!source) return ctx.SetStatus(404);
  auto dest = AccountFolder(*account, ctx.Input("dest"));
  if (!dest) return ctx.SetStatus(404);
  const auto ids = SplitIds(ctx.Input("id"));
  if (auto err = models::MoveEmails(*account, ids, *source, *dest)) {
    base::logs::Error("MoveEmails error[" + account->EmailAccountEmail + "]", err.message());
  }
  ctx.WriteJson(200, IdList(ids));
}

// Failures past the account and source checks still answer 200, so the client must read the body,
// "success" or "fail", to know the outcome.
void EmailsController::ReportSpam(framework::Context& ctx) {
  auto account = ChooseMailAccount(ctx);
  if (!account) return ctx.SetStatus(403);
  auto source = AccountFolder(*account, ctx.Input("source"));
  if (!source) return ctx.SetStatus(404);
  auto spam = models::GetEmailSpamFolder(account->Id);
  // An Id of 0 is how the lookup says that the account has no spam folder.
  if (spam.Id == 0) {
    base::logs::Error("failed to localte spam folder.");
    return ctx.WriteJson(200, "fail");
  }
  base::logs::Info("spam folder identifier: ", spam.Identifier);
  if (auto err = models::MoveEmails(*account, SplitIds(ctx.Input("id")), *source, spam)) {
    base::logs::Error("Mark as spam error[" + account->EmailAccountEmail + "]", err.message());
    return ctx.WriteJson(200, "fail");
  }
  ctx.WriteJson(200, "success");
}

// The request names no folders: the account's spam folder is the source and its first inbox folder
// the destination.
void EmailsController::NotSpam(framework::Context& ctx) {
  auto account = ChooseMailAccount(ctx);
  if (!account) return ctx.SetStatus(403);
  auto spam = models::GetEmailSpamFolder(account->Id);
  if (spam.Id == 0) {
    base::logs::Error("failed to localte spam folder.");
    return ctx.WriteJson(200, "fail");
  }
  base::logs::Info("spam folder identifier: ", spam.Identifier);
  auto inboxes = models::GetEmailInboxFolders(account->Id);
  // Must precede the front() calls below, which are undefined on an empty list.
  if (inboxes.empty()) {
    base::logs::Error("failed to localte Inbox folder.");
    return ctx.WriteJson(200, "fail");
  }
  base::logs::Info("Inbox folder identifier: ", inboxes.front().Identifier);
  if (auto err = models::MoveEmails(*account, SplitIds(ctx.Input("id")), spam, inboxes.front())) {
    base::logs::Error("Mark as not spam error[" + account->EmailAccountEmail + "]", err.message());
    return ctx.WriteJson(200, "fail");
  }
  ctx.WriteJson(200, "success");
}

void EmailsController::Archive(framework::Context& ctx) {
  auto account = ChooseMailAccount(ctx);
  if (!account) return ctx.SetStatus(403);
  const auto ids = SplitIds(ctx.Input("id"));
  if (auto err = models::ArchiveEmails(*account, ids)) {
    base::logs::Error("folder archive error[" + account->EmailAccountEmail + "]", err.message());
  }
  ctx.WriteJson(200, IdList(ids));
}

// The body is the same fixed string whether or not the search failed; an error reaches only the
// log.
void EmailsController::Search(framework::Context& ctx) {
  auto account = ChooseMailAccount(ctx);
  if (!account) return ctx.SetStatus(403);
  if (auto err = models::Search(*account)) base::logs::Error("imap search error", err.message());
  ctx.WriteJson(200, "search");
}

}  // namespace controllers
