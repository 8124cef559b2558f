// Filing outbox records on the in-memory IMAP server: folders and flags by
// kind, settling, the copy found already, refusals, the reload five seconds
// later on a fake clock, and the replaced draft.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/delay_runner.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/mail/folder_sync.h"
#include "models/outbox/filer.h"
#include "models/outbox/outbox_ports.h"
#include "orm/db.h"
#include "outbox/outbox_fixture.h"
#include "support/fake_imap/fake_imap.h"

namespace outbox_test {
namespace {

namespace fs = std::filesystem;

// Fixture that wires the filer to replaceable edges: an in-memory IMAP server, a delay runner on a
// hand-moved clock, and recorded reload and removal calls. Tests save a record through Save, file
// it with CopyToImapFromDraft, then compare the server's mailboxes with the database rows.
class Filer : public OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    Authenticate();
    models::KtlUser me;
    me.KtlId = kUser;
    // Filing looks up the account owner's user row; without it every test would end in "Current
    // user not found.", which one case below provokes on purpose.
    ASSERT_TRUE(models::AddKtlUser(me).ok());
    models::OauthAccessToken token;
    token.Id = 1;
    token.ResourceOwnerId = kUser;
    models::SetCurrentAccessToken(token);
    server_ = std::make_shared<fake_imap::Server>();
    for (const char* name : {"INBOX", "Sent", "Drafts"}) {
      fake_imap::Mailbox box;
      box.Name = name;
      server_->AddMailbox(std::move(box));
    }
    models::SetImapStoreOpener(fake_imap::Opener(server_));
    // With no thread started, a delayed job runs only when a test calls RunDue, and time moves
    // only when a test adds to now_. The clock lambda reads this fixture, so TearDown has to swap
    // the runner out before the fixture goes away.
    framework::ReplaceDefaultDelayRunner(
        std::make_unique<framework::DelayRunner>([this] { return now_; }, /*startThread=*/false));
    models::OutboxOperations ops;
    // Recorded without a lock, which is enough while filing and RunDue both happen on the test's
    // thread. The test with several filing threads installs its own locked versions.
    ops.ReloadEmailbox = [this](int64_t, int64_t account, const std::string& name) {
      reloads_.push_back({account, name});
    };
    ops.RemoveEmail = [this](const models::EmailAccount&, const std::string& identifier) -> ktl::Error {
      removed_.push_back(identifier);
      return {};
    };
    models::SetOutboxOperations(std::move(ops));
  }
  // The opener, the operations and the delay runner are process-wide, and the last two hold
  // lambdas that point into this fixture. They are reset here so that no later test calls into a
  // destroyed object.
  void TearDown() override {
    models::SetImapStoreOpener(nullptr);
    models::SetOutboxOperations({});
    framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>());
    models::ClearCurrentAccessToken();
    OutboxTest::TearDown();
  }

  // Stores a record the way the application does, ready for CopyToImapFromDraft. `replaces` is the
  // identifier of an earlier draft that this record supersedes. A failure is reported with EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  models::KtlEmail Save(const std::string& messageId, bool isDraft = false, const std::string& replaces = "") {
    auto request = Request();
    request.IsDraft = isDraft;
    request.DraftEmailIdentifier = replaces;
    auto saved = models::SaveEmailAsLocalDraft(account_, request, "regular", PlainMessage(messageId), nullptr);
    EXPECT_TRUE(saved.ok()) << saved.err.message();
    return saved.value;
  }
  // Returns a copy of the mailbox's messages, so later filings do not change a result already
  // taken. A missing mailbox gives the same empty list as an empty one.
  std::vector<fake_imap::Message> In(const std::string& box) {
    for (const auto& b : server_->Mailboxes())
      if (b.Name == box) return b.Messages;
    return {};
  }

  std::shared_ptr<fake_imap::Server> server_;
  framework::DelayRunner::TimePoint now_{};
  // Account id and mailbox name of each reload, in the order they ran; the user id is dropped
  // here.
  std::vector<std::pair<int64_t, std::string>> reloads_;
  std::vector<std::string> removed_;
};

TEST_F(Filer, SentWithUpdateMovesTheRecordToSent) {
  auto email = Save("s1@x.org");
  // Read before filing, because settling deletes this row and the path of the request file is
  // still needed to check that the file went with it.
  auto meta = models::GetKtlEmailMetaByEmailId(email.Id);
  ASSERT_TRUE(meta.ok());
  ASSERT_FALSE(models::CopyToImapFromDraft(email, "sent", true));

  auto sent = In("Sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Flags, std::vector<std::string>{"\\Seen"});
  EXPECT_NE(sent[0].Header.find("Message-ID: <s1@x.org>"), std::string::npos);
  auto row = models::GetKtlEmailById(email.Id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row.value.FolderId, sent_.Id);
  EXPECT_FALSE(row.value.IsLocal);
  EXPECT_EQ(row.value.IsDraft, 0);
  EXPECT_FALSE(models::GetKtlEmailMetaByEmailId(email.Id).ok());
  EXPECT_FALSE(fs::exists(meta.value.RequestDataFilePath));
  // The conversation's folder link has to move together with the e-mail: one row for Sent, and
  // none left behind for Drafts.
  EXPECT_EQ(Count("ktl_email_conversation_folders", "folder_id = " + std::to_string(sent_.Id)), 1);
  EXPECT_EQ(Count("ktl_email_conversation_folders", "folder_id = " + std::to_string(drafts_.Id)), 0);

  // A second run finds the record settled: no command at all.
  server_->ClearCommands();
  // Loaded again because `email` still holds the values from before the filing. The missing meta
  // row stops the run before it contacts the server.
  auto again = models::GetKtlEmailById(email.Id);
  EXPECT_EQ(models::CopyToImapFromDraft(again.value, "sent", true).message(), "ktl email meta not found.");
  EXPECT_TRUE(server_->Commands().empty());
}

TEST_F(Filer, DraftKindsAndTheDelayedReload) {
  // A draft record, settled: it becomes the server's draft, keeps its mark.
  auto draft = Save("d1@x.org", /*isDraft=*/true);
  ASSERT_FALSE(models::CopyToImapFromDraft(draft, "draft", true));
  auto row = models::GetKtlEmailById(draft.Id);
  EXPECT_EQ(row.value.FolderId, drafts_.Id);
  EXPECT_FALSE(row.value.IsLocal);
  EXPECT_EQ(row.value.IsDraft, 1);
  EXPECT_FALSE(models::GetKtlEmailMetaByEmailId(draft.Id).ok());

  // Without the update flag: a \Draft copy, the record stays as it was.
  auto failed = Save("d2@x.org");
  ASSERT_FALSE(models::CopyToImapFromDraft(failed, "draft", false));
  auto drafts = In("Drafts");
  ASSERT_EQ(drafts.size(), 2u);
  // Index 1 is d2, since d1 was appended first.
  EXPECT_EQ(drafts[1].Flags, std::vector<std::string>{"\\Draft"});
  auto meta = models::GetKtlEmailMetaByEmailId(failed.Id);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta.value.State, "start");
  EXPECT_TRUE(models::GetKtlEmailById(failed.Id).value.IsLocal);

  // The reloads wait five seconds.
  auto& runner = framework::DefaultDelayRunner();
  // Both filings happened at the same clock value, so both reloads fall due together: at 4999 ms
  // none runs, and one more millisecond makes 5000 and runs the two.
  now_ += std::chrono::milliseconds(4999);
  EXPECT_EQ(runner.RunDue(), 0u);
  EXPECT_TRUE(reloads_.empty());
  now_ += std::chrono::milliseconds(1);
  EXPECT_EQ(runner.RunDue(), 2u);
  ASSERT_EQ(reloads_.size(), 2u);
  // The reload gets the mailbox's name on the server, "Drafts", not the kind "draft" passed to the
  // filing.
  EXPECT_EQ(reloads_[1], (std::pair<int64_t, std::string>{account_.Id, "Drafts"}));

  // A queued draft copy after a failed delivery, run again: filed once.
  server_->ClearCommands();
  // The record was left unsettled, so this run does go to the server. The search by Message-ID
  // finds the first copy, which is why one SEARCH is seen and no APPEND.
  ASSERT_FALSE(models::CopyToImapFromDraft(failed, "draft", false));
  EXPECT_EQ(In("Drafts").size(), 2u);
  EXPECT_EQ(server_->Count("APPEND"), 0u);
  EXPECT_EQ(server_->Count("SEARCH HEADER Message-ID <d2@x.org>"), 1u);
}

TEST_F(Filer, NothingIsAppendedWhenTheRecordCannotBeFiled) {
  struct Case {
    const char* name;
    // Runs after the record is saved and before it is filed. A failed ASSERT inside it leaves only
    // the lambda, so the loop still goes on to the checks.
    std::function<void(models::KtlEmail&)> arrange;
    std::string kind;
    std::string error;  // "" for none
    // Commands the server should see during the filing; 0 means the record was turned away before
    // any IMAP traffic.
    size_t commands;
  };
  const std::vector<Case> cases = {
      {"already filed", [](models::KtlEmail& e) {
         // State "imap" marks a record whose copy is already on the server: the filing reports
         // success and does nothing.
         auto m = models::GetKtlEmailMetaByEmailId(e.Id).value;
         m.State = "imap";
         ASSERT_FALSE(models::UpdateKtlEmailMetaById(m));
       }, "sent", "", 0},
      {"not an upload", [](models::KtlEmail& e) {
         // Only a record with status "upload" is filed; another status also counts as success with
         // nothing done.
         auto m = models::GetKtlEmailMetaByEmailId(e.Id).value;
         m.Status = "done";
         ASSERT_FALSE(models::UpdateKtlEmailMetaById(m));
       }, "sent", "", 0},
      {"no Sent folder", [this](models::KtlEmail&) { ASSERT_FALSE(orm::Exec("DELETE FROM folder WHERE id = " + std::to_string(sent_.Id))); },
       "sent", "target folder[sent] not found", 0},
      {"unknown kind", [](models::KtlEmail&) {}, "archive", "target folder[archive] not found", 0},
      {"not authenticated", [](models::KtlEmail&) { ASSERT_FALSE(orm::Exec("UPDATE email_settings SET is_authenticated = 0")); },
       "sent", "Invalid Email Settings", 0},
      {"the account's owner is unknown", [](models::KtlEmail&) {
         ASSERT_FALSE(orm::Exec("DELETE FROM " + orm::QuoteIdent("ktl_user") + " WHERE ktl_id = " + std::to_string(kUser)));
       }, "sent", "Current user not found.", 0},
      {"missing attachment file", [this](models::KtlEmail& e) {
         // The attachment row names a file that was never written. The filing must notice this
         // while building the message, before its first command.
         models::EmailAttachment a;
         a.EmailId = e.Id;
         a.FileName = "gone.pdf";
         a.AttachmentPath = mailDir_ + "/gone.pdf";
         ASSERT_TRUE(models::AddEmailAttachment(a).ok());
       }, "sent", "Attachment gone.pdf not found!. Please try again.", 0},
      {"the server refuses", [this](models::KtlEmail&) {
         // The only case that reaches the server, so the APPEND is counted although it stores
         // nothing. The refusal must come back as an error and leave the record local.
         fake_imap::Faults f;
         f.RefuseAppend = true;
         server_->SetFaults(f);
       }, "sent",
       "imap: APPEND refused: NO [OVERQUOTA] not now", 3},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Message-ID for each case keeps one case's record from being taken for another's.
    auto email = Save("n" + std::to_string(++serial) + "@x.org");
    c.arrange(email);
    server_->ClearCommands();
    ktl::Error err = models::CopyToImapFromDraft(email, c.kind, true);
    EXPECT_EQ(err ? err.message() : "", c.error);
    EXPECT_EQ(server_->Commands().size(), c.commands);
    EXPECT_EQ(server_->Count("APPEND") > 0, c.commands > 0);
    EXPECT_EQ(In("Sent").size(), 0u);
    auto row = models::GetKtlEmailById(email.Id);
    // Holds for the two cases that return success as well: a filing that does nothing must not
    // settle the row either.
    EXPECT_TRUE(row.value.IsLocal);
    // All cases share one database and one server, so whatever an arrange step may have broken is
    // put back here before the next case.
    server_->SetFaults({});
    ASSERT_FALSE(orm::Exec("UPDATE email_settings SET is_authenticated = 1"));
    models::OauthAccessToken token;
    token.Id = 1;
    token.ResourceOwnerId = kUser;
    models::SetCurrentAccessToken(token);
    // The new folder row may have another id, so sent_ is replaced too; the "no Sent folder"
    // lambda reads sent_.Id when it is called.
    if (Count("folder", "folder_type = 'sent'") == 0) sent_ = Folder(account_.Id, "sent", "Sent");
    if (!models::GetKtlUserByKtlId(kUser).ok()) {
      models::KtlUser me;
      me.KtlId = kUser;
      ASSERT_TRUE(models::AddKtlUser(me).ok());
    }
  }
}

TEST_F(Filer, AReplacedDraftGoesOnlyWhenItIsTheUsersDraft) {
  // The user's own earlier draft, a draft of another user's account, and a
  // received message of the user's inbox.
  auto own = Copy({.account = account_.Id, .folder = drafts_.Id, .messageId = "old@x.org"});
  // The draft mark is what makes this row removable; the received message below gets no such mark.
  ASSERT_FALSE(orm::Exec("UPDATE email SET is_draft = 1 WHERE id = " + std::to_string(own.Id)));
  // Owned by user 99, so this draft passes the draft test and fails the ownership test.
  auto stranger = Account("them@z.org", 1, true, 0, /*owner=*/99);
  auto theirDrafts = Folder(stranger.Id, "drafts", "Drafts");
  auto theirs = Copy({.account = stranger.Id, .folder = theirDrafts.Id, .messageId = "theirs@z.org"});
  ASSERT_FALSE(orm::Exec("UPDATE email SET is_draft = 1 WHERE id = " + std::to_string(theirs.Id)));
  auto received = Copy({.account = account_.Id, .folder = inbox_.Id, .messageId = "inbox@x.org"});

  for (const auto& [target, expectRemoved] : std::vector<std::pair<std::string, bool>>{
           {own.Identifier, true}, {theirs.Identifier, false}, {received.Identifier, false}, {"no-such-row", false}}) {
    SCOPED_TRACE(target);
    removed_.clear();
    auto email = Save("rep-" + target + "@x.org", false, target);
    // Each target must leave the filing successful: a replaced draft that is foreign, not a draft
    // or unknown is passed over, not reported as an error.
    ASSERT_FALSE(models::CopyToImapFromDraft(email, "draft", false));  // also without the update flag
    EXPECT_EQ(removed_.size(), expectRemoved ? 1u : 0u);
  }
}

// Filing is job work: it acts for the record's owner, not for whoever is
// signed in while it runs. Two users' records are filed from several
// threads while the signed-in user flips between them and nobody.
TEST_F(Filer, EachRecordIsFiledForItsOwnerWhoeverIsSignedIn) {
  constexpr int64_t kOther = 99;
  models::KtlUser them;
  them.KtlId = kOther;
  ASSERT_TRUE(models::AddKtlUser(them).ok());
  auto theirAccount = Account("them@z.org", 1, true, 0, kOther);
  auto theirDrafts = Folder(theirAccount.Id, "drafts", "Drafts");
  (void)Folder(theirAccount.Id, "sent", "Sent");
  // The second account needs its own authenticated settings, or its filings would stop at "Invalid
  // Email Settings".
  models::EmailSettings s;
  s.EmailAccountId = theirAccount.Id;
  s.IsAuthenticated = 1;
  ASSERT_TRUE(models::AddEmailSettings(s).ok());

  // Guards reloadUsers, removed and reloadedForAnother, as the operations may be called from
  // several filing threads at once.
  std::mutex mu;
  std::map<int64_t, int64_t> reloadUsers;       // account -> user of each reload
  std::vector<std::string> removed;
  bool reloadedForAnother = false;
  models::OutboxOperations ops;
  ops.ReloadEmailbox = [&](int64_t user, int64_t account, const std::string&) {
    std::lock_guard<std::mutex> lock(mu);
    // An account seen before with a different user means that a reload followed the signed-in user
    // instead of the owner.
    if (reloadUsers.count(account) && reloadUsers[account] != user) reloadedForAnother = true;
    reloadUsers[account] = user;
  };
  ops.RemoveEmail = [&](const models::EmailAccount& owner, const std::string& identifier) -> ktl::Error {
    std::lock_guard<std::mutex> lock(mu);
    removed.push_back(std::to_string(owner.Id) + ":" + identifier);
    return {};
  };
  models::SetOutboxOperations(std::move(ops));

  // Each record replaces an earlier draft of its own owner.
  struct Planned {
    models::KtlEmail record;
    std::string replaced;  // "<account>:<identifier>"
  };
  std::vector<Planned> planned;
  for (int i = 0; i < 12; ++i) {
    // Even records belong to kUser and odd ones to kOther, six each.
    const bool mine = i % 2 == 0;
    const models::EmailAccount& account = mine ? account_ : theirAccount;
    auto old = Copy({.account = account.Id, .folder = mine ? drafts_.Id : theirDrafts.Id,
                     .messageId = "old" + std::to_string(i) + "@x.org"});
    ASSERT_FALSE(orm::Exec("UPDATE email SET is_draft = 1 WHERE id = " + std::to_string(old.Id)));
    auto request = Request();
    request.DraftEmailIdentifier = old.Identifier;
    auto saved = models::SaveEmailAsLocalDraft(account, request, "regular",
                                               PlainMessage("flip" + std::to_string(i) + "@x.org"), nullptr);
    ASSERT_TRUE(saved.ok()) << saved.err.message();
    planned.push_back({saved.value, std::to_string(account.Id) + ":" + old.Identifier});
  }

  std::atomic<bool> done{false};
  // Cycles through kUser (n % 3 == 0), kOther (1) and nobody (2) as fast as it can, so filings
  // meet all three situations at arbitrary points.
  std::thread flipper([&] {
    for (int n = 0; !done; ++n) {
      if (n % 3 == 2) {
        models::ClearCurrentAccessToken();
      } else {
        models::OauthAccessToken token;
        token.Id = 1;
        token.ResourceOwnerId = n % 3 == 0 ? kUser : kOther;
        models::SetCurrentAccessToken(token);
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::future<std::vector<std::string>>> filers;
  for (int t = 0; t < 4; ++t) {
    filers.push_back(std::async(std::launch::async, [&, t] {
      std::vector<std::string> errors;
      // Thread t takes every fourth record: thread 1 files 1, 5 and 9. No record is shared between
      // threads, so none can be refused as busy.
      for (size_t i = static_cast<size_t>(t); i < planned.size(); i += 4)
        if (ktl::Error err = models::CopyToImapFromDraft(planned[i].record, "sent", true))
          errors.push_back(planned[i].record.MessageId + ": " + err.message());
      return errors;
    }));
  }
  for (auto& f : filers) {
    ASSERT_EQ(f.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_TRUE(f.get().empty());
  }
  // The flipper loops until it sees this flag, so it must be set before the join.
  done = true;
  flipper.join();

  // Both accounts are served by the same in-memory server, so Sent holds all 12 messages.
  EXPECT_EQ(In("Sent").size(), planned.size());
  std::vector<std::string> expected;
  for (const auto& p : planned) {
    expected.push_back(p.replaced);
    EXPECT_FALSE(models::GetKtlEmailMetaByEmailId(p.record.Id).ok()) << p.record.MessageId;
  }
  // The threads finish in no fixed order, so both lists are sorted. Equal lists then show that
  // each old draft was removed exactly once, and through its own owner's account.
  std::sort(expected.begin(), expected.end());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, expected);

  // The reloads were queued at the old clock value and are due five seconds later; they run here,
  // on the test's thread.
  now_ += std::chrono::seconds(5);
  framework::DefaultDelayRunner().RunDue();
  EXPECT_FALSE(reloadedForAnother);
  EXPECT_EQ(reloadUsers, (std::map<int64_t, int64_t>{{account_.Id, kUser}, {theirAccount.Id, kOther}}));
}

// A store that holds its first EXAMINE until the test lets it go.
class HeldStore : public fake_imap::Store {
 public:
  // Handshake between the held store and the test. The store sets `entered` and the test sets
  // `released`, both under mu; one condition variable serves both directions, so each wait checks
  // its own flag.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
  };
  HeldStore(std::shared_ptr<fake_imap::Server> server, std::shared_ptr<Gate> gate)
      : fake_imap::Store(std::move(server)), gate_(std::move(gate)) {}
  // Reports its arrival, then waits for `released`. The flag is never cleared, so later calls pass
  // straight through. After a minute the call goes on anyway, so a failed test cannot hang here
  // for good.
  ktl::Result<imap::MailboxStatus> Examine(const std::string& name) override {
    std::unique_lock<std::mutex> lock(gate_->mu);
    gate_->entered = true;
    gate_->cv.notify_all();
    gate_->cv.wait_for(lock, std::chrono::minutes(1), [&] { return gate_->released; });
    lock.unlock();
    return fake_imap::Store::Examine(name);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

class HeldLease : public models::ImapStoreLease {
 public:
  // Each lease builds its own store, but all of them share the gate, so one release opens it for
  // every later filing.
  HeldLease(std::shared_ptr<fake_imap::Server> server, std::shared_ptr<HeldStore::Gate> gate)
      : store_(std::move(server), std::move(gate)) {}
  imap::Store& Store() override { return store_; }

 private:
  HeldStore store_;
};

TEST_F(Filer, ASecondFilingOfARecordMeanwhileIsRefusedAsBusy) {
  auto gate = std::make_shared<HeldStore::Gate>();
  models::SetImapStoreOpener([this, gate](int64_t) -> ktl::Result<std::unique_ptr<models::ImapStoreLease>> {
    return std::unique_ptr<models::ImapStoreLease>(new HeldLease(server_, gate));
  });
  auto email = Save("busy@x.org");
  auto first = std::async(std::launch::async, [&] { return models::CopyToImapFromDraft(email, "draft", false); });
  {
    std::unique_lock<std::mutex> lock(gate->mu);
    // Only once the first filing is inside EXAMINE is it certain that the second call overlaps it.
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::minutes(1), [&] { return gate->entered; }));
  }
  // Runs on the test's thread while the gate is still closed, so the refusal has to come before
  // any EXAMINE; otherwise this call would wait at the gate itself.
  ktl::Error second = models::CopyToImapFromDraft(email, "draft", false);
  EXPECT_TRUE(second.Is(ktl::ErrorKind::Busy)) << second.message();
  {
    std::lock_guard<std::mutex> lock(gate->mu);
    gate->released = true;
  }
  gate->cv.notify_all();
  ASSERT_EQ(first.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_FALSE(first.get());
  EXPECT_EQ(In("Drafts").size(), 1u);
  // Once the first is done, the record may be filed again (and is found there).
  EXPECT_FALSE(models::CopyToImapFromDraft(email, "draft", false));
  // The third filing searches and finds the first copy, so Drafts still holds one message.
  EXPECT_EQ(In("Drafts").size(), 1u);
}

}  // namespace
}  // namespace outbox_test
