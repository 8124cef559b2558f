// The rebuild's rules over hand-made records: recipients by type, the
// service recipients rule, the password attachment, missing and outside
// files, and what the resume operations queue.
#include <gtest/gtest.h>

#include <fstream>

#include "models/outbox/outbox_files.h"
#include "models/outbox/rebuild.h"
#include "models/store/email_attachment.h"
#include "orm/db.h"
#include "outbox/outbox_fixture.h"

namespace outbox_test {
namespace {

namespace fs = std::filesystem;

class Rebuild : public OutboxTest {
 protected:
  // A hand-made record: row, content row and meta row; files under the account's folder.
  struct Record {
    models::KtlEmail email;
    models::KtlEmailData data;
    models::KtlEmailMeta meta;
  };
  // Stores the e-mail and meta rows, but sets the HTML file name only in the returned copy of the
  // content row. The tests hand that copy to BuildMailMessage, so they can change its file names
  // without updating the database.
  Record Make(const std::string& type, const std::string& requestJson = "") {
    Record r;
    r.email = Copy({.account = account_.Id, .folder = drafts_.Id, .messageId = "r@x.org", .from = "me@x.org"});
    auto data = models::GetKtlEmailDataByMessageId(account_.Id, "r@x.org");
    EXPECT_TRUE(data.ok());
    r.data = data.value;
    const fs::path dir = fs::path(mailDir_) / account_.GetEmailDir();
    fs::create_directories(dir);
    // The temporary stream is closed at the end of the statement, so the text is written out
    // before anything reads it. The folder has to exist by then, as ofstream creates no folders.
    std::ofstream(dir / "c.html.txt") << "<p>x</p>";
    r.data.HtmlMessageFileName = (dir / "c.html.txt").string();
    r.meta.EmailId = r.email.Id;
    r.meta.EmailType = type;
    r.meta.Status = "upload";
    r.meta.State = "start";
    if (!requestJson.empty()) {
      std::ofstream(dir / "row.request.json") << requestJson;
      r.meta.RequestDataFilePath = (dir / "row.request.json").string();
    }
    EXPECT_TRUE(models::AddKtlEmailMeta(r.meta).ok());
    return r;
  }
};

TEST_F(Rebuild, RecipientsByTypeAndRequest) {
  struct Case {
    const char* name;
    std::string type;
    std::string request;
    std::vector<std::string> to, cc, bcc, envelope;
    bool symmetric;
    std::string passwordId;
  };
  // Lists two Cc recipients who are not in the verified lists and so must not appear in the
  // rebuilt message.
  const std::string verified =
      R"({"recipients":{"to":[{"email":"v@y.org"}],"cc":[{"email":"u1@y.org"},{"email":"u2@y.org"}],"bcc":[],)"
      R"("verified":{"to":["v@y.org"],"cc":[],"bcc":[]}},"message":{"attachments":[]}})";
  // The first attachment is not a password and has to be passed over; of the two that are, i1
  // comes first and is the one expected.
  const std::string unverified =
      R"({"recipients":{"to":[{"email":"v@y.org"}],"cc":[{"email":"u1@y.org"},{"email":"u2@y.org"}],"bcc":[],)"
      R"("verified":{"to":[],"cc":[],"bcc":[]}},"message":{"attachments":[)"
      R"({"filename":"f.txt","content":"x","identifier":"i0","is_password":false},)"
      R"({"filename":"password.asc","content":"PW1","identifier":"i1","is_password":true},)"
      R"({"filename":"password2.asc","content":"PW2","identifier":"i2","is_password":true}]}})";
  // Has no cc or bcc under recipients, so absent lists must count as empty. The password lies
  // under encrypted-attachments, where a reply keeps it.
  const std::string reply =
      R"({"recipients":{"to":[{"email":"v@y.org"}],"verified":{"to":[],"cc":[],"bcc":[]}},)"
      R"("message":{"encrypted-attachments":[{"filename":"password.asc","content":"PWR","identifier":"r1","is_password":true}]}})";
  const std::vector<Case> cases = {
      {"regular: rows by type, From skipped", "regular", "", {"x1@y.org"}, {"x2@y.org"}, {"x3@y.org"},
       {"x1@y.org", "x2@y.org", "x3@y.org"}, false, ""},
      {"service: verified only", "ktl_api_encrypted", verified, {"v@y.org"}, {}, {}, {"v@y.org"}, false, ""},
      {"service: all when none verified, first password", "ktl_api_encrypted", unverified, {"v@y.org"},
       {"u1@y.org", "u2@y.org"}, {}, {"v@y.org", "u1@y.org", "u2@y.org"}, true, "i1"},
      {"service reply: password from encrypted-attachments", "ktl_api_encrypted_reply", reply, {"v@y.org"}, {}, {},
       {"v@y.org"}, true, "r1"},
      {"unknown type: no recipients", "other", "", {}, {}, {}, {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyTables();
    MakeAccount();
    // The same four rows are stored for every case. In the service cases none of the x addresses
    // may turn up, which shows that the recipients come from the request file; for the unknown
    // type the rows are ignored as well.
    Recipient("r@x.org", "x1@y.org", "To");
    Recipient("r@x.org", "x4@y.org", "From");
    Recipient("r@x.org", "x2@y.org", "Cc");
    Recipient("r@x.org", "x3@y.org", "Bcc");
    auto r = Make(c.type, c.request);
    r.data.EncryptedDataFileName = r.data.HtmlMessageFileName;  // an encrypted file: PGP/MIME unless a password comes
    auto built = models::BuildMailMessage(r.email, r.meta, r.data);
    ASSERT_TRUE(built.ok()) << built.err.message();
    const auto& m = built.value.Message;
    EXPECT_EQ(m.To, c.to);
    EXPECT_EQ(m.Cc, c.cc);
    EXPECT_EQ(m.Bcc, c.bcc);
    EXPECT_EQ(built.value.Envelope, c.envelope);
    EXPECT_EQ(m.IsSymmetricEncrypted, c.symmetric);
    EXPECT_EQ(m.IsEncrypted, !c.symmetric);
    EXPECT_EQ(m.PasswordAttachment ? m.PasswordAttachment->XAttachmentId : "", c.passwordId);
    EXPECT_TRUE(m.AdditionalHeaders.empty());
  }
}

TEST_F(Rebuild, MissingOrOutsideFilesFailTheRebuild) {
  auto r = Make("regular");
  const fs::path dir = fs::path(mailDir_) / account_.GetEmailDir();
  // An attachment row naming a missing file, one outside the account's
  // folder, and a link inside it pointing out: each fails naming the row's FileName.
  std::ofstream(dir_.path() / "outside.txt") << "secret";
  // The link's own path lies in the account's folder, so comparing the text of the paths would let
  // it pass; its target has to be resolved. The "dots" path below likewise begins with the folder
  // and then climbs out.
  fs::create_symlink(dir_.path() / "outside.txt", dir / "link.txt");
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"gone.txt", (dir / "gone.txt").string()},
      {"outside.txt", (dir_.path() / "outside.txt").string()},
      {"dots.txt", (dir / ".." / ".." / "outside.txt").string()},
      {"link.txt", (dir / "link.txt").string()},
  };
  // An encrypted record does not read its attachment files (the encrypted
  // part carries them) but fails on the same ones.
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    // Copied for each pass, so the encrypted file name does not stay in r.data, which the checks
    // after the loop use.
    models::KtlEmailData data = r.data;
    if (encrypted) data.EncryptedDataFileName = data.HtmlMessageFileName;
    for (const auto& [name, path] : paths) {
      SCOPED_TRACE(name);
      // Leaves one attachment row at a time, so each failure belongs to the path under test.
      ASSERT_FALSE(orm::Exec("DELETE FROM email_attachment"));
      models::EmailAttachment a;
      a.EmailId = r.email.Id;
      a.FileName = name;
      a.AttachmentPath = path;
      ASSERT_TRUE(models::AddEmailAttachment(a).ok());
      auto built = models::BuildMailMessage(r.email, r.meta, data);
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.err.message(), "Attachment " + name + " not found!. Please try again.");
    }
    ASSERT_FALSE(orm::Exec("DELETE FROM email_attachment"));
    // The counterpart: a file that exists inside the folder lets the rebuild pass, so the failures
    // above come from the paths. The plain record attaches it, giving 1; the encrypted one gives
    // 0.
    std::ofstream(dir / "present.txt") << "present";
    models::EmailAttachment a;
    a.EmailId = r.email.Id;
    a.FileName = "present.txt";
    a.AttachmentPath = (dir / "present.txt").string();
    ASSERT_TRUE(models::AddEmailAttachment(a).ok());
    auto built = models::BuildMailMessage(r.email, r.meta, data);
    ASSERT_TRUE(built.ok()) << built.err.message();
    EXPECT_EQ(built.value.Message.Attachments.size(), encrypted ? 0u : 1u);
  }
  ASSERT_FALSE(orm::Exec("DELETE FROM email_attachment"));
  // Nothing has created this file. The signature's path comes from the content row and not from an
  // attachment row, so the error holds the whole path instead of a FileName.
  r.data.SignatureDataFileName = (dir / "attachment" / "nosig" / "signature.asc").string();
  auto built = models::BuildMailMessage(r.email, r.meta, r.data);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.err.message(), "Attachment " + r.data.SignatureDataFileName + " not found!. Please try again.");
  // Cleared so that the next failure can come only from the HTML file, which exists but lies
  // outside the account's folder.
  r.data.SignatureDataFileName.clear();
  r.data.HtmlMessageFileName = (dir_.path() / "outside.txt").string();
  EXPECT_FALSE(models::BuildMailMessage(r.email, r.meta, r.data).ok());
}

TEST_F(Rebuild, ResumeQueuesWhatIsMissing) {
  struct Case {
    const char* name;
    std::string request;
    bool reply;
    bool fails;
    std::string topic;
    std::string input;
  };
  // The inputs are compared as text, so key order and spacing count. EmailId is 1 because Make
  // adds the first e-mail after the tables are emptied; another e-mail added before it would break
  // both expected inputs.
  const std::vector<Case> cases = {
      {"verified recipients: the SMTP leg", R"({"recipients":{"verified":{"to":["v@y.org"]}}})", false, false,
       "UploadedEmailsTask", R"({"EmailId":1})"},
      {"none verified: the sent copy", R"({"recipients":{"verified":{"to":[],"cc":[],"bcc":[]}}})", true, false,
       "CopyToImapFolderTask", R"({"EmailId":1,"Folder":"sent","UpdateStatus":1})"},
      {"not JSON: nothing queued", "{not json", false, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmptyTables();
    MakeAccount();
    auto r = Make(c.reply ? "ktl_api_encrypted_reply" : "ktl_api_encrypted", c.request);
    // Only the second case goes through the reply operation, and Make gives its record the
    // matching type.
    ktl::Error err = c.reply ? models::RetryKtlApiEncryptedReplyEmailFromLocalDraft(r.email, r.meta)
                             : models::RetryKtlApiEncryptedEmailFromLocalDraft(r.email, r.meta);
    EXPECT_EQ(bool(err), c.fails) << err.message();
    if (c.fails) {
      EXPECT_EQ(Count("task"), 0);
    } else {
      // A count of 1 rejects a task queued twice as well as a missing one.
      EXPECT_EQ(Count("task", "topic = '" + c.topic + "' AND input = '" + c.input + "' AND status = 'pending'"), 1);
    }
  }
}

}  // namespace
}  // namespace outbox_test
