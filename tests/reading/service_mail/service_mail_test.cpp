// Mail the service holds for the user, brought into a real Dovecot inbox
// through the fake service: what reaches the server (GMime reads it, gpg
// opens it), which records are confirmed, that a failed confirmation never
// appends a second copy, the password form (also when rebuilt from an
// earlier attempt's file), and password locations that must be refused.
#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "imap/client.h"
#include "ktl_api_sdk/client.h"
#include "mailtls/mailtls.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/oauth_access_token.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/accounts/service_tokens.h"
#include "models/mail/imap_connection.h"
#include "models/reading/service_mail.h"
#include "models/store/ktl_email_data.h"
#include "orm/db.h"
#include "platform/https.h"
#include "support/dovecot/dovecot.h"
#include "support/fake_service/fake_service.h"
#include "support/kit/gpg.h"
#include "support/models/store_fixture.h"

namespace {

namespace fs = std::filesystem;
using fake_service::Json;

// The single mailbox user of every test. Its name is also the fake service's user, the mail
// account's address and the recipient and owner in each record, so the service side and the IMAP
// side meet on this one address.
const dovecot_test::User kBox{"held@x.org", "held-Secret-1"};
// Encrypt hands this to gpg on standard input and Decrypt opens with the same value, so plain text
// can be compared after the round trip.
const char kPassphrase[] = "open sesame 42";

// Starts one Dovecot for the whole test program. The tests share its mailbox, which is why the
// fixture's SetUp expunges INBOX before each of them.
class DovecotEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    imap::Initialize();
    dovecot_ = std::make_unique<dovecot_test::Dovecot>(dovecot_test::Options{{kBox}});
  }
  // Destroyed here and not left to static destruction, so the server is gone before the process
  // starts to tear down its globals.
  void TearDown() override { dovecot_.reset(); }
  // Null before the environment's SetUp and after its TearDown.
  static inline std::unique_ptr<dovecot_test::Dovecot> dovecot_;
};
// Registration has to happen before RUN_ALL_TESTS, so it runs as the initialiser of a global.
// GoogleTest owns the environment from then on and deletes it itself; the pointer must not be
// deleted here.
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new DovecotEnvironment);
// Dereferences without a check, so call it only from fixtures and test bodies, never from a static
// initialiser.
dovecot_test::Dovecot& Dovecot() { return *DovecotEnvironment::dovecot_; }

// A file that cannot be opened yields an empty string, the same as an empty file, and nothing is
// thrown.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Joins the two sides of the import for each test: a fresh fake service that lists records and
// receives confirmations, and the shared Dovecot that receives the messages. SetUp stores a
// signed-in user, an account and its INBOX folder, so a test only has to seed records, run the
// import and look at the inbox, the database and the requests the service saw.
class ServiceMail : public models_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    mailDir_ = dir_.path() / "mail";
    // The import's files must land under the test's own folder, because FilesUnderMail inspects
    // exactly this directory.
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = mailDir_.string(); });
    gpg_ = std::make_unique<kestrelle_test::Gpg>();

    service_ = std::make_unique<fake_service::FakeService>();
    // Address, client id and secret come from the running fake, so it has to exist first. These
    // are process-wide settings and each test has a new service, so they are set again every time.
    ktl_api_sdk::Configure(service_->BaseUrl(), service_->ClientId(), service_->ClientSecret());
    platform::SetDeploymentCaFile(service_->CaFile());
    ktl_api_sdk::SetTimeout(std::chrono::seconds(60));
    userId_ = service_->AddUser(kBox.Name, "pw");
    auto tokens = service_->IssueTokens(userId_);
    models::OauthAccessToken current;
    current.ResourceOwnerId = userId_;
    current.ClientToken = "local-token";
    // The server pair is really issued by the fake, so requests are authorised and can later be
    // expired or renewed. The client token is a fixed local value, the same in every test.
    current.ServerToken = tokens.AccessToken;
    current.ServerRefreshToken = tokens.RefreshToken;
    auto tokenRow = models::AddOauthAccessToken(current);
    ASSERT_TRUE(tokenRow.ok());
    // The row's Id is filled in before the token becomes the current one, so that whatever uses
    // the current token can find its row. A failed assertion in SetUp skips the test body, but
    // TearDown still runs.
    current.Id = tokenRow.value;
    tokenRowId_ = current.Id;
    models::SetCurrentAccessToken(current);
    models::KtlUser me;
    me.KtlId = userId_;
    ASSERT_TRUE(models::AddKtlUser(me).ok());

    account_ = Account(kBox.Name, 1, false, 1, userId_);
    inbox_ = Folder(account_.Id, "inbox", "INBOX");
    mailtls::SetExtraCaFile(Dovecot().CaFile());
    // Passes the stored password through unchanged, so the plain password saved in the settings
    // below is the one used to log in to Dovecot.
    models::SetEmailPasswordDecryptor([](int64_t, const std::string& stored) -> ktl::Result<std::string> { return stored; });
    models::EmailSettings s;
    s.EmailAccountId = account_.Id;
    s.EmailAddress = kBox.Name;
    s.IncomingUsername = kBox.Name;
    s.IncomingPassword = kBox.Password;
    s.IncomingServerHost = "localhost";
    s.IncomingServerPort = Dovecot().ImapsPort();
    s.IncomingSecurityType = "SSL/TLS";
    s.IsAuthenticated = 1;
    ASSERT_TRUE(models::AddEmailSettings(s).ok());
    (void)Dovecot().Doveadm({"expunge", "-u", kBox.Name, "mailbox", "INBOX", "all"});  // an empty box has nothing to expunge
  }
  // Undoes the process-wide state that SetUp installed, since it would outlive the fixture. The
  // connection pools go first, so that no connection opened for this test is left for the next
  // one.
  void TearDown() override {
    models::DeleteAllImapConnectionPools();
    models::SetEmailPasswordDecryptor(nullptr);
    mailtls::SetExtraCaFile("");
    models::ClearCurrentAccessToken();
    // The pair a test renewed is remembered by token row for the whole
    // process; the next test's own database starts its row at the same Id
    // with the same client token, so it would send this test's pair to a
    // service that never issued it.
    models::ForgetRenewedServiceTokens(tokenRowId_);
    service_->Stop();
    service_.reset();
    gpg_.reset();  // no agent may be running
    StoreTest::TearDown();
  }

  // Sealed with the passphrase by gpg; the plain text stays in the test
  // folder as "plain.txt".
  std::string Encrypt(const std::string& plain) {
    // Each call overwrites this file, so it holds the text of the latest call. The temporary
    // stream is closed at the end of its statement, which flushes the text before gpg reads it.
    const fs::path in = dir_.path() / "plain.txt";
    std::ofstream(in, std::ios::binary) << plain;
    // Standard input carries the passphrase, so the plain text has to be given as a file name.
    // Loopback mode lets gpg take the passphrase from that descriptor without asking through a
    // pinentry.
    const auto sealed = gpg_->Run(
        {"--pinentry-mode", "loopback", "--passphrase-fd", "0", "--symmetric", "--armor", "--output", "-", in.string()},
        kPassphrase);
    // A function that returns a value cannot use ASSERT, so a gpg failure is recorded here with
    // its error text and the caller goes on with an empty string.
    EXPECT_EQ(sealed.Status, 0) << sealed.Errors;
    return sealed.Status == 0 ? sealed.Output : "";
  }
  // Text that gpg cannot open gives an empty string, so a comparison with the expected plain text
  // fails and shows it.
  std::string Decrypt(const std::string& armored) {
    const auto opened = gpg_->Decrypt(armored, kPassphrase);
    return opened.Status == 0 ? opened.Plain : "";
  }

  // A held record for the inbox's address, as the service lists it.
  Json Record(int64_t id, const std::string& serial, const std::string& body, const std::string& status = "received",
              const std::string& password = "") {
    // Later checks trace back to these values: the id turns up as ImapSynchId, the serial in the
    // row, the message header and the confirmation's path, and the two fixed keys in the recipient
    // table. A non-empty password argument is the location of a password file.
    return Json{{"id", id},
                {"subject", "Held " + serial},
                {"status", status},
                {"serial_num", serial},
                {"time_sent", "2026-03-04T05:06:07Z"},
                {"expiration_time", "2026-04-04T05:06:07Z"},
                {"has_attachment", false},
                {"mailbox", {{"email", ""}}},
                {"imap_synch_id", 0},
                {"sender", {{"name", "Sam Sender"}, {"email", "sam@y.org"}, {"public-key", "SAM KEY"}}},
                {"recipients",
                 {{"to", Json::array({Json{{"name", "Me"}, {"email", kBox.Name}, {"status", "unread"}, {"public-key", ""}}})},
                  {"cc", Json::array({Json{{"name", "Cy"}, {"email", "cy@y.org"}, {"status", "unread"}, {"public-key", "CY KEY"}}})},
                  {"bcc", Json::array()}}},
                {"message", {{"body", body}, {"attachment", nullptr}, {"attachments", Json::array()},
                             {"password_attachment", password}}},
                {"_owners", Json::array({kBox.Name})},
                {"_sender", 0},
                {"_synced", Json::array()}};
  }
  // Adds to what the service already holds and removes nothing, so in a test that loops over cases
  // the records of earlier cases are still there during later runs.
  void Seed(const std::vector<Json>& records) {
    service_->WithData([&](fake_service::ServiceData& d) {
      for (const auto& r : records) d.EncryptedEmails.push_back(r);
    });
  }
  // Serves a password file at "files/<name>" on the fake service.
  std::string ServeFile(const std::string& name, int status, const std::string& body,
                        const std::string& type = "application/pgp-encrypted") {
    fake_service::Answer a;
    a.Status = status;
    a.Body = body;
    a.ContentType = type;
    a.Times = 0;
    service_->Script("GET", "files/" + name, a);
    // The path is joined without a separator, so the base URL has to end in a slash.
    return service_->BaseUrl() + "files/" + name;
  }

  // The raw messages of the inbox that carry the serial.
  std::vector<std::string> InboxCopies(const std::string& serial) {
    // The header search matches substrings, so within one test no serial may be contained in
    // another.
    auto r = Dovecot().Doveadm({"fetch", "-u", kBox.Name, "text", "mailbox", "INBOX", "header", "KTL-Message-ID", serial});
    EXPECT_TRUE(r.ok()) << r.Output;
    std::vector<std::string> out;
    const std::string mark = "text:\n";
    // Each message in the output starts after a "text:" line, and its text runs to the next such
    // mark or to the end. With the six-character mark at 0 and the next at 120, the slice starts
    // at 6 and is 114 characters long. Output without a mark gives no copies.
    for (size_t at = r.Output.find(mark); at != std::string::npos;) {
      size_t next = r.Output.find(mark, at + mark.size());
      out.push_back(r.Output.substr(at + mark.size(), next == std::string::npos ? std::string::npos : next - at - mark.size()));
      at = next;
    }
    return out;
  }
  // Counts every message whatever its headers, so it also catches one that was appended without
  // the expected serial. The search prints one line per message, and blank lines are not counted.
  size_t InboxSize() {
    auto r = Dovecot().Doveadm({"search", "-u", kBox.Name, "mailbox", "INBOX", "all"});
    EXPECT_TRUE(r.ok()) << r.Output;
    size_t n = 0;
    std::stringstream in(r.Output);
    for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
    return n;
  }
  // Counts attempts, not successes: a confirmation answered with 500 is included. The service is
  // new for each test, so the count starts at zero.
  size_t Puts(const std::string& serial) { return service_->RequestsTo("PUT", "encrypted_emails/" + serial).size(); }
  // A missing row is reported as a failure but does not stop the test; the checks that follow then
  // run on whatever value the result holds.
  models::KtlEmail Row(const std::string& serial) {
    auto row = models::GetKtlEmailByKtlMessageId(serial);
    EXPECT_TRUE(row.ok()) << serial;
    return row.value;
  }
  std::vector<fs::path> FilesUnderMail() {
    std::vector<fs::path> out;
    std::error_code ec;
    // The mail folder may not exist yet, which counts as no files.
    if (!fs::exists(mailDir_, ec)) return out;
    // Errors go into the error code and not into an exception; a failed step turns the iterator
    // into the end iterator and finishes the loop.
    for (auto it = fs::recursive_directory_iterator(mailDir_, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) out.push_back(it->path());
    return out;
  }

  // GMime's reading of a raw message: its top content type and the names of its parts.
  static std::pair<std::string, std::vector<std::string>> Parse(const std::string& raw) {
    g_mime_init();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    std::pair<std::string, std::vector<std::string>> out;
    // If GMime cannot build a message, the result stays an empty type with no names, which the
    // callers' comparisons then report.
    if (message) {
      GMimeObject* top = g_mime_message_get_mime_part(message);
      if (top) {
        // This string is newly allocated and has to be freed, while the top part is only borrowed
        // from the message and must not be released separately.
        char* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(top));
        out.first = type ? type : "";
        g_free(type);
        if (GMIME_IS_MULTIPART(top)) {
          int n = g_mime_multipart_get_count(GMIME_MULTIPART(top));
          for (int i = 0; i < n; ++i) {
            GMimeObject* part = g_mime_multipart_get_part(GMIME_MULTIPART(top), i);
            const char* name = GMIME_IS_PART(part) ? g_mime_part_get_filename(GMIME_PART(part)) : nullptr;
            // Only direct children are listed. A part without a file name still adds an empty
            // entry, so positions match the parts of the message.
            out.second.push_back(name ? name : "");
          }
        }
      }
      // The names were copied into the result above, because the pointers GMime returned die with
      // the message.
      g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return out;
  }
  // Cuts out the first armored block with both of its marker lines. The end marker is 25
  // characters long, so the length is e - b + 25; the newline after it is put back. Missing or
  // reversed markers give an empty string.
  static std::string Armored(const std::string& raw) {
    const size_t b = raw.find("-----BEGIN PGP MESSAGE-----");
    const size_t e = raw.find("-----END PGP MESSAGE-----");
    if (b == std::string::npos || e == std::string::npos || e < b) return "";
    return raw.substr(b, e - b + 25) + "\n";
  }

  fs::path mailDir_;
  std::unique_ptr<kestrelle_test::Gpg> gpg_;
  std::unique_ptr<fake_service::FakeService> service_;
  int64_t userId_ = 0;
  // Kept apart from the current token because TearDown clears that token first and still needs the
  // row Id afterwards.
  int64_t tokenRowId_ = 0;
  models::EmailAccount account_;
  models::EmailFolder inbox_;
};

TEST_F(ServiceMail, TwoRecordsOfOneAccountAreAppendedReadableAndConfirmed) {
  Seed({Record(501, "serial-a", Encrypt("first secret")), Record(502, "serial-b", Encrypt("second secret"))});
  ASSERT_FALSE(models::SynchEncryptedEmailsWithImap());

  EXPECT_EQ(InboxSize(), 2u);
  const std::vector<std::pair<std::string, std::string>> sent = {{"serial-a", "first secret"}, {"serial-b", "second secret"}};
  // The records were seeded with consecutive ids in the order of this list, so the counter expects
  // 501 for serial-a and 502 for serial-b.
  int64_t id = 501;
  for (const auto& [serial, plain] : sent) {
    SCOPED_TRACE(serial);
    auto copies = InboxCopies(serial);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(Parse(copies[0]).first, "multipart/encrypted");
    EXPECT_EQ(Decrypt(Armored(copies[0])), plain);
    auto row = Row(serial);
    EXPECT_EQ(row.SynchedWithApi, 1);
    EXPECT_EQ(row.ImapSynchId, id++);
    EXPECT_EQ(row.FolderId, inbox_.Id);
    EXPECT_EQ(Puts(serial), 1u);
    auto put = service_->RequestsTo("PUT", "encrypted_emails/" + serial);
    // The import confirms with the inbox's own address; the view's refresh, tested further down,
    // uses the sender's.
    EXPECT_EQ(put[0].QueryParam("email").value_or(""), kBox.Name);
    // The body on disk is the owner's alone.
    auto data = models::GetKtlEmailDataByMessageId(account_.Id, row.MessageId);
    ASSERT_TRUE(data.ok());
    struct stat st{};
    ASSERT_EQ(::stat(data.value.EncryptedDataFileName.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(fs::path(data.value.EncryptedDataFileName).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // Sender and recipients stored with their keys.
  EXPECT_EQ(Count("recipient_email", "public_key_content = 'SAM KEY'"), 2);
  // Two records with one Cc each make two rows; the sender's key is counted the same way.
  EXPECT_EQ(Count("recipient_email", "public_key_content = 'CY KEY'"), 2);

  // Confirmed records are not listed again: a second run appends nothing.
  ASSERT_FALSE(models::SynchEncryptedEmailsWithImap());
  EXPECT_EQ(InboxSize(), 2u);
  EXPECT_EQ(Count("email"), 2);
}

TEST_F(ServiceMail, AFailedConfirmationIsRetriedWithoutASecondAppend) {
  Seed({Record(601, "serial-p", Encrypt("put me"))});
  // The scripted failure answers one confirmation; after that the service behaves normally, so the
  // second run can succeed.
  service_->Script("PUT", "encrypted_emails/serial-p", fake_service::Answer::Json(500, Json{{"error", "down"}}));
  ASSERT_FALSE(models::SynchEncryptedEmailsWithImap());
  EXPECT_EQ(InboxCopies("serial-p").size(), 1u);
  // The failed confirmation is not an error of the whole run. It leaves a row with the flag at 0,
  // and that is what the next run picks up.
  EXPECT_EQ(Row("serial-p").SynchedWithApi, 0);
  EXPECT_EQ(Puts("serial-p"), 1u);

  ASSERT_FALSE(models::SynchEncryptedEmailsWithImap());
  EXPECT_EQ(InboxCopies("serial-p").size(), 1u);
  // One refused and one accepted confirmation, while the inbox still holds a single copy.
  EXPECT_EQ(Puts("serial-p"), 2u);
  auto row = Row("serial-p");
  EXPECT_EQ(row.SynchedWithApi, 1);
  EXPECT_EQ(row.ImapSynchId, 601);
  EXPECT_EQ(Count("email"), 1);
}

TEST_F(ServiceMail, APasswordRecordCarriesItsPasswordPartAlsoWhenRebuilt) {
  const std::string password = Encrypt("the password");
  const std::string url = ServeFile("pw-1", 200, password);
  Seed({Record(701, "serial-w", Encrypt("locked"), "received", url)});
  // The confirmation fails, so the record comes back.
  service_->Script("PUT", "encrypted_emails/serial-w", fake_service::Answer::Json(500, Json{{"error", "down"}}));
  ASSERT_FALSE(models::SynchEncryptedEmailsWithImap());
  auto copies = InboxCopies("serial-w");
  ASSERT_EQ(copies.size(), 1u);
  auto parsed = Parse(copies[0]);
  EXPECT_EQ(parsed.first, "multipart/encrypted");
  EXPECT_NE(std::find(parsed.second.begin(), parsed.second.end(), "password.asc"), parsed.second.end());
  EXPECT_NE(copies[0].find("-----BEGIN PGP MESSAGE-----"), std::string::npos);
  auto row = Row("serial-w");
  auto data = models::GetKtlEmailDataByMessageId(account_.Id, row.MessageId);
  ASSERT_TRUE(data.ok());
  // The password file is stored byte for byte as the location served it, still encrypted.
  EXPECT_EQ(ReadFile(data.value.PasswordDataFileName), password);
  struct stat st{};
  ASSERT_EQ(::stat(data.value.PasswordDataFileName.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The server lost the copy and the row was never marked appended: the next
  // run rebuilds the password form from the first attempt's file, without
  // asking the password location again or writing anything new.
  ASSERT_FALSE(orm::Exec("DELETE FROM service_mail_appends"));
  (void)Dovecot().Doveadm({"expunge", "-u", kBox.Name, "mailbox", "INBOX", "all"});  // checked below
  // Without an empty inbox here, the single copy found after the next run could be the old one and
  // would prove no rebuild.
  ASSERT_EQ(InboxSize(), 0u);
  // Both baselines are taken right before the run, so the comparison covers just this run, however
  // many fetches the first attempt needed.
  const size_t fetchesBefore = service_->RequestsTo("GET", "files/pw-1").size();
  const auto filesBefore = FilesUnderMail();
  ASSERT_FALSE(models::SynchEncryptedEmailsWithImap());
  copies = InboxCopies("serial-w");
  ASSERT_EQ(copies.size(), 1u);
  parsed = Parse(copies[0]);
  EXPECT_NE(std::find(parsed.second.begin(), parsed.second.end(), "password.asc"), parsed.second.end());
  EXPECT_EQ(service_->RequestsTo("GET", "files/pw-1").size(), fetchesBefore);
  EXPECT_EQ(FilesUnderMail(), filesBefore);
  EXPECT_EQ(Count("email"), 1);
}

TEST_F(ServiceMail, RefusedPasswordLocationsAppendNothingAndLeaveNoFiles) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string type;
    bool scheme;  // false: the location is not http(s)
  };
  // This call also leaves "plain.txt" on disk, so the file: location in the last case names a file
  // that exists.
  const std::string armored = Encrypt("pw");
  // The 404 case carries a well-formed body, so the status alone has to refuse it. The oversized
  // case starts with a valid block and exceeds the cap by that block's length, so looking at its
  // beginning is not enough.
  const std::vector<Case> cases = {
      {"404 with an armored body", 404, armored, "application/pgp-encrypted", true},
      {"200 with an HTML page", 200, "<html><body>Sign in</body></html>", "text/html", true},
      {"over the size cap", 200, armored + std::string(models::kMaxPasswordFileBytes, 'x'), "text/plain", true},
      {"a file: location", 200, armored, "text/plain", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "bad-" + std::to_string(++n);
    std::string url = ServeFile(name, c.status, c.body, c.type);
    if (!c.scheme) url = "file://" + (dir_.path() / "plain.txt").string();
    const std::string serial = "serial-" + name;
    Seed({Record(800 + n, serial, armored, "received", url)});
    // A refused location does not fail the run; the record is merely left out.
    ASSERT_FALSE(models::SynchEncryptedEmailsWithImap());
    EXPECT_TRUE(InboxCopies(serial).empty());
    EXPECT_EQ(Count("email", "ktl_message_id = '" + serial + "'"), 0);
    EXPECT_EQ(Puts(serial), 0u);
  }
  // Refused records stay listed while later cases run, so these totals also show that no later run
  // let one of them in.
  EXPECT_EQ(InboxSize(), 0u);
  EXPECT_TRUE(FilesUnderMail().empty());
}

TEST_F(ServiceMail, OnlyTheExactStatusReceivedIsImported) {
  const std::string body = Encrypt("x");
  std::vector<Json> records;
  int64_t id = 900;
  // Near misses in case and trailing space, then other words. The ids run from 901 to 906, and one
  // import handles them all, since the expected totals are zero.
  for (const std::string status : {"Received", "received ", "RECEIVED", "sent", "unread", ""}) {
    ++id;
    records.push_back(Record(id, "serial-s" + std::to_string(id), body, status));
  }
  Seed(records);
  ASSERT_FALSE(models::SynchEncryptedEmailsWithImap());
  EXPECT_EQ(InboxSize(), 0u);
  EXPECT_EQ(Count("email"), 0);
  // The wildcard covers every serial, so no confirmation of any kind may have been sent.
  EXPECT_TRUE(service_->RequestsTo("PUT", "encrypted_emails/*").empty());
}

TEST_F(ServiceMail, TheViewsRefreshConfirmsWithTheSenderAddress) {
  struct Case {
    const char* what;
    bool listed;         // the service knows the record
    bool confirmed;      // it answers the confirmation 204
    int64_t synchBefore; // ImapSynchId of the copy before
    std::string wantError;
    std::string wantStoredStatus;  // NonKtlStatus in the database afterwards
    int64_t wantSynch;
    int wantSynched;
  };
  // The refused rows differ only in the earlier link. With 0 the new status and the link 951 are
  // saved although the confirmation failed; with 77 the stored status stays "unread".
  const std::vector<Case> cases = {
      {"confirmed", true, true, 0, "", "read", 951, 1},
      {"refused, not yet linked: saved with the link", true, false, 0, "", "read", 951, 0},
      {"refused, already linked: nothing saved", true, false, 77, "", "unread", 77, 0},
      {"record unknown", false, true, 0, "API failure", "unread", 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string serial = "serial-v" + std::to_string(++n);
    if (c.listed) {
      // The service says "read" while the local copy below says "unread", so the stored status
      // shows whether the refresh saved anything.
      Json r = Record(951, serial, "BODY", "read");
      Seed({r});
    }
    if (!c.confirmed)
      service_->Script("PUT", "encrypted_emails/" + serial, fake_service::Answer::Json(500, Json{{"error", "down"}}));
    models::KtlEmail copy;
    // Identifier and message id are built from the serial, so the rows of the four cases do not
    // collide in the one database.
    copy.Identifier = "view-" + serial;
    copy.EmailAccountId = account_.Id;
    copy.FolderId = inbox_.Id;
    copy.KtlUserId = userId_;
    copy.MessageId = serial + "@y.org";
    copy.KtlMessageId = serial;
    copy.NonKtlStatus = "unread";
    copy.ImapSynchId = c.synchBefore;
    copy.IsDownloaded = 1;
    auto id = models::AddKtlEmail(copy);
    ASSERT_TRUE(id.ok());
    // The refresh gets this object and the checks read the row back by Id, so both must refer to
    // the same row.
    copy.Id = id.value;

    models::ServiceUser as(models::CurrentAccessToken());
    ktl::Error err = models::SyncWithAPI(as, copy);
    // A refused confirmation is not reported to the caller; an error comes back only for the
    // record the service does not know.
    EXPECT_EQ(err.message(), c.wantError);
    auto stored = models::GetKtlEmailById(copy.Id);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored.value.NonKtlStatus, c.wantStoredStatus);
    if (c.wantStoredStatus == "read") {
      EXPECT_EQ(stored.value.ImapSynchId, c.wantSynch);
      EXPECT_EQ(stored.value.SynchedWithApi, c.wantSynched);
    }
    auto puts = service_->RequestsTo("PUT", "encrypted_emails/" + serial);
    if (c.listed) {
      ASSERT_EQ(puts.size(), 1u);
      EXPECT_EQ(puts[0].QueryParam("email").value_or(""), "sam@y.org");
    } else {
      // With no record found there is nothing to confirm, so no request may go out.
      EXPECT_TRUE(puts.empty());
    }
  }
}

TEST_F(ServiceMail, ARenewedServicePairIsStoredWhenTheListingFails) {
  // The access token has run out: the client renews the pair, then the
  // listing fails. The service spent the old refresh token, so the new pair
  // must be kept all the same.
  Seed({Record(961, "serial-t", Encrypt("t"))});
  auto failing = fake_service::Answer::Json(500, Json{{"error", "down"}});
  // The failure is limited to authorised requests. The expired token therefore meets the ordinary
  // refusal that starts the renewal, and only the repeated listing, sent with the new token, gets
  // the 500.
  failing.OnlyAuthorized = true;
  service_->Script("GET", "encrypted_emails", failing);
  // Taken before the run, as the old refresh token is needed for the comparison afterwards.
  const auto before = models::CurrentAccessToken();
  service_->ExpireAccessToken(before->ServerToken);
  ASSERT_FALSE(models::SynchEncryptedEmailsWithImap());
  EXPECT_EQ(InboxSize(), 0u);
  auto current = models::CurrentAccessToken();
  ASSERT_TRUE(current);
  EXPECT_NE(current->ServerRefreshToken, before->ServerRefreshToken);
  // A changed token is not enough: the service must still accept it, which shows that the pair
  // kept is the newest one.
  EXPECT_TRUE(service_->RefreshTokenValid(current->ServerRefreshToken));
  // The next run works with the kept pair.
  ASSERT_FALSE(models::SynchEncryptedEmailsWithImap());
  EXPECT_EQ(InboxCopies("serial-t").size(), 1u);
  EXPECT_EQ(Row("serial-t").SynchedWithApi, 1);
}

TEST_F(ServiceMail, ACopyTheViewAlreadyLinkedIsOnlyMarkedConfirmed) {
  // The view's refresh linked the copy but its confirmation failed: the
  // import neither appends it nor confirms it again.
  Seed({Record(971, "serial-l", Encrypt("linked"))});
  models::KtlEmail copy;
  copy.Identifier = "linked-copy";
  copy.EmailAccountId = account_.Id;
  copy.FolderId = inbox_.Id;
  copy.KtlUserId = userId_;
  copy.MessageId = "linked@y.org";
  copy.KtlMessageId = "serial-l";
  // Equal to the record's id, with the confirmed flag left unset: the state the view's refresh
  // leaves when its confirmation is refused.
  copy.ImapSynchId = 971;
  ASSERT_TRUE(models::AddKtlEmail(copy).ok());
  ASSERT_FALSE(models::SynchEncryptedEmailsWithImap());
  // The copy exists only as a database row, so a single message in the inbox would mean the import
  // had appended it.
  EXPECT_EQ(InboxSize(), 0u);
  EXPECT_EQ(Puts("serial-l"), 0u);
  EXPECT_EQ(Row("serial-l").SynchedWithApi, 1);
  EXPECT_EQ(Count("email"), 1);
}

}  // namespace
