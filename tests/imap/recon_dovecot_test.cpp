// Reconciliation and IDLE against Dovecot, with doveadm as the other client:
// an expunge and a flag change reach the store; an idling inbox brings new
// mail, \Seen and expunges within a bounded wait; renewal keeps the session;
// a kicked session and a restarted server bring the listener back; sign-out
// leaves no key and no session.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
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
#include "models/mail/reconcile.h"
#include "models/mail/single_email_removal.h"
#include "models/store/email_group.h"
#include "models/store/store_ports.h"
#include "orm/db.h"
#include "support/kit/log_capture.h"
#include "support/kit/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using imap_test::AccountSpec;
using imap_test::kReconUser;
using imap_test::Dovecot;

// Polls every 50 ms until the condition holds or the time is up. The condition runs on the calling
// thread and may run many times, so it must bear repeating.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 60s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and a bound of zero still gets one check.
  return done();
}

// Counts matches that do not overlap: "aa" is found once in "aaa". The search moves on by the
// length of the sought text, which must therefore not be empty.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Signs in an owner with one account and its INBOX on the running Dovecot. Tests change the
// mailbox through doveadm, as another client would, then watch the store, the events and the log
// for the effect.
class DovecotReconTest : public imap_test::StoreSyncTest {
 protected:
  void SetUp() override {
    StoreSyncTest::SetUp();
    InstallStorePorts(&IdentifierRows);
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = (dir_.path() / "mail").string(); });
    models::ResetFolderSyncHooks();
    models::InstallImapIdle();
    // The server outlives a single test, and tests expunge, flag and deliver mail, so each one
    // starts from a reset inbox.
    Dovecot().ResetInbox(kReconUser.Name);
    // A failed ASSERT inside a helper only leaves that helper. The macro makes it end the set-up
    // as well.
    ASSERT_NO_FATAL_FAILURE(AddOwner());
    models::OauthAccessToken token;
    token.ResourceOwnerId = kOwner;
    models::SetCurrentAccessToken(token);
    AccountSpec s;
    s.email = kReconUser.Name;
    s.username = kReconUser.Name;
    s.storedPassword = Stored(kReconUser.Password);
    account_ = AddAccount(s);
    inbox_ = AddFolder(account_.Id, "INBOX", "inbox");
    ASSERT_GT(inbox_.Id, 0);
  }
  void TearDown() override {
    models::ClearCurrentAccessToken();
    models::DeleteAllEmailAccountImapIdleConnection();
    // Listeners run on after being told to stop, so they must have ended before the store and the
    // mail directory are taken away below.
    EXPECT_TRUE(models::WaitForImapIdleListeners(60s));
    // Two tests shorten the renewal or the back-off, so default settings go back in for the next
    // test.
    models::SetImapIdleSettings({});
    models::ResetFolderSyncHooks();
    // The channels outlive the fixture. Requests left in them would otherwise turn up in a later
    // test.
    while (models::PublishEmailSyncRequest().TryReceive()) {
    }
    while (models::PublishEncryptedEmailRequest().TryReceive()) {
    }
    while (models::PublishPendingEmailHeaderDownloadProcess().TryReceive()) {
    }
    RestoreStore();
    base::UpdateSettings([](base::Settings& s) { s.ktl_mail_dir.clear(); });
    StoreSyncTest::TearDown();
  }

  void StoreAll() {
    // The folder row is read afresh, since the copy kept from set-up does not follow changes made
    // to the stored row.
    auto folder = models::GetEmailFolderById(inbox_.Id).value;
    ASSERT_FALSE(models::SyncEmails(account_, Settings(account_.Id), {folder}, 0, 0, false, true, false));
    while (models::PublishEmailSyncRequest().TryReceive()) {
    }
  }
  // Keyed by the UID as text. Rows with the same UID would collapse into one entry, the last one
  // winning, so the size equals the number of rows only while UIDs are distinct.
  std::map<std::string, models::KtlEmail> ByUid() {
    std::map<std::string, models::KtlEmail> out;
    for (auto& r : models::GetFolderEmails(kOwner, inbox_.Id)) out[r.UniqueIdentifier] = r;
    return out;
  }
  // Takes the id without angle brackets, although Deliver writes them into the header. Gives
  // nullopt when no row matches, which is how tests see that a message is gone.
  std::optional<models::KtlEmail> ByMessageId(const std::string& id) {
    for (auto& r : models::GetFolderEmails(kOwner, inbox_.Id))
      if (r.MessageId == id) return r;
    return std::nullopt;
  }
  // The ASSERT ends only this helper: the test is marked as failed, but its next lines still run.
  void Doveadm(const std::vector<std::string>& args) {
    auto r = Dovecot().Doveadm(args);
    ASSERT_TRUE(r.ok()) << r.Output;
  }
  void SetSeen(const std::string& uid) {
    Doveadm({"flags", "add", "-u", kReconUser.Name, "\\Seen", "mailbox", "INBOX", "uid", uid});
  }
  void Expunge(const std::string& uid) {
    Doveadm({"expunge", "-u", kReconUser.Name, "mailbox", "INBOX", "uid", uid});
  }
  // One new message in the INBOX, delivered by another client.
  void Deliver(const std::string& messageId) {
    kestrelle_test::TempDir drop{"deliver"};
    // The stream is a temporary, closed at the end of this statement, so the message is complete
    // on disk before LoadFolder reads the directory.
    std::ofstream(drop.path() / "new.eml") << "Message-ID: <" << messageId << ">\r\nFrom: Bob <bob@example.org>\r\n"
                                           << "To: " << kReconUser.Name << "\r\nSubject: new\r\n"
                                           << "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n\r\nhello\r\n";
    ASSERT_EQ(Dovecot().LoadFolder(kReconUser.Name, "INBOX", drop.path().string()), 1u);
  }
  // Counts how often idling has begun since the fixture was built, not how many listeners run now.
  // The number never falls: it stays at 1 while one listener lasts and reaches 2 once it has had
  // to start over.
  size_t Idling() { return Occurrences(capture_.Log(), "Start idling..."); }
  std::vector<std::string> EventTypes() {
    std::vector<std::string> out;
    // Draining takes the events out, so each call sees only what came since the previous one.
    for (const auto& e : events_->Drain()) out.push_back(e.value("type", ""));
    return out;
  }
  // Looks for the identifier anywhere in the event's JSON text, because its place differs between
  // event types. Events that do not match are used up as well, so a later call cannot find them.
  bool Announced(const std::string& type, const std::string& identifier) {
    for (const auto& e : events_->Drain())
      if (e.value("type", "") == type && e.dump().find(identifier) != std::string::npos) return true;
    return false;
  }

  kestrelle_test::TempDir dir_{"recondovecot"};
  // A member rather than a local, so the capture is running before set-up starts and Idling can
  // count from the very beginning.
  kestrelle_test::LogCapture capture_;
  models::EmailAccount account_;
  models::EmailFolder inbox_;
};

TEST_F(DovecotReconTest, ReconciliationFollowsAnotherClient) {
  StoreAll();
  auto before = ByUid();
  ASSERT_GE(before.size(), 3u);
  std::string unread, gone;
  // Picks two different messages: the first unread one to be marked as read, and the first of the
  // others to be expunged. With read states 0, 0, 1 the first message becomes unread and the
  // second gone.
  for (const auto& [uid, row] : before) {
    if (row.IsRead == 0 && unread.empty()) unread = uid;
    else if (gone.empty()) gone = uid;
  }
  ASSERT_FALSE(unread.empty());
  SetSeen(unread);
  Expunge(gone);
  (void)events_->Drain();

  ASSERT_FALSE(models::SyncDeletedEmails(account_, {inbox_}));
  auto after = ByUid();
  EXPECT_EQ(after.size(), before.size() - 1);
  EXPECT_FALSE(after.count(gone));
  EXPECT_EQ(after[unread].IsRead, 1);
  // The identifier comes from the earlier snapshot, as the row itself no longer exists.
  EXPECT_TRUE(Announced("EMAIL_REMOVE", before[gone].Identifier));

  // In step now: nothing written, nothing announced.
  auto changes = orm::Query("SELECT total_changes()");
  ASSERT_FALSE(changes.err);
  // SQLite's total_changes() counts the rows written over the connection so far. Reading it adds
  // nothing, so an equal number after the second pass proves that the pass wrote no row.
  const int64_t written = std::get<int64_t>(changes.value[0][0]);
  ASSERT_FALSE(models::SyncDeletedEmails(account_, {inbox_}));
  changes = orm::Query("SELECT total_changes()");
  EXPECT_EQ(std::get<int64_t>(changes.value[0][0]), written);
  EXPECT_TRUE(EventTypes().empty());
}

// The flag fetch in ranges hands over every message once, in order, whatever
// the range's size against the folder's.
TEST_F(DovecotReconTest, FlagFetchInRangesSeesEveryMessageOnce) {
  auto pool = models::GetImapConnection(account_.Id);
  ASSERT_FALSE(pool.err) << pool.err.message();
  auto conn = pool.value->Get();
  ASSERT_FALSE(conn.err) << conn.err.message();
  // The reference points into the borrowed connection, so conn has to stay alive for as long as
  // client is used.
  auto& client = *conn.value.operator->();
  // EXAMINE opens the folder read-only, so looking at the flags cannot change them.
  ASSERT_FALSE(client.Examine("INBOX").err);
  auto all = client.UidSearch(imap::SearchKey::All());
  ASSERT_FALSE(all.err);
  ASSERT_GE(all.value.size(), 5u);
  // With at least 5 messages, 1 and 3 need several steps, the folder's own size ends exactly on
  // the last message, and 5000 reaches far beyond it.
  for (uint32_t range : std::vector<uint32_t>{1u, 3u, static_cast<uint32_t>(all.value.size()), 5000u}) {
    SCOPED_TRACE(range);
    std::vector<uint32_t> seen;
    size_t seenRead = 0;
    ASSERT_FALSE(client.FetchAllUidFlags(
        [&](uint32_t uid, std::vector<std::string>&& flags) {
          seen.push_back(uid);
          seenRead += models::GetEmailReadStatus(flags);
        },
        range));
    // Comparing whole vectors catches a missing UID, a repeated one and a wrong order at once.
    EXPECT_EQ(seen, all.value);
    // The read messages must be all those the server does not call unseen: with 5 messages, 2 of
    // them unseen, the fetch must have found 3 read.
    EXPECT_EQ(seenRead, all.value.size() - client.UidSearch(imap::SearchKey::Unseen()).value.size());
  }
}

TEST_F(DovecotReconTest, IdleBringsNewMailAndChangesThenSignOutEndsIt) {
  StoreAll();
  (void)events_->Drain();
  ASSERT_FALSE(models::StartImapIdle(kOwner));
  // The listener connects in the background. Waiting for its log line makes sure that the mail
  // below arrives while it idles.
  ASSERT_TRUE(Eventually([&] { return Idling() == 1; }));

  Deliver("idle-new@example.org");
  std::optional<models::KtlEmail> row;
  // The assignment inside the condition keeps the row that was found. The ASSERT leaves the test
  // if none came, so row can be dereferenced from here on.
  ASSERT_TRUE(Eventually([&] { return bool(row = ByMessageId("idle-new@example.org")); }));
  EXPECT_TRUE(Eventually([&] { return Announced("EMAIL", row->Identifier); }));

  SetSeen(row->UniqueIdentifier);  // Dovecot tells idlers without the UID: the folder is reconciled
  EXPECT_TRUE(Eventually([&] { return ByMessageId("idle-new@example.org")->IsRead == 1; }));

  Expunge(row->UniqueIdentifier);
  EXPECT_TRUE(Eventually([&] { return !ByMessageId("idle-new@example.org"); }));
  // The row has left the store by now, so the identifier comes from the copy taken on arrival.
  EXPECT_TRUE(Eventually([&] { return Announced("EMAIL_REMOVE", row->Identifier); }));
  EXPECT_EQ(Idling(), 1u);  // the same listener all along

  // Sign-out: no key, no listener, no session left.
  models::ClearCurrentAccessToken();
  models::DeleteAllEmailAccountImapIdleConnection();
  models::DeleteAllImapConnectionPools();
  // The stop is only complete once the listeners have ended, so the keys are checked after this
  // wait.
  ASSERT_TRUE(models::WaitForImapIdleListeners(60s));
  EXPECT_TRUE(models::ImapIdleKeys().empty());
  // The server may take a moment to drop a closed session, hence the polling.
  EXPECT_TRUE(Eventually([&] { return DovecotSessions(kReconUser.Name).empty(); }));
}

// Renewed every 2 s: the session stays (no new login) and still hears new mail.
TEST_F(DovecotReconTest, RenewalKeepsTheSession) {
  auto idle = models::GetImapIdleSettings();
  idle.Renewal = 2s;
  models::SetImapIdleSettings(idle);
  ASSERT_FALSE(models::StartImapIdle(kOwner));
  ASSERT_TRUE(Eventually([&] { return Idling() == 1; }));
  // Taken once the listener idles, so its own login is already in the number.
  const int logins = imap_test::SettledDovecotLogins(kReconUser.Name);
  // Long enough for two renewals, at about 2 s and 4 s.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(imap_test::SettledDovecotLogins(kReconUser.Name), logins);
  Deliver("renewed@example.org");
  EXPECT_TRUE(Eventually([&] { return bool(ByMessageId("renewed@example.org")); }));
  // Still one start of idling: a renewal carries on within the same listener and is not counted as
  // a new one.
  EXPECT_EQ(Idling(), 1u);
}

// A user whose logged-in sessions do not offer IDLE: the connection goes
// back, no key remains, nothing tries again.
TEST_F(DovecotReconTest, NoIdleInTheUsersCapabilitiesLeavesNoKey) {
  AccountSpec s;
  s.email = imap_test::kNoIdleUser.Name;
  s.username = imap_test::kNoIdleUser.Name;
  s.storedPassword = Stored(imap_test::kNoIdleUser.Password);
  auto account = AddAccount(s);
  models::EmailFolder f;
  f.Name = f.FullName = "INBOX";
  f.Identifier = models::FolderIdentifier("INBOX");
  f.FolderType = "inbox";
  f.FolderEmailAccountId = account.Id;
  // The folder belongs to the same owner as the first account, the user for whom StartImapIdle is
  // called below.
  f.KtlUserId = kOwner;
  ASSERT_FALSE(models::AddEmailFolder(f).err);
  account_.EmailAccountEnabled = 0;  // only the new account listens
  ASSERT_FALSE(models::UpdateEmailAccountById(account_));
  ASSERT_FALSE(models::StartImapIdle(kOwner));
  ASSERT_TRUE(models::WaitForImapIdleListeners(60s));
  EXPECT_TRUE(models::ImapIdleKeys().empty());
  EXPECT_EQ(Idling(), 0u);
  // Exactly one login shows that the account was really tried, and that finding no IDLE did not
  // lead to another attempt.
  EXPECT_EQ(imap_test::DovecotLogins(imap_test::kNoIdleUser.Name, 1), 1);
}

// A session kicked by the server, then the server killed and started again:
// each time the listener comes back within its back-off and new mail arrives.
TEST_F(DovecotReconTest, ComesBackAfterKickAndServerRestart) {
  auto idle = models::GetImapIdleSettings();
  // Short waits between attempts, growing to 2 s at most, let several of them fit into the 60 s
  // that Eventually allows.
  idle.FirstBackoff = 500ms;
  idle.MaxBackoff = 2s;
  models::SetImapIdleSettings(idle);
  ASSERT_FALSE(models::StartImapIdle(kOwner));
  ASSERT_TRUE(Eventually([&] { return Idling() == 1; }));

  ASSERT_TRUE(Dovecot().Kick(kReconUser.Name).ok());
  // A second start of idling marks the return. Mail is delivered only after it, so the new session
  // is the one that has to report it.
  ASSERT_TRUE(Eventually([&] { return Idling() == 2; }));
  Deliver("after-kick@example.org");
  EXPECT_TRUE(Eventually([&] { return bool(ByMessageId("after-kick@example.org")); }));

  Dovecot().Kill();
  ASSERT_TRUE(Dovecot().Restart()) << Dovecot().Log();
  // At least 3, not exactly 3, because the listener may begin idling more than once around the
  // restart.
  ASSERT_TRUE(Eventually([&] { return Idling() >= 3; }));
  Deliver("after-restart@example.org");
  EXPECT_TRUE(Eventually([&] { return bool(ByMessageId("after-restart@example.org")); }));
  // One key, made of the account's id and the folder, such as "1_INBOX" for account 1: coming back
  // twice has left no second listener registered.
  EXPECT_EQ(models::ImapIdleKeys(), std::vector<std::string>{std::to_string(account_.Id) + "_INBOX"});
}

}  // namespace
