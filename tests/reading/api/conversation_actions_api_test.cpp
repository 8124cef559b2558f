// The conversation actions of /api/conversations through the program's
// server with a real bearer token, over recording actions: which action each
// route calls with what, the reply on success and on failure, the account
// choice (403), the folder lookups (404) and the spam pair's "fail".
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controllers/conversations_controller.h"
#include "models/accounts/email_account.h"
#include "models/mail/folder.h"
#include "support/accounts_env/accounts_env.h"

namespace {

using nlohmann::json;

// Appended to sign-in names, raised first, so the first user of the process is actor1 and no later
// SignIn here reuses a name.
int serial = 0;

// SetUp gives each test one signed-in user with an enabled primary account, an inbox and an "all"
// folder, and installs actions that only write down how they were called. A test sends a request,
// then takes the written lines with Calls() and compares them with the reply. The actions and the
// tests share just the three static members at the end. There is no junk folder here; a test that
// wants one adds it.
class ConversationActionsApi : public ::testing::Test {
 protected:
  // The reset has to come before the sign-in and the inserts, or it would wipe them. fail_ is put
  // back because the first test leaves it true, and the closing Calls() throws away lines an
  // earlier test did not take.
  void SetUp() override {
    env().ResetDatabase();
    user_ = env().SignIn("actor" + std::to_string(++serial));
    account_ = Account(user_.KtlId, user_.Email, 1, 1);
    inbox_ = Folder(account_, "inbox");
    archive_ = Folder(account_, "all");
    Install();
    fail_ = false;
    Calls();
  }
  static accounts_env::Env& env() { return accounts_env::Env::Get(); }

  // Returns the object after the insert because its Id, which is not set here, is what folders and
  // expected call lines are built from. The check is EXPECT and not ASSERT because a fatal
  // assertion can't be used in a function that returns a value.
  static models::EmailAccount Account(int64_t owner, const std::string& email, int64_t enabled, int64_t primary) {
    models::EmailAccount a;
    a.EmailAccountKtlUserId = owner;
    a.EmailAccountEmail = email;
    a.EmailAccountEnabled = enabled;
    a.EmailAccountIsPrimary = primary;
    EXPECT_TRUE(models::AddEmailAccount(a).ok());
    return a;
  }
  // One type string fills the name, the full name and the folder type. The identifier adds the
  // account id, as in "inbox-7" for account 7, so the inboxes of two accounts can be told apart in
  // a request.
  static models::EmailFolder Folder(const models::EmailAccount& account, const std::string& type) {
    models::EmailFolder f;
    f.Name = type;
    f.FullName = type;
    f.Identifier = type + "-" + std::to_string(account.Id);
    f.FolderType = type;
    f.FolderEmailAccountId = account.Id;
    f.KtlUserId = account.EmailAccountKtlUserId;
    EXPECT_TRUE(models::AddEmailFolder(f).ok());
    return f;
  }
  // Every action records "<name> <account> <args>" and fails when `fail_` is
  // set (the record outlives the fixture: the actions stay installed).
  static void Install() {
    // Captures nothing, since the members it uses are static; that is why the installed actions
    // hold no pointer to a fixture. The line is stored before fail_ is looked at, so a failing
    // action leaves the same record as a successful one.
    auto record = [](const std::string& line) -> ktl::Error {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(line);
      return fail_ ? ktl::Error("server said no") : ktl::Error();
    };
    // Brackets around each id keep an empty one visible: "c1", "" and "c2" become [c1][][c2],
    // where a plain joining could hide the gap.
    auto join = [](const std::vector<std::string>& ids) {
      std::string out;
      for (const auto& id : ids) out += "[" + id + "]";
      return out;
    };
    controllers::ConversationActions a;
    // The folder arrives as the string of the request and not as a folder record. When it is empty
    // the line has two spaces in a row, as in "remove 7  [c1]", and the table expects just that.
    a.RemoveConversations = [=](const models::EmailAccount& acc, const std::string& folder,
                                const std::vector<std::string>& ids) {
      return record("remove " + std::to_string(acc.Id) + " " + folder + " " + join(ids));
    };
    // Writes the types of the two folder records, not their identifiers, so the line shows which
    // folders the controller found from the identifiers it was given, or picked by itself for the
    // spam routes.
    a.MoveConversations = [=](const models::EmailAccount& acc, const std::vector<std::string>& ids,
                              const models::EmailFolder& from, const models::EmailFolder& to) {
      return record("move " + std::to_string(acc.Id) + " " + join(ids) + " " + from.FolderType + ">" + to.FolderType);
    };
    a.ReadUnreadConversations = [=](const models::EmailAccount& acc, const std::vector<std::string>& ids,
                                    const std::string& mode) {
      return record("read " + std::to_string(acc.Id) + " " + join(ids) + " " + mode);
    };
    // Differs from the plain read action only in the first word of its line, which is how the
    // table tells which of the two was chosen.
    a.ReadUnreadEncryptedConversations = [=](const models::EmailAccount& acc, const std::vector<std::string>& ids,
                                             const std::string& mode) {
      return record("read-encrypted " + std::to_string(acc.Id) + " " + join(ids) + " " + mode);
    };
    a.FlagUnflagConversations = [=](const models::EmailAccount& acc, const std::vector<std::string>& ids,
                                    const std::string& mode) {
      return record("flag " + std::to_string(acc.Id) + " " + join(ids) + " " + mode);
    };
    a.ArchiveConversations = [=](const models::EmailAccount& acc, const std::vector<std::string>& ids) {
      return record("archive " + std::to_string(acc.Id) + " " + join(ids));
    };
    // The closures hold copies of record and join, taken by [=], so they stay valid after this
    // function returns.
    controllers::SetConversationActions(a);
  }
  // The path starts with its own slash and follows /api/conversations. The request is always made
  // as user_, so a test about someone else's data has to name that data in the form.
  kestrelle_test::HttpReply Put(const std::string& path, const std::vector<std::pair<std::string, std::string>>& form) {
    return env().Call("PUT", "/api/conversations" + path, user_, accounts_env::Form(form));
  }
  // Copies and empties the list under one lock, so no line can slip in between and be lost.
  // Reading therefore consumes: a second call in a row returns an empty list, and each comparison
  // starts from nothing.
  static std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    auto out = calls_;
    calls_.clear();
    return out;
  }

  accounts_env::User user_;
  models::EmailAccount account_;
  models::EmailFolder inbox_, archive_;
  inline static std::mutex mu_;
  inline static std::vector<std::string> calls_;
  // Atomic because the tests set it without taking mu_, while the actions read it inside a
  // request.
  inline static std::atomic<bool> fail_{false};
};

// Goes through the same table twice, first with actions that succeed and then with actions that
// fail. The expected call line is the same both times; only the reply differs.
TEST_F(ConversationActionsApi, EachRouteCallsItsActionAndAnswersItsShape) {
  const std::string acc = std::to_string(account_.Id);
  // Both spam routes need this folder: report_spam moves into it and not_spam moves out of it.
  // Without it they answer "fail" and no action is called.
  Folder(account_, "junk");
  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> form;
    std::string call;
    std::string success;  // "counts" for the unread-count list
    int failStatus;
    std::string failBody;
  };
  // Bodies are compared as raw JSON text, so the quotes belong to the expected value. On failure
  // the spam pair answers 200 with "fail", while the other routes answer 403 and pass on the
  // action's own error text.
  const std::vector<Case> cases = {
      {"delete two", "DELETE", "/c1,c2?folder=" + inbox_.Identifier, {}, "remove " + acc + " " + inbox_.Identifier + " [c1][c2]",
       "\"success\"", 403, "\"server said no\""},
      {"delete, empty folder", "DELETE", "/c1", {}, "remove " + acc + "  [c1]", "\"success\"", 403, "\"server said no\""},
      {"read", "PUT", "/read", {{"id", "c1,,c2"}}, "read " + acc + " [c1][][c2] read", "counts", 403, "\"server said no\""},
      {"read encrypted", "PUT", "/read", {{"id", "c1"}, {"encrypted", "1"}}, "read-encrypted " + acc + " [c1] read",
       "counts", 403, "\"server said no\""},
      {"encrypted true is not 1", "PUT", "/unread", {{"id", "c1"}, {"encrypted", "true"}}, "read " + acc + " [c1] unread",
       "counts", 403, "\"server said no\""},
      {"flag", "PUT", "/flag", {{"id", "c1"}}, "flag " + acc + " [c1] add", "counts", 403, "\"server said no\""},
      {"unflag", "PUT", "/unflag", {{"id", "c1"}}, "flag " + acc + " [c1] remove", "counts", 403, "\"server said no\""},
      {"move", "PUT", "/move", {{"id", "c1"}, {"source", inbox_.Identifier}, {"dest", archive_.Identifier}},
       "move " + acc + " [c1] inbox>all", "counts", 403, "\"server said no\""},
      {"report spam", "PUT", "/report_spam", {{"id", "c1"}, {"source", inbox_.Identifier}},
       "move " + acc + " [c1] inbox>junk", "\"success\"", 200, "\"fail\""},
      {"not spam", "PUT", "/not_spam", {{"id", "c1"}}, "move " + acc + " [c1] junk>inbox", "\"success\"", 200, "\"fail\""},
      {"archive", "PUT", "/archive", {{"id", "c1"}}, "archive " + acc + " [c1]", "\"success\"", 403, "\"server said no\""},
  };
  for (bool failing : {false, true}) {
    fail_ = failing;
    for (const auto& c : cases) {
      auto reply = c.method == "PUT" ? Put(c.path, c.form) : env().Call(c.method, "/api/conversations" + c.path, user_);
      // Comparing the whole list proves that exactly one action ran, and it also empties the
      // record before the next case.
      EXPECT_EQ(Calls(), std::vector<std::string>{c.call}) << c.name;
      if (failing) {
        EXPECT_EQ(reply.status, c.failStatus) << c.name;
        EXPECT_EQ(reply.body, c.failBody) << c.name;
      } else if (c.success == "counts") {
        EXPECT_EQ(reply.status, 200) << c.name;
        // With exceptions turned off, a body that is not JSON yields a discarded value, which
        // fails the array check below with the case's name instead of throwing. The two ASSERTs
        // must stay ahead of the indexing.
        json counts = json::parse(reply.body, nullptr, false);
        ASSERT_TRUE(counts.is_array()) << c.name << reply.body;
        ASSERT_FALSE(counts.empty()) << c.name;
        EXPECT_EQ(counts[0]["email_account_id"], account_.Id) << c.name;
        EXPECT_TRUE(counts[0]["total"].is_number_integer()) << c.name;
      } else {
        EXPECT_EQ(reply.status, 200) << c.name;
        EXPECT_EQ(reply.body, c.success) << c.name;
      }
    }
  }
}

// The first half picks accounts through /archive, which takes no folder, so nothing but the
// account can cause a refusal. The second half keeps to the default account and varies the
// folders.
TEST_F(ConversationActionsApi, AccountChoiceAndFolderLookups) {
  auto other = env().SignIn("stranger" + std::to_string(++serial));
  auto theirs = Account(other.KtlId, other.Email, 1, 1);
  // Belongs to the same user but has enabled set to 0, so its 403 shows that ownership alone is
  // not enough.
  auto disabled = Account(user_.KtlId, "off" + user_.Email, 0, 0);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> form;
    int status;
  };
  const std::vector<Case> cases = {
      {"another user's account", {{"id", "c1"}, {"email_account_id", std::to_string(theirs.Id)}}, 403},
      {"my disabled account", {{"id", "c1"}, {"email_account_id", std::to_string(disabled.Id)}}, 403},
      {"no such account", {{"id", "c1"}, {"email_account_id", "999999"}}, 403},
      {"my enabled account", {{"id", "c1"}, {"email_account_id", std::to_string(account_.Id)}}, 200},
  };
  for (const auto& c : cases) {
    auto reply = Put("/archive", c.form);
    EXPECT_EQ(reply.status, c.status) << c.name;
    // The three refusals look alike, with the same status and an empty body, so a caller can't
    // tell a foreign account from one that does not exist.
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "") << c.name;
    }
  }
  // Drops the line of the one archive request that succeeded; otherwise the final check for an
  // empty record would fail.
  Calls();

  // Folders: an unknown source or destination is 404 with no body and no action.
  EXPECT_EQ(Put("/move", {{"id", "c1"}, {"source", "nope"}, {"dest", archive_.Identifier}}).status, 404);
  // The source is a real folder here, so the 404 can come only from the destination.
  auto reply = Put("/move", {{"id", "c1"}, {"source", inbox_.Identifier}, {"dest", "nope"}});
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "");
  // No junk folder exists at this point either, so a 404 instead of "fail" shows that an unknown
  // source is answered ahead of a missing spam folder.
  EXPECT_EQ(Put("/report_spam", {{"id", "c1"}, {"source", "nope"}}).status, 404);
  // Their folder is not one of my account's.
  auto theirInbox = Folder(theirs, "inbox");
  EXPECT_EQ(Put("/move", {{"id", "c1"}, {"source", theirInbox.Identifier}, {"dest", archive_.Identifier}}).status, 404);
  // No spam folder: "fail" before any action.
  EXPECT_EQ(Put("/report_spam", {{"id", "c1"}, {"source", inbox_.Identifier}}).body, "\"fail\"");
  EXPECT_EQ(Put("/not_spam", {{"id", "c1"}}).body, "\"fail\"");
  // Covers all the folder requests since the last Calls(), the two that answered "fail" included.
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
