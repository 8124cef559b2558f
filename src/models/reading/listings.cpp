/*
 * Turns a folder request into one page of conversation rows plus paging data, and fills gaps in
 * the store from the mail server. A request first resolves its account and page window, then runs
 * the store queries, and the counts decide whether a background fetch is queued. That fetch syncs
 * an older stretch of mail, reads the page again and broadcasts it instead of returning it. Two
 * pieces of state are shared between threads, each behind its own mutex: the replaceable hooks,
 * and the set of fetches under way. In the metadata, the page bounds have to be written before the
 * following conversations are counted, because the count may only raise next_page.
 */
#include "models/reading/listings.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <limits>
#include <mutex>
#include <set>

#include "base/logs.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/jobs/broadcast.h"
#include "models/jobs/channels.h"
#include "models/mail/folder_sync.h"
#include "models/store/conversation_list.h"
#include "models/store/email_group.h"
#include "models/store/encrypted_folder.h"
#include "orm/db.h"

namespace models {
namespace {

// A send on the encrypted-mail request channel waits at most this long: a
// full channel (its worker busy) must not hold the reply of a folder page.
constexpr std::chrono::seconds kEncryptedRequestWait{5};

// The whole text has to be a non-negative decimal that fits 64 bits. "25" gives 25, while "25x",
// "+25", " 25", "-3" and an overflowing number all give 0, so callers cannot tell a bad value from
// a real 0.
int64_t ParseCount(const std::string& text) {
  int64_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || value < 0) return 0;
  return value;
}

std::mutex& HooksMu() {
  static std::mutex mu;
  return mu;
}
// Builds the default hooks afresh on each call, which lets a reset undo an installed hook. The
// default mail check just logs and returns an error, and a listing logs that error and still
// answers normally.
ListingHooks ProgramHooks() {
  ListingHooks h;
  // The mail check is the job package's; the program installs it.
  h.ScheduleCheck = [](int64_t, int64_t, const std::string&) -> ktl::Error {
    base::logs::Error("ScheduleCheckEmailTask is not built yet");
    return ktl::Error("ScheduleCheckEmailTask is not built yet");
  };
  // Runs on the thread that answers the listing, so a full channel can delay that reply by up to
  // the wait above.
  h.RequestEncryptedMail = [](int64_t userId) {
    (void)SendWithin(PublishEncryptedEmailRequest(), EncryptedEmailRequestEvent{userId, "Folder visit"},
                     std::chrono::duration_cast<std::chrono::milliseconds>(kEncryptedRequestWait),
                     "EncryptedEmailRequest");  // a dropped request is logged there; the next visit asks again
  };
  return h;
}
// Needed because the default check is a callable too: testing the hook for emptiness would not
// show whether the program installed one. Guarded by HooksMu, like the hooks themselves.
bool installedCheck = false;
// Hands out a reference to the shared object, so the caller must hold HooksMu for as long as it
// uses it.
ListingHooks& Hooks() {
  static ListingHooks hooks = ProgramHooks();
  return hooks;
}
// Returns a copy so that the hooks are called after the mutex is released. Calling them under the
// lock would let a slow hook block every other listing, and a hook that calls SetListingHooks
// would deadlock.
ListingHooks CurrentHooks() {
  std::lock_guard<std::mutex> lock(HooksMu());
  return Hooks();
}

// The fetches queued or running, by (account, folder, page).
std::mutex& FetchesMu() {
  static std::mutex mu;
  return mu;
}
// Access requires FetchesMu. The set is allocated once and not freed, so a task released during
// static destruction still finds it.
std::set<std::string>& Fetches() {
  static auto* fetches = new std::set<std::string>();
  return *fetches;
}
std::condition_variable& FetchesDone() {
  static std::condition_variable cv;
  return cv;
}

// The account of a listing: the given id, else the user's primary account;
// none when it is missing or another user's.
std::optional<EmailAccount> ListingAccount(const ListingRequest& request, std::string& idText) {
  // idText ends up holding the id that was used. When there is no primary account it stays empty,
  // parses to 0, and the lookup and owner check below decide the result.
  idText = request.emailAccountId;
  if (idText.empty()) {
    auto primary = GetPrimaryEmailAccount(request.userId);
    if (primary.ok()) idText = std::to_string(primary.value.Id);
  }
  auto account = GetEmailAccountById(ParseCount(idText));
  if (!account.ok() || account.value.EmailAccountKtlUserId != request.userId) return std::nullopt;
  return account.value;
}

nlohmann::json UnreadCounts(int64_t userId) {
  // Starting from an explicit array makes a user without counts get [] in the JSON instead of
  // null.
  nlohmann::json list = nlohmann::json::array();
  for (const EmailCount& c : GetUnreadEmailCount(userId)) {
    nlohmann::json j;
    to_json(j, c);
    list.push_back(std::move(j));
  }
  return list;
}

nlohmann::json FolderJson(const EmailFolder& folder) {
  nlohmann::json j;
  to_json(j, folder);
  return j;
}

// The end-of-page time and the conversations of the page sent at that time.
int64_t EndOfPage(const std::vector<nlohmann::json>& rows, std::vector<int64_t>& excluded) {
  // Cleared first, so a reused vector keeps no ids from an earlier page, even when this page is
  // empty and the answer is 0.
  excluded.clear();
  if (rows.empty()) return 0;
  const auto& last = rows.back();
  // Relies on rows sorted newest first, so the last row carries the oldest time. With times 90,
  // 80, 80 the result is 80 and both conversations sent at 80 are excluded. Without the exclusion,
  // the count of what follows could not tell them from conversations of the same time that are
  // still to come.
  const int64_t end = last.value("time_sent", int64_t{0});
  for (const auto& row : rows)
    if (row.value("time_sent", int64_t{0}) == end) excluded.push_back(row.value("id", int64_t{0}));
  return end;
}

// nextMailsCount and next_page from the conversations after the page.
void CountFollowing(nlohmann::json& meta, EmailQuery filter, int64_t endOfPage, const std::vector<int64_t>& excluded,
                    const std::string& prefix) {
  // The filter is this function's own copy, so the added key does not leak into the caller's later
  // queries.
  filter["LatestTimeSent"] = endOfPage;
  auto next = GetKtlEmailConversationsNextCount(filter, excluded);
  if (!next.ok()) {
    base::logs::Error(prefix, "GetKtlEmailConversationsNextCount error", next.err.message());
    return;
  }
  // On a failed count this key is left out and next_page keeps its earlier value. A positive count
  // sets next_page to true, but a zero count never sets it to false.
  meta["nextMailsCount"] = next.value;
  if (next.value > 0) meta["next_page"] = true;
}

// The separators keep the ids apart: account 1 with folder 23 gives "1:23:…", account 12 with
// folder 3 gives "12:3:…".
std::string FetchKey(int64_t accountId, int64_t folderId, int64_t page) {
  return std::to_string(accountId) + ":" + std::to_string(folderId) + ":" + std::to_string(page);
}

}  // namespace

PageWindow PageWindowOf(const std::string& pageText, const std::string& limitText) {
  PageWindow w;
  // Capped before the offset is computed, since the bound on the page number below assumes at most
  // kMaxListingLimit rows per page.
  w.limit = std::min(ParseCount(limitText), kMaxListingLimit);
  if (w.limit == 0) w.limit = 10;
  // No page beyond what the offset can count.
  w.page = std::min(ParseCount(pageText), std::numeric_limits<int64_t>::max() / kMaxListingLimit - 1);
  // Pages count from 1, and page 0 gets the same offset as page 1 while w.page stays 0. Page 3
  // with limit 20 gives limitStart 40 and limitEnd 60, the end being exclusive.
  w.limitStart = w.page > 1 ? (w.page - 1) * w.limit : 0;
  w.limitEnd = w.limitStart + w.limit;
  return w;
}

// Resets all three keys first, so a total of 0 leaves a complete, empty range. The shown range is
// 1-based and inclusive: page 3 with limit 10 and a total of 25 gives 21 to 25 and no next page,
// while a total of 31 gives 21 to 30 and a next page.
void ApplyPageBounds(nlohmann::json& meta, const PageWindow& w, int64_t total) {
  meta["limit_start"] = 0;
  meta["limit_end"] = 0;
  meta["next_page"] = false;
  if (total <= 0) return;
  meta["limit_start"] = w.limitStart + 1;
  if (w.limitEnd < total) {
    meta["limit_end"] = w.limitEnd;
    meta["next_page"] = true;
  } else {
    meta["limit_end"] = total;
  }
}

// Treats the stored messages as the newest ones, which have the highest positions, so the window
// ends just below them. With 100 on the server, 30 stored and limit 20, it runs from 50 to 70.
std::optional<SeqWindow> FetchWindow(uint32_t mailCount, int64_t stored, int64_t limit) {
  if (stored < 0 || stored >= int64_t(mailCount)) return std::nullopt;
  SeqWindow w;
  // The check above keeps stored below mailCount, so the cast loses nothing and the result is at
  // least 1.
  w.to = mailCount - uint32_t(stored);
  // Compared in 64 bits before narrowing, so the subtraction cannot wrap. With 100 on the server,
  // 95 stored and limit 20, to is 5 and from becomes 0, which the next line raises to 1, the first
  // valid position.
  w.from = limit < int64_t(w.to) ? w.to - uint32_t(limit) : 0;
  if (w.from == 0) w.from = 1;
  return w;
}

void SetListingHooks(ListingHooks hooks) {
  std::lock_guard<std::mutex> lock(HooksMu());
  if (hooks.ScheduleCheck) {
    Hooks().ScheduleCheck = std::move(hooks.ScheduleCheck);
    installedCheck = true;
  }
  if (hooks.RequestEncryptedMail) Hooks().RequestEncryptedMail = std::move(hooks.RequestEncryptedMail);
}

bool ListingMailCheckInstalled() {
  std::lock_guard<std::mutex> lock(HooksMu());
  return installedCheck;
}

// Hooks and flag change under one lock, so no reader sees the defaults paired with an installed
// flag.
void ResetListingHooks() {
  std::lock_guard<std::mutex> lock(HooksMu());
  Hooks() = ProgramHooks();
  installedCheck = false;
}

ListingReply GetConversations(const ListingRequest& request) {
  if (request.search.size() > kMaxListingSearchBytes) return {400, nullptr};
  std::string accountText;
  auto account = ListingAccount(request, accountText);
  if (!account) return {404, nullptr};
  const PageWindow w = PageWindowOf(request.page, request.limit);

  auto found = GetAllEmailFolder({{"Identifier", request.folder},
                                  {"FolderEmailAccountId", std::to_string(account->Id)},
                                  {"KtlUserId", std::to_string(request.userId)}},
                                 {}, {}, {}, 0, 1);
  // An unknown folder and a failed folder query both answer 200 with an empty page. Here
  // wait_for_more only reflects whether the account's settings are marked authenticated, and
  // settings that cannot be read count as not authenticated.
  if (!found.ok() || found.value.rows.empty()) {
    auto settings = GetEmailSettingsByEmailAccountId(account->Id);
    const bool authenticated = settings.ok() && settings.value.IsAuthenticated == 1;
    return {200,
            {{"conversations", nlohmann::json::array()},
             {"meta",
              {{"total", 0},
               {"limit_start", 0},
               {"limit_end", 0},
               {"previous_page", false},
               {"next_page", false},
               {"wait_for_more", authenticated}}}}};
  }
  const EmailFolder folder = found.value.rows.front();
  // Branches off after the folder lookup, so a search in an unknown folder gets the empty page
  // above. A search also skips the background fetch and the hooks further down.
  if (!request.search.empty()) return GetConversationTextSearchResult(request, folder, account->Id);

  const std::string prefix = folder.FullName + "[page = " + std::to_string(w.page) + "]->";
  EmailQuery filter = {{"FolderId", folder.Id}, {"KtlUserId", request.userId}, {"IsDeleted", 0},
                       {"EmailAccountId", account->Id}};
  // Two totals are needed: pages are counted in conversations, but the folder's MailCount counts
  // messages, so only emailTotal can be compared with it.
  auto convTotal = GetAllKtlEmailConversationTotal(filter);
  if (!convTotal.ok()) {
    base::logs::Error(prefix, "GetAllKtlEmailConversationTotal error", convTotal.err.message());
    return {422, nullptr};
  }
  auto emailTotal = GetAllKtlEmailTotal(filter);
  if (!emailTotal.ok()) {
    base::logs::Error(prefix, "GetAllKtlEmailTotal error", emailTotal.err.message());
    return {422, nullptr};
  }
  // The folder count is a 32-bit parameter, and capping the total first keeps a larger one from
  // wrapping to a small number.
  auto page = GetAllFormattedKtlEmailConversation(filter, {"latest_time_sent"}, {"desc"}, w.limitStart, w.limit,
                                                  folder, uint32_t(std::min<int64_t>(convTotal.value, UINT32_MAX)),
                                                  true);
  // A failed row query is logged and shown as an empty page, still with status 200. It also counts
  // as a short page below.
  if (!page.ok()) base::logs::Error(prefix, "GetAllFormattedKtlEmailConversation error", page.err.message());
  const std::vector<nlohmann::json> rows = page.ok() ? std::move(page.value) : std::vector<nlohmann::json>{};
  std::vector<int64_t> excluded;
  const int64_t endOfPage = EndOfPage(rows, excluded);

  nlohmann::json meta = {{"total", convTotal.value},
                         {"unseen", folder.Unseen},
                         {"previous_page", w.page > 1},
                         {"is_encrypted_folder", 0}};
  ApplyPageBounds(meta, w, convTotal.value);
  const bool shortPage = int64_t(rows.size()) < w.limit;
  // Both conditions matter: a short page with all mail stored is simply the last page, and a full
  // page needs nothing more. With 500 messages on the server, 120 stored and 7 rows for a limit of
  // 10, the client is told to wait.
  if (emailTotal.value < int64_t(folder.MailCount) && shortPage) {
    base::logs::Info(prefix,
                     "not all conversations were fetched from imap for this page. Fetch conversations through imap");
    meta["wait_for_more"] = true;
    // Page 1 queues no fetch here, as it gets the mail check at the end of this function.
    if (w.page > 1) {
      FetchMoreRequest fetch;
      fetch.userId = request.userId;
      fetch.accountId = account->Id;
      // The stored count as it is now; the task derives its server window from it when it runs.
      fetch.emailTotal = emailTotal.value;
      fetch.folderId = folder.Id;
      fetch.window = w;
      fetch.logPrefix = prefix;
      (void)QueueFetchMoreConversations(fetch);  // a fetch of this page already under way answers it
    }
  } else {
    meta["wait_for_more"] = false;
  }
  CountFollowing(meta, filter, endOfPage, excluded, prefix);
  meta["unread_email_count"] = UnreadCounts(request.userId);
  meta["folder_type"] = folder.FolderType;
  meta["lastConversationLastTimeSent"] = endOfPage;
  meta["folder"] = FolderJson(folder);
  nlohmann::json body = {{"conversations", rows}, {"meta", std::move(meta)}};

  if (w.page == 1) {
    const ListingHooks hooks = CurrentHooks();
    // Called once the body is complete, so a failing check is only logged and cannot change the
    // answer.
    if (ktl::Error err = hooks.ScheduleCheck(request.userId, account->Id, folder.Identifier))
      base::logs::Error(prefix, "ScheduleCheckEmailTask failed", err.message());
    if (folder.IsInbox()) hooks.RequestEncryptedMail(request.userId);
  }
  return {200, std::move(body)};
}

// Matches the text against subjects of messages already stored in this folder. The reply carries
// neither wait_for_more nor a count of following conversations, and a failed row query gives an
// empty list with status 200.
ListingReply GetConversationTextSearchResult(const ListingRequest& request, const EmailFolder& folder,
                                             int64_t accountId) {
  const PageWindow w = PageWindowOf(request.page, request.limit);
  const std::string prefix = folder.FullName + "[page = " + std::to_string(w.page) + "]->";
  EmailQuery filter = {{"FolderId", folder.Id},
                       {"KtlUserId", request.userId},
                       {"Subject__contains", request.search},
                       {"IsDeleted", 0},
                       {"EmailAccountId", accountId}};
  auto matching = GetAllKtlEmailConversationTotal(filter);
  if (!matching.ok()) {
    base::logs::Error(prefix, "GetAllKtlEmailConversationTotal error", matching.err.message());
    return {422, nullptr};
  }
  auto emailTotal = GetAllKtlEmailTotal(filter);
  if (!emailTotal.ok()) {
    base::logs::Error(prefix, "GetAllKtlEmailTotal error", emailTotal.err.message());
    return {422, nullptr};
  }
  auto page = GetAllFormattedKtlEmailConversation(filter, {"latest_time_sent"}, {"desc"}, w.limitStart, w.limit,
                                                  folder, uint32_t(std::min<int64_t>(matching.value, UINT32_MAX)),
                                                  true);
  if (!page.ok()) base::logs::Error(prefix, "GetAllFormattedKtlEmailConversation error", page.err.message());
  nlohmann::json meta = {{"total", folder.MailCount},
                         {"unseen", folder.Unseen},
                         {"previous_page", w.page > 1},
                         {"is_encrypted_folder", 0},
                         {"unread_email_count", UnreadCounts(request.userId)},
                         {"folder_type", folder.FolderType}};
  ApplyPageBounds(meta, w, folder.MailCount);
  nlohmann::json rows = page.ok() ? nlohmann::json(page.value) : nlohmann::json::array();
  return {200, {{"conversations", std::move(rows)}, {"meta", std::move(meta)}}};
}

// Covers the whole account: the filter names no folder and request.folder is not read. The account
// is resolved here and not through ListingAccount because a user without a primary account gets an
// empty page, not a 404.
ListingReply EncryptedConversations(const ListingRequest& request) {
  if (request.search.size() > kMaxListingSearchBytes) return {400, nullptr};
  const PageWindow w = PageWindowOf(request.page, request.limit);
  nlohmann::json meta = {{"total", 0},          {"unseen", 0},          {"limit_start", 0},
                         {"limit_end", 0},      {"previous_page", w.page > 1}, {"next_page", false},
                         {"is_encrypted_folder", 1}};
  // Takes a copy of meta so that the early return below already has a complete body; the final
  // meta replaces it at the end.
  nlohmann::json body = {{"conversations", nlohmann::json::array()}, {"meta", meta}};
  std::string accountText = request.emailAccountId;
  if (accountText.empty()) {
    auto primary = GetPrimaryEmailAccount(request.userId);
    if (!primary.ok()) return {200, std::move(body)};  // no account: nothing is encrypted
    accountText = std::to_string(primary.value.Id);
  }
  auto account = GetEmailAccountById(ParseCount(accountText));
  if (!account.ok() || account.value.EmailAccountKtlUserId != request.userId) return {404, nullptr};

  EmailQuery filter = {{"EmailAccountId", account.value.Id}, {"KtlUserId", request.userId}, {"IsDeleted", 0}};
  if (!request.search.empty()) filter["Subject__contains"] = request.search;
  auto total = GetEncryptedKtlEmailConversationTotal(filter);
  if (!total.ok()) {
    base::logs::Info("GetEncryptedKtlEmailConversationTotal error", total.err.message());
    return {422, nullptr};
  }
  meta["total"] = total.value;
  if (total.value > 0) {
    ApplyPageBounds(meta, w, total.value);
    auto page = GetAllFormattedEncryptedKtlEmailConversations(filter, {"time_sent"}, {"desc"}, w.limitStart, w.limit);
    if (page.ok()) body["conversations"] = page.value;
    else base::logs::Error("GetAllFormattedEncryptedKtlEmailConversations error", page.err.message());
    // Added only after the rows have been read, since it would otherwise hide read conversations
    // from the page. With a search text, unseen counts just the unread messages that match it.
    filter["IsRead"] = 0;
    auto unread = GetEncryptedKtlEmailTotal(filter);
    if (unread.ok()) meta["unseen"] = unread.value;
    else base::logs::Error("GetEncryptedKtlEmailTotal error", unread.err.message());
  }
  body["meta"] = std::move(meta);
  return {200, std::move(body)};
}

// Results and failures leave through the event and the log, as there is no caller waiting for a
// value. The folder and account are loaded again because the task may run well after it was
// queued.
void FetchMoreConversations(const FetchMoreRequest& request) {
  const std::string prefix = request.logPrefix + "fetchMoreConversations";
  const PageWindow& w = request.window;
  auto account = GetEmailAccountById(request.accountId);
  auto folder = GetEmailFolderById(request.folderId);
  if (!folder.ok()) {
    base::logs::Error(prefix, orm::IsNoRows(folder.err) ? "folder not found" : "folder load error",
                      folder.err.message());
    return;
  }
  if (!account.ok()) {
    base::logs::Error(prefix, "account not found", account.err.message());
    return;
  }
  const EmailFolder loaded = folder.value;
  const EmailQuery filter = {{"FolderId", loaded.Id}, {"KtlUserId", request.userId}, {"IsDeleted", 0},
                             {"EmailAccountId", request.accountId}};
  nlohmann::json event = nlohmann::json::object();
  nlohmann::json meta = {{"is_encrypted_folder", 0}, {"current_page", w.page}};
  int64_t endOfPage = 0;
  std::vector<int64_t> excluded;

  auto settings = GetEmailSettingsByEmailAccountId(request.accountId);
  const auto window = FetchWindow(loaded.MailCount, request.emailTotal, w.limit);
  // If one of these fails, the sync and the page query are skipped and the event goes out without
  // a conversations key.
  if (settings.ok() && settings.value.IsAuthenticated == 1 && window) {
    const FolderSyncHooks sync = GetFolderSyncHooks();
    base::logs::Info(prefix, "Invoking SyncEmails for UI action.");
    // A failed sync is logged and the work goes on, so the event shows whatever the store holds by
    // then.
    if (ktl::Error err = sync.SyncEmails(account.value, settings.value, {loaded}, window->from, window->to, false,
                                         true, true))
      base::logs::Info(prefix, "SyncEmails", err.message());
    auto emailTotal2 = GetAllKtlEmailTotal(filter);
    auto convTotal = GetAllKtlEmailConversationTotal(filter);
    // The sync can change the folder's counts, so the second window and the metadata use the fresh
    // row, or the earlier one if it cannot be read.
    auto reread = GetEmailFolderById(request.folderId);
    EmailFolder current = reread.ok() ? reread.value : loaded;
    const int64_t stored2 = emailTotal2.ok() ? emailTotal2.value : 0;
    // A window is sized in messages but a page in conversations, so long threads can leave it
    // short. With 100 on the server, 30 stored and limit 10, the first window is 60 to 70; once
    // those 11 are stored, the second is 49 to 59, directly below it.
    if (w.limitEnd > convTotal.value) {
      // Still short: one older window more, when the server holds mail the store lacks.
      if (auto second = FetchWindow(current.MailCount, stored2, w.limit)) {
        base::logs::Warning(prefix, "fetch more emails to adjust conversation");
        if (ktl::Error err = sync.SyncEmails(account.value, settings.value, {current}, second->from, second->to,
                                             false, true, false))
          base::logs::Info(prefix, "SyncEmails", err.message());
        convTotal = GetAllKtlEmailConversationTotal(filter);
        auto again = GetAllKtlEmailTotal(filter);
        // Replaced only on success, so a failed recount keeps the total from before the second
        // window.
        if (again.ok()) emailTotal2 = again;
      }
    }
    auto page = GetAllFormattedKtlEmailConversation(filter, {"latest_time_sent"}, {"desc"}, w.limitStart, w.limit,
                                                    current,
                                                    uint32_t(std::clamp<int64_t>(convTotal.value, 0, UINT32_MAX)), true);
    std::vector<nlohmann::json> rows = page.ok() ? std::move(page.value) : std::vector<nlohmann::json>{};
    endOfPage = EndOfPage(rows, excluded);
    event["conversations"] = rows;
    const int64_t total = emailTotal2.ok() ? emailTotal2.value : 0;
    meta["total"] = total;
    meta["unseen"] = current.Unseen;
    meta["previous_page"] = w.page > 1;
    meta["limit_start"] = 0;
    meta["limit_end"] = 0;
    meta["next_page"] = false;
    if (total > 0) {
      meta["limit_start"] = w.limitStart + 1;
      // Differs from ApplyPageBounds: a next page depends on the server's message count, not the
      // stored total, because older mail may still be waiting there to be fetched.
      if (w.limitEnd < int64_t(current.MailCount)) {
        meta["limit_end"] = w.limitEnd;
        meta["next_page"] = true;
      } else {
        meta["limit_end"] = total;
      }
    }
  }
  CountFollowing(meta, filter, endOfPage, excluded, prefix);
  meta["unread_email_count"] = UnreadCounts(request.userId);
  meta["folder_type"] = loaded.FolderType;
  meta["lastConversationLastTimeSent"] = endOfPage;
  // Ends the waiting state that the listing reported, whether or not the sync brought anything.
  meta["wait_for_more"] = false;
  event["meta"] = std::move(meta);
  event["folder"] = FolderJson(loaded);
  BroadcastConversations(request.userId, event);
}

bool QueueFetchMoreConversations(const FetchMoreRequest& request) {
  const std::string key = FetchKey(request.accountId, request.folderId, request.window.page);
  {
    std::lock_guard<std::mutex> lock(FetchesMu());
    // Checks and claims the key in one step under the lock, so of two simultaneous requests for
    // the same page only one queues a fetch. The lock must end with this block: if the executor
    // drops the task at once, Release may run on this thread and would deadlock on the mutex.
    if (!Fetches().insert(key).second) return false;
  }
  // The key goes when the task has run, and also when the executor drops it
  // unrun (queue full, shut-down): the task's copies share one release.
  struct Release {
    std::string key;
    ~Release() {
      std::lock_guard<std::mutex> lock(FetchesMu());
      Fetches().erase(key);
      FetchesDone().notify_all();
    }
  };
  // Shared because std::function copies its callable: a plain member would free the key when the
  // first copy dies, possibly before the task has run.
  auto release = std::make_shared<Release>();
  release->key = key;
  QueueAccountWork(request.accountId, "conversations:" + key, [request, release] { FetchMoreConversations(request); });
  // Means the key was claimed, not that the fetch will run, since a dropped task is not reported
  // here.
  return true;
}

void WaitForConversationFetches() {
  WaitForFolderFetches();
  std::unique_lock<std::mutex> lock(FetchesMu());
  // The predicate is tested under the mutex before sleeping, so an already empty set returns at
  // once and a notification sent earlier is not missed.
  FetchesDone().wait(lock, [] { return Fetches().empty(); });
}

}  // namespace models
