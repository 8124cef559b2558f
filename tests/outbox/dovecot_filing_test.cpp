// Filing outbox records on a real Dovecot, with doveadm as the other client:
// the sent copy (one \Seen message, the record settled, its bytes the
// record's rendering for the plain and the encrypted forms), a draft settled
// with DRAFT_SAVED on the interface's websocket, a second filing of the same
// record adding nothing, and an account without a Sent folder.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "framework/delay_runner.h"
#include "imap/client.h"
#include "mailtls/mailtls.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/mail/folder_sync.h"
#include "models/mail/imap_connection.h"
#include "models/outbox/filer.h"
#include "models/outbox/local_draft.h"
#include "models/outbox/outbox_ports.h"
#include "models/outbox/rebuild.h"
#include "orm/db.h"
#include "outbox/outbox_fixture.h"
#include "smtp/message.h"
#include "support/dovecot/dovecot.h"
#include "support/events/event_client.h"

namespace outbox_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The same name and password go into the server's user list, the account settings of SetUp and the
// doveadm calls, so the login and the checks meet in one mailbox.
const dovecot_test::User kUserBox{"me@x.org", "outbox-Secret-1"};

// One server serves the whole test program: gtest calls SetUp before the first suite and TearDown
// after the last, so mailbox contents outlive a single case.
class DovecotEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    imap::Initialize();
    dovecot_ = std::make_unique<dovecot_test::Dovecot>(dovecot_test::Options{{kUserBox}});
  }
  void TearDown() override { dovecot_.reset(); }
  static inline std::unique_ptr<dovecot_test::Dovecot> dovecot_;
};
// Registration happens during static initialisation, before the tests run. gtest owns the object
// and deletes it, so the pointer kept here must not be freed.
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new DovecotEnvironment);

// Valid only between the environment's SetUp and TearDown; during static initialisation the
// pointer is still null.
dovecot_test::Dovecot& Dovecot() { return *DovecotEnvironment::dovecot_; }

// Points the account of OutboxTest at the real server, so that filing goes over IMAP while doveadm
// looks at the result from outside. The websocket server is shared by the suite, but each case
// gets its own event client.
class DovecotFiling : public OutboxTest {
 protected:
  static void SetUpTestSuite() { websocket_ = std::make_unique<kestrelle_test::WebsocketServer>(); }
  static void TearDownTestSuite() { websocket_.reset(); }

  void SetUp() override {
    OutboxTest::SetUp();
    mailtls::SetExtraCaFile(Dovecot().CaFile());
    // Hands the stored text back unchanged, which is why the settings below can hold the password
    // in plain form.
    models::SetEmailPasswordDecryptor([](int64_t, const std::string& stored) -> ktl::Result<std::string> { return stored; });
    models::EmailSettings s;
    s.EmailAccountId = account_.Id;
    s.EmailAddress = kUserBox.Name;
    s.IncomingUsername = kUserBox.Name;
    s.IncomingPassword = kUserBox.Password;
    s.IncomingServerHost = "localhost";
    s.IncomingServerPort = Dovecot().ImapsPort();
    s.IncomingSecurityType = "SSL/TLS";
    s.IsAuthenticated = 1;
    ASSERT_TRUE(models::AddEmailSettings(s).ok());
    models::KtlUser me;
    me.KtlId = kUser;
    ASSERT_TRUE(models::AddKtlUser(me).ok());
    models::OauthAccessToken token;
    token.Id = 1;
    token.ResourceOwnerId = kUser;
    // The token's owner is the user whose session cookie opens the event client below, so both
    // sides act for one user.
    models::SetCurrentAccessToken(token);
    framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>(nullptr, /*startThread=*/false));
    // Every mailbox starts empty but for the inbox's fixture.
    for (const char* box : {"Sent", "Drafts"})
      (void)Dovecot().Doveadm({"expunge", "-u", kUserBox.Name, "mailbox", box, "all"});  // an empty box has nothing to expunge
    events_ = std::make_unique<kestrelle_test::EventClient>(websocket_->Port(), std::chrono::seconds(20),
                                                            kestrelle_test::SignedInSessionCookie(kUser));
  }
  // Takes back the process-wide settings made in SetUp. Pooled IMAP connections are dropped here
  // too, so the next case logs in afresh with its own settings.
  void TearDown() override {
    events_.reset();
    models::DeleteAllImapConnectionPools();
    models::SetEmailPasswordDecryptor(nullptr);
    mailtls::SetExtraCaFile("");
    framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>());
    models::ClearCurrentAccessToken();
    OutboxTest::TearDown();
  }

  // doveadm's answer: the UIDs of the mailbox's messages with this Message-ID.
  static std::vector<std::string> Search(const std::string& box, const std::string& messageId) {
    // An IMAP header search matches substrings, so the id is found although it is passed without
    // its angle brackets.
    auto r = Dovecot().Doveadm({"search", "-u", kUserBox.Name, "mailbox", box, "header", "message-id", messageId});
    EXPECT_TRUE(r.ok()) << r.Output;
    std::vector<std::string> lines;
    std::stringstream in(r.Output);
    // Each hit is a line of its own, so the size of the list is the number of copies; no hit gives
    // an empty list.
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }
  // Returns the flags of the whole mailbox as one text. Finding a flag in it speaks for a
  // particular message only while the mailbox holds just that one.
  static std::string Flags(const std::string& box) {
    auto r = Dovecot().Doveadm({"fetch", "-u", kUserBox.Name, "flags", "mailbox", box, "all"});
    EXPECT_TRUE(r.ok()) << r.Output;
    return r.Output;
  }

  // Creates the local record and its files; the server sees nothing until CopyToImapFromDraft
  // runs. The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
  models::KtlEmail Save(const std::string& messageId, bool isDraft = false) {
    auto request = Request();
    request.IsDraft = isDraft;
    smtp::Message m = PlainMessage(messageId);
    m.Attachments = {File("image.png", std::string(3000, 'x'))};
    auto saved = models::SaveEmailAsLocalDraft(account_, request, "regular", m, nullptr);
    EXPECT_TRUE(saved.ok()) << saved.err.message();
    return saved.value;
  }

  std::unique_ptr<kestrelle_test::EventClient> events_;
  static inline std::unique_ptr<kestrelle_test::WebsocketServer> websocket_;
};

TEST_F(DovecotFiling, SentCopyIsFiledOnceAndTheRecordSettles) {
  auto email = Save("dove-sent@x.org");
  // Read before the filing: settling deletes this row, and its file path is needed below to see
  // that the file went too.
  auto meta = models::GetKtlEmailMetaByEmailId(email.Id);
  ASSERT_TRUE(meta.ok());
  ASSERT_FALSE(models::CopyToImapFromDraft(email, "sent", true));
  EXPECT_EQ(Search("Sent", "dove-sent@x.org").size(), 1u);
  EXPECT_NE(Flags("Sent").find("\\Seen"), std::string::npos);
  auto row = models::GetKtlEmailById(email.Id);
  // A settled record lies in the Sent folder and is no longer local, and both its meta row and its
  // request file are gone.
  EXPECT_EQ(row.value.FolderId, sent_.Id);
  EXPECT_FALSE(row.value.IsLocal);
  EXPECT_FALSE(models::GetKtlEmailMetaByEmailId(email.Id).ok());
  EXPECT_FALSE(fs::exists(meta.value.RequestDataFilePath));

  // A record filed without settling, filed again (a job re-run after a kill):
  // still one copy on the server.
  auto second = Save("dove-twice@x.org");
  ASSERT_FALSE(models::CopyToImapFromDraft(second, "sent", false));
  ASSERT_FALSE(models::CopyToImapFromDraft(second, "sent", false));
  EXPECT_EQ(Search("Sent", "dove-twice@x.org").size(), 1u);
}

TEST_F(DovecotFiling, DraftSettledAnnouncesDraftSaved) {
  auto draft = Save("dove-draft@x.org", /*isDraft=*/true);
  (void)events_->Drain();  // what came before the filing
  ASSERT_FALSE(models::CopyToImapFromDraft(draft, "draft", true));
  EXPECT_EQ(Search("Drafts", "dove-draft@x.org").size(), 1u);
  EXPECT_NE(Flags("Drafts").find("\\Draft"), std::string::npos);
  bool announced = false;
  // The type is compared first, so "data" is looked into only for DRAFT_SAVED events; other events
  // may be shaped differently.
  for (const auto& e : events_->Drain())
    if (e.value("type", "") == "DRAFT_SAVED" && e["data"]["identifier"] == draft.Identifier) announced = true;
  EXPECT_TRUE(announced);
  EXPECT_FALSE(models::GetKtlEmailMetaByEmailId(draft.Id).ok());
}

TEST_F(DovecotFiling, NoSentFolderAppendsNothing) {
  // Only the local folder row goes; the mailbox stays on the server. The filing must therefore
  // fail on the local lookup, and the search below can still ask the server.
  ASSERT_FALSE(orm::Exec("DELETE FROM folder WHERE id = " + std::to_string(sent_.Id)));
  auto email = Save("dove-nosent@x.org");
  EXPECT_EQ(models::CopyToImapFromDraft(email, "sent", true).message(), "target folder[sent] not found");
  EXPECT_TRUE(Search("Sent", "dove-nosent@x.org").empty());
  // The meta row survives the failure, so the record is not settled.
  EXPECT_TRUE(models::GetKtlEmailMetaByEmailId(email.Id).ok());
}

// The message without its Date line: the filer renders it at its own time.
std::string WithoutDate(const std::string& message) {
  // Looking for the line break as well keeps "Date: " inside another line from matching. For "A:
  // 1\r\nDate: x\r\nB: 2", at is 4 and end is 13, which leaves "A: 1\r\nB: 2": one of the two line
  // breaks goes with the line.
  const size_t at = message.find("\r\nDate: ");
  if (at == std::string::npos) return message;
  const size_t end = message.find("\r\n", at + 2);
  return message.substr(0, at) + message.substr(end);
}

TEST_F(DovecotFiling, TheSentCopyIsTheRecordsRenderingStreamed) {
  // Armor far larger than one write of the literal, in LF lines as a file
  // may hold it.
  std::string armored = "-----BEGIN PGP MESSAGE-----\n\n";
  // 5000 lines of 65 bytes make 325000 bytes. The letter changes from line to line, so swapped
  // neighbouring pieces would show in the comparison.
  for (int i = 0; i < 5000; ++i) armored += std::string(64, static_cast<char>('A' + i % 26)) + "\n";
  armored += "-----END PGP MESSAGE-----\n";
  // The JSON library turns a brace list of string-led pairs into an object, so lists that must
  // stay arrays are spelled with array().
  nlohmann::ordered_json held = {
      {"from", "me@x.org"},
      {"recipients",
       {{"to", {{{"email", "a@y.org"}, {"name", ""}}}},
        {"cc", nlohmann::ordered_json::array()},
        {"bcc", nlohmann::ordered_json::array()},
        {"verified",
         {{"to", nlohmann::ordered_json::array({"a@y.org"})},
          {"cc", nlohmann::ordered_json::array()},
          {"bcc", nlohmann::ordered_json::array()}}}}},
      {"message", {{"subject", "s"}, {"attachments", nlohmann::ordered_json::array()}}}};
  struct Case {
    const char* name;
    std::string type;
    int encrypted;
    nlohmann::ordered_json service;
  };
  const std::vector<Case> cases = {
      {"plain with an attachment", "regular", 0, nullptr},
      {"PGP/MIME", "regular_encrypted", 1, nullptr},
      {"held by the service", "ktl_api_encrypted", 1, held},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent is not emptied between the cases, so each needs an id of its own for the search to find
    // exactly one message.
    const std::string messageId = "streamed" + std::to_string(++serial) + "@x.org";
    smtp::Message m = PlainMessage(messageId);
    // In the encrypted forms the armor is the whole content: the readable bodies are cleared and a
    // single recipient is left, the one named in the service's data.
    if (c.encrypted) {
      m.Body.clear();
      m.TextBody.clear();
      m.To = {"a@y.org"};
      m.Cc.clear();
      m.Bcc.clear();
      m.IsEncrypted = true;
      m.EncryptedParts = armored;
    } else {
      // Ends in a CRLF, a bare LF and a bare CR, so any line-end conversion of the attachment's
      // content would change the result.
      m.Attachments = {File("report.bin", std::string(200000, '\x01') + "\r\n\n\r")};
    }
    auto saved = models::SaveEmailAsLocalDraft(account_, Request(c.encrypted), c.type, m, c.service);
    ASSERT_TRUE(saved.ok()) << saved.err.message();
    // Both rows are inputs of the rebuild below, which must work from the same record as the
    // filing.
    auto meta = models::GetKtlEmailMetaByEmailId(saved.value.Id);
    auto data = models::GetKtlEmailDataByMessageId(account_.Id, messageId);
    ASSERT_TRUE(meta.ok() && data.ok());

    // Each rendering draws the same boundaries.
    int n = 0;
    smtp::testing::SetBoundarySource([&n] { return "BOUNDARY" + std::to_string(++n); });
    ASSERT_FALSE(models::CopyToImapFromDraft(saved.value, "sent", false));
    // Starts the count again, so the second rendering also begins with BOUNDARY1; otherwise the
    // two would differ in their boundaries alone.
    n = 0;
    auto rebuilt = models::BuildMailMessage(saved.value, meta.value, data.value);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.err.message();
    smtp::Message& r = rebuilt.value.Message;
    const std::string expected = r.IsEncrypted ? r.EncryptedBytes() : r.Bytes();
    // The source refers to n, which ends with this round of the loop, so it must not stay
    // installed.
    smtp::testing::SetBoundarySource(nullptr);

    // The lease holds the borrowed connection; the store reference taken from it is good only as
    // long as the lease lives.
    auto lease = models::BorrowImapStore(account_.Id, "test");
    ASSERT_TRUE(lease.ok()) << lease.err.message();
    imap::Store& store = lease.value->Store();
    // A mailbox must be open before a UID search. EXAMINE opens it read-only, so reading the copy
    // changes no flags.
    ASSERT_FALSE(store.Examine("Sent").err);
    auto found = store.UidSearchHeader("Message-ID", "<" + messageId + ">");
    ASSERT_FALSE(found.err) << found.err.message();
    ASSERT_EQ(found.value.size(), 1u);
    std::string stored;
    ASSERT_FALSE(store.FetchBodies(found.value, [&](imap::FetchedBody&& b) { stored = b.Body; }));
    EXPECT_EQ(WithoutDate(stored), WithoutDate(expected));
    // Equality alone would also hold if both sides had the wrong form, so the stored text must
    // show the mark of its kind.
    EXPECT_NE(stored.find(c.encrypted ? "multipart/encrypted" : "report.bin"), std::string::npos);
  }
}

TEST_F(DovecotFiling, TheSessionRefusesKeysAndFlagsThatWouldBreakTheCommand) {
  auto lease = models::BorrowImapStore(account_.Id, "test");
  ASSERT_TRUE(lease.ok()) << lease.err.message();
  imap::Store& store = lease.value->Store();
  ASSERT_FALSE(store.Examine("Sent").err);
  // The first value holds a line break, which would end the command and start another. The second
  // needs its explicit length of 6, five characters and the NUL, or the string would stop before
  // the NUL.
  for (const std::string& value : {std::string("<a@x>\r\nA1 DELETE INBOX"), std::string("<a@x>\0", 6)}) {
    auto found = store.UidSearchHeader("Message-ID", value);
    EXPECT_TRUE(found.err.Is(ktl::ErrorKind::BadInput)) << found.err.message();
  }
  // \Deleted is a well-formed IMAP flag and is refused all the same; "a b" has a space, which
  // would split it into two flags.
  EXPECT_TRUE(store.Append("Sent", {"\\Deleted"}, "Subject: x\r\n\r\nx\r\n").Is(ktl::ErrorKind::BadInput));
  EXPECT_TRUE(store.Append("Sent", {"a b"}, "Subject: x\r\n\r\nx\r\n").Is(ktl::ErrorKind::BadInput));
  // The session is still in step: a real search answers.
  ASSERT_FALSE(store.Append("Sent", {"\\Seen"}, "Message-ID: <kept@x.org>\r\nSubject: x\r\n\r\nx\r\n"));
  // Opened again after the append, so that the search works on a view that includes the new
  // message.
  ASSERT_FALSE(store.Examine("Sent").err);
  auto found = store.UidSearchHeader("Message-ID", "<kept@x.org>");
  ASSERT_FALSE(found.err) << found.err.message();
  EXPECT_EQ(found.value.size(), 1u);
}

}  // namespace
}  // namespace outbox_test
