#include "controllers/conversations_controller.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>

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
#include "models/store/ktl_email_conversation.h"
#include "rest_api_auth/rest_api_auth.h"

namespace controllers {
namespace {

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

int64_t ParseId(const std::string& text) {
  int64_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return 0;
  return value;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Stores the passphrase in the user's settings (as they allow) and in the
// web session, in the background; the task holds ids and the session only.
void RememberPassphrase(int64_t accountId, int64_t userId, const std::string& passphrase,
                        std::shared_ptr<framework::Session> session) {
  static std::atomic<uint64_t> serial{0};
  models::QueueAccountWork(accountId, "passphrase:" + std::to_string(++serial), [userId, passphrase, session] {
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
    if (primary.ok() && primary.value.EmailAccountKtlUserId == userId) return primary.value;
  }
  auto rows = models::GetAllEmailAccount(
      {{"EmailAccountKtlUserId", std::to_string(userId)}, {"EmailAccountEnabled", "1"}, {"Id", given}}, {}, {}, {}, 0,
      1);
  if (!rows.ok() || rows.value.rows.size() != 1) return std::nullopt;
  return rows.value.rows.front();
}

void KtlEmailConversationsController::GetOne(framework::Context& ctx) {
  base::logs::Info("KtlEmailConversationsController.GetOne");
  auto as = rest_api_auth::RequestUser(ctx);
  const int64_t userId = as->KtlUserId();
  std::string accountText = ctx.Input("email_account_id");
  if (accountText.empty()) {
    auto primary = models::GetPrimaryEmailAccount(userId);
    if (primary.ok()) accountText = std::to_string(primary.value.Id);
  }
  // The enabled flag is not asked here; the owner is.
  auto account = models::GetEmailAccountById(ParseId(accountText));
  if (!account.ok() || account.value.EmailAccountKtlUserId != userId) return ctx.SetStatus(404);

  auto found = models::GetKtlEmailConversationByConversationId(ctx.Param("id"));
  if (!found.ok() || found.value.EmailAccountId != account.value.Id) return ctx.SetStatus(404);
  const models::KtlEmailConversation conversation = found.value;

  const std::string passphrase = ctx.Input("passphrase");
  const int encryptedFolder = int(ParseId(ctx.Input("is_encrypted_folder")));
  const std::string search = ctx.Input("search");

  std::optional<models::EmailFolder> folder;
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
    return ctx.WriteJson(404, {{"emails", nlohmann::json::array()},
                               {"meta",
                                {{"total", 0},
                                 {"limit_start", 0},
                                 {"limit_end", 0},
                                 {"previous_page", false},
                                 {"next_page", false}}}});
  }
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
  std::string chosen = passphrase;
  if (passphrase.empty() && locked && settings.ok() && settings.value.RememberPassphraseDuration != "never") {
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
  const bool decrypted = view && view->contains("error") && (*view)["error"] == false;
  if (!passphrase.empty() && locked && decrypted)
    RememberPassphrase(account.value.Id, userId, passphrase, ctx.SessionStart());
  ctx.WriteJson(200, {{"conversation", view ? *view : nlohmann::json(nullptr)}});
}

}  // namespace controllers
