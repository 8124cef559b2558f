// The mailbox actions against Dovecot, doveadm as the other client reading
// back UIDs and flags per mailbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "framework/delay_runner.h"
#include "imap/imap_account_fixture.h"
#include "lib/helpers.h"
#include "models/mail/actions.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/mail/header_envelope.h"
#include "models/mail/folder_sync_state.h"
#include "models/mail/imap_connection.h"
#include "models/store/ktl_email_conversation.h"
#include "support/kit/temp_dir.h"

namespace {

const dovecot_test::User& kUser = imap_test::kActionsUser;

class DovecotActionsTest : public imap_test::ImapAccountTest {
 protected:
  void SetUp() override {
    ImapAccountTest::SetUp();
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = (dir_.path() / "mail").string(); });
    models::SetMailboxActionRunner(&runner_);
    auto& d = imap_test::Dovecot();
    d.ResetInbox(kUser.Name);
    // Left by an earlier test, or not there at all.
    for (const char* box : {"Sent", "Trash"}) (void)d.Doveadm({"expunge", "-u", kUser.Name, "mailbox", box, "all"});
    (void)d.Doveadm({"mailbox", "delete", "-u", kUser.Name, "Archive"});
    ASSERT_TRUE(Adm({"mailbox", "create", "-u", kUser.Name, "Archive"}));
    ASSERT_TRUE(Adm({"flags", "remove", "-u", kUser.Name, "\\Flagged \\Seen", "mailbox", "INBOX", "all"}));
    // One message also in Sent, under UID 1 there as in INBOX.
    ASSERT_TRUE(Adm({"copy", "-u", kUser.Name, "Sent", "mailbox", "INBOX", "uid", "3"}));
    imap_test::AccountSpec s;
    s.email = "actions-dovecot@example.com";
    s.username = kUser.Name;
    s.storedPassword = Stored(kUser.Password);
    account_ = AddAccount(s);
    for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
             {"INBOX", "inbox"}, {"Sent", "sent"}, {"Trash", "trash"}, {"Archive", "archive"}}) {
      models::EmailFolder f;
      f.Name = f.FullName = name;
      f.Identifier = models::FolderIdentifier(name);
      f.FolderType = type;
      f.FolderEmailAccountId = account_.Id;
      f.KtlUserId = kOwner;
      ASSERT_FALSE(models::AddEmailFolder(f).err);
      models::FolderSyncState st;
      st.FolderId = f.Id;
      st.UidValidity = UidValidity(name);
      ASSERT_FALSE(models::SaveFolderSyncState(st));
      folders_[name] = f;
    }
  }
  void TearDown() override {
    models::DeleteAllImapConnectionPools();
    models::SetMailboxActionRunner(nullptr);
    runner_.Stop();
    base::UpdateSettings([](base::Settings& s) { s.ktl_mail_dir.clear(); });
    ImapAccountTest::TearDown();
  }

  static bool Adm(const std::vector<std::string>& args) {
    auto r = imap_test::Dovecot().Doveadm(args);
    EXPECT_TRUE(r.ok()) << r.Output;
    return r.ok();
  }
  static uint32_t UidValidity(const std::string& box) {
    auto r = imap_test::Dovecot().Doveadm({"mailbox", "status", "-u", kUser.Name, "uidvalidity", box});
    auto at = r.Output.find('=');
    return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(r.Output.substr(at + 1)));
  }
  static std::vector<uint32_t> Search(const std::string& box, const std::string& query) {
    auto r = imap_test::Dovecot().Doveadm({"search", "-u", kUser.Name, "mailbox", box, query});
    std::vector<uint32_t> out;
    std::istringstream lines(r.Output);
    std::string guid, uid;
    while (lines >> guid >> uid) out.push_back(static_cast<uint32_t>(std::stoul(uid)));
    return out;
  }
  models::KtlEmail Row(const std::string& box, uint32_t uid) {
    models::KtlEmail e;
    e.EmailAccountId = account_.Id;
    e.KtlUserId = kOwner;
    e.FolderId = folders_.at(box).Id;
    e.Identifier = lib::NewXid();
    e.MessageId = box + "-" + std::to_string(uid) + "@x";
    e.UniqueIdentifier = std::to_string(uid);
    EXPECT_FALSE(models::AddKtlEmail(e).err);
    return e;
  }

  kestrelle_test::TempDir dir_{"actions-dovecot"};
  framework::DelayRunner runner_{nullptr, false};
  models::EmailAccount account_;
  std::map<std::string, models::EmailFolder> folders_;
};

TEST_F(DovecotActionsTest, FlagsReadStateArchiveAndDelete) {
  // Two folders in a single-folder action: each mailbox only its own UIDs.
  auto inbox4 = Row("INBOX", 4);
  auto sent1 = Row("Sent", 1);
  ASSERT_FALSE(models::FlagUnflagEmails(account_, {inbox4.Identifier, sent1.Identifier}, "add"));
  EXPECT_EQ(Search("INBOX", "flagged"), std::vector<uint32_t>{4});
  EXPECT_EQ(Search("Sent", "flagged"), std::vector<uint32_t>{1});
  ASSERT_FALSE(models::ReadUnreadEmails(account_, {sent1.Identifier}, "read"));
  EXPECT_EQ(Search("Sent", "seen"), std::vector<uint32_t>{1});
  EXPECT_TRUE(Search("INBOX", "seen").empty());

  // Archive: a copy in Archive, the source marked, nothing expunged.
  ASSERT_FALSE(models::ArchiveEmails(account_, {inbox4.Identifier}));
  EXPECT_EQ(Search("Archive", "all").size(), 1u);
  auto deleted = Search("INBOX", "deleted");
  EXPECT_NE(std::find(deleted.begin(), deleted.end(), 4u), deleted.end());
  EXPECT_EQ(Search("INBOX", "all").size(), 10u);

  // Delete from the inbox: a copy in the trash, the source marked.
  auto inbox5 = Row("INBOX", 5);
  auto trashed = models::RemoveEmails(account_, {inbox5.Identifier});
  ASSERT_FALSE(trashed.err) << trashed.err.message();
  ASSERT_EQ(trashed.value.size(), 1u);
  auto inTrash = Search("Trash", "all");
  ASSERT_EQ(inTrash.size(), 1u);
  deleted = Search("INBOX", "deleted");
  EXPECT_NE(std::find(deleted.begin(), deleted.end(), 5u), deleted.end());

  // Delete from the trash: only its own UID goes; a mark doveadm set stays.
  ASSERT_TRUE(Adm({"copy", "-u", kUser.Name, "Trash", "mailbox", "INBOX", "uid", "6"}));
  auto other = Search("Trash", "all").back();
  ASSERT_TRUE(Adm({"flags", "add", "-u", kUser.Name, "\\Deleted", "mailbox", "Trash", "uid", std::to_string(other)}));
  // The trash row holds its copy's UID already (the server named it).
  auto trashRow = models::GetKtlEmailByIdentifier(trashed.value[0]).value;
  EXPECT_EQ(trashRow.UniqueIdentifier, std::to_string(inTrash[0]));
  ASSERT_FALSE(models::RemoveEmails(account_, {trashRow.Identifier}).err);
  EXPECT_EQ(Search("Trash", "all"), std::vector<uint32_t>{other});
  EXPECT_FALSE(models::GetKtlEmailById(trashRow.Id).ok());

  // Every action gave its connection back.
  auto pool = models::GetImapConnection(account_.Id);
  ASSERT_FALSE(pool.err) << pool.err.message();
  EXPECT_GE(pool.value->ActiveCount(), 1);
  EXPECT_EQ(pool.value->IdleCount(), pool.value->ActiveCount());
}

TEST_F(DovecotActionsTest, ARecreatedFolderGetsNoUidCommand) {
  auto inbox2 = Row("INBOX", 2);
  auto sent1 = Row("Sent", 1);
  // Sent is recreated by the other client: same name, new UIDVALIDITY.
  ASSERT_TRUE(Adm({"mailbox", "delete", "-u", kUser.Name, "Sent"}));
  ASSERT_TRUE(Adm({"mailbox", "create", "-u", kUser.Name, "Sent"}));
  ASSERT_TRUE(Adm({"copy", "-u", kUser.Name, "Sent", "mailbox", "INBOX", "uid", "7"}));
  auto err = models::FlagUnflagEmails(account_, {inbox2.Identifier, sent1.Identifier}, "add");
  EXPECT_TRUE(err.Is(ktl::ErrorKind::FolderFailure)) << err.message();
  EXPECT_EQ(Search("INBOX", "flagged"), std::vector<uint32_t>{2});
  EXPECT_TRUE(Search("Sent", "flagged").empty());
  EXPECT_EQ(models::GetKtlEmailById(inbox2.Id).value.IsFlagged, 1);
  EXPECT_EQ(models::GetKtlEmailById(sent1.Id).value.IsFlagged, 0);
  auto pool = models::GetImapConnection(account_.Id);
  ASSERT_FALSE(pool.err) << pool.err.message();
  EXPECT_EQ(pool.value->IdleCount(), pool.value->ActiveCount());  // given back after the folder failure too
}

// Moved to Junk and straight back before any sync of Junk, by e-mail or by
// conversation: the server's COPYUID gives the Junk rows their UIDs, so the
// way back reaches the server (both messages live in INBOX again under their
// rows' UIDs, none in Junk). A Junk row that has no UID (another client put
// the message there) is found by its Message-ID and moved on the server.
class DovecotMoveBackTest : public DovecotActionsTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Moves `rows` as e-mails, or as their conversation (made for them on the
  // first move).
  ktl::Error Move(std::vector<models::KtlEmail*> rows, const models::EmailFolder& from,
                  const models::EmailFolder& to) {
    if (!GetParam()) {
      std::vector<std::string> ids;
      for (auto* e : rows) ids.push_back(e->Identifier);
      return models::MoveEmails(account_, ids, from, to);
    }
    if (rows.front()->ConversationID == 0) {
      auto c = models::NewKtlEmailConversation(account_.Id, "Hi");
      EXPECT_FALSE(models::AddKtlEmailConversation(c).err);
      for (auto* e : rows) {
        e->ConversationID = c.Id;
        EXPECT_FALSE(models::UpdateKtlEmailColumnsById(*e, {"ConversationID"}));
      }
    }
    auto c = models::GetKtlEmailConversationById(rows.front()->ConversationID);
    EXPECT_FALSE(c.err);
    return models::MoveConversations(account_, {c.value.ConversationID}, from, to);
  }
};

TEST_P(DovecotMoveBackTest, AMoveToJunkAndStraightBackReachesTheServer) {
  (void)imap_test::Dovecot().Doveadm({"mailbox", "delete", "-u", kUser.Name, "Junk"});
  ASSERT_TRUE(Adm({"mailbox", "create", "-u", kUser.Name, "Junk"}));
  models::EmailFolder junk;
  junk.Name = junk.FullName = "Junk";
  junk.Identifier = models::FolderIdentifier("Junk");
  junk.FolderType = "junk";
  junk.FolderEmailAccountId = account_.Id;
  junk.KtlUserId = kOwner;
  ASSERT_FALSE(models::AddEmailFolder(junk).err);
  models::FolderSyncState st;
  st.FolderId = junk.Id;
  st.UidValidity = UidValidity("Junk");
  ASSERT_FALSE(models::SaveFolderSyncState(st));

  const auto liveBefore = Search("INBOX", "undeleted");
  const size_t liveInbox = liveBefore.size();
  ASSERT_GE(liveInbox, 2u);
  auto a = Row("INBOX", liveBefore[0]), b = Row("INBOX", liveBefore[1]);
  ASSERT_FALSE(Move({&a, &b}, folders_["INBOX"], junk));
  auto inJunk = Search("Junk", "undeleted");
  ASSERT_EQ(inJunk.size(), 2u);
  std::vector<uint32_t> rowUids;
  for (auto* e : {&a, &b}) {
    *e = models::GetKtlEmailById(e->Id).value;
    EXPECT_EQ(e->FolderId, junk.Id);
    rowUids.push_back(models::EmailUid(e->UniqueIdentifier));
  }
  std::sort(rowUids.begin(), rowUids.end());
  EXPECT_EQ(rowUids, inJunk);

  ASSERT_FALSE(Move({&a, &b}, junk, folders_["INBOX"]));
  EXPECT_TRUE(Search("Junk", "undeleted").empty());
  auto live = Search("INBOX", "undeleted");
  EXPECT_EQ(live.size(), liveInbox);  // two marked on the way out, two copies back
  for (auto* e : {&a, &b}) {
    auto row = models::GetKtlEmailById(e->Id).value;
    EXPECT_EQ(row.FolderId, folders_["INBOX"].Id);
    EXPECT_NE(std::find(live.begin(), live.end(), models::EmailUid(row.UniqueIdentifier)), live.end())
        << row.UniqueIdentifier;
  }

  const std::string messageId = "fixture-06@example.org";  // as the fixture writes it
  ASSERT_TRUE(Adm({"expunge", "-u", kUser.Name, "mailbox", "Junk", "deleted"}));
  ASSERT_TRUE(Adm({"copy", "-u", kUser.Name, "Junk", "mailbox", "INBOX", "header", "Message-ID", messageId}));
  ASSERT_TRUE(Adm({"flags", "remove", "-u", kUser.Name, "\\Deleted", "mailbox", "Junk", "all"}));
  models::KtlEmail c;
  c.EmailAccountId = account_.Id;
  c.KtlUserId = kOwner;
  c.FolderId = junk.Id;
  c.Identifier = lib::NewXid();
  c.MessageId = messageId;
  ASSERT_FALSE(models::AddKtlEmail(c).err);
  ASSERT_EQ(Search("Junk", "undeleted").size(), 1u);
  auto err = Move({&c}, junk, folders_["INBOX"]);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(Search("Junk", "undeleted").empty());
  EXPECT_EQ(Search("INBOX", "undeleted").size(), liveInbox + 1);
  EXPECT_EQ(models::GetKtlEmailById(c.Id).value.FolderId, folders_["INBOX"].Id);
}


// A row without a UID is looked for on the server by its Message-ID, which
// came from someone else's message: quotes, backslashes, eight-bit text, one
// longer than a command line may be. Whatever it is, the search neither ends
// the move for the other rows nor leaves the row stuck: a copy that can be
// told apart moves, one that cannot stays and its folder is read again.
TEST_F(DovecotActionsTest, RowsWithoutUidWithHostileMessageIds) {
  struct Case {
    std::string what;
    std::string header;  // the Message-ID header's value on the server
    bool moved;
  };
  const std::vector<Case> cases = {
      {"plain", "<plain@x>", true},
      {"backslashes", "<a\\\\b\\@x>", true},
      {"eight-bit", "<caf\xc3\xa9@x>", true},
      {"a line long", "<" + std::string(3000, 'm') + "@x>", true},
      {"longer than a command line", "<" + std::string(70000, 'l') + "\xc3\xa9@x>", true},
      // Stored without its quotes, it is not a part of the server's header.
      {"quotes", "<\"a b\"@x>", false},
  };
  uint32_t inboxUid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = "Message-ID: " + c.header + "\r\nSubject: s\r\n\r\nbody\r\n";
    {
      auto lease = models::BorrowImapStore(account_.Id, "test");
      ASSERT_FALSE(lease.err) << lease.err.message();
      ASSERT_FALSE(lease.value->Store().Append("Sent", {}, text));
    }
    // The row as the sync stores it, before its UID is known.
    auto parsed = models::HeaderSection::Parse(text);
    ASSERT_FALSE(parsed.err);
    models::KtlEmail row;
    row.EmailAccountId = account_.Id;
    row.KtlUserId = kOwner;
    row.FolderId = folders_["Sent"].Id;
    row.Identifier = lib::NewXid();
    row.MessageId = lib::CleanMessageId(parsed.value->Raw("Message-ID"));
    ASSERT_FALSE(models::AddKtlEmail(row).err);
    auto other = Row("INBOX", ++inboxUid);
    const size_t archived = Search("Archive", "all").size();
    runner_.Drain();

    auto err = models::MoveEmails(account_, {row.Identifier, other.Identifier}, folders_["INBOX"],
                                  folders_["Archive"]);
    EXPECT_EQ(models::GetKtlEmailById(other.Id).value.FolderId, folders_["Archive"].Id);
    EXPECT_EQ(models::GetKtlEmailById(row.Id).value.FolderId, c.moved ? folders_["Archive"].Id : folders_["Sent"].Id);
    EXPECT_EQ(Search("Archive", "all").size(), archived + (c.moved ? 2 : 1));
    if (c.moved) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), "email UID isn't synced yet");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ByEmailAndByConversation, DovecotMoveBackTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ByConversation" : "ByEmail"; });

}  // namespace
