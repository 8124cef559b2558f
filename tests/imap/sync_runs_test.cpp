// The message run's scenarios on the in-memory store, each run four ways:
//
// - normal: the scenario's run once, and where it leaves the folder;
// - resumed: the run cut by the server part-way (the connection lost), the
//   process's in-memory state dropped, then run again from what the
//   database kept: the folder ends as in the normal way;
// - rerun: a second run after the normal one adds, doubles and announces
//   nothing;
// - interrupted: the database stops taking writes after the N-th (every
//   N up to what the normal run writes), as a process that dies there
//   would leave it, then the run again: the folder ends as in the normal way,
//   no duplicate, no row without content, no row naming a missing file.
//
// Each case of a scenario works in a mailbox and folder of its own, its
// Message-IDs and subjects marked with the case, so cases never meet.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "base/settings.h"
#include "imap/store_fixture.h"
#include "models/accounts/ktl_user.h"
#include "models/jobs/channels.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/mail/folder_sync_state.h"
#include "models/mail/imap_connection.h"
#include "models/mail/imap_utils.h"
#include "models/mail/message_sync.h"
#include "models/mail/pending_download.h"
#include "models/mail/single_email_removal.h"
#include "models/store/email_group.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_data.h"
#include "models/store/store_ports.h"
#include "orm/db.h"
#include "support/fake_imap/fake_imap.h"
#include "support/kit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using imap_test::AccountSpec;

// ---- the write budget: a trigger on every table asks it before each row
// change; once spent, every later change of any connection fails, as a
// process that stopped there would have written nothing more. The count is
// kept outside the database, so a rolled-back transaction does not give
// back what it used.

std::atomic<int64_t> gBudget{-1};  // -1: no limit
std::atomic<int64_t> gWrites{0};

void WriteAllowed(sqlite3_context* ctx, int, sqlite3_value**) {
  ++gWrites;
  int64_t left = gBudget.load();
  while (left > 0 && !gBudget.compare_exchange_weak(left, left - 1)) {
  }
  sqlite3_result_int(ctx, left != 0 ? 1 : 0);
}

int RegisterWriteAllowed(sqlite3* db, const char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(db, "ktl_test_write_allowed", 0, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr,
                                 &WriteAllowed, nullptr, nullptr);
}

// Connections opened later (other threads) get the function too.
void RegisterForNewConnections() {
  static const int once = sqlite3_auto_extension(reinterpret_cast<void (*)()>(&RegisterWriteAllowed));
  (void)once;
}

struct Mail {
  std::string id;  // empty: no Message-ID
  std::string subject;
};

std::string Raw(const Mail& m) {
  std::string s;
  if (!m.id.empty()) s += "Message-ID: <" + m.id + ">\r\n";
  return s + "From: \"Doe, John\" <john@example.org>\r\nTo: ann@example.com, \"Roe, Rita\" <rita@example.org>\r\n"
             "Subject: " + m.subject + "\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\nMIME-Version: 1.0\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n\r\nthe text of " + m.subject + "\r\n";
}

// One case's mailbox: its name, and the mark its ids and subjects carry.
struct Box {
  std::string name;
  std::string mark;
  std::string Id(int i) const { return mark + "-m" + std::to_string(i) + "@x"; }
  std::string Subject(int i) const { return mark + " S" + std::to_string(i); }
};

struct Scenario {
  const char* what;
  bool withBodies;
  // Fills the mailbox before the state the run starts from.
  std::function<void(fake_imap::Server&, const Box&)> fill;
  // Brings the folder to the state the run under test starts from (runs
  // before it, changes on the server); may be empty.
  std::function<void(fake_imap::Server&, const Box&, const std::function<void()>& run)> before;
  uint32_t seqFrom = 0, seqTo = 0;
  size_t rows;  // what the normal run leaves in the folder
};

void Fill(fake_imap::Server& server, const Box& box, int from, int to, bool withId = true) {
  for (int i = from; i <= to; ++i)
    server.AppendMessage(box.name, {}, Raw({withId ? box.Id(i) : "", box.Subject(i)}));
}

class SyncRunsTest : public imap_test::StoreSyncTest {
 protected:
  void SetUp() override {
    StoreSyncTest::SetUp();
    InstallStorePorts(&IdentifierRows);
    UseFolders(dir_);
    models::DownloadPorts download;
    download.VerifySignature = [](const models::KtlUser&, const std::string&, const std::string&,
                                  const std::string&) { return models::SignatureCheck{}; };
    download.VerifyAccount = [](const std::string&) { return 204; };
    models::SetDownloadPorts(download);
    // Small chunks: every scenario spans several transactions.
    auto sync = models::GetMessageSyncSettings();
    sync.ChunkSize = 7;
    sync.BodyChunkMessages = 3;
    models::SetMessageSyncSettings(sync);
    InstallFakeImap({});
    ASSERT_NO_FATAL_FAILURE(AddOwner());
    account_ = AddAnnsAccount();
    account_.ConversationViewEnabled = false;
    ASSERT_FALSE(models::UpdateEmailAccountColumnsById(account_, {"ConversationViewEnabled"}));
    settings_ = Settings(account_.Id);
    ArmBudget();
  }
  void TearDown() override {
    gBudget = -1;
    for (const auto& name : triggers_) (void)orm::Exec("DROP TRIGGER IF EXISTS " + orm::QuoteIdent(name), {});
    Drain();
    models::ResetDownloadPorts();
    RestoreStore();
    models::SetMessageSyncSettings({});
    RestoreFolders();
    StoreSyncTest::TearDown();
  }

  // A trigger before every insert, update and delete of every table.
  void ArmBudget() {
    RegisterForNewConnections();
    auto db = orm::Connection();
    ASSERT_FALSE(db.err);
    ASSERT_EQ(RegisterWriteAllowed(db.value, nullptr, nullptr), SQLITE_OK);
    auto tables = orm::Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "AND sql NOT LIKE 'CREATE VIRTUAL%'",
        {});
    ASSERT_FALSE(tables.err) << tables.err.message();
    for (const auto& row : tables.value) {
      const std::string table = std::get<std::string>(row[0]);
      for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
        const std::string name = "ktl_test_budget_" + table + "_" + op;
        const auto err = orm::Exec("CREATE TRIGGER " + orm::QuoteIdent(name) + " BEFORE " + op + " ON " +
                                       orm::QuoteIdent(table) +
                                       " WHEN ktl_test_write_allowed() = 0 BEGIN SELECT RAISE(ABORT, "
                                       "'interrupted'); END",
                                   {});
        if (!err) triggers_.push_back(name);  // a shadow table of a virtual one takes none
      }
    }
    ASSERT_FALSE(triggers_.empty());
  }

  Box NewBox(const std::string& tag) {
    Box box{"B" + std::to_string(++boxes_), tag + std::to_string(boxes_)};
    fake_imap::Mailbox m;
    m.Name = box.name;
    server_->AddMailbox(m);
    models::EmailFolder f;
    f.Name = f.FullName = box.name;
    f.Identifier = models::FolderIdentifier(box.name);
    f.FolderEmailAccountId = account_.Id;
    f.KtlUserId = kOwner;
    EXPECT_FALSE(models::AddEmailFolder(f).err);
    folders_[box.name] = f.Id;
    return box;
  }

  ktl::Error Run(const Scenario& sc, const Box& box) {
    auto fresh = models::GetEmailFolderById(folders_[box.name]);
    if (fresh.err) return fresh.err;
    return models::SyncEmails(account_, settings_, {fresh.value}, sc.seqFrom, sc.seqTo, false, !sc.withBodies, false);
  }

  // The scenario's folder brought to where its run under test starts.
  Box Prepare(const Scenario& sc, const std::string& tag) {
    Box box = NewBox(tag);
    sc.fill(*server_, box);
    if (sc.before) sc.before(*server_, box, [&] { EXPECT_FALSE(Run({sc.what, sc.withBodies, {}, {}, 0, 0, 0}, box)); });
    return box;
  }

  // What a run leaves, with the case's mark taken out: the rows by UID, the
  // folder's counts and sync state.
  std::string Snapshot(const Box& box) {
    std::ostringstream out;
    const int64_t folderId = folders_[box.name];
    auto unmark = [&](std::string s) {
      for (size_t at; (at = s.find(box.mark)) != std::string::npos;) s.replace(at, box.mark.size(), "#");
      return s;
    };
    std::map<uint32_t, std::string> rows;
    for (const auto& r : models::GetFolderEmails(kOwner, folderId)) {
      std::string messageId = r.MessageId.find("@kestrelle.invalid") != std::string::npos ? "made" : unmark(r.MessageId);
      auto data = models::GetKtlEmailDataByMessageId(account_.Id, r.MessageId);
      std::ostringstream row;
      row << messageId << " '" << unmark(r.Subject) << "' read=" << r.IsRead << " downloaded=" << r.IsDownloaded
          << " content=" << (data.err ? "none" : std::to_string(data.value.IsDownloaded));
      rows[static_cast<uint32_t>(std::stoul(r.UniqueIdentifier.empty() ? "0" : r.UniqueIdentifier))] = row.str();
    }
    for (const auto& [uid, row] : rows) out << uid << ": " << row << "\n";
    auto folder = models::GetEmailFolderById(folderId).value;
    auto state = models::GetFolderSyncState(folderId).value;
    out << "count=" << folder.MailCount << " lastUid=" << folder.LastUid << " watermark=" << state.Watermark
        << " uidValidity=" << state.UidValidity << "\n";
    return out.str();
  }

  // Sound whatever happened: each UID once, every row with its content row,
  // a downloaded row's files there, no file without a row.
  void ExpectSound(const Box& box) {
    std::set<std::string> uids;
    for (const auto& r : models::GetFolderEmails(kOwner, folders_[box.name])) {
      SCOPED_TRACE(r.MessageId);
      EXPECT_TRUE(r.UniqueIdentifier.empty() || uids.insert(r.UniqueIdentifier).second)
          << "duplicate UID " << r.UniqueIdentifier;
      auto data = models::GetKtlEmailDataByMessageId(account_.Id, r.MessageId);
      ASSERT_FALSE(data.err) << "a row without content";
      if (r.IsDownloaded) {
        EXPECT_EQ(data.value.IsDownloaded, 1);
      }
      for (const auto& path :
           {data.value.PlainTextMessageFileName, data.value.HtmlMessageFileName, data.value.EncryptedDataFileName})
        if (!path.empty()) {
          EXPECT_TRUE(fs::exists(path)) << "a row names a missing file: " << path;
        }
    }
    auto integrity = orm::Query("PRAGMA integrity_check", {});
    ASSERT_FALSE(integrity.err);
    EXPECT_EQ(std::get<std::string>(integrity.value[0][0]), "ok");
  }

  std::vector<models::EmailSyncRequestEvent> Drain() {
    std::vector<models::EmailSyncRequestEvent> out;
    while (auto r = models::PublishEmailSyncRequest().TryReceive()) out.push_back(std::move(*r));
    while (models::PublishPendingEmailHeaderDownloadProcess().TryReceive()) {
    }
    return out;
  }

  // The four ways for one scenario.
  void FourWays(const Scenario& sc) {
    SCOPED_TRACE(sc.what);
    // normal
    const Box normal = Prepare(sc, "n");
    const int64_t writesBefore = gWrites;
    ASSERT_FALSE(Run(sc, normal));
    const int64_t writes = gWrites - writesBefore;
    const std::string want = Snapshot(normal);
    EXPECT_EQ(models::GetFolderEmails(kOwner, folders_[normal.name]).size(), sc.rows) << want;
    ExpectSound(normal);
    ASSERT_GT(writes, 0);

    {
      SCOPED_TRACE("rerun");
      Drain();
      (void)events_->Drain();
      ASSERT_FALSE(Run(sc, normal));
      EXPECT_EQ(Snapshot(normal), want);
      for (const auto& e : events_->Drain()) EXPECT_NE(e.value("type", ""), "EMAIL") << e.dump();
      EXPECT_FALSE(models::PublishPendingEmailHeaderDownloadProcess().TryReceive());
    }

    // resumed: the server cuts the connection after k messages of a header
    // or body fetch; the run is made good from the database alone.
    for (const bool bodies : {false, true}) {
      if (bodies && !sc.withBodies) continue;
      for (int k : {0, 1, static_cast<int>(sc.rows / 2)}) {
        SCOPED_TRACE(std::string("resumed after a cut of the ") + (bodies ? "body" : "header") + " fetch at " +
                     std::to_string(k));
        const Box box = Prepare(sc, "r");
        fake_imap::Faults cut;
        (bodies ? cut.BodyFetchCutAfter : cut.FetchCutAfter) = k;
        server_->SetFaults(cut);
        (void)Run(sc, box);
        server_->SetFaults({});
        ExpectSound(box);
        models::DeleteAllImapConnectionPools();
        ASSERT_FALSE(Run(sc, box));
        EXPECT_EQ(Snapshot(box), want);
        ExpectSound(box);
      }
    }

    // interrupted after every N writes (about a dozen points spread over the
    // run where it writes many: each point is a whole prepare-run-rerun)
    const int64_t stride = std::max<int64_t>(1, writes / 12);
    for (int64_t n = 0; n < writes; n += stride) {
      SCOPED_TRACE("interrupted after " + std::to_string(n) + " of " + std::to_string(writes) + " writes");
      const Box box = Prepare(sc, "i");
      gBudget = n;
      (void)Run(sc, box);
      gBudget = -1;
      ExpectSound(box);
      models::DeleteAllImapConnectionPools();
      ASSERT_FALSE(Run(sc, box));
      EXPECT_EQ(Snapshot(box), want);
      ExpectSound(box);
      if (::testing::Test::HasFailure()) return;  // one case tells; the rest would repeat it
    }
  }

  kestrelle_test::TempDir dir_{"syncruns"};
  models::EmailAccount account_;
  models::EmailSettings settings_;
  std::map<std::string, int64_t> folders_;
  std::vector<std::string> triggers_;
  int boxes_ = 0;
};

const Scenario kScenarios[] = {
    {"first sync, headers only: 52 messages, the newest 50 stored", false,
     [](fake_imap::Server& s, const Box& b) { Fill(s, b, 1, 52); }, {}, 0, 0, 50},
    {"first sync with bodies: 12 messages stored whole", true,
     [](fake_imap::Server& s, const Box& b) { Fill(s, b, 1, 12); }, {}, 0, 0, 12},
    {"catch-up: 3 stored, 60 new", false, [](fake_imap::Server& s, const Box& b) { Fill(s, b, 1, 3); },
     [](fake_imap::Server& s, const Box& b, const std::function<void()>& run) {
       run();
       Fill(s, b, 4, 63);
     },
     0, 0, 63},
    {"catch-up with bodies: 3 stored, 20 new", true, [](fake_imap::Server& s, const Box& b) { Fill(s, b, 1, 3); },
     [](fake_imap::Server& s, const Box& b, const std::function<void()>& run) {
       run();
       Fill(s, b, 4, 23);
     },
     0, 0, 23},
    {"a page beyond the first window: positions 1..20 of 70", false,
     [](fake_imap::Server& s, const Box& b) { Fill(s, b, 1, 70); },
     [](fake_imap::Server&, const Box&, const std::function<void()>& run) { run(); }, 1, 20, 70},
    {"mail without Message-ID", false, [](fake_imap::Server& s, const Box& b) { Fill(s, b, 1, 15, false); }, {}, 0,
     0, 15},
    {"a new UIDVALIDITY: 20 stored, the server rebuilt without m3", false,
     [](fake_imap::Server& s, const Box& b) { Fill(s, b, 1, 20); },
     [](fake_imap::Server& s, const Box& b, const std::function<void()>& run) {
       run();
       s.RemoveMailbox(b.name);
       fake_imap::Mailbox rebuilt;
       rebuilt.Name = b.name;
       s.AddMailbox(rebuilt);
       for (int i = 1; i <= 20; ++i)
         if (i != 3) s.AppendMessage(b.name, {}, Raw({b.Id(i), b.Subject(i)}));
       s.Renumber(b.name, 777, 5);
     },
     0, 0, 19},
};

class SyncRunScenario : public SyncRunsTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(SyncRunScenario, EndsAlikeNormalResumedRerunAndInterrupted) { FourWays(kScenarios[GetParam()]); }

INSTANTIATE_TEST_SUITE_P(Scenarios, SyncRunScenario,
                         ::testing::Range(size_t{0}, sizeof(kScenarios) / sizeof(kScenarios[0])));

}  // namespace
