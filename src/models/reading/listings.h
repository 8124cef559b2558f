#pragma once
// A folder shown as conversations, one page at a time: the ordinary listing,
// the listing narrowed by a search text, and the virtual encrypted folder.
// Each answers a status and a JSON body {"conversations": rows, "meta": …};
// the handlers of /api/folders only read the request and write the answer.
//
// Every listing acts for the user of its request: the account must be that
// user's (another user's answers as a missing one), and every count and row
// is of that user. A short later page starts a background fetch of the older
// window over IMAP, once per (account, folder, page) at a time, on the
// account's background executor; it ends in a CONVERSATIONS event.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "models/mail/folder.h"

namespace models {

struct ListingRequest {
  int64_t userId = 0;          // the request's user (service id)
  std::string emailAccountId;  // "" for the user's primary account
  std::string folder;          // the folder's Identifier (ordinary and search listings)
  std::string search;
  std::string page;
  std::string limit;
};

struct ListingReply {
  int status = 200;
  nlohmann::json body;  // null: no body
};

// The page arithmetic: page and limit as decimal integers (anything else,
// and a negative value, is 0), a limit of 0 as 10, both bounded so that the
// offset cannot overflow (at most kMaxListingLimit rows per page).
inline constexpr int64_t kMaxListingLimit = 1000;
// The longest search term a listing takes (bytes); a longer one is answered
// 400 before any query, as the folder's message list does.
inline constexpr size_t kMaxListingSearchBytes = 256;
struct PageWindow {
  int64_t page = 0;
  int64_t limit = 10;
  int64_t limitStart = 0;
  int64_t limitEnd = 10;
};
PageWindow PageWindowOf(const std::string& page, const std::string& limit);
// limit_start, limit_end and next_page against a total.
void ApplyPageBounds(nlohmann::json& meta, const PageWindow& window, int64_t total);

// The window of server positions (1-based, oldest first) that the background
// fetch synchronises when the store holds `stored` of `mailCount` messages;
// none when it holds as many or more.
struct SeqWindow {
  uint32_t from = 0;
  uint32_t to = 0;
};
std::optional<SeqWindow> FetchWindow(uint32_t mailCount, int64_t stored, int64_t limit);

ListingReply GetConversations(const ListingRequest& request);
ListingReply GetConversationTextSearchResult(const ListingRequest& request, const EmailFolder& folder,
                                             int64_t accountId);
ListingReply EncryptedConversations(const ListingRequest& request);

// What a listing hands on. The encrypted-mail request is the models' own
// channel; the mail check is installed by the program (its job package lies
// above this one). Tests replace both to record.
struct ListingHooks {
  // The on-demand mail check of the folder (first page).
  std::function<ktl::Error(int64_t userId, int64_t accountId, const std::string& folderIdentifier)> ScheduleCheck;
  // The request for the mail the service holds for the user (first inbox page).
  std::function<void(int64_t userId)> RequestEncryptedMail;
};
void SetListingHooks(ListingHooks hooks);  // empty members keep the installed ones
void ResetListingHooks();  // back to the defaults (no mail check installed)
bool ListingMailCheckInstalled();

// The background fetch (runs on the caller's thread; the listing queues it).
struct FetchMoreRequest {
  int64_t userId = 0;
  int64_t accountId = 0;
  int64_t emailTotal = 0;
  int64_t folderId = 0;
  PageWindow window;
  std::string logPrefix;
};
void FetchMoreConversations(const FetchMoreRequest& request);
// Queues it unless the same (account, folder, page) is waiting or running;
// answers whether it was queued.
bool QueueFetchMoreConversations(const FetchMoreRequest& request);
// Tests: waits until the queued fetches have run.
void WaitForConversationFetches();

}  // namespace models
