// The background service step of service-encrypted sends against the fake
// service: what is posted (and how often), the send state and serial number
// the record keeps, the jobs queued, the events the interface hears, the
// service token pair kept after a refresh, and the refusals that never reach
// the service. Records and request files are written by the outbox itself.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/settings.h"
#include "ktl_api_sdk/client.h"
#include "ktl_api_sdk/request/records.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/oauth_access_token.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/keys/pgp_key_ops.h"
#include "models/mail/imap_connection.h"
#include "models/outbox/jobs.h"
#include "models/outbox/local_draft.h"
#include "models/outbox/outbox_ports.h"
#include "models/outbox/send_gate.h"
#include "models/sending/send_email_from_draft.h"
#include "models/sending/send_ktl_api_encrypted_email_from_draft.h"
#include "models/store/ktl_email_meta.h"
#include "orm/db.h"
#include "platform/https.h"
#include "support/fake_service/fake_service.h"
#include "support/kit/log_capture.h"
#include "support/models/store_fixture.h"
#include "websocket_service/websocket_service.h"

namespace sending_test {
namespace {

using fake_service::Answer;
using fake_service::Json;
namespace req = ktl_api_sdk::request;

// The digest the sender protects (hex SHA-256 of a message password).
const char kDigest[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// A loopback port nobody listens on: bound, then closed.
int RefusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address starts zeroed, so bind is asked for port 0 and the kernel picks a free one.
  // getsockname then writes the chosen port into addr; without it the function would read back 0.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The descriptor is closed on the failing path too, unless socket itself failed and there is
    // none. Port 1 is then returned in place of a picked one.
    if (fd >= 0) ::close(fd);
    return 1;
  }
  ::close(fd);
  // The port is held in network byte order and is turned into the host's order for the settings.
  return ntohs(addr.sin_port);
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fake service, once per binary.
class ServiceEnvironment : public ::testing::Environment {
 public:
  // The service has to exist before the SDK is configured, because its address, client credentials
  // and CA file are read from it. The SDK settings are process-wide, so they are made once for all
  // cases.
  void SetUp() override {
    service_ = std::make_unique<fake_service::FakeService>();
    ktl_api_sdk::Configure(service_->BaseUrl(), service_->ClientId(), service_->ClientSecret());
    platform::SetDeploymentCaFile(service_->CaFile());
    ktl_api_sdk::SetTimeout(std::chrono::seconds(60));
  }
  void TearDown() override {
    service_->Stop();
    service_.reset();
  }
  // Null until SetUp has run, so Service() may be called from test bodies and fixtures but not
  // from static initialisers.
  static inline std::unique_ptr<fake_service::FakeService> service_;
};
// Registration happens while the globals are initialised, before the tests are run. GoogleTest
// takes ownership of the environment and deletes it, so nothing here frees it.
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);
fake_service::FakeService& Service() { return *ServiceEnvironment::service_; }

// The kind decides the endpoint, the stored request's shape, the accepting status and what a
// refusal means for the job.
enum class Kind { New, Reply };

class ServiceDelivery : public models_test::StoreTest {
 public:  // the case tables' builders use the fixture
  void SetUp() override {
    // The base set-up comes first, since the mail directory below is placed under its dir_.
    StoreTest::SetUp();
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = (dir_.path() / "mail").string(); });
    websocket_service::InitializeWebsocket();
    // The service is shared by the whole binary, so answers and requests left by an earlier case
    // would otherwise be used or counted here.
    Service().ClearScripts();
    Service().ClearRequests();
    userId_ = Service().AddUser("me" + std::to_string(++users_) + "@x.org", "pw");
    auto tokens = Service().IssueTokens(userId_);
    models::OauthAccessToken current;
    current.ResourceOwnerId = userId_;
    current.ClientToken = "local-token";
    current.ServerToken = tokens.AccessToken;
    current.ServerRefreshToken = tokens.RefreshToken;
    auto row = models::AddOauthAccessToken(current);
    ASSERT_TRUE(row.ok());
    // The row id is known only after the insert. It is copied into the token before that becomes
    // the current one, so the token in memory names the row a renewed pair belongs to.
    current.Id = row.value;
    tokenRowId_ = current.Id;
    models::SetCurrentAccessToken(current);
    models::KtlUser me;
    me.KtlId = userId_;
    ASSERT_TRUE(models::AddKtlUser(me).ok());

    account_ = Account("me@x.org", 1, false, 1, userId_);
    drafts_ = Folder(account_.Id, "drafts", "Drafts");
    sent_ = Folder(account_.Id, "sent", "Sent");
    // Mail passwords are handed back as stored, so the account settings need no sealed password.
    // The message passphrase does not depend on this: SealedDigest really encrypts it.
    models::SetEmailPasswordDecryptor([](int64_t, const std::string& stored) -> ktl::Result<std::string> { return stored; });
    models::EmailSettings s;
    s.EmailAccountId = account_.Id;
    s.EmailAddress = "me@x.org";
    s.IsAuthenticated = 1;
    s.IncomingServerHost = "127.0.0.1";
    // Both mail servers point at ports with no listener, so an attempt to file or deliver a
    // message fails on this machine instead of reaching a real server.
    s.IncomingServerPort = RefusedPort();
    s.IncomingSecurityType = "None";
    s.OutgoingServerHost = "127.0.0.1";
    s.OutgoingServerPort = RefusedPort();
    s.OutgoingSecurityType = "None";
    ASSERT_TRUE(models::AddEmailSettings(s).ok());
    // The table is emptied before one operation is put in, so a job run here reaches the real
    // service step and no operation left from another case.
    models::SetOutboxOperations({});
    models::UpdateOutboxOperations([](models::OutboxOperations& ops) {
      ops.SendKtlApiEncryptedEmailFromDraft = [](const models::KtlEmail& e) {
        return models::SendKtlApiEncryptedEmailFromDraft(e);
      };
    });
  }
  void TearDown() override {
    // The process-wide hooks, pools and tokens are undone before the base fixture is torn down.
    // Renewed pairs are remembered by row id, so this case's entry is dropped in case a later one
    // gets the same id.
    models::SetOutboxOperations({});
    models::DeleteAllImapConnectionPools();
    models::SetEmailPasswordDecryptor(nullptr);
    models::ClearCurrentAccessToken();
    models::ForgetRenewedServiceTokens(tokenRowId_);
    Service().ClearScripts();
    StoreTest::TearDown();
  }

  // The passphrase as the sender stores it: Base64 of the digest sealed
  // with the owner's e-mail-password key.
  std::string SealedDigest() {
    // Sealing uses the key of the signed-in user, which is also the account's owner. A value that
    // is merely Base64 is refused later, as RecordsThatAreNotPosted checks.
    auto sealed = models::EncryptEmailPassword(userId_, kDigest);
    EXPECT_TRUE(sealed.ok()) << sealed.err.message();
    return base::codec::Base64Encode(sealed.value);
  }

  static req::EncryptedEmailRecipients Recipients(bool verified) {
    req::EncryptedEmailRecipients r;
    r.To = {req::EncryptedEmailRecipient{"u@y.org", ""}};
    r.Cc = ktl_api_sdk::json::List<req::EncryptedEmailRecipient>::Empty();
    r.Bcc = ktl_api_sdk::json::List<req::EncryptedEmailRecipient>::Empty();
    r.Verified.To = verified ? ktl_api_sdk::json::List<std::string>{"v@y.org"} : ktl_api_sdk::json::List<std::string>::Empty();
    r.Verified.Cc = ktl_api_sdk::json::List<std::string>::Empty();
    r.Verified.Bcc = ktl_api_sdk::json::List<std::string>::Empty();
    return r;
  }

  // An outbox record of the kind with its request file; `passphrase` goes
  // into a new message's request as stored.
  models::KtlEmail Save(Kind kind, bool verified, const std::string& passphrase) {
    // Two forms of the same mail are built: this SMTP message and, further down, the JSON request
    // for the service. Both go to the outbox in one call, which stores the record and writes the
    // request file.
    smtp::Message m;
    m.From = {"Me", "me@x.org"};
    m.To = {"u@y.org"};
    if (verified) m.To.push_back("v@y.org");
    m.Subject = "Quarterly figures";
    m.Body = "<p>the figures</p>";
    m.BodyContentType = "text/html";
    m.MessageId = "rec" + std::to_string(++records_) + "@x.org";
    models::SendEmailRequest r;
    r.To = verified ? "u@y.org,v@y.org" : "u@y.org";
    r.Subject = m.Subject;
    r.Content = m.Body;
    Json stored;
    if (kind == Kind::New) {
      req::EncryptedEmail e;
      e.From = "me@x.org";
      e.Recipients = Recipients(verified);
      e.Message.Subject = m.Subject;
      e.Message.Body = m.Body;
      e.Message.Attachments = {req::EncryptedEmailAttachment{"a.txt", "aGVsbG8=", "att-1", false}};
      e.Passphrase = passphrase;
      e.PassphraseHint = "aGludA==";
      // The type follows from the passphrase: an empty one makes the message passwordless,
      // anything else encrypted_plus. The text is not checked here, which lets a case store a
      // malformed one.
      e.MessageType = passphrase.empty() ? "passwordless" : "encrypted_plus";
      stored = req::ToJson(e);
    } else {
      // A reply carries an already encrypted body and its parent's serial number. It has no
      // passphrase, so that argument is not used on this branch.
      req::EncryptedEmailReply e;
      e.From = "me@x.org";
      e.Recipients = Recipients(verified);
      e.Message.Subject = "Re: " + m.Subject;
      e.Message.EncryptedBody = "-----BEGIN PGP MESSAGE-----\n...";
      e.Relationships.ReplyTo.Data.Type = "encrypted_emails";
      e.Relationships.ReplyTo.Data.SerialNum = "parent-serial";
      stored = req::ToJson(e);
    }
    // The type string must match the shape of the stored request, as it tells the service step
    // which kind of record it has.
    auto saved = models::SaveEmailAsLocalDraft(account_, r, kind == Kind::New ? "ktl_api_encrypted" : "ktl_api_encrypted_reply",
                                               m, stored);
    EXPECT_TRUE(saved.ok()) << saved.err.message();
    return saved.value;
  }

  models::KtlEmailMeta Meta(int64_t emailId) {
    auto meta = models::GetKtlEmailMetaByEmailId(emailId);
    EXPECT_TRUE(meta.ok());
    return meta.value;
  }
  // Joins the two columns, giving for example "upload/start". A record without a meta row reads as
  // "gone", so a comparison fails with a readable value.
  std::string State(int64_t emailId) {
    auto meta = models::GetKtlEmailMetaByEmailId(emailId);
    return meta.ok() ? meta.value.Status + "/" + meta.value.State : "gone";
  }
  // Writes the columns directly to put a record at any point of its life without running the steps
  // before it. Exec returns an error object, so false means the update went through.
  void SetState(int64_t emailId, const std::string& status, const std::string& state) {
    ASSERT_FALSE(orm::Exec("UPDATE email_meta SET status = ?, state = ? WHERE email_id = ?",
                           {orm::Value(status), orm::Value(state), orm::Value(emailId)}));
  }
  // Only the stored account changes; account_ keeps the original owner. Calling this with userId_
  // therefore restores the row.
  void Owner(int64_t ktlUserId) {
    models::EmailAccount a = account_;
    a.EmailAccountKtlUserId = ktlUserId;
    EXPECT_FALSE(models::UpdateEmailAccountById(a));
  }
  // Reads the row again, because the record a test holds is a copy from before the send and does
  // not show a serial stored since.
  std::string Serial(int64_t emailId) {
    auto row = models::GetKtlEmailById(emailId);
    EXPECT_TRUE(row.ok());
    return row.value.KtlMessageId;
  }
  // The outbox jobs queued for the record: "upload", "sent/1", "draft/0", ...
  std::vector<std::string> Jobs(int64_t emailId) {
    std::vector<std::string> out;
    auto rows = orm::Query("SELECT topic, input FROM task ORDER BY id");
    EXPECT_TRUE(rows.ok());
    for (const auto& row : rows.value) {
      auto input = nlohmann::json::parse(orm::detail::ToText(row[1]), nullptr, false);
      // The table holds the jobs of all records, so those of others are skipped. A job without an
      // EmailId counts as -1, which matches no stored record.
      if (input.value("EmailId", int64_t{-1}) != emailId) continue;
      const std::string topic = orm::detail::ToText(row[0]);
      // Other topics are left out, so an empty result means no upload or filing job for this
      // record, not an empty table. A filing job with Folder "draft" and UpdateStatus 1 reads as
      // "draft/1".
      if (topic == "UploadedEmailsTask") out.push_back("upload");
      if (topic == "CopyToImapFolderTask")
        out.push_back(input.value("Folder", std::string()) + "/" + std::to_string(input.value("UpdateStatus", -1)));
    }
    return out;
  }
  // Adds up both endpoints, so a request sent to the wrong one is counted as well.
  size_t Posts() {
    return Service().RequestsTo("POST", "encrypted_emails").size() + Service().RequestsTo("POST", "encrypted_replies").size();
  }
  // The events the interface got for the record, in order, once `count` came.
  std::vector<std::string> Events(const models::KtlEmail& email, size_t count) {
    std::vector<std::string> out;
    // Events arrive asynchronously, so the archive is polled every 20 ms for up to a minute. On a
    // timeout the events found so far are returned and the caller's comparison shows the
    // difference. A count of 0 returns after one look.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    do {
      // Each snapshot holds the whole archive, so the list is rebuilt every round; appending would
      // count the same event again.
      out.clear();
      for (const auto& e : websocket_service::ArchiveSnapshot()) {
        const auto& c = e.Content;
        if (c.contains("data") && c["data"].is_object() && c["data"].value("identifier", "") == email.Identifier)
          out.push_back(c.value("type", ""));
      }
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  }
  // Gives the hub time to hand over anything still due, then the events.
  std::vector<std::string> SettledEvents(const models::KtlEmail& email, size_t expected) {
    (void)Events(email, expected);
    // Events stops as soon as enough have come and would miss one too many. The pause lets a late
    // extra event show up, and it is the only wait when none is expected.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return Events(email, expected);
  }

  int64_t userId_ = 0;
  int64_t tokenRowId_ = 0;
  models::EmailAccount account_;
  models::EmailFolder drafts_, sent_;
  // The counters are static because GoogleTest builds a new fixture object for each case; plain
  // members would start again at 0.
  static inline int users_ = 0;
  static inline int records_ = 0;
};

// Only the serial varies; the other fields complete an answer the client can read as a successful
// send.
Json SentAnswer(const std::string& serial) {
  return Json{{"subject", "x"}, {"serial_num", serial}, {"recipients", 1}, {"status", "sent"},
              {"expiration_time", ""}, {"has_attachment", false}};
}

// Every answer of the service, per kind: only 202 accepts a new message and
// only 201 a reply; a refused new message is final, a refused reply waits
// for the job's retry.
TEST_F(ServiceDelivery, AnswersOfTheService) {
  // accepted says whether the serial must be stored, error whether the job is told of a failure.
  // They differ for a refused new message, which is not accepted and yet returns no error.
  struct Case {
    std::string name;
    Kind kind;
    bool verified;
    int status;
    bool accepted;
    std::string state;
    std::vector<std::string> jobs;
    std::vector<std::string> events;
    bool error;
  };
  const std::vector<Case> cases = {
      {"new, 202, verified recipient", Kind::New, true, 202, true, "upload/ktlapi", {"upload"}, {"EMAIL_API"}, false},
      {"new, 202, nobody verified", Kind::New, false, 202, true, "upload/smtp", {"sent/1"},
       {"EMAIL_API", "EMAIL_SENT"}, false},
      {"new, 201", Kind::New, true, 201, false, "upload/start", {"draft/1"}, {"EMAIL_API", "EMAIL_SEND_FAILED"}, false},
      {"new, 422", Kind::New, true, 422, false, "upload/start", {"draft/1"}, {"EMAIL_API", "EMAIL_SEND_FAILED"}, false},
      {"new, 503", Kind::New, false, 503, false, "upload/start", {"draft/1"}, {"EMAIL_API", "EMAIL_SEND_FAILED"}, false},
      {"reply, 201, verified recipient", Kind::Reply, true, 201, true, "upload/ktlapi", {"upload"}, {"EMAIL_API"}, false},
      {"reply, 201, nobody verified", Kind::Reply, false, 201, true, "upload/smtp", {"sent/1"},
       {"EMAIL_API", "EMAIL_SENT"}, false},
      {"reply, 202", Kind::Reply, true, 202, false, "upload/start", {"draft/0"}, {"EMAIL_API", "EMAIL_SEND_FAILED"}, true},
      {"reply, 422", Kind::Reply, true, 422, false, "upload/start", {"draft/0"}, {"EMAIL_API", "EMAIL_SEND_FAILED"}, true},
      {"reply, 503", Kind::Reply, false, 503, false, "upload/start", {"draft/0"}, {"EMAIL_API", "EMAIL_SEND_FAILED"}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service().ClearScripts();
    Service().ClearRequests();
    const std::string path = c.kind == Kind::New ? "encrypted_emails" : "encrypted_replies";
    const std::string serial = "serial-" + std::to_string(++n);
    // A wrong success status still gets a complete answer with a serial, so the status alone
    // causes the refusal. For "new, 201" the service offers serial-3, and the record's serial must
    // stay empty.
    Service().Script("POST", path,
                     c.accepted || c.status < 300 ? Answer::Json(c.status, SentAnswer(serial))
                                                  : Answer::Json(c.status, Json{{"error", "refused " + std::to_string(c.status)},
                                                                                {"error_description", "no"}}));
    auto email = Save(c.kind, c.verified, c.kind == Kind::New ? SealedDigest() : "");

    ktl::Error err = models::SendKtlApiEncryptedEmailFromDraft(email);
    EXPECT_EQ(bool(err), c.error) << err.message();
    // A reply answered with 202 is left out, because that answer has no error field to take the
    // text from. For 422 the message is exactly "refused 422".
    if (c.error && !c.accepted && c.status != 202) {
      EXPECT_EQ(err.message(), "refused " + std::to_string(c.status));
    }
    EXPECT_EQ(Posts(), 1u);
    ASSERT_EQ(Service().RequestsTo("POST", path).size(), 1u);
    EXPECT_EQ(State(email.Id), c.state);
    EXPECT_EQ(Serial(email.Id), c.accepted ? serial : "");
    EXPECT_EQ(Jobs(email.Id), c.jobs);
    EXPECT_EQ(SettledEvents(email, c.events.size()), c.events);
  }
}

// What reaches the service is the stored request, but for the passphrase,
// which is restored to the digest; lists stored empty or unfilled stay so.
TEST_F(ServiceDelivery, PostsTheStoredRequestWithThePassphraseRestored) {
  for (Kind kind : {Kind::New, Kind::Reply}) {
    for (bool withPassphrase : {true, false}) {
      // Replies have no passphrase, so three of the four combinations run.
      if (kind == Kind::Reply && withPassphrase) continue;
      SCOPED_TRACE(std::string(kind == Kind::New ? "new" : "reply") + (withPassphrase ? " with passphrase" : ""));
      Service().ClearRequests();
      Service().ClearScripts();
      Service().Script("POST", "encrypted_emails", Answer::Json(202, SentAnswer("s1")));
      Service().Script("POST", "encrypted_replies", Answer::Json(201, SentAnswer("s2")));
      const std::string stored = withPassphrase ? SealedDigest() : "";
      auto email = Save(kind, true, stored);
      // The capture begins after the record is saved, so the log checks below cover the service
      // step alone.
      kestrelle_test::LogCapture log;
      ASSERT_FALSE(models::SendKtlApiEncryptedEmailFromDraft(email));
      auto posts = Service().RequestsTo("POST", kind == Kind::New ? "encrypted_emails" : "encrypted_replies");
      ASSERT_EQ(posts.size(), 1u);
      // Both sides are compared as parsed JSON, so spacing does not matter. With a passphrase,
      // that one field of the stored request is replaced by the digest before the comparison.
      Json expected = Json::parse(ReadFile(Meta(email.Id).RequestDataFilePath));
      if (withPassphrase) {
        EXPECT_EQ(posts[0].JsonBody().value("passphrase", ""), kDigest);
        expected["passphrase"] = kDigest;
      }
      EXPECT_EQ(posts[0].JsonBody(), expected);
      // The file keeps the protected form only; nothing secret is logged.
      EXPECT_EQ(Json::parse(ReadFile(Meta(email.Id).RequestDataFilePath)).value("passphrase", ""),
                stored);
      EXPECT_EQ(log.All().find(kDigest), std::string::npos);
      EXPECT_EQ(log.All().find("the figures"), std::string::npos);
      EXPECT_EQ(State(email.Id), "upload/ktlapi");
    }
  }
}

// A refused new message is posted once, however the jobs around it run:
// two service runs side by side with the Drafts filing, and a later run.
// A refused reply is posted again by a later run, its Drafts copy queued once.
TEST_F(ServiceDelivery, ARefusalIsPostedOnceForANewMessageAndRetriedForAReply) {
  for (int status : {422, 503}) {
    // The outcome depends on how the threads interleave, so each status is tried twenty times with
    // a new record.
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE("status " + std::to_string(status) + ", round " + std::to_string(round));
      Service().ClearScripts();
      Service().ClearRequests();
      ASSERT_FALSE(orm::Exec("DELETE FROM task"));
      // With times at 0 the refusal stays in force for repeated posts, so a second post would be
      // refused too and show up in the count.
      Service().Script("POST", "encrypted_emails", Answer::Json(status, Json{{"error", "no"}}, /*times=*/0));
      auto email = Save(Kind::New, true, SealedDigest());
      std::vector<std::thread> runs;
      // Both runs start from the same unsent record. One may post; the other must end without an
      // error and without a second post.
      for (int i = 0; i < 2; ++i) {
        runs.emplace_back([&] {
          models::SendKtlEncryptedEmailTask job;
          job.EmailId = email.Id;
          EXPECT_FALSE(job.Exec(0));
        });
      }
      runs.emplace_back([&] {
        models::CopyToImapFolderTask job;
        job.EmailId = email.Id;
        job.Folder = "draft";
        job.UpdateStatus = 1;
        (void)job.Exec(0);  // no IMAP server here: the filing fails and stays queued
      });
      // The threads hold the record by reference, so they must end before the round does. Joining
      // here also makes the next run a later one, not a third racer.
      for (auto& t : runs) t.join();
      models::SendKtlEncryptedEmailTask again;
      again.EmailId = email.Id;
      EXPECT_FALSE(again.Exec(0));
      EXPECT_EQ(Service().RequestsTo("POST", "encrypted_emails").size(), 1u);
      EXPECT_EQ(Jobs(email.Id), (std::vector<std::string>{"draft/1"}));
      // A refused reply is posted again from this same state, so the state alone does not show
      // that a new message is finished. The request count above does.
      EXPECT_EQ(State(email.Id), "upload/start");
      EXPECT_EQ(SettledEvents(email, 2), (std::vector<std::string>{"EMAIL_API", "EMAIL_SEND_FAILED"}));
    }
  }

  Service().ClearScripts();
  Service().ClearRequests();
  ASSERT_FALSE(orm::Exec("DELETE FROM task"));
  Service().Script("POST", "encrypted_replies", Answer::Json(503, Json{{"error", "busy"}}, /*times=*/0));
  auto reply = Save(Kind::Reply, true, "");
  models::SendKtlEncryptedEmailTask job;
  job.EmailId = reply.Id;
  // The returned error is what makes the queue try again. Two runs give two posts, while the
  // Drafts copy is queued by the first alone.
  EXPECT_TRUE(job.Exec(0));
  EXPECT_TRUE(job.Exec(0));
  EXPECT_EQ(Service().RequestsTo("POST", "encrypted_replies").size(), 2u);
  EXPECT_EQ(State(reply.Id), "upload/start");
  EXPECT_EQ(Jobs(reply.Id), (std::vector<std::string>{"draft/0"}));
  // Once the service takes it, the reply moves on and is not posted again.
  Service().ClearScripts();
  Service().Script("POST", "encrypted_replies", Answer::Json(201, SentAnswer("late")));
  EXPECT_FALSE(job.Exec(0));
  EXPECT_FALSE(job.Exec(0));
  // Clearing the scripts left the recorded requests in place: two refused posts and one accepted
  // make 3. The last run adds none, since the record has already moved on.
  EXPECT_EQ(Service().RequestsTo("POST", "encrypted_replies").size(), 3u);
  EXPECT_EQ(State(reply.Id), "upload/ktlapi");
  EXPECT_EQ(Serial(reply.Id), "late");
}

// The access token has run out: the client renews the pair during the post,
// and the pair is kept whether the service then accepts or refuses.
TEST_F(ServiceDelivery, ARenewedPairIsKeptWhateverTheAnswer) {
  struct Case {
    Kind kind;
    int status;
  };
  // One acceptance and one refusal for each kind. The cases share the signed-in user, so each
  // starts from the pair the one before it renewed.
  for (const Case& c : std::vector<Case>{{Kind::New, 202}, {Kind::New, 422}, {Kind::Reply, 201}, {Kind::Reply, 503}}) {
    SCOPED_TRACE(std::to_string(c.status));
    Service().ClearScripts();
    const std::string path = c.kind == Kind::New ? "encrypted_emails" : "encrypted_replies";
    auto answer = c.status < 300 ? Answer::Json(c.status, SentAnswer("s")) : Answer::Json(c.status, Json{{"error", "no"}});
    // The answer is kept for authorized requests, so the first post with the expired token does
    // not use it up before the client has renewed the pair.
    answer.OnlyAuthorized = true;
    Service().Script("POST", path, answer);
    auto email = Save(c.kind, false, "");
    const auto before = models::CurrentAccessToken();
    ASSERT_TRUE(before);
    // Only the access token is expired. The refresh token stays valid, which the renewal needs.
    Service().ExpireAccessToken(before->ServerToken);

    (void)models::SendKtlApiEncryptedEmailFromDraft(email);
    auto current = models::CurrentAccessToken();
    ASSERT_TRUE(current);
    EXPECT_NE(current->ServerRefreshToken, before->ServerRefreshToken);
    EXPECT_TRUE(Service().RefreshTokenValid(current->ServerRefreshToken));
    EXPECT_TRUE(Service().AccessTokenValid(current->ServerToken));
    // The row holds the new pair too (a restart reads it from there).
    models::ForgetRenewedServiceTokens(tokenRowId_);
    // With the renewed pair forgotten in memory, the value read here has to come from the database
    // row.
    auto stored = models::FirstStoredOauthAccessToken();
    ASSERT_TRUE(stored.ok() && stored.value);
    EXPECT_EQ(stored.value->ServerRefreshToken, current->ServerRefreshToken);
  }
}

// Records that are never posted: what was wrong, whether the interface
// hears of it, and whether the job is told to try again.
TEST_F(ServiceDelivery, RecordsThatAreNotPosted) {
  // Each record is built by a function, so it is made only when its turn comes. The two flags are
  // independent: a record of another user's account gives an error but no event, a wrong type
  // gives neither.
  struct Case {
    std::string name;
    std::function<models::KtlEmail(ServiceDelivery&)> make;
    bool failedEvent;
    bool error;
  };
  const std::vector<Case> cases = {
      {"passphrase not Base64",
       [](ServiceDelivery& t) { return t.Save(Kind::New, true, "not base64 !!"); }, true, true},
      {"passphrase Base64 but not sealed for the owner",
       [](ServiceDelivery& t) { return t.Save(Kind::New, true, base::codec::Base64Encode("just text")); }, true, true},
      {"request file not JSON",
       [](ServiceDelivery& t) {
         auto e = t.Save(Kind::New, false, "");
         // The JSON breaks off in the middle of the message text. A parser's error may quote its
         // input, so the log is searched for these words afterwards.
         std::ofstream(t.Meta(e.Id).RequestDataFilePath, std::ios::trunc) << "{\"from\": \"me@x.org\", \"message\": {\"body\": \"the figures";
         return e;
       },
       true, true},
      {"request file a JSON list",
       [](ServiceDelivery& t) {
         auto e = t.Save(Kind::Reply, false, "");
         // This is valid JSON but not an object, so it passes parsing and has to be refused for
         // its shape.
         std::ofstream(t.Meta(e.Id).RequestDataFilePath, std::ios::trunc) << "[1, 2]";
         return e;
       },
       true, true},
      {"wrong type",
       [](ServiceDelivery& t) {
         auto e = t.Save(Kind::New, false, "");
         EXPECT_FALSE(orm::Exec("UPDATE email_meta SET email_type = 'regular' WHERE email_id = ?", {orm::Value(e.Id)}));
         return e;
       },
       false, false},
      {"already with the service (ktlapi)",
       [](ServiceDelivery& t) {
         auto e = t.Save(Kind::New, false, "");
         // In this state the service already has the message and only the SMTP leg is open. A
         // repeated job must end quietly, as a second post would create the message twice.
         t.SetState(e.Id, "upload", "ktlapi");
         return e;
       },
       false, false},
      {"reply already with the service (ktlapi)",
       [](ServiceDelivery& t) {
         auto e = t.Save(Kind::Reply, true, "");
         t.SetState(e.Id, "upload", "ktlapi");
         return e;
       },
       false, false},
      {"finished, waiting for its Sent copy (smtp)",
       [](ServiceDelivery& t) {
         auto e = t.Save(Kind::New, false, "");
         t.SetState(e.Id, "upload", "smtp");
         return e;
       },
       false, false},
      {"filed (imap)",
       [](ServiceDelivery& t) {
         auto e = t.Save(Kind::New, false, "");
         t.SetState(e.Id, "imap", "imap");
         return e;
       },
       false, false},
      {"account of another user",
       [](ServiceDelivery& t) {
         auto e = t.Save(Kind::New, false, "");
         // Any id other than the signed-in user's will do; the request must not go out under the
         // wrong user's token.
         t.Owner(t.userId_ + 1);
         return e;
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service().ClearRequests();
    // Puts the owner back before each record is made, so a case that changes it cannot affect the
    // next.
    Owner(userId_);
    auto email = c.make(*this);
    // Read after the record has been prepared, so it holds the state the case set up, and the send
    // must leave exactly that.
    const std::string before = State(email.Id);
    kestrelle_test::LogCapture log;
    ktl::Error err = models::SendKtlApiEncryptedEmailFromDraft(email);
    EXPECT_EQ(bool(err), c.error) << err.message();
    EXPECT_EQ(Posts(), 0u);
    EXPECT_EQ(State(email.Id), before);
    EXPECT_TRUE(Jobs(email.Id).empty());
    EXPECT_EQ(Serial(email.Id), "");
    const std::vector<std::string> expected =
        c.failedEvent ? std::vector<std::string>{"EMAIL_SEND_FAILED"} : std::vector<std::string>{};
    EXPECT_EQ(SettledEvents(email, expected.size()), expected);
    EXPECT_EQ(log.All().find("the figures"), std::string::npos);
  }
}

TEST_F(ServiceDelivery, AMissingRecordIsAnErrorWithoutACall) {
  auto email = Save(Kind::New, false, "");
  // Only the meta row goes; the mail record itself stays, so the failure comes from the lookup of
  // the meta data.
  ASSERT_FALSE(orm::Exec("DELETE FROM email_meta WHERE email_id = ?", {orm::Value(email.Id)}));
  ktl::Error err = models::SendKtlApiEncryptedEmailFromDraft(email);
  ASSERT_TRUE(err);
  // A search from position 0 that must return 0 checks the beginning of the message, so details
  // may follow it.
  EXPECT_EQ(err.message().rfind("ktl email meta not found.", 0), 0u) << err.message();
  EXPECT_EQ(Posts(), 0u);
}

// The SMTP leg of a message the service holds waits for the service: before
// the post (or with no serial stored) the delivery is refused without a
// connection to the outgoing server; afterwards it goes on.
TEST_F(ServiceDelivery, TheSmtpLegWaitsForTheServicesSerial) {
  struct Case {
    std::string state, serial;
    bool deliver;
  };
  // Delivery needs both a state past "start" and a stored serial. The second and third rows each
  // meet one condition and must still be refused.
  const std::vector<Case> cases = {{"start", "", false}, {"start", "s-1", false}, {"ktlapi", "", false},
                                   {"ktlapi", "s-1", true}};
  for (Kind kind : {Kind::New, Kind::Reply}) {
    // One record serves all four rows. Each row sets both the state and the serial, so nothing
    // carries over from the one before.
    const models::KtlEmail email = Save(kind, /*verified=*/true, "");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind == Kind::New ? "new " : "reply ") + c.state + " serial '" + c.serial + "'");
      SetState(email.Id, "upload", c.state);
      ASSERT_FALSE(orm::Exec("UPDATE email SET ktl_message_id = ? WHERE id = ?",
                             {orm::Value(c.serial), orm::Value(email.Id)}));
      // The record passed in was read before these updates, so the gate has to go by the stored
      // values to tell the rows apart.
      auto gate = models::CheckSendGate(email);
      if (c.deliver) {
        ASSERT_TRUE(gate.ok()) << gate.err.message();
        EXPECT_EQ(gate.value, models::SendGate::Deliver);
        // The delivery itself is not tried here, as the outgoing server's port refuses
        // connections; the gate's answer is enough.
        continue;
      }
      ASSERT_FALSE(gate.ok());
      EXPECT_TRUE(gate.err.Is(ktl::ErrorKind::Conflict)) << gate.err.message();
      // The full delivery must stop with the same Conflict as the gate. The record is read again
      // so that it carries the serial just written.
      ktl::Error sent = models::SendEmailFromDraft(models::GetKtlEmailById(email.Id).value);
      EXPECT_TRUE(sent.Is(ktl::ErrorKind::Conflict)) << sent.message();
      // A refusal for waiting leaves the state as it was and queues no filing job, so a later try
      // starts from the same point.
      EXPECT_EQ(State(email.Id), "upload/" + c.state);
      EXPECT_TRUE(Jobs(email.Id).empty());
    }
  }
}

}  // namespace
}  // namespace sending_test
