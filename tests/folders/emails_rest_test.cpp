// The e-mail routes through the program's server with real bearer tokens,
// over the fake IMAP store: which account a request may act on, the answers
// of each route, and what reaches the server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/settings.h"
#include "framework/delay_runner.h"
#include "lib/helpers.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/mail/actions.h"
#include "models/mail/folder.h"
#include "models/mail/folder_sync.h"
#include "models/store/ktl_email.h"
#include "support/background/background_env.h"
#include "support/fake_imap/fake_imap.h"
#include "support/kit/temp_dir.h"

namespace {

using background_test::Call;
using Json = nlohmann::json;

// Sends requests to the e-mail and conversation routes and checks three places afterwards: the
// HTTP answer, the database rows and the fake IMAP server. SetUp swaps in a temporary mail
// directory, an opener for the fake store and a runner for mailbox actions, all of them global,
// and TearDown takes them out again. AddAccount, AddFolder and Mail build matching data in that
// order, since folders need an account Id and messages need a folder that exists on both sides.
// Row rereads a message after a request.
class EmailsRestTest : public background_test::BackgroundTest {
 protected:
  void SetUp() override {
    BackgroundTest::SetUp();
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = (dir_.path() / "mail").string(); });
    server_ = std::make_shared<fake_imap::Server>();
    models::SetImapStoreOpener(fake_imap::Opener(server_));
    models::SetMailboxActionRunner(&runner_);
    // Static, so it survives from one test's fixture to the next and gives each its own names and
    // user ids. The first test gets tag e1, me_ 7110 and zed_ 7111, the second e2, 7120 and 7121.
    static int counter = 0;
    tag_ = "e" + std::to_string(++counter);
    me_ = 7100 + counter * 10;
    zed_ = me_ + 1;
    bearer_ = background_test::AddLocalToken(me_);
    zedBearer_ = background_test::AddLocalToken(zed_);
    mine_ = AddAccount(me_, "ann", 1, 1);
    disabled_ = AddAccount(me_, "ann-off", 0, 0);
    // Bob's account belongs to zed_ + 1000, not to zed_. That leaves zed_ with a valid token but
    // no account, and Bob with an account but no token.
    theirs_ = AddAccount(zed_ + 1000, "bob", 1, 1);
    for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
             {"INBOX", "inbox"}, {"Junk", "junk"}, {"Trash", "trash"}, {"Archive", "archive"}}) {
      folders_[name] = AddFolder(mine_, name, type);
    }
    folders_["Bob"] = AddFolder(theirs_, "Bob", "inbox");
  }
  void TearDown() override {
    // The global pointer to runner_ is cleared before the runner stops, so no later action can be
    // handed to a stopped runner or, once the fixture is destroyed, to a dangling one.
    models::SetMailboxActionRunner(nullptr);
    runner_.Stop();
    models::SetImapStoreOpener(nullptr);
    base::UpdateSettings([](base::Settings& s) { s.ktl_mail_dir.clear(); });
    BackgroundTest::TearDown();
  }

  models::EmailAccount AddAccount(int64_t owner, const std::string& name, int64_t enabled, int64_t primary) {
    models::EmailAccount a;
    a.EmailAccountKtlUserId = owner;
    a.EmailAccountEmail = name + "." + tag_ + "@example.org";
    a.EmailAccountEnabled = enabled;
    a.EmailAccountIsPrimary = primary;
    EXPECT_FALSE(models::AddEmailAccount(a).err);
    models::EmailSettings s;
    s.EmailAccountId = a.Id;
    s.IsAuthenticated = 1;
    s.IncomingServerHost = "imap.example.org";
    EXPECT_FALSE(models::AddEmailSettings(s).err);
    return a;
  }
  models::EmailFolder AddFolder(const models::EmailAccount& a, const std::string& name, const std::string& type) {
    // The account Id keeps mailbox names apart on the one shared server: INBOX of account 5
    // becomes INBOX-5, with the identifier fid-INBOX-5.
    const std::string box = name + "-" + std::to_string(a.Id);
    // The mailbox must exist on the server under the same name as the row's FullName, because Mail
    // appends to it by that name.
    server_->AddMailbox({box});
    models::EmailFolder f;
    f.Name = name;
    f.FullName = box;
    f.Identifier = "fid-" + box;
    f.FolderType = type;
    f.FolderEmailAccountId = a.Id;
    f.KtlUserId = a.EmailAccountKtlUserId;
    EXPECT_FALSE(models::AddEmailFolder(f).err);
    return f;
  }
  // Creates the message twice, on the server and as a row. The UID returned by Append is stored as
  // UniqueIdentifier, which is what links the two. The folder must already be in folders_, as at()
  // throws on an unknown name.
  models::KtlEmail Mail(const models::EmailAccount& a, const std::string& folder) {
    models::KtlEmail e;
    e.EmailAccountId = a.Id;
    e.KtlUserId = a.EmailAccountKtlUserId;
    e.FolderId = folders_.at(folder).Id;
    e.MessageId = lib::NewXid() + "@x";
    e.Identifier = lib::NewXid();
    e.UniqueIdentifier = std::to_string(server_->Append(folders_.at(folder).FullName));
    EXPECT_FALSE(models::AddKtlEmail(e).err);
    return e;
  }
  // Reads the row afresh, so changes made by a request are seen. It does not report a missing row;
  // a deletion is checked through ok() instead.
  static models::KtlEmail Row(int64_t id) { return models::GetKtlEmailById(id).value; }

  kestrelle_test::TempDir dir_{"emails-rest"};
  framework::DelayRunner runner_{nullptr, false};
  std::shared_ptr<fake_imap::Server> server_;
  std::string tag_, bearer_, zedBearer_;
  int64_t me_ = 0, zed_ = 0;
  models::EmailAccount mine_, disabled_, theirs_;
  std::map<std::string, models::EmailFolder> folders_;
};

TEST_F(EmailsRestTest, TheAccountIsTheUsersOwn) {
  auto a = Mail(mine_, "INBOX");
  auto bob = Mail(theirs_, "Bob");
  const std::string acc = "&email_account_id=";
  struct Case {
    std::string method, path, bearer;
    int status;
  };
  const std::vector<Case> cases{
      // Another user's account, a disabled one of mine, no account at all (zed has none).
      {"PUT", "/api/emails/flag?id=" + bob.Identifier + acc + std::to_string(theirs_.Id), bearer_, 403},
      {"PUT", "/api/emails/flag?id=" + a.Identifier + acc + std::to_string(disabled_.Id), bearer_, 403},
      {"PUT", "/api/emails/flag?id=" + a.Identifier, zedBearer_, 403},
      {"PUT", "/api/emails/archive?id=" + a.Identifier + acc + "x", bearer_, 403},
      {"DELETE", "/api/emails/" + bob.Identifier + "?email_account_id=" + std::to_string(theirs_.Id), bearer_, 403},
      {"DELETE", "/api/conversations/emails/" + a.Identifier, zedBearer_, 403},
      {"GET", "/api/emails/search", zedBearer_, 403},
      // No token at all.
      {"PUT", "/api/emails/flag?id=" + a.Identifier, "", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Call(c.method, c.path, c.bearer);
    EXPECT_EQ(r.status, c.status);
    // A refusal for the account carries no body, while the 401 case is checked by status alone.
    if (c.status == 403) {
      EXPECT_EQ(r.body, "");
    }
  }
  // None of the refused requests got as far as a UID command. This has to be checked before the
  // accepted request below, which does act on a message.
  EXPECT_EQ(server_->Count("UID"), 0u);
  // My account's action does not reach another account's row, even named.
  auto r = Call("PUT", "/api/emails/flag?id=" + a.Identifier + "," + bob.Identifier, bearer_);
  // Naming a foreign id next to an own one does not fail the request; the foreign one is left
  // untouched, in its row and on the server.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Row(a.Id).IsFlagged, 1);
  EXPECT_EQ(Row(bob.Id).IsFlagged, 0);
  EXPECT_TRUE(server_->UidsWithFlag(folders_["Bob"].FullName, "\\Flagged").empty());
}

TEST_F(EmailsRestTest, RoutesAnswerAsTheInterfaceExpects) {
  auto a = Mail(mine_, "INBOX");
  auto b = Mail(mine_, "INBOX");
  auto t = Mail(mine_, "Trash");
  auto inTrashAfter = Mail(mine_, "INBOX");
  const std::string inbox = folders_["INBOX"].Identifier, junk = folders_["Junk"].Identifier;
  struct Case {
    std::string method, path;
    int status;
    // A plain string such as "success" is compared as a JSON string, so the answer must arrive
    // with its quotes.
    Json body;  // null: not compared
  };
  // The cases run in order on shared messages. Both refused moves of b come before report_spam,
  // which must still find it in the inbox. Ids are split at commas after decoding, without
  // trimming: "x,+y" gives "x" and " y", and an empty path gives one empty id. Unknown ids are
  // echoed like known ones, but the conversation route refuses "p,q" with 400.
  const std::vector<Case> cases{
      {"PUT", "/api/emails/read?id=" + a.Identifier, 200, nullptr},
      {"PUT", "/api/emails/move?id=" + b.Identifier + "&source=" + inbox + "&dest=nope", 404, nullptr},
      {"PUT", "/api/emails/move?id=" + b.Identifier + "&source=" + folders_["Bob"].Identifier + "&dest=" + junk, 404,
       nullptr},
      {"PUT", "/api/emails/move?id=x,+y&source=" + inbox + "&dest=" + junk, 200, Json{"x", " y"}},
      {"PUT", "/api/emails/report_spam?id=" + b.Identifier + "&source=" + inbox, 200, "success"},
      {"PUT", "/api/emails/archive?id=gone", 200, Json{"gone"}},
      {"DELETE", "/api/emails/", 200, Json{""}},
      {"DELETE", "/api/emails/p,q", 200, Json{"p", "q"}},
      {"DELETE", "/api/conversations/emails/p,q", 400, "fail"},
      {"DELETE", "/api/conversations/emails/" + t.Identifier, 200, Json::object()},
      {"GET", "/api/emails/search", 200, "search"},
      {"GET", "/api/emails/", 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Call(c.method, c.path, bearer_);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.is_null()) {
      // Parsing without exceptions turns a malformed body into a discarded value, so the
      // comparison fails and prints the body instead of the test being aborted by a throw.
      EXPECT_EQ(Json::parse(r.body, nullptr, false), c.body) << r.body;
    }
  }
  EXPECT_EQ(Row(a.Id).IsRead, 1);
  // Both earlier moves were answered with 404, so only report_spam can have put b into Junk.
  EXPECT_EQ(Row(b.Id).FolderId, folders_["Junk"].Id);
  // The message was already in Trash, so deleting it removes the row for good; one deleted from
  // the inbox is moved to Trash, as checked next.
  EXPECT_FALSE(models::GetKtlEmailById(t.Id).ok());
  // Deleting from a conversation view out of the inbox: the trash copy.
  auto r = Call("DELETE", "/api/conversations/emails/" + inTrashAfter.Identifier, bearer_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Row(inTrashAfter.Id).FolderId, folders_["Trash"].Id);
  // The read answer is the unread counts of the user's accounts.
  auto counts = Json::parse(Call("PUT", "/api/emails/unread?id=" + a.Identifier, bearer_).body, nullptr, false);
  ASSERT_TRUE(counts.is_array());
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts[0]["email_account_id"], mine_.Id);
  // Only a is counted, having just been set back to unread. The test never marks b or inTrashAfter
  // as read, but they now sit in Junk and Trash, and t is gone.
  EXPECT_EQ(counts[0]["total"], 1);
}

}  // namespace
