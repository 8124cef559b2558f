// The message run and its header pass on the in-memory store: windows,
// catch-up resumed after a cut, UIDVALIDITY changes, mail without
// Message-ID, copies the program stored itself, graded faults, and two runs
// of one folder at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/settings.h"
#include "imap/store_fixture.h"
#include "mime/word_decoder.h"
#include "support/kit/temp_dir.h"
#include "models/accounts/ktl_user.h"
#include "models/jobs/channels.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/mail/folder_sync_state.h"
#include "models/mail/imap_utils.h"
#include "models/mail/mail_dates.h"
#include "models/mail/mail_drivers.h"
#include "models/mail/message_sync.h"
#include "models/mail/single_email_removal.h"
#include "models/store/email_group.h"
#include "models/store/email_user.h"
#include "models/store/ktl_email_conversation.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_data.h"
#include "models/store/recipient_email.h"
#include "models/store/store_ports.h"
#include "orm/db.h"
#include "support/fake_imap/fake_imap.h"
#include "support/kit/log_capture.h"

namespace {

using imap_test::AccountSpec;

// Builds a header section with CRLF line ends and no closing blank line. An empty id leaves the
// Message-ID line out, so the sync has to make one. `extra` is added as it stands after Date, so
// it must consist of whole lines with their own CRLF. The quoted names hold commas on purpose, to
// show that an address list is not split inside quotes.
std::string Header(const std::string& id, const std::string& subject, const std::string& extra = "") {
  std::string h;
  if (!id.empty()) h += "Message-ID: <" + id + ">\r\n";
  h += "From: \"Doe, John\" <john@example.org>\r\n"
       "To: ann@example.com, \"Roe, Rita\" <rita@example.org>\r\n"
       "Subject: " + subject + "\r\n"
       "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n" + extra;
  return h;
}

// Gives a test one owner, one account and the folders INBOX and Archive over the in-memory server,
// so that it only has to append mail and call Run. The account is added before the folder rows
// because they carry its id.
class MessageSyncTest : public imap_test::StoreSyncTest {
 protected:
  void SetUp() override {
    StoreSyncTest::SetUp();
    InstallStorePorts(&IdentifierRows);
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = (dir_.path() / "mail").string(); });
    InstallFakeImap({"INBOX", "Archive"});
    // A fatal failure inside AddOwner would leave only AddOwner; the macro ends SetUp as well, so
    // no account is added without its owner.
    ASSERT_NO_FATAL_FAILURE(AddOwner());
    account_ = AddAnnsAccount();
    settings_ = Settings(account_.Id);
    inbox_ = Folder("INBOX", "inbox");
    archive_ = Folder("Archive", "archive");
  }
  void TearDown() override {
    // The channels are reached through free functions and do not belong to the fixture, so what
    // this test left in them is taken out before the next one can read it.
    Drain();
    RestoreStore();
    // Some tests shrink the chunk size; default settings go back in for the tests that follow.
    models::SetMessageSyncSettings({});
    base::UpdateSettings([](base::Settings& s) { s.ktl_mail_dir.clear(); });
    StoreSyncTest::TearDown();
  }

  models::EmailFolder Folder(const std::string& name, const std::string& type) {
    return AddFolder(account_.Id, name, type);
  }

  // Appends one message per number, both ends included, with the id m<i>@x. When the mailbox
  // starts empty and is filled from 1, message i has UID i, and the expected watermarks in the
  // tests rest on that.
  void Fill(const std::string& mailbox, int from, int to) {
    for (int i = from; i <= to; ++i)
      server_->Append(mailbox, {}, Header("m" + std::to_string(i) + "@x", "S" + std::to_string(i)));
  }

  // Reads the folder row again before the run, because the fixture's copy dates from SetUp and
  // lacks what earlier runs stored. Two zeros ask for the newest window, other values for a page
  // by position. A test that wants announcements calls SyncEmails itself with the last flag set,
  // since it is false here.
  ktl::Error Run(const models::EmailFolder& f, uint32_t seqFrom = 0, uint32_t seqTo = 0) {
    auto fresh = models::GetEmailFolderById(f.Id);
    return models::SyncEmails(account_, settings_, {fresh.value}, seqFrom, seqTo, false, true, false);
  }

  std::vector<models::KtlEmail> Rows(const models::EmailFolder& f) {
    return models::GetFolderEmails(kOwner, f.Id);
  }

  // Every row has its own UID and its content row: no duplicate, no row without content.
  void ExpectWhole(const models::EmailFolder& f) {
    std::set<std::string> uids;
    for (const auto& r : Rows(f)) {
      EXPECT_TRUE(uids.insert(r.UniqueIdentifier).second) << "duplicate UID " << r.UniqueIdentifier;
      EXPECT_FALSE(models::GetKtlEmailDataByMessageId(account_.Id, r.MessageId).err) << r.MessageId;
      // Rows from a header pass are marked as not downloaded. A row the program stored itself has
      // 1 here, so the test of such a copy does not call this helper.
      EXPECT_EQ(r.IsDownloaded, 0);
    }
  }

  // The requests the runs sent (nobody consumes them in these tests).
  std::vector<models::EmailSyncRequestEvent> Drain() {
    // Empties both channels but returns the sync requests alone; pending downloads are thrown
    // away. A test that checks a pending download must receive it before calling this.
    std::vector<models::EmailSyncRequestEvent> out;
    while (auto r = models::PublishEmailSyncRequest().TryReceive()) out.push_back(std::move(*r));
    while (models::PublishPendingEmailHeaderDownloadProcess().TryReceive()) {
    }
    return out;
  }

  kestrelle_test::TempDir dir_{"msgsync"};
  models::EmailAccount account_;
  models::EmailSettings settings_;
  models::EmailFolder inbox_, archive_;
};

TEST(MessageWindowTest, WindowsAndIds) {
  std::vector<uint32_t> uids;
  // A UID is twice its position, so a result that mixes up the two shows: position 1 is UID 2,
  // position 52 is UID 104.
  for (uint32_t u = 1; u <= 52; ++u) uids.push_back(u * 2);
  struct Case {
    const char* what;
    size_t n;
    uint32_t from, to;
    std::vector<uint32_t> want;  // first and last, or empty
    size_t size;
  };
  // With a window of 50, 51 UIDs still come whole, but 52 give the last 50, positions 3 to 52,
  // which are UIDs 6 to 104. A page counts positions from 1 with both ends included: 45 to 99 is
  // cut to 45 to 52, so 8 UIDs from 90 to 104.
  const Case cases[] = {
      {"51: all of them", 51, 0, 0, {2, 102}, 51},
      {"52: the newest 50", 52, 0, 0, {6, 104}, 50},
      {"a page", 52, 1, 10, {2, 20}, 10},
      {"seqTo beyond N: clamped", 52, 45, 99, {90, 104}, 8},
      {"seqFrom beyond N: nothing", 52, 60, 70, {}, 0},
      {"one message: whatever the page", 1, 30, 40, {2, 2}, 1},
      {"seqFrom 0 with seqTo: from 1", 52, 0, 3, {2, 6}, 3},
      {"seqFrom above seqTo", 52, 9, 3, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> in(uids.begin(), uids.begin() + static_cast<std::ptrdiff_t>(c.n));
    auto w = models::WindowOf(in, 50, c.from, c.to);
    ASSERT_EQ(w.size(), c.size);
    // front() and back() of an empty vector are undefined, and `want` is empty in those cases too,
    // so the ends are compared only when something is expected.
    if (c.size) {
      EXPECT_EQ(w.front(), c.want[0]);
      EXPECT_EQ(w.back(), c.want[1]);
    }
  }
  // Both bounds are left out: 5 and 12 are in the list, yet 9 alone comes back.
  EXPECT_EQ(models::UidsBetween({1, 5, 9, 12}, 5, 12), (std::vector<uint32_t>{9}));
  // The made id depends on the header text and the message size. LF and CRLF give the same id, a
  // size of 11 instead of 10 gives another, and of the address only the domain counts, since p@
  // and q@ agree.
  auto a = models::SyntheticMessageId("Subject: x\nFrom: y\n", 10, "p@kestrelle.invalid");
  EXPECT_EQ(a, models::SyntheticMessageId("Subject: x\r\nFrom: y\r\n", 10, "q@kestrelle.invalid"));
  EXPECT_NE(a, models::SyntheticMessageId("Subject: x\nFrom: y\n", 11, "p@kestrelle.invalid"));
  EXPECT_EQ(a.substr(a.find('@')), "@kestrelle.invalid");
}

TEST_F(MessageSyncTest, FirstSyncStoresTheNewestWindowHeaderOnly) {
  Fill("INBOX", 1, 52);
  ASSERT_FALSE(Run(inbox_));
  auto rows = Rows(inbox_);
  ASSERT_EQ(rows.size(), 50u);
  ExpectWhole(inbox_);
  std::set<std::string> ids;
  for (const auto& r : rows) ids.insert(r.MessageId);
  // 52 messages against a window of 50 leave out the two oldest, m1 and m2.
  EXPECT_FALSE(ids.count("m1@x"));
  EXPECT_FALSE(ids.count("m2@x"));
  auto stored = models::GetKtlEmailByUidOrKtlMessageId(account_.Id, "", "", "m52@x", inbox_.Id).value;
  EXPECT_EQ(stored.FromPersonalString, "Doe, John");
  EXPECT_EQ(stored.FromEmailAddress, "john@example.org");
  // The Date line that Header writes, in Unix seconds.
  EXPECT_EQ(stored.TimeSent, 1700000000);
  auto data = models::GetKtlEmailDataByMessageId(account_.Id, "m52@x").value;
  EXPECT_EQ(data.ToEmailAddress, "ann@example.com,rita@example.org");  // the quoted comma stays inside
  EXPECT_FALSE(models::GetEmailUserByEmail("rita@example.org").err);
  auto folder = models::GetEmailFolderById(inbox_.Id).value;
  EXPECT_EQ(folder.MailCount, 52u);
  // LastUid is one past the highest UID here, while the watermark below is that UID itself; the
  // two must not be swapped.
  EXPECT_EQ(folder.LastUid, 53u);
  EXPECT_EQ(models::GetFolderSyncState(inbox_.Id).value.Watermark, 52u);

  // A rerun makes nothing new.
  ASSERT_FALSE(Run(inbox_));
  EXPECT_EQ(Rows(inbox_).size(), 50u);
}

// The first run leaves the watermark at 3, then 1000 more messages arrive. The cut lets 300 of
// them be stored, 303 rows in all. The watermark has to stay at 3, because moving it on would make
// the next run pass over the 700 still missing.
TEST_F(MessageSyncTest, CatchUpCutShortResumesWithoutGapsOrDoubles) {
  Fill("INBOX", 1, 3);
  ASSERT_FALSE(Run(inbox_));
  Fill("INBOX", 4, 1003);
  fake_imap::Faults cut;
  cut.FetchCutAfter = 300;
  server_->SetFaults(cut);
  ASSERT_FALSE(Run(inbox_));  // the folder fails alone; the run goes on
  EXPECT_EQ(Rows(inbox_).size(), 303u);
  EXPECT_EQ(models::GetFolderSyncState(inbox_.Id).value.Watermark, 3u);  // the window did not complete
  server_->SetFaults({});
  // This run covers the range above UID 3 again and has to recognise the 300 messages already
  // stored, which is why the total is 1003 and not 1303.
  ASSERT_FALSE(Run(inbox_));
  EXPECT_EQ(Rows(inbox_).size(), 1003u);
  ExpectWhole(inbox_);
  EXPECT_EQ(models::GetFolderSyncState(inbox_.Id).value.Watermark, 1003u);
  ASSERT_FALSE(Run(inbox_));
  EXPECT_EQ(Rows(inbox_).size(), 1003u);
}

// A window never completed leaves no watermark: the next run fetches the
// window again, whatever UIDs the cut-off run stored (newest first, so the
// highest UID stored says nothing of what is missing below it).
TEST_F(MessageSyncTest, AFirstSyncCutShortIsCompletedByTheNextRun) {
  auto sync = models::GetMessageSyncSettings();
  sync.ChunkSize = 10;  // the cut falls after two stored chunks
  models::SetMessageSyncSettings(sync);
  Fill("INBOX", 1, 52);
  fake_imap::Faults cut;
  // The window is UIDs 3 to 52. Two chunks stored newest first hold 33 to 52, so the highest
  // stored UID is already 52 while 3 to 32 are missing. A watermark taken from the rows would lose
  // those 30.
  cut.FetchCutAfter = 20;
  server_->SetFaults(cut);
  ASSERT_FALSE(Run(inbox_));  // the folder fails alone
  EXPECT_EQ(Rows(inbox_).size(), 20u);
  server_->SetFaults({});
  ASSERT_FALSE(Run(inbox_));
  EXPECT_EQ(Rows(inbox_).size(), 50u);
  ExpectWhole(inbox_);
  EXPECT_EQ(models::GetFolderSyncState(inbox_.Id).value.Watermark, 52u);
}

// After a new UIDVALIDITY the re-keyed rows are no watermark either: mail
// the old rows did not have is fetched, wherever its new UID falls.
TEST_F(MessageSyncTest, ANewUidValidityFetchesMailTheOldRowsDidNotHave) {
  Fill("INBOX", 1, 20);
  ASSERT_FALSE(Run(inbox_));
  server_->RemoveMailbox("INBOX");
  fake_imap::Mailbox rebuilt;
  rebuilt.Name = "INBOX";
  server_->AddMailbox(rebuilt);
  // The same 20 messages as before, except that the tenth is now a different one, fresh10.
  for (int i = 1; i <= 20; ++i)
    server_->Append("INBOX", {}, Header((i == 10 ? "fresh" : "m") + std::to_string(i) + "@x", "S"));
  // New UIDVALIDITY 999 and UIDs from 100 on, so fresh10 gets 109, in the middle of the re-keyed
  // rows. If their highest UID, 119, served as the watermark, it would never be fetched.
  server_->Renumber("INBOX", 999, 100);
  ASSERT_FALSE(Run(inbox_));
  std::set<std::string> ids;
  for (const auto& r : Rows(inbox_)) ids.insert(r.MessageId);
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.count("fresh10@x"), 1u);
  // The old row of m10 has no message on the server any more and has to go; without that there
  // would be 21 ids.
  EXPECT_EQ(ids.count("m10@x"), 0u);
  ExpectWhole(inbox_);
}

// Both messages have the same header text and size, so the id made for them is the same in both
// folders. The third run goes over INBOX again and must find its row through that id instead of
// adding a second.
TEST_F(MessageSyncTest, MailWithoutMessageIdKeepsOneIdAcrossRunsAndFolders) {
  server_->Append("INBOX", {}, Header("", "no id"));
  server_->Append("Archive", {}, Header("", "no id"));
  ASSERT_FALSE(Run(inbox_));
  ASSERT_FALSE(Run(archive_));
  ASSERT_FALSE(Run(inbox_));
  auto in = Rows(inbox_);
  auto ar = Rows(archive_);
  ASSERT_EQ(in.size(), 1u);
  ASSERT_EQ(ar.size(), 1u);
  EXPECT_EQ(in[0].MessageId, ar[0].MessageId);
  EXPECT_NE(in[0].MessageId.find("@kestrelle.invalid"), std::string::npos);
}

TEST_F(MessageSyncTest, ANewUidValidityReKeysRowsAndDropsTheVanished) {
  struct Case {
    const char* mailbox;
    uint32_t firstUid;
  };
  // New UIDs apart from the old ones, and new UIDs that other rows (one of
  // them the vanished m3) held before.
  const Case cases[] = {{"Apart", 500}, {"Overlapping", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mailbox);
    fake_imap::Mailbox box;
    box.Name = c.mailbox;
    server_->AddMailbox(box);
    const auto folder = Folder(c.mailbox, "");
    Fill(c.mailbox, 1, 5);
    ASSERT_FALSE(Run(folder));
    auto before = Rows(folder);
    ASSERT_EQ(before.size(), 5u);
    // The server rebuilt the folder: new UIDs, and m3 is gone.
    server_->RemoveMailbox(c.mailbox);
    fake_imap::Mailbox rebuilt;
    rebuilt.Name = c.mailbox;
    server_->AddMailbox(rebuilt);
    for (int i : {1, 2, 4, 5}) server_->Append(c.mailbox, {}, Header("m" + std::to_string(i) + "@x", "S"));
    // Starting at 2, the four messages get UIDs 2 to 5. m1 moves to 2, which the old row of m2
    // holds, and m2 moves to 3, which the vanished m3 held, so the re-keying has to cope with UIDs
    // that another row still has. Starting at 500, no old and new UID meet.
    server_->Renumber(c.mailbox, 777, c.firstUid);
    ASSERT_FALSE(Run(folder));
    auto after = Rows(folder);
    ASSERT_EQ(after.size(), 4u);
    std::map<std::string, std::string> uidOf;
    for (const auto& r : after) uidOf[r.MessageId] = r.UniqueIdentifier;
    EXPECT_EQ(uidOf.count("m3@x"), 0u);
    EXPECT_EQ(uidOf["m1@x"], std::to_string(c.firstUid));
    EXPECT_EQ(uidOf["m2@x"], std::to_string(c.firstUid + 1));
    // m3 is gone, so m5 is the fourth message: 503 in the first case, 5 in the second.
    EXPECT_EQ(uidOf["m5@x"], std::to_string(c.firstUid + 3));
    for (const auto& r : before)
      if (r.MessageId != "m3@x") {
        // The surviving messages keep their database row ids, which shows that rows are changed in
        // place and not deleted and stored anew.
        EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](auto& a) { return a.Id == r.Id; })) << r.MessageId;
      }
    EXPECT_EQ(models::GetFolderSyncState(folder.Id).value.UidValidity, 777u);
    ExpectWhole(folder);
  }
}

TEST_F(MessageSyncTest, ACopyStoredBeforeTheServerHadItGetsItsUid) {
  // The content row and the folder row are separate records that share the Message-ID. Here both
  // exist before the server has the message, and the folder row has no UID yet.
  models::KtlEmailData data;
  data.EmailAccountId = account_.Id;
  data.MessageId = "sent1@x";
  data.Identifier = "d1";
  ASSERT_FALSE(models::AddKtlEmailData(data).err);
  models::KtlEmail own;
  own.Identifier = "own";
  own.MessageId = "sent1@x";
  own.FolderId = inbox_.Id;
  own.EmailAccountId = account_.Id;
  own.KtlUserId = kOwner;
  ASSERT_FALSE(models::AddKtlEmail(own).err);
  server_->Append("INBOX", {"\\Seen"}, Header("sent1@x", "mine"));
  ASSERT_FALSE(Run(inbox_));
  auto rows = Rows(inbox_);
  // The run has to match the server's copy by Message-ID and fill in UID 1. A match by UID alone
  // would find nothing and add a second row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UniqueIdentifier, "1");
  // The program's own copy stays marked as complete; taking it over must not turn it into a
  // header-only row.
  EXPECT_EQ(rows[0].IsDownloaded, 1);
  EXPECT_EQ(rows[0].IsRead, 1);
}

// The blocks build on each other: INBOX has 3 rows after the first and 5 after the third, and the
// last one disables the account, so their order matters.
TEST_F(MessageSyncTest, GradedFaults) {
  Fill("INBOX", 1, 3);
  server_->Append("INBOX", {}, "");  // no header section at all
  Fill("Archive", 10, 12);
  {
    SCOPED_TRACE("a message without header: only it is missing");
    ASSERT_FALSE(Run(inbox_));
    EXPECT_EQ(Rows(inbox_).size(), 3u);
  }
  {
    SCOPED_TRACE("one folder refused: the next one is done");
    fake_imap::Faults f;
    f.RefuseExamine = {"INBOX"};
    server_->SetFaults(f);
    // A folder that cannot be opened is not the run's error: the call succeeds and Archive, named
    // after it, is synchronised.
    ASSERT_FALSE(models::SyncEmails(account_, settings_, {models::GetEmailFolderById(inbox_.Id).value, archive_}, 0, 0,
                                    false, true, false));
    EXPECT_EQ(Rows(archive_).size(), 3u);
  }
  {
    SCOPED_TRACE("the account refused: its error, nothing stored");
    fake_imap::Faults f;
    f.RefuseBorrow = true;
    server_->SetFaults(f);
    Fill("INBOX", 20, 21);
    // Unlike a refused folder, a refused account is returned as the error of the run. INBOX stays
    // at 3 rows although two messages were added just before.
    EXPECT_TRUE(Run(inbox_));
    EXPECT_EQ(Rows(inbox_).size(), 3u);
    server_->SetFaults({});
    ASSERT_FALSE(Run(inbox_));
    // The 3 rows from before plus messages 20 and 21. The message without a header is still left
    // out.
    EXPECT_EQ(Rows(inbox_).size(), 5u);
  }
  {
    SCOPED_TRACE("checks before any IMAP traffic");
    EXPECT_EQ(models::SyncEmails(account_, settings_, {}, 0, 0, false, true, false).message(), "Empty folders");
    auto off = account_;
    off.EmailAccountEnabled = 0;
    // This goes to the database alone. Run still passes account_, whose own field says enabled, so
    // the error below shows that the check reads the stored account.
    ASSERT_FALSE(models::UpdateEmailAccountColumnsById(off, {"EmailAccountEnabled"}));
    // Earlier blocks have borrowed stores, so the count is compared with its value just before the
    // call and not with 0.
    const auto borrows = server_->Borrows();
    EXPECT_EQ(Run(inbox_).message(), "Email account is not enabled.");
    EXPECT_EQ(server_->Borrows(), borrows);
  }
}

TEST_F(MessageSyncTest, CopiesAcrossFoldersAndProviders) {
  {
    SCOPED_TRACE("Office 365: a sent copy under a new Message-ID is re-keyed, not doubled");
    models::KtlEmailData data;
    data.EmailAccountId = account_.Id;
    data.MessageId = "old@x";
    data.Identifier = "d-old";
    ASSERT_FALSE(models::AddKtlEmailData(data).err);
    models::KtlEmail own;
    own.Identifier = "own-old";
    own.MessageId = "old@x";
    own.FolderId = inbox_.Id;
    own.EmailAccountId = account_.Id;
    own.KtlUserId = kOwner;
    ASSERT_FALSE(models::AddKtlEmail(own).err);
    auto office = settings_;
    // The handling of sent copies depends on the incoming host, so a copy of the settings names
    // the Office 365 one and the fixture's own stay as they are.
    office.IncomingServerHost = models::GetMessageSyncSettings().Office365ImapHost;
    // The server stored the sent message under new@x and names the program's id, old@x, in this
    // extra header. That line is the one link between the two.
    server_->Append("INBOX", {}, Header("new@x", "sent", "X-Microsoft-Original-Message-ID: <old@x>\r\n"));
    ASSERT_FALSE(models::SyncEmails(account_, office, {inbox_}, 0, 0, false, true, false));
    auto rows = Rows(inbox_);
    ASSERT_EQ(rows.size(), 1u);
    // One row with the old row id and the new Message-ID: the own copy was re-keyed. The content
    // row has to be found under the new id as well.
    EXPECT_EQ(rows[0].Id, own.Id);
    EXPECT_EQ(rows[0].MessageId, "new@x");
    EXPECT_FALSE(models::GetKtlEmailDataByMessageId(account_.Id, "new@x").err);
  }
  {
    SCOPED_TRACE("a drafts folder marks every copy; All Mail takes the mark from it");
    auto drafts = Folder("Drafts", "drafts");
    auto all = Folder("[Gmail]/All Mail", "all");
    for (const char* name : {"Drafts", "[Gmail]/All Mail"}) {
      fake_imap::Mailbox b;
      b.Name = name;
      server_->AddMailbox(b);
    }
    server_->Append("[Gmail]/All Mail", {}, Header("draft1@x", "draft"));
    server_->Append("[Gmail]/All Mail", {}, Header("plain1@x", "plain"));
    // All Mail is synchronised while no draft is known, so draft1 gets its row unmarked. The run
    // over Drafts then has to go back and mark that copy too, while plain1 stays at 0.
    ASSERT_FALSE(Run(all));
    server_->Append("Drafts", {}, Header("draft1@x", "draft"));
    ASSERT_FALSE(Run(drafts));
    for (const auto& r : Rows(all)) EXPECT_EQ(r.IsDraft, r.MessageId == "draft1@x" ? 1 : 0) << r.MessageId;
    ASSERT_EQ(Rows(drafts).size(), 1u);
    EXPECT_EQ(Rows(drafts)[0].IsDraft, 1);
    // A later message of All Mail whose Message-ID is in Drafts is a draft at once.
    server_->Append("Drafts", {}, Header("draft2@x", "draft 2"));
    ASSERT_FALSE(Run(drafts));
    server_->Append("[Gmail]/All Mail", {}, Header("draft2@x", "draft 2"));
    // The other way round from draft1: the Drafts row exists first, so this run has to look it up
    // while it stores the new row.
    ASSERT_FALSE(Run(all));
    for (const auto& r : Rows(all)) {
      if (r.MessageId == "draft2@x") {
        EXPECT_EQ(r.IsDraft, 1);
      }
    }
  }
  {
    SCOPED_TRACE("a copy complete in another folder: its own row, no announcement, no pending download");
    models::KtlEmailData data;
    data.EmailAccountId = account_.Id;
    data.MessageId = "done@x";
    data.Identifier = "d-done";
    // The content is already complete under this Message-ID, though no folder row has it yet.
    data.IsDownloaded = 1;
    ASSERT_FALSE(models::AddKtlEmailData(data).err);
    server_->Append("Archive", {}, Header("done@x", "complete"));
    (void)events_->Drain();
    // Empties what the blocks above left behind, so that the checks below see this run alone.
    Drain();
    // The last flag is true here, unlike in Run. With it new mail is announced, as the next test
    // shows, so the silence expected below is due to the complete copy.
    ASSERT_FALSE(models::SyncEmails(account_, settings_, {archive_}, 0, 0, false, true, true));
    ASSERT_EQ(Rows(archive_).size(), 1u);
    EXPECT_FALSE(models::PublishPendingEmailHeaderDownloadProcess().TryReceive());
    for (const auto& e : events_->Drain()) EXPECT_NE(e.value("type", ""), "EMAIL");
  }
}

TEST_F(MessageSyncTest, AnnouncesNewMailAndAsksForReconciliationOnce) {
  Fill("INBOX", 1, 3);
  Fill("Archive", 1, 2);
  (void)events_->Drain();
  Drain();
  ASSERT_FALSE(models::SyncEmails(account_, settings_, {inbox_, archive_}, 0, 0, false, true, true));
  int emails = 0;
  for (const auto& e : events_->Drain()) emails += e.value("type", "") == "EMAIL";
  // Three messages in INBOX and two in Archive. Archive repeats the Message-IDs m1@x and m2@x, and
  // its copies are announced on their own.
  EXPECT_EQ(emails, 5);
  // Received before Drain is called, since Drain would discard it. The first entry lists three
  // e-mails, as many as INBOX has.
  auto pending = models::PublishPendingEmailHeaderDownloadProcess().TryReceive();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->KtlEmailIds.size(), 3u);
  auto requests = Drain();
  // One request names the two folders together, where a request per folder would give two.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Folders.size(), 2u);
  EXPECT_EQ(requests[0].UserId, kOwner);
  // A page announces nothing.
  Fill("INBOX", 4, 60);
  ASSERT_FALSE(Run(inbox_, 1, 5));
  for (const auto& e : events_->Drain()) EXPECT_NE(e.value("type", ""), "EMAIL");
}

// Both runs want the same 40 messages. Whichever comes second to a message has to find the row and
// not store it again; otherwise there would be up to 80 rows or a repeated UID.
TEST_F(MessageSyncTest, TwoRunsOfOneFolderAtOnceStoreEachMessageOnce) {
  Fill("INBOX", 1, 40);
  std::thread a([&] { EXPECT_FALSE(Run(inbox_)); });
  std::thread b([&] { EXPECT_FALSE(Run(inbox_)); });
  a.join();
  b.join();
  EXPECT_EQ(Rows(inbox_).size(), 40u);
  ExpectWhole(inbox_);
}

// What the header pass did with its store: whether two calls ever ran at
// once, and how many rows were committed as each header FETCH began.
struct StoreWatch {
  // Counts the rows committed so far. It must be set before the first header FETCH, since calling
  // an empty std::function throws.
  std::function<size_t()> stored;
  std::atomic<int> users{0};
  std::atomic<bool> overlapped{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> storedAtFetch;  // one per header FETCH, in order

  // Marks one store call from entry to exit. fetch_add returns the count before it, so anything
  // above 0 means another call is still inside. The overlapped flag is not cleared again, so one
  // short overlap is enough to be seen at the end.
  struct Use {
    explicit Use(StoreWatch& w) : w_(w) {
      if (w_.users.fetch_add(1) > 0) w_.overlapped = true;
    }
    ~Use() { w_.users.fetch_sub(1); }
    StoreWatch& w_;
  };
  // Waits (a minute at most) until `n` header FETCHes began.
  bool WaitForFetches(size_t n) {
    // The predicate is tested before waiting, so FETCHes that began earlier count too. On a
    // timeout the result is false, so a pass that does not fetch ahead fails the test instead of
    // hanging it.
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::minutes(1), [&] { return storedAtFetch.size() >= n; });
  }
};

// Passes its calls on to the in-memory store, with a guard around each so that overlapping use is
// noticed. A header FETCH also notes how many rows were committed when it began and wakes the
// waiting test.
class WatchedStore : public fake_imap::Store {
 public:
  WatchedStore(std::shared_ptr<fake_imap::Server> server, StoreWatch& watch)
      : fake_imap::Store(std::move(server)), watch_(watch) {}
  ktl::Result<imap::MailboxStatus> Examine(const std::string& name) override {
    StoreWatch::Use use(watch_);
    return fake_imap::Store::Examine(name);
  }
  ktl::Result<std::vector<uint32_t>> UidSearch(const imap::SearchKey& key) override {
    StoreWatch::Use use(watch_);
    return fake_imap::Store::UidSearch(key);
  }
  ktl::Error FetchHeaders(const std::vector<uint32_t>& uids, size_t chunk, size_t headerCap,
                          const std::function<void(imap::FetchedHeader&&)>& each) override {
    StoreWatch::Use use(watch_);
    // Counted before the base call, so the number belongs to the start of this FETCH, and outside
    // the mutex, so a waiting thread is not held up by the database query.
    const size_t stored = watch_.stored();
    {
      std::lock_guard<std::mutex> lock(watch_.mu);
      watch_.storedAtFetch.push_back(stored);
    }
    watch_.cv.notify_all();
    return fake_imap::Store::FetchHeaders(uids, chunk, headerCap, each);
  }

 private:
  // Held by reference, so the watch must outlive the stores that use it.
  StoreWatch& watch_;
};

// Owns a store of its own per lease, while all leases of a test report to one StoreWatch. Two
// leases used at the same time would therefore count as an overlap as well.
class WatchedLease : public models::ImapStoreLease {
 public:
  WatchedLease(std::shared_ptr<fake_imap::Server> server, StoreWatch& watch) : store_(std::move(server), watch) {}
  imap::Store& Store() override { return store_; }

 private:
  WatchedStore store_;
};

// The next chunks are fetched while others are stored: the storing of the
// first chunk waits here for the second chunk's FETCH, which a pass that
// fetched only between chunks would never send. No FETCH begins while the
// chunks fetched and not yet committed exceed those waiting (bounded) and one
// transaction's worth taken from them, and the store is never used by two
// threads at once.
TEST_F(MessageSyncTest, TheNextChunksAreFetchedWhileOthersAreStoredBoundedAhead) {
  constexpr size_t kChunk = 4;
  // The bound counted in chunks: kHeaderChunksAhead that may wait, and as many again that were
  // taken into a transaction not yet committed.
  constexpr size_t kAhead = 2 * models::kHeaderChunksAhead;
  auto sync = models::GetMessageSyncSettings();
  sync.ChunkSize = kChunk;
  models::SetMessageSyncSettings(sync);
  Fill("INBOX", 1, 48);
  StoreWatch watch;
  watch.stored = [&] { return Rows(inbox_).size(); };
  // Replaces the opener from SetUp but serves the same server_, so the messages filled in above
  // are the ones seen through the watched store.
  models::SetImapStoreOpener([&](int64_t) -> ktl::Result<std::unique_ptr<models::ImapStoreLease>> {
    return std::unique_ptr<models::ImapStoreLease>(std::make_unique<WatchedLease>(server_, watch));
  });
  std::atomic<bool> first{true}, overlappedFetch{false};
  InstallStorePorts([&](models::StorePorts& ports) {
    IdentifierRows(ports);
    // The run calls this port while it stores a message, so waiting in it holds up the storing
    // side and leaves the fetching side free to go on.
    ports.ExtractEmailTimeSent = [&watch, &first, &overlappedFetch](
                                     const std::string& date,
                                     const std::string& received) -> ktl::Result<models::TimeSent> {
      // exchange returns true to the first caller alone, so one message waits for the second FETCH
      // and the rest pass straight through to the real function.
      if (first.exchange(false)) overlappedFetch = watch.WaitForFetches(2);
      return models::ExtractEmailTimeSent(date, received);
    };
  });
  ASSERT_FALSE(Run(inbox_));
  EXPECT_TRUE(overlappedFetch) << "the second chunk was not fetched while the first was stored";
  EXPECT_FALSE(watch.overlapped) << "two threads used the store at once";
  EXPECT_EQ(Rows(inbox_).size(), 48u);
  ExpectWhole(inbox_);
  std::lock_guard<std::mutex> lock(watch.mu);
  // 48 messages in chunks of 4 make 12 FETCHes.
  ASSERT_EQ(watch.storedAtFetch.size(), 48 / kChunk);
  // FETCH i, counted from 0, may begin once at least i - kAhead chunks are committed. With a
  // kAhead of 4, FETCH 6 would need (6 - 4) * 4 = 8 rows. Earlier FETCHes need none, and starting
  // the loop below kAhead would make the unsigned difference wrap round.
  for (size_t i = kAhead + 1; i < watch.storedAtFetch.size(); ++i)
    EXPECT_GE(watch.storedAtFetch[i], (i - kAhead) * kChunk) << "FETCH " << i << " ran too far ahead";
}

// A message's recipient rows: one per address and role whatever the header
// repeats, nothing added again to the rows its Message-ID has already (as
// another account stored them), one user row per address.
TEST_F(MessageSyncTest, RecipientRowsAreStoredOncePerAddressAndRole) {
  auto ann = models::FirstOrCreateEmailUser("ann@example.com", "");
  ASSERT_FALSE(ann.err) << ann.err.message();
  // The To row for ann exists before the run, as if another account had stored the message. The
  // run has to add the other roles and leave this one single.
  ASSERT_FALSE(models::AddRecipientEmailIfMissing("roles@x", ann.value.Id, "To"));
  server_->Append("INBOX", {},
                  Header("roles@x", "Roles",
                         "Cc: ann@example.com, \"Doe, John\" <john@example.org>\r\n"
                         "Bcc: bcc@example.org, Twice <bcc@example.org>\r\n"
                         "Reply-To: john@example.org\r\n"));
  ASSERT_FALSE(Run(inbox_));
  // A multiset keeps repeated pairs, so a row stored twice makes the comparison fail; a set would
  // hide it.
  std::multiset<std::pair<std::string, std::string>> got;
  for (const auto& r : models::GetEmailRecipientsByMessageId("roles@x")) got.emplace(r.RecipientType, r.EmailAddress);
  const std::multiset<std::pair<std::string, std::string>> want = {
      {"From", "john@example.org"}, {"To", "ann@example.com"}, {"To", "rita@example.org"},
      {"Cc", "ann@example.com"},    {"Cc", "john@example.org"}, {"Bcc", "bcc@example.org"},
      {"Reply-To", "john@example.org"}};
  // Seven rows: one From, two To, two Cc, one Bcc and one Reply-To. ann stands in To and Cc and
  // has a row for each, while the address repeated within Bcc gets one.
  EXPECT_EQ(got, want);
  for (const char* address : {"ann@example.com", "john@example.org", "bcc@example.org"}) {
    auto rows = orm::Query("SELECT COUNT(*) FROM email_user WHERE email_user_email_address = ?",
                           {orm::Value(std::string(address))});
    ASSERT_FALSE(rows.err);
    // john is sender, Cc and Reply-To, yet the three roles have to share one user row.
    EXPECT_EQ(std::get<int64_t>(rows.value[0][0]), 1) << address;
  }
}

// Threads synced newest first: replies are stored before the messages they
// answer, and the root (which names nothing) last. Whatever the order and
// however the replies name their parents, each thread ends as one
// conversation counting its messages, linked to the folder once.
TEST_F(MessageSyncTest, ThreadsStoredInAnyOrderEndAsOneConversationEach) {
  // How a reply names its ancestors. In-Reply-To with the direct parent is sent in each case;
  // References follow in full, not at all, or cut to the last two ancestors.
  enum class Naming { FullReferences, InReplyToOnly, LastTwoReferences };
  struct Case {
    const char* name;
    std::vector<int> parents;  // parent index of each message; -1 for the root
    Naming naming;
    bool oldestFirst;  // server order; the run stores newest UID first
    size_t chunk;
  };
  // Twelve messages, each answering the one before it.
  const std::vector<int> chain = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Branches: 1 and 2 answer the root, 3 answers 1, 4 answers 2, 5 and 7 answer 3, 6 answers 4,
  // and 8 answers 5. A parent's index is lower than its reply's, so the walk up to the root below
  // comes to an end.
  const std::vector<int> tree = {-1, 0, 0, 1, 2, 3, 4, 3, 5};
  const std::vector<Case> cases = {
      {"chain, References, newest stored first", chain, Naming::FullReferences, true, 100},
      {"chain, In-Reply-To only", chain, Naming::InReplyToOnly, true, 100},
      {"chain, In-Reply-To only, chunks of 3", chain, Naming::InReplyToOnly, true, 3},
      {"chain, last two References, chunks of 3", chain, Naming::LastTwoReferences, true, 3},
      {"chain, root stored first", chain, Naming::InReplyToOnly, false, 3},
      {"tree, In-Reply-To only", tree, Naming::InReplyToOnly, true, 2},
      {"tree, References", tree, Naming::FullReferences, true, 100},
      {"tree, last two References, root stored first", tree, Naming::LastTwoReferences, false, 4},
  };
  // The number goes into the mailbox name and the Message-IDs, because the cases share one account
  // and equal ids would join threads of different cases.
  int caseNo = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++caseNo;
    const std::string mailbox = "Threads" + std::to_string(caseNo);
    fake_imap::Mailbox box;
    box.Name = mailbox;
    server_->AddMailbox(box);
    auto folder = Folder(mailbox, "");
    models::MessageSyncSettings config;
    // A small chunk spreads a thread over several of them: the two chains have 24 messages, which
    // are 8 chunks of 3. Replies then have to be joined with messages stored in earlier chunks.
    config.ChunkSize = c.chunk;
    models::SetMessageSyncSettings(config);
    // Two threads, interleaved on the server: they must not run together.
    const size_t n = c.parents.size();
    // Gives ids such as c2t0m5@x: case 2, thread 0, message 5.
    auto id = [&](int thread, size_t i) {
      return "c" + std::to_string(caseNo) + "t" + std::to_string(thread) + "m" + std::to_string(i) + "@x";
    };
    std::vector<std::pair<int, size_t>> order;
    for (size_t i = 0; i < n; ++i)
      for (int t = 0; t < 2; ++t) order.push_back({t, i});
    // Reversed, the roots are appended last and get the highest UIDs, so a run that stores newest
    // first meets them before their replies.
    if (!c.oldestFirst) std::reverse(order.begin(), order.end());
    for (const auto& [t, i] : order) {
      // Follows the parents up to the root, putting each in front. For message 8 of the tree this
      // gives 0, 1, 3, 5.
      std::vector<size_t> ancestors;  // root first
      for (int p = c.parents[i]; p >= 0; p = c.parents[static_cast<size_t>(p)])
        ancestors.insert(ancestors.begin(), static_cast<size_t>(p));
      std::string extra;
      if (!ancestors.empty()) {
        extra += "In-Reply-To: <" + id(t, ancestors.back()) + ">\r\n";
        if (c.naming != Naming::InReplyToOnly) {
          // Message 8 of the tree has four ancestors, so `from` is 2 and References names 3 and 5
          // alone. With one or two ancestors the whole list goes in.
          size_t from = c.naming == Naming::LastTwoReferences && ancestors.size() > 2 ? ancestors.size() - 2 : 0;
          extra += "References:";
          // Each id goes onto a continuation line of its own, so the run has to unfold References
          // before it can read them.
          for (size_t k = from; k < ancestors.size(); ++k) extra += "\r\n <" + id(t, ancestors[k]) + ">";
          extra += "\r\n";
        }
      }
      // Subjects of their own: only identifiers join these messages.
      server_->Append(mailbox, {}, Header(id(t, i), "Topic " + std::to_string(caseNo) + "." + std::to_string(t) + "." + std::to_string(i), extra));
    }
    ASSERT_FALSE(Run(folder));

    auto rows = Rows(folder);
    ASSERT_EQ(rows.size(), 2 * n);
    std::map<int64_t, std::set<int>> threadsOf;  // conversation -> threads among its messages
    std::map<int64_t, size_t> messages;
    for (const auto& r : rows) {
      // An id of the first thread contains "t0m" and one of the second "t1m", so the Message-ID
      // alone tells which thread a row came from.
      threadsOf[r.ConversationID].insert(r.MessageId.find("t0m") != std::string::npos ? 0 : 1);
      ++messages[r.ConversationID];
    }
    // Two conversations here, with one thread in each below, mean that neither thread was split
    // and the two were not mixed.
    ASSERT_EQ(threadsOf.size(), 2u);
    for (const auto& [conversation, threads] : threadsOf) {
      EXPECT_EQ(threads.size(), 1u) << "two threads in conversation " << conversation;
      auto stored = models::GetKtlEmailConversationById(conversation);
      ASSERT_FALSE(stored.err);
      // The stored counter is compared with the rows themselves. When conversations are joined,
      // the counter has to take in the messages that moved.
      EXPECT_EQ(stored.value.NumMessages, static_cast<int>(messages[conversation]));
      auto links = orm::Query("SELECT folder_id FROM ktl_email_conversation_folders WHERE conversation_id = ?",
                              {orm::Value(conversation)});
      ASSERT_TRUE(links.ok());
      // Conversations that are joined may each have had a link to this folder; one link must
      // remain.
      ASSERT_EQ(links.value.size(), 1u);
      EXPECT_EQ(orm::detail::ToInt(links.value[0][0]), folder.Id);
    }
    // No conversation left without messages.
    auto empty = orm::Query(
        "SELECT COUNT(*) FROM ktl_email_conversations c WHERE email_account_id = ? AND NOT EXISTS "
        "(SELECT 1 FROM email WHERE email.conversation_id = c.id)",
        {orm::Value(account_.Id)});
    ASSERT_TRUE(empty.ok());
    // Catches a join that moved the messages and left the emptied conversation behind. The query
    // covers the whole account, so it checks the earlier cases again too.
    EXPECT_EQ(orm::detail::ToInt(empty.value[0][0]), 0);
    auto dangling = orm::Query(
        "SELECT COUNT(*) FROM ktl_email_conversation_folders l WHERE email_account_id = ? AND NOT EXISTS "
        "(SELECT 1 FROM ktl_email_conversations c WHERE c.id = l.conversation_id)",
        {orm::Value(account_.Id)});
    ASSERT_TRUE(dangling.ok());
    // The counterpart for links: one that points to a removed conversation would be counted here.
    EXPECT_EQ(orm::detail::ToInt(dangling.value[0][0]), 0);
  }
}

}  // namespace

namespace {

// The run on Dovecot through the account's pool: the real UID FETCH.
class DovecotMessageSyncTest : public imap_test::ImapAccountTest {
 protected:
  // Adds a mail directory inside the temporary one to the base setup. The store ports stay as they
  // are, so a test that needs others sets them and puts the saved ones back.
  void SetUp() override {
    ImapAccountTest::SetUp();
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = (dir_.path() / "mail").string(); });
  }
  void TearDown() override {
    base::UpdateSettings([](base::Settings& s) { s.ktl_mail_dir.clear(); });
    ImapAccountTest::TearDown();
  }
  kestrelle_test::TempDir dir_{"dovesync"};
};

TEST_F(DovecotMessageSyncTest, StoresTheFixtureInboxHeaderOnly) {
  const auto& user = imap_test::kFolderUser;
  // Puts the inbox back to its fixture state, since the counts below depend on it.
  imap_test::Dovecot().ResetInbox(user.Name);
  models::KtlUser owner;
  owner.KtlId = kOwner;
  ASSERT_FALSE(models::AddKtlUser(owner).err);
  AccountSpec s;
  s.email = user.Name;
  s.username = user.Name;
  s.storedPassword = Stored(user.Password);
  auto account = AddAccount(s);
  auto settings = Settings(account.Id);
  models::EmailFolder inbox;
  inbox.Name = inbox.FullName = "INBOX";
  inbox.Identifier = models::FolderIdentifier("INBOX");
  inbox.FolderType = "inbox";
  inbox.FolderEmailAccountId = account.Id;
  inbox.KtlUserId = kOwner;
  ASSERT_FALSE(models::AddEmailFolder(inbox).err);
  ASSERT_FALSE(models::SyncEmails(account, settings, {inbox}, 0, 0, false, true, false));
  auto rows = models::GetFolderEmails(kOwner, inbox.Id);
  EXPECT_EQ(rows.size(), 8u);  // ten in the fixture, two deleted
  int unread = 0;
  std::set<std::string> uids;
  for (const auto& r : rows) {
    EXPECT_FALSE(r.MessageId.empty());
    EXPECT_FALSE(r.UniqueIdentifier.empty());
    EXPECT_NE(r.TimeSent, 0);
    uids.insert(r.UniqueIdentifier);
    // The comparison adds 1 for an unread row and 0 for a read one.
    unread += r.IsRead == 0;
  }
  EXPECT_EQ(uids.size(), 8u);
  EXPECT_EQ(unread, 2);  // three unseen, one of them deleted
  EXPECT_EQ(models::GetEmailFolderById(inbox.Id).value.MailCount, 8u);
  // The run itself makes the account's mail directory. Its permissions are masked to the nine rwx
  // bits and must equal 0700, so group and others have no access.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "mail" / models::EmailDirOf(user.Name)));
  EXPECT_EQ(std::filesystem::status(dir_.path() / "mail" / models::EmailDirOf(user.Name)).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// The header corpus synchronised from Dovecot with the program's header
// decoder: each file's stored subject, sender, recipients, time and
// Message-ID, the id folded onto a continuation line and the one made for
// mail without any among them.
TEST_F(DovecotMessageSyncTest, StoresTheHeaderCorpusAsSendersWroteIt) {
  const auto& user = imap_test::kCorpusUser;
  const std::string corpus = std::string(KESTRELLE_SOURCE_DIR) + "/tests/corpora/headers";
  ASSERT_EQ(imap_test::Dovecot().LoadFolder(user.Name, "Headers", corpus), 6u);
  auto saved = models::GetStorePorts();
  models::StorePorts ports = saved;
  // A value the decoder rejects is handed on unchanged, so one malformed header does not cost the
  // message its row.
  ports.DecodeMailHeader = [](const std::string& value) -> ktl::Result<std::string> {
    mime::WordDecoder decoder;
    decoder.CharsetReader = &mime::IconvCharsetReader;
    auto decoded = decoder.DecodeHeader(value);
    return decoded.ok() ? decoded.value : value;
  };
  models::SetStorePorts(ports);
  models::KtlUser owner;
  owner.KtlId = kOwner;
  ASSERT_FALSE(models::AddKtlUser(owner).err);
  AccountSpec s;
  s.email = user.Name;
  s.username = user.Name;
  s.storedPassword = Stored(user.Password);
  auto account = AddAccount(s);
  models::EmailFolder folder;
  folder.Name = folder.FullName = "Headers";
  folder.Identifier = models::FolderIdentifier("Headers");
  folder.FolderEmailAccountId = account.Id;
  folder.KtlUserId = kOwner;
  ASSERT_FALSE(models::AddEmailFolder(folder).err);
  ASSERT_FALSE(models::SyncEmails(account, Settings(account.Id), {folder}, 0, 0, false, true, false));
  // The saved ports are back from here on, so the second run at the end works without the decoder
  // set above.
  models::SetStorePorts(saved);

  // The id made for the file without one: its header section as served, and its size.
  std::string madeId;
  {
    // Opened as binary, so the CRLFs are read as they stand in the file and the size below counts
    // them.
    std::ifstream in(corpus + "/03-no-message-id.eml", std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = file.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // end + 4 takes in the last header line's CRLF and the blank line after it. The size is that
    // of the whole file, body included, because the id depends on the size of the message and not
    // of its header.
    madeId = models::SyntheticMessageId(file.substr(0, end + 4), static_cast<uint32_t>(file.size()),
                                        models::GetMessageSyncSettings().PlaceholderAddress);
  }
  struct Want {
    std::string messageId, subject, fromName, fromAddress, to;
    int64_t timeSent;
  };
  const std::vector<Want> wants = {
      {"hdr-plain@example.org", "Plain header", "Ann Example", "ann@example.org", "bob@example.org", 1796119200},
      {"hdr-folded.4711@example.org", "Caf\u00e9 au lait", "Bob Sender", "bob@example.org", "ann@example.org",
       1796200200},
      {madeId, "No id here", "Doe, John", "john.doe@example.org", "jane@example.org,carl@example.org", 1796303700},
      {"hdr-bad-date@example.org", "Gr\u00fc\u00dfe", "Fran\u00e7ois \u20ac", "francois@example.org", "ann@example.org",
       models::kUnreadableDate},
      {"hdr-bare@example.org", "Re: Plain header", "Carl", "carl@example.org", "ann@example.org", 1796385600},
      {"hdr-raw-8bit@example.org", "Caf\u00e9 cr\u00e8me", "Zo\u00eb", "zoe@example.org", "ann@example.org",
       1796515199},
  };
  auto rows = models::GetFolderEmails(kOwner, folder.Id);
  // Checked before the map is built, since a map keyed by Message-ID would silently merge two rows
  // with the same id.
  ASSERT_EQ(rows.size(), wants.size());
  std::map<std::string, models::KtlEmail> byId;
  for (const auto& r : rows) byId[r.MessageId] = r;
  for (const auto& w : wants) {
    SCOPED_TRACE(w.messageId);
    ASSERT_EQ(byId.count(w.messageId), 1u);
    const auto& r = byId[w.messageId];
    EXPECT_EQ(r.Subject, w.subject);
    EXPECT_EQ(r.FromPersonalString, w.fromName);
    EXPECT_EQ(r.FromEmailAddress, w.fromAddress);
    EXPECT_EQ(r.TimeSent, w.timeSent);
    // Subject and time are kept in the folder row and in the content row, so both are compared;
    // the recipients are read from the content row.
    auto data = models::GetKtlEmailDataByMessageId(account.Id, w.messageId);
    ASSERT_FALSE(data.err) << data.err.message();
    EXPECT_EQ(data.value.Subject, w.subject);
    EXPECT_EQ(data.value.ToEmailAddress, w.to);
    EXPECT_EQ(data.value.TimeSent, w.timeSent);
  }
  auto reply = models::GetKtlEmailDataByMessageId(account.Id, "hdr-bare@example.org");
  ASSERT_FALSE(reply.err);
  EXPECT_EQ(reply.value.InReplyToMessageId, "hdr-plain@example.org");
  EXPECT_NE(reply.value.References.find("hdr-plain@example.org"), std::string::npos);
  EXPECT_NE(reply.value.References.find("hdr-folded.4711@example.org"), std::string::npos);
  // The stored value has to be one line, without the line breaks of a folded header.
  EXPECT_EQ(reply.value.References.find_first_of("\r\n"), std::string::npos);

  // A second run finds every row and adds none; the made id is the same.
  ASSERT_FALSE(models::SyncEmails(account, Settings(account.Id), {folder}, 0, 0, false, true, false));
  auto again = models::GetFolderEmails(kOwner, folder.Id);
  ASSERT_EQ(again.size(), wants.size());
  // The id is made anew from the header and size in each run. If it came out differently, this
  // message would be stored a second time.
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [&](const auto& r) { return r.MessageId == madeId; }), 1);
}

TEST_F(DovecotMessageSyncTest, RacingThreadsMakeOneEmailUserPerAddress) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes to an element of its own; no lock is needed and
  // the vector does not move under them.
  std::vector<int64_t> ids(8);
  for (size_t i = 0; i < ids.size(); ++i)
    threads.emplace_back([&, i] {
      auto u = models::FirstOrCreateEmailUser("race@example.org", "Racer " + std::to_string(i));
      EXPECT_FALSE(u.err) << u.err.message();
      ids[i] = u.value.Id;
    });
  for (auto& t : threads) t.join();
  // Eight calls with one address and eight different names must return the same id.
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), 1u);
  auto rows = orm::Query("SELECT COUNT(*) FROM email_user WHERE email_user_email_address = ?",
                         {orm::Value(std::string("race@example.org"))});
  ASSERT_FALSE(rows.err);
  // Equal ids alone would not show a surplus row left behind by a thread that lost the race, so
  // the rows are counted too.
  EXPECT_EQ(std::get<int64_t>(rows.value[0][0]), 1);
}

}  // namespace

namespace {

// From the e-mail worker's driver to rows and EMAIL events: the folder pass
// on Dovecot, the inbox's background fetch on the account's executor, the
// header pass, the events on a real websocket.
TEST_F(DovecotMessageSyncTest, AFolderRequestBringsTheInboxIntoRowsAndEvents) {
  const auto& user = imap_test::kSyncUser;
  auto saved = models::GetStorePorts();
  models::StorePorts ports = saved;
  // A small object with the identifier stands in for the full form, as the test counts the events
  // and does not look at their content.
  ports.FormatKtlEmail = [](const models::KtlEmail& e, const models::EmailFolder&) -> ktl::Result<nlohmann::json> {
    return nlohmann::json{{"identifier", e.Identifier}};
  };
  models::SetStorePorts(ports);
  models::KtlUser owner;
  owner.KtlId = kOwner;
  ASSERT_FALSE(models::AddKtlUser(owner).err);
  AccountSpec s;
  s.email = user.Name;
  s.username = user.Name;
  s.storedPassword = Stored(user.Password);
  auto account = AddAccount(s);
  (void)events_->Drain();
  ASSERT_FALSE(models::FetchAllEmailFolders(kOwner, true, true, false));
  // The folder pass starts the inbox fetch in the background and may return before it ends.
  // Without this wait, rows and events would be counted while they still arrive.
  models::WaitForFolderFetches();
  auto inbox = models::GetEmailFolderByIdentifier(models::FolderIdentifier("INBOX"), account.Id, kOwner);
  ASSERT_FALSE(inbox.err) << inbox.err.message();
  EXPECT_EQ(models::GetFolderEmails(kOwner, inbox.value.Id).size(), 8u);
  int folderEvents = 0, emailEvents = 0;
  for (const auto& e : events_->Drain()) {
    folderEvents += e.value("type", "") == "FOLDER";
    emailEvents += e.value("type", "") == "EMAIL";
  }
  EXPECT_EQ(folderEvents, 1);
  // One EMAIL event per stored row, 8 in all, beside a single FOLDER event for the pass.
  EXPECT_EQ(emailEvents, 8);
  // Nothing consumes these requests here, so they are taken out before another test could find
  // them.
  while (models::PublishEmailSyncRequest().TryReceive()) {
  }
  models::SetStorePorts(saved);
}

}  // namespace
