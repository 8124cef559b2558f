// Unread counts, flag reconciliation with its events, moves of a copy, and the
// per-message queries.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "models/store/email_group.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "support/models/store_fixture.h"
#include "support/mail/recording_ports.h"

namespace {

using models_test::StoreTest;

class UnreadTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    models::OauthAccessToken token;
    token.ResourceOwnerId = kUser;
    models::SetCurrentAccessToken(token);
  }
  void TearDown() override {
    models::ClearCurrentAccessToken();
    StoreTest::TearDown();
  }
};

TEST_F(UnreadTest, CountsUnreadMessagesOfInboxFoldersPerAccount) {
  struct Case {
    const char* what;
    std::function<void(int64_t account, int64_t inbox, int64_t inbox2, const std::map<std::string, int64_t>& folders)> add;
    int64_t want;
    int64_t enabled = 1;
    std::string address = "me@example.org";
  };
  const std::vector<Case> cases = {
      {"Cc only", [](int64_t a, int64_t in, int64_t, auto&) { Copy({.account = a, .folder = in, .messageId = "1@x", .to = "other@x"}); }, 1},
      {"several To", [](int64_t a, int64_t in, int64_t, auto&) {
         Copy({.account = a, .folder = in, .messageId = "1@x", .to = "me@example.org,other@x"}); }, 1},
      {"one Message-ID in two inbox-type folders",
       [](int64_t a, int64_t in, int64_t in2, auto&) {
         Copy({.account = a, .folder = in, .messageId = "1@x"});
         Copy({.account = a, .folder = in2, .messageId = "1@x"});
       }, 1},
      {"sent, junk, trash",
       [](int64_t a, int64_t, int64_t, const std::map<std::string, int64_t>& f) {
         for (const char* t : {"sent", "junk", "trash"}) Copy({.account = a, .folder = f.at(t), .messageId = std::string(t) + "@x"});
       }, 0},
      {"read", [](int64_t a, int64_t in, int64_t, auto&) { Copy({.account = a, .folder = in, .messageId = "1@x", .read = 1}); }, 0},
      {"deleted",
       [](int64_t a, int64_t in, int64_t, auto&) {
         auto e = Copy({.account = a, .folder = in, .messageId = "1@x"});
         ASSERT_FALSE(orm::Exec("UPDATE email SET is_deleted = 1 WHERE id = ?", {orm::Value(e.Id)}));
       }, 0},
      {"read, then unread again; unread, then read",
       [](int64_t a, int64_t in, int64_t, auto&) {
         Copy({.account = a, .folder = in, .messageId = "1@x", .read = 1});
         Copy({.account = a, .folder = in, .messageId = "2@x"});
         models::MarkEmailGroupReadUnread(a, kUser, "1@x", 0);
         models::MarkEmailGroupReadUnread(a, kUser, "2@x", 1);
       }, 1},
      {"deleted again undeleted",
       [](int64_t a, int64_t in, int64_t, auto&) {
         auto e = Copy({.account = a, .folder = in, .messageId = "1@x"});
         ASSERT_FALSE(orm::Exec("UPDATE email SET is_deleted = 1 WHERE id = ?", {orm::Value(e.Id)}));
         ASSERT_FALSE(orm::Exec("UPDATE email SET is_deleted = 0 WHERE id = ?", {orm::Value(e.Id)}));
       }, 1},
      {"disabled account", [](int64_t a, int64_t in, int64_t, auto&) { Copy({.account = a, .folder = in, .messageId = "1@x"}); }, 0, 0},
      {"two copies without Message-ID",
       [](int64_t a, int64_t in, int64_t, auto&) {
         Copy({.account = a, .folder = in, .messageId = ""});
         Copy({.account = a, .folder = in, .messageId = ""});
       }, 2},
      {"mixed-case account address",
       [](int64_t a, int64_t in, int64_t, auto&) { Copy({.account = a, .folder = in, .messageId = "1@x", .to = "me@example.org"}); },
       1, 1, "Me@Example.ORG"},
  };
  for (const auto& c : cases) {
    EmptyTables();
    auto other = Account("first@example.org", 1, true, 1);  // primary: listed first
    auto me = Account(c.address, c.enabled);
    std::map<std::string, int64_t> folders;
    for (const char* t : {"sent", "junk", "trash"}) folders[t] = Folder(me.Id, t).Id;
    int64_t inbox = Folder(me.Id, "inbox").Id, inbox2 = Folder(me.Id, "inbox", "Inbox/Sub").Id;
    c.add(me.Id, inbox, inbox2, folders);
    Copy({.account = other.Id, .folder = Folder(other.Id, "inbox").Id, .messageId = "elsewhere@x"});
    auto counts = models::GetUnreadEmailCount(kUser);
    ASSERT_EQ(counts.size(), 2u) << c.what;
    EXPECT_EQ(counts[0].EmailAccountId, other.Id) << c.what;
    EXPECT_EQ(counts[0].Total, 1) << c.what;
    EXPECT_EQ(counts[1].EmailAccountId, me.Id) << c.what;
    EXPECT_EQ(counts[1].Total, c.want) << c.what;
  }
  EXPECT_EQ(nlohmann::json(models::EmailCount{3, 4}).dump(), R"({"email_account_id":3,"total":4})");
}

TEST_F(UnreadTest, NoAccountsNoEntries) { EXPECT_TRUE(models::GetUnreadEmailCount(kUser).empty()); }

class FlagsTest : public StoreTest {
 protected:
  kestrelle_test::mail::RecordingPorts ports_;
};

TEST_F(FlagsTest, PublishesPerMessageOrOncePerConversationAndNothingWhenUnchanged) {
  for (bool view : {false, true}) {
    EmptyTables();
    ports_.Clear();
    int64_t a = Account("me@example.org", 1, view).Id;
    int64_t inbox = Folder(a, "inbox").Id, archive = Folder(a, "archive").Id;
    auto conv = Conversation(a);
    // UIDs 5 and 7 name two messages of one conversation in the inbox (a
    // folder holds a UID once), one more copy of 5 lies in the archive.
    auto x = Copy({.account = a, .folder = inbox, .messageId = "x@x", .uid = "5", .conversation = conv.Id});
    auto y = Copy({.account = a, .folder = inbox, .messageId = "y@x", .uid = "7", .conversation = conv.Id});
    auto xArchive = Copy({.account = a, .folder = archive, .messageId = "x@x", .uid = "9", .conversation = conv.Id});
    auto noData = Copy({.account = a, .folder = inbox, .messageId = "z@x", .uid = "6", .conversation = conv.Id, .withData = false});

    models::UpdateKtlEmailFlags(a, inbox, kUser, 1, 0, 5);
    models::UpdateKtlEmailFlags(a, inbox, kUser, 1, 0, 7);
    EXPECT_EQ(models::GetKtlEmailById(xArchive.Id).value.IsRead, 1);  // the whole group
    if (view) {
      EXPECT_TRUE(ports_.EmailEvents().empty());
      EXPECT_EQ(ports_.ConversationEvents(), (std::vector<int64_t>{conv.Id, conv.Id}));  // once per update
    } else {
      auto events = ports_.EmailEvents();
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].identifier, x.Identifier);
      EXPECT_EQ(events[1].identifier, y.Identifier);
      EXPECT_EQ(events[0].isRead, 1);
      EXPECT_TRUE(ports_.ConversationEvents().empty());
    }
    ports_.Clear();
    models::UpdateKtlEmailFlags(a, inbox, kUser, 1, 0, 5);  // unchanged
    models::UpdateKtlEmailFlags(a, inbox, kUser, 1, 1, 6);  // no content row: updated, not published
    EXPECT_EQ(models::GetKtlEmailById(noData.Id).value.IsFlagged, 1);
    models::UpdateKtlEmailFlags(a, inbox, kUser + 1, 0, 0, 5);  // another user's UID
    models::UpdateKtlEmailFlags(999, inbox, kUser, 0, 0, 5);    // no such account
    // A write that fails publishes nothing: the interface would show a state
    // that was never stored.
    ASSERT_FALSE(orm::Exec("CREATE TRIGGER refuse_flags BEFORE UPDATE ON email BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    models::UpdateKtlEmailFlags(a, inbox, kUser, 0, 1, 5);
    ASSERT_FALSE(orm::Exec("DROP TRIGGER refuse_flags"));
    EXPECT_EQ(models::GetKtlEmailById(x.Id).value.IsRead, 1);
    EXPECT_TRUE(ports_.EmailEvents().empty()) << view;
    EXPECT_TRUE(ports_.ConversationEvents().empty()) << view;
  }
}

TEST_F(StoreTest, MoveRenewsIdentityAndKeepsFlagsWrittenSince) {
  int64_t a = Account("me@example.org").Id;
  auto inbox = Folder(a, "inbox");
  auto drafts = Folder(a, "drafts");
  auto all = Folder(a, "all", "[Gmail]/All Mail");
  auto archive = Folder(a, "archive");
  auto conv = Conversation(a);
  auto copy = Copy({.account = a, .folder = inbox.Id, .messageId = "m@x", .uid = "3", .time = 1234, .conversation = conv.Id});
  auto stale = copy;
  // Another writer marks it read after our read of the row.
  models::MarkEmailGroupReadUnread(a, kUser, "m@x", 1);

  struct Step {
    const models::EmailFolder* to;
    int draftAfter;
  };
  for (const Step& s : {Step{&drafts, 1}, Step{&all, 1}, Step{&archive, 0}, Step{&all, 0}}) {
    std::string before = stale.Identifier;
    ASSERT_FALSE(models::CloneEmailToNewFolder(stale, *s.to));
    auto row = models::GetKtlEmailById(copy.Id).value;
    EXPECT_EQ(row.FolderId, s.to->Id);
    EXPECT_EQ(row.UniqueIdentifier, "");
    EXPECT_NE(row.Identifier, before);
    EXPECT_EQ(row.Identifier, stale.Identifier);
    EXPECT_EQ(row.IsDraft, s.draftAfter) << s.to->Name;
    EXPECT_EQ(row.IsRead, 1);  // the concurrent change survives
    EXPECT_EQ(models::GetKtlEmailConversationFolderByConversationIdFolderId(a, conv.Id, s.to->Id).value.LatestTimeSent,
              1234);
  }
  EXPECT_EQ(Count("email"), 1);  // moved, not copied
  // A copy that no longer exists: nothing written, no link made.
  auto gone = stale;
  gone.Id = 999;
  gone.ConversationID = 555;
  EXPECT_TRUE(orm::IsNoRows(models::CloneEmailToNewFolder(gone, inbox)));
  EXPECT_EQ(Count("ktl_email_conversation_folders", "conversation_id = 555"), 0);
}

TEST_F(StoreTest, ConcurrentLinkUpsertsLeaveOneRowWithTheGreatestTime) {
  std::atomic<int> failures{0};
  auto work = [&](int64_t base) {
    for (int i = 0; i < 100; ++i) {
      models::KtlEmailConversationFolder l;
      l.ConversationID = 1;
      l.EmailAccountId = 1;
      l.FolderId = 1;
      l.LatestTimeSent = base + i * 2;
      if (models::CreateOrUpdateKtlEmailConversationFolder(l)) failures++;
    }
  };
  std::thread t1(work, 1000), t2(work, 1001);
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("ktl_email_conversation_folders"), 1);
  EXPECT_EQ(models::GetKtlEmailConversationFolderByConversationIdFolderId(1, 1, 1).value.LatestTimeSent, 1199);
}

TEST_F(StoreTest, PerMessageQueries) {
  kestrelle_test::mail::RecordingPorts ports;
  int64_t a = Account("me@example.org").Id;
  auto inbox = Folder(a, "inbox");
  int64_t drafts = Folder(a, "drafts").Id;
  auto local = Copy({.account = a, .folder = inbox.Id, .messageId = "local@x", .uid = ""});
  auto synced = Copy({.account = a, .folder = inbox.Id, .messageId = "s@x", .uid = "4"});
  ASSERT_FALSE(orm::Exec("UPDATE email SET ktl_message_id = 'K1' WHERE id = ?", {orm::Value(synced.Id)}));
  Copy({.account = a, .folder = drafts, .messageId = "d@x"});

  EXPECT_TRUE(models::CheckDraftEmailExistsByMessageId(a, kUser, "d@x"));
  EXPECT_FALSE(models::CheckDraftEmailExistsByMessageId(a, kUser, "s@x"));
  // The serial number wins over the Message-ID, the Message-ID over the UID.
  EXPECT_EQ(models::GetKtlEmailByUidOrKtlMessageId(a, "0", "K1", "local@x", inbox.Id).value.Id, synced.Id);
  EXPECT_EQ(models::GetKtlEmailByUidOrKtlMessageId(a, "4", "", "local@x", inbox.Id).value.Id, local.Id);
  EXPECT_EQ(models::GetKtlEmailByUidOrKtlMessageId(a, "4", "", "", inbox.Id).value.Id, synced.Id);
  EXPECT_TRUE(orm::IsNoRows(models::GetKtlEmailByUidOrKtlMessageId(a, "4", "", "", drafts).err));
  EXPECT_EQ(models::GetFolderEmails(kUser, inbox.Id).size(), 2u);
  EXPECT_TRUE(models::GetFolderEmails(kUser + 1, inbox.Id).empty());

  auto list = models::GetAllFormattedKtlEmail({{"FolderId", inbox.Id}}, {"TimeSent"}, {"desc"}, 0, -1, inbox);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(models::GetAllFormattedKtlEmail({{"Nope", 1}}, {}, {}, 0, -1, inbox).empty());

  models::DeleteKtlEmailsWithUid(models::GetFolderEmails(kUser, inbox.Id), "acct");
  auto deleted = ports.Deletions();
  ASSERT_EQ(deleted.size(), 1u);  // the outbox copy without a UID stays
  EXPECT_EQ(deleted[0].identifier, synced.Identifier);
  EXPECT_EQ(deleted[0].emailDir, "acct");
  EXPECT_TRUE(deleted[0].publish);
}

TEST_F(StoreTest, SenderDetailsMatchTheAddressInAnyLetterCase) {
  ASSERT_FALSE(orm::Exec("INSERT INTO ktl_user (id, ktl_id, first_name) VALUES (1, 100, 'Me'), (2, 200, 'Friend'), (3, 300, 'Stranger')"));
  ASSERT_FALSE(orm::Exec("INSERT INTO friendship (user_id, friend_user_id, trust_level) VALUES (1, 2, 'full')"));
  Account("Friend@Example.org", 1, true, 0, 200);
  Account("stranger@example.org", 1, true, 0, 300);
  auto found = models::GetEmailSenderDetails(1, "friend@EXAMPLE.org");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->KtlId, 200);
  EXPECT_EQ(found->TrustLevel, "full");
  EXPECT_EQ(found->FriendUserId, 2);
  EXPECT_FALSE(models::GetEmailSenderDetails(1, "stranger@example.org").has_value());
  EXPECT_FALSE(models::GetEmailSenderDetails(2, "friend@example.org").has_value());
}

}  // namespace
