// IDLE listeners on the in-memory store: which accounts get one, the
// registry's keys, what each server update sets off, stopping one account or
// all, renewal, a server without IDLE, an IDLE that fails at once, a server
// that goes away and comes back, and LOGOUT on hosts whose connections are
// never lent again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "base/settings.h"
#include "imap/store_fixture.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/oauth_access_token.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/jobs/channels.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/mail/idle.h"
#include "models/mail/imap_connection.h"
#include "models/mail/imap_utils.h"
#include "models/mail/message_sync.h"
#include "models/mail/single_email_removal.h"
#include "models/store/email_group.h"
#include "models/store/store_ports.h"
#include "support/fake_imap/fake_imap.h"
#include "support/kit/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using imap_test::AccountSpec;

// Polls until `done` holds; a minute only detects a hang.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 60s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class IdleTest : public imap_test::StoreSyncTest {
 protected:
  void SetUp() override {
    StoreSyncTest::SetUp();
    InstallStorePorts([](models::StorePorts& ports) {
      ports.BroadcastEmailStatusNotification = [](const models::KtlEmail&, const models::KtlEmailData&) {};
      ports.BroadcastEmailConversationStatusNotification = [](int64_t) {};
    });
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = (dir_.path() / "mail").string(); });
    InstallFakeImap({"INBOX"});
    models::InstallImapIdle();
    models::FolderSyncHooks hooks;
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
    models::ImapIdleSettings idle;
    idle.Renewal = 60s;
    idle.FirstBackoff = 100ms;
    idle.MaxBackoff = 400ms;
    models::SetImapIdleSettings(idle);
    ASSERT_NO_FATAL_FAILURE(AddOwner());
    SignIn();
    account_ = AddAnnsAccount();
    inbox_ = Folder(account_.Id);
  }
  void TearDown() override {
    models::ClearCurrentAccessToken();
    models::DeleteAllEmailAccountImapIdleConnection();
    EXPECT_TRUE(models::WaitForImapIdleListeners(60s));
    EXPECT_TRUE(models::ImapIdleKeys().empty());
    while (models::PublishEmailSyncRequest().TryReceive()) {
    }
    while (models::PublishEncryptedEmailRequest().TryReceive()) {
    }
    models::SetImapIdleSettings({});
    models::ResetFolderSyncHooks();
    RestoreStore();
    base::UpdateSettings([](base::Settings& s) { s.ktl_mail_dir.clear(); });
    StoreSyncTest::TearDown();
  }

  void SignIn() {
    models::OauthAccessToken token;
    token.ResourceOwnerId = kOwner;
    models::SetCurrentAccessToken(token);
  }

  models::EmailFolder Folder(int64_t accountId) {
    return AddFolder(accountId, "INBOX", "inbox");
  }
  std::string Key(int64_t accountId) { return std::to_string(accountId) + "_INBOX"; }
  bool HasKey(const std::string& key) {
    auto keys = models::ImapIdleKeys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  }
  size_t Runs() {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_.size();
  }
  // Stores what the server holds, with the real message run.
  void StoreAll() {
    auto folder = models::GetEmailFolderById(inbox_.Id).value;
    ASSERT_FALSE(models::SyncEmails(account_, Settings(account_.Id), {folder}, 0, 0, false, true, false));
  }
  std::map<std::string, models::KtlEmail> ByUid() {
    std::map<std::string, models::KtlEmail> out;
    for (auto& r : models::GetFolderEmails(kOwner, inbox_.Id)) out[r.UniqueIdentifier] = r;
    return out;
  }

  kestrelle_test::TempDir dir_{"idle"};
  models::EmailAccount account_;
  models::EmailFolder inbox_;
  std::mutex mu_;
  std::vector<std::string> runs_;
};

TEST(IdleActions, EachUpdateKind) {
  using K = imap::IdleUpdate::Kind;
  auto update = [](K kind, uint32_t uid, std::vector<std::string> flags) {
    imap::IdleUpdate u;
    u.kind = kind;
    u.Uid = uid;
    u.HasFlags = true;
    u.Flags = std::move(flags);
    return u;
  };
  struct Case {
    const char* name;
    imap::IdleUpdate update;
    models::IdleAction action;
  };
  const std::vector<Case> cases = {
      {"new count", update(K::Mailbox, 0, {}), models::IdleAction::SyncFolder},
      {"FETCH with UID and flags", update(K::Message, 7, {"\\Seen"}), models::IdleAction::UpdateFlags},
      {"FETCH without UID", update(K::Message, 0, {"\\Seen"}), models::IdleAction::Reconcile},
      {"FETCH with UID, no flag", update(K::Message, 7, {}), models::IdleAction::Reconcile},
      {"expunge", update(K::Expunge, 0, {}), models::IdleAction::Reconcile},
      {"alert", update(K::Status, 0, {}), models::IdleAction::Log},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(models::IdleActionFor(c.update), c.action);
  }
}

// Primary-first order: the first unverified account gets the one event of
// the call, a later one none; only verified accounts get a listener.
TEST_F(IdleTest, StartListensOnVerifiedAccountsAndReportsOneUnverified) {
  // account_ (verified) exists; two unverified accounts follow.
  AccountSpec s;
  s.email = "u1@example.com";
  s.isAuthenticated = 0;
  auto u1 = AddAccount(s);
  s.email = "u2@example.com";
  auto u2 = AddAccount(s);
  Folder(u1.Id);
  Folder(u2.Id);
  (void)events_->Drain();
  ASSERT_FALSE(models::StartImapIdle(kOwner));
  ASSERT_TRUE(Eventually([&] { return server_->Idlers() == 1; }));
  EXPECT_EQ(models::ImapIdleKeys(), std::vector<std::string>{Key(account_.Id)});
  std::vector<int64_t> reported;
  for (const auto& e : events_->Drain())
    if (e.value("type", "") == "EMAIL_AUTHENTICATION_FAILED") reported.push_back(e["data"]["email_account_id"]);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_TRUE(reported[0] == u1.Id || reported[0] == u2.Id);

  // A second start for the same inbox: no second IDLE.
  ASSERT_FALSE(models::StartImapIdle(kOwner));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_->Idlers(), 1u);
  EXPECT_EQ(server_->Count("IDLE"), 1u);
}

// What each update sets off: new mail runs the folder's message run and asks
// for the service's encrypted mail; a flag change with a UID updates that
// message; one without UID and an expunge reconcile the folder.
TEST_F(IdleTest, UpdatesSetOffTheirActions) {
  for (int i = 1; i <= 3; ++i)
    server_->Append("INBOX", {}, "Message-ID: <i" + std::to_string(i) + "@x>\r\nFrom: a@x\r\nSubject: s\r\n");
  StoreAll();
  while (models::PublishEmailSyncRequest().TryReceive()) {
  }
  fake_imap::Faults withUid;
  withUid.IdleFetchWithUid = true;
  server_->SetFaults(withUid);
  ASSERT_FALSE(models::StartImapIdle(kOwner));
  ASSERT_TRUE(Eventually([&] { return server_->Idlers() == 1; }));

  server_->Append("INBOX", {}, "Message-ID: <i4@x>\r\nSubject: s\r\n");
  ASSERT_TRUE(Eventually([&] { return Runs() == 1; }));
  EXPECT_EQ(runs_[0], std::to_string(account_.Id) + ":INBOX:0,0,000");
  std::optional<models::EncryptedEmailRequestEvent> request;
  ASSERT_TRUE(Eventually([&] { return bool(request = models::PublishEncryptedEmailRequest().TryReceive()); }));
  EXPECT_EQ(request->TriggeredBy, "Imap idle triggered");
  EXPECT_EQ(request->UserId, kOwner);

  server_->SetFlags("INBOX", 2, {"\\Seen"});
  ASSERT_TRUE(Eventually([&] { return ByUid()["2"].IsRead == 1; }));
  EXPECT_EQ(server_->Count("FETCH 1:*"), 0u);  // the UID branch: no reconciliation

  server_->SetFaults({});  // flag changes now come without UID, as Dovecot sends them
  ASSERT_TRUE(Eventually([&] { return server_->Idlers() == 1; }));
  server_->SetFlags("INBOX", 3, {"\\Flagged"});
  ASSERT_TRUE(Eventually([&] { return ByUid()["3"].IsFlagged == 1; }));
  EXPECT_EQ(server_->Count("FETCH 1:*"), 1u);

  (void)events_->Drain();
  const std::string gone = ByUid()["1"].Identifier;
  server_->Expunge("INBOX", 1);
  ASSERT_TRUE(Eventually([&] { return !ByUid().count("1"); }));
  bool announced = false;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : events_->Drain())
      if (e.value("type", "") == "EMAIL_REMOVE" && e.value("data", "") == gone) announced = true;
    return announced;
  }));
  EXPECT_EQ(Runs(), 1u);
}

// New mail asks for the encrypted mail of the account's owner, even when the
// last request the server checked was another user's (the process-wide
// record then names that user).
TEST_F(IdleTest, NewMailAsksForTheAccountOwnersEncryptedMail) {
  ASSERT_FALSE(models::StartImapIdle(kOwner));
  ASSERT_TRUE(Eventually([&] { return server_->Idlers() == 1; }));
  models::OauthAccessToken other;
  other.ResourceOwnerId = kOwner + 1;
  models::SetCurrentAccessToken(other);

  server_->Append("INBOX", {}, "Message-ID: <o1@x>\r\nSubject: s\r\n");
  std::optional<models::EncryptedEmailRequestEvent> request;
  ASSERT_TRUE(Eventually([&] { return bool(request = models::PublishEncryptedEmailRequest().TryReceive()); }));
  EXPECT_EQ(request->UserId, kOwner);
}

// Stopping account 1 leaves account 12 idling (a key prefix is the id and
// "_"); the stopped one starts again at once while the user is signed in.
TEST_F(IdleTest, StoppingOneAccountLeavesTheOthers) {
  const int64_t first = account_.Id;
  const int64_t wanted = first * 10 + 2;  // "1" and "12", "3" and "32", ...
  models::EmailAccount other;
  for (int i = 0; i < 200 && other.Id != wanted; ++i) {
    AccountSpec s;
    s.email = "x" + std::to_string(i) + "@example.com";
    s.enabled = 0;
    other = AddAccount(s);
  }
  ASSERT_EQ(other.Id, wanted);
  other.EmailAccountEnabled = 1;
  ASSERT_FALSE(models::UpdateEmailAccountById(other));
  Folder(other.Id);
  ASSERT_FALSE(models::StartImapIdle(kOwner));
  ASSERT_TRUE(Eventually([&] { return server_->Idlers() == 2; }));
  EXPECT_EQ(models::ImapIdleKeys().size(), 2u);
  const size_t borrows = server_->Borrows();

  models::DeleteEmailAccountImapIdleConnectionForAllFolder(first);
  // One session ends and one new one starts: the first account's.
  ASSERT_TRUE(Eventually([&] { return server_->Borrows() == borrows + 1 && server_->Idlers() == 2; }));
  EXPECT_TRUE(HasKey(Key(first)));
  EXPECT_TRUE(HasKey(Key(wanted)));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_->Borrows(), borrows + 1);
}

// Sign-out: every listener ends, none starts again, no key remains.
TEST_F(IdleTest, SignOutEndsEveryListener) {
  ASSERT_FALSE(models::StartImapIdle(kOwner));
  ASSERT_TRUE(Eventually([&] { return server_->Idlers() == 1; }));
  models::ClearCurrentAccessToken();
  models::DeleteAllEmailAccountImapIdleConnection();
  ASSERT_TRUE(models::WaitForImapIdleListeners(60s));
  EXPECT_TRUE(models::ImapIdleKeys().empty());
  EXPECT_EQ(server_->Idlers(), 0u);
  const size_t borrows = server_->Borrows();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_->Borrows(), borrows);
}

// Renewal: DONE and IDLE again on the same session, the listener kept.
TEST_F(IdleTest, RenewsOnTheSameSession) {
  auto idle = models::GetImapIdleSettings();
  idle.Renewal = 200ms;
  models::SetImapIdleSettings(idle);
  ASSERT_FALSE(models::StartImapIdle(kOwner));
  ASSERT_TRUE(Eventually([&] { return server_->Count("IDLE") >= 4; }));
  EXPECT_GE(server_->Count("DONE"), 3u);
  EXPECT_EQ(server_->Borrows(), 1u);
  EXPECT_EQ(models::ImapIdleKeys(), std::vector<std::string>{Key(account_.Id)});
}

// A server without IDLE: the connection goes back, no key remains, the
// listener does not try again.
TEST_F(IdleTest, NoIdleCapabilityLeavesNoKey) {
  fake_imap::Faults f;
  f.NoIdle = true;
  server_->SetFaults(f);
  ASSERT_FALSE(models::StartImapIdle(kOwner));
  ASSERT_TRUE(models::WaitForImapIdleListeners(60s));
  EXPECT_TRUE(models::ImapIdleKeys().empty());
  EXPECT_EQ(server_->Count("IDLE"), 0u);
  EXPECT_EQ(server_->Borrows(), 1u);
}

// An IDLE that fails as it is sent is tried again after the program's
// back-off, 2 s doubling: in 10 s at 0, 2 and 6 s (a retry at once would make
// thousands); the key stays while it retries.
TEST_F(IdleTest, FailingIdleBacksOff) {
  models::SetImapIdleSettings({});
  fake_imap::Faults f;
  f.IdleFailsAtOnce = true;
  server_->SetFaults(f);
  ASSERT_FALSE(models::StartImapIdle(kOwner));
  std::this_thread::sleep_for(10s);
  const size_t tries = server_->Count("IDLE");
  EXPECT_GE(tries, 2u);
  EXPECT_LE(tries, 4u);
  EXPECT_TRUE(HasKey(Key(account_.Id)));
}

// A server that drops every idling session (a restart): the listener comes
// back within its back-off and new mail reaches it again.
TEST_F(IdleTest, ComesBackAfterTheServerDroppedIt) {
  ASSERT_FALSE(models::StartImapIdle(kOwner));
  ASSERT_TRUE(Eventually([&] { return server_->Idlers() == 1; }));
  server_->KickIdlers();
  ASSERT_TRUE(Eventually([&] { return server_->Borrows() == 2 && server_->Idlers() == 1; }));
  server_->Append("INBOX", {}, "Message-ID: <k@x>\r\n");
  ASSERT_TRUE(Eventually([&] { return Runs() == 1; }));
}

// Hosts whose connections are never lent again get LOGOUT when the listener
// ends; others go back to the pool without it.
TEST_F(IdleTest, LogoutOnNeverReusedHosts) {
  struct Case {
    const char* host;
    size_t logouts;
  };
  auto deployment = models::GetImapDeploymentSettings();
  for (const Case& c : {Case{"imap.example.org", 0}, Case{deployment.YahooImapHost.c_str(), 1}}) {
    SCOPED_TRACE(c.host);
    auto settings = Settings(account_.Id);
    settings.IncomingServerHost = c.host;
    ASSERT_FALSE(models::UpdateEmailSettingsById(settings));
    server_->ClearCommands();
    ASSERT_FALSE(models::StartImapIdle(kOwner));
    ASSERT_TRUE(Eventually([&] { return server_->Idlers() == 1; }));
    models::DeleteAllEmailAccountImapIdleConnection();
    ASSERT_TRUE(models::WaitForImapIdleListeners(60s));
    EXPECT_EQ(server_->Count("LOGOUT"), c.logouts);
  }
}

}  // namespace
