// The shared preparation of a send: recipient lists, the download-URL
// rewrite, the size rule, the text part, and through aiosmtpd the whole run
// with the ownership of attachment rows and the fate of uploads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "conf/config.h"
#include "framework/delay_runner.h"
#include "lib/html/text.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/outbox/outbox_ports.h"
#include "models/sending/preparation.h"
#include "models/store/compose_uploads.h"
#include "models/store/email_attachment.h"
#include "models/store/ktl_email_meta.h"
#include "orm/db.h"
#include "support/models/store_fixture.h"
#include "support/smtp/smtp_server.h"

namespace sending_test {
namespace {

using kestrelle_test::SmtpServer;

TEST(SendRecipients, SplitsTheJoinedListsAsTheyCame) {
  struct Case {
    std::string to, cc, bcc;
    std::vector<std::string> all;
  };
  const std::vector<Case> cases = {
      {"a@x.org,b@x.org", "c@x.org", "d@x.org", {"a@x.org", "b@x.org", "c@x.org", "d@x.org"}},
      {",a@x.org,", "", "", {"a@x.org"}},              // commas at the ends go
      {"a@x.org,,b@x.org", "", "", {"a@x.org", "", "b@x.org"}},  // an empty entry inside stays
      {"", "c@x.org", "", {"c@x.org"}},                // no To: the copy list alone
      {" a@x.org", "", "", {" a@x.org"}},              // not trimmed
  };
  for (const Case& c : cases) {
    models::SendEmailRequest r;
    r.To = c.to;
    r.Cc = c.cc;
    r.Bcc = c.bcc;
    EXPECT_EQ(models::AllRecipients(r), c.all) << c.to << "|" << c.cc << "|" << c.bcc;
  }
}

TEST(SendDownloadUrls, OnlyTheWholeUrlOfTheIdIsRewritten) {
  struct Case {
    std::string body;
    std::string path;
    int64_t id;
    std::string want;
  };
  const std::string compose = "attachment/download/", signature = "signature_attachment/download/";
  const std::vector<Case> cases = {
      {R"(<img src="http://127.0.0.1/attachment/download/1">)", compose, 1, R"(<img src="http://127.0.0.1/cid:ii_a">)"},
      // id 1 leaves id 12's URL alone
      {R"(<img src="/attachment/download/12"><img src="/attachment/download/1">)", compose, 1,
       R"(<img src="/attachment/download/12"><img src="/cid:ii_a">)"},
      // a compose id leaves a signature URL alone, and the other way round
      {R"(<img src="/signature_attachment/download/1">)", compose, 1, R"(<img src="/signature_attachment/download/1">)"},
      {R"(<img src="/signature_attachment/download/1">)", signature, 1, R"(<img src="/cid:ii_a">)"},
      {"attachment/download/1", compose, 1, "cid:ii_a"},  // at both ends of the text
      {"attachment/download/1 attachment/download/1", compose, 1, "cid:ii_a cid:ii_a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(models::RewriteDownloadUrls(c.body, c.path, c.id, "ii_a"), c.want) << c.body;
  }
}

// A limit of 1.0 stands for 1048576 bytes: a message of that length passes and one of 1048577
// fails. The text handed in as second argument is not the error message that comes back.
TEST(SendSizeRule, TheLimitItselfPassesOneByteMoreFails) {
  const double saved = conf::Config.MaxAttachmentSize;
  conf::Config.MaxAttachmentSize = 1.0;
  const std::string exact(1048576, 'x');
  EXPECT_FALSE(models::CheckMessageSize(exact, "test size exceeded.").err);
  const models::SendOutcome over = models::CheckMessageSize(exact + "x", "test size exceeded.");
  // The limit is shared by the whole process. It is put back before the first ASSERT, which would
  // leave the test on failure and let later tests run with the small limit.
  conf::Config.MaxAttachmentSize = saved;
  ASSERT_TRUE(over.err);
  EXPECT_EQ(over.kind, "max_upload_limit");
  EXPECT_EQ(over.err.message(), "Max file size exceeded.");
}

// The comparison is exact, so it also fixes the whitespace: two paragraphs are parted by one
// newline, and none is left at the end. Runs of spaces are kept inside pre.
TEST(SendTextPart, HtmlBecomesTheTextAReaderSees) {
  struct Case {
    std::string html, text;
  };
  const std::vector<Case> cases = {
      {"<p>Hello <b>there</b></p><p>Second</p>", "Hello there\nSecond"},
      {"one<br>two", "one\ntwo"},
      {"<style>p{color:red}</style><script>x()</script><p>shown</p>", "shown"},
      {"<ul><li>a</li><li>b</li></ul>", "* a\n* b"},
      {R"(<a href="https://x.org/">site</a>)", "site ( https://x.org/ )"},
      {"a &amp; b &lt;c&gt;", "a & b <c>"},
      {"<pre>keep   this\n  indent</pre>", "keep   this\n  indent"},
  };
  for (const Case& c : cases) EXPECT_EQ(lib::html::HtmlToText(c.html), c.text) << c.html;
  // Deep nesting ends (the walk holds no recursion).
  std::string deep;
  // None of the 100000 elements is closed, so each lies inside the one before. A walk that called
  // itself once per level could exhaust the stack and take down the test program; getting past the
  // call is the check.
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "bottom";
  EXPECT_NO_FATAL_FAILURE((void)lib::html::HtmlToText(deep));  // the text itself does not matter here
}

// Fixture for whole runs of PrepareAndSaveEmail: one account of kUser with Drafts and Sent
// folders, settings that lead to the test SMTP server, and an upload folder. Both users have a
// row, so an upload can belong to an existing user who is not the sender.
class SendPreparation : public models_test::StoreTest {
 protected:
  // Must differ from the base fixture's kUser, or the ownership test would see both uploads as the
  // sender's.
  static constexpr int64_t kOther = 8;

  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(SmtpServer::Get().error(), "");
    // Done early, so that the steps below, ComposeUploadDir among them, already run with the
    // temporary folders set.
    base::UpdateSettings([&](base::Settings& s) {
      s.ktl_mail_dir = (dir_.path() / "mail").string();
      s.AppUserCacheDir = (dir_.path() / "cache").string();
    });
    account_ = Account("me@x.org");
    drafts_ = Folder(account_.Id, "drafts", "Drafts");
    Folder(account_.Id, "sent", "Sent");
    for (int64_t id : {kUser, kOther}) {
      models::KtlUser u;
      u.KtlId = id;
      ASSERT_TRUE(models::AddKtlUser(u).ok());
    }
    models::EmailSettings s;
    s.EmailAccountId = account_.Id;
    s.EmailAddress = "me@x.org";
    s.IsAuthenticated = 1;
    s.OutgoingServerHost = "127.0.0.1";
    s.OutgoingServerPort = SmtpServer::Get().Port("noauth");
    s.OutgoingSecurityType = "None";
    ASSERT_TRUE(models::AddEmailSettings(s).ok());
    // A runner without a thread keeps delayed work from running in the background while a test
    // looks at rows and files.
    framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>(nullptr, /*startThread=*/false));
    auto dir = models::ComposeUploadDir();
    ASSERT_TRUE(dir.ok()) << dir.err.message();
    uploads_ = dir.value;
  }
  void TearDown() override {
    // The runner is process-wide, so a default one is put back; otherwise later tests would
    // inherit the one without a thread.
    framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>());
    StoreTest::TearDown();
  }

  // An upload of `owner` in the upload folder.
  models::EmailAttachment Upload(const std::string& name, int64_t owner, const std::string& data) {
    models::EmailAttachment a;
    a.FileName = name;
    // The owner's id in front keeps equal names of two users apart on disk: "theirs.txt" of user 8
    // becomes "8_theirs.txt". The row's FileName stays bare, and that is the name a stored part
    // carries.
    a.AttachmentPath = (std::filesystem::path(uploads_) / (std::to_string(owner) + "_" + name)).string();
    a.KtlUserId = owner;
    a.XAttachmentId = "f_" + name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before the row that names them is added.
    std::ofstream(a.AttachmentPath, std::ios::binary) << data;
    EXPECT_TRUE(models::AddEmailAttachment(a).ok());
    return a;
  }
  // `attachments` is a comma-separated list of upload row ids; an empty string sends none.
  models::SendEmailRequest Request(const std::string& attachments) {
    models::SendEmailRequest r;
    r.To = "a@y.org";
    r.Subject = "Files";
    r.Content = "<p>see attached</p>";
    r.Attachments = attachments;
    return r;
  }
  // The parts the outbox stored for the record.
  std::vector<std::string> StoredParts(int64_t emailId) {
    std::vector<std::string> out;
    // Selecting by email_id leaves out uploads that belong to no mail yet, such as the other
    // user's in the ownership test.
    auto rows = orm::Query("SELECT file_name FROM email_attachment WHERE email_id = ? ORDER BY id",
                           {orm::Value(emailId)});
    EXPECT_TRUE(rows.ok());
    for (const auto& row : rows.value) out.push_back(orm::detail::ToText(row[0]));
    return out;
  }

  models::EmailAccount account_;
  models::EmailFolder drafts_;
  std::string uploads_;
};

// The list names an own upload, another user's and an id that has no row. The last two are passed
// over without failing the send, so a caller gets no error for them.
TEST_F(SendPreparation, SendsOnlyTheUsersOwnUploadsAndRemovesThemAfterSaving) {
  auto mine = Upload("mine.txt", kUser, "my bytes");
  auto theirs = Upload("theirs.txt", kOther, "their bytes");
  models::SendPlan plan;
  models::KtlEmail saved;
  const std::string ids = std::to_string(mine.Id) + "," + std::to_string(theirs.Id) + ",999";
  models::SendOutcome out = models::PrepareAndSaveEmail(account_, Request(ids), kUser, plan, &saved);
  ASSERT_FALSE(out.err) << out.kind << ": " << out.err.message();
  EXPECT_EQ(out.kind, "");
  // The part found here is a row of its own with a new id, since the upload's row is looked up
  // next and must be gone.
  EXPECT_EQ(StoredParts(saved.Id), std::vector<std::string>{"mine.txt"});
  // The user's upload is gone, row and file; the other user's stays whole.
  EXPECT_FALSE(models::GetEmailAttachmentById(mine.Id).ok());
  EXPECT_FALSE(std::filesystem::exists(mine.AttachmentPath));
  EXPECT_TRUE(models::GetEmailAttachmentById(theirs.Id).ok());
  EXPECT_TRUE(std::filesystem::exists(theirs.AttachmentPath));
  // A saved mail queues one upload task; the failure test below expects none.
  EXPECT_EQ(Count("task", "topic = 'UploadedEmailsTask'"), 1);
}

// Uploads may be removed only once the mail is saved. Two failures at different points check this:
// one from the plan's shape hook, one from the outbox. The same upload serves both, so the second
// attempt is also the retry that the first must leave possible.
TEST_F(SendPreparation, AFailedSendKeepsTheUploadsForTheRetry) {
  auto mine = Upload("keep.txt", kUser, "kept bytes");
  models::SendPlan failing;
  // The hook's outcome ends the run, and its kind reaches the caller unchanged.
  failing.shape = [](smtp::Message&, const models::KtlUser&, const models::EmailSettings&) {
    return models::SendOutcome{"netpgp", ktl::Error("signing failed")};
  };
  models::SendOutcome out = models::PrepareAndSaveEmail(account_, Request(std::to_string(mine.Id)), kUser, failing);
  EXPECT_EQ(out.kind, "netpgp");
  EXPECT_TRUE(models::GetEmailAttachmentById(mine.Id).ok());
  EXPECT_TRUE(std::filesystem::exists(mine.AttachmentPath));

  // No Drafts folder: the outbox cannot save, the upload stays.
  ASSERT_FALSE(orm::Exec("DELETE FROM folder WHERE id = ?", {orm::Value(drafts_.Id)}));
  // This plan has no failing hook, so the error now comes from the save itself and carries the
  // kind "mail".
  out = models::PrepareAndSaveEmail(account_, Request(std::to_string(mine.Id)), kUser, models::SendPlan{});
  EXPECT_EQ(out.kind, "mail");
  EXPECT_TRUE(models::GetEmailAttachmentById(mine.Id).ok());
  EXPECT_TRUE(std::filesystem::exists(mine.AttachmentPath));
  // Counted after both attempts, so neither may have left a task behind.
  EXPECT_EQ(Count("task", "topic = 'UploadedEmailsTask'"), 0);
}

// Each row breaks one condition and leaves the rest valid. User 4242 has no row. The draft uses a
// recipient that would be refused in a real send, and it must still be saved.
TEST_F(SendPreparation, ChecksInOrder) {
  struct Case {
    std::string name;
    std::string to;
    bool draft = false;
    int64_t user = kUser;
    std::string kind;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown user", "a@y.org", false, 4242, "db", "Current user not found."},
      {"invalid recipient", "a@y.org,not an address", false, kUser, "netpgp", "Invalid Recipient Address"},
      {"empty entry", "a@y.org,,b@y.org", false, kUser, "netpgp", "Invalid Recipient Address"},
      {"a draft skips the check", "not an address", true, kUser, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::SendEmailRequest r = Request("");
    r.To = c.to;
    r.IsDraft = c.draft;
    models::SendOutcome out = models::PrepareAndSaveEmail(account_, r, c.user, models::SendPlan{});
    EXPECT_EQ(out.kind, c.kind);
    // Success is mapped to an empty string, so the draft row can be compared in the same way as
    // the refusals.
    EXPECT_EQ(out.err ? out.err.message() : "", c.error);
  }
  // Settings not authenticated come first of all.
  ASSERT_FALSE(orm::Exec("UPDATE email_settings SET is_authenticated = 0"));
  // Request and user are valid here, so the cleared flag alone causes the refusal. The update
  // touches every settings row and is not undone, so it has to stand after the loop, where no
  // other case can meet it.
  models::SendOutcome out = models::PrepareAndSaveEmail(account_, Request(""), kUser, models::SendPlan{});
  EXPECT_EQ(out.kind, "netpgp");
  EXPECT_EQ(out.err ? out.err.message() : "", "Invalid Email Settings");
}

}  // namespace
}  // namespace sending_test
