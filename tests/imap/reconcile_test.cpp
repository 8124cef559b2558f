// The reconciliation of flags and deletions on the in-memory store: what a
// folder loses and keeps when the server expunged, only marked \Deleted,
// emptied, restricted, cut the fetch short or changed UIDVALIDITY; a folder in
// step writes and announces nothing; the drivers over a user's accounts and
// the reload of one folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "base/settings.h"
#include "lib/helpers.h"
#include "imap/store_fixture.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/oauth_access_token.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/jobs/channels.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/mail/folder_sync_state.h"
#include "models/mail/imap_utils.h"
#include "models/mail/message_sync.h"
#include "models/mail/reconcile.h"
#include "models/mail/single_email_removal.h"
#include "models/store/email_group.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_data.h"
#include "models/store/store_ports.h"
#include "orm/db.h"
#include "support/fake_imap/fake_imap.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"

namespace {

using imap_test::AccountSpec;

std::string Header(int i, const std::string& box = "") {
  return "Message-ID: <m" + std::to_string(i) + box + "@x>\r\nFrom: John <john@example.org>\r\nTo: ann@example.com\r\n"
         "Subject: S" + std::to_string(i) + "\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\n";
}

class ReconcileTest : public imap_test::StoreSyncTest {
 protected:
  void SetUp() override {
    StoreSyncTest::SetUp();
    InstallStorePorts([this](models::StorePorts& ports) {
      ports.BroadcastEmailStatusNotification = [this](const models::KtlEmail& e, const models::KtlEmailData&) {
        std::lock_guard<std::mutex> lock(mu_);
        statusEvents_.push_back(e.UniqueIdentifier);
      };
      ports.BroadcastEmailConversationStatusNotification = [this](int64_t id) {
        std::lock_guard<std::mutex> lock(mu_);
        conversationEvents_.push_back(id);
      };
    });
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = (dir_.path() / "mail").string(); });
    InstallFakeImap({"INBOX"});
    models::FolderSyncHooks hooks;
    hooks.StartFolderFetch = [this](const models::FolderFetchRequest& r) {
      std::lock_guard<std::mutex> lock(mu_);
      fetches_.push_back(r);
    };
    hooks.SyncEmails = [this](const models::EmailAccount& a, const models::EmailSettings&,
                              const std::vector<models::EmailFolder>& folders, uint32_t from, uint32_t to, bool prefetch,
                              bool headersOnly, bool background) -> ktl::Error {
      std::lock_guard<std::mutex> lock(mu_);
      runs_.push_back(std::to_string(a.Id) + ":" + folders.at(0).FullName + ":" + std::to_string(from) + "," +
                      std::to_string(to) + "," + std::to_string(prefetch) + std::to_string(headersOnly) +
                      std::to_string(background));
      return {};
    };
    models::SetFolderSyncHooks(hooks);
    ASSERT_NO_FATAL_FAILURE(AddOwner());
    account_ = AddAnnsAccount();
    settings_ = Settings(account_.Id);
    inbox_ = Folder(account_.Id, "INBOX");
  }
  void TearDown() override {
    while (models::PublishEmailSyncRequest().TryReceive()) {
    }
    models::ResetFolderSyncHooks();
    RestoreStore();
    models::ClearCurrentAccessToken();
    base::UpdateSettings([](base::Settings& s) { s.ktl_mail_dir.clear(); });
    StoreSyncTest::TearDown();
  }

  models::EmailFolder Folder(int64_t accountId, const std::string& name) {
    return AddFolder(accountId, name, name == "INBOX" ? "inbox" : "unknown");
  }

  // n messages on the server, stored by the message run (the real one).
  // A mailbox of its own on the server and its folder row, as inbox_.
  void UseBox(const std::string& name) {
    fake_imap::Mailbox box;
    box.Name = name;
    server_->AddMailbox(box);
    inbox_ = Folder(account_.Id, name);
  }

  void Store(int n) {
    for (int i = 1; i <= n; ++i) server_->Append(inbox_.FullName, {}, Header(i, inbox_.FullName));
    auto fresh = models::GetEmailFolderById(inbox_.Id);
    ASSERT_FALSE(models::SyncEmails(account_, settings_, {fresh.value}, 0, 0, false, true, false));
    ASSERT_EQ(Rows().size(), static_cast<size_t>(n));
    (void)events_->Drain();
    server_->ClearCommands();
  }

  std::vector<models::KtlEmail> Rows() { return models::GetFolderEmails(kOwner, inbox_.Id); }
  std::map<std::string, models::KtlEmail> ByUid() {
    std::map<std::string, models::KtlEmail> out;
    for (auto& r : Rows()) out[r.UniqueIdentifier] = r;
    return out;
  }
  std::vector<std::string> Removed() {
    std::vector<std::string> out;
    for (const auto& e : events_->Drain())
      if (e.value("type", "") == "EMAIL_REMOVE") out.push_back(e.value("data", ""));
    return out;
  }
  models::EmailFolder Fresh(const models::EmailFolder& f) { return models::GetEmailFolderById(f.Id).value; }

  // A copy the program stored itself: no UID yet.
  models::KtlEmail AddLocalCopy() {
    models::KtlEmail e;
    e.Identifier = lib::NewXid();
    e.FolderId = inbox_.Id;
    e.EmailAccountId = account_.Id;
    e.KtlUserId = kOwner;
    e.MessageId = "local" + inbox_.FullName + "@x";
    EXPECT_FALSE(models::AddKtlEmail(e).err);
    return e;
  }

  kestrelle_test::TempDir dir_{"reconcile"};
  models::EmailAccount account_;
  models::EmailSettings settings_;
  models::EmailFolder inbox_;
  std::mutex mu_;
  std::vector<std::string> statusEvents_;
  std::vector<int64_t> conversationEvents_;
  std::vector<models::FolderFetchRequest> fetches_;
  std::vector<std::string> runs_;
};

// Five stored messages (UIDs 1..5) and a copy without UID; the server then
// changes as the case says. What stays, what goes, what is read or flagged.
TEST_F(ReconcileTest, FolderScenarios) {
  struct Case {
    const char* name;
    std::function<void(fake_imap::Server&, models::EmailFolder&, const std::string&)> change;
    std::set<std::string> kept;     // UIDs still stored ("" the local copy)
    std::set<std::string> read;     // UIDs read afterwards
    std::set<std::string> flagged;  // UIDs flagged afterwards
    size_t flagEvents;
    bool fetched;  // FETCH 1:* sent
  };
  const std::vector<Case> cases = {
      {"in step", [](fake_imap::Server&, models::EmailFolder&, const std::string&) {}, {"", "1", "2", "3", "4", "5"}, {}, {}, 0, true},
      {"expunged",
       [](fake_imap::Server& s, models::EmailFolder&, const std::string& b) {
         s.Expunge(b, 2);
         s.Expunge(b, 5);
       },
       {"", "1", "3", "4"}, {}, {}, 0, true},
      {"only \\Deleted", [](fake_imap::Server& s, models::EmailFolder&, const std::string& b) { s.SetFlags(b, 2, {"\\Deleted"}); },
       {"", "1", "2", "3", "4", "5"}, {}, {}, 0, true},
      {"read and flagged elsewhere (any letter case)",
       [](fake_imap::Server& s, models::EmailFolder&, const std::string& b) {
         s.SetFlags(b, 1, {"\\SEEN"});
         s.SetFlags(b, 3, {"\\Flagged", "\\Seen"});
       },
       {"", "1", "2", "3", "4", "5"}, {"1", "3"}, {"3"}, 2, true},
      {"emptied",
       [](fake_imap::Server& s, models::EmailFolder&, const std::string& b) {
         for (uint32_t u = 1; u <= 5; ++u) s.Expunge(b, u);
       },
       {""}, {}, {}, 0, false},
      {"restricted",
       [](fake_imap::Server& s, models::EmailFolder& f, const std::string& b) {
         for (uint32_t u = 1; u <= 5; ++u) s.Expunge(b, u);
         f.Restricted = 1;
         EXPECT_FALSE(models::UpdateEmailFolderColumnsById(f, {"Restricted"}));
       },
       {"", "1", "2", "3", "4", "5"}, {}, {}, 0, false},
      {"cut mid-fetch: flags so far applied, nothing removed",
       [](fake_imap::Server& s, models::EmailFolder&, const std::string& b) {
         s.SetFlags(b, 1, {"\\Seen"});
         s.SetFlags(b, 4, {"\\Seen"});
         s.Expunge(b, 3);
         fake_imap::Faults f;
         f.FlagFetchCutAfter = 2;
         s.SetFaults(f);
       },
       {"", "1", "2", "3", "4", "5"}, {"1"}, {}, 1, true},
      {"UIDVALIDITY changed: no flag, no removal, the folder re-keyed first",
       [](fake_imap::Server& s, models::EmailFolder&, const std::string& b) {
         s.SetFlags(b, 1, {"\\Seen"});
         s.Expunge(b, 2);
         s.Renumber(b, 77, 100);
       },
       {"", "1", "2", "3", "4", "5"}, {}, {}, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseBox("Box" + std::to_string(++n));
    server_->SetFaults({});
    Store(5);
    AddLocalCopy();
    auto before = ByUid();
    auto folder = Fresh(inbox_);
    c.change(*server_, folder, inbox_.FullName);
    statusEvents_.clear();
    fetches_.clear();
    ASSERT_FALSE(models::SyncDeletedEmails(account_, {Fresh(inbox_)}));

    auto after = ByUid();
    std::set<std::string> kept, read, flagged;
    for (const auto& [uid, row] : after) {
      kept.insert(uid);
      if (row.IsRead) read.insert(uid);
      if (row.IsFlagged) flagged.insert(uid);
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(flagged, c.flagged);
    EXPECT_EQ(statusEvents_.size(), c.flagEvents);
    EXPECT_EQ(server_->Count("FETCH 1:*"), c.fetched ? 1u : 0u);
    // Each removed copy announced once, and only those.
    std::set<std::string> removedIds;
    for (const auto& id : Removed()) EXPECT_TRUE(removedIds.insert(id).second) << id;
    std::set<std::string> expected;
    for (const auto& [uid, row] : before) {
      if (!after.count(uid)) expected.insert(row.Identifier);
    }
    EXPECT_EQ(removedIds, expected);
    // A removed message's content row goes with its last copy.
    for (const auto& [uid, row] : before) {
      if (!after.count(uid)) {
        EXPECT_TRUE(models::GetKtlEmailDataByMessageId(account_.Id, row.MessageId).err) << uid;
      }
    }
    const bool rekey = std::string(c.name).rfind("UIDVALIDITY", 0) == 0;
    ASSERT_EQ(fetches_.size(), rekey ? 1u : 0u);
    if (rekey) {
      EXPECT_EQ(fetches_[0].FolderId, inbox_.Id);
    }
    if (std::string(c.name) == "restricted") {
      EXPECT_EQ(server_->Count("EXAMINE"), 0u);
    }
  }
}

// A folder of 10,000 messages in step with its server: one FETCH, no row
// written, no event.
TEST_F(ReconcileTest, UnchangedLargeFolderWritesAndSendsNothing) {
  constexpr int kMessages = 10000;
  for (int i = 1; i <= kMessages; ++i) server_->Append("INBOX", i % 3 ? std::vector<std::string>{} : std::vector<std::string>{"\\Seen"}, Header(i));
  ASSERT_FALSE(orm::Transaction([&]() -> ktl::Error {
    for (int i = 1; i <= kMessages; ++i) {
      models::KtlEmail e;
      e.Identifier = lib::NewXid();
      e.UniqueIdentifier = std::to_string(i);
      e.FolderId = inbox_.Id;
      e.EmailAccountId = account_.Id;
      e.KtlUserId = kOwner;
      e.MessageId = "m" + std::to_string(i) + "@x";
      e.IsRead = i % 3 ? 0 : 1;
      if (auto id = models::AddKtlEmail(e); id.err) return id.err;
    }
    return {};
  }));
  (void)events_->Drain();
  auto changes = orm::Query("SELECT total_changes()");
  ASSERT_FALSE(changes.err);
  const int64_t before = std::get<int64_t>(changes.value[0][0]);
  ASSERT_FALSE(models::SyncDeletedEmails(account_, {Fresh(inbox_)}));
  changes = orm::Query("SELECT total_changes()");
  ASSERT_FALSE(changes.err);
  EXPECT_EQ(std::get<int64_t>(changes.value[0][0]), before);
  EXPECT_TRUE(events_->Drain().empty());
  EXPECT_TRUE(statusEvents_.empty());
  EXPECT_EQ(server_->Count("FETCH 1:*"), 1u);
  EXPECT_EQ(Rows().size(), static_cast<size_t>(kMessages));
}

// The comparison alone: a UID the server lists twice, a UID stored that does
// not parse, and a fetch that ended early.
TEST(FolderComparison, Table) {
  auto copy = [](const std::string& uid, int read) {
    models::KtlEmail e;
    e.UniqueIdentifier = uid;
    e.IsRead = read;
    return e;
  };
  struct Case {
    const char* name;
    std::vector<models::KtlEmail> stored;
    std::vector<std::pair<uint32_t, std::vector<std::string>>> seen;
    bool complete;
    std::vector<std::string> changed, removed;
  };
  const std::vector<Case> cases = {
      {"nothing stored", {}, {{1, {"\\Seen"}}}, true, {}, {}},
      {"read on the server", {copy("1", 0), copy("2", 1)}, {{1, {"\\Seen"}}, {2, {"\\Seen"}}}, true, {"1"}, {}},
      {"unread on the server", {copy("1", 1)}, {{1, {}}}, true, {"1"}, {}},
      {"gone", {copy("1", 0), copy("2", 0)}, {{2, {}}}, true, {}, {"1"}},
      {"gone, fetch cut", {copy("1", 0), copy("2", 0)}, {{2, {}}}, false, {}, {}},
      {"no UID stays", {copy("", 0)}, {}, true, {}, {}},
      {"unreadable UID goes", {copy("x7", 0)}, {}, true, {}, {"x7"}},
      {"listed twice", {copy("3", 0)}, {{3, {"\\Seen"}}, {3, {"\\Seen"}}}, true, {"3"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::FolderComparison comparison(c.stored);
    for (const auto& [uid, flags] : c.seen) comparison.Seen(uid, flags);
    auto out = comparison.Finish(c.complete);
    std::vector<std::string> changed, removed;
    for (const auto& e : out.flagChanges) changed.push_back(e.UniqueIdentifier);
    for (const auto& e : out.removals) removed.push_back(e.UniqueIdentifier);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(removed, c.removed);
  }
}

// The drivers: every enabled account of the user (primary first) on all its
// folders; an unauthenticated one announced, not reconciled; a folder of
// another account given to an account is not compared with its server.
TEST_F(ReconcileTest, SyncAllEmailsOverAccounts) {
  Store(3);
  AccountSpec second;
  second.email = "bob@example.com";
  second.isAuthenticated = 0;
  auto unverified = AddAccount(second);
  auto otherInbox = Folder(unverified.Id, "INBOX");
  server_->Expunge("INBOX", 1);
  (void)events_->Drain();

  // A folder of the unverified account handed over with account 0: it is
  // not reconciled against the verified account's server.
  ASSERT_FALSE(models::SyncAllEmails(kOwner, 0, {otherInbox}));
  EXPECT_EQ(Rows().size(), 3u);
  ASSERT_FALSE(models::SyncAllEmails(kOwner, 0, {}));
  EXPECT_EQ(Rows().size(), 2u);
  int authEvents = 0;
  for (const auto& e : events_->Drain()) {
    if (e.value("type", "") != "EMAIL_AUTHENTICATION_FAILED") continue;
    ++authEvents;
    EXPECT_EQ(e["data"]["email_account_id"], unverified.Id);
    EXPECT_EQ(e["data"]["use_oauth"], false);
  }
  EXPECT_EQ(authEvents, 2);  // one per call
  // Another user's call touches nothing.
  server_->Expunge("INBOX", 2);
  ASSERT_FALSE(models::SyncAllEmails(kOwner + 1, 0, {}));
  EXPECT_EQ(Rows().size(), 2u);
}

// The reload of one folder runs the message run of the acting user's own
// folder, once, first batch with bodies; nothing otherwise. Whoever is
// signed in has no say.
TEST_F(ReconcileTest, ReloadEmailboxOnlyForTheActingUsersFolder) {
  AccountSpec disabled;
  disabled.email = "off@example.com";
  disabled.enabled = 0;
  auto off = AddAccount(disabled);
  Folder(off.Id, "INBOX");
  AccountSpec unverified;
  unverified.email = "unverified@example.com";
  unverified.isAuthenticated = 0;
  auto locked = AddAccount(unverified);
  Folder(locked.Id, "INBOX");
  struct Case {
    const char* name;
    int64_t user;      // the one the reload acts for
    int64_t signedIn;  // the process-wide token's, which must not matter
    int64_t account;
    std::string folder;
    size_t runs;
    bool authEvent = false;
  };
  const std::vector<Case> cases = {
      {"no user", 0, kOwner, account_.Id, "INBOX", 0},
      {"another user's reload", kOwner + 1, kOwner, account_.Id, "INBOX", 0},
      {"disabled account", kOwner, kOwner, off.Id, "INBOX", 0},
      {"no such folder", kOwner, kOwner, account_.Id, "Nope", 0},
      {"unauthenticated account", kOwner, kOwner, locked.Id, "INBOX", 0, true},
      {"own folder", kOwner, kOwner, account_.Id, "INBOX", 1},
      {"own folder, nobody signed in", kOwner, 0, account_.Id, "INBOX", 1},
      {"own folder, another user signed in", kOwner, kOwner + 1, account_.Id, "INBOX", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs_.clear();
    models::ClearCurrentAccessToken();
    if (c.signedIn) {
      models::OauthAccessToken token;
      token.ResourceOwnerId = c.signedIn;
      models::SetCurrentAccessToken(token);
    }
    (void)events_->Drain();
    models::ReloadEmailbox(c.user, c.account, c.folder);
    ASSERT_EQ(runs_.size(), c.runs);
    int authEvents = 0;
    for (const auto& e : events_->Drain()) {
      if (e.value("type", "") != "EMAIL_AUTHENTICATION_FAILED") continue;
      ++authEvents;
      EXPECT_EQ(e["data"]["email_account_id"], locked.Id);
    }
    EXPECT_EQ(authEvents, c.authEvent ? 1 : 0);
    if (c.runs) {
      EXPECT_EQ(runs_[0], std::to_string(account_.Id) + ":INBOX:0,0,000");
    }
  }
}

// Two users' reloads from several threads while the signed-in user keeps
// changing between them (as interleaved requests make it): each reload
// re-reads its own user's folder and no other, every time.
TEST_F(ReconcileTest, InterleavedUsersReloadOnlyTheirOwnFolders) {
  constexpr int64_t kOther = kOwner + 1;
  AccountSpec spec;
  spec.email = "bob@example.com";
  auto bob = AddAccount(spec);
  bob.EmailAccountKtlUserId = kOther;
  ASSERT_FALSE(models::UpdateEmailAccountColumnsById(bob, {"EmailAccountKtlUserId"}));
  auto bobsInbox = Folder(bob.Id, "INBOX");
  bobsInbox.KtlUserId = kOther;
  ASSERT_FALSE(models::UpdateEmailFolderColumnsById(bobsInbox, {"KtlUserId"}));

  struct Reload {
    int64_t user;
    int64_t account;
  };
  const std::vector<Reload> who = {{kOwner, account_.Id}, {kOther, bob.Id}};
  constexpr int kThreadsEach = 3, kRounds = 20;
  std::atomic<bool> done{false};
  std::thread signer([&] {
    // Each user's requests sign in in turn.
    for (int i = 0; !done.load(); ++i) {
      models::OauthAccessToken token;
      token.ResourceOwnerId = who[static_cast<size_t>(i) % 2].user;
      models::SetCurrentAccessToken(token);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (const auto& r : who) {
    for (int t = 0; t < kThreadsEach; ++t) {
      threads.emplace_back([&, r] {
        for (int i = 0; i < kRounds; ++i) {
          models::ReloadEmailbox(r.user, r.account, "INBOX");
          // The other user's account named by this user: nothing.
          models::ReloadEmailbox(r.user, r.account == bob.Id ? account_.Id : bob.Id, "INBOX");
        }
      });
    }
  }
  kestrelle_test::FinishWithin(std::chrono::seconds(60), [&] {
    for (auto& t : threads) t.join();
  }, "reloads ended");
  done = true;
  signer.join();
  std::map<std::string, int> counted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& run : runs_) ++counted[run];
  }
  const int each = kThreadsEach * kRounds;
  EXPECT_EQ(counted, (std::map<std::string, int>{{std::to_string(account_.Id) + ":INBOX:0,0,000", each},
                                                 {std::to_string(bob.Id) + ":INBOX:0,0,000", each}}));
}

}  // namespace
