// The folder passes on the in-memory store (scripted faults) and, at the
// end, on Dovecot through the account's pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "imap/imap_account_fixture.h"
#include "imap/imap_env.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/store/ktl_email.h"
#include "support/fake_imap/fake_imap.h"
#include "support/fault_proxy/fault_proxy.h"
#include "support/kit/log_capture.h"

namespace {

using imap_test::AccountSpec;
using Json = nlohmann::json;

// Builds a mailbox as the server would list it. The defaults, no attributes and "/", describe an
// ordinary folder, so a test spells out only what matters to it. The doubled backslash in the
// callers is C++ escaping: "\\Sent" is the attribute \Sent.
fake_imap::Mailbox Box(const std::string& name, std::vector<std::string> attributes = {}, std::string delim = "/") {
  fake_imap::Mailbox m;
  m.Name = name;
  m.Delimiter = delim;
  m.Attributes = std::move(attributes);
  return m;
}

// Runs the folder passes against an in-memory server and records what they would set off. The
// hooks replace waiting, background fetches, mail synchronisation and idle listeners by notes in
// the fixture's lists, so a test can check them without sleeping. Those lists gather over the
// whole test, and one that looks at a single pass clears them first. Rows and Events give the
// other two results, the stored folders and the announcements to the client.
class FolderSyncTest : public imap_test::ImapAccountTest {
 protected:
  void SetUp() override {
    ImapAccountTest::SetUp();
    server_ = std::make_shared<fake_imap::Server>();
    models::SetImapStoreOpener(fake_imap::Opener(server_));
    models::FolderSyncHooks hooks;
    // Keeps the length of the wait and returns at once, so the retries of a failing LIST cost no
    // time but can still be counted.
    hooks.Pause = [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lock(mu_);
      pauses_.push_back(d);
    };
    // The request is only kept, not carried out. BackgroundFetchOfOneFolder calls
    // FetchFolderInBackground itself to test what such a request does.
    hooks.StartFolderFetch = [this](const models::FolderFetchRequest& r) {
      std::lock_guard<std::mutex> lock(mu_);
      fetches_.push_back(r);
    };
    // Reports success (an empty Error) without fetching mail, and notes the folders it was asked
    // for.
    hooks.SyncEmails = [this](const models::EmailAccount&, const models::EmailSettings&,
                              const std::vector<models::EmailFolder>& folders, uint32_t, uint32_t, bool, bool,
                              bool) -> ktl::Error {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& f : folders) synced_.push_back(f.FullName);
      return {};
    };
    hooks.StartImapIdleFolder = [this](const models::EmailSettings&, const models::EmailFolder& f) {
      std::lock_guard<std::mutex> lock(mu_);
      idle_.push_back(f.FullName);
    };
    hooks.RestartImapIdle = [this](int64_t) {
      std::lock_guard<std::mutex> lock(mu_);
      ++idleRestarts_;
    };
    models::SetFolderSyncHooks(hooks);
    AccountSpec s;
    s.email = "sync@example.com";
    account_ = AddAccount(s);
    settings_ = Settings(account_.Id);
  }
  void TearDown() override {
    models::SetImapStoreOpener(nullptr);
    // The hooks hold a pointer to this fixture, so they must be gone before it is destroyed.
    models::ResetFolderSyncHooks();
    ImapAccountTest::TearDown();
  }

  // A server with every special-use folder.
  void SpecialUseServer() {
    server_->AddMailbox(Box("INBOX", {"\\HasNoChildren"}));
    server_->AddMailbox(Box("Drafts", {"\\Drafts"}));
    server_->AddMailbox(Box("Sent", {"\\Sent"}));
    server_->AddMailbox(Box("Junk", {"\\Junk"}));
    server_->AddMailbox(Box("Trash", {"\\Trash"}));
    // With an \All folder present the pass skips its archive step. These six mailboxes therefore
    // cover every special folder it looks for, and it sends no CREATE.
    server_->AddMailbox(Box("All", {"\\All"}));
  }

  // Keyed by full name. emplace keeps the first of two rows with the same name, so the size counts
  // names, not rows.
  std::map<std::string, models::EmailFolder> Rows() {
    std::map<std::string, models::EmailFolder> out;
    for (auto& f : models::GetAllEmailFolders(kOwner, account_.Id, "")) out.emplace(f.FullName, f);
    return out;
  }

  // Drain empties the queue, so events of other types are dropped too and a second call sees only
  // what came later. Tests also call it just to discard earlier events.
  std::vector<Json> Events(const std::string& type) {
    std::vector<Json> out;
    for (auto& e : events_->Drain())
      if (e.value("type", "") == type) out.push_back(e);
    return out;
  }

  static std::vector<std::string> Names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f.at("full_name").get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The full pass with one fixed set of arguments. It uses account_ and settings_ from SetUp, also
  // in tests that put a new server in place of the first.
  ktl::Error Full() { return models::SyncFolders(account_, settings_, true, false, true, true, 0); }

  std::shared_ptr<fake_imap::Server> server_;
  models::EmailAccount account_;
  models::EmailSettings settings_;
  // Taken by each hook while it writes to the lists below. The tests read them without it, after
  // the call under test has returned.
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<models::FolderFetchRequest> fetches_;
  std::vector<std::string> synced_, idle_;
  int idleRestarts_ = 0;
};

TEST_F(FolderSyncTest, FirstPassStoresEveryFolderAndAnnouncesThemOnce) {
  SpecialUseServer();
  server_->AddMailbox(Box("Work", {"\\HasChildren"}));
  server_->AddMailbox(Box("Work/Sub", {"\\HasNoChildren"}));
  server_->AddMailbox(Box("Shared", {"\\Noselect", "\\HasChildren"}));
  ASSERT_FALSE(Full());
  auto rows = Rows();
  // Nine mailboxes give eight rows: the six special ones, Work and Work/Sub. Shared is \Noselect,
  // cannot hold mail to open, and gets none.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_FALSE(rows.count("Shared"));
  EXPECT_EQ(server_->Count("CREATE"), 0u);
  struct Want {
    std::string fullName, type;
    int64_t ordering, visible;
  };
  // The typed folders take fixed places 0 to 5 and are stored with Visible 0. An untyped one such
  // as Work gets place 6 and Visible 1.
  for (const auto& w : std::vector<Want>{{"INBOX", "inbox", 0, 0},
                                         {"Sent", "sent", 1, 0},
                                         {"Drafts", "drafts", 2, 0},
                                         {"All", "all", 3, 0},
                                         {"Junk", "junk", 4, 0},
                                         {"Trash", "trash", 5, 0},
                                         {"Work", "unknown", 6, 1}}) {
    SCOPED_TRACE(w.fullName);
    const auto& f = rows.at(w.fullName);
    EXPECT_EQ(f.FolderType, w.type);
    EXPECT_EQ(f.Ordering, w.ordering);
    EXPECT_EQ(f.Visible, w.visible);
    EXPECT_EQ(f.Identifier, models::FolderIdentifier(w.fullName));
    EXPECT_EQ(f.KtlUserId, kOwner);
    EXPECT_EQ(f.EmailAccountServerId, account_.EmailAccountKtlEmailAccountId);
    EXPECT_EQ(f.Delimeter, "/");
    EXPECT_EQ(f.Expanded, 0);
  }
  EXPECT_EQ(rows.at("Work/Sub").ParentId, rows.at("Work").Id);
  EXPECT_EQ(rows.at("Work/Sub").Name, "Sub");
  // Extra holds the listed attributes as a JSON array, in which the backslash is itself escaped.
  EXPECT_EQ(rows.at("INBOX").Extra, R"(["\\HasNoChildren"])");

  auto folderEvents = Events("FOLDER");
  ASSERT_EQ(folderEvents.size(), 1u);
  const auto& data = folderEvents[0].at("data");
  EXPECT_TRUE(data.at("deleted_folders").is_array());
  EXPECT_TRUE(data.at("deleted_folders").empty());
  auto names = Names(data.at("folders"));
  // Nine names for eight rows: Encrypted is added to the announcement only and has no row, which
  // is why its id is 0 below.
  EXPECT_EQ(names, (std::vector<std::string>{"All", "Drafts", "Encrypted", "INBOX", "Junk", "Sent", "Trash", "Work",
                                             "Work/Sub"}));
  for (const auto& f : data.at("folders")) {
    if (f.at("full_name") != "Encrypted") continue;
    EXPECT_EQ(f.at("id"), 0);
    EXPECT_EQ(f.at("folder_type"), "encrypted");
    EXPECT_EQ(f.at("ordering"), 6);
    EXPECT_EQ(f.at("identifier"), models::FolderIdentifier("Encrypted"));
  }
  // The event shows the link made after the insert.
  for (const auto& f : data.at("folders")) {
    if (f.at("full_name") == "Work/Sub") {
      EXPECT_EQ(f.at("parent_id"), rows.at("Work").Id);
    }
  }

  // Only the new inbox is fetched on a first pass, asked to start its listener.
  ASSERT_EQ(fetches_.size(), 1u);
  EXPECT_EQ(fetches_[0].FolderId, rows.at("INBOX").Id);
  EXPECT_TRUE(fetches_[0].StartImapIdle);
  EXPECT_TRUE(fetches_[0].FetchHeadersOnly);
}

TEST_F(FolderSyncTest, SecondPassOverAnUnchangedServerOnlyFetches) {
  SpecialUseServer();
  server_->AddMailbox(Box("Work"));
  ASSERT_FALSE(Full());
  // Taken before the user's change, so it serves for comparing ids and the number of rows, not
  // Ordering or Expanded.
  auto before = Rows();
  // The user's order and fold made meanwhile survive the pass.
  auto work = before.at("Work");
  work.Ordering = 9;
  work.Expanded = 1;
  // Writes just the two named columns, as a change made by the user between two passes would.
  ASSERT_FALSE(models::UpdateEmailFolderColumnsById(work, {"Ordering", "Expanded"}));
  (void)Events("FOLDER");
  // The first pass left the inbox's request in the list, which would spoil the count below.
  fetches_.clear();

  ASSERT_FALSE(Full());
  auto after = Rows();
  EXPECT_EQ(after.size(), before.size());
  // The same id means that the row was kept, not deleted and inserted anew.
  for (const auto& [name, row] : before) EXPECT_EQ(after.at(name).Id, row.Id) << name;
  EXPECT_EQ(after.at("Work").Ordering, 9);
  EXPECT_EQ(after.at("Work").Expanded, 1);
  EXPECT_TRUE(Events("FOLDER").empty());
  ASSERT_EQ(fetches_.size(), before.size());  // one per stored folder
  // Seven requests for seven folders, but only the inbox's asks for a listener.
  for (const auto& r : fetches_) EXPECT_EQ(r.StartImapIdle, r.FolderId == after.at("INBOX").Id);
}

// A special folder is looked for first by attribute, then by known names, and only then created.
// The order of the CREATE commands is part of what is checked.
TEST_F(FolderSyncTest, MissingSpecialFoldersAreFoundByNameOrCreatedInOrder) {
  struct Case {
    const char* what;
    std::vector<fake_imap::Mailbox> boxes;
    bool refuseCreate;
    std::vector<std::string> creates;
    // Lists only the folders a case cares about; other rows are not looked at.
    std::map<std::string, std::pair<std::string, int64_t>> types;  // full name -> (type, ordering)
  };
  // In the first case trash is created as "Deleted Messages". In the third, \All does away with
  // the archive step, so a mailbox named Archive stays "unknown". In the last, every CREATE is
  // tried although the one before it was refused.
  const std::vector<Case> cases = {
      {"nothing special: five CREATEs in order",
       {Box("INBOX")},
       false,
       {"CREATE Drafts", "CREATE Sent", "CREATE Junk", "CREATE Deleted Messages", "CREATE Archive"},
       {{"Drafts", {"drafts", 2}},
        {"Sent", {"sent", 1}},
        {"Junk", {"junk", 4}},
        {"Deleted Messages", {"trash", 5}},
        {"Archive", {"archive", 6}}}},
      {"known names typed without CREATE; ARCHIVE as archive",
       {Box("INBOX"), Box("INBOX.Drafts", {}, "."), Box("Sent Messages"), Box("spam"), Box("Deleted"),
        Box("ARCHIVE")},
       false,
       {},
       {{"INBOX.Drafts", {"drafts", 2}},
        {"Sent Messages", {"sent", 1}},
        {"spam", {"junk", 4}},
        {"Deleted", {"trash", 5}},
        {"ARCHIVE", {"archive", 6}}}},
      {"an \\All folder: no archive step",
       {Box("INBOX"), Box("Drafts", {"\\Drafts"}), Box("Sent", {"\\Sent"}), Box("Junk", {"\\Junk"}),
        Box("Trash", {"\\Trash"}), Box("Everything", {"\\All"}), Box("Archive")},
       false,
       {},
       {{"Everything", {"all", 3}}, {"Archive", {"unknown", 6}}}},
      {"CREATE refused: the pass goes on without them",
       {Box("INBOX")},
       true,
       {"CREATE Drafts", "CREATE Sent", "CREATE Junk", "CREATE Deleted Messages", "CREATE Archive"},
       {{"INBOX", {"inbox", 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the folder rows go; the account and its settings serve all the cases.
    ASSERT_FALSE(orm::Exec("DELETE FROM folder"));
    // A new server per case also starts with an empty command list, so the CREATE commands found
    // below belong to this pass.
    server_ = std::make_shared<fake_imap::Server>();
    models::SetImapStoreOpener(fake_imap::Opener(server_));
    for (const auto& b : c.boxes) server_->AddMailbox(b);
    fake_imap::Faults f;
    f.RefuseCreate = c.refuseCreate;
    server_->SetFaults(f);
    kestrelle_test::LogCapture logs;
    ASSERT_FALSE(Full());
    std::vector<std::string> creates;
    // Picks out the CREATE commands in the order they were sent, so the comparison also fails on
    // an extra or a misplaced one.
    for (const auto& cmd : server_->Commands())
      if (cmd.rfind("CREATE", 0) == 0) creates.push_back(cmd);
    EXPECT_EQ(creates, c.creates);
    auto rows = Rows();
    for (const auto& [name, want] : c.types) {
      SCOPED_TRACE(name);
      // Fatal, because at() below would throw for a missing name.
      ASSERT_TRUE(rows.count(name));
      EXPECT_EQ(rows.at(name).FolderType, want.first);
      EXPECT_EQ(rows.at(name).Ordering, want.second);
    }
    if (c.refuseCreate) {
      // Only INBOX has a row: a folder that the server refused to create must not be stored.
      EXPECT_EQ(rows.size(), 1u);
      EXPECT_TRUE(logs.Contains("Deleted Messages folder create error"));
    }
  }
}

TEST_F(FolderSyncTest, GoneAndUnselectableMailboxesLoseTheirRows) {
  SpecialUseServer();
  server_->AddMailbox(Box("Old"));
  server_->AddMailbox(Box("Box"));
  ASSERT_FALSE(Full());
  auto old = Rows().at("Old");
  (void)Events("FOLDER");
  server_->RemoveMailbox("Old");
  server_->RemoveMailbox("Box");
  // The name is listed again, but it can no longer be selected. The pass treats it like a mailbox
  // that is gone and removes the row.
  server_->AddMailbox(Box("Box", {"\\Noselect"}));
  ASSERT_FALSE(Full());
  auto rows = Rows();
  EXPECT_FALSE(rows.count("Old"));
  EXPECT_FALSE(rows.count("Box"));
  auto events = Events("FOLDER");
  ASSERT_EQ(events.size(), 1u);
  // Nothing was added, so the list is empty, without even the Encrypted entry that the first pass
  // announces.
  EXPECT_TRUE(events[0].at("data").at("folders").empty());
  EXPECT_EQ(Names(events[0].at("data").at("deleted_folders")), (std::vector<std::string>{"Box", "Old"}));
  (void)old;
}

// A cut or empty LIST must not be taken as the server's true state, or every folder left out of it
// would lose its row. The pass gives up with an error instead and leaves the rows alone.
TEST_F(FolderSyncTest, AListThatFailsIsNothingListed) {
  struct Case {
    const char* what;
    int failAfter;
    bool emptyServer;
  };
  // The value -1 sets no fault: in that case LIST succeeds but has nothing to report, which counts
  // as a failure just the same.
  for (const auto& c : std::vector<Case>{{"LIST cut after 3 mailboxes", 3, false},
                                         {"LIST cut before any", 0, false},
                                         {"a server that lists nothing", -1, true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(orm::Exec("DELETE FROM folder"));
    server_ = std::make_shared<fake_imap::Server>();
    models::SetImapStoreOpener(fake_imap::Opener(server_));
    for (const char* name : {"INBOX", "A", "B", "C", "D", "E"}) server_->AddMailbox(Box(name));
    // Leaves eleven rows, the six mailboxes and the five special folders created for them, so
    // there is something to lose.
    ASSERT_FALSE(Full());  // rows for all six and the special folders
    const auto before = Rows();
    if (c.emptyServer)
      for (const auto& b : server_->Mailboxes()) server_->RemoveMailbox(b.Name);
    fake_imap::Faults f;
    f.ListFailAfter = c.failAfter;
    server_->SetFaults(f);
    // From here on the counts cover the failing pass alone, not the one that stored the rows.
    server_->ClearCommands();
    pauses_.clear();
    fetches_.clear();
    (void)Events("FOLDER");
    auto err = Full();
    EXPECT_EQ(err.message(), "unable to fetch imap folders");
    // One attempt and three retries make four LIST commands, with a wait of two seconds before
    // each retry.
    EXPECT_EQ(server_->Count("LIST"), 4u);
    EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(2))));
    // The missing special folders must not be created on the strength of a failed list.
    EXPECT_EQ(server_->Count("CREATE"), 0u);
    EXPECT_EQ(Rows().size(), before.size());
    EXPECT_TRUE(fetches_.empty());
    EXPECT_TRUE(Events("FOLDER").empty());
  }
}

TEST_F(FolderSyncTest, ManyMailboxesAreListedCompletely) {
  SpecialUseServer();
  for (int i = 0; i < 40; ++i) server_->AddMailbox(Box("Box " + std::to_string(i)));
  ASSERT_FALSE(Full());
  // Forty boxes and the six special folders. The light pass below must arrive at the same number,
  // neither adding nor dropping a row.
  EXPECT_EQ(Rows().size(), 46u);
  ASSERT_FALSE(models::JustSyncFolders(account_, settings_));
  EXPECT_EQ(Rows().size(), 46u);
}

// INBOX.Work and Work differ only in the prefix, so a link made by the last part of the name alone
// would confuse them.
TEST_F(FolderSyncTest, ParentLinksLevelsAndNames) {
  server_->AddMailbox(Box("INBOX", {}, "."));
  server_->AddMailbox(Box("INBOX.Work", {}, "."));
  server_->AddMailbox(Box("Work", {}, "."));
  server_->AddMailbox(Box("Work.Sub", {}, "."));
  // The deepest mailbox is added first, so a child can be met before its parent has a row.
  server_->AddMailbox(Box("Top.Mid.Low", {}, "."));
  server_->AddMailbox(Box("Top.Mid", {}, "."));
  server_->AddMailbox(Box("Top", {}, "."));
  ASSERT_FALSE(Full());
  auto rows = Rows();
  EXPECT_EQ(rows.at("Work.Sub").ParentId, rows.at("Work").Id);
  // The level counts the parents above a folder: Work.Sub has one, and Top.Mid.Low further down
  // has two.
  EXPECT_EQ(rows.at("Work.Sub").FolderLevel, 1);
  EXPECT_EQ(rows.at("Work.Sub").Name, "Sub");
  // INBOX is special (not visible), INBOX.Work is not: no link, and as an
  // untyped top-level folder it shows its full name.
  EXPECT_EQ(rows.at("INBOX.Work").ParentId, 0);
  EXPECT_EQ(rows.at("INBOX.Work").Name, "INBOX.Work");
  // Levels after linking, parents first, whatever order the server lists.
  EXPECT_EQ(rows.at("Top").FolderLevel, 0);
  EXPECT_EQ(rows.at("Top.Mid").FolderLevel, 1);
  EXPECT_EQ(rows.at("Top.Mid.Low").FolderLevel, 2);
  EXPECT_EQ(rows.at("Top.Mid.Low").ParentId, rows.at("Top.Mid").Id);
}

TEST_F(FolderSyncTest, StatusRefreshSavesAndAnnouncesOnlyChangedCounts) {
  SpecialUseServer();
  for (int i = 0; i < 3; ++i) server_->Append("INBOX");
  server_->Append("INBOX", {"\\Seen"});
  server_->Append("INBOX", {"\\Deleted", "\\Seen"});
  ASSERT_FALSE(Full());  // its closing refresh counts once
  auto inbox = Rows().at("INBOX");
  // Five messages lie on the server, but the one marked \Deleted is not counted, which leaves 4.
  // Three of those lack \Seen.
  EXPECT_EQ(inbox.MailCount, 4u);
  EXPECT_EQ(inbox.Unseen, 3u);
  (void)events_->Drain();

  // An empty identifier means all folders. The counts are those already stored, so no event is
  // sent.
  ASSERT_FALSE(models::SyncFoldersStatusByImapSearch(account_, settings_, ""));
  EXPECT_TRUE(Events("FOLDER_UPDATE").empty());

  // The user renamed the folder meanwhile: the count write keeps the name.
  inbox.Name = "Posteingang";
  // Only Name is written, so the counts in this older copy of the row do not matter.
  ASSERT_FALSE(models::UpdateEmailFolderColumnsById(inbox, {"Name"}));
  server_->Append("INBOX");
  ASSERT_FALSE(models::SyncFoldersStatusByImapSearch(account_, settings_, inbox.Identifier));
  auto updates = Events("FOLDER_UPDATE");
  ASSERT_EQ(updates.size(), 1u);
  // The new message is unseen, so both counts rise by one: 4 to 5 and 3 to 4.
  EXPECT_EQ(updates[0].at("data").at("folder").at("mail_count"), 5);
  EXPECT_EQ(updates[0].at("data").at("folder").at("unseen"), 4);
  EXPECT_EQ(Rows().at("INBOX").Name, "Posteingang");
  EXPECT_EQ(Rows().at("INBOX").MailCount, 5u);

  {
    SCOPED_TRACE("one folder refused: the others still counted");
    fake_imap::Faults f;
    f.RefuseExamine = {"Drafts"};
    server_->SetFaults(f);
    // Gives Trash a count that has to change, which proves that the refusal of Drafts did not end
    // the refresh.
    server_->Append("Trash");
    kestrelle_test::LogCapture logs;
    ASSERT_FALSE(models::SyncFoldersStatusByImapSearch(account_, settings_, ""));
    EXPECT_TRUE(logs.Contains("SyncFoldersStatusByImapSearch GrabFolderStatus error"));
    EXPECT_EQ(Rows().at("Trash").MailCount, 1u);
  }
  {
    SCOPED_TRACE("an identifier no row has: the light pass runs");
    server_->ClearCommands();
    ASSERT_FALSE(models::SyncFoldersStatusByImapSearch(account_, settings_, "0123"));
    // One LIST shows that a pass over the server's folders ran, since a mere status refresh works
    // from the stored rows.
    EXPECT_EQ(server_->Count("LIST"), 1u);
  }
}

TEST_F(FolderSyncTest, LightPass) {
  SpecialUseServer();
  ASSERT_FALSE(Full());
  (void)events_->Drain();
  {
    SCOPED_TRACE("a failed LIST changes nothing");
    fake_imap::Faults f;
    // Only two of the six mailboxes are reported before the failure; taken as complete, that list
    // would cost four rows.
    f.ListFailAfter = 2;
    server_->SetFaults(f);
    auto before = Rows();
    EXPECT_TRUE(models::JustSyncFolders(account_, settings_));
    EXPECT_EQ(Rows().size(), before.size());
    EXPECT_TRUE(Events("FOLDER").empty());
    // Faults stay set until they are replaced, and the next block needs a working LIST.
    server_->SetFaults({});
  }
  {
    SCOPED_TRACE("a new mailbox: inserted untyped, announced, counted, listeners restarted; no fetch");
    server_->AddMailbox(Box("Later"));
    server_->Append("Later");
    fetches_.clear();
    ASSERT_FALSE(models::JustSyncFolders(account_, settings_));
    auto later = Rows().at("Later");
    // The light pass does not work out a type or store the delimiter. The full pass would have
    // stored "unknown" and "/".
    EXPECT_EQ(later.FolderType, "");
    EXPECT_EQ(later.Delimeter, "");
    // The message appended above is counted in the same pass that inserts the row.
    EXPECT_EQ(later.MailCount, 1u);
    auto events = Events("FOLDER");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Names(events[0].at("data").at("folders")), (std::vector<std::string>{"Later"}));
    // Exactly one restart since SetUp, so the first full pass and the failed light pass caused
    // none.
    EXPECT_EQ(idleRestarts_, 1);
    EXPECT_TRUE(fetches_.empty());
  }
  {
    SCOPED_TRACE("no rows at all: the full pass runs");
    ASSERT_FALSE(orm::Exec("DELETE FROM folder"));
    ASSERT_FALSE(models::JustSyncFolders(account_, settings_));
    EXPECT_TRUE(Rows().count("Trash"));
  }
}

TEST_F(FolderSyncTest, RefusedAccountsTouchNothing) {
  SpecialUseServer();
  {
    SCOPED_TRACE("the pool lends nothing");
    fake_imap::Faults f;
    // The connection itself is refused, so the pass has to stop before it lists anything.
    f.RefuseBorrow = true;
    server_->SetFaults(f);
    kestrelle_test::LogCapture logs;
    EXPECT_TRUE(Full());
    EXPECT_TRUE(logs.Contains("imapConnectionPool.Get error"));
    EXPECT_TRUE(Rows().empty());
    server_->SetFaults({});
  }
  {
    SCOPED_TRACE("a disabled account: no borrow at all");
    auto disabled = account_;
    // Only a copy and the stored row are changed. The calls below still pass the unchanged
    // account_, so their refusal shows that they go by the stored row.
    disabled.EmailAccountEnabled = 0;
    ASSERT_FALSE(models::UpdateEmailAccountColumnsById(disabled, {"EmailAccountEnabled"}));
    const auto borrows = server_->Borrows();
    // The three calls are made while the list is built, before the loop looks at the first result.
    for (auto err : {Full(), models::JustSyncFolders(account_, settings_),
                     models::SyncFoldersStatusByImapSearch(account_, settings_, "")})
      EXPECT_EQ(err.message(), "Email account is not enabled.");
    // The number is compared with the one from before because the earlier passes may have borrowed
    // already.
    EXPECT_EQ(server_->Borrows(), borrows);
  }
}

TEST_F(FolderSyncTest, BackgroundFetchOfOneFolder) {
  SpecialUseServer();
  ASSERT_FALSE(Full());
  auto rows = Rows();
  models::FolderFetchRequest inbox{account_.Id, settings_.Id, rows.at("INBOX").Id, false, true, true};
  models::FetchFolderInBackground(inbox);
  // The inbox is fetched although no mail row exists for it, unlike Sent below.
  EXPECT_EQ(synced_, (std::vector<std::string>{"INBOX"}));
  EXPECT_EQ(idle_, (std::vector<std::string>{"INBOX"}));

  // Another folder runs only when it holds mail of the account's owner,
  // whoever is signed in (nobody is, here).
  synced_.clear();
  models::FolderFetchRequest sent{account_.Id, settings_.Id, rows.at("Sent").Id, false, true, false};
  models::FetchFolderInBackground(sent);
  // Sent has no mail row yet, so the request ends without synchronising anything.
  EXPECT_TRUE(synced_.empty());
  models::KtlEmail e;
  e.Identifier = "x1";
  e.FolderId = rows.at("Sent").Id;
  e.EmailAccountId = account_.Id;
  // The row has to belong to the account's owner for the folder to count as holding mail.
  e.KtlUserId = kOwner;
  ASSERT_FALSE(models::AddKtlEmail(e).err);
  models::FetchFolderInBackground(sent);
  EXPECT_EQ(synced_, (std::vector<std::string>{"Sent"}));

  synced_.clear();
  // No folder row has this id, and the request must end quietly.
  models::FetchFolderInBackground({account_.Id, settings_.Id, 999999, false, true, false});
  EXPECT_TRUE(synced_.empty());
}

// The same passes on Dovecot, through the account's pool and the real client.
class DovecotFolderSyncTest : public imap_test::ImapAccountTest {
 protected:
  // No store opener is installed here, so the passes use the real client. Only two hooks are
  // replaced: fetches do nothing and retries follow one another without a wait.
  void SetUp() override {
    ImapAccountTest::SetUp();
    models::FolderSyncHooks hooks;
    hooks.StartFolderFetch = [](const models::FolderFetchRequest&) {};
    hooks.Pause = [](std::chrono::milliseconds) {};
    models::SetFolderSyncHooks(hooks);
  }
  void TearDown() override {
    models::ResetFolderSyncHooks();
    ImapAccountTest::TearDown();
  }
};

TEST_F(DovecotFolderSyncTest, MirrorsTheMailboxesOfARealServer) {
  const auto& user = imap_test::kFolderUser;
  auto& dovecot = imap_test::Dovecot();
  // Creation must succeed here, so this test needs a user who does not have these mailboxes yet.
  // The accented name checks the conversion of names that are not plain ASCII.
  for (const char* name : {"Work", "Work/Sub", "Caf\u00e9"})
    ASSERT_TRUE(dovecot.Doveadm({"mailbox", "create", "-u", user.Name, name}).ok());
  AccountSpec s;
  s.email = user.Name;
  s.username = user.Name;
  s.storedPassword = Stored(user.Password);
  auto account = AddAccount(s);
  auto settings = Settings(account.Id);
  ASSERT_FALSE(models::SyncFolders(account, settings, true, false, true, false, 0));
  std::map<std::string, models::EmailFolder> rows;
  for (auto& f : models::GetAllEmailFolders(kOwner, account.Id, "")) rows.emplace(f.FullName, f);
  EXPECT_EQ(rows.at("INBOX").FolderType, "inbox");
  EXPECT_EQ(rows.at("INBOX").MailCount, 8u);  // the fixture: 10 messages, 2 deleted
  EXPECT_EQ(rows.at("Sent").FolderType, "sent");
  EXPECT_EQ(rows.at("Trash").FolderType, "trash");
  EXPECT_EQ(rows.at("Work/Sub").ParentId, rows.at("Work").Id);
  ASSERT_TRUE(rows.count("Caf\u00e9"));
  // Classic IMAP sends this name in modified UTF-7, as "Caf&AOk-". The row and its identifier must
  // be based on the readable form.
  EXPECT_EQ(rows.at("Caf\u00e9").Identifier, models::FolderIdentifier("Caf\u00e9"));
  // No \All folder and none named so: Archive was made on the server.
  ASSERT_TRUE(rows.count("Archive"));
  EXPECT_EQ(rows.at("Archive").FolderType, "archive");
  // Asks Dovecot itself, since the row alone would not prove that the mailbox exists on the
  // server.
  auto listed = dovecot.Doveadm({"mailbox", "list", "-u", user.Name});
  EXPECT_NE(listed.Output.find("Archive"), std::string::npos);

  // Second pass: nothing new, no FOLDER event.
  (void)events_->Drain();
  ASSERT_FALSE(models::SyncFolders(account, settings, true, false, true, false, 0));
  size_t after = models::GetAllEmailFolders(kOwner, account.Id, "").size();
  EXPECT_EQ(after, rows.size());
  for (const auto& e : events_->Drain()) EXPECT_NE(e.value("type", ""), "FOLDER");
}

// The account dials Dovecot through a proxy that cuts the connection after a
// given share of the bytes a clean pass took, on every attempt of the pass
// (its retries included). A cut LIST is nothing listed: whatever it left out,
// no folder row goes and none comes.
TEST_F(DovecotFolderSyncTest, AListCutMidAnswerDeletesNoFolderRow) {
  const auto& user = imap_test::kFaultUser;
  auto& dovecot = imap_test::Dovecot();
  // A long answer, so that cuts fall inside it.
  for (int i = 1; i <= 40; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Listed/Box%02d", i);
    (void)dovecot.Doveadm({"mailbox", "create", "-u", user.Name, name});  // there already on a rerun
  }
  // Stands in front of Dovecot's IMAPS port; the account below is given the proxy's port instead
  // of the server's.
  kestrelle_test::FaultProxy proxy(dovecot.ImapsPort());
  AccountSpec s;
  s.email = user.Name;
  s.username = user.Name;
  s.storedPassword = Stored(user.Password);
  s.port = proxy.port();
  auto account = AddAccount(s);
  // The counter runs on over the proxy's life, so the size of the clean pass is the difference of
  // two readings.
  const uint64_t before = proxy.BytesToClient();
  ASSERT_FALSE(models::SyncFolders(account, Settings(account.Id), true, false, true, false, 0));
  const uint64_t total = proxy.BytesToClient() - before;
  // Maps each name to its row's id, so a row that was deleted and inserted again shows up as a
  // difference as well.
  auto stored = [&] {
    std::map<std::string, int64_t> out;
    for (auto& f : models::GetAllEmailFolders(kOwner, account.Id, "")) out.emplace(f.FullName, f.Id);
    return out;
  };
  const auto rows = stored();
  // The forty boxes and at least the inbox must be stored, or the comparison in the loop would
  // prove little.
  ASSERT_GT(rows.size(), 40u);
  kestrelle_test::LogCapture logs;
  // Cuts at 1/32 to 31/32 of the clean pass: with 64000 bytes, after 2000, 4000 and so on up to
  // 62000.
  for (uint64_t k = 1; k < 32; ++k) {
    SCOPED_TRACE("cut after " + std::to_string(k) + "/32 of the bytes");
    // Drops the connections kept from the pass before, so that the next one has to dial through
    // the armed proxy. It must come before Arm, because a plan applies to connections made
    // afterwards.
    models::DeleteAllImapConnectionPools();
    // The count of 1000 is far more than one pass needs, so its retries are cut too and none gets
    // a clean connection.
    proxy.Arm(kestrelle_test::FaultPlan::ToClient(kestrelle_test::Fault::Cut, total * k / 32), 1000);
    (void)models::SyncFolders(account, Settings(account.Id), true, false, true, false, 0);
    // Takes the plan away again before the next round.
    proxy.Arm(kestrelle_test::FaultPlan{}, 0);
    EXPECT_EQ(stored(), rows);
  }
  // Some cuts did fall inside the LIST answer.
  EXPECT_NE(logs.All().find("folder list fetch error"), std::string::npos);
}

// Mailboxes below "INBOX." with "." between levels (the old Courier
// layout): typed special folders, parents linked by the listed delimiter, a
// \Noselect level without a row, and a second pass that announces nothing.
TEST_F(DovecotFolderSyncTest, MailboxesBelowAnInboxPrefixWithDots) {
  const auto& user = imap_test::kDotUser;
  auto& dovecot = imap_test::Dovecot();
  // For the last name only the child is asked for, so INBOX.Ghost exists merely as a level above
  // it. Results are ignored because the mailboxes may be there from an earlier run.
  for (const char* name : {"INBOX.Work", "INBOX.Work.Sub", "INBOX.Ghost.Child"})
    (void)dovecot.Doveadm({"mailbox", "create", "-u", user.Name, name});
  AccountSpec s;
  s.email = user.Name;
  s.username = user.Name;
  s.storedPassword = Stored(user.Password);
  auto account = AddAccount(s);
  auto settings = Settings(account.Id);
  ASSERT_FALSE(models::SyncFolders(account, settings, true, false, true, false, 0));
  std::map<std::string, models::EmailFolder> rows;
  for (auto& f : models::GetAllEmailFolders(kOwner, account.Id, "")) rows.emplace(f.FullName, f);
  // Names and types of all rows, shown with any failure below, so one can see what the server
  // listed.
  std::string names;
  for (const auto& [name, row] : rows) names += name + "(" + row.FolderType + ") ";
  SCOPED_TRACE(names);
  ASSERT_TRUE(rows.count("INBOX"));
  EXPECT_EQ(rows.at("INBOX").FolderType, "inbox");
  ASSERT_TRUE(rows.count("INBOX.Sent"));
  EXPECT_EQ(rows.at("INBOX.Sent").FolderType, "sent");
  ASSERT_TRUE(rows.count("INBOX.Trash"));
  EXPECT_EQ(rows.at("INBOX.Trash").FolderType, "trash");
  ASSERT_TRUE(rows.count("INBOX.Work") && rows.count("INBOX.Work.Sub"));
  EXPECT_EQ(rows.at("INBOX.Work.Sub").ParentId, rows.at("INBOX.Work").Id);
  EXPECT_EQ(rows.at("INBOX.Work.Sub").Name, "Sub");
  // The child keeps its row even though the level above it has none.
  EXPECT_TRUE(rows.count("INBOX.Ghost.Child"));
  EXPECT_FALSE(rows.count("INBOX.Ghost"));  // \Noselect: no row

  (void)events_->Drain();
  ASSERT_FALSE(models::SyncFolders(account, settings, true, false, true, false, 0));
  // Ids are compared along with names, so the second pass must have kept the rows rather than
  // replaced them.
  std::map<std::string, int64_t> again, first;
  for (auto& f : models::GetAllEmailFolders(kOwner, account.Id, "")) again.emplace(f.FullName, f.Id);
  for (const auto& [name, row] : rows) first.emplace(name, row.Id);
  EXPECT_EQ(again, first);
  for (const auto& e : events_->Drain()) EXPECT_NE(e.value("type", ""), "FOLDER");
}

}  // namespace
