// Mailbox actions on the fake store: the UIDs each mailbox receives, the
// local rows after the action, and the refreshes it schedules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/settings.h"
#include "framework/delay_runner.h"
#include "imap/imap_account_fixture.h"
#include "lib/helpers.h"
#include "models/mail/actions.h"
#include "models/mail/folder_sync.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync_state.h"
#include "models/store/ktl_email_conversation.h"
#include "models/mail/imap_connection.h"
#include "support/fake_imap/fake_imap.h"
#include "support/kit/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Fixture that runs the real mailbox actions against an in-memory IMAP server. Actions reach
// server_ through the installed store opener, change local rows through models, and hand their
// refreshes to runner_, whose callback only appends the folder name to reloads_. A test therefore
// checks three things after an action: the commands and flags on server_, the rows read back from
// the database, and the refreshes recorded.
class ActionsTest : public imap_test::ImapAccountTest {
 protected:
  // The order matters: server_ must exist before the opener is built from it, and account_ must be
  // stored before AddFolder, which writes its Id into the folder rows.
  void SetUp() override {
    ImapAccountTest::SetUp();
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = (dir_.path() / "mail").string(); });
    server_ = std::make_shared<fake_imap::Server>();
    models::SetImapStoreOpener(fake_imap::Opener(server_));
    models::FolderSyncHooks hooks;
    // Stands in for the real folder fetch: it records which folder was asked for and starts
    // nothing, so a test can tell a requested resync from none by the size of resyncs_.
    hooks.StartFolderFetch = [this](const models::FolderFetchRequest& r) {
      std::lock_guard<std::mutex> lock(mu_);
      resyncs_.push_back(r.FolderId);
    };
    models::SetFolderSyncHooks(hooks);
    // The runner reads its time from now_, which stays put. RunDue() therefore runs only the tasks
    // scheduled for right now, while Drain() also runs those put five seconds ahead, and the tests
    // use that difference to tell an immediate reload from a delayed one.
    runner_ = std::make_unique<framework::DelayRunner>([this] { return now_; }, false);
    models::SetMailboxActionRunner(runner_.get());
    models::SetMailboxReloader([this](int64_t user, int64_t, const std::string& name) {
      EXPECT_EQ(user, kOwner);  // the action's user, whoever is signed in
      std::lock_guard<std::mutex> lock(mu_);
      reloads_.push_back(name);
    });
    imap_test::AccountSpec s;
    s.email = "actions@example.com";
    account_ = AddAccount(s);
    for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
             {"INBOX", "inbox"}, {"Sent", "sent"}, {"Archive", "archive"}, {"Junk", "junk"}, {"Trash", "trash"}}) {
      folders_[name] = AddFolder(account_.Id, name, type);
    }
  }
  // Every callback installed in SetUp captures this, and the runner is passed as a raw pointer, so
  // all of them are withdrawn here before the fixture's members are destroyed. The runner is
  // detached from the actions before it is stopped, so that no action can hand a task to a stopped
  // one.
  void TearDown() override {
    models::SetMailboxReloader(nullptr);
    models::SetMailboxActionRunner(nullptr);
    runner_->Stop();
    models::SetImapStoreOpener(nullptr);
    models::ResetFolderSyncHooks();
    base::UpdateSettings([](base::Settings& s) { s.ktl_mail_dir.clear(); });
    ImapAccountTest::TearDown();
  }

  // Creates the folder on both sides, so that an action can find it locally and select it on the
  // server. The stored UIDVALIDITY has to equal the server's: with any other value an action fails
  // that folder instead of sending it UID commands. All accounts share one fake server, so a
  // second account needs a mailbox name of its own.
  models::EmailFolder AddFolder(int64_t account, const std::string& name, const std::string& type) {
    server_->AddMailbox({name});
    models::EmailFolder f;
    f.Name = f.FullName = name;
    f.Identifier = "f-" + std::to_string(account) + "-" + name;
    f.FolderType = type;
    f.FolderEmailAccountId = account;
    f.KtlUserId = kOwner;
    // Kept small on purpose for the test that removes three messages from a folder counted as
    // holding two, where the count must stop at 0.
    f.MailCount = 2;
    EXPECT_FALSE(models::AddEmailFolder(f).err);
    models::FolderSyncState st;
    st.FolderId = f.Id;
    st.UidValidity = 1;  // the fake server's
    EXPECT_FALSE(models::SaveFolderSyncState(st));
    return f;
  }

  // A message on the server (unless noUid) and its local row.
  models::KtlEmail Mail(const std::string& folder, const std::string& messageId, bool onServer = true,
                        std::vector<std::string> flags = {}) {
    // The UID the server returns becomes the row's UniqueIdentifier, which ties the two sides
    // together. With onServer false nothing is appended and the UID stays empty. The Message-ID is
    // written only to the local row, so a test that relies on a lookup by Message-ID has to use
    // ServerCopy instead.
    return StoredRow(folder, messageId, 0,
                     onServer ? std::to_string(server_->Append(folder, std::move(flags))) : std::string());
  }
  // A stored row of `folder` in the conversation `conversationId` (0: none)
  // under `uid` (empty: not synced yet).
  models::KtlEmail StoredRow(const std::string& folder, const std::string& messageId, int64_t conversationId,
                             const std::string& uid) {
    models::KtlEmail e;
    e.EmailAccountId = account_.Id;
    e.KtlUserId = kOwner;
    e.FolderId = folders_.at(folder).Id;
    e.MessageId = messageId;
    e.Identifier = lib::NewXid();
    e.Subject = "s " + messageId;
    e.ConversationID = conversationId;
    e.UniqueIdentifier = uid;
    // Storing the row also fills in e.Id, so the copy returned below can be passed to Row and
    // Exists. IsLocal, IsRead and IsFlagged are left at their defaults; a test that needs another
    // value updates that column afterwards.
    EXPECT_FALSE(models::AddKtlEmail(e).err);
    return e;
  }

  std::vector<uint32_t> Flagged(const std::string& box, const std::string& flag) {
    return server_->UidsWithFlag(box, flag);
  }
  // Counts messages marked \Deleted as well, so a message copied elsewhere and marked, but not
  // expunged, still adds one here. A mailbox that does not exist gives 0, the same as an empty
  // one.
  size_t MessagesIn(const std::string& box) {
    for (const auto& b : server_->Mailboxes())
      if (b.Name == box) return b.Messages.size();
    return 0;
  }
  // Keeps the order in which commands were sent, so tests can compare the whole sequence or look
  // at the last entry. rfind with position 0 matches only at the start of the string, which drops
  // anything that is not a SELECT, a UID command or an EXPUNGE.
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    for (auto& c : server_->Commands())
      if (c.rfind("SELECT", 0) == 0 || c.rfind("UID", 0) == 0 || c.rfind("EXPUNGE", 0) == 0) out.push_back(c);
    return out;
  }
  // Reads the row afresh by its database Id, because a move gives the row a new Identifier while
  // the Id stays the same. The models::KtlEmail objects held by a test are snapshots and do not
  // follow the action.
  static models::KtlEmail Row(int64_t id) {
    auto r = models::GetKtlEmailById(id);
    EXPECT_FALSE(r.err) << r.err.message();
    return r.value;
  }
  static bool Exists(int64_t id) { return !models::GetKtlEmailById(id).err; }
  // Runs the delayed tasks too, then returns the recorded names and empties the list, so a bare
  // call also serves to discard earlier reloads. Drain() must come before the lock: the reload
  // callback takes mu_ itself, and std::mutex cannot be locked twice by one thread.
  std::vector<std::string> Reloads() {
    runner_->Drain();
    std::lock_guard<std::mutex> lock(mu_);
    auto out = reloads_;
    reloads_.clear();
    return out;
  }

  kestrelle_test::TempDir dir_{"actions"};
  std::shared_ptr<fake_imap::Server> server_;
  models::EmailAccount account_;
  // Folders by name, as they were when stored; a value changed by an action, such as MailCount,
  // has to be read from the database again. StoredRow uses at(), which throws on an unknown name,
  // whereas operator[] in the tests would quietly insert an empty folder with no Id.
  std::map<std::string, models::EmailFolder> folders_;
  std::unique_ptr<framework::DelayRunner> runner_;
  // Never advanced, so a task scheduled with a delay does not become due by itself.
  framework::DelayRunner::TimePoint now_{};
  // Held by the two recording callbacks while they append to resyncs_ and reloads_.
  std::mutex mu_;
  std::vector<int64_t> resyncs_;
  std::vector<std::string> reloads_;
};

TEST_F(ActionsTest, SettingsAndEmptyListsSendNothing) {
  // No authenticated settings: nothing is borrowed.
  imap_test::AccountSpec s;
  s.email = "off@example.com";
  s.isAuthenticated = 0;
  auto off = AddAccount(s);
  // The identifier is unknown as well, but the settings error is what comes back: the account is
  // checked before a connection is borrowed, hence the count of 0 borrows.
  auto err = models::FlagUnflagEmails(off, {"x"}, "add");
  EXPECT_EQ(err.message(), "Invalid Email Settings");
  EXPECT_EQ(server_->Borrows(), 0u);

  // An empty list, unknown identifiers and another account's row: one
  // borrow each, no command, success, nothing changed.
  auto otherAccount = AddAccount({.email = "other@example.com"});
  // The foreign row is complete, with a folder, a UID and a message on the same server. The only
  // reason for an action to pass it over is that it belongs to another account.
  folders_["OtherInbox"] = AddFolder(otherAccount.Id, "OtherInbox", "inbox");
  models::KtlEmail foreign;
  foreign.EmailAccountId = otherAccount.Id;
  foreign.KtlUserId = kOwner;
  foreign.FolderId = folders_["OtherInbox"].Id;
  foreign.Identifier = lib::NewXid();
  foreign.UniqueIdentifier = std::to_string(server_->Append("OtherInbox"));
  ASSERT_FALSE(models::AddKtlEmail(foreign).err);
  // The unknown identifier is given twice so that duplicates of nothing are covered too. Each list
  // goes through all four actions, with the command log cleared first, so a stray command can be
  // traced to its list.
  for (const auto& ids : std::vector<std::vector<std::string>>{{}, {"nope", "nope"}, {foreign.Identifier}}) {
    server_->ClearCommands();
    EXPECT_FALSE(models::ReadUnreadEmails(account_, ids, "read"));
    EXPECT_FALSE(models::FlagUnflagEmails(account_, ids, "add"));
    EXPECT_FALSE(models::ArchiveEmails(account_, ids));
    auto removed = models::RemoveEmails(account_, ids);
    EXPECT_FALSE(removed.err);
    EXPECT_TRUE(removed.value.empty());
    EXPECT_TRUE(Changes().empty());
  }
  EXPECT_TRUE(Flagged("OtherInbox", "\\Seen").empty());
  EXPECT_EQ(Row(foreign.Id).IsRead, 0);
  EXPECT_TRUE(Reloads().empty());
}

// A single-folder action given e-mails of two folders: each mailbox gets
// only its own UIDs, so a message with the same UID in the other mailbox
// keeps its flags.
TEST_F(ActionsTest, EachMailboxGetsOnlyItsOwnUids) {
  // One row of the table: act runs the action, flag and set say which IMAP flag it adds or
  // removes, and local reads the matching column of a row, which must equal localValue afterwards.
  struct Case {
    std::string name;
    std::function<ktl::Error(const std::vector<std::string>&)> act;
    std::string flag;
    bool set;
    std::function<int(const models::KtlEmail&)> local;
    int localValue;
  };
  std::vector<Case> cases{
      {"read", [&](auto& ids) { return models::ReadUnreadEmails(account_, ids, "read"); }, "\\Seen", true,
       [](auto& e) { return e.IsRead; }, 1},
      {"unread", [&](auto& ids) { return models::ReadUnreadEmails(account_, ids, "unread"); }, "\\Seen", false,
       [](auto& e) { return e.IsRead; }, 0},
      {"flag", [&](auto& ids) { return models::FlagUnflagEmails(account_, ids, "add"); }, "\\Flagged", true,
       [](auto& e) { return e.IsFlagged; }, 1},
      {"unflag", [&](auto& ids) { return models::FlagUnflagEmails(account_, ids, "remove"); }, "\\Flagged", false,
       [](auto& e) { return e.IsFlagged; }, 0},
      {"encrypted read", [&](auto& ids) { return models::ReadUnreadEncryptedEmails(account_, ids, "read"); }, "\\Seen",
       true, [](auto& e) { return e.IsRead; }, 1},
      {"encrypted flag", [&](auto& ids) { return models::FlagUnflagEncryptedEmails(account_, ids, "add"); },
       "\\Flagged", true, [](auto& e) { return e.IsFlagged; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Recreate("INBOX");
    server_->Recreate("Sent");
    // For a removal the messages start out with the flag, since otherwise taking it off would
    // leave no trace on the server. For an addition they start without it.
    const std::vector<std::string> before = c.set ? std::vector<std::string>{} : std::vector<std::string>{c.flag};
    auto a = Mail("INBOX", "a@x", true, before);
    auto b = Mail("INBOX", "b@x", true, before);
    // Takes up the first UID in Sent so that the numbers cross over: in the first case a is 1 and
    // b is 2 in INBOX, while d1 is 1 and d is 2 in Sent. If the UIDs 1 and 2 were sent to both
    // mailboxes, b and d1 would change as well.
    auto d1 = Mail("Sent", "d1@x", true, before);
    auto d = Mail("Sent", "d@x", true, before);
    auto uid = [](const models::KtlEmail& e) { return std::vector<uint32_t>{uint32_t(std::stoul(e.UniqueIdentifier))}; };
    auto copy = Mail("Archive", "a@x", false);    // another local copy of a
    auto local = Mail("INBOX", "local@x", false);  // not on the server
    server_->ClearCommands();
    // The identifier of a is given twice and local has no UID, yet one SELECT and one UID STORE
    // per mailbox must be enough: duplicates fold together and a row without a UID adds no
    // command.
    ASSERT_FALSE(c.act({a.Identifier, d.Identifier, local.Identifier, a.Identifier}));
    // After an addition the flag is on the chosen message only; after a removal it is left only on
    // the one that was not chosen. With the numbers of the first case that is 1 for INBOX when
    // adding and 2 when removing.
    EXPECT_EQ(Flagged("INBOX", c.flag), uid(c.set ? a : b));
    EXPECT_EQ(Flagged("Sent", c.flag), uid(c.set ? d : d1));
    EXPECT_EQ(server_->Count("SELECT"), 2u);
    EXPECT_EQ(server_->Count("UID STORE"), 2u);
    EXPECT_EQ(server_->Count("UID COPY") + server_->Count("EXPUNGE") + server_->Count("UID EXPUNGE"), 0u);
    // The rows copy and local got no command but change all the same: copy shares its Message-ID
    // with a, and local was named in the call. The local update thus reaches further than the
    // server's.
    for (const auto& e : {a, d, copy, local}) EXPECT_EQ(c.local(Row(e.Id)), c.localValue) << e.MessageId;
    for (const auto& e : {b, d1}) EXPECT_EQ(c.local(Row(e.Id)), 0) << e.MessageId;
    (void)Reloads();
  }
}

TEST_F(ActionsTest, ReadStateRecountsOnlyFoldersOtherThanTheInbox) {
  auto inbox = Mail("INBOX", "i@x");
  auto sent = Mail("Sent", "s@x");
  ASSERT_FALSE(models::ReadUnreadEmails(account_, {inbox.Identifier}, "read"));
  EXPECT_EQ(runner_->Pending(), 0u);
  ASSERT_FALSE(models::ReadUnreadEmails(account_, {sent.Identifier}, "read"));
  EXPECT_EQ(runner_->Pending(), 1u);  // the sent folder's recount, 5 s on
  // Only e-mails without a UID: marked locally, nothing sent, no recount.
  auto local = Mail("Sent", "l@x", false);
  server_->ClearCommands();
  ASSERT_FALSE(models::ReadUnreadEmails(account_, {local.Identifier}, "read"));
  EXPECT_TRUE(Changes().empty());
  EXPECT_EQ(Row(local.Id).IsRead, 1);
  // Still the one task from the Sent e-mail above, as nothing has run the queue since. A second
  // task would mean that a purely local change had scheduled a recount.
  EXPECT_EQ(runner_->Pending(), 1u);
}

TEST_F(ActionsTest, EncryptedConversationIdsAreTakenAsTheirEmails) {
  auto conversation = models::NewKtlEmailConversation(account_.Id, "Hi");
  ASSERT_FALSE(models::AddKtlEmailConversation(conversation).err);
  auto a = Mail("INBOX", "a@x");
  auto b = Mail("Sent", "b@x");
  for (auto* e : {&a, &b}) {
    // Two different keys are in play: the row's ConversationID column holds the conversation's
    // database Id, while the actions are called with the conversation's own ConversationID string.
    e->ConversationID = conversation.Id;
    ASSERT_FALSE(models::UpdateKtlEmailColumnsById(*e, {"ConversationID"}));
  }
  ASSERT_FALSE(models::ReadUnreadEncryptedConversations(account_, {conversation.ConversationID}, "read"));
  EXPECT_EQ(Flagged("INBOX", "\\Seen"), std::vector<uint32_t>{1});
  EXPECT_EQ(Flagged("Sent", "\\Seen"), std::vector<uint32_t>{1});
  EXPECT_EQ(Row(a.Id).IsRead, 1);
  EXPECT_EQ(Row(b.Id).IsRead, 1);
}

// Changes by another client between collection and commands.
TEST_F(ActionsTest, AFolderChangedMidActionFailsAlone) {
  // The change is made from a hook just before INBOX is selected, when the action has already
  // collected its UIDs. A changed UIDVALIDITY makes those UIDs meaningless, so the folder fails
  // and is fetched again; a deleted mailbox has nothing to fetch, so it fails without a resync.
  struct Case {
    std::string name;
    std::function<void()> change;  // on INBOX, before its SELECT
    bool resync;
  };
  std::vector<Case> cases{
      {"recreated with a new UIDVALIDITY", [&] { server_->Renumber("INBOX", 2, 1); }, true},
      {"deleted", [&] { server_->RemoveMailbox("INBOX"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Recreate("INBOX");
    resyncs_.clear();
    auto a = Mail("INBOX", "a@x");
    auto s = Mail("Sent", "s@x");
    server_->SetBeforeCommand([&](const std::string& command) {
      // Compares the whole command, so selecting Sent leaves INBOX alone and the change happens
      // only when the action reaches INBOX.
      if (command == "SELECT INBOX") c.change();
    });
    server_->ClearCommands();
    auto err = models::FlagUnflagEmails(account_, {a.Identifier, s.Identifier}, "add");
    // The hook holds a reference to this pass's case, so it is removed before the next pass
    // begins.
    server_->SetBeforeCommand(nullptr);
    EXPECT_TRUE(err.Is(ktl::ErrorKind::FolderFailure)) << err.message();
    // INBOX got no UID command; Sent was done on both sides.
    auto changes = Changes();
    auto inboxStore = std::find_if(changes.begin(), changes.end(), [](const std::string& x) {
      return x.rfind("UID STORE", 0) == 0;
    });
    ASSERT_NE(inboxStore, changes.end());
    EXPECT_EQ(server_->Count("UID STORE"), 1u);
    EXPECT_EQ(changes.back().rfind("UID STORE", 0), 0u);
    EXPECT_EQ(Flagged("INBOX", "\\Flagged"), std::vector<uint32_t>{});
    // Not compared with an exact UID, because Sent is not recreated between the cases: in the
    // second pass it also holds the flagged message of the first.
    EXPECT_FALSE(Flagged("Sent", "\\Flagged").empty());
    EXPECT_EQ(Row(a.Id).IsFlagged, 0);
    EXPECT_EQ(Row(s.Id).IsFlagged, 1);
    EXPECT_EQ(resyncs_.size(), c.resync ? 1u : 0u);
    if (c.resync) {
      EXPECT_EQ(resyncs_[0], folders_["INBOX"].Id);
    }
  }
}

TEST_F(ActionsTest, ArchiveCopiesMarksAndRefreshes) {
  auto a = Mail("INBOX", "a@x");
  auto s = Mail("Sent", "s@x");
  auto local = Mail("INBOX", "l@x", false);
  ASSERT_FALSE(models::ArchiveEmails(account_, {a.Identifier, s.Identifier, local.Identifier}));
  EXPECT_EQ(MessagesIn("Archive"), 2u);
  EXPECT_EQ(Flagged("INBOX", "\\Deleted"), std::vector<uint32_t>{1});
  EXPECT_EQ(Flagged("Sent", "\\Deleted"), std::vector<uint32_t>{1});
  EXPECT_EQ(MessagesIn("INBOX"), 1u);  // not expunged
  // Archiving deletes the local rows, whereas a move or a removal to the trash keeps the row and
  // changes its folder.
  EXPECT_FALSE(Exists(a.Id));
  EXPECT_FALSE(Exists(s.Id));
  EXPECT_TRUE(Exists(local.Id));  // no UID: neither archived nor deleted
  auto reloads = Reloads();
  std::sort(reloads.begin(), reloads.end());
  // Both source folders are refreshed, the archive folder is not. The list is sorted above because
  // the order between the two folders is not part of what is checked.
  EXPECT_EQ(reloads, (std::vector<std::string>{"INBOX", "Sent"}));
}

TEST_F(ActionsTest, GmailArchivesOnlyFromTheInbox) {
  auto settings = Settings(account_.Id);
  // The provider id alone makes the account a Gmail one here; the server behind it is the same
  // fake.
  settings.EmailProvider = models::GetImapDeploymentSettings().GoogleProviderId;
  ASSERT_FALSE(models::UpdateEmailSettingsById(settings));
  auto a = Mail("INBOX", "a@x");
  auto s = Mail("Sent", "s@x");
  server_->ClearCommands();
  // One row outside the inbox refuses the whole call, so even the inbox row that would qualify on
  // its own stays. The same row archived alone goes through below.
  auto err = models::ArchiveEmails(account_, {a.Identifier, s.Identifier});
  EXPECT_EQ(err.message(), "Not a valid source folder");
  EXPECT_TRUE(Changes().empty());
  EXPECT_TRUE(Exists(a.Id));
  ASSERT_FALSE(models::ArchiveEmails(account_, {a.Identifier}));
  EXPECT_EQ(MessagesIn("Archive"), 1u);
}

TEST_F(ActionsTest, ArchiveWithoutArchiveFolderChangesNothing) {
  // Removes only the local folder row; the mailbox is still on the server. The action looks for
  // its destination among the local folders and gives up before it sends anything.
  ASSERT_FALSE(models::DeleteEmailFolder(folders_["Archive"]));
  auto a = Mail("INBOX", "a@x");
  server_->ClearCommands();
  EXPECT_EQ(models::ArchiveEmails(account_, {a.Identifier}).message(), "Archive folder not found");
  EXPECT_TRUE(Changes().empty());
  EXPECT_TRUE(Exists(a.Id));
}

TEST_F(ActionsTest, MoveReHomesRowsAndRefreshesTheirFolder) {
  auto a = Mail("INBOX", "a@x");
  auto local = Mail("INBOX", "l@x", false);  // an outbox record: never on the server
  // IsLocal is what lets this row move without a server copy. A row that has neither a UID nor
  // this mark is taken for one still waiting for its sync, and would be searched for by
  // Message-ID. The column is written separately because Mail has already stored the row.
  local.IsLocal = true;
  ASSERT_FALSE(models::UpdateKtlEmailColumnsById(local, {"IsLocal"}));
  server_->ClearCommands();
  ASSERT_FALSE(models::MoveEmails(account_, {a.Identifier, local.Identifier}, folders_["INBOX"], folders_["Junk"]));
  // The copy comes before the mark, so a refused copy leaves the source message untouched. Only
  // UID 1 appears, as the outbox record has nothing on the server.
  EXPECT_EQ(Changes(), (std::vector<std::string>{"SELECT INBOX", "UID COPY 1 Junk", "UID STORE 1 +FLAGS.SILENT \\Deleted"}));
  std::vector<std::string> removed;
  for (const auto& ev : events_->Drain())
    if (ev.value("type", "") == "EMAIL_REMOVE") removed.push_back(ev["data"]);
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> old{a.Identifier, local.Identifier};
  std::sort(old.begin(), old.end());
  EXPECT_EQ(removed, old);  // the interface drops the rows under their old identifiers
  for (const auto& e : {a, local}) {
    auto row = Row(e.Id);
    EXPECT_EQ(row.FolderId, folders_["Junk"].Id);
    // A move gives the row a new Identifier, so a caller that wants to act on it again has to read
    // it back first.
    EXPECT_NE(row.Identifier, e.Identifier);
  }
  EXPECT_EQ(Row(a.Id).UniqueIdentifier, "1");  // its copy's UID in Junk, as the server named it
  EXPECT_EQ(Row(local.Id).UniqueIdentifier, "");
  EXPECT_EQ(Reloads(), std::vector<std::string>{"INBOX"});
  // The source refused: nothing happens.
  server_->SetFaults({.Refuse = {"SELECT INBOX"}});
  auto b = Mail("INBOX", "b@x");
  EXPECT_TRUE(models::MoveEmails(account_, {b.Identifier}, folders_["INBOX"], folders_["Junk"]));
  EXPECT_EQ(Row(b.Id).FolderId, folders_["INBOX"].Id);
}

TEST_F(ActionsTest, RemoveFromInboxMovesToTrashAndClampsTheCount) {
  auto a = Mail("INBOX", "a@x");
  auto b = Mail("INBOX", "b@x");
  auto c = Mail("INBOX", "c@x");
  auto elsewhere = Mail("Archive", "a@x", false);  // another local copy of a
  auto removed = models::RemoveEmails(account_, {a.Identifier, b.Identifier, c.Identifier});
  ASSERT_FALSE(removed.err) << removed.err.message();
  EXPECT_EQ(removed.value.size(), 3u);
  EXPECT_EQ(MessagesIn("Trash"), 3u);
  EXPECT_EQ(Flagged("INBOX", "\\Deleted"), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(MessagesIn("INBOX"), 3u);  // not an expunge host
  EXPECT_EQ(server_->Count("EXPUNGE") + server_->Count("UID EXPUNGE"), 0u);
  EXPECT_EQ(Row(a.Id).FolderId, folders_["Trash"].Id);
  // The returned values are the new identifiers, in the order the e-mails were named, so the first
  // belongs to a. They are what a later call needs to find the rows in the trash.
  EXPECT_EQ(Row(a.Id).Identifier, removed.value[0]);
  // It shares its Message-ID with a, and removing a message takes its other local copies away too,
  // even one that has no UID and was not named.
  EXPECT_FALSE(Exists(elsewhere.Id));
  // The count is lowered by the number removed and stops at zero; 2 - 3 in an unsigned count would
  // otherwise wrap to a huge value.
  EXPECT_EQ(models::GetEmailFolderById(folders_["INBOX"].Id).value.MailCount, 0u);  // 2 - 3
  EXPECT_EQ(Reloads(), std::vector<std::string>{"Trash"});
}

// A row re-homed into the trash takes its copy's UID there when the server
// names it, so it can be deleted from the trash straight away; otherwise the
// trash is read again at once.
TEST_F(ActionsTest, ATrashedRowTakesItsCopysUid) {
  for (bool uidPlus : {true, false}) {
    SCOPED_TRACE(uidPlus ? "UIDPLUS" : "no UIDPLUS");
    server_->Recreate("Trash");
    server_->SetUidPlus(uidPlus);
    // Each pass uses its own Message-ID, because rows sharing one are treated as copies of the
    // same message.
    auto a = Mail("INBOX", std::string("t-") + (uidPlus ? "p" : "n") + "@x");
    (void)Reloads();
    auto removed = models::RemoveEmails(account_, {a.Identifier});
    ASSERT_FALSE(removed.err) << removed.err.message();
    runner_->RunDue();  // what runs at once, not what waits five seconds
    std::vector<std::string> now;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Read directly and not through Reloads(), which would drain the queue and mix in the
      // refresh that waits five seconds.
      now = reloads_;
    }
    auto row = Row(a.Id);
    EXPECT_EQ(row.FolderId, folders_["Trash"].Id);
    EXPECT_EQ(row.UniqueIdentifier, uidPlus ? "1" : "");
    EXPECT_EQ(now, uidPlus ? std::vector<std::string>{} : std::vector<std::string>{"Trash"});
    // Without the UID a second removal would be refused as not synced yet, so only the server that
    // names UIDs can go on from here.
    if (uidPlus) {
      // From the trash at once: for good, on the server too.
      ASSERT_FALSE(models::RemoveEmails(account_, {row.Identifier}).err);
      EXPECT_FALSE(Exists(a.Id));
      EXPECT_EQ(MessagesIn("Trash"), 0u);
    }
  }
}

TEST_F(ActionsTest, RemoveTwoCopiesOfOneMessageNamedTogether) {
  auto inInbox = Mail("INBOX", "same@x");
  auto inSent = Mail("Sent", "same@x");
  auto removed = models::RemoveEmails(account_, {inInbox.Identifier, inSent.Identifier});
  ASSERT_FALSE(removed.err) << removed.err.message();
  EXPECT_EQ(Flagged("INBOX", "\\Deleted"), std::vector<uint32_t>{1});
  EXPECT_EQ(Flagged("Sent", "\\Deleted"), std::vector<uint32_t>{1});
  // Both copies travel on the server, each from its own mailbox, although only one local row is
  // left. The first one named is re-homed and the other row is deleted.
  EXPECT_EQ(MessagesIn("Trash"), 2u);
  EXPECT_EQ(Row(inInbox.Id).FolderId, folders_["Trash"].Id);
  EXPECT_FALSE(Exists(inSent.Id));  // removed as the other copy
}

TEST_F(ActionsTest, RemoveOnAnExpungeHostExpungesTheSource) {
  auto settings = Settings(account_.Id);
  // Matching this host name is what makes the account an expunge host: after the copy to the trash
  // the source is expunged and not just marked.
  settings.IncomingServerHost = models::GetImapDeploymentSettings().Office365ImapHost;
  ASSERT_FALSE(models::UpdateEmailSettingsById(settings));
  auto a = Mail("INBOX", "a@x");
  Mail("INBOX", "keep@x", true, {"\\Deleted"});  // marked by another client
  ASSERT_FALSE(models::RemoveEmails(account_, {a.Identifier}).err);
  // The expunge takes only the UID of a. The other message was already marked \Deleted and would
  // have gone too with a plain EXPUNGE.
  EXPECT_EQ(MessagesIn("INBOX"), 1u);
  EXPECT_EQ(Flagged("INBOX", "\\Deleted"), std::vector<uint32_t>{2});
}

TEST_F(ActionsTest, RemoveFromTrashExpungesOnlyItsOwnUids) {
  for (bool uidPlus : {true, false}) {
    SCOPED_TRACE(uidPlus ? "UIDPLUS" : "no UIDPLUS");
    server_->Recreate("Trash");
    server_->SetUidPlus(uidPlus);
    auto t = Mail("Trash", "t@x");
    Mail("Trash", "other@x", true, {"\\Deleted"});  // marked by another client
    server_->ClearCommands();
    auto removed = models::RemoveEmails(account_, {t.Identifier});
    ASSERT_FALSE(removed.err) << removed.err.message();
    // Deleting from the trash re-homes nothing, so there are no new identifiers to return.
    EXPECT_TRUE(removed.value.empty());
    EXPECT_FALSE(Exists(t.Id));
    if (uidPlus) {
      EXPECT_EQ(Changes().back(), "UID EXPUNGE 1");
      EXPECT_EQ(Flagged("Trash", "\\Deleted"), std::vector<uint32_t>{2});
    } else {
      EXPECT_EQ(Changes().back(), "EXPUNGE");
      // A server without UIDPLUS has only the plain EXPUNGE, which removes every marked message,
      // so the other client's message goes along with t.
      EXPECT_EQ(MessagesIn("Trash"), 0u);
    }
    EXPECT_EQ(Reloads(), std::vector<std::string>{"Trash"});
  }
}

TEST_F(ActionsTest, RemoveRefusesAnEmailNotYetOnTheServer) {
  auto a = Mail("INBOX", "a@x");
  auto local = Mail("INBOX", "l@x", false);
  server_->ClearCommands();
  // The check covers the whole list before the first command, so a is left alone although it could
  // have been removed. ArchiveEmails is more lenient and simply skips rows without a UID.
  auto removed = models::RemoveEmails(account_, {a.Identifier, local.Identifier});
  EXPECT_EQ(removed.err.message(), "email UID isn't synced yet");
  EXPECT_TRUE(Changes().empty());
  EXPECT_TRUE(Exists(a.Id));
  EXPECT_TRUE(Exists(local.Id));
  // RemoveEmail of such a row removes it locally only.
  ASSERT_FALSE(models::RemoveEmail(account_, local));
  EXPECT_FALSE(Exists(local.Id));
  EXPECT_TRUE(Changes().empty());
}

TEST_F(ActionsTest, AFailedCommandEndsTheActionWithoutLocalChange) {
  auto a = Mail("INBOX", "a@x");
  // The mailbox can be selected but the flag change is refused. The local rows are changed only
  // after the server has accepted the commands, so IsFlagged stays 0, the archived row survives
  // and no refresh is scheduled.
  server_->SetFaults({.Refuse = {"STORE INBOX"}});
  EXPECT_TRUE(models::FlagUnflagEmails(account_, {a.Identifier}, "add"));
  EXPECT_EQ(Row(a.Id).IsFlagged, 0);
  EXPECT_TRUE(models::ArchiveEmails(account_, {a.Identifier}));
  EXPECT_TRUE(Exists(a.Id));
  EXPECT_TRUE(Reloads().empty());
}

// A message with its Message-ID header on the server, for the lookups by
// Message-ID; its UID there.
uint32_t ServerCopy(fake_imap::Server& server, const std::string& box, const std::string& messageId,
                    std::vector<std::string> flags = {}) {
  // The header carries the Message-ID in angle brackets, while local rows store it without them.
  return server.Append(box, std::move(flags), "Message-ID: <" + messageId + ">\r\nSubject: s\r\n\r\n");
}

// The live (not \Deleted) copies of each Message-ID in a mailbox.
std::map<std::string, int> LiveCopies(const fake_imap::Server& server, const std::string& box) {
  // Takes the text between the first '<' and the first '>' of the header: in "Message-ID: <a@x>"
  // they stand at 12 and 16, so substr(13, 3) gives "a@x". Messages without such a pair are left
  // out. A count of 2 for an id means that a move has left a duplicate.
  std::map<std::string, int> out;
  for (const auto& b : server.Mailboxes()) {
    if (b.Name != box) continue;
    for (const auto& m : b.Messages) {
      if (std::find(m.Flags.begin(), m.Flags.end(), "\\Deleted") != m.Flags.end()) continue;
      const auto at = m.Header.find('<'), end = m.Header.find('>');
      if (at != std::string::npos && end != std::string::npos) ++out[m.Header.substr(at + 1, end - at - 1)];
    }
  }
  return out;
}

// Moved to Junk and straight back, before any sync of Junk: with a server
// that names the copies' UIDs and with one that does not, by e-mail and by
// conversation, both messages end up live in the inbox only.
TEST_F(ActionsTest, AMoveStraightBackReachesTheServer) {
  for (bool byConversation : {false, true}) {
    for (bool uidPlus : {true, false}) {
      SCOPED_TRACE(std::string(uidPlus ? "UIDPLUS" : "no UIDPLUS") + (byConversation ? ", by conversation" : ""));
      // A fresh server for each pass starts the UIDs at 1 again, and the UIDVALIDITY stored for
      // the folders still fits. The opener has to be installed again because the earlier one was
      // built from the previous server.
      server_ = std::make_shared<fake_imap::Server>();
      models::SetImapStoreOpener(fake_imap::Opener(server_));
      server_->SetUidPlus(uidPlus);
      for (const char* box : {"INBOX", "Junk"}) server_->AddMailbox({box});
      // Local rows from earlier passes stay in the database, so each pass marks its Message-IDs
      // with its own tag: pe, ne, pc or nc.
      const std::string tag = std::string(uidPlus ? "p" : "n") + (byConversation ? "c" : "e");
      auto conversation = models::NewKtlEmailConversation(account_.Id, "Hi " + tag);
      ASSERT_FALSE(models::AddKtlEmailConversation(conversation).err);
      std::vector<models::KtlEmail> rows;
      for (const std::string& id : {"a-" + tag + "@x", "b-" + tag + "@x"}) {
        rows.push_back(StoredRow("INBOX", id, conversation.Id, std::to_string(ServerCopy(*server_, "INBOX", id))));
        // StoredRow reports trouble with EXPECT only, which does not stop the test; this ends it
        // before it goes on with a row that was not stored.
        ASSERT_FALSE(HasFailure());
      }
      auto move = [&](const std::vector<std::string>& ids, const std::string& from, const std::string& to) {
        return byConversation ? models::MoveConversations(account_, {conversation.ConversationID}, folders_[from],
                                                          folders_[to])
                              : models::MoveEmails(account_, ids, folders_[from], folders_[to]);
      };
      (void)Reloads();
      ASSERT_FALSE(move({rows[0].Identifier, rows[1].Identifier}, "INBOX", "Junk"));
      runner_->RunDue();  // what runs at once, not what waits five seconds
      std::vector<std::string> now;
      {
        std::lock_guard<std::mutex> lock(mu_);
        now = reloads_;
      }
      std::vector<std::string> ids;
      for (auto& e : rows) {
        e = Row(e.Id);
        EXPECT_EQ(e.FolderId, folders_["Junk"].Id);
        // The address difference is the row's index, so the first row expects UID 1 and the second
        // UID 2: Junk is empty and the copies arrive in the order of the rows.
        EXPECT_EQ(e.UniqueIdentifier, uidPlus ? std::to_string(&e - &rows[0] + 1) : "");
        // Collected after the rows are read again, because the first move replaced their
        // identifiers and the old ones would match nothing.
        ids.push_back(e.Identifier);
      }
      // Without the server's word the destination is read again at once.
      EXPECT_EQ(now, uidPlus ? std::vector<std::string>{} : std::vector<std::string>{"Junk"});

      // Straight back, the Junk reload not yet done (the reloader here only
      // records it).
      server_->ClearCommands();
      ASSERT_FALSE(move(ids, "Junk", "INBOX"));
      // With UIDs already in the rows no lookup is needed; without them each of the two rows costs
      // one search by Message-ID.
      EXPECT_EQ(server_->Count("SEARCH HEADER"), uidPlus ? 0u : 2u);
      EXPECT_EQ(server_->Count("UID COPY"), 1u);  // both in one command
      EXPECT_TRUE(LiveCopies(*server_, "Junk").empty());
      // The originals are still in INBOX but marked \Deleted, so only the copies that came back
      // are counted, one for each message.
      EXPECT_EQ(LiveCopies(*server_, "INBOX"), (std::map<std::string, int>{{"a-" + tag + "@x", 1}, {"b-" + tag + "@x", 1}}));
      for (const auto& e : rows) EXPECT_EQ(Row(e.Id).FolderId, folders_["INBOX"].Id);
    }
  }
}

// A row without a UID is moved on the server only when its copy can be told
// by Message-ID; otherwise it stays, its folder is read again and the action
// says so, while the other rows of the call move. The same by e-mail and by
// conversation.
TEST_F(ActionsTest, ARowWithoutUidMovesOnlyWithAKnownCopy) {
  // server puts the wanted copies into Junk for the given Message-ID, and moved says whether
  // exactly one of them can be recognised as the row's own. It also receives the row, which one
  // case needs to build a rival row.
  struct Case {
    std::string what;
    std::function<void(const std::string& id, const models::KtlEmail& row)> server;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"one live copy", [&](const std::string& id, const models::KtlEmail&) { ServerCopy(*server_, "Junk", id); }, true},
      {"a live copy beside a \\Deleted one",
       [&](const std::string& id, const models::KtlEmail&) {
         ServerCopy(*server_, "Junk", id, {"\\Deleted"});
         ServerCopy(*server_, "Junk", id);
       },
       true},
      {"no copy", [](const std::string&, const models::KtlEmail&) {}, false},
      {"only a \\Deleted copy",
       [&](const std::string& id, const models::KtlEmail&) { ServerCopy(*server_, "Junk", id, {"\\Deleted"}); }, false},
      {"only a longer Message-ID holding it",
       [&](const std::string& id, const models::KtlEmail&) { ServerCopy(*server_, "Junk", "x" + id); }, false},
      {"two live copies", [&](const std::string& id, const models::KtlEmail&) {
         // Two live copies with one Message-ID leave no way to say which is the row's, so neither
         // is touched.
         ServerCopy(*server_, "Junk", id);
         ServerCopy(*server_, "Junk", id);
       },
       false},
      {"the copy another row holds",
       [&](const std::string& id, const models::KtlEmail& row) {
         // The rival row has the same Message-ID and already holds the UID of the only copy. That
         // copy is accounted for, so it must not be moved on behalf of the row without a UID.
         models::KtlEmail other = row;
         other.Identifier = lib::NewXid();
         other.UniqueIdentifier = std::to_string(ServerCopy(*server_, "Junk", id));
         ASSERT_FALSE(models::AddKtlEmail(other).err);
       },
       false},
  };
  // Junk and the database are not emptied between the passes, so the counter gives each one a
  // Message-ID that cannot match an earlier pass's messages.
  int n = 0;
  for (bool byConversation : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(byConversation ? "by conversation: " : "by e-mail: ") + c.what);
      const std::string id = "r" + std::to_string(++n) + "@x";
      auto conversation = models::NewKtlEmailConversation(account_.Id, "c" + std::to_string(n));
      ASSERT_FALSE(models::AddKtlEmailConversation(conversation).err);
      models::KtlEmail row = StoredRow("Junk", id, conversation.Id, "");
      ASSERT_FALSE(HasFailure());
      c.server(id, row);
      auto withUid = Mail("Junk", "w" + std::to_string(n) + "@x");
      withUid.ConversationID = conversation.Id;
      ASSERT_FALSE(models::UpdateKtlEmailColumnsById(withUid, {"ConversationID"}));
      (void)Reloads();
      (void)events_->Drain();
      // INBOX grows with each pass, so the checks below compare with this number: two more when
      // both rows move, one more when only withUid does.
      const size_t inboxBefore = MessagesIn("INBOX");
      auto err = byConversation
                     ? models::MoveConversations(account_, {conversation.ConversationID}, folders_["Junk"],
                                                 folders_["INBOX"])
                     : models::MoveEmails(account_, {row.Identifier, withUid.Identifier}, folders_["Junk"],
                                          folders_["INBOX"]);
      EXPECT_EQ(Row(withUid.Id).FolderId, folders_["INBOX"].Id);  // the other row moves either way
      // Its UID there, as the server named it: a move straight back reaches the server.
      EXPECT_NE(Row(withUid.Id).UniqueIdentifier, "");
      std::vector<std::string> removed;
      for (const auto& ev : events_->Drain())
        if (ev.value("type", "") == "EMAIL_REMOVE") removed.push_back(ev["data"]);
      if (byConversation) {
        EXPECT_TRUE(removed.empty());  // a conversation move announces no removal
      }
      if (c.moved) {
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(Row(row.Id).FolderId, folders_["INBOX"].Id);
        EXPECT_EQ(MessagesIn("INBOX"), inboxBefore + 2);
        EXPECT_EQ(LiveCopies(*server_, "Junk").count(id), 0u);
        if (!byConversation) {
          EXPECT_EQ(removed.size(), 2u);
        }
      } else {
        EXPECT_EQ(err.message(), "email UID isn't synced yet");
        auto still = Row(row.Id);
        EXPECT_EQ(still.FolderId, folders_["Junk"].Id);
        EXPECT_EQ(still.Identifier, row.Identifier);
        if (!byConversation) {
          EXPECT_EQ(removed, std::vector<std::string>{withUid.Identifier});
        }
        EXPECT_EQ(MessagesIn("INBOX"), inboxBefore + 1);
        // Run before mu_ is taken, since the reload callback locks it. With the clock standing
        // still this leaves out the source's delayed refresh, which would otherwise add a second
        // "Junk".
        runner_->RunDue();
        std::lock_guard<std::mutex> lock(mu_);
        EXPECT_EQ(std::count(reloads_.begin(), reloads_.end(), "Junk"), 1);  // read again at once
      }
    }
  }
}

// The UIDs the server names are written only where they can be trusted: the
// destination's UIDVALIDITY as stored, and no other row of the destination
// holding that UID. Otherwise the destination is read again at once.
TEST_F(ActionsTest, NamedUidsAreTakenOnlyWhereTheyFit) {
  // before prepares the state of the destination and taken says whether the UID named by the
  // server may be written into the moved row. The cases differ in what is known locally about
  // Junk; the server itself does the same each time.
  struct Case {
    std::string what;
    std::function<void()> before;
    bool taken;
  };
  models::KtlEmail stale;
  const std::vector<Case> cases = {
      {"the destination never synchronised", [&] {
         models::FolderSyncState st;
         st.FolderId = folders_["Junk"].Id;
         // A stored 0 means that no UIDVALIDITY is known yet, so there is nothing the server's
         // value could contradict.
         st.UidValidity = 0;
         ASSERT_FALSE(models::SaveFolderSyncState(st));
       },
       true},
      {"another UIDVALIDITY stored for the destination", [&] {
         models::FolderSyncState st;
         st.FolderId = folders_["Junk"].Id;
         st.UidValidity = 99;
         ASSERT_FALSE(models::SaveFolderSyncState(st));
       },
       false},
      {"a stale row of the destination under that UID", [&] {
         stale = Mail("Junk", "stale@x", false);
         // UidNext is the number the next message in Junk will get, so the row is given exactly
         // the UID that the coming copy will be named with, and two rows would claim it.
         for (const auto& b : server_->Mailboxes())
           if (b.Name == "Junk") stale.UniqueIdentifier = std::to_string(b.UidNext);
         ASSERT_FALSE(models::UpdateKtlEmailColumnsById(stale, {"UniqueIdentifier"}));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    models::FolderSyncState st;
    st.FolderId = folders_["Junk"].Id;
    // Set back to the server's value before each case, because the cases overwrite the stored
    // state and would otherwise affect the next one.
    st.UidValidity = 1;
    ASSERT_FALSE(models::SaveFolderSyncState(st));
    c.before();
    auto a = Mail("INBOX", "n-" + c.what + "@x");
    (void)Reloads();
    ASSERT_FALSE(models::MoveEmails(account_, {a.Identifier}, folders_["INBOX"], folders_["Junk"]));
    runner_->RunDue();
    auto row = Row(a.Id);
    EXPECT_EQ(row.FolderId, folders_["Junk"].Id);
    EXPECT_EQ(!row.UniqueIdentifier.empty(), c.taken);
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(std::count(reloads_.begin(), reloads_.end(), "Junk"), c.taken ? 0 : 1);
  }
}

}  // namespace

namespace {

// Adds one conversation of four rows in three folders: two copies of a@x, one b@x, and c@x without
// a UID. The conversation actions have to choose one copy of each message for the server, and
// these rows make that choice visible.
class ConversationActionsTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    conversation_ = models::NewKtlEmailConversation(account_.Id, "Hi");
    ASSERT_FALSE(models::AddKtlEmailConversation(conversation_).err);
    // The order of these four lines counts: of several copies of a message the one with the lowest
    // row is acted on, so the inbox copy has to be stored before the archive copy.
    inboxA_ = Join(Mail("INBOX", "a@x"));       // the lowest row of a@x: the copy acted on
    archiveA_ = Join(Mail("Archive", "a@x"));   // another copy of a@x
    sentB_ = Join(Mail("Sent", "b@x"));
    localC_ = Join(Mail("INBOX", "c@x", false));  // not on the server
  }
  // Works on its own copy of the row, writes just the ConversationID column and returns the
  // updated copy, so a test keeps an object that agrees with the database.
  models::KtlEmail Join(models::KtlEmail e) {
    e.ConversationID = conversation_.Id;
    EXPECT_FALSE(models::UpdateKtlEmailColumnsById(e, {"ConversationID"}));
    return e;
  }
  models::KtlEmailConversation conversation_;
  models::KtlEmail inboxA_, archiveA_, sentB_, localC_;
};

TEST_F(ConversationActionsTest, OneCopyPerMessageOnTheServerEveryCopyLocally) {
  server_->ClearCommands();
  ASSERT_FALSE(models::FlagUnflagConversations(account_, {conversation_.ConversationID}, "add"));
  EXPECT_EQ(Flagged("INBOX", "\\Flagged"), std::vector<uint32_t>{1});
  EXPECT_EQ(Flagged("Sent", "\\Flagged"), std::vector<uint32_t>{1});
  EXPECT_TRUE(Flagged("Archive", "\\Flagged").empty());
  // INBOX for a@x and Sent for b@x. Archive is not selected since the other copy of a@x was
  // chosen, and c@x has no UID to send, yet all four rows are changed locally.
  EXPECT_EQ(server_->Count("SELECT"), 2u);
  for (const auto& e : {inboxA_, archiveA_, sentB_, localC_}) EXPECT_EQ(Row(e.Id).IsFlagged, 1) << e.MessageId;
  for (const auto& e : {inboxA_, archiveA_, sentB_, localC_}) EXPECT_EQ(Row(e.Id).IsRead, 0) << e.MessageId;

  ASSERT_FALSE(models::ReadUnreadConversations(account_, {conversation_.ConversationID}, "read"));
  EXPECT_EQ(Flagged("INBOX", "\\Seen"), std::vector<uint32_t>{1});
  for (const auto& e : {inboxA_, archiveA_, sentB_, localC_}) EXPECT_EQ(Row(e.Id).IsRead, 1) << e.MessageId;
}

TEST_F(ConversationActionsTest, AnUnknownConversationStopsBeforeAnyCommand) {
  server_->ClearCommands();
  for (auto act : std::vector<std::function<ktl::Error(const std::vector<std::string>&)>>{
           [&](auto& ids) { return models::FlagUnflagConversations(account_, ids, "add"); },
           [&](auto& ids) { return models::ReadUnreadConversations(account_, ids, "read"); },
           [&](auto& ids) { return models::ArchiveConversations(account_, ids); },
           [&](auto& ids) { return models::MoveConversations(account_, ids, folders_["INBOX"], folders_["Junk"]); },
           [&](auto& ids) { return models::RemoveConversations(account_, folders_["INBOX"].Identifier, ids); },
       }) {
    // The known conversation is listed first, so an action that worked through the list one by one
    // would have sent commands for it before reaching the unknown one.
    EXPECT_EQ(act({conversation_.ConversationID, "no-such-conversation"}).message(), "conversation does not exists");
  }
  EXPECT_TRUE(Changes().empty());
}

TEST_F(ConversationActionsTest, ArchiveAndMoveByConversation) {
  ASSERT_FALSE(models::ArchiveConversations(account_, {conversation_.ConversationID}));
  EXPECT_EQ(MessagesIn("Archive"), 2u + 1u);  // its own copy of a@x, then a@x and b@x
  EXPECT_FALSE(Exists(inboxA_.Id));
  EXPECT_FALSE(Exists(sentB_.Id));
  EXPECT_TRUE(Exists(archiveA_.Id));
  EXPECT_TRUE(Exists(localC_.Id));  // no UID: not archived

  // Moving: a copy with a UID moves on the server and is re-homed with its
  // new UID; an outbox record moves only locally; a row without a UID whose
  // copy is not on the server stays, and the action says so.
  auto outbox = Join(Mail("INBOX", "o@x", false));
  outbox.IsLocal = true;
  ASSERT_FALSE(models::UpdateKtlEmailColumnsById(outbox, {"IsLocal"}));
  (void)Reloads();
  server_->ClearCommands();
  auto err = models::MoveConversations(account_, {conversation_.ConversationID}, folders_["INBOX"], folders_["Junk"]);
  EXPECT_EQ(err.message(), "email UID isn't synced yet");
  EXPECT_EQ(Row(localC_.Id).FolderId, folders_["INBOX"].Id);
  EXPECT_EQ(Row(outbox.Id).FolderId, folders_["Junk"].Id);
  // This row was in Archive although the call names INBOX as the source. A conversation's rows are
  // moved from the folder each one is in, which is why the mark below lands in Archive.
  EXPECT_EQ(Row(archiveA_.Id).FolderId, folders_["Junk"].Id);
  EXPECT_EQ(Row(archiveA_.Id).UniqueIdentifier, "1");
  EXPECT_EQ(MessagesIn("Junk"), 1u);
  EXPECT_EQ(Flagged("Archive", "\\Deleted"), std::vector<uint32_t>{1});
  EXPECT_EQ(server_->Count("UID COPY"), 1u);
  auto reloads = Reloads();
  // INBOX at once (for the row not found), and the source five seconds on.
  EXPECT_EQ(std::count(reloads.begin(), reloads.end(), "INBOX"), 2);

  // A refused copy: nothing changes locally and nothing is refreshed.
  server_->SetFaults({.Refuse = {"COPY Junk"}});
  EXPECT_TRUE(models::MoveConversations(account_, {conversation_.ConversationID}, folders_["Junk"], folders_["Sent"]));
  EXPECT_EQ(Row(archiveA_.Id).FolderId, folders_["Junk"].Id);
  EXPECT_TRUE(Reloads().empty());
}

TEST_F(ConversationActionsTest, RemoveFromTheTrashListTakesOnlyTrashCopies) {
  auto trashA = Join(Mail("Trash", "a@x"));
  server_->ClearCommands();
  ASSERT_FALSE(models::RemoveConversations(account_, folders_["Trash"].Identifier, {conversation_.ConversationID}));
  EXPECT_FALSE(Exists(trashA.Id));
  for (const auto& e : {inboxA_, archiveA_, sentB_, localC_}) EXPECT_TRUE(Exists(e.Id)) << e.MessageId;
  // Only the trash is opened. The other rows of the conversation, even the copies of the same a@x,
  // are neither selected nor deleted.
  EXPECT_EQ(server_->Count("SELECT"), 1u);

  // From the inbox list: the lowest copy of each message, moved to the trash.
  ASSERT_FALSE(models::RemoveConversations(account_, folders_["INBOX"].Identifier, {conversation_.ConversationID}));
  EXPECT_EQ(Row(inboxA_.Id).FolderId, folders_["Trash"].Id);
  EXPECT_EQ(Row(sentB_.Id).FolderId, folders_["Trash"].Id);
  // The trash rows carry their copies' UIDs (as the server named them).
  std::vector<uint32_t> trashUids{models::EmailUid(Row(inboxA_.Id).UniqueIdentifier),
                                  models::EmailUid(Row(sentB_.Id).UniqueIdentifier)};
  // Which of the two messages is copied first is left open, so the UIDs are compared as a set.
  std::sort(trashUids.begin(), trashUids.end());
  EXPECT_EQ(trashUids, (std::vector<uint32_t>{2, 3}));  // after trashA's 1
  // Unlike RemoveEmails, which drops other local copies of a message, this leaves the archive copy
  // of a@x in place. The row without a UID is passed over without an error.
  EXPECT_EQ(Row(archiveA_.Id).FolderId, folders_["Archive"].Id);
  EXPECT_EQ(Row(localC_.Id).FolderId, folders_["INBOX"].Id);
  EXPECT_EQ(Flagged("INBOX", "\\Deleted"), std::vector<uint32_t>{1});
}

}  // namespace
