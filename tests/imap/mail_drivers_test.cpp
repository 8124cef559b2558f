// The account-wide drivers on the in-memory store: which accounts they
// select, which they report as not authenticated, what each one runs.
#include <gtest/gtest.h>

#include <mutex>

#include "imap/imap_account_fixture.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/mail/mail_drivers.h"
#include "support/fake_imap/fake_imap.h"
#include "support/kit/log_capture.h"

namespace {

using imap_test::AccountSpec;

// Puts one shared in-memory server with an INBOX behind the store opener and replaces the sync
// hooks. A message run then leaves an entry in runs_ instead of storing mail, and the background
// folder fetch does nothing, so the tests see what the drivers chose to run.
class MailDriversTest : public imap_test::ImapAccountTest {
 protected:
  void SetUp() override {
    ImapAccountTest::SetUp();
    server_ = std::make_shared<fake_imap::Server>();
    fake_imap::Mailbox inbox;
    inbox.Name = "INBOX";
    server_->AddMailbox(inbox);
    models::SetImapStoreOpener(fake_imap::Opener(server_));
    models::FolderSyncHooks hooks;
    hooks.StartFolderFetch = [](const models::FolderFetchRequest&) {};
    hooks.SyncEmails = [this](const models::EmailAccount& a, const models::EmailSettings&,
                              const std::vector<models::EmailFolder>& folders, uint32_t, uint32_t, bool, bool,
                              bool) -> ktl::Error {
      std::lock_guard<std::mutex> lock(mu_);
      runs_.push_back(a.EmailAccountEmail + ":" + std::to_string(folders.size()));
      return {};
    };
    models::SetFolderSyncHooks(hooks);
  }
  void TearDown() override {
    // The hook captures this fixture, so hooks and opener are taken out before the fixture goes; a
    // later call would otherwise reach a destroyed object.
    models::SetImapStoreOpener(nullptr);
    models::ResetFolderSyncHooks();
    ImapAccountTest::TearDown();
  }

  models::EmailAccount Add(const std::string& email, bool authenticated, bool primary, int64_t enabled = 1) {
    AccountSpec s;
    s.email = email;
    s.isAuthenticated = authenticated ? 1 : 0;
    s.enabled = enabled;
    auto a = AddAccount(s);
    a.EmailAccountIsPrimary = primary ? 1 : 0;
    // The spec filled above carries no primary mark, so a second update writes that one column.
    EXPECT_FALSE(models::UpdateEmailAccountColumnsById(a, {"EmailAccountIsPrimary"}));
    return a;
  }

  // The addresses of the authentication events sent since the last call.
  std::vector<std::string> AuthEvents() {
    std::vector<std::string> out;
    // Drain empties the whole queue, so events of other types are gone too after this call.
    for (const auto& e : events_->Drain()) {
      if (e.value("type", "") != "EMAIL_AUTHENTICATION_FAILED") continue;
      EXPECT_EQ(e.at("data").at("use_oauth"), false);
      EXPECT_EQ(e.at("data").at("success"), false);
      out.push_back(e.at("data").at("email_address"));
    }
    return out;
  }
  size_t Folders(const models::EmailAccount& a) { return models::GetAllEmailFolders(kOwner, a.Id, "").size(); }

  std::shared_ptr<fake_imap::Server> server_;
  std::mutex mu_;
  std::vector<std::string> runs_;
};

TEST_F(MailDriversTest, AnUnauthenticatedPrimaryIsReportedAndTheOtherSynchronised) {
  auto other = Add("other@example.com", true, false);
  auto primary = Add("primary@example.com", false, true);
  ASSERT_FALSE(models::FetchAllEmailFolders(kOwner, true, true, false));
  EXPECT_EQ(AuthEvents(), (std::vector<std::string>{"primary@example.com"}));
  EXPECT_GT(Folders(other), 0u);
  EXPECT_EQ(Folders(primary), 0u);

  // Appended after the folder pass, so the count of 1 below has to come from the status pass.
  server_->Append("INBOX");
  ASSERT_FALSE(models::FetchAllEmailFoldersStatus(kOwner, 0, ""));
  EXPECT_EQ(AuthEvents(), (std::vector<std::string>{"primary@example.com"}));
  EXPECT_EQ(models::GetAllEmailFolders(kOwner, other.Id, models::FolderIdentifier("INBOX"))[0].MailCount, 1u);
}

// With three unauthenticated accounts, the folder pass sends one event in all, or none when its
// last argument is true, while the message fetch sends three, one per account. None of them may
// reach a message run.
TEST_F(MailDriversTest, OneEventPerCallForTheFolderPassOnePerAccountOtherwise) {
  for (const char* e : {"a@example.com", "b@example.com", "c@example.com"}) Add(e, false, false);
  ASSERT_FALSE(models::FetchAllEmailFolders(kOwner, true, true, false));
  EXPECT_EQ(AuthEvents().size(), 1u);
  ASSERT_FALSE(models::FetchAllEmailFolders(kOwner, true, true, true));
  EXPECT_TRUE(AuthEvents().empty());
  ASSERT_FALSE(models::FetchAllEmails(kOwner, 0, ""));
  EXPECT_EQ(AuthEvents().size(), 3u);
  EXPECT_TRUE(runs_.empty());
}

TEST_F(MailDriversTest, SelectionOfAccountsAndFolders) {
  auto mine = Add("mine@example.com", true, true);
  auto disabled = Add("off@example.com", true, false, 0);
  {
    SCOPED_TRACE("a disabled account is never selected, even by id");
    ASSERT_FALSE(models::FetchAllEmailFoldersForEmailAccount(kOwner, disabled.Id, true, false, false));
    EXPECT_EQ(Folders(disabled), 0u);
  }
  {
    SCOPED_TRACE("an account id of another user selects nothing");
    ASSERT_FALSE(models::FetchAllEmailFoldersForEmailAccount(kOwner + 1, mine.Id, true, false, false));
    EXPECT_EQ(Folders(mine), 0u);
    // The count covers the block above as well: neither the disabled account nor the foreign
    // user's call borrowed a store.
    EXPECT_EQ(server_->Borrows(), 0u);
  }
  ASSERT_FALSE(models::FetchAllEmailFoldersForEmailAccount(kOwner, mine.Id, true, false, false));
  EXPECT_GT(Folders(mine), 0u);
  {
    SCOPED_TRACE("an identifier no folder has: no message run");
    kestrelle_test::LogCapture logs;
    ASSERT_FALSE(models::FetchAllEmails(kOwner, mine.Id, "nope"));
    // The call returns success, so the log line and the empty runs_ are what tell a skip from a
    // run.
    EXPECT_TRUE(logs.Contains("skipping SyncEmails"));
    EXPECT_TRUE(runs_.empty());
  }
  // Account 0 with an empty identifier selects across accounts and folders. One entry is expected,
  // because the second account is disabled, and its number is the full folder count of the first.
  ASSERT_FALSE(models::FetchAllEmails(kOwner, 0, ""));
  EXPECT_EQ(runs_, (std::vector<std::string>{"mine@example.com:" + std::to_string(Folders(mine))}));
}

}  // namespace
