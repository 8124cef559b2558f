// The body pass and the completion of header-only mail on the in-memory
// store: which copies get their bodies (header-only, completed meanwhile, no
// row, parts not writable, the conversation-view page), the chunk and slice
// bounds of the fetch, the signature rule and the service's verification
// header, a failed commit, the pending-header batch and the single fetch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/codec.h"
#include "base/settings.h"
#include "imap/store_fixture.h"
#include "imap/imap_env.h"
#include "ktl_api_sdk/client.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "platform/https.h"
#include "support/fake_service/fake_service.h"
#include "models/accounts/ktl_user.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/channels.h"
#include "models/mail/body_sync.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/mail/folder_sync_state.h"
#include "models/mail/imap_utils.h"
#include "models/mail/mail_dates.h"
#include "models/mail/message_sync.h"
#include "models/mail/pending_download.h"
#include "models/mail/single_email_removal.h"
#include "models/store/email_attachment.h"
#include "models/store/email_group.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_data.h"
#include "models/store/store_ports.h"
#include "orm/db.h"
#include "support/fake_imap/fake_imap.h"
#include "support/kit/log_capture.h"
#include "support/fault_proxy/fault_proxy.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"

#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <random>

namespace {

namespace fs = std::filesystem;
using imap_test::AccountSpec;

struct Mail {
  std::string id = {};
  std::string subject = "hello";
  std::string extraHeaders = {};  // whole lines
  std::string attachmentName = {};
  std::string attachment = {};
  std::string body = "the text of the message";
};

std::string Raw(const Mail& m) {
  std::string s;
  if (!m.id.empty()) s += "Message-ID: <" + m.id + ">\r\n";
  s += "From: \"Doe, John\" <john@example.org>\r\nTo: ann@example.com\r\nSubject: " + m.subject +
       "\r\nDate: Tue, 14 Nov 2023 22:13:20 +0000\r\nMIME-Version: 1.0\r\n" + m.extraHeaders;
  if (m.attachmentName.empty()) return s + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + m.body + "\r\n";
  s += "Content-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n--b0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
       m.body + "\r\n--b0\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" +
       m.attachmentName + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const std::string b64 = base::codec::Base64Encode(m.attachment);
  for (size_t at = 0; at < b64.size(); at += 76) s += b64.substr(at, 76) + "\r\n";
  return s + "--b0--\r\n";
}

class BodySyncTest : public imap_test::StoreSyncTest {
 protected:
  void SetUp() override {
    StoreSyncTest::SetUp();
    InstallStorePorts(&IdentifierRows);
    UseFolders(dir_);
    models::DownloadPorts download;
    download.VerifySignature = [this](const models::KtlUser&, const std::string&, const std::string&,
                                      const std::string&) { return verdict_; };
    download.VerifyAccount = [this](const std::string& code) {
      verifyCodes_.push_back(code);
      return 204;
    };
    models::SetDownloadPorts(download);
    InstallFakeImap({"INBOX", "Archive"});
    ASSERT_NO_FATAL_FAILURE(AddOwner());
    account_ = AddAnnsAccount();
    account_.ConversationViewEnabled = false;
    ASSERT_FALSE(models::UpdateEmailAccountColumnsById(account_, {"ConversationViewEnabled"}));
    settings_ = Settings(account_.Id);
    inbox_ = Folder("INBOX", "inbox");
    archive_ = Folder("Archive", "archive");
  }
  void TearDown() override {
    Drain();
    models::ResetDownloadPorts();
    RestoreStore();
    models::SetMessageSyncSettings({});
    RestoreFolders();
    StoreSyncTest::TearDown();
  }

  models::EmailFolder Folder(const std::string& name, const std::string& type) {
    return AddFolder(account_.Id, name, type);
  }

  uint32_t Add(const std::string& mailbox, const Mail& m, std::vector<std::string> flags = {}) {
    return server_->AppendMessage(mailbox, std::move(flags), Raw(m));
  }

  // A run with bodies (headersOnly: without).
  ktl::Error Run(const models::EmailFolder& f, bool headersOnly = false) {
    auto fresh = models::GetEmailFolderById(f.Id);
    return models::SyncEmails(account_, settings_, {fresh.value}, 0, 0, false, headersOnly, false);
  }

  std::vector<models::KtlEmail> Rows(const models::EmailFolder& f) { return models::GetFolderEmails(kOwner, f.Id); }
  std::optional<models::KtlEmail> Row(const models::EmailFolder& f, uint32_t uid) {
    auto r = models::GetKtlEmailByUquieuId(account_.Id, std::to_string(uid), f.Id);
    if (r.err) return std::nullopt;
    return r.value;
  }
  models::KtlEmailData Content(const std::string& messageId) {
    auto d = models::GetKtlEmailDataByMessageId(account_.Id, messageId);
    EXPECT_FALSE(d.err) << messageId;
    return d.value;
  }
  std::vector<models::EmailAttachment> Attachments(int64_t emailId) {
    auto list = models::GetAllEmailAttachment({{"EmailId", std::to_string(emailId)}}, {}, {}, {}, 0, -1);
    EXPECT_FALSE(list.err);
    return list.value.rows;
  }

  // Every row of the folder complete: one row per UID, downloaded, its
  // content downloaded and naming files that exist.
  void ExpectComplete(const models::EmailFolder& f, size_t rows) {
    std::set<std::string> uids;
    auto all = Rows(f);
    EXPECT_EQ(all.size(), rows);
    for (const auto& r : all) {
      SCOPED_TRACE(r.MessageId);
      EXPECT_TRUE(uids.insert(r.UniqueIdentifier).second) << "duplicate UID " << r.UniqueIdentifier;
      EXPECT_EQ(r.IsDownloaded, 1);
      auto d = Content(r.MessageId);
      EXPECT_EQ(d.IsDownloaded, 1);
      // A body of some kind, each named file there.
      EXPECT_FALSE(d.PlainTextMessageFileName.empty() && d.HtmlMessageFileName.empty() &&
                   d.EncryptedDataFileName.empty());
      for (const auto& path : {d.PlainTextMessageFileName, d.HtmlMessageFileName, d.EncryptedDataFileName})
        if (!path.empty()) {
          EXPECT_TRUE(fs::exists(path)) << path;
        }
    }
  }

  // Every file a content row or attachment row names exists; every file in
  // the account's folder is named by one.
  void ExpectFilesMatchRows() {
    std::set<std::string> named;
    auto contents = orm::Query(
        "SELECT plain_text_message_file_name, html_message_file_name, encrypted_data_file_name, "
        "password_data_file_name, signature_data_file_name FROM ktl_email_data",
        {});
    ASSERT_FALSE(contents.err) << contents.err.message();
    // The header batch's "encrypted.asc" is a mark, not a file.
    for (const auto& row : contents.value)
      for (const auto& v : row)
        if (auto* s = std::get_if<std::string>(&v); s && !s->empty() && *s != "encrypted.asc") named.insert(*s);
    auto attachments = orm::Query("SELECT attachment_path FROM email_attachment", {});
    ASSERT_FALSE(attachments.err) << attachments.err.message();
    for (const auto& row : attachments.value)
      if (auto* s = std::get_if<std::string>(&row[0]); s && !s->empty()) named.insert(*s);
    for (const auto& p : named) EXPECT_TRUE(fs::exists(p)) << "a row names a missing file: " << p;
    const fs::path accountDir = dir_.path() / "mail" / models::EmailDirOf(account_.EmailAccountEmail);
    if (!fs::exists(accountDir)) return;
    for (const auto& e : fs::recursive_directory_iterator(accountDir))
      if (e.is_regular_file()) {
        EXPECT_TRUE(named.count(e.path().string())) << "a file no row names: " << e.path();
      }
  }

  std::vector<models::EmailSyncRequestEvent> Drain() {
    std::vector<models::EmailSyncRequestEvent> out;
    while (auto r = models::PublishEmailSyncRequest().TryReceive()) out.push_back(std::move(*r));
    while (models::PublishPendingEmailHeaderDownloadProcess().TryReceive()) {
    }
    return out;
  }

  std::map<std::string, int> EventTypes() {
    std::map<std::string, int> out;
    for (const auto& e : events_->Drain()) ++out[e.value("type", "")];
    return out;
  }

  models::BodyPassInput PassInput(const models::EmailFolder& f, std::vector<uint32_t> uids) {
    models::BodyPassInput in;
    in.account = account_;
    in.settings = settings_;
    in.owner = models::GetKtlUserByKtlId(kOwner).value;
    in.folder = f;
    in.prefix = "test ";
    in.firstBatch = true;
    in.bodyList = std::move(uids);
    return in;
  }

  // Runs the body pass alone over `uids` of the folder (the store selected).
  models::BodyPassOutcome BodyPass(const models::EmailFolder& f, std::vector<uint32_t> uids) {
    fake_imap::Store store(server_);
    EXPECT_FALSE(store.Examine(f.FullName).err);
    return models::RunBodyPass(store, PassInput(f, std::move(uids)));
  }

  kestrelle_test::TempDir dir_{"bodysync"};
  models::EmailAccount account_;
  models::EmailSettings settings_;
  models::EmailFolder inbox_, archive_;
  models::SignatureCheck verdict_{};
  std::vector<std::string> verifyCodes_;
};

TEST_F(BodySyncTest, AFirstSyncStoresEveryMessageWholeAndARerunFetchesNoBody) {
  for (int i = 1; i <= 7; ++i)
    Add("INBOX", {"m" + std::to_string(i) + "@x", "S" + std::to_string(i), "", i % 2 ? "report.pdf" : "",
                  "%PDF-" + std::to_string(i)});
  ASSERT_FALSE(Run(inbox_));
  ExpectComplete(inbox_, 7);
  auto first = Row(inbox_, 1);
  ASSERT_TRUE(first);
  auto atts = Attachments(first->Id);
  ASSERT_EQ(atts.size(), 1u);
  EXPECT_EQ(atts[0].FileName, "report.pdf");
  EXPECT_EQ(kestrelle_test::ReadFile(atts[0].AttachmentPath), "%PDF-1");
  EXPECT_EQ(Content("m1@x").HasAttachments, 1);
  EXPECT_EQ(Content("m2@x").HasAttachments, 0);
  EXPECT_EQ(models::GetFolderSyncState(inbox_.Id).value.Watermark, 7u);
  ExpectFilesMatchRows();

  server_->ClearCommands();
  ASSERT_FALSE(Run(inbox_));
  EXPECT_EQ(server_->Count("FETCH BODY"), 0u);
  EXPECT_EQ(server_->Count("FETCH SIZE"), 0u);
  ExpectComplete(inbox_, 7);
}

TEST_F(BodySyncTest, AHeaderOnlyRunFetchesNoBody) {
  Add("INBOX", {"h1@x"});
  Add("INBOX", {"h2@x"});
  ASSERT_FALSE(Run(inbox_, true));
  EXPECT_EQ(server_->Count("FETCH SIZE"), 0u);
  EXPECT_EQ(server_->Count("FETCH BODY"), 0u);
  for (const auto& r : Rows(inbox_)) EXPECT_EQ(r.IsDownloaded, 0);
  // The next run with bodies completes them.
  ASSERT_FALSE(Run(inbox_));
  ExpectComplete(inbox_, 2);
}

// The body pass alone, over a list the header pass would have handed it.
TEST_F(BodySyncTest, EachKindOfCopyOnTheListIsCompletedItsOwnWay) {
  // Stored header-only by a header run.
  const uint32_t headerOnly = Add("INBOX", {"ho@x", "header only", "", "a.bin", "AAA"});
  const uint32_t meanwhile = Add("INBOX", {"mw@x", "completed meanwhile"}, {"\\Seen"});
  const uint32_t missingBody = Add("INBOX", {"mb@x", "no body section"});
  ASSERT_FALSE(Run(inbox_, true));
  // One completed by someone else between the passes, with files of its own.
  auto done = Row(inbox_, meanwhile);
  ASSERT_TRUE(done);
  done->IsDownloaded = 1;
  ASSERT_FALSE(models::UpdateKtlEmailColumnsById(*done, {"IsDownloaded"}));
  auto doneData = Content("mw@x");
  doneData.IsDownloaded = 1;
  doneData.PlainTextMessageFileName = "/kept/elsewhere.txt";
  ASSERT_FALSE(models::UpdateKtlEmailDataColumnsById(doneData, {"IsDownloaded", "PlainTextMessageFileName"}));
  // And one the header pass never stored (its row removed since).
  const uint32_t noRow = Add("INBOX", {"nr@x", "no row", "X-Other: 1\r\n", "b.bin", "BBB"}, {"\\Flagged"});
  // And one without a row whose Message-ID another folder's copy completed:
  // the content and its files stay that copy's.
  const uint32_t noRowComplete = Add("INBOX", {"dup@x", "complete elsewhere", "", "f.bin", "FFF"});
  models::KtlEmailData dup;
  dup.EmailAccountId = account_.Id;
  dup.MessageId = "dup@x";
  dup.Identifier = "elsewhere";
  dup.IsDownloaded = 1;
  dup.PlainTextMessageFileName = "/kept/dup.txt";
  ASSERT_FALSE(models::AddKtlEmailData(dup).err);
  auto fault = server_->faults();
  fault.NoBodySection = {missingBody};
  server_->SetFaults(fault);
  (void)events_->Drain();

  auto outcome = BodyPass(inbox_, {headerOnly, meanwhile, missingBody, noRow, noRowComplete});
  EXPECT_TRUE(outcome.wentOverList);

  struct Want {
    const char* what;
    uint32_t uid;
    int downloaded;
    int read;
  };
  for (const Want& w : {Want{"header-only: completed", headerOnly, 1, 0},
                        Want{"completed meanwhile: read state only", meanwhile, 1, 1},
                        Want{"no BODY[] section: stays header-only", missingBody, 0, 0},
                        Want{"no row: stored whole", noRow, 1, 0},
                        Want{"no row, content complete elsewhere: the row alone", noRowComplete, 1, 0}}) {
    SCOPED_TRACE(w.what);
    auto r = Row(inbox_, w.uid);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->IsDownloaded, w.downloaded);
    EXPECT_EQ(r->IsRead, w.read);
    EXPECT_NE(r->ConversationID, 0);
  }
  EXPECT_EQ(Content("mw@x").PlainTextMessageFileName, "/kept/elsewhere.txt");  // not fetched again
  EXPECT_EQ(Content("dup@x").PlainTextMessageFileName, "/kept/dup.txt");
  EXPECT_FALSE(fs::exists(dir_.path() / "mail" / models::EmailDirOf(account_.EmailAccountEmail) / "attachment" / "elsewhere"));
  auto stored = Row(inbox_, noRow);
  EXPECT_EQ(stored->IsFlagged, 1);
  EXPECT_EQ(Content("nr@x").IsDownloaded, 1);
  ASSERT_EQ(Attachments(stored->Id).size(), 1u);
  EXPECT_EQ(Attachments(Row(inbox_, headerOnly)->Id).size(), 1u);
  auto types = EventTypes();
  EXPECT_EQ(types["EMAIL_UPDATE"], 1) << "the copy completed meanwhile";
  EXPECT_EQ(types["EMAIL"], 3) << "the completed header-only copy and the two new ones";
}

// Messages without a row, stored whole by the body pass newest first: a reply
// lands before what it answers, and the message it answers must still join
// its conversation rather than start one of its own.
TEST_F(BodySyncTest, AThreadStoredByTheBodyPassNewestFirstEndsAsOneConversation) {
  struct Member {
    const char* id;
    const char* headers;  // whole lines naming the others
  };
  struct Case {
    const char* what;
    std::vector<Member> oldestFirst;
  };
  const std::vector<Case> cases = {
      {"a chain by In-Reply-To alone",
       {{"ia1@x", ""},
        {"ia2@x", "In-Reply-To: <ia1@x>\r\n"},
        {"ia3@x", "In-Reply-To: <ia2@x>\r\n"},
        {"ia4@x", "In-Reply-To: <ia3@x>\r\n"}}},
      {"a chain by References alone",
       {{"rf1@x", ""},
        {"rf2@x", "References: <rf1@x>\r\n"},
        {"rf3@x", "References: <rf1@x> <rf2@x>\r\n"}}},
      {"a tree: two replies to the root and a reply to one of them",
       {{"tr1@x", ""},
        {"tr2@x", "In-Reply-To: <tr1@x>\r\n"},
        {"tr3@x", "In-Reply-To: <tr1@x>\r\nReferences: <tr1@x>\r\n"},
        {"tr4@x", "In-Reply-To: <tr2@x>\r\n"}}},
      {"a reply whose parent names nothing, the middle missing",
       {{"gp1@x", ""}, {"gp3@x", "In-Reply-To: <gp2@x>\r\nReferences: <gp1@x> <gp2@x>\r\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> uids;
    std::vector<orm::Value> ids;
    for (const auto& m : c.oldestFirst) {
      uids.push_back(Add("INBOX", {m.id, "thread", m.headers}));
      ids.emplace_back(std::string(m.id));
    }
    auto outcome = BodyPass(inbox_, uids);
    ASSERT_TRUE(outcome.wentOverList);
    std::string marks;
    for (size_t i = 0; i < ids.size(); ++i) marks += i ? ", ?" : "?";
    auto conversations = orm::Query(
        "SELECT DISTINCT conversation_id FROM email WHERE message_id IN (" + marks + ")", ids);
    ASSERT_FALSE(conversations.err) << conversations.err.message();
    ASSERT_EQ(conversations.value.size(), 1u) << "the thread is split";
    const int64_t conversation = orm::detail::ToInt(conversations.value[0][0]);
    EXPECT_NE(conversation, 0);
    auto count = orm::Query("SELECT num_messages FROM ktl_email_conversations WHERE id = ?", {orm::Value(conversation)});
    ASSERT_FALSE(count.err);
    ASSERT_EQ(count.value.size(), 1u);
    EXPECT_EQ(orm::detail::ToInt(count.value[0][0]), static_cast<int64_t>(ids.size()));
    for (const auto& m : c.oldestFirst) EXPECT_EQ(Content(m.id).IsDownloaded, 1) << m.id;
  }
  // No conversation is left without messages by the folds.
  auto empty = orm::Query(
      "SELECT COUNT(*) FROM ktl_email_conversations c WHERE NOT EXISTS "
      "(SELECT 1 FROM email e WHERE e.conversation_id = c.id)",
      {});
  ASSERT_FALSE(empty.err);
  EXPECT_EQ(orm::detail::ToInt(empty.value[0][0]), 0);
}

TEST_F(BodySyncTest, AMessageWhosePartsCannotBeWrittenIsStoredWithoutFiles) {
  // The mail folder is a file: nothing can be written under it.
  std::ofstream(dir_.path() / "mail") << "not a folder";
  Add("INBOX", {"nw@x", "unwritable", "", "c.bin", "CCC"});
  ASSERT_FALSE(Run(inbox_));
  auto rows = Rows(inbox_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].IsDownloaded, 1);
  auto d = Content("nw@x");
  EXPECT_EQ(d.IsDownloaded, 1);
  EXPECT_EQ(d.PlainTextMessageFileName, "");
  EXPECT_EQ(d.HasAttachments, 0);
  EXPECT_TRUE(Attachments(rows[0].Id).empty());
}

TEST_F(BodySyncTest, AFailedCommitLeavesTheRowHeaderOnlyAndNoFile) {
  Add("INBOX", {"fc@x", "commit fails", "", "d.bin", "DDD"});
  ASSERT_FALSE(Run(inbox_, true));
  ASSERT_FALSE(orm::Exec("CREATE TRIGGER refuse_completion BEFORE UPDATE OF is_downloaded ON email "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  ASSERT_FALSE(Run(inbox_));
  auto rows = Rows(inbox_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].IsDownloaded, 0);
  EXPECT_EQ(Content("fc@x").IsDownloaded, 0);
  EXPECT_EQ(Content("fc@x").PlainTextMessageFileName, "");
  EXPECT_TRUE(Attachments(rows[0].Id).empty());
  ExpectFilesMatchRows();  // the part files went with the commit
  ASSERT_FALSE(orm::Exec("DROP TRIGGER refuse_completion"));
  ASSERT_FALSE(Run(inbox_));
  ExpectComplete(inbox_, 1);
}

// A process killed after a chunk's part files were written and before its
// rows were stored leaves files no row names. For a message without a row
// or a content row the next attempt writes the same names, so once it is
// stored every file in the account's folder is named by a row. The kill
// comes from a child forked off this test, which dies at the first insert
// into a table of the chunk's commit.
TEST_F(BodySyncTest, FilesOfAnAttemptKilledBeforeItsCommitAreTakenOverByTheNextAttempt) {
  struct Case {
    const char* name;
    Mail mail;
    const char* table;  // the child dies at its first insert into it
  };
  const Case cases[] = {
      {"plain, at the message row", {"kp@x", "plain"}, "email"},
      {"plain, at the content row", {"kc@x", "plain"}, "ktl_email_data"},
      {"attachment, at the message row", {"ka@x", "attached", "", "k.bin", "KKK"}, "email"},
      {"attachment, at the attachment row", {"kt@x", "attached", "", "k.bin", "KKK"}, "email_attachment"},
      {"no Message-ID, at the message row", {"", "no id", "", "n.bin", "NNN"}, "email"},
  };
  constexpr int kDied = 77;
  const std::string database = orm::DatabasePath();
  size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t uid = Add("INBOX", c.mail);
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      // The child: a connection of its own, and a trigger of that
      // connection alone that ends the process where a kill would.
      orm::CloseDatabase();
      if (orm::OpenDatabaseFile(database)) ::_exit(1);
      auto db = orm::Connection();
      if (!db.ok()) ::_exit(2);
      auto die = [](sqlite3_context*, int, sqlite3_value**) { ::_exit(kDied); };
      if (sqlite3_create_function(db.value, "die_here", 0, SQLITE_UTF8, nullptr, die, nullptr, nullptr) != SQLITE_OK)
        ::_exit(3);
      if (orm::Exec(std::string("CREATE TEMP TRIGGER die BEFORE INSERT ON main.") + c.table +
                    " BEGIN SELECT die_here(); END"))
        ::_exit(4);
      BodyPass(inbox_, {uid});
      ::_exit(0);  // never reached the table
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kDied) << "the child did not die at the insert: " << status;
    EXPECT_FALSE(Row(inbox_, uid)) << "the killed attempt stored a row";

    BodyPass(inbox_, {uid});
    ExpectComplete(inbox_, ++stored);
    ExpectFilesMatchRows();
  }
}

// The rows of a fetched chunk are stored together after all its files: one
// message whose rows are refused leaves the others of its chunk stored, and
// only its own files go.
TEST_F(BodySyncTest, OneRefusedMessageOfAChunkLeavesTheOthersStoredAndOnlyItsFilesGo) {
  for (const char* id : {"k1@x", "k2@x", "k3@x", "k4@x"}) Add("INBOX", {id, "chunk", "", "p.bin", id});
  ASSERT_FALSE(Run(inbox_, true));
  ASSERT_FALSE(orm::Exec("CREATE TRIGGER refuse_one BEFORE UPDATE OF is_downloaded ON email "
                         "WHEN new.message_id = 'k2@x' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  ASSERT_FALSE(Run(inbox_));
  for (const char* id : {"k1@x", "k2@x", "k3@x", "k4@x"}) {
    SCOPED_TRACE(id);
    const bool refused = std::string(id) == "k2@x";
    EXPECT_EQ(Content(id).IsDownloaded, refused ? 0 : 1);
    EXPECT_EQ(Content(id).PlainTextMessageFileName.empty(), refused);
  }
  ExpectFilesMatchRows();
  ASSERT_FALSE(orm::Exec("DROP TRIGGER refuse_one"));
  ASSERT_FALSE(Run(inbox_));
  ExpectComplete(inbox_, 4);
  ExpectFilesMatchRows();
}

// Two copies of one message in one chunk share its content and its files:
// the second is completed after the first is stored, whether it has a row
// or not.
TEST_F(BodySyncTest, TwoCopiesOfOneMessageInAChunkShareOneContent) {
  const uint32_t a = Add("INBOX", {"twice@x", "twice", "", "t.bin", "TTT"});
  const uint32_t b = Add("INBOX", {"twice@x", "twice", "", "t.bin", "TTT"});
  const uint32_t c = Add("INBOX", {"other@x"});
  struct Case {
    const char* what;
    bool headerRunFirst;
  };
  for (const Case& k : {Case{"header-only copies", true}, Case{"copies without rows", false}}) {
    SCOPED_TRACE(k.what);
    if (k.headerRunFirst) {
      ASSERT_FALSE(Run(inbox_, true));
    }
    auto outcome = BodyPass(inbox_, {a, b, c});
    EXPECT_TRUE(outcome.wentOverList);
    ExpectComplete(inbox_, 3);
    ExpectFilesMatchRows();
    auto content = Content("twice@x");
    EXPECT_EQ(kestrelle_test::ReadFile(content.PlainTextMessageFileName).substr(0, 8), "the text");
    // Back to nothing stored for the next case.
    ASSERT_FALSE(orm::Exec("DELETE FROM email"));
    ASSERT_FALSE(orm::Exec("DELETE FROM email_attachment"));
    ASSERT_FALSE(orm::Exec("DELETE FROM ktl_email_data"));
    fs::remove_all(dir_.path() / "mail");
  }
}

TEST_F(BodySyncTest, ABodyFetchCutShortHoldsTheWatermarkUntilTheNextRunCompletes) {
  for (int i = 1; i <= 6; ++i) Add("INBOX", {"c" + std::to_string(i) + "@x"});
  auto settings = models::GetMessageSyncSettings();
  settings.BodyChunkMessages = 2;
  models::SetMessageSyncSettings(settings);
  auto fault = server_->faults();
  fault.BodyFetchCutAfter = 3;
  server_->SetFaults(fault);
  ASSERT_FALSE(Run(inbox_));
  size_t done = 0;
  for (const auto& r : Rows(inbox_)) done += r.IsDownloaded;
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(models::GetFolderSyncState(inbox_.Id).value.Watermark, 0u);
  ExpectFilesMatchRows();
  server_->SetFaults({});
  ASSERT_FALSE(Run(inbox_));
  ExpectComplete(inbox_, 6);
  EXPECT_EQ(models::GetFolderSyncState(inbox_.Id).value.Watermark, 6u);
}

TEST_F(BodySyncTest, BodiesComeInChunksAndALargeMessageInSlicesThroughAPrivateFile) {
  auto settings = models::GetMessageSyncSettings();
  settings.BodyChunkMessages = 3;
  settings.BodyChunkBytes = 4096;
  models::SetMessageSyncSettings(settings);
  for (int i = 1; i <= 8; ++i) Add("INBOX", {"small" + std::to_string(i) + "@x", "small", "", "", "", std::string(600, 'x')});
  std::string big;
  for (int i = 0; big.size() < 40000; ++i) big += "line " + std::to_string(i) + " of a large attachment\n";
  const uint32_t large = Add("INBOX", {"large@x", "large", "", "large.txt", big});
  ASSERT_FALSE(Run(inbox_));
  ExpectComplete(inbox_, 9);
  // No response carried more than the chunk's bytes; the large one came in slices.
  EXPECT_LE(server_->LargestBodyResponse(), 4096u);
  EXPECT_GE(server_->Count("FETCH SLICE " + std::to_string(large)), 14u);
  EXPECT_GE(server_->Count("FETCH BODY"), 3u);
  auto atts = Attachments(Row(inbox_, large)->Id);
  ASSERT_EQ(atts.size(), 1u);
  EXPECT_EQ(kestrelle_test::ReadFile(atts[0].AttachmentPath), big);
  // The slices' file had no name and is gone.
  auto privateDir = models::DecryptedPartsDir();
  ASSERT_FALSE(privateDir.err);
  EXPECT_TRUE(fs::is_empty(privateDir.value));
}

// The body fetch, waiting for each chunk, one chunk ahead, or one chunk
// ahead and read there: every message handed over once, newest first, on
// the caller's thread (read, with the reader's result for its own text),
// each chunk marked done; ahead, the next command is out while a chunk is
// handed over, never two; a cut ends the fetch with its error after what
// came before it, and no command follows.
TEST_F(BodySyncTest, TheBodyFetchRunsAtMostOneChunkAheadAndACutEndsIt) {
  enum class Mode { InTurn, Ahead, AheadRead };
  struct Case {
    const char* name;
    Mode mode;
    int cutAfter;  // body messages handed over before the cut (-1: none)
  };
  const Case cases[] = {
      {"in turn", Mode::InTurn, -1},
      {"ahead", Mode::Ahead, -1},
      {"ahead, read", Mode::AheadRead, -1},
      {"in turn, cut", Mode::InTurn, 5},
      {"ahead, cut", Mode::Ahead, 5},
      {"ahead, read, cut", Mode::AheadRead, 5},
      {"ahead, cut at once", Mode::Ahead, 0},
      {"ahead, read, cut in the slices", Mode::AheadRead, 5},
      {"ahead, cut after the slices", Mode::Ahead, 9},
  };
  std::vector<uint32_t> uids;
  for (int i = 1; i <= 10; ++i)
    uids.push_back(Add("INBOX", {"ahead" + std::to_string(i) + "@x", "ahead", "", "", "", std::string(300, 'a')}));
  std::string big;
  while (big.size() < 6000) big += "a line of a large message\n";
  // Between the small ones: it comes alone, in slices.
  const uint32_t large = Add("INBOX", {"ahead-large@x", "large", "", "large.txt", big});
  for (int i = 11; i <= 14; ++i)
    uids.push_back(Add("INBOX", {"ahead" + std::to_string(i) + "@x", "ahead", "", "", "", std::string(300, 'a')}));
  uids.push_back(large);
  std::sort(uids.rbegin(), uids.rend());
  const models::BodyChunkLimits limits{3, 4096};
  const auto caller = std::this_thread::get_id();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_imap::Faults faults;
    faults.BodyFetchCutAfter = c.cutAfter;
    server_->SetFaults(faults);
    fake_imap::Store store(server_);
    ASSERT_FALSE(store.Examine("INBOX").err);
    server_->ClearCommands();
    auto commands = [&] { return server_->Count("FETCH BODY") + server_->Count("FETCH SLICE"); };
    std::vector<uint32_t> handed;
    size_t chunksDone = 0, mostAhead = 0;
    bool elsewhere = false;
    auto each = [&](const imap::FetchedBody& m, std::string_view text) {
      elsewhere |= std::this_thread::get_id() != caller;
      EXPECT_TRUE(m.HasBody);
      EXPECT_NE(text.find("Message-ID: <ahead"), std::string_view::npos);
      handed.push_back(m.Uid);
    };
    auto eachRead = [&](const imap::FetchedBody& m, std::string_view text, ktl::Result<models::BodyMessage>&& read) {
      each(m, text);
      ASSERT_FALSE(read.err) << read.err.message();
      const std::string id = "Message-ID: " + read.value.header->Raw("Message-ID");
      EXPECT_NE(text.find(id), std::string_view::npos) << "read another message's text: " << id;
    };
    auto chunkDone = [&] {
      elsewhere |= std::this_thread::get_id() != caller;
      ++chunksDone;
      // Commands of the chunks done, the large one's slices as one.
      const size_t slices = server_->Count("FETCH SLICE");
      const size_t issued = server_->Count("FETCH BODY") + (slices > 0 ? 1 : 0);
      if (issued > chunksDone) mostAhead = std::max(mostAhead, issued - chunksDone);
    };
    auto err = c.mode == Mode::AheadRead
                   ? models::FetchAndReadBodiesAhead(store, uids, limits, eachRead, chunkDone)
                   : models::FetchBodiesInChunks(store, uids, limits, each, chunkDone, c.mode == Mode::Ahead);
    EXPECT_FALSE(elsewhere) << "a message handed over on another thread";
    EXPECT_LE(mostAhead, c.mode == Mode::InTurn ? 0u : 1u);
    if (c.cutAfter < 0) {
      EXPECT_FALSE(err);
      EXPECT_EQ(handed, uids);
    } else {
      EXPECT_TRUE(err);
      // A cut command may have answered any of its messages before the cut.
      EXPECT_TRUE(std::is_sorted(handed.rbegin(), handed.rend()) &&
                  std::adjacent_find(handed.begin(), handed.end()) == handed.end() &&
                  std::includes(uids.begin(), uids.end(), handed.begin(), handed.end(), std::greater<uint32_t>()))
          << "not newest first, once each: " << testing::PrintToString(handed);
      EXPECT_LE(handed.size(), static_cast<size_t>(c.cutAfter));
      const size_t after = commands();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(commands(), after) << "a command after the fetch ended";
    }
  }
}

TEST_F(BodySyncTest, AServerThatNeverEndsASliceIsNotFollowedPastItsSize) {
  auto settings = models::GetMessageSyncSettings();
  settings.BodyChunkBytes = 1024;
  models::SetMessageSyncSettings(settings);
  Add("INBOX", {"endless@x", "endless", "", "", "", std::string(3000, 'e')});
  ASSERT_FALSE(Run(inbox_, true));
  // A store whose slices are always full, whatever the offset.
  class Endless : public fake_imap::Store {
   public:
    using fake_imap::Store::Store;
    ktl::Result<imap::FetchedBody> FetchBodySlice(uint32_t uid, uint32_t, uint32_t length) override {
      ++slices;
      imap::FetchedBody b;
      b.Uid = uid;
      b.HasBody = true;
      b.Body.assign(length, 'e');
      return b;
    }
    int slices = 0;
  } store(server_);
  ASSERT_FALSE(store.Examine("INBOX").err);
  auto outcome = models::RunBodyPass(store, PassInput(inbox_, {1}));
  EXPECT_FALSE(outcome.wentOverList);
  EXPECT_LE(store.slices, 6);
  EXPECT_EQ(Rows(inbox_)[0].IsDownloaded, 0);
}

TEST_F(BodySyncTest, InConversationViewOnlyTheFirstPageOfConversationsGetsBodies) {
  account_.ConversationViewEnabled = true;
  ASSERT_FALSE(models::UpdateEmailAccountColumnsById(account_, {"ConversationViewEnabled"}));
  // 120 conversations: 80 of them with a reply, 200 messages in all.
  // Each root answers an older message that is not in the folder, so the
  // newer reply (stored first, newest first) finds it by its references.
  for (int i = 1; i <= 120; ++i)
    Add("INBOX", {"root" + std::to_string(i) + "@x", "topic " + std::to_string(i),
                  "References: <origin" + std::to_string(i) + "@x>\r\n"});
  for (int i = 1; i <= 80; ++i)
    Add("INBOX", {"reply" + std::to_string(i) + "@x", "Re: topic " + std::to_string(i),
                  "In-Reply-To: <root" + std::to_string(i) + "@x>\r\nReferences: <root" + std::to_string(i) + "@x>\r\n"});
  ASSERT_FALSE(Run(inbox_));
  auto rows = Rows(inbox_);
  ASSERT_EQ(rows.size(), 200u);
  std::map<int64_t, std::vector<models::KtlEmail>> byConversation;
  std::map<int64_t, uint32_t> newest;
  for (const auto& r : rows) {
    byConversation[r.ConversationID].push_back(r);
    newest[r.ConversationID] = std::max<uint32_t>(newest[r.ConversationID], std::stoul(r.UniqueIdentifier));
  }
  ASSERT_EQ(byConversation.size(), 120u);
  // The 50 conversations met first, newest first, are whole; the others untouched.
  std::vector<std::pair<uint32_t, int64_t>> order;
  for (const auto& [c, u] : newest) order.emplace_back(u, c);
  std::sort(order.rbegin(), order.rend());
  std::set<int64_t> firstPage;
  for (size_t i = 0; i < 50; ++i) firstPage.insert(order[i].second);
  for (const auto& [c, list] : byConversation)
    for (const auto& r : list) EXPECT_EQ(r.IsDownloaded, firstPage.count(c) ? 1 : 0) << r.MessageId;
  // Left header-only on purpose, they do not hold the window back.
  EXPECT_EQ(models::GetFolderSyncState(inbox_.Id).value.Watermark, 200u);
}

TEST_F(BodySyncTest, TheSignatureRuleFollowsTheVerifier) {
  const std::string signedMail = kestrelle_test::ReadFile(std::string(KESTRELLE_SOURCE_DIR) + "/tests/corpora/pgp-mime/signed.eml");
  struct Case {
    const char* what;
    models::SignatureCheck verdict;
    int verified, retried;
  };
  const Case cases[] = {
      {"verified", {true, false}, 1, 0},
      {"no key: due for a retry", {false, false}, 0, 1},
      {"the key lookup failed: no retry", {false, true}, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    verdict_ = c.verdict;
    // Each case its own Message-ID.
    std::string raw = signedMail;
    const size_t at = raw.find("Message-ID:");
    ASSERT_NE(at, std::string::npos);
    raw.replace(at, raw.find('\n', at) + 1 - at, "Message-ID: <signed" + std::to_string(++n) + "@x>\r\n");
    const uint32_t uid = server_->AppendMessage("INBOX", {}, raw);
    ASSERT_FALSE(Run(inbox_));
    auto row = Row(inbox_, uid);
    ASSERT_TRUE(row);
    auto d = Content(row->MessageId);
    EXPECT_EQ(d.IsSigned, 1);
    EXPECT_EQ(d.IsVerified, c.verified);
    EXPECT_EQ(d.VerificationRetried, c.retried);
    EXPECT_FALSE(d.SignatureDataFileName.empty());
  }
  // Without a signature all three are 0.
  const uint32_t plain = Add("INBOX", {"unsigned@x"});
  ASSERT_FALSE(Run(inbox_));
  auto d = Content(Row(inbox_, plain)->MessageId);
  EXPECT_EQ(d.IsSigned + d.IsVerified + d.VerificationRetried, 0);
}

TEST_F(BodySyncTest, TheVerificationHeaderConfirmsTheAccountOnceAndIsNeverLogged) {
  kestrelle_test::LogCapture logs;
  Add("INBOX", {"v1@x", "verify", "X-KTL-Verify: secret-code-1\r\n"});
  ASSERT_FALSE(Run(inbox_));
  ASSERT_EQ(verifyCodes_.size(), 1u);
  EXPECT_EQ(verifyCodes_[0], "secret-code-1");
  EXPECT_EQ(models::GetKtlUserByKtlId(kOwner).value.IsKtlUser, 1);
  Add("INBOX", {"v2@x", "verify again", "X-KTL-Verify: secret-code-2\r\n"});
  ASSERT_FALSE(Run(inbox_));
  EXPECT_EQ(verifyCodes_.size(), 1u) << "the user is already confirmed";
  EXPECT_FALSE(logs.Contains("secret-code")) << logs.All();
}

// ---- the pending-header batch

imap::BodyPart P(int parent, const std::string& type, const std::string& subtype, const std::string& disposition = "",
                 const std::string& filename = "", const std::string& name = "") {
  imap::BodyPart p;
  p.Parent = parent;
  p.Type = type;
  p.Subtype = subtype;
  p.Disposition = disposition;
  if (!filename.empty()) p.DispositionParams = {{"FILENAME", filename}};
  if (!name.empty()) p.Params = {{"name", name}};
  return p;
}

TEST(AttachmentInfo, TheWalkFindsAttachedAndInlineParts) {
  struct Item {
    std::string name;
    int inlineFlag;
  };
  struct Case {
    const char* what;
    std::vector<imap::BodyPart> structure;
    std::vector<Item> want;
  };
  const std::vector<Case> cases = {
      {"a single part has no parts below the top", {P(-1, "application", "octet-stream", "attachment", "x.bin")}, {}},
      {"an encrypted payload and a signature",
       {P(-1, "multipart", "mixed"), P(0, "application", "pgp-encrypted"),
        P(0, "application", "octet-stream", "inline", "Encrypted.ASC"),
        P(0, "application", "pgp-signature", "attachment", "signature.asc")},
       {{"Encrypted.ASC", 0}, {"signature.asc", 0}}},
      {"an image without disposition in multipart/related, the text not",
       {P(-1, "multipart", "related"), P(0, "text", "html"), P(0, "IMAGE", "png", "", "", "logo.png")},
       {{"logo.png", 1}}},
      {"an inline multipart is walked, not counted",
       {P(-1, "multipart", "mixed"), P(0, "multipart", "alternative", "inline"), P(1, "text", "plain"),
        P(1, "text", "html", "inline", "body.html")},
       {{"body.html", 1}}},
      {"an undecodable name is noname",
       {P(-1, "multipart", "mixed"), P(0, "text", "plain"),
        P(0, "application", "pdf", "attachment", "=?x-no-such-charset?B?QUJD?=")},
       {{"noname", 0}}},
      {"encoded names are decoded; the type's name when the disposition has none",
       {P(-1, "multipart", "mixed"), P(0, "application", "pdf", "Attachment", "", "=?utf-8?q?caf=C3=A9.pdf?=")},
       {{"café.pdf", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = models::extractAttachmentsInfo(c.structure);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].FileName, c.want[i].name);
      EXPECT_EQ(got[i].Inline, c.want[i].inlineFlag);
    }
  }
}

TEST_F(BodySyncTest, TheHeaderBatchMarksAttachmentsEncryptionAndSignaturesOnly) {
  struct Case {
    const char* id;
    std::vector<imap::BodyPart> structure;
    int hasAttachments, isSigned;
    std::string encrypted;
  };
  const std::vector<Case> cases = {
      {"enc@x",
       {P(-1, "multipart", "mixed"), P(0, "application", "octet-stream", "inline", "Encrypted.ASC"),
        P(0, "application", "pgp-signature", "attachment", "signature.asc")},
       0, 1, "encrypted.asc"},
      {"related@x", {P(-1, "multipart", "related"), P(0, "text", "html"), P(0, "image", "png")}, 1, 0, ""},
      {"plain@x", {P(-1, "text", "plain")}, 0, 0, ""},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    std::string raw = Raw({c.id});
    server_->AppendMessage("INBOX", {}, raw, c.structure);
  }
  ASSERT_FALSE(Run(inbox_, true));
  for (const auto& r : Rows(inbox_)) ids.push_back(r.Id);
  ids.push_back(999999);  // no such row: skipped
  (void)events_->Drain();
  ASSERT_FALSE(models::ProcessPendingEmailsHeaderBatchDownload(kOwner, account_.Id, inbox_.Id, ids));
  EXPECT_EQ(server_->Count("FETCH STRUCTURE"), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto d = Content(c.id);
    EXPECT_EQ(d.HasAttachments, c.hasAttachments);
    EXPECT_EQ(d.IsSigned, c.isSigned);
    EXPECT_EQ(d.EncryptedDataFileName, c.encrypted);
    EXPECT_EQ(d.IsDownloaded, 0);
  }
  for (const auto& r : Rows(inbox_)) EXPECT_EQ(r.IsDownloaded, 0);
  EXPECT_EQ(EventTypes()["EMAIL_UPDATE"], 3);

  // The refusals, checked in their order, before any command.
  server_->ClearCommands();
  struct Refusal {
    int64_t user, account, folder;
    std::vector<int64_t> ids;
    const char* text;
  };
  for (const Refusal& r : {Refusal{777, account_.Id, inbox_.Id, ids, "ktl user not found"},
                           Refusal{kOwner, 777, inbox_.Id, ids, "email account not found"},
                           Refusal{kOwner, account_.Id, 777, ids, "email folder not found"},
                           Refusal{kOwner, account_.Id, inbox_.Id, {}, "empty email ids"},
                           Refusal{kOwner, account_.Id, inbox_.Id, {999999}, "empty uids set"}}) {
    SCOPED_TRACE(r.text);
    auto err = models::ProcessPendingEmailsHeaderBatchDownload(r.user, r.account, r.folder, r.ids);
    EXPECT_EQ(err.message(), r.text);
  }
  EXPECT_TRUE(server_->Commands().empty());
}

TEST_F(BodySyncTest, TheSingleFetchCompletesOneMessageAndSendsNothingWhenACopyIsComplete) {
  const uint32_t inInbox = Add("INBOX", {"one@x", "one", "", "e.bin", "EEE"});
  const uint32_t inArchive = Add("Archive", {"one@x", "one", "", "e.bin", "EEE"});
  ASSERT_FALSE(Run(inbox_, true));
  ASSERT_FALSE(Run(archive_, true));
  auto owner = models::GetKtlUserByKtlId(kOwner).value;
  server_->ClearCommands();
  auto got = models::DownloadPendingEmailByImap(owner, account_, *Row(inbox_, inInbox), false);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.IsDownloaded, 1);
  EXPECT_EQ(Content("one@x").IsDownloaded, 1);
  EXPECT_GE(server_->Count("FETCH BODY"), 1u);
  // The copy in Archive: complete through the other, without a command.
  server_->ClearCommands();
  auto other = models::DownloadPendingEmailByImap(owner, account_, *Row(archive_, inArchive), false);
  ASSERT_FALSE(other.err);
  EXPECT_EQ(other.value.IsDownloaded, 1);
  EXPECT_EQ(Row(archive_, inArchive)->IsDownloaded, 1);
  EXPECT_TRUE(server_->Commands().empty()) << server_->Commands().front();
  ExpectFilesMatchRows();
}

// Two copies of one message are completed side by side (the passes of two
// folders run at once) and write the same part files, named after the
// content. The copy whose commit then fails (its row went meanwhile) must not
// take away the files the other copy's completion stored.
TEST_F(BodySyncTest, AFailedCompletionKeepsTheFilesAnotherCopyStored) {
  const Mail mail{"twice@x", "twice", "", "signature.asc",
                  "-----BEGIN PGP SIGNATURE-----\nAAAA\n-----END PGP SIGNATURE-----\n"};
  const uint32_t inInbox = Add("INBOX", mail);
  const uint32_t inArchive = Add("Archive", mail);
  ASSERT_FALSE(Run(inbox_, true));
  ASSERT_FALSE(Run(archive_, true));
  const models::KtlEmail first = *Row(inbox_, inInbox);
  const models::KtlEmail second = *Row(archive_, inArchive);
  const auto owner = models::GetKtlUserByKtlId(kOwner).value;
  const std::string raw = Raw(mail);
  imap::FetchedBody body;
  body.HasBody = true;

  // The verifier runs between the files and the commit: there the other
  // copy's completion starts on a thread of its own, and this copy's row goes.
  std::mutex mu;
  std::condition_variable cv;
  bool otherDone = false;
  std::thread other;
  std::atomic<bool> started{false};
  models::DownloadPorts ports;
  ports.VerifySignature = [&](const models::KtlUser&, const std::string&, const std::string&, const std::string&) {
    if (!started.exchange(true)) {
      other = std::thread([&] {
        EXPECT_FALSE(models::DownloadPendingEmail(owner, first, body, false, account_, raw, "other "));
        std::lock_guard<std::mutex> lock(mu);
        otherDone = true;
        cv.notify_all();
      });
      // Room for the other completion to run through, when nothing holds it.
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::seconds(2), [&] { return otherDone; });
      EXPECT_FALSE(models::DeleteKtlEmailWithoutCommonData(second.Id));
    }
    return models::SignatureCheck{};
  };
  models::SetDownloadPorts(ports);
  EXPECT_TRUE(models::DownloadPendingEmail(owner, second, body, false, account_, raw, "this "));
  other.join();

  EXPECT_EQ(Content("twice@x").IsDownloaded, 1);
  EXPECT_FALSE(Content("twice@x").SignatureDataFileName.empty());
  ExpectFilesMatchRows();
}

// A message the pass found no row for gets one from another run (a header
// pass of the folder) while its parts are written: the pass completes that
// row instead of adding a second row for the UID.
TEST_F(BodySyncTest, AMessageStoredMeanwhileByAnotherRunKeepsOneRow) {
  struct Case {
    const char* what;
    bool withContent;  // the other run also made the content row
  };
  const Case cases[] = {{"a header-only row", false}, {"a header-only row and its content row", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "raced" + std::to_string(++n) + "@x";
    const uint32_t uid = Add("INBOX", {id, "raced", "", "signature.asc",
                                       "-----BEGIN PGP SIGNATURE-----\nAAAA\n-----END PGP SIGNATURE-----\n"});
    // The verifier runs after the pass looked for a row and before it stores one.
    models::DownloadPorts ports;
    ports.VerifySignature = [&](const models::KtlUser&, const std::string&, const std::string&, const std::string&) {
      if (c.withContent) {
        EXPECT_FALSE(Run(inbox_, true));
      } else {
        models::KtlEmail other;
        other.Identifier = "other-" + id;
        other.UniqueIdentifier = std::to_string(uid);
        other.FolderId = inbox_.Id;
        other.EmailAccountId = account_.Id;
        other.KtlUserId = kOwner;
        other.MessageId = id;
        other.IsRead = 1;  // the other run's state stays
        EXPECT_FALSE(models::AddKtlEmail(other).err);
      }
      return models::SignatureCheck{};
    };
    models::SetDownloadPorts(ports);
    kestrelle_test::FinishWithin(std::chrono::minutes(1), [&] { BodyPass(inbox_, {uid}); }, "the body pass");
    models::ResetDownloadPorts();
    auto rows = Rows(inbox_);
    ASSERT_EQ(std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return r.MessageId == id; }), 1);
    const auto row = *Row(inbox_, uid);
    EXPECT_EQ(row.IsDownloaded, 1);
    if (!c.withContent) {
      EXPECT_EQ(row.Identifier, "other-" + id);
      EXPECT_EQ(row.IsRead, 1);
    }
    auto d = Content(id);
    EXPECT_EQ(d.IsDownloaded, 1);
    EXPECT_FALSE(d.SignatureDataFileName.empty());
  }
  ExpectComplete(inbox_, 2);
  ExpectFilesMatchRows();
}

}  // namespace

namespace {

// The same on Dovecot: the basic and PGP/MIME corpora synchronised with
// their bodies through small chunks and slices, then the header batch and
// the single fetch over the server's own body structures.
class DovecotBodySyncTest : public BodySyncTest {
 protected:
  void SetUp() override {
    BodySyncTest::SetUp();
    models::SetImapStoreOpener(nullptr);  // the account's pool, on Dovecot
    AccountSpec s;
    s.email = user_.Name;
    s.username = user_.Name;
    s.storedPassword = Stored(user_.Password);
    account_ = AddAccount(s);
    account_.ConversationViewEnabled = false;
    ASSERT_FALSE(models::UpdateEmailAccountColumnsById(account_, {"ConversationViewEnabled"}));
    settings_ = Settings(account_.Id);
  }

  models::EmailFolder Load(const std::string& mailbox) {
    const std::string corpora = std::string(KESTRELLE_SOURCE_DIR) + "/tests/corpora/";
    EXPECT_EQ(imap_test::Dovecot().LoadFolder(user_.Name, mailbox, corpora + "basic"), 8u);
    EXPECT_EQ(imap_test::Dovecot().LoadFolder(user_.Name, mailbox, corpora + "pgp-mime"), 5u);
    return Folder(mailbox, "");
  }

  const dovecot_test::User& user_ = imap_test::kCorpusUser;
};

TEST_F(DovecotBodySyncTest, AFirstSyncWithBodiesStoresTheCorporaWhole) {
  auto settings = models::GetMessageSyncSettings();
  settings.BodyChunkMessages = 3;
  settings.BodyChunkBytes = 1024;  // the larger files come in slices
  models::SetMessageSyncSettings(settings);
  const auto folder = Load("Bodies");
  ASSERT_FALSE(Run(folder));
  ExpectComplete(folder, 13);
  ExpectFilesMatchRows();
  struct Want {
    const char* messageId;
    size_t attachments;
    bool encrypted, signature;
  };
  for (const Want& w : {Want{"basic-att@example.org", 3, false, false}, Want{"basic-inline@example.org", 1, false, false},
                        Want{"pgp-enc-1@example.org", 1, true, false}, Want{"pgp-sig-1@example.org", 0, false, true},
                        Want{"basic-folded@example.org", 0, false, false}}) {
    SCOPED_TRACE(w.messageId);
    auto row = models::GetKtlEmailByMessageId(account_.Id, w.messageId);
    ASSERT_FALSE(row.err);
    EXPECT_EQ(Attachments(row.value.Id).size(), w.attachments);
    auto d = Content(w.messageId);
    EXPECT_EQ(!d.EncryptedDataFileName.empty(), w.encrypted);
    EXPECT_EQ(!d.SignatureDataFileName.empty(), w.signature);
  }
  // Nothing left on the list: a rerun fetches no body.
  ASSERT_FALSE(Run(folder));
  ExpectComplete(folder, 13);
}

TEST_F(DovecotBodySyncTest, TheHeaderBatchAndTheSingleFetchReadTheServersStructures) {
  const auto folder = Load("Pending");
  ASSERT_FALSE(Run(folder, true));
  std::vector<int64_t> ids;
  for (const auto& r : Rows(folder)) ids.push_back(r.Id);
  ASSERT_EQ(ids.size(), 13u);
  ASSERT_FALSE(models::ProcessPendingEmailsHeaderBatchDownload(kOwner, account_.Id, folder.Id, ids));
  struct Want {
    const char* messageId;
    int hasAttachments, isSigned;
    std::string encrypted;
  };
  for (const Want& w : {Want{"basic-att@example.org", 1, 0, ""}, Want{"basic-inline@example.org", 1, 0, ""},
                        Want{"pgp-enc-1@example.org", 0, 0, "encrypted.asc"}, Want{"pgp-sig-1@example.org", 1, 1, ""},
                        Want{"basic-plain@example.org", 0, 0, ""}}) {
    SCOPED_TRACE(w.messageId);
    auto d = Content(w.messageId);
    EXPECT_EQ(d.HasAttachments, w.hasAttachments);
    EXPECT_EQ(d.IsSigned, w.isSigned);
    EXPECT_EQ(d.EncryptedDataFileName, w.encrypted);
    EXPECT_EQ(d.IsDownloaded, 0);
  }
  auto row = models::GetKtlEmailByMessageId(account_.Id, "basic-att@example.org");
  ASSERT_FALSE(row.err);
  auto owner = models::GetKtlUserByKtlId(kOwner).value;
  auto got = models::DownloadPendingEmailByImap(owner, account_, row.value, false);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value.IsDownloaded, 1);
  EXPECT_EQ(Attachments(row.value.Id).size(), 3u);
  ExpectFilesMatchRows();
}

}  // namespace

namespace {

// The program's own verification call: one PUT of the message's code to the
// service for the signed-in user, none once the owner is a service user; the
// code never reaches a log.
TEST_F(BodySyncTest, TheVerificationHeaderPutsItsCodeToTheServiceOnce) {
  auto& service = imap_test::Service();
  ktl_api_sdk::Configure(service.BaseUrl(), service.ClientId(), service.ClientSecret());
  platform::SetDeploymentCaFile(service.CaFile());
  const std::string code = "verify-7f3a9c";
  imap_test::AddSecret(code);
  const int64_t serviceUser = service.AddUser("verify-me@example.org", "pw");
  service.WithData([&](fake_service::ServiceData& d) { d.FindUser(serviceUser)->VerificationCode = code; });
  const auto tokens = service.IssueTokens(serviceUser);
  models::OauthAccessToken current;
  current.Id = 1;
  current.ResourceOwnerId = serviceUser;
  current.ServerToken = tokens.AccessToken;
  current.ServerRefreshToken = tokens.RefreshToken;
  models::SetCurrentAccessToken(current);
  models::ResetDownloadPorts();  // the program's calls
  models::DownloadPorts scripted;
  scripted.VerifySignature = [](const models::KtlUser&, const std::string&, const std::string&, const std::string&) {
    return models::SignatureCheck{};
  };
  models::SetDownloadPorts(scripted);
  service.ClearRequests();

  Add("INBOX", {"code1@x", "verify", "X-KTL-Verify: " + code + "\r\n"});
  ASSERT_FALSE(Run(inbox_));
  EXPECT_EQ(service.RequestsTo("PUT", "account/verify").size(), 1u);
  EXPECT_EQ(models::GetKtlUserByKtlId(kOwner).value.IsKtlUser, 1);
  service.WithData([&](fake_service::ServiceData& d) { EXPECT_TRUE(d.FindUser(serviceUser)->Verified); });
  Add("INBOX", {"code2@x", "verify again", "X-KTL-Verify: " + code + "\r\n"});
  ASSERT_FALSE(Run(inbox_));
  EXPECT_EQ(service.RequestsTo("PUT", "account/verify").size(), 1u);
  models::ClearCurrentAccessToken();
}

}  // namespace

namespace {

// Message runs with bodies against Dovecot when the connection or the server
// fails part way: the account dials Dovecot through a proxy that cuts or
// stalls the connection after a given number of bytes from the server. The
// bytes of a clean run (TLS included) place the faults: a fraction of them
// falls somewhere in the header pass or the body pass.
class DovecotFaultSyncTest : public BodySyncTest {
 protected:
  static constexpr size_t kMessages = 40;

  void SetUp() override {
    BodySyncTest::SetUp();
    models::SetImapStoreOpener(nullptr);  // the account's pool, on Dovecot
    proxy_ = std::make_unique<kestrelle_test::FaultProxy>(imap_test::Dovecot().ImapsPort());
    AccountSpec s;
    s.email = user_.Name;
    s.username = user_.Name;
    s.storedPassword = Stored(user_.Password);
    s.port = proxy_->port();
    account_ = AddAccount(s);
    account_.ConversationViewEnabled = false;
    ASSERT_FALSE(models::UpdateEmailAccountColumnsById(account_, {"ConversationViewEnabled"}));
    settings_ = Settings(account_.Id);
  }
  void TearDown() override {
    models::DeleteAllImapConnectionPools();
    proxy_.reset();
    BodySyncTest::TearDown();
  }

  // A mailbox of its own: messages with long header sections and bodies of
  // some kilobytes, so both passes take a good share of the bytes.
  models::EmailFolder Load(const std::string& mailbox) {
    (void)imap_test::Dovecot().Doveadm({"mailbox", "delete", "-u", user_.Name, mailbox});
    const fs::path eml = dir_.MakeDir("eml-" + mailbox);
    for (size_t i = 1; i <= kMessages; ++i) {
      Mail m;
      m.id = mailbox + "-" + std::to_string(i) + "@example.org";
      m.subject = "fault " + std::to_string(i);
      m.extraHeaders = "X-Padding: " + std::string(1500, 'h') + "\r\n";
      m.body = std::string(6000, static_cast<char>('a' + i % 26));
      char name[32];
      std::snprintf(name, sizeof name, "%03zu.eml", i);
      std::ofstream(eml / name, std::ios::binary) << Raw(m);
    }
    EXPECT_EQ(imap_test::Dovecot().LoadFolder(user_.Name, mailbox, eml.string()), kMessages);
    return Folder(mailbox, "");
  }

  // The server's bytes of a first sync of the folder, measured on a clean
  // run whose rows are then removed again.
  uint64_t CleanRunBytes(const models::EmailFolder& folder) {
    models::DeleteAllImapConnectionPools();
    const uint64_t before = proxy_->BytesToClient();
    EXPECT_FALSE(Run(folder));
    ExpectComplete(folder, kMessages);
    const uint64_t bytes = proxy_->BytesToClient() - before;
    Forget(folder);
    return bytes;
  }

  // Back to before the first sync: no message rows, no sync state, no files.
  void Forget(const models::EmailFolder& folder) {
    for (const char* table : {"email", "ktl_email_data", "email_attachment", "recipient_email", "folder_sync_state",
                              "ktl_email_conversations", "ktl_email_conversation_folders"})
      ASSERT_FALSE(orm::Exec(std::string("DELETE FROM ") + table, {})) << table;
    ASSERT_FALSE(orm::Exec("UPDATE folder SET last_uid = 0 WHERE id = ?", {orm::Value(folder.Id)}));
    fs::remove_all(dir_.path() / "mail" / models::EmailDirOf(account_.EmailAccountEmail));
    models::DeleteAllImapConnectionPools();  // the next run dials, through the armed proxy
  }

  // Where a faulty run left the folder: each UID once, and how far it got.
  struct Progress {
    size_t rows = 0, downloaded = 0;
  };
  Progress Look(const models::EmailFolder& folder) {
    Progress p;
    std::set<std::string> uids;
    for (const auto& r : Rows(folder)) {
      EXPECT_TRUE(uids.insert(r.UniqueIdentifier).second) << "duplicate UID " << r.UniqueIdentifier;
      ++p.rows;
      p.downloaded += r.IsDownloaded == 1;
    }
    return p;
  }

  const dovecot_test::User& user_ = imap_test::kFaultUser;
  std::unique_ptr<kestrelle_test::FaultProxy> proxy_;
};

// A cut at every sixteenth of the run: the next run completes the folder,
// nothing lost, each server message one row, every body stored.
TEST_F(DovecotFaultSyncTest, AConnectionCutAnywhereInTheRunIsMadeGoodByTheNextRun) {
  const auto folder = Load("CutRun");
  const uint64_t total = CleanRunBytes(folder);
  ASSERT_GT(total, kMessages * 6000);
  int inHeaderPass = 0, inBodyPass = 0;
  for (uint64_t k = 1; k < 16; ++k) {
    SCOPED_TRACE("cut after " + std::to_string(k) + "/16 of the bytes");
    proxy_->Arm(kestrelle_test::FaultPlan::ToClient(kestrelle_test::Fault::Cut, total * k / 16));
    (void)Run(folder);  // fails, or not, by where the cut fell
    EXPECT_EQ(proxy_->Struck(), static_cast<int>(k));
    const Progress p = Look(folder);
    if (p.rows < kMessages) ++inHeaderPass;
    else if (p.downloaded < kMessages) ++inBodyPass;
    models::DeleteAllImapConnectionPools();
    ASSERT_FALSE(Run(folder));
    ExpectComplete(folder, kMessages);
    ExpectFilesMatchRows();
    Forget(folder);
  }
  // The cuts fell in both passes.
  EXPECT_GT(inHeaderPass, 0);
  EXPECT_GT(inBodyPass, 0);
}

// The server dies while bodies are on the way (its answer stalled at three
// quarters of the run, then the server killed) and comes back: the next run
// completes the window.
TEST_F(DovecotFaultSyncTest, AServerKilledMidBodyPassAndRestartedIsCaughtUpByTheNextRun) {
  auto& dovecot = imap_test::Dovecot();
  const auto folder = Load("KillRun");
  const uint64_t total = CleanRunBytes(folder);
  proxy_->Arm(kestrelle_test::FaultPlan::ToClient(kestrelle_test::Fault::Stall, total * 3 / 4));
  kestrelle_test::FinishWithin(
      std::chrono::minutes(1),
      [&] {
        std::thread run([&] { (void)Run(folder); });
        EXPECT_TRUE(kestrelle_test::WaitUntil([&] { return proxy_->Struck() == 1; }, std::chrono::seconds(30)));
        dovecot.Kill();
        run.join();
      },
      "the run cut off by the killed server");
  const Progress p = Look(folder);
  EXPECT_EQ(p.rows, kMessages);       // the header pass was through
  EXPECT_LT(p.downloaded, kMessages);  // and the body pass cut off
  ASSERT_TRUE(dovecot.Restart());
  models::DeleteAllImapConnectionPools();
  ASSERT_FALSE(Run(folder));
  ExpectComplete(folder, kMessages);
  ExpectFilesMatchRows();
}

}  // namespace

namespace {

#ifdef KESTRELLE_SYNC_CHILD
// Our own sync process (the program's mail wiring over this test's database
// and mail folder) started as a child; killed with SIGKILL after `killAfter`
// when given. Answers the wait status, or -1 when it could not be started or
// a run without a kill did not end within a minute.
int RunSyncChild(const std::vector<std::string>& args, const fs::path& output,
                 std::optional<std::chrono::microseconds> killAfter) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (killAfter) {
    std::this_thread::sleep_for(*killAfter);
    ::kill(pid, SIGKILL);  // harmless when it has ended already: it is ours until waited for
    ::waitpid(pid, &status, 0);
    return status;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

// Our own process killed at random points of a first sync with bodies (from
// its start to as long as a clean run takes), then started again: between
// the two the database is sound and no row names a missing file; after the
// second the folder has converged: one row per server message, each one
// downloaded, every file there.
TEST_F(DovecotFaultSyncTest, OurProcessKilledAnywhereInARunIsMadeGoodByTheNextStart) {
  const auto folder = Load("KillChild");
  models::DeleteAllImapConnectionPools();
  const fs::path output = dir_.path() / "sync-child.log";
  const std::vector<std::string> args = {KESTRELLE_SYNC_CHILD,
                                         orm::DatabasePath(),
                                         (dir_.path() / "mail").string(),
                                         (dir_.path() / "cache").string(),
                                         imap_test::Dovecot().CaFile(),
                                         std::to_string(account_.Id),
                                         std::to_string(folder.Id)};
  auto sound = [&] {
    auto integrity = orm::Query("PRAGMA integrity_check", {});
    ASSERT_FALSE(integrity.err) << integrity.err.message();
    EXPECT_EQ(std::get<std::string>(integrity.value[0][0]), "ok");
    auto doubles = orm::Query(
        "SELECT COUNT(*) FROM (SELECT 1 FROM email WHERE folder_id = ? AND unique_identifier <> '' "
        "GROUP BY unique_identifier HAVING COUNT(*) > 1)",
        {orm::Value(folder.Id)});
    ASSERT_FALSE(doubles.err) << doubles.err.message();
    EXPECT_EQ(std::get<int64_t>(doubles.value[0][0]), 0) << "a UID with two rows";
    for (const auto& r : Rows(folder)) {
      auto data = models::GetKtlEmailDataByMessageId(account_.Id, r.MessageId);
      EXPECT_FALSE(data.err) << "a row without content: " << r.MessageId;
    }
  };
  auto converged = [&] {
    sound();
    ExpectComplete(folder, kMessages);
    ExpectFilesMatchRows();
  };

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunSyncChild(args, output, std::nullopt), 0) << kestrelle_test::ReadFile(output.string());
  const auto clean = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  converged();
  Forget(folder);

  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<int64_t> when(0, clean.count());
  int killedMidRun = 0;
  for (int round = 0; round < 10; ++round) {
    const std::chrono::microseconds at(when(rng));
    SCOPED_TRACE("killed after " + std::to_string(at.count() / 1000) + " ms of a " +
                 std::to_string(clean.count() / 1000) + " ms run");
    const int status = RunSyncChild(args, output, at);
    ASSERT_NE(status, -1);
    if (WIFSIGNALED(status)) {
      const auto p = Look(folder);
      killedMidRun += p.downloaded < kMessages;
    }
    sound();
    for (const char* column : {"plain_text_message_file_name", "html_message_file_name", "encrypted_data_file_name"}) {
      auto named = orm::Query(std::string("SELECT ") + column + " FROM ktl_email_data WHERE " + column + " <> ''", {});
      ASSERT_FALSE(named.err);
      for (const auto& row : named.value) {
        const auto& path = std::get<std::string>(row[0]);
        EXPECT_TRUE(path == "encrypted.asc" || fs::exists(path)) << "a row names a missing file: " << path;
      }
    }
    // The next start completes the folder.
    ASSERT_EQ(RunSyncChild(args, output, std::nullopt), 0) << kestrelle_test::ReadFile(output.string());
    converged();
    if (::testing::Test::HasFailure()) break;  // the rest would repeat it
    Forget(folder);
  }
  EXPECT_GT(killedMidRun, 0) << "no kill fell inside a run";
}
#endif

}  // namespace
