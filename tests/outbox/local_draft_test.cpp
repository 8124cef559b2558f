// Saving outgoing messages as outbox records and rebuilding them: every form
// saved, rebuilt and rendered again byte for byte; the files, their modes
// and names; the request file; and a failure at each step leaving nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "models/outbox/outbox_files.h"
#include "models/outbox/rebuild.h"
#include "models/store/email_attachment.h"
#include "models/store/ktl_email_data.h"
#include "orm/db.h"
#include "outbox/outbox_fixture.h"
#include "tasker/task.h"

namespace outbox_test {
namespace {

namespace fs = std::filesystem;

// Opened in binary, so CRLF, NUL and 0xff bytes come back as stored. A file that cannot be opened
// gives an empty string, so a missing file shows up as a failed comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat looks at the entry itself and does not follow a symbolic link. The mask drops the file
// type and keeps the permission, setuid, setgid and sticky bits. If lstat fails, the zeroed struct
// gives mode 0.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Renders with fixed boundaries and date, in the form the filer chooses.
std::string Render(smtp::Message m) {
  // The count starts again in every call, so two renderings of equal messages draw BOUNDARY1,
  // BOUNDARY2 and so on in the same order and can be compared as bytes.
  int n = 0;
  smtp::testing::SetBoundarySource([&n] { return "BOUNDARY" + std::to_string(++n); });
  m.HardcodedSentTime = "Thu, 17 Dec 2026 10:00:00 +0000";
  std::string out = m.IsEncrypted ? m.EncryptedBytes() : m.IsSymmetricEncrypted ? m.SymmetricEncryptedBytes() : m.Bytes();
  // The source holds a reference to the local n, so it has to be taken out before this function
  // returns.
  smtp::testing::SetBoundarySource(nullptr);
  return out;
}

nlohmann::ordered_json ServiceRequest(bool verified, bool reply, bool password) {
  // Made an array from the start: a default json value is null, so without password entries the
  // request would hold null instead of an empty list.
  nlohmann::ordered_json att = nlohmann::ordered_json::array();
  if (password) {
    att.push_back({{"filename", "password.asc"}, {"content", "-----BEGIN PGP MESSAGE-----\npw\n-----END PGP MESSAGE-----\n"},
                   {"identifier", "pw1"}, {"is_password", true}});
    // The reply case's message carries pw1, so a second entry with the flag set makes the
    // rebuild's choice of the first one visible.
    att.push_back({{"filename", "second.asc"}, {"content", "second"}, {"identifier", "pw2"}, {"is_password", true}});
  }
  nlohmann::ordered_json v = {{"to", verified ? nlohmann::ordered_json::array({"a@y.org"}) : nlohmann::ordered_json::array()},
                              {"cc", nlohmann::ordered_json::array()},
                              {"bcc", nlohmann::ordered_json::array()}};
  return {{"from", "me@x.org"},
          {"recipients",
           {{"to", {{{"email", "a@y.org"}, {"name", ""}}}},
            {"cc", {{{"email", "c@y.org"}, {"name", ""}}, {{"email", "e@y.org"}, {"name", ""}}}},
            {"bcc", nlohmann::ordered_json::array()},
            {"verified", v}}},
          {"message", {{"subject", "s"}, {reply ? "encrypted-attachments" : "attachments", att}}}};
}

struct FormCase {
  const char* name;
  std::string type;
  int encrypted;
  int signedFlag;
  std::function<void(smtp::Message&)> shape;  // the message as the sender built it
  nlohmann::ordered_json service;
  // expectations
  std::vector<std::string> envelope;
  int hasAttachments;
  int isVerified;
  // The signature gets no row, and neither do the files of an encrypted message. The signed
  // message with report.pdf has two attachments but one row; the PGP/MIME one has secret.txt and
  // no row.
  size_t attachmentRows;
};

class LocalDraft : public OutboxTest {};

// The cases share one database and one mail folder, with nothing emptied between them. So each
// message has its own id, attachment rows are counted by e-mail id, and the file checks also go
// over what earlier cases saved.
TEST_F(LocalDraft, EveryFormRoundTripsThroughTheRecord) {
  const std::string armored = "-----BEGIN PGP MESSAGE-----\r\nhQEMA\r\n-----END PGP MESSAGE-----\r\n";
  const std::vector<FormCase> cases = {
      {"plain with two files of one name and an inline image", "regular", 0, 0,
       [](smtp::Message& m) {
         m.Attachments = {File("image.png", "PNG-1", true, "img1@x"), File("image.png", "PNG-2"), File("notes.txt", "n")};
       },
       nullptr, {"a@y.org", "b@y.org", "c@y.org", "d@y.org"}, 1, 0, 3},
      {"signed with a file and the signature", "regular", 0, 1,
       [](smtp::Message& m) { m.Attachments = {Signature(), File("report.pdf", std::string("%PDF\0\x01\xff", 7))}; },
       nullptr, {"a@y.org", "b@y.org", "c@y.org", "d@y.org"}, 1, 1, 1},
      {"signed with the signature only", "regular", 0, 1, [](smtp::Message& m) { m.Attachments = {Signature()}; },
       nullptr, {"a@y.org", "b@y.org", "c@y.org", "d@y.org"}, 0, 1, 0},
      {"PGP/MIME with attachments", "regular_encrypted", 1, 0,
       [&](smtp::Message& m) {
         m.Body.clear();
         m.TextBody.clear();
         m.IsEncrypted = true;
         m.EncryptedParts = armored;
         m.Attachments = {File("secret.txt", "s")};
       },
       nullptr, {"a@y.org", "b@y.org", "c@y.org", "d@y.org"}, 0, 0, 0},
      {"service message with a verified recipient", "ktl_api_encrypted", 1, 0,
       [&](smtp::Message& m) {
         m.Body.clear();
         m.TextBody.clear();
         m.To = {"a@y.org"};
         m.Cc.clear();
         m.Bcc.clear();
         m.IsEncrypted = true;
         m.EncryptedParts = armored;
         // The request names no message it replies to, so this header has to be saved as the
         // sender set it and come back in the rebuilt message.
         m.AdditionalHeaders["References"] = "<older@x.org>";
       },
       ServiceRequest(true, false, false), {"a@y.org"}, 0, 0, 0},
      {"service message without verified recipients", "ktl_api_encrypted", 1, 0,
       [&](smtp::Message& m) {
         m.Body.clear();
         m.TextBody.clear();
         m.To = {"a@y.org"};
         m.Cc = {"c@y.org", "e@y.org"};
         m.Bcc.clear();
         m.IsEncrypted = true;
         m.EncryptedParts = armored;
       },
       ServiceRequest(false, false, false), {"a@y.org", "c@y.org", "e@y.org"}, 0, 0, 0},
      {"password-protected reply", "ktl_api_encrypted_reply", 1, 0,
       [&](smtp::Message& m) {
         m.Body.clear();
         m.TextBody.clear();
         m.To = {"a@y.org"};
         m.Cc = {"c@y.org", "e@y.org"};
         m.Bcc.clear();
         // Set instead of IsEncrypted, so Render takes the symmetric form; the rebuilt message
         // must have the same flag set to match.
         m.IsSymmetricEncrypted = true;
         m.EncryptedParts = armored;
         smtp::Attachment p = File("password.asc", "-----BEGIN PGP MESSAGE-----\npw\n-----END PGP MESSAGE-----\n", false, "pw1");
         m.PasswordAttachment = p;
       },
       ServiceRequest(false, true, true), {"a@y.org", "c@y.org", "e@y.org"}, 0, 0, 0},
  };

  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    smtp::Message original = PlainMessage("form" + std::to_string(++serial) + "@x.org");
    c.shape(original);
    auto request = Request(c.encrypted, c.signedFlag);
    auto saved = models::SaveEmailAsLocalDraft(account_, request, c.type, original, c.service);
    ASSERT_TRUE(saved.ok()) << saved.err.message();

    // Rows.
    auto email = models::GetKtlEmailById(saved.value.Id);
    ASSERT_TRUE(email.ok());
    EXPECT_EQ(email.value.FolderId, drafts_.Id);
    EXPECT_TRUE(email.value.IsLocal);
    EXPECT_EQ(email.value.IsDraft, 1);
    EXPECT_EQ(email.value.MessageId, "form" + std::to_string(serial) + "@x.org");
    auto meta = models::GetKtlEmailMetaByEmailId(email.value.Id);
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(meta.value.Status, "upload");
    EXPECT_EQ(meta.value.State, "start");
    EXPECT_EQ(meta.value.EmailType, c.type);
    auto data = models::GetKtlEmailDataByMessageId(account_.Id, email.value.MessageId);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data.value.HasAttachments, c.hasAttachments);
    EXPECT_EQ(data.value.IsVerified, c.isVerified);
    EXPECT_EQ(data.value.ContentType, "multipart/alternative;");
    EXPECT_EQ(Count("email_attachment", "email_id = " + std::to_string(email.value.Id)),
              static_cast<int64_t>(c.attachmentRows));
    if (c.encrypted) {
      EXPECT_TRUE(data.value.HtmlMessageFileName.empty());
      EXPECT_EQ(ReadFile(data.value.EncryptedDataFileName), armored);
    }

    // Files: owner-only, all inside the account's folder.
    const fs::path accountDir = fs::path(mailDir_) / account_.GetEmailDir();
    EXPECT_EQ(Mode(accountDir), 0700u);
    for (const auto& f : FilesUnderMail()) {
      EXPECT_EQ(Mode(f), 0600u) << f;
      // A relative path whose first part is ".." leaves the account's folder: seen from mail/acc,
      // mail/acc/f is f, while mail/other/f is ../other/f. The comparison uses only the text of
      // the paths and follows no links.
      EXPECT_EQ(f.lexically_relative(accountDir).begin()->string() == "..", false) << f;
    }
    // Goes by the original message, not by the row count, so the folder is also expected for a
    // signature alone and for the encrypted message with a file, which have no attachment rows.
    if (!original.Attachments.empty()) {
      EXPECT_EQ(Mode(accountDir / "attachment" / data.value.Identifier), 0700u);
    }

    // Rebuilt and rendered: the same bytes as the message the sender built.
    auto rebuilt = models::BuildMailMessage(email.value, meta.value, data.value);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.err.message();
    EXPECT_EQ(rebuilt.value.Envelope, c.envelope);
    smtp::Message expected = original;
    // A second identical name is stored (and so named) "image (2).png".
    for (size_t i = 0, seen = 0; i < expected.Attachments.size(); ++i)
      if (expected.Attachments[i].Filename == "image.png" && seen++ == 1) expected.Attachments[i].Filename = "image (2).png";
    if (c.encrypted) expected.Attachments.clear();  // an encrypted body carries its attachments inside
    // The type is tested first because the regular forms have a null service, which cannot be
    // indexed by key.
    if (c.type == "ktl_api_encrypted" && !c.service["recipients"]["verified"]["to"].empty()) expected.Cc.clear();
    EXPECT_EQ(Render(rebuilt.value.Message), Render(expected));
  }
}

TEST_F(LocalDraft, NamesStayInsideAndRequestFileKeepsNoSecrets) {
  smtp::Message m = PlainMessage();
  // The length of 8 keeps the NUL inside the third name; from the bare literal the string would
  // end after the n. The names with slashes and the bare ".." would lead out of the folder if they
  // were joined to it unchanged.
  m.Attachments = {File("../x", "1"), File("a/../../b", "2"), File(std::string("n\0ul.txt", 8), "3"), File("image.png", "4"),
                   File("image.png", "5"), File("..", "6")};
  auto request = Request();
  request.RecipientsWithPublicKey["a@y.org"] = {true, "KEY", "api"};
  auto saved = models::SaveEmailAsLocalDraft(account_, request, "regular", m, nullptr);
  ASSERT_TRUE(saved.ok()) << saved.err.message();
  auto data = models::GetKtlEmailDataByMessageId(account_.Id, "m1@x.org");
  ASSERT_TRUE(data.ok());
  const fs::path attachDir = fs::path(mailDir_) / account_.GetEmailDir() / "attachment" / data.value.Identifier;
  auto rows = models::GetAllEmailAttachment({{"EmailId", std::to_string(saved.value.Id)}}, {}, {}, {}, 0, -1);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value.rows.size(), 6u);
  std::set<std::string> names;
  for (const auto& r : rows.value.rows) {
    fs::path p(r.AttachmentPath);
    // Stricter than lying somewhere below the folder: attachDir/../x has the parent attachDir/..
    // and fails. A bare ".." would pass here, as its parent is attachDir, and is caught by the
    // next check because it is a directory. That check does not follow links, so a link fails too.
    EXPECT_EQ(p.parent_path(), attachDir) << r.AttachmentPath;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << r.AttachmentPath;
    names.insert(p.filename().string());
  }
  EXPECT_EQ(names.size(), 6u);  // two "image.png" are two files
  EXPECT_TRUE(names.count("image.png") && names.count("image (2).png"));

  auto meta = models::GetKtlEmailMetaByEmailId(saved.value.Id);
  ASSERT_TRUE(meta.ok());
  auto j = nlohmann::json::parse(ReadFile(meta.value.RequestDataFilePath));
  const std::vector<std::string> keys = {"To", "Cc", "Bcc", "Subject", "Content", "IsEncrypted", "IsSigned", "Passphrase",
                                         "Attachments", "SignatureAttachments", "IsDraft", "DraftEmailIdentifier",
                                         "RecipientsWithPublicKey", "ReplyToMessageId", "EncryptedEmailMessageType"};
  // Equal size together with every key present means the file has exactly these keys, so a field
  // added to the request file fails here until it is listed.
  EXPECT_EQ(j.size(), keys.size());
  for (const auto& k : keys) EXPECT_TRUE(j.contains(k)) << k;
  // Request fills Content with the HTML body, so the empty value shows that the body is dropped on
  // the way to the file.
  EXPECT_EQ(j["Content"], "");
  EXPECT_EQ(j["Passphrase"], "");
  EXPECT_EQ(j["To"], "a@y.org,b@y.org");
  EXPECT_EQ(j["Attachments"], "4,5");
  EXPECT_EQ(j["RecipientsWithPublicKey"]["a@y.org"],
            (nlohmann::json{{"Verified", true}, {"PublicKey", "KEY"}, {"PublicKeySource", "api"}}));
  // Recipients: To, Cc and Bcc saved and as rows, the sender as "From".
  EXPECT_EQ(Count("recipient_email", "message_id = 'm1@x.org'"), 5);
  EXPECT_EQ(Count("saved_email_user"), 4);
}

TEST_F(LocalDraft, ConversationAndReferences) {
  // A new message opens a conversation linked to Drafts at its time.
  auto first = models::SaveEmailAsLocalDraft(account_, Request(), "regular", PlainMessage("new@x.org"), nullptr);
  ASSERT_TRUE(first.ok());
  ASSERT_GT(first.value.ConversationID, 0);
  auto conv = models::GetKtlEmailConversationById(first.value.ConversationID);
  ASSERT_TRUE(conv.ok());
  EXPECT_EQ(conv.value.NumMessages, 1);
  // The message's subject is "Re: Lunch", so the conversation is stored without the reply prefix.
  EXPECT_EQ(conv.value.Subject, "Lunch");
  EXPECT_EQ(Count("ktl_email_conversation_folders", "folder_id = " + std::to_string(drafts_.Id) +
                                                        " AND latest_time_sent = " + std::to_string(first.value.TimeSent)),
            1);

  struct RefCase {
    const char* name;
    bool parentRow;
    std::optional<std::string> parentReferences;  // none: no content row
    std::string header;
    std::string references;
    bool joins;
  };
  // A parent with a content row decides the value, whatever header the message has: the parent's
  // references, a space, then the parent's own id. Empty references still get the space, so the
  // stored value then begins with a blank.
  const std::vector<RefCase> cases = {
      {"parent with references", true, "<a@x> <b@x>", "<ignored@x>", "<a@x> <b@x> <parent@x.org>", true},
      {"parent with empty references", true, "", "", " <parent@x.org>", true},
      {"parent without content row keeps the header", true, std::nullopt, "<h@x>", "<h@x>", true},
      {"unknown parent", false, std::nullopt, "", "", false},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the parent of the case before, which the unknown parent case depends on. The account
    // and folders go with it and have to be made anew.
    EmptyTables();
    MakeAccount();
    int64_t parentConversation = 0;
    if (c.parentRow) {
      auto conversation = Conversation(account_.Id);
      parentConversation = conversation.Id;
      Copy({.account = account_.Id, .folder = inbox_.Id, .messageId = "parent@x.org", .conversation = conversation.Id,
            .references = c.parentReferences.value_or(""), .withData = c.parentReferences.has_value()});
    }
    // Taken after the parent's conversation is made, so that one is part of the count and only a
    // conversation opened by the save would change it.
    const int64_t conversationsBefore = Count("ktl_email_conversations");
    auto request = Request();
    request.ReplyToMessageId = "parent@x.org";
    smtp::Message m = PlainMessage("reply" + std::to_string(++serial) + "@x.org");
    if (!c.header.empty()) m.AdditionalHeaders["References"] = c.header;
    auto saved = models::SaveEmailAsLocalDraft(account_, request, "regular", m, nullptr);
    ASSERT_TRUE(saved.ok()) << saved.err.message();
    EXPECT_EQ(saved.value.ConversationID, c.joins ? parentConversation : 0);
    EXPECT_EQ(Count("ktl_email_conversations"), conversationsBefore);  // a reply makes none
    auto data = models::GetKtlEmailDataByMessageId(account_.Id, saved.value.MessageId);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data.value.References, c.references);
    if (c.parentRow) {
      auto conv2 = models::GetKtlEmailConversationById(parentConversation);
      ASSERT_TRUE(conv2.ok());
      EXPECT_EQ(conv2.value.NumMessages, 1);
    }
  }
}

struct FaultCase {
  const char* name;
  std::string writeStage;  // a file write refused (prefix of its stage), or
  std::string table;       // a table refusing inserts, or
  std::string type = "regular";
  int encrypted = 0;
  bool badUtf8 = false;
  std::string text;        // the error begins with this
};

TEST_F(LocalDraft, AFailureAtAnyStepLeavesNoRowAndNoFile) {
  // Stage and error texts must be spelled as the saving code spells them, since both are matched
  // as prefixes. The signature's text stops after "at ", so whatever follows in the stage does not
  // matter.
  const std::vector<FaultCase> cases = {
      {"encrypted part", "encrypted part store error", "", "regular_encrypted", 1, false, "encrypted part store error"},
      {"password part", "encrypted passwrod store error", "", "ktl_api_encrypted", 1, false, "encrypted passwrod store error"},
      {"text part", "text part store error", "", "regular", 0, false, "text part store error"},
      {"html part", "html part store error", "", "regular", 0, false, "html part store error"},
      {"signature", "Attachment write error at " , "", "regular", 0, false, "Attachment write error at "},
      {"request file", "storing request json file failed", "", "regular", 0, false, "storing request json file failed"},
      {"request encoding", "", "", "regular", 0, true, "data json encode failed"},
      {"service request encoding", "", "", "ktl_api_encrypted", 1, true, "same api data json encode failed"},
      {"conversation row", "", "ktl_email_conversations", "regular", 0, false, "AddKtlEmailConversation error"},
      {"e-mail row", "", "email", "regular", 0, false, "save to local draft failed."},
      {"content row", "", "ktl_email_data", "regular", 0, false, "save to local draft AddKtlEmailData failed."},
      {"meta row", "", "email_meta", "regular", 0, false, "save to local draft meta failed."},
      {"attachment row", "", "email_attachment", "regular", 0, false, "Attachment store error in db"},
  };
  const std::vector<std::string> tables = {"email", "ktl_email_data", "email_meta", "email_attachment",
                                           "ktl_email_conversations", "ktl_email_conversation_folders",
                                           "recipient_email", "email_user", "saved_email_user"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    smtp::Message m = PlainMessage();
    auto request = Request(c.encrypted, 1);
    // Every case has a signature and two files, so a failure late in the save has several files to
    // take back.
    m.Attachments = {Signature(), File("a.txt", "a"), File("b.txt", "b")};
    if (c.encrypted) {
      m.EncryptedParts = "-----BEGIN PGP MESSAGE-----\nx\n-----END PGP MESSAGE-----\n";
      m.IsSymmetricEncrypted = true;
      m.PasswordAttachment = File("password.asc", "pw");
    }
    nlohmann::ordered_json service = nullptr;
    if (c.type == "ktl_api_encrypted") service = ServiceRequest(false, false, true);
    // The byte 0xff occurs in no valid UTF-8 text, so the JSON encoder refuses the string. In the
    // service case both requests hold it, and the expected error is the one for the service
    // request.
    if (c.badUtf8) {
      request.Subject = "bad \xff byte";
      if (!service.is_null()) service["message"]["subject"] = "bad \xff byte";
    }
    if (!c.writeStage.empty())
      models::outbox::testing::SetWriteFault(
          [&](const std::string& stage) { return stage.rfind(c.writeStage, 0) == 0; });
    if (!c.table.empty()) {
      // The trigger makes SQLite refuse each insert into the table. ABORT undoes only the failing
      // statement and leaves an open transaction open, so rows written earlier vanish only if the
      // save rolls back. Exec returns an error, so a false value means it worked.
      ASSERT_FALSE(orm::Exec("CREATE TRIGGER refuse BEFORE INSERT ON " + orm::QuoteIdent(c.table) +
                             " BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
    }
    auto saved = models::SaveEmailAsLocalDraft(account_, request, c.type, m, service);
    // Reset before an assertion can leave the test: the hook refers to c, and later tests write
    // files too.
    models::outbox::testing::SetWriteFault(nullptr);
    if (!c.table.empty()) {
      // The next case that refuses a table creates a trigger of the same name.
      ASSERT_FALSE(orm::Exec("DROP TRIGGER refuse"));
    }
    ASSERT_FALSE(saved.ok());
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix:
    // 0 on a match, npos otherwise.
    EXPECT_EQ(saved.err.message().rfind(c.text, 0), 0u) << saved.err.message();
    for (const auto& t : tables) EXPECT_EQ(Count(t), 0) << t;
    EXPECT_TRUE(FilesUnderMail().empty());
  }
}

TEST_F(LocalDraft, NoDraftsFolderAndASecondSaveOfOneMessageId) {
  auto first = models::SaveEmailAsLocalDraft(account_, Request(), "regular", PlainMessage("same@x.org"), nullptr);
  ASSERT_TRUE(first.ok());
  const auto filesBefore = FilesUnderMail().size();
  // The refusal comes at the content row, so the e-mail row and files of this second save have to
  // be undone.
  auto second = models::SaveEmailAsLocalDraft(account_, Request(), "regular", PlainMessage("same@x.org"), nullptr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.err.message().rfind("save to local draft AddKtlEmailData failed.", 0), 0u) << second.err.message();
  EXPECT_EQ(Count("email"), 1);  // the second row went with the rollback
  // An equal count speaks for two things: the second save left no files, and its cleanup did not
  // take those of the first.
  EXPECT_EQ(FilesUnderMail().size(), filesBefore);

  EmptyTables();
  account_ = Account("other@x.org");
  auto none = models::SaveEmailAsLocalDraft(account_, Request(), "regular", PlainMessage("n@x.org"), nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err.message(), "drafts folder not found");
  EXPECT_EQ(Count("email"), 0);
}

}  // namespace
}  // namespace outbox_test
