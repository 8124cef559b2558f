// Folder operations on the fake store ("/" and "." servers) and on Dovecot:
// what the server is sent and the folder rows afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "imap/imap_account_fixture.h"
#include "lib/helpers.h"
#include "models/mail/folder_ops.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "orm/db.h"
#include "support/fake_imap/fake_imap.h"
#include "support/kit/temp_dir.h"

namespace {

// Runs folder creation, renaming, removal and trash emptying against an in-memory server, then
// compares the commands it was sent, its mailboxes and the folder rows. Add puts a folder on both
// sides, so a test starts with the two in step; RowNames and ServerNames then read the two sides
// back in the same sorted form. The fake store is installed globally through SetImapStoreOpener,
// so TearDown has to take it out again. The Dovecot test removes it itself, at its start.
class FolderOpsTest : public imap_test::ImapAccountTest {
 protected:
  // The base SetUp runs first, because AddAccount and the settings belong to the environment it
  // prepares. The opener is in place before the account is added, so work for that account finds
  // the fake server.
  void SetUp() override {
    ImapAccountTest::SetUp();
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = (dir_.path() / "mail").string(); });
    server_ = std::make_shared<fake_imap::Server>();
    models::SetImapStoreOpener(fake_imap::Opener(server_));
    imap_test::AccountSpec s;
    s.email = "folderops@example.com";
    account_ = AddAccount(s);
  }
  // Undoes SetUp in reverse: the global opener and the mail directory setting are reset before the
  // base class tears down, so a later test does not inherit them.
  void TearDown() override {
    models::SetImapStoreOpener(nullptr);
    base::UpdateSettings([](base::Settings& s) { s.ktl_mail_dir.clear(); });
    ImapAccountTest::TearDown();
  }

  // A folder on the server and its row; `delimiter` is the server's.
  models::EmailFolder Add(const std::string& fullName, const std::string& type, const std::string& delimiter,
                          int64_t parentId = 0) {
    server_->AddMailbox({fullName, delimiter});
    models::EmailFolder f;
    // The row's Name is the part after the last delimiter: "INBOX.Work" with "." gives "Work".
    // With an empty delimiter find_last_of finds nothing, so "Odd" is kept whole.
    f.Name = fullName.substr(fullName.find_last_of(delimiter) == std::string::npos ? 0
                                                                                 : fullName.find_last_of(delimiter) + 1);
    f.FullName = fullName;
    f.Identifier = models::FolderIdentifier(fullName);
    f.FolderType = type;
    f.Delimeter = delimiter;
    f.ParentId = parentId;
    f.FolderEmailAccountId = account_.Id;
    f.KtlUserId = kOwner;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. Callers use the returned Id as the parent of further folders.
    EXPECT_FALSE(models::AddEmailFolder(f).err);
    return f;
  }
  // A fresh account over a fresh server, for table cases.
  void Fresh() {
    // A failed ASSERT leaves only Fresh, not the test that called it, which is why callers wrap it
    // in ASSERT_NO_FATAL_FAILURE.
    for (const char* t : {"email", "folder", "folder_sync_state", "email_settings", "email_account"})
      ASSERT_FALSE(orm::Exec(std::string("DELETE FROM ") + t)) << t;
    // The new server needs a new opener too; otherwise the operations and the test's checks could
    // look at different servers.
    server_ = std::make_shared<fake_imap::Server>();
    models::SetImapStoreOpener(fake_imap::Opener(server_));
    imap_test::AccountSpec s;
    s.email = "folderops@example.com";
    account_ = AddAccount(s);
  }
  // Sorted, so that a comparison does not depend on the order in which the query returns the rows.
  std::vector<std::string> RowNames() {
    std::vector<std::string> out;
    for (auto& f : models::GetAllEmailFolders(kOwner, account_.Id, "")) out.push_back(f.FullName);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> ServerNames() {
    std::vector<std::string> out;
    for (auto& b : server_->Mailboxes()) out.push_back(b.Name);
    std::sort(out.begin(), out.end());
    return out;
  }

  // A member of the fixture, so the directory exists before SetUp and until after TearDown has
  // cleared the setting that points into it.
  kestrelle_test::TempDir dir_{"folder-ops"};
  std::shared_ptr<fake_imap::Server> server_;
  models::EmailAccount account_;
};

// CreateFolder joins with the parent's delimiter if there is one, and the inbox row decides what
// the server's separator is. With no inbox row "/" is the fallback, as the last case shows.
TEST_F(FolderOpsTest, CreateJoinsWithTheServersSeparator) {
  struct Case {
    std::string inboxDelimiter;  // "": no inbox row
    std::string parent;          // "": top level
    std::string parentDelimiter;
    std::string name;
    std::string created;
    std::string storedDelimiter;
  };
  for (const auto& c : std::vector<Case>{
           {".", "", "", "Projects", "Projects", "."},
           {".", "", "", "a/b", "a.b", "."},
           {".", "INBOX.Work", ".", "Sub", "INBOX.Work.Sub", "."},
           {".", "Odd", "", "Sub", "Odd.Sub", "."},  // joined with "/", then the inbox's rule
           {"/", "Work", "/", "2019", "Work/2019", "/"},
           {"", "", "", "Plain", "Plain", "/"},
       }) {
    SCOPED_TRACE(c.created);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    if (!c.inboxDelimiter.empty()) Add("INBOX", "inbox", c.inboxDelimiter);
    // Stays empty for a top-level folder, for which the stored ParentId must be 0.
    std::optional<models::EmailFolder> parent;
    if (!c.parent.empty()) parent = Add(c.parent, "unknown", c.parentDelimiter);
    auto row = models::CreateFolder(account_, c.name, parent);
    ASSERT_FALSE(row.err) << row.err.message();
    // The last command must be the CREATE, with the full name already converted to the server's
    // separator.
    EXPECT_EQ(server_->Commands().back(), "CREATE " + c.created);
    auto stored = models::GetEmailFolderById(row.value.Id);
    ASSERT_FALSE(stored.err);
    EXPECT_EQ(stored.value.FullName, c.created);
    // Name keeps the text that was passed in, while FullName holds the converted path: "a/b" on a
    // "." server is stored as Name "a/b" and FullName "a.b".
    EXPECT_EQ(stored.value.Name, c.name);
    EXPECT_EQ(stored.value.Identifier, models::FolderIdentifier(c.created));
    EXPECT_EQ(stored.value.Delimeter, c.storedDelimiter);
    EXPECT_EQ(stored.value.ParentId, parent ? parent->Id : 0);
    EXPECT_EQ(stored.value.FolderType, "unknown");
  }
}

// A line break ends an IMAP command, so the rest of such a name would be read as a command of its
// own. The name is therefore refused as BadInput, both for a new folder and for a rename.
TEST_F(FolderOpsTest, NamesWithLineBreaksNeverReachTheServer) {
  auto work = Add("Work", "unknown", "/");
  // The length 3 is needed for the name with a zero byte: built from the bare literal, the string
  // would stop at "a" and be a valid name.
  for (const std::string& bad : std::vector<std::string>{"a\r\nb", "a\nb", std::string("a\0b", 3), ""}) {
    server_->ClearCommands();
    EXPECT_TRUE(models::CreateFolder(account_, bad, std::nullopt).err.Is(ktl::ErrorKind::BadInput));
    EXPECT_TRUE(models::RenameFolder(account_, work, bad, std::nullopt).Is(ktl::ErrorKind::BadInput));
    EXPECT_TRUE(server_->Commands().empty());
    // Not even a connection is borrowed, so the name has to be checked before the store is opened.
    EXPECT_EQ(server_->Borrows(), 0u);
  }
  EXPECT_EQ(RowNames(), std::vector<std::string>{"Work"});
}

// One RENAME on the server moves the whole subtree, so the descendants' rows must have their paths
// and identifiers rewritten to match.
TEST_F(FolderOpsTest, RenameCarriesDescendantsOnBothSides) {
  struct Case {
    std::string delimiter, top, parent, newName;
    std::vector<std::string> rows;
  };
  // In the second case the parent is INBOX, so the new path is "INBOX" + "." + "Job", and
  // "INBOX.Work.2019.Q1" becomes "INBOX.Job.2019.Q1".
  for (const auto& c : std::vector<Case>{
           {"/", "Work", "", "Job", {"INBOX", "Job", "Job/2019", "Job/2019/Q1"}},
           {".", "INBOX.Work", "INBOX", "Job", {"INBOX", "INBOX.Job", "INBOX.Job.2019", "INBOX.Job.2019.Q1"}},
       }) {
    SCOPED_TRACE(c.top);
    ASSERT_NO_FATAL_FAILURE(Fresh());
    auto inbox = Add("INBOX", "inbox", c.delimiter);
    auto top = Add(c.top, "unknown", c.delimiter, c.parent.empty() ? 0 : inbox.Id);
    auto mid = Add(c.top + c.delimiter + "2019", "unknown", c.delimiter, top.Id);
    Add(c.top + c.delimiter + "2019" + c.delimiter + "Q1", "unknown", c.delimiter, mid.Id);
    std::optional<models::EmailFolder> parent;
    if (!c.parent.empty()) parent = inbox;
    ASSERT_FALSE(models::RenameFolder(account_, top, c.newName, parent));
    EXPECT_EQ(RowNames(), c.rows);
    EXPECT_EQ(ServerNames(), c.rows);
    auto renamed = models::GetEmailFolderById(top.Id).value;
    EXPECT_EQ(renamed.Name, c.newName);
    EXPECT_EQ(renamed.ParentId, parent ? inbox.Id : 0);
    // In sorted order rows[0] is INBOX, rows[1] the renamed folder and rows[2] its child, so this
    // checks that the child's identifier follows its new path.
    EXPECT_EQ(models::GetEmailFolderById(mid.Id).value.Identifier, models::FolderIdentifier(c.rows[2]));
  }
  // A refused RENAME changes no row.
  auto before = RowNames();
  // The server and rows are still those of the loop's last case, the "." server, hence the name
  // INBOX.Job.
  server_->SetFaults({.Refuse = {"RENAME INBOX.Job"}});
  auto job = models::GetEmailFolderByIdentifier(models::FolderIdentifier("INBOX.Job"), account_.Id, kOwner).value;
  EXPECT_TRUE(models::RenameFolder(account_, job, "X", std::nullopt));
  EXPECT_EQ(RowNames(), before);
}

// On a "." server a "/" is an ordinary character of a name (another client
// made it): the server keeps it through the rename, and so must the row. A
// row linked below the folder but not named so is left to folder sync.
TEST_F(FolderOpsTest, RenameKeepsTheRestOfEachDescendantsName) {
  Add("INBOX", "inbox", ".");
  auto work = Add("Work", "unknown", ".");
  auto slashed = Add("Work.a/b", "unknown", ".", work.Id);
  auto deeper = Add("Work.a/b.c", "unknown", ".", slashed.Id);
  // Begins with "Work" but not with "Work.". Replacing the bare prefix would turn it into
  // "Jobshop", a mailbox the server does not have.
  auto stray = Add("Workshop", "unknown", ".", work.Id);
  ASSERT_FALSE(models::RenameFolder(account_, work, "Job", std::nullopt));
  EXPECT_EQ(ServerNames(), (std::vector<std::string>{"INBOX", "Job", "Job.a/b", "Job.a/b.c", "Workshop"}));
  EXPECT_EQ(RowNames(), ServerNames());
  EXPECT_EQ(models::GetEmailFolderById(deeper.Id).value.Identifier, models::FolderIdentifier("Job.a/b.c"));
  EXPECT_EQ(models::GetEmailFolderById(stray.Id).value.FullName, "Workshop");
}

// The descendants go before the folder itself, here Work/A and then Work/A/B. The refusal of the
// second ends the removal, so Work stays while Work/A is already gone from both sides.
TEST_F(FolderOpsTest, RemoveStopsAtTheFirstRefusedDescendant) {
  auto top = Add("Work", "unknown", "/");
  auto a = Add("Work/A", "unknown", "/", top.Id);
  Add("Work/A/B", "unknown", "/", a.Id);
  server_->SetFaults({.Refuse = {"DELETE Work/A/B"}});
  auto err = models::RemoveFolder(account_, top);
  EXPECT_EQ(err.message(), "sub folder deletion failed");
  EXPECT_EQ(RowNames(), (std::vector<std::string>{"Work", "Work/A/B"}));
  EXPECT_EQ(ServerNames(), (std::vector<std::string>{"Work", "Work/A/B"}));
  // Again: Work/A/B no longer hangs below Work (its parent row is gone), so
  // only Work goes; the next folder synchronisation sees Work/A/B.
  server_->SetFaults({});
  // The top folder was not reached the first time, so the same struct still describes an existing
  // row.
  ASSERT_FALSE(models::RemoveFolder(account_, top));
  EXPECT_EQ(RowNames(), std::vector<std::string>{"Work/A/B"});
  EXPECT_EQ(ServerNames(), std::vector<std::string>{"Work/A/B"});
}

TEST_F(FolderOpsTest, EmptyTrashTakesOnlyWhatItFound) {
  auto trash = Add("Trash", "trash", "/");
  auto mail = [&](int64_t owner) {
    models::KtlEmail e;
    e.EmailAccountId = account_.Id;
    e.KtlUserId = owner;
    e.FolderId = trash.Id;
    e.Identifier = lib::NewXid();
    e.MessageId = lib::NewXid() + "@x";
    // Append returns the new message's UID, which ties the row to the message on the server.
    e.UniqueIdentifier = std::to_string(server_->Append("Trash"));
    EXPECT_FALSE(models::AddKtlEmail(e).err);
    return e;
  };
  // Already empty on the server: no STORE, the rows stay.
  auto stale = mail(kOwner);
  // The recreated mailbox is empty, so the row just made points to a message that is gone.
  server_->Recreate("Trash");
  server_->ClearCommands();
  ASSERT_FALSE(models::EmptyTrashFolder(account_, trash));
  EXPECT_EQ(server_->Count("UID STORE"), 0u);
  EXPECT_TRUE(models::GetKtlEmailById(stale.Id).ok());

  auto mine = mail(kOwner);
  auto stray = mail(kOwner + 1);  // a row of someone else in this folder
  // Arrives between the search and the expunge: marked by nobody, kept.
  server_->SetBeforeCommand([&](const std::string& command) {
    if (command == "STORE Trash") server_->Append("Trash", {"\\Deleted"});
  });
  ASSERT_FALSE(models::EmptyTrashFolder(account_, trash));
  server_->SetBeforeCommand(nullptr);
  // UID EXPUNGE removes only the UIDs it names. A plain EXPUNGE would take every message marked
  // \Deleted, the late arrival included.
  EXPECT_EQ(server_->Commands().back().rfind("UID EXPUNGE", 0), 0u);
  // Trash is the only mailbox here. The messages behind mine and stray were found and expunged;
  // the one left is the late arrival.
  EXPECT_EQ(server_->Mailboxes().back().Messages.size(), 1u);
  EXPECT_FALSE(models::GetKtlEmailById(mine.Id).ok());
  // The row that the first call left in place goes with this one.
  EXPECT_FALSE(models::GetKtlEmailById(stale.Id).ok());
  EXPECT_TRUE(models::GetKtlEmailById(stray.Id).ok());
}

// The same operations against Dovecot, doveadm reading back.
TEST_F(FolderOpsTest, DovecotRenameAndRemove) {
  // Takes out the fake store that SetUp installed, so the operations reach the real server.
  models::SetImapStoreOpener(nullptr);
  const auto& user = imap_test::kFolderUser;
  auto& dovecot = imap_test::Dovecot();
  // Children come before their parents. Both names are cleared because an earlier run may have
  // stopped before or after the rename.
  for (const char* name : {"Ops/Kid/Deep", "Ops/Kid", "Ops", "Moved/Kid/Deep", "Moved/Kid", "Moved"})
    (void)dovecot.Doveadm({"mailbox", "delete", "-u", user.Name, name});  // left from an earlier run, or none
  imap_test::AccountSpec s;
  s.email = "ops-dovecot@example.com";
  s.username = user.Name;
  s.storedPassword = Stored(user.Password);
  auto account = AddAccount(s);
  auto created = models::CreateFolder(account, "Ops", std::nullopt);
  ASSERT_FALSE(created.err) << created.err.message();
  auto kid = models::CreateFolder(account, "Kid", created.value);
  ASSERT_FALSE(kid.err) << kid.err.message();
  auto deep = models::CreateFolder(account, "Deep", kid.value);
  ASSERT_FALSE(deep.err) << deep.err.message();
  ASSERT_FALSE(models::RenameFolder(account, created.value, "Moved", std::nullopt));
  auto listed = dovecot.Doveadm({"mailbox", "list", "-u", user.Name});
  EXPECT_NE(listed.Output.find("Moved/Kid/Deep"), std::string::npos) << listed.Output;
  EXPECT_EQ(listed.Output.find("Ops"), std::string::npos) << listed.Output;
  EXPECT_EQ(models::GetEmailFolderById(deep.value.Id).value.FullName, "Moved/Kid/Deep");
  // Read again, because created.value still carries the old name "Ops".
  auto moved = models::GetEmailFolderById(created.value.Id).value;
  ASSERT_FALSE(models::RemoveFolder(account, moved));
  listed = dovecot.Doveadm({"mailbox", "list", "-u", user.Name});
  EXPECT_EQ(listed.Output.find("Moved"), std::string::npos) << listed.Output;
  EXPECT_FALSE(models::GetEmailFolderById(kid.value.Id).ok());
  models::DeleteAllImapConnectionPools();
}

}  // namespace
