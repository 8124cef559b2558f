// The conversation pages of /api/folders through the program's server with a
// real bearer token: the paging table, the end-of-page time, search with a
// literal "%", ownership, the unknown folder, the first-page side effects and
// the background fetch of a short later page with its CONVERSATIONS event.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/mail/folder.h"
#include "models/mail/folder_sync.h"
#include "models/reading/list_rows.h"
#include "models/reading/listings.h"
#include "models/store/store_ports.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_conversation.h"
#include "models/store/ktl_email_data.h"
#include "support/accounts_env/accounts_env.h"

namespace {

using nlohmann::json;

// Shared by user names, folder names and message ids. Folder identifiers are built from it too, so
// two inboxes in one test never collide.
int serial = 0;

// Without the flag the account gets no settings row at all, rather than one marked
// unauthenticated. Such an account answers wait_for_more false, while one with the row may wait
// for, and fetch, older mail.
models::EmailAccount AddAccount(int64_t owner, const std::string& email, bool authenticated = false) {
  models::EmailAccount a;
  a.EmailAccountKtlUserId = owner;
  a.EmailAccountEmail = email;
  a.EmailAccountEnabled = 1;
  a.EmailAccountIsPrimary = 1;
  a.ConversationViewEnabled = true;
  EXPECT_TRUE(models::AddEmailAccount(a).ok());
  if (authenticated) {
    models::EmailSettings s;
    s.EmailAccountId = a.Id;
    s.EmailAddress = email;
    s.IsAuthenticated = 1;
    EXPECT_TRUE(models::AddEmailSettings(s).ok());
  }
  return a;
}

// mailCount stands for the number of messages on the server and is simply stored, whatever the
// test adds afterwards. Tests set it apart from the number of local rows to see which of the two a
// listing reports.
models::EmailFolder AddFolder(const models::EmailAccount& account, const std::string& type, uint32_t mailCount = 0) {
  models::EmailFolder f;
  f.Name = type + std::to_string(++serial);
  f.FullName = f.Name;
  f.Identifier = "folder-" + f.Name;
  f.FolderType = type;
  f.FolderEmailAccountId = account.Id;
  f.KtlUserId = account.EmailAccountKtlUserId;
  f.MailCount = mailCount;
  EXPECT_TRUE(models::AddEmailFolder(f).ok());
  return f;
}

// A conversation of `messages` messages in the folder, the newest sent at `time`.
models::KtlEmailConversation AddConversation(const models::EmailAccount& account, const models::EmailFolder& folder,
                                             int64_t time, int messages = 1, const std::string& subject = "Hello") {
  auto conv = models::NewKtlEmailConversation(account.Id, subject);
  EXPECT_TRUE(models::AddKtlEmailConversation(conv).ok());
  // The first message is the newest and each further one is sent one unit earlier: time 100 with
  // 11 messages gives 100 down to 90. Every message gets an email row and a data row joined by the
  // message id.
  for (int i = 0; i < messages; ++i) {
    const std::string mid = "m" + std::to_string(++serial) + "@example.org";
    models::KtlEmail e;
    e.EmailAccountId = account.Id;
    e.FolderId = folder.Id;
    e.MessageId = mid;
    e.UniqueIdentifier = std::to_string(serial);
    e.TimeSent = time - i;
    e.ConversationID = conv.Id;
    e.KtlUserId = account.EmailAccountKtlUserId;
    e.Identifier = "e" + std::to_string(serial);
    e.Subject = subject;
    e.IsDownloaded = 1;
    EXPECT_TRUE(models::AddKtlEmail(e).ok());
    models::KtlEmailData d;
    d.EmailAccountId = account.Id;
    d.MessageId = mid;
    d.Identifier = "d" + std::to_string(serial);
    d.TimeSent = e.TimeSent;
    d.Subject = subject;
    d.FromEmailAddress = "sender@example.org";
    d.KtlUserId = account.EmailAccountKtlUserId;
    EXPECT_TRUE(models::AddKtlEmailData(d).ok());
  }
  // One link for the whole conversation, however many messages it has, so eleven messages in one
  // thread still make a single row in a listing.
  models::KtlEmailConversationFolder link;
  link.ConversationID = conv.Id;
  link.EmailAccountId = account.Id;
  link.FolderId = folder.Id;
  link.LatestTimeSent = time;
  EXPECT_FALSE(models::CreateOrUpdateKtlEmailConversationFolder(link));
  return conv;
}

// The tests fill folders with conversations directly in the store and read them back as JSON
// through Get and Page. The listing hooks set in SetUp do no work; they note who asked for a
// check, so side effects can be compared. Background fetches are the one part that outlives a
// request, and TearDown waits for them.
class ListingApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The row formatters, as the program installs them.
    models::StorePorts ports = models::GetStorePorts();
    ports.FormatKtlEmail = &models::FormatKtlEmail;
    ports.FormatKtlEmailConversation = &models::FormatKtlEmailConversation;
    models::SetStorePorts(ports);
    env().ResetDatabase();
    user_ = env().SignIn("lister" + std::to_string(++serial));
    account_ = AddAccount(user_.KtlId, user_.Email);
    // Both hooks keep a pointer to this fixture, so they must be taken out again before it is
    // destroyed. The first reports success and leaves a line such as "3:5:folder-inbox7" made of
    // user, account and folder identifier.
    models::SetListingHooks({[this](int64_t userId, int64_t accountId, const std::string& folder) -> ktl::Error {
                               std::lock_guard<std::mutex> lock(mu_);
                               checks_.push_back(std::to_string(userId) + ":" + std::to_string(accountId) + ":" + folder);
                               return {};
                             },
                             [this](int64_t userId) {
                               std::lock_guard<std::mutex> lock(mu_);
                               encryptedRequests_.push_back(userId);
                             }});
  }
  void TearDown() override {
    // Waiting comes first: a fetch that is still running may call the hooks, and they must not be
    // replaced under it.
    models::WaitForConversationFetches();
    models::ResetListingHooks();
    models::ResetFolderSyncHooks();
  }
  static accounts_env::Env& env() { return accounts_env::Env::Get(); }
  // An empty body becomes null and a malformed one a discarded value, so a parse never throws
  // here. The status is checked without stopping, and the message includes the body.
  json Get(const std::string& path, int want = 200) {
    auto reply = env().Call("GET", path, user_);
    EXPECT_EQ(reply.status, want) << path << " " << reply.body;
    if (reply.body.empty()) return nullptr;
    return json::parse(reply.body, nullptr, false);
  }
  // The "?" is there even when the query is empty, so whoever appends to the result uses "&".
  // Nothing is encoded here; a literal percent sign has to be passed as %25.
  std::string Page(const models::EmailFolder& folder, const std::string& query) {
    return "/api/folders/" + folder.Identifier + "/conversations?" + query;
  }

  accounts_env::User user_;
  models::EmailAccount account_;
  std::mutex mu_;
  std::vector<std::string> checks_;
  std::vector<int64_t> encryptedRequests_;
};

// Eighty conversations, with the server count also at 80, are read with different page and limit
// values, good and bad. The second part checks the types and a few values of the first page.
TEST_F(ListingApi, PagingTable) {
  auto inbox = AddFolder(account_, "inbox", 80);
  // The times run from 10000 to 10790 in steps of ten, all different, so the order of the rows is
  // certain.
  for (int i = 0; i < 80; ++i) AddConversation(account_, inbox, 10000 + i * 10);
  struct Case {
    std::string query;
    size_t rows;
    int64_t limitStart, limitEnd;
    bool previous, next;
  };
  // Page 3 of 25 skips 50 rows and shows 51 to 75; page 4 has the last five, 76 to 80, and no next
  // page. A missing, zero, negative or non-numeric value gives page 1 or limit 10. The limit
  // 100000 is cut to 1000, so page 2 starts at 1001, while the end stays at the total of 80.
  const std::vector<Case> cases = {
      {"", 10, 1, 10, false, true},
      {"page=0&limit=0", 10, 1, 10, false, true},
      {"page=1&limit=10", 10, 1, 10, false, true},
      {"page=3&limit=25", 25, 51, 75, true, true},
      {"page=4&limit=25", 5, 76, 80, true, false},
      {"page=-2&limit=-5", 10, 1, 10, false, true},  // negatives count as 0
      {"page=x&limit=1e3", 10, 1, 10, false, true},
      {"page=2&limit=100000", 0, 1001, 80, true, false},  // a page holds at most 1000 rows
      {"page=99999999999999999&limit=1000", 0, 0, 0, true, false},
  };
  for (const auto& c : cases) {
    json body = Get(Page(inbox, c.query));
    ASSERT_TRUE(body.is_object()) << c.query;
    const json& meta = body["meta"];
    EXPECT_EQ(body["conversations"].size(), c.rows) << c.query;
    // A limitEnd of 0 marks the huge page number, for which the row bounds are not compared; that
    // it is empty and has no next page still is.
    if (c.limitEnd) {
      EXPECT_EQ(meta["limit_start"], c.limitStart) << c.query;
      EXPECT_EQ(meta["limit_end"], c.limitEnd) << c.query;
    }
    EXPECT_EQ(meta["previous_page"], c.previous) << c.query;
    EXPECT_EQ(meta["next_page"], c.next) << c.query;
    EXPECT_EQ(meta["total"], 80) << c.query;
  }
  // The JSON type of every meta key of the ordinary listing.
  const json meta = Get(Page(inbox, "page=1"))["meta"];
  for (const char* key : {"total", "unseen", "limit_start", "limit_end", "is_encrypted_folder", "nextMailsCount",
                          "lastConversationLastTimeSent"})
    EXPECT_TRUE(meta[key].is_number_integer()) << key;
  for (const char* key : {"previous_page", "next_page", "wait_for_more"}) EXPECT_TRUE(meta[key].is_boolean()) << key;
  EXPECT_TRUE(meta["unread_email_count"].is_array());
  EXPECT_TRUE(meta["folder"].is_object());
  EXPECT_EQ(meta["folder_type"], "inbox");
  // Ten of the 80 conversations are on this page, which leaves 70.
  EXPECT_EQ(meta["nextMailsCount"], 70);
  const json first = Get(Page(inbox, "page=1"))["conversations"][0];
  EXPECT_TRUE(first["conversation_id"].is_string());
  EXPECT_EQ(first["time_sent"], 10790);  // newest first
}

// Several conversations may share the time at which a page ends. This checks that the count of
// what follows takes in those of that time that are not on the page, and leaves out those that
// are.
TEST_F(ListingApi, EndOfPageTimeLeavesOutThePageRowsOfThatTime) {
  auto inbox = AddFolder(account_, "inbox", 12);
  // The first five all get 5000; the other seven get 9005 to 9011.
  for (int i = 0; i < 12; ++i) AddConversation(account_, inbox, i < 5 ? 5000 : 9000 + i);
  // Newest first: 7 rows at 9005..9011, then five at 5000; a page of 10
  // ends with three of the five.
  const json meta = Get(Page(inbox, "page=1&limit=10"))["meta"];
  EXPECT_EQ(meta["lastConversationLastTimeSent"], 5000);
  // Five rows have the end time and three of them are on the page, so two remain. Counting only
  // older rows would give 0, and counting all rows of that time would give 5.
  EXPECT_EQ(meta["nextMailsCount"], 2);
  EXPECT_EQ(meta["next_page"], true);
  const json empty = Get(Page(inbox, "page=5&limit=10"))["meta"];
  // A page past the end has no last row to take a time from, and reports 0.
  EXPECT_EQ(empty["lastConversationLastTimeSent"], 0);
}

TEST_F(ListingApi, SearchTakesPercentLiterallyAndShowsTheFolderCount) {
  // The count of 33 is far from the three stored conversations, so the total below can only come
  // from the folder record.
  auto inbox = AddFolder(account_, "inbox", 33);
  AddConversation(account_, inbox, 100, 1, "50% off");
  AddConversation(account_, inbox, 200, 1, "plain news");
  AddConversation(account_, inbox, 300, 1, "another");
  // %25 arrives as a single percent sign. Taken as an SQL wildcard it would match all three
  // subjects; taken literally it matches one.
  const json body = Get(Page(inbox, "search=%25"));
  ASSERT_EQ(body["conversations"].size(), 1u) << body.dump();
  EXPECT_EQ(body["conversations"][0]["subject"], "50% off");
  const json& meta = body["meta"];
  EXPECT_EQ(meta["total"], 33);
  for (const char* absent : {"wait_for_more", "nextMailsCount", "folder", "lastConversationLastTimeSent"})
    EXPECT_FALSE(meta.contains(absent)) << absent;
  EXPECT_EQ(body["conversations"][0]["folder"]["mail_count"], 1);  // the number of matches
  EXPECT_TRUE(checks_.empty());  // no side effects
}

// A search term is bounded as on the folder's message list: one longer is
// refused before any query, in both listings, from the query string or a
// form body (which may carry up to the body limit).
TEST_F(ListingApi, SearchTermLongerThanTheBoundIsRefused) {
  auto inbox = AddFolder(account_, "inbox", 1);
  // A subject of exactly 256 letters, so the longest accepted term has something to match.
  AddConversation(account_, inbox, 100, 1, std::string(256, 'a'));
  // The first path already ends in "?" and the second has none, which decides the separator used
  // in the loop.
  const std::string plain = Page(inbox, ""), encrypted = "/api/folders/encrypted/conversations";
  struct Case {
    std::string path;
    size_t length;
    bool inBody;
    int status;
  };
  // The bound is inclusive: 256 passes and 257 gives 400, in both listings. The half-megabyte
  // terms go in the form body, so the bound is seen to hold there too.
  const std::vector<Case> cases = {
      {plain, 256, false, 200},     {plain, 257, false, 400},     {encrypted, 256, false, 200},
      {encrypted, 257, false, 400}, {plain, 512 * 1024, true, 400}, {encrypted, 512 * 1024, true, 400},
  };
  for (const auto& c : cases) {
    // Names the path and the length instead of the term, which can be half a megabyte long.
    SCOPED_TRACE(c.path + " " + std::to_string(c.length));
    const std::string field = "search=" + std::string(c.length, 'a');
    auto reply = c.inBody ? env().Call("GET", c.path, user_, field)
                          : env().Call("GET", c.path + (c.path.find('?') == std::string::npos ? "?" : "&") + field,
                                       user_);
    EXPECT_EQ(reply.status, c.status);
  }
}

// Naming a foreign account gives 404, like an account that does not exist. Naming a foreign folder
// through one's own account is milder: status 200 with an empty page, as for a folder not known
// yet.
TEST_F(ListingApi, OwnershipAndMissingFolders) {
  auto inbox = AddFolder(account_, "inbox", 1);
  AddConversation(account_, inbox, 100);
  auto other = env().SignIn("other" + std::to_string(++serial));
  // Authenticated on purpose: if the listing looked at this account instead of the user's own,
  // wait_for_more would come out true below.
  auto theirs = AddAccount(other.KtlId, other.Email, true);
  auto theirInbox = AddFolder(theirs, "inbox", 1);
  AddConversation(theirs, theirInbox, 100);

  // Another user's account answers as a missing one, in both listings.
  Get(Page(theirInbox, "email_account_id=" + std::to_string(theirs.Id)), 404);
  Get("/api/folders/encrypted/conversations?email_account_id=" + std::to_string(theirs.Id), 404);
  Get(Page(inbox, "email_account_id=999999"), 404);
  // Their folder through my account: no such folder of mine.
  json body = Get(Page(theirInbox, ""));
  EXPECT_EQ(body["conversations"], json::array());
  EXPECT_EQ(body["meta"]["wait_for_more"], false);  // my account has no authenticated settings
  EXPECT_EQ(body["meta"]["total"], 0);
  // An authenticated account waits for more.
  models::EmailSettings s;
  // The same request as before is sent after this row is added, so the change of wait_for_more
  // from false to true is due to the account's settings alone.
  s.EmailAccountId = account_.Id;
  s.IsAuthenticated = 1;
  ASSERT_TRUE(models::AddEmailSettings(s).ok());
  EXPECT_EQ(Get(Page(theirInbox, ""))["meta"]["wait_for_more"], true);
  // No bearer token: the filter answers.
  EXPECT_EQ(env().CallPlain("GET", Page(inbox, "")).status, 401);
}

// Four requests, of which only the two with page=1 leave a trace. The last one shows the same rows
// as a first page, yet counts as page 0 and sets nothing off.
TEST_F(ListingApi, FirstPageSideEffects) {
  auto inbox = AddFolder(account_, "inbox", 1);
  auto sent = AddFolder(account_, "sent", 1);
  AddConversation(account_, inbox, 100);
  AddConversation(account_, sent, 100);
  Get(Page(inbox, "page=1"));
  Get(Page(sent, "page=1"));
  Get(Page(inbox, "page=2"));
  Get(Page(inbox, ""));  // page 0: no side effect
  const std::string me = std::to_string(user_.KtlId) + ":" + std::to_string(account_.Id) + ":";
  // The checks are expected in the order of the requests, each with its own folder. The two first
  // pages together lead to just one request for encrypted mail.
  EXPECT_EQ(checks_, (std::vector<std::string>{me + inbox.Identifier, me + sent.Identifier}));
  EXPECT_EQ(encryptedRequests_, std::vector<int64_t>{user_.KtlId});
}

TEST_F(ListingApi, EncryptedFolderWithoutEncryptedMail) {
  // One ordinary conversation is stored so that the empty result shows a filter at work and not an
  // empty database.
  AddConversation(account_, AddFolder(account_, "inbox", 1), 100);
  const json body = Get("/api/folders/encrypted/conversations");
  EXPECT_EQ(body["conversations"], json::array());
  EXPECT_EQ(body["meta"]["total"], 0);
  EXPECT_EQ(body["meta"]["unseen"], 0);
  EXPECT_EQ(body["meta"]["is_encrypted_folder"], 1);
}

// Page 2 is asked for while the store holds only page 1. The listing answers at once with
// wait_for_more and fetches older messages behind it, window by window, then publishes the page.
// The test holds the first window back, so that the second request surely comes while the fetch is
// running.
TEST_F(ListingApi, ShortLaterPageFetchesOlderWindowsOnceAndPublishesThePage) {
  // A second account, since the one from SetUp has no authenticated settings. It replaces
  // account_, and the request below has to name it by its id.
  account_ = AddAccount(user_.KtlId, "fetch" + user_.Email, true);
  auto inbox = AddFolder(account_, "inbox", 30);
  // Exactly one full page of ten, so page 2 starts out with no rows.
  for (int i = 0; i < 10; ++i) AddConversation(account_, inbox, 20000 + i);

  struct Window {
    uint32_t from, to;
    bool background;
  };
  std::mutex mu;
  std::vector<Window> windows;
  // Keeps the hook waiting until both requests are answered. The wait is at most 6000 turns of 10
  // ms, about a minute, so a failed assertion before the release can't block the run for good.
  std::atomic<bool> release{false};
  models::FolderSyncHooks hooks;
  // Uses the test's locals by reference, so the fetches must end before this function returns; the
  // wait after the release sees to that on the normal path.
  hooks.SyncEmails = [&](const models::EmailAccount&, const models::EmailSettings&,
                         const std::vector<models::EmailFolder>&, uint32_t from, uint32_t to, bool, bool,
                         bool background) -> ktl::Error {
    // The first window stores eleven older messages of one thread: the page
    // is still short of conversations, so a second window follows.
    for (int spin = 0; spin < 6000 && !release; ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> lock(mu);
    // Only the first window adds mail: the stored messages go from 10 to 21, but the conversations
    // only from 10 to 11. That leaves page 2 short and leads to the second window.
    if (windows.empty()) AddConversation(account_, inbox, 100, 11);
    windows.push_back({from, to, background});
    return {};
  };
  models::SetFolderSyncHooks(hooks);
  // Connected before the first request, so the event can't be published ahead of its listener.
  accounts_env::EventClient events(user_);

  const std::string path = Page(inbox, "page=2&limit=10&email_account_id=" + std::to_string(account_.Id));
  json first = Get(path);
  EXPECT_EQ(first["meta"]["wait_for_more"], true);
  // Sent while the hook still holds the first window. Were it to start a fetch of its own, there
  // would be more windows or a second event below.
  json second = Get(path);  // while the first fetch runs: no second one
  EXPECT_EQ(second["meta"]["wait_for_more"], true);
  release = true;
  models::WaitForConversationFetches();
  {
    std::lock_guard<std::mutex> lock(mu);
    // With 30 messages on the server and 10 stored, 20 are missing, so the first window is 10 to
    // 20. After eleven more are stored 9 are missing, and the second is 1 to 9. It reaches the
    // oldest message, so no third follows although the page is still short.
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].from, 10u);
    EXPECT_EQ(windows[0].to, 20u);
    EXPECT_TRUE(windows[0].background);
    EXPECT_EQ(windows[1].from, 1u);
    EXPECT_EQ(windows[1].to, 9u);
    EXPECT_FALSE(windows[1].background);
  }
  auto published = accounts_env::OfType(events.Drain(), "CONVERSATIONS");
  // One event for two requests and two windows: it is sent for the finished page and not for each
  // step.
  ASSERT_EQ(published.size(), 1u);
  const json& data = published[0]["data"];
  EXPECT_EQ(data["meta"]["current_page"], 2);
  EXPECT_EQ(data["meta"]["wait_for_more"], false);
  // Ten messages from the start and eleven from the first window. It counts messages, while the
  // conversations below count threads: eleven in all, of which page 2 holds the last one.
  EXPECT_EQ(data["meta"]["total"], 21);  // message rows after the synchronisation
  EXPECT_EQ(data["conversations"].size(), 1u);
  EXPECT_TRUE(data["folder"].is_object());
}

// Positions count from 1 for the oldest message, and the newest ones are taken to be stored
// already. The window therefore ends at the server's count less the stored count, and reaches down
// by the limit, but not below 1.
TEST(FetchWindow, PositionsAmongTheServersMessages) {
  struct Case {
    uint32_t mailCount;
    int64_t stored, limit;
    bool any;
    uint32_t from, to;
  };
  // 400 less 120 gives an end of 280 and a start of 270. 30 less 21 gives 9, where ten further
  // down would pass the bottom, so the start is 1. When nothing is left there is no window.
  const std::vector<Case> cases = {
      {400, 120, 10, true, 270, 280}, {30, 10, 10, true, 10, 20}, {30, 21, 10, true, 1, 9},
      {30, 30, 10, false, 0, 0},      {30, 45, 10, false, 0, 0},  // local copies beyond the server's: no wrap
      {5, 0, 10, true, 1, 5},
  };
  for (const auto& c : cases) {
    auto w = models::FetchWindow(c.mailCount, c.stored, c.limit);
    // Fatal on a mismatch, so a wrong presence stops the test with the two counts in the message.
    // The bounds are read only when there is a window.
    ASSERT_EQ(w.has_value(), c.any) << c.mailCount << "/" << c.stored;
    if (w) {
      EXPECT_EQ(w->from, c.from);
      EXPECT_EQ(w->to, c.to);
    }
  }
}

}  // namespace
