/*
 * Serves folder lists and message pages from stored rows and hands folder changes to the models
 * layer. A request is first reduced to a user and an account, and rows are then selected by both
 * or the account is checked against the user. A page the stored rows cannot fill is answered at
 * once with what there is; for later pages a queued job fetches older messages, re-reads the page
 * and broadcasts it. Helpers that may already have written the answer signal it by an empty result
 * or a flag, and the handler must then return without writing again.
 */
#include "controllers/folders_controller.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/logs.h"
#include "controllers/mail_account_choice.h"
#include "controllers/service_answers.h"
#include "framework/http_context.h"
#include "framework/json_output.h"
#include "models/jobs/broadcast.h"
#include "models/jobs/channels.h"
#include "models/mail/folder_ops.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/store/email_group.h"
#include "models/store/encrypted_folder.h"
#include "models/store/ktl_email.h"
#include "tasks/tasks.h"

namespace controllers {

namespace {

using Json = nlohmann::json;

// What a request may ask of one page: a page size beyond this is cut to it,
// a page number beyond the last that can exist reads nothing, and a search
// term longer than this is refused.
constexpr int64_t kMaxLimit = 1000;
// The largest offset is about 2^40 * 1000, or 1.1e15, against 9.2e18 for the largest int64_t.
constexpr int64_t kMaxPage = int64_t{1} << 40;  // with kMaxLimit, offsets stay far from overflow
// Counted in bytes, not characters: a term of 128 two-byte UTF-8 letters just fits, and one letter
// more is answered 400.
constexpr size_t kMaxSearchBytes = 256;
// Special roles a request may hand out at once.
constexpr int kMaxMappedFolders = 64;
// Handed to SendWithin by GetOne and Sync; both discard its result, so the request is answered the
// same way whether or not the event was taken.
constexpr auto kChannelWait = std::chrono::seconds(10);

// Pages count from 1, and 0 (no page given) reads the same rows as 1. The offset is derived from
// the other two, so change them only through ReadPaging.
struct Paging {
  int64_t page = 0;
  int64_t limit = 10;
  int64_t offset = 0;
};

// Brings the request's numbers into range before multiplying them. "page" 3 with "limit" 25 gives
// offset 50; "limit" 5000 is cut to 1000, so page 3 then starts at offset 2000.
Paging ReadPaging(framework::Context& ctx) {
  Paging p;
  p.page = std::clamp<int64_t>(ParseIntParam(ctx.Input("page")), 0, kMaxPage);
  p.limit = std::min<int64_t>(std::max<int64_t>(ParseIntParam(ctx.Input("limit")), 0), kMaxLimit);
  // Comes after the clamp, so a negative limit, already raised to 0, gets the default of 10 as
  // well.
  if (p.limit == 0) p.limit = 10;
  // Without the test, page 0 would give a negative offset.
  p.offset = p.page > 1 ? (p.page - 1) * p.limit : 0;
  return p;
}

// Limits are 1-based and inclusive. With 45 messages and a limit of 20, page 2 has offset 20 and
// yields 21 to 40 with a next page; page 3 yields 41 to 45 without one.
Json PageMeta(int64_t total, const Paging& p) {
  Json meta = {{"total", total}, {"limit_start", 0}, {"limit_end", 0}, {"next_page", false},
               {"previous_page", p.page > 1}};
  // With nothing to count, both limits stay 0 instead of claiming a first row 1; previous_page
  // still follows the page number alone.
  if (total > 0) {
    meta["limit_start"] = p.offset + 1;
    if (total > p.offset + p.limit) {
      meta["limit_end"] = p.offset + p.limit;
      meta["next_page"] = true;
    } else {
      meta["limit_end"] = total;
    }
  }
  return meta;
}

Json UnreadCounts(int64_t user) {
  Json out = Json::array();
  for (const auto& c : models::GetUnreadEmailCount(user)) out.push_back(c);
  return out;
}

// Starts from an explicit array because a default-constructed Json is null: a page without rows
// must be written as [], not null.
Json Rows(const std::vector<Json>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(r);
  return out;
}

// Writes the answer but does not end the handler, so callers return right after it.
void WriteValidation(framework::Context& ctx, int status, const std::string& text) {
  ctx.WriteJson(status, framework::ValidationError{"Validation", text});
}

// The account of the user with that id, enabled.
std::optional<models::EmailAccount> UserAccount(int64_t user, int64_t accountId) {
  // Ids start at 1 here: a missing or unreadable account id arrives as 0 and is refused without a
  // query.
  if (user <= 0 || accountId <= 0) return std::nullopt;
  // Owner, enabled flag and id are matched in one query, so a disabled account and one of another
  // user look the same to the caller: nothing found.
  auto rows = models::GetAllEmailAccount({{"EmailAccountKtlUserId", std::to_string(user)},
                                          {"EmailAccountEnabled", "1"},
                                          {"Id", std::to_string(accountId)}},
                                         {}, {}, {}, 0, 1);
  if (rows.err || rows.value.rows.size() != 1) return std::nullopt;
  return rows.value.rows.front();
}

// The id a request names, or the user's primary account's for none (0).
int64_t AccountIdOrPrimary(framework::Context& ctx, int64_t user) {
  // The id is taken as the request names it, without an ownership check. Callers must pair it with
  // the user in their query or pass it through UserAccount or IsUsersAccount.
  int64_t id = ParseIntParam(ctx.Input("email_account_id"));
  if (id == 0) {
    auto primary = models::GetPrimaryEmailAccount(user);
    // When there is no primary account the id stays 0, which UserAccount refuses.
    if (!primary.err) id = primary.value.Id;
  }
  return id;
}

// Whether the account (any state) is the user's.
bool IsUsersAccount(int64_t user, int64_t accountId) {
  auto a = models::GetEmailAccountById(accountId);
  // The test on user keeps a request without a user (0) from matching an account row whose owner
  // is 0.
  return !a.err && user > 0 && a.value.EmailAccountKtlUserId == user;
}

// Three outcomes: a folder; nothing with answered false, meaning no parent was asked for and the
// folder belongs at the top level; nothing with answered true, meaning the error is already
// written. Callers must test answered before reading an empty result as top level.
std::optional<models::EmailFolder> ParentFolder(framework::Context& ctx, const models::EmailAccount& account,
                                                bool& answered) {
  answered = false;
  const std::string parent = ctx.Input("parent");
  if (parent.empty()) return std::nullopt;
  auto row = models::GetEmailFolderByIdentifier(parent, account.Id, account.EmailAccountKtlUserId);
  if (row.err) {
    answered = true;
    WriteValidation(ctx, 404, "Parent folder not found");
    return std::nullopt;
  }
  // Folders with a special role, such as "inbox" or "trash", take no subfolders here; "unknown" is
  // the type of an ordinary folder.
  if (row.value.FolderType != "unknown") {
    answered = true;
    WriteValidation(ctx, 403, "Invalid parent folder");
    return std::nullopt;
  }
  return row.value;
}

void EncryptedPage(framework::Context& ctx, int64_t user) {
  const int64_t accountId = AccountIdOrPrimary(ctx, user);
  const std::string search = ctx.Input("search");
  if (search.size() > kMaxSearchBytes) return ctx.SetStatus(400);
  base::logs::Info("Fetching email for ", accountId);
  models::EmailQuery filter{{"EmailAccountId", std::to_string(accountId)}, {"KtlUserId", user}, {"IsDeleted", 0}};
  // Added before the first count, so total, rows and unseen all refer to the searched subjects.
  if (!search.empty()) filter["Subject__icontains"] = search;
  const Paging p = ReadPaging(ctx);
  auto total = models::GetEncryptedKtlEmailTotal(filter);
  // Only this count is fatal. If the row query or the unseen count fails later, the page is still
  // answered 200, with an empty list or an unseen of 0.
  if (total.err) {
    base::logs::Error("GetEncryptedKtlEmailTotal error", total.err.message());
    return ctx.SetStatus(422);
  }
  Json meta = {{"total", total.value}, {"unseen", 0}, {"limit_start", 0}, {"limit_end", 0},
               {"previous_page", p.page > 1}, {"next_page", false}, {"is_encrypted_folder", 1}};
  Json emails = Json::array();
  if (total.value > 0) {
    Json paged = PageMeta(total.value, p);
    // Copies just the keys that depend on the total; the others were set above and are also right
    // for an empty view.
    for (const char* k : {"limit_start", "limit_end", "next_page"}) meta[k] = paged[k];
    auto rows = models::GetAllFormattedEncryptedKtlEmail(filter, {"TimeSent"}, {"desc"}, p.offset, p.limit);
    if (!rows.err) emails = Rows(rows.value);
    // Narrowed only after the rows are read; set earlier, it would leave the read messages out of
    // the page.
    filter["IsRead"] = 0;
    auto unseen = models::GetEncryptedKtlEmailTotal(filter);
    if (!unseen.err) meta["unseen"] = unseen.value;
  }
  ctx.WriteJson(200, {{"emails", emails}, {"meta", meta}});
}

// Looks for the term anywhere in the subject but only at the start of the sender's name or
// address: "ann" finds the subject "Planning" and the sender "Anna", not the sender "Joanna".
void SearchPage(framework::Context& ctx, int64_t user, const models::EmailFolder& folder, const std::string& term) {
  models::EmailQuery filter{{"FolderId", folder.Id}, {"KtlUserId", user}};
  // LIKE patterns are escaped by the query layer: "100%_" is looked for as written.
  auto condition = orm::Condition::Or({orm::Condition::Where("Subject__icontains", term),
                                       orm::Condition::Where("FromPersonalString__istartswith", term),
                                       orm::Condition::Where("FromEmailAddress__istartswith", term)});
  const Paging p = ReadPaging(ctx);
  auto rows = models::GetAllFormattedKtlEmail(filter, {"TimeSent"}, {"desc"}, p.offset, p.limit, folder, condition);
  auto total = models::GetAllKtlEmailTotal(filter);
  Json meta = PageMeta(total.err ? 0 : total.value, p);
  // The filter is reused for the unseen count, so this must follow the queries for the page and
  // its total.
  filter["IsRead"] = 0;
  auto unseen = models::GetAllKtlEmailTotal(filter);
  meta["unseen"] = unseen.err ? 0 : unseen.value;
  // A failed count does not fail the search: the rows are still answered 200, with the error text
  // beside them.
  if (unseen.err) meta["err"] = unseen.err.message();
  ctx.WriteJson(200, {{"emails", Rows(rows)}, {"meta", meta}});
}

// The older messages of a page the database could not fill: their headers
// fetched by position below the stored ones, then the page re-read and
// published as EMAILS.
void FetchMoreEmails(int64_t accountId, int64_t user, int64_t storedCount, int64_t folderId, Paging p,
                     std::string prefix) {
  prefix += "fetchMoreEmails";
  // This runs later as queued work, so account and folder are loaded anew; either may have changed
  // or gone since the request was answered.
  auto account = models::GetEmailAccountById(accountId);
  if (account.err) return;
  auto folder = models::GetEmailFolderById(folderId);
  if (folder.err) {
    base::logs::Error(prefix, "folder not found", folder.err.message());
    return;
  }
  // Positions counted from 1 in UID order among the not deleted messages:
  // the limit + 1 just older than the stored ones. A count that fell to or
  // below the stored one meanwhile leaves nothing to fetch.
  const int64_t seqTo = static_cast<int64_t>(folder.value.MailCount) - storedCount;
  // With a MailCount of 500, 100 stored messages and a limit of 20, seqTo is 400 and seqFrom 380,
  // which is 21 positions. With only 15 older messages left, the range is 1 to 15.
  int64_t seqFrom = p.limit < seqTo ? seqTo - p.limit : 1;
  if (seqFrom <= 0) seqFrom = 1;
  base::logs::Info(prefix, "seqTo", seqTo, "seqFrom", seqFrom, "seqend", seqTo);
  // With nothing older to fetch, the sync is skipped but the page is still re-read and published
  // below.
  if (seqTo > 0) {
    auto settings = models::GetEmailSettingsByEmailAccountId(accountId);
    // Without authenticated settings the job ends here and publishes nothing.
    if (settings.err || settings.value.IsAuthenticated != 1) return;
    base::logs::Info(prefix, "Invoking SyncEmails for UI action.");
    const auto started = std::chrono::steady_clock::now();
    // The hook may be unset; the page is then published from the rows already stored.
    if (auto sync = models::GetFolderSyncHooks().SyncEmails) {
      if (auto err = sync(account.value, settings.value, {folder.value}, static_cast<uint32_t>(seqFrom),
                          static_cast<uint32_t>(std::min<int64_t>(seqTo, UINT32_MAX)), false, true, true)) {
        base::logs::Info(prefix, "SyncEmails:", err.message());  // the page is re-read and published anyway
      }
    }
    base::logs::Info(prefix, "SyncEmails :: took",
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                         .count());
  }
  models::EmailQuery filter{{"FolderId", folderId}, {"KtlUserId", user}, {"IsDeleted", 0}, {"EmailAccountId", accountId}};
  auto again = models::GetAllKtlEmailTotal(filter);
  base::logs::Info(prefix, "stored", again.err ? -1 : again.value);
  // Loaded a second time because the sync may have changed the counts; the meta below must
  // describe the folder as it is after the fetch.
  auto reloaded = models::GetEmailFolderById(folderId);
  if (reloaded.err) {
    base::logs::Error(prefix, "folder not found on reload");
    return;
  }
  auto rows = models::GetAllFormattedKtlEmail(filter, {"TimeSent"}, {"desc"}, p.offset, p.limit, reloaded.value);
  Json meta = PageMeta(reloaded.value.MailCount, p);
  meta["unseen"] = reloaded.value.Unseen;
  // The broadcast reaches the user apart from any request, so it carries its own page number,
  // which GetOne's answer leaves out.
  meta["current_page"] = p.page;
  // Ends the wait that GetOne announced with true, even when the sync failed or brought nothing.
  meta["wait_for_more"] = false;
  meta["unread_email_count"] = UnreadCounts(user);
  meta["folder_type"] = reloaded.value.FolderType;
  models::BroadcastEmails(user, {{"emails", Rows(rows)}, {"folder", reloaded.value}, {"meta", meta}});
}

}  // namespace

void FoldersController::GetAll(framework::Context& ctx) {
  const int64_t user = RequestKtlUserId(ctx);
  const int64_t accountId = AccountIdOrPrimary(ctx, user);
  const bool topOnly = ctx.Input("only_parents") == "1";
  auto rows = models::GetAllEmailFoldersWithOrdering(user, accountId, "", topOnly);
  Json folders = Json::array();
  for (const auto& f : rows) folders.push_back(f);
  // An account without folders, or one that is not the user's, yields no rows and therefore gets
  // no virtual folder either.
  if (!rows.empty() && !topOnly) {
    auto encrypted = models::VirtualEncryptedFolder(accountId);
    models::EmailQuery q{{"EmailAccountId", accountId}, {"KtlUserId", user}, {"IsDeleted", 0}};
    auto total = models::GetEncryptedKtlEmailTotal(q);
    // Set between the two counts: the first covers all messages, the second only the unread ones.
    q["IsRead"] = 0;
    auto unseen = models::GetEncryptedKtlEmailTotal(q);
    // The count is signed 64-bit and the field 32-bit, so it is clamped before the cast, which
    // would otherwise wrap. A failed count shows as 0.
    encrypted.MailCount = total.err ? 0 : static_cast<uint32_t>(std::clamp<int64_t>(total.value, 0, UINT32_MAX));
    encrypted.Unseen = unseen.err ? 0 : static_cast<uint32_t>(std::clamp<int64_t>(unseen.value, 0, UINT32_MAX));
    folders.push_back(encrypted);
  }
  ctx.WriteJson(200, {{"folders", folders}});
}

void FoldersController::Encrypted(framework::Context& ctx) { EncryptedPage(ctx, RequestKtlUserId(ctx)); }

void FoldersController::GetOne(framework::Context& ctx) {
  const int64_t user = RequestKtlUserId(ctx);
  const std::string id = ctx.Input("id");
  // Tested before any folder lookup, which makes "encrypted" a reserved id on this route.
  if (id == "encrypted") return EncryptedPage(ctx, user);
  const std::string search = ctx.Input("search");
  if (search.size() > kMaxSearchBytes) return ctx.SetStatus(400);
  const int64_t accountId = AccountIdOrPrimary(ctx, user);
  auto account = models::GetEmailAccountById(accountId);
  // A missing account and one of another user get the same 404, so the answer does not tell them
  // apart.
  if (account.err || account.value.EmailAccountKtlUserId != user) return ctx.SetStatus(404);
  auto found = models::GetAllEmailFolder(
      {{"Identifier", id}, {"FolderEmailAccountId", std::to_string(accountId)}, {"KtlUserId", std::to_string(user)}},
      {}, {}, {}, 0, 1);
  // An unknown folder is not an HTTP error: the interface gets an empty page with folder_not_found
  // set, and wait_for_more true.
  if (found.err || found.value.rows.empty()) {
    return ctx.WriteJson(200, {{"emails", Json::array()},
                               {"meta",
                                {{"total", 0}, {"limit_start", 0}, {"limit_end", 0}, {"previous_page", false},
                                 {"next_page", false}, {"folder_not_found", true}, {"wait_for_more", true}}}});
  }
  const models::EmailFolder folder = found.value.rows.front();
  // A search returns here, so it starts neither the fetch of older messages nor the folder check
  // below.
  if (!search.empty()) return SearchPage(ctx, user, folder, search);

  base::logs::Info("Fetching emails of the folder ", account.value.EmailAccountEmail, folder.FullName);
  models::EmailQuery filter{{"FolderId", folder.Id}, {"KtlUserId", user}, {"IsDeleted", 0}};
  const Paging p = ReadPaging(ctx);
  const std::string prefix = "Account: " + account.value.EmailAccountEmail + " Folder: " + folder.FullName +
                             " [page = " + std::to_string(p.page) + "]->";
  auto stored = models::GetAllKtlEmailTotal(filter);
  auto rows = models::GetAllFormattedKtlEmail(filter, {"TimeSent"}, {"desc"}, p.offset, p.limit, folder);
  // The total is the folder's own MailCount, not the number of stored rows, so next_page can lead
  // to messages that are not stored yet.
  Json meta = PageMeta(folder.MailCount, p);
  meta["unseen"] = folder.Unseen;
  meta["is_encrypted_folder"] = 0;
  if (stored.err) {
    meta["err"] = stored.err.message();
  } else if (static_cast<int64_t>(folder.MailCount) > stored.value && static_cast<int64_t>(rows.size()) < p.limit) {
    // Reached when the folder holds more than is stored and this page came back short. With 500
    // messages, 100 stored and a limit of 20, page 5 is full and starts nothing; page 6 has no
    // rows and waits.
    base::logs::Info(prefix, "not all emails were fetched from imap for this page. Fetch emails through imap.");
    meta["wait_for_more"] = true;
    // Page 1 queues no fetch of its own; the check scheduled further down covers it.
    if (p.page > 1) {
      const int64_t storedCount = stored.value;
      // The key joins folder and page, as in "fetchMoreEmails:7:6". The lambda captures copies
      // because it may run after this handler has returned; a reference to ctx or to a local would
      // dangle.
      models::QueueAccountWork(accountId, "fetchMoreEmails:" + std::to_string(folder.Id) + ":" + std::to_string(p.page),
                               [=] { FetchMoreEmails(accountId, user, storedCount, folder.Id, p, prefix); });
    }
  } else {
    meta["wait_for_more"] = false;
  }
  meta["unread_email_count"] = UnreadCounts(user);
  meta["folder_type"] = folder.FolderType;
  if (p.page == 1) {
    // A failure to schedule is only logged, since the stored page can be shown regardless.
    if (auto err = tasks::ScheduleCheckEmailTask(user, accountId, folder.Identifier)) {
      base::logs::Error("ScheduleCheckEmailTask failed", err.message());
    }
    if (folder.FolderType == "inbox") {
      (void)models::SendWithin(models::PublishEncryptedEmailRequest(),  // a full channel logs and drops; the page stands
                               models::EncryptedEmailRequestEvent{user, "Folder visit"}, kChannelWait,
                               "Folder visit");
    }
  }
  ctx.WriteJson(200, {{"emails", Rows(rows)}, {"meta", meta}});
}

void FoldersController::Post(framework::Context& ctx) {
  const std::string name = ctx.Input("name");
  base::logs::Info("Create folder...");
  if (name.empty()) return WriteValidation(ctx, 401, "Folder name is required");
  const int64_t user = RequestKtlUserId(ctx);
  // Creating needs an enabled account, hence UserAccount and not IsUsersAccount, which accepts any
  // state.
  auto account = UserAccount(user, AccountIdOrPrimary(ctx, user));
  if (!account) return ctx.SetStatus(400);
  bool answered = false;
  auto parent = ParentFolder(ctx, *account, answered);
  if (answered) return;
  // Checked before CreateFolder, so an unacceptable name is refused without troubling the mail
  // server.
  if (!models::IsAcceptableFolderName(name)) return WriteValidation(ctx, 400, "invalid folder name");
  auto created = models::CreateFolder(*account, name, parent);
  if (created.err) return WriteValidation(ctx, 400, created.err.message());
  Json folders = Json::array();
  // A one-element array, so the answer has the same "folders" shape as the list.
  folders.push_back(created.value);
  ctx.WriteJson(201, {{"folders", folders}});
}

namespace {
// The account check and folder lookup of the /:id routes; nothing when the
// answer has been written.
std::optional<std::pair<models::EmailAccount, models::EmailFolder>> AccountAndFolder(framework::Context& ctx,
                                                                                     int accountStatus) {
  const int64_t user = RequestKtlUserId(ctx);
  // There is no fallback to the primary account here: a request without "email_account_id" parses
  // to 0 and is refused with accountStatus.
  auto account = UserAccount(user, ParseIntParam(ctx.Input("email_account_id")));
  if (!account) {
    ctx.SetStatus(accountStatus);
    return std::nullopt;
  }
  auto folder = AccountFolder(*account, ctx.Input("id"));
  if (!folder) {
    ctx.SetStatus(404);
    return std::nullopt;
  }
  return std::make_pair(*account, *folder);
}
}  // namespace

void FoldersController::Put(framework::Context& ctx) {
  const std::string name = ctx.Input("name");
  base::logs::Info("Rename folder...");
  if (name.empty()) return WriteValidation(ctx, 401, "New name is required");
  auto found = AccountAndFolder(ctx, 403);
  if (!found) return;
  // The bindings refer into found, so it must outlive their use.
  auto& [account, folder] = *found;
  bool answered = false;
  auto parent = ParentFolder(ctx, account, answered);
  if (answered) return;
  // Leaving out "parent" asks for the top level, not for the present place: a folder with ParentId
  // 12 and no parent in the request counts as moved.
  const bool parentChanges = parent ? parent->Id != folder.ParentId : folder.ParentId > 0;
  // Comes before the name check, so resending an unchanged folder succeeds even when its present
  // name would not be accepted as a new one.
  if (name == folder.Name && !parentChanges) {
    base::logs::Info("Folder name unchanged");
    return ctx.SetStatus(204);
  }
  if (!models::IsAcceptableFolderName(name)) return WriteValidation(ctx, 401, "invalid folder name");
  if (auto err = models::RenameFolder(account, folder, name, parent)) return WriteValidation(ctx, 401, err.message());
  ctx.SetStatus(204);
}

void FoldersController::Delete(framework::Context& ctx) {
  base::logs::Warning("Delete folder...", ctx.Input("id"));
  auto found = AccountAndFolder(ctx, 403);
  if (!found) return;
  if (auto err = models::RemoveFolder(found->first, found->second)) return WriteValidation(ctx, 401, err.message());
  ctx.SetStatus(204);
}

void FoldersController::EmptyTrash(framework::Context& ctx) {
  auto found = AccountAndFolder(ctx, 403);
  if (!found) return;
  auto& [account, folder] = *found;
  // Emptying is refused for a folder of any other role before anything is deleted.
  if (folder.FolderType != "trash") return ctx.SetStatus(403);
  if (auto err = models::EmptyTrashFolder(account, folder)) {
    base::logs::Error("EmptyTrashFolder failed for emailAccount ", account.EmailAccountEmail, folder.FullName,
                      err.message());
    return ctx.SetStatus(403);
  }
  ctx.WriteJson(200, {{"status", 1}});
}

void FoldersController::Expand(framework::Context& ctx) {
  auto found = AccountAndFolder(ctx, 404);
  if (!found) return;
  auto& [account, folder] = *found;
  folder.Expanded = ParseIntParam(ctx.Input("expand"));
  // Names the one column to write, so the rest of the loaded row, possibly stale by now, is not
  // meant to be stored.
  if (auto err = models::UpdateEmailFolderColumnsById(folder, {"Expanded"})) {
    base::logs::Error("Folder expand flag update failed ", account.EmailAccountEmail, folder.FullName, err.message());
    return ctx.SetStatus(403);
  }
  auto stored = models::GetEmailFolderById(folder.Id);
  // The flag is already saved at this point, so a failed re-read falls back to the row in memory.
  ctx.WriteJson(200, {{"folder", stored.err ? folder : stored.value}});
}

void FoldersController::Reorder(framework::Context& ctx) {
  const int64_t user = RequestKtlUserId(ctx);
  const int64_t accountId = AccountIdOrPrimary(ctx, user);
  const std::string ids = ctx.Input("ids");
  base::logs::Info("Reorder folders...", "emailAccountId", accountId, "orderedFolderIds", ids);
  if (ids.empty()) return WriteValidation(ctx, 401, "Missing folder ids");
  // Needed because AccountIdOrPrimary does not check the owner of an id that the request names.
  if (!IsUsersAccount(user, accountId)) return ctx.SetStatus(404);
  models::SaveEmailFoldersOrdering(user, accountId, SplitIds(ids));
  ctx.SetStatus(204);
}

void FoldersController::Sync(framework::Context& ctx) {
  const int64_t user = RequestKtlUserId(ctx);
  const int64_t accountId = AccountIdOrPrimary(ctx, user);
  if (!IsUsersAccount(user, accountId)) return ctx.SetStatus(404);
  base::logs::Info("Trigger sync folders operation");
  models::EmailRequestEvent request;
  request.UserId = user;
  request.EmailAccountId = accountId;
  (void)models::SendWithin(models::PublishEmailRequest(), request, kChannelWait,  // a full channel logs and drops
                           "Trigger sync folders operation");
  // Confirms that the sync was asked for, not that it has run.
  ctx.SetStatus(204);
}

namespace {
// The Ordering a folder gets with its new role. MapSpecialFolders overwrites the folder's own
// value with it and passes that one to the former holder.
int SpecialOrdering(const std::string& type) {
  if (type == "sent") return 1;
  if (type == "drafts") return 2;
  if (type == "all") return 3;
  if (type == "junk") return 4;
  if (type == "trash") return 5;
  return 0;  // "inbox", and any other role as written
}
}  // namespace

void FoldersController::MapSpecialFolders(framework::Context& ctx) {
  const int64_t user = RequestKtlUserId(ctx);
  const int64_t accountId = AccountIdOrPrimary(ctx, user);
  struct Item {
    std::string identifier, type;
  };
  std::vector<Item> items;
  for (int i = 0; i < kMaxMappedFolders; ++i) {
    const std::string at = "folders[" + std::to_string(i) + "]";
    std::string identifier = ctx.Input(at + "[identifier]");
    std::string type = ctx.Input(at + "[folder_type]");
    // The first index with both fields empty ends the list: given folders[0] and folders[2], only
    // the first is read.
    if (identifier.empty() && type.empty()) break;
    items.push_back({std::move(identifier), std::move(type)});
  }
  if (items.empty() || !IsUsersAccount(user, accountId)) return ctx.SetStatus(403);
  for (const auto& item : items) {
    auto chosen = models::GetEmailFolderByIdentifier(item.identifier, accountId, user);
    // Stops at the first unknown folder; roles assigned by earlier items of the same request stay
    // in place.
    if (chosen.err) {
      base::logs::Error("newFolder is empty");
      return ctx.SetStatus(403);
    }
    if (item.type == chosen.value.FolderType) {
      base::logs::Info("folder type is unchanged.");
      continue;
    }
    // Must be looked up before the chosen folder is saved with this role, or the query could
    // return the chosen folder itself.
    auto holder = models::GetEmailFolderByFolderType(item.type, accountId, user);
    // Kept for the exchange below: a folder with Ordering 14 that becomes "trash" gets 5, and the
    // former trash folder gets 14.
    const int64_t noted = chosen.value.Ordering;
    chosen.value.FolderType = item.type;
    chosen.value.Ordering = SpecialOrdering(item.type);
    chosen.value.Visible = 0;
    if (auto err = models::UpdateEmailFolderColumnsById(chosen.value, {"FolderType", "Ordering", "Visible"})) {
      base::logs::Error("map special folder: update error", err.message());
    }
    // Nobody held the role before, so there is nothing to turn back into an ordinary folder.
    if (holder.err) {
      base::logs::Error("oldFolder is empty");
      continue;
    }
    // Back to an ordinary type, which also lets the folder serve as a parent again in
    // ParentFolder.
    holder.value.FolderType = "unknown";
    holder.value.Ordering = noted;
    holder.value.Visible = 1;
    if (auto err = models::UpdateEmailFolderColumnsById(holder.value, {"FolderType", "Ordering", "Visible"})) {
      base::logs::Error("map special folder: update error", err.message());
    }
  }
  ctx.SetStatus(204);
}

}  // namespace controllers
