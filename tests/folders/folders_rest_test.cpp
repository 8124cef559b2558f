// The folders routes through the program's server with real bearer tokens,
// over the fake IMAP store: folder list, folder pages and their paging, the
// background fetch of a short later page, search, the maintenance routes and
// who may use them.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/settings.h"
#include "lib/helpers.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/jobs/channels.h"
#include "models/mail/folder.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/store/ktl_email.h"
#include "models/store/store_ports.h"
#include "orm/db.h"
#include "support/background/background_env.h"
#include "support/fake_imap/fake_imap.h"
#include "support/kit/temp_dir.h"

namespace {

using background_test::Call;
using Json = nlohmann::json;

// Tests send HTTP requests through Call and then check three places: the JSON reply, the database
// rows and the commands the fake IMAP server recorded. SetUp gives each test two users, each with
// one account, and swaps the mail fetch for a hook that notes the requested range in fetched_.
// Later pages are fetched in the background, so a test has to call WaitForFolderFetches before it
// reads that list, and hold mu_ while reading. TearDown undoes the global hooks, opener and
// settings, because they outlive the fixture.
class FoldersRestTest : public background_test::BackgroundTest {
 protected:
  void SetUp() override {
    BackgroundTest::SetUp();
    // The directory belongs to dir_, which is deleted with the fixture, so TearDown clears the
    // setting before the path goes stale.
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = (dir_.path() / "mail").string(); });
    server_ = std::make_shared<fake_imap::Server>();
    models::SetImapStoreOpener(fake_imap::Opener(server_));
    models::FolderSyncHooks hooks;
    // The hook captures this and must not outlive the fixture. It downloads nothing and returns an
    // empty error, which counts as success, so a test sees which range was asked for without any
    // row being added.
    hooks.SyncEmails = [this](const models::EmailAccount&, const models::EmailSettings&,
                              const std::vector<models::EmailFolder>& folders, uint32_t from, uint32_t to, bool, bool,
                              bool) -> ktl::Error {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& f : folders) fetched_.push_back({f.FullName, from, to});
      return {};
    };
    models::SetFolderSyncHooks(hooks);
    // The counter runs on through all tests in the process, so user ids and addresses do not
    // repeat: the first test gets 8110 and 8111, the second 8120 and 8121. The step of 10 leaves
    // room for zed_ at me_ + 1.
    static int counter = 0;
    tag_ = "f" + std::to_string(++counter);
    me_ = 8100 + counter * 10;
    zed_ = me_ + 1;
    bearer_ = background_test::AddLocalToken(me_);
    zedBearer_ = background_test::AddLocalToken(zed_);
    mine_ = AddAccount(me_, "ann");
    theirs_ = AddAccount(zed_, "zed");
    // 120 is just the count in the folder row. The fake mailbox is empty and no mail is stored,
    // which lets the tests work with a large folder without filling it.
    inbox_ = AddFolder(mine_, "INBOX", "inbox", 120);
    junk_ = AddFolder(mine_, "Junk", "junk", 0);
    trash_ = AddFolder(mine_, "Trash", "trash", 0);
    theirInbox_ = AddFolder(theirs_, "INBOX", "inbox", 0);
  }
  void TearDown() override {
    // This has to come first: a fetch still running would call the hook, which writes to fetched_
    // through this fixture.
    models::WaitForFolderFetches();
    models::ResetFolderSyncHooks();
    models::SetImapStoreOpener(nullptr);
    base::UpdateSettings([](base::Settings& s) { s.ktl_mail_dir.clear(); });
    BackgroundTest::TearDown();
  }

  // Adds the account together with its settings row, marked as authenticated. AddEmailAccount
  // fills in a.Id, which the settings row needs, so the order matters.
  models::EmailAccount AddAccount(int64_t owner, const std::string& name) {
    models::EmailAccount a;
    a.EmailAccountKtlUserId = owner;
    a.EmailAccountEmail = name + "." + tag_ + "@example.org";
    a.EmailAccountEnabled = 1;
    a.EmailAccountIsPrimary = 1;
    EXPECT_FALSE(models::AddEmailAccount(a).err);
    models::EmailSettings s;
    s.EmailAccountId = a.Id;
    s.IsAuthenticated = 1;
    EXPECT_FALSE(models::AddEmailSettings(s).err);
    return a;
  }
  models::EmailFolder AddFolder(const models::EmailAccount& a, const std::string& name, const std::string& type,
                                uint32_t mailCount) {
    // Both users share one fake server, so the account id in the mailbox name keeps their folders
    // apart: for account 5 the inbox is "INBOX-5". The identifier is derived from this full name,
    // while the role comes from FolderType.
    const std::string box = name + "-" + std::to_string(a.Id);
    server_->AddMailbox({box});
    models::EmailFolder f;
    f.Name = name;
    f.FullName = box;
    f.Identifier = models::FolderIdentifier(box);
    f.FolderType = type;
    f.FolderEmailAccountId = a.Id;
    f.KtlUserId = a.EmailAccountKtlUserId;
    f.MailCount = mailCount;
    f.Delimeter = "/";
    EXPECT_FALSE(models::AddEmailFolder(f).err);
    return f;
  }
  // Puts one message in the fake mailbox and a matching row in the database. The folder's
  // MailCount is left alone, so a test that depends on the server count must set it itself. The
  // time decides where the mail stands in a listing.
  void Mail(const models::EmailFolder& f, const std::string& subject, int64_t time) {
    models::KtlEmail e;
    e.EmailAccountId = f.FolderEmailAccountId;
    e.KtlUserId = f.KtlUserId;
    e.FolderId = f.Id;
    e.Identifier = lib::NewXid();
    e.MessageId = e.Identifier + "@x";
    e.Subject = subject;
    e.TimeSent = time;
    // The row carries the UID that Append returned, so it refers to the message that was just
    // added on the server.
    e.UniqueIdentifier = std::to_string(server_->Append(f.FullName));
    EXPECT_FALSE(models::AddKtlEmail(e).err);
  }
  // A body that is not JSON gives a discarded value instead of an exception, so the test fails at
  // its own checks. Pass status when the code matters, since it is not checked here.
  Json Get(const std::string& path, const std::string& bearer, int* status = nullptr) {
    auto r = Call("GET", path, bearer);
    if (status) *status = r.status;
    return Json::parse(r.body, nullptr, false);
  }
  // Counts the queued tasks whose input mentions the folder. A failed query gives -1, which no
  // expected count can equal.
  static int64_t CheckTasks(const std::string& folderIdentifier) {
    auto rows = orm::Query("SELECT count(*) FROM task WHERE input LIKE ?", {orm::Value("%" + folderIdentifier + "%")});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? orm::detail::ToInt(rows.value[0][0]) : -1;
  }

  // One entry per folder, even when a single hook call names several, with the range as the hook
  // received it.
  struct Fetch {
    std::string folder;
    uint32_t from, to;
  };
  kestrelle_test::TempDir dir_{"folders-rest"};
  std::shared_ptr<fake_imap::Server> server_;
  // Guards fetched_, which the hook may fill from another thread while the test reads it.
  std::mutex mu_;
  std::vector<Fetch> fetched_;
  std::string tag_, bearer_, zedBearer_;
  int64_t me_ = 0, zed_ = 0;
  models::EmailAccount mine_, theirs_;
  models::EmailFolder inbox_, junk_, trash_, theirInbox_;
};

TEST_F(FoldersRestTest, PagingMetaFollowsTheServerCount) {
  const std::string acc = "&email_account_id=" + std::to_string(mine_.Id);
  struct Case {
    std::string folder, query;
    int64_t start, end;
    bool previous, next;
  };
  // A page beyond any real one: the page number is held to 2^40 and the size
  // to 1000, so the offset stays far from overflow.
  const int64_t farStart = ((int64_t{1} << 40) - 1) * 1000 + 1;
  // The start is (page - 1) * limit + 1 and the end is page * limit held to MailCount: page 3 of
  // 50 gives 101 and min(150, 120) = 120, with no next page. Past the last page the start may
  // exceed the end, as in the far case. An empty folder gives 0 and 0, yet page 3 still has a
  // previous page.
  for (const auto& c : std::vector<Case>{
           {inbox_.Identifier, "?page=1&limit=50", 1, 50, false, true},
           {inbox_.Identifier, "?page=3&limit=50", 101, 120, true, false},
           {inbox_.Identifier, "?page=0&limit=-5", 1, 10, false, true},  // negative counts as 0: pages of 10
           {inbox_.Identifier, "?page=-3", 1, 10, false, true},
           {inbox_.Identifier, "?page=99999999999999999999&limit=50", 1, 50, false, true},  // not a number: 0
           {inbox_.Identifier, "?page=9223372036854775807&limit=9223372036854775807", farStart, 120, true, false},
           {junk_.Identifier, "?page=3&limit=50", 0, 0, true, false},  // MailCount 0
       }) {
    SCOPED_TRACE(c.query);
    int status = 0;
    auto j = Get("/api/folders/" + c.folder + c.query + acc, bearer_, &status);
    ASSERT_EQ(status, 200);
    const auto& meta = j["meta"];
    EXPECT_EQ(meta["limit_start"], c.start);
    EXPECT_EQ(meta["limit_end"], c.end);
    EXPECT_EQ(meta["previous_page"], c.previous);
    EXPECT_EQ(meta["next_page"], c.next);
    EXPECT_EQ(meta["is_encrypted_folder"], 0);
  }
  // Not a folder of the account: the folder_not_found page.
  auto missing = Get("/api/folders/nope?x=1" + acc, bearer_);
  EXPECT_EQ(missing["meta"]["folder_not_found"], true);
  EXPECT_EQ(missing["meta"]["wait_for_more"], true);
  // Another user's account: 404, as for none.
  int status = 0;
  Get("/api/folders/" + theirInbox_.Identifier + "?email_account_id=" + std::to_string(theirs_.Id), bearer_, &status);
  EXPECT_EQ(status, 404);
}

TEST_F(FoldersRestTest, FirstPageQueuesTheCheckAndALaterShortPageFetches) {
  // Without a page parameter the reply is still a folder page, but neither a check task nor a
  // request for encrypted mail is queued. Asking for page=1 below does both.
  auto noPage = Get("/api/folders/" + inbox_.Identifier, bearer_);
  EXPECT_EQ(noPage["meta"]["wait_for_more"], true);  // 120 on the server, none stored
  EXPECT_EQ(CheckTasks(inbox_.Identifier), 0);
  EXPECT_EQ(models::PublishEncryptedEmailRequest().Size(), 0u);
  Get("/api/folders/" + inbox_.Identifier + "?page=1", bearer_);
  EXPECT_EQ(CheckTasks(inbox_.Identifier), 1);
  ASSERT_EQ(models::PublishEncryptedEmailRequest().Size(), 1u);
  // Taking the request out empties the channel, so the size of 0 after the junk visit shows that
  // this visit added nothing.
  auto request = models::PublishEncryptedEmailRequest().TryReceive();
  EXPECT_EQ(request->UserId, me_);
  EXPECT_EQ(request->TriggeredBy, "Folder visit");
  Get("/api/folders/" + junk_.Identifier + "?page=1", bearer_);  // not an inbox: no request
  EXPECT_EQ(models::PublishEncryptedEmailRequest().Size(), 0u);
  EXPECT_EQ(CheckTasks(junk_.Identifier), 1);
  {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_TRUE(fetched_.empty());  // page 1 starts no fetch
  }

  // 100 on the server, 50 stored, pages of 10: page 7 is short.
  auto folder = models::GetEmailFolderById(inbox_.Id).value;
  // The database row alone changes; inbox_ in the fixture keeps its 120. The route has to read the
  // stored count for the numbers below to hold.
  folder.MailCount = 100;
  ASSERT_FALSE(models::UpdateEmailFolderColumnsById(folder, {"MailCount"}));
  for (int i = 0; i < 50; ++i) Mail(inbox_, "m" + std::to_string(i), 1000 + i);
  // The client connects before the request, because the event is sent once the background fetch
  // ends and could otherwise be missed.
  background_test::WsClient events(me_);
  // Page 7 of 10 covers mails 61 to 70, but 50 are stored, so the list is empty and the reply
  // tells the caller to wait.
  auto page = Get("/api/folders/" + inbox_.Identifier + "?page=7&limit=10", bearer_);
  EXPECT_EQ(page["meta"]["wait_for_more"], true);
  EXPECT_EQ(page["emails"].size(), 0u);
  models::WaitForFolderFetches();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ASSERT_EQ(fetched_.size(), 1u);
    EXPECT_EQ(fetched_[0].folder, inbox_.FullName);
    // With 100 on the server and 50 stored, the range ends at 100 - 50 = 50 and starts one page of
    // 10 lower, at 40.
    EXPECT_EQ(fetched_[0].from, 40u);
    EXPECT_EQ(fetched_[0].to, 50u);
  }
  Json event;
  // Other events may arrive first, so up to ten are read until one of type EMAILS turns up. If the
  // client runs dry, event stays null and the assertion below fails.
  for (int i = 0; i < 10 && event.is_null(); ++i) {
    auto e = events.Next();
    if (e.is_null()) break;
    if (e.value("type", "") == "EMAILS") event = e;
  }
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ(event["data"]["meta"]["current_page"], 7);
  // The hook stored nothing, yet the flag is now false: it says that the fetch has ended, not that
  // mail arrived.
  EXPECT_EQ(event["data"]["meta"]["wait_for_more"], false);
  EXPECT_EQ(event["data"]["folder"]["identifier"], inbox_.Identifier);
}

TEST_F(FoldersRestTest, FolderListEndsWithTheEncryptedFolder) {
  auto all = Get("/api/folders/", bearer_);
  // Ann's three stored folders plus the encrypted one, which has no row from SetUp. With
  // only_parents=1 the count drops to the three.
  ASSERT_EQ(all["folders"].size(), 4u);
  EXPECT_EQ(all["folders"].back()["folder_type"], "encrypted");
  EXPECT_EQ(all["folders"].back()["identifier"], models::FolderIdentifier("Encrypted"));
  EXPECT_EQ(Get("/api/folders/?only_parents=1", bearer_)["folders"].size(), 3u);
  // The user's list only: another user's account id lists nothing of it.
  EXPECT_EQ(Get("/api/folders/?email_account_id=" + std::to_string(theirs_.Id), bearer_)["folders"], Json::array());
  // Fixed paths before /:id.
  auto encrypted = Get("/api/folders/encrypted", bearer_);
  EXPECT_EQ(encrypted["meta"]["is_encrypted_folder"], 1);
  EXPECT_EQ(encrypted["emails"], Json::array());
}

TEST_F(FoldersRestTest, SearchTakesTheTermLiterally) {
  // The ports are global, so the saved set is put back after the searches. Just the formatter is
  // replaced, so that each result is reduced to the subject being compared.
  const auto saved = models::GetStorePorts();
  auto ports = saved;
  ports.FormatKtlEmail = [](const models::KtlEmail& e, const models::EmailFolder&) -> ktl::Result<Json> {
    return Json{{"subject", e.Subject}};
  };
  models::SetStorePorts(ports);
  // The times rise from 10 to 30, and the expected lists run newest first.
  Mail(inbox_, "100%_ off today", 10);
  Mail(inbox_, "100 percent", 20);
  Mail(inbox_, "1000 things", 30);
  struct Case {
    std::string term;  // URL-encoded
    std::vector<std::string> subjects;
  };
  // Taken as SQL wildcards, "100%_" would match all three subjects, and so would "_" or "%" alone;
  // each must find just the one that contains it. "PERCENT" shows that case is ignored.
  for (const auto& c : std::vector<Case>{{"100%25_", {"100%_ off today"}},
                                         {"100", {"1000 things", "100 percent", "100%_ off today"}},
                                         {"_", {"100%_ off today"}},
                                         {"%25", {"100%_ off today"}},
                                         {"PERCENT", {"100 percent"}},
                                         {"zzz", {}}}) {
    SCOPED_TRACE(c.term);
    int status = 0;
    auto j = Get("/api/folders/" + inbox_.Identifier + "?search=" + c.term, bearer_, &status);
    ASSERT_EQ(status, 200);
    std::vector<std::string> subjects;
    for (const auto& row : j["emails"]) subjects.push_back(row["subject"]);
    EXPECT_EQ(subjects, c.subjects);
    EXPECT_EQ(j["meta"]["total"], 3);  // the folder's stored count, whatever matched
  }
  models::SetStorePorts(saved);
  int status = 0;
  Get("/api/folders/" + inbox_.Identifier + "?search=" + std::string(300, 'a'), bearer_, &status);
  EXPECT_EQ(status, 400);
}

TEST_F(FoldersRestTest, MaintenanceRoutes) {
  const std::string acc = "email_account_id=" + std::to_string(mine_.Id);
  const std::string theirs = "email_account_id=" + std::to_string(theirs_.Id);
  struct Case {
    std::string method, path, bearer;
    int status;
  };
  // Each request must be refused. Another user's account is answered with 400, 403 or 404
  // depending on the route, and a line break in a name gives 400 on create but 401 on rename, so
  // the codes are listed case by case.
  for (const auto& c : std::vector<Case>{
           {"POST", "/api/folders/?name=&" + acc, bearer_, 401},
           {"POST", "/api/folders/?name=Work&" + theirs, bearer_, 400},
           {"POST", "/api/folders/?name=Work&parent=nope&" + acc, bearer_, 404},
           {"POST", "/api/folders/?name=Work&parent=" + inbox_.Identifier + "&" + acc, bearer_, 403},
           {"POST", "/api/folders/?name=a%0D%0Ab&" + acc, bearer_, 400},
           {"PUT", "/api/folders/" + junk_.Identifier + "?name=x%0Ay&" + acc, bearer_, 401},
           {"PUT", "/api/folders/" + theirInbox_.Identifier + "?name=x&" + theirs, bearer_, 403},
           {"DELETE", "/api/folders/" + theirInbox_.Identifier + "?" + theirs, bearer_, 403},
           {"DELETE", "/api/folders/nope?" + acc, bearer_, 404},
           {"PUT", "/api/folders/" + inbox_.Identifier + "/empty_trash?" + acc, bearer_, 403},
           {"PUT", "/api/folders/" + trash_.Identifier + "/empty_trash?" + theirs, bearer_, 403},
           {"PUT", "/api/folders/" + trash_.Identifier + "/expand?" + theirs, bearer_, 404},
           {"PUT", "/api/folders/reorder?" + acc, bearer_, 401},
           {"PUT", "/api/folders/reorder?ids=1&" + theirs, bearer_, 404},
           {"GET", "/api/folders/sync?" + theirs, bearer_, 404},
           {"POST", "/api/folders/map_special_folders?" + acc, bearer_, 403},
           {"POST", "/api/folders/map_special_folders?folders[0][identifier]=" + theirInbox_.Identifier +
                        "&folders[0][folder_type]=junk&" + theirs,
            bearer_, 403},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(Call(c.method, c.path, c.bearer).status, c.status);
  }
  // Nothing of the above reached the server.
  EXPECT_EQ(server_->Count("CREATE") + server_->Count("RENAME") + server_->Count("DELETE") + server_->Count("SELECT"),
            0u);

  // From here the requests succeed and build on each other, so their order matters: the folder
  // made here is renamed, expanded, mapped and finally deleted.
  auto created = Call("POST", "/api/folders/?name=Work&" + acc, bearer_);
  ASSERT_EQ(created.status, 201) << created.body;
  auto work = Json::parse(created.body)["folders"][0];
  EXPECT_EQ(work["full_name"], "Work");
  const std::string workId = work["identifier"];
  // The identifier follows the full name, so workId no longer finds the folder after this rename
  // and the later steps use the identifier of "Job".
  EXPECT_EQ(Call("PUT", "/api/folders/" + workId + "?name=Job&" + acc, bearer_).status, 204);
  EXPECT_EQ(server_->Commands().back(), "RENAME Work Job");
  const std::string jobId = models::FolderIdentifier("Job");
  auto expanded = Call("PUT", "/api/folders/" + jobId + "/expand?expand=1&" + acc, bearer_);
  ASSERT_EQ(expanded.status, 200);
  EXPECT_EQ(Json::parse(expanded.body)["folder"]["expanded"], 1);
  EXPECT_EQ(Call("PUT", "/api/folders/" + trash_.Identifier + "/empty_trash?" + acc, bearer_).body, "{\"status\":1}");
  // A role belongs to one folder of the account: giving junk to Job takes it from the old Junk
  // folder, whose type becomes "unknown".
  EXPECT_EQ(Call("POST",
                 "/api/folders/map_special_folders?folders[0][identifier]=" + jobId + "&folders[0][folder_type]=junk&" +
                     acc,
                 bearer_)
                .status,
            204);
  EXPECT_EQ(models::GetEmailFolderByIdentifier(jobId, mine_.Id, me_).value.FolderType, "junk");
  EXPECT_EQ(models::GetEmailFolderByIdentifier(jobId, mine_.Id, me_).value.Ordering, 4);
  EXPECT_EQ(models::GetEmailFolderById(junk_.Id).value.FolderType, "unknown");
  EXPECT_EQ(Call("GET", "/api/folders/sync?" + acc, bearer_).status, 204);
  // Deleting comes last because the steps above need the folder. Its new junk role does not
  // prevent the removal.
  EXPECT_EQ(Call("DELETE", "/api/folders/" + jobId + "?" + acc, bearer_).status, 204);
  EXPECT_EQ(server_->Commands().back(), "DELETE Job");
}

}  // namespace
