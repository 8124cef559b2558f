// The background SMTP delivery of outbox records against aiosmtpd and, where
// a server must misbehave, the scripted peer: what reaches the server, the
// record's send state, the account's login mark, the copy job queued and the
// event the interface hears.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "framework/delay_runner.h"
#include "models/accounts/email_settings.h"
#include "models/mail/imap_connection.h"
#include "models/outbox/local_draft.h"
#include "models/outbox/outbox_ports.h"
#include "models/outbox/requests.h"
#include "models/sending/send_email_from_draft.h"
#include "models/store/ktl_email_meta.h"
#include "orm/db.h"
#include "smtp/client.h"
#include "support/models/store_fixture.h"
#include "support/outbox_delivery/outbox_delivery.h"
#include "support/scripted_peer/scripted_peer.h"
#include "support/smtp/smtp_server.h"
#include "websocket_service/websocket_service.h"

namespace sending_test {
namespace {

using kestrelle_test::LoginCheck;
using kestrelle_test::OutboxDelivery;
using kestrelle_test::SmtpServer;
using kestrelle_test::Then;
using smtp_test::Step;

// A loopback port nobody listens on: bound, then closed.
int RefusedPort() {
  // The address is zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname
  // then tells which. The socket never listens, so a later connect to that port is refused at once
  // instead of waiting for a time-out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The checks run left to right, so bind and getsockname are not reached with a bad descriptor.
  // On failure the function falls back to port 1.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 1;
  }
  ::close(fd);
  // The kernel stores the port in network byte order; callers want it as a plain number.
  return ntohs(addr.sin_port);
}

// Gives each test an account with Drafts and Sent folders, an outgoing server that Outgoing can
// point elsewhere, and helpers that read the results back from the database, the SMTP server and
// the websocket archive. Save makes the outbox record that a test then hands to
// SendEmailFromDraft.
class SendFromDraft : public models_test::StoreTest {
 protected:
  // The base SetUp comes first because the mail directory and the rows made here rest on its
  // directory and database. A failed assertion ends SetUp, and the test body is then not run.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(SmtpServer::Get().error(), "");
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = (dir_.path() / "mail").string(); });
    websocket_service::InitializeWebsocket();
    account_ = Account("me@x.org", 1, /*conversationView=*/false);
    drafts_ = Folder(account_.Id, "drafts", "Drafts");
    sent_ = Folder(account_.Id, "sent", "Sent");
    delivery_.SetUp(account_);
    settingsId_ = delivery_.SettingsId();
    // Without its thread the runner keeps delayed jobs until a test calls Drain, so a reload due
    // in five seconds can be checked as pending and then run at once.
    framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>(nullptr, /*startThread=*/false));
    models::OutboxOperations ops;
    // Reloads are noted as "<account id>:<folder>" and not carried out, so tests can compare them
    // as strings.
    ops.ReloadEmailbox = [this](int64_t, int64_t accountId, const std::string& folder) {
      reloads_.push_back(std::to_string(accountId) + ":" + folder);
    };
    models::SetOutboxOperations(ops);
  }
  // The installed operation captures this fixture, so it is taken out before the fixture goes. The
  // delay runner is global as well and is replaced by a default one for whatever test follows.
  void TearDown() override {
    models::SetOutboxOperations({});
    framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>());
    delivery_.TearDown();
    StoreTest::TearDown();
  }

  void Outgoing(int port, const std::string& username = "", const std::string& password = "") {
    delivery_.Outgoing(port, username, password);
  }

  // Describes one mail twice, as the SMTP message and as the compose request, and stores both as a
  // local draft. Nothing is sent here. Tests pass a messageId of their own so that DeliveriesOf
  // can pick out this mail at the server.
  models::KtlEmail Save(const std::string& messageId, bool asDraft = false) {
    smtp::Message m;
    m.From = {"Me Myself", "me@x.org"};
    m.To = {"a@y.org"};
    m.Subject = "Lunch";
    m.Body = "<p>Hello there</p>";
    m.TextBody = smtp::QuotedPrintable("Hello there\n");
    m.BodyContentType = "text/html";
    m.IsMixed = true;
    m.MessageId = messageId;
    models::SendEmailRequest r;
    r.To = "a@y.org";
    r.Subject = "Lunch";
    r.Content = "<p>Hello there</p>";
    r.IsDraft = asDraft;
    auto saved = models::SaveEmailAsLocalDraft(account_, r, "regular", m, nullptr);
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(saved.ok()) << saved.err.message();
    if (asDraft) {
      // For a draft the flag is also written to the record's meta row, so the stored row says
      // draft whatever the save made of the request's flag.
      auto meta = models::GetKtlEmailMetaByEmailId(saved.value.Id);
      EXPECT_TRUE(meta.ok());
      meta.value.IsDraft = true;
      EXPECT_FALSE(models::UpdateKtlEmailMetaById(meta.value));
    }
    return saved.value;
  }

  static std::string State(int64_t emailId) { return OutboxDelivery::State(emailId); }
  // Reads the row anew, so it sees what the delivery wrote and not a copy from before it.
  int64_t Authenticated() {
    auto s = models::GetEmailSettingsByEmailAccountId(account_.Id);
    EXPECT_TRUE(s.ok());
    return s.value.IsAuthenticated;
  }
  // The copy jobs queued, as "<folder>/<update flag>".
  std::vector<std::string> CopyJobs() {
    std::vector<std::string> out;
    // Ordered by id, so the list follows the order of queuing. A job without an UpdateStatus shows
    // up as "/-1" and cannot pass for one with 0 or 1.
    auto rows = orm::Query("SELECT input FROM task WHERE topic = 'CopyToImapFolderTask' ORDER BY id");
    EXPECT_TRUE(rows.ok());
    for (const auto& row : rows.value) {
      auto input = nlohmann::json::parse(orm::detail::ToText(row[0]), nullptr, false);
      out.push_back(input.value("Folder", std::string()) + "/" + std::to_string(input.value("UpdateStatus", -1)));
    }
    return out;
  }
  static size_t DeliveriesOf(const SmtpServer::Mark& mark, const std::string& messageId) {
    return OutboxDelivery::DeliveriesOf(mark, messageId);
  }
  // The outcome events the interface got for the record (waits for the hub).
  std::vector<std::string> EventsFor(const models::KtlEmail& email, size_t atLeast) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    do {
      // Each snapshot is read from the start, so the matches of the round before must go or they
      // would be counted twice.
      out.clear();
      for (const auto& e : websocket_service::ArchiveSnapshot()) {
        const auto& c = e.Content;
        // The data member is checked to be an object first, because the JSON library throws when
        // value() is called on anything else. Events of other records are passed over by their
        // identifier.
        if (c.contains("data") && c["data"].is_object() && c["data"].value("identifier", "") == email.Identifier)
          out.push_back(c.value("type", ""));
      }
      if (out.size() >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  }

  models::EmailAccount account_;
  models::EmailFolder drafts_, sent_;
  OutboxDelivery delivery_;
  int64_t settingsId_ = 0;
  // Filled by the ReloadEmailbox operation from SetUp, in the order of the calls.
  std::vector<std::string> reloads_;
};

// One table over the servers a delivery can meet.
TEST_F(SendFromDraft, DeliveryOutcomes) {
  struct Case {
    std::string name;
    std::string listener;                 // an aiosmtpd listener, else the script below or a refused port
    std::optional<std::vector<Step>> script;
    std::string username, password;       // stored login
    bool failed = false;
    size_t delivered = 0;                 // copies aiosmtpd holds
    std::string state;
    int64_t authenticated = 1;
    std::vector<std::string> copies;
    std::string event;                    // "" when none is expected
  };
  // An SMTP dialogue in order: greeting, EHLO, MAIL and RCPT, where the recipient gets 550. The
  // next line is answered with 221 whatever it is, and the peer closes without having offered to
  // take data.
  const std::vector<Step> refusedRecipient = {
      {Step::Send, "220 peer ready\r\n"}, {Step::Line, ""}, {Step::Send, "250 peer\r\n"},
      {Step::Line, ""},                   {Step::Send, "250 ok\r\n"},
      {Step::Line, ""},                   {Step::Send, "550 no such user\r\n"},
      {Step::Line, ""},                   {Step::Send, "221 bye\r\n"},  {Step::Close, ""}};
  // The peer takes the data, answers 250 and closes without waiting for another line. That 250
  // means the server has accepted the mail, so the case expects a sent record and no error;
  // treating the lost connection as a failure would lead to a second delivery.
  const std::vector<Step> dropAfterData = {
      {Step::Send, "220 peer ready\r\n"}, {Step::Line, ""},           {Step::Send, "250 peer\r\n"},
      {Step::Line, ""},                   {Step::Send, "250 ok\r\n"}, {Step::Line, ""},
      {Step::Send, "250 ok\r\n"},         {Step::Line, ""},           {Step::Send, "354 go on\r\n"},
      {Step::Data, ""},                   {Step::Send, "250 queued\r\n"}, {Step::Close, ""}};
  // Successes end in "upload/smtp" with a Sent copy queued, failures stay at "upload/start". Only
  // the refused password clears the login mark; a refused port or recipient says nothing about the
  // login. The refused recipient is also the one failure that queues a job, a copy to Drafts.
  const std::vector<Case> cases = {
      {"no login needed", "noauth", {}, "", "", false, 1, "upload/smtp", 1, {"sent/1"}, "EMAIL_SENT"},
      {"password accepted", "plain", {}, SmtpServer::kUser, SmtpServer::kPassword, false, 1, "upload/smtp", 1,
       {"sent/1"}, "EMAIL_SENT"},
      {"password refused (535)", "plain", {}, SmtpServer::kUser, "not-the-password", true, 0, "upload/start", 0, {},
       "EMAIL_SEND_FAILED"},
      {"port refused", "", {}, "", "", true, 0, "upload/start", 1, {}, "EMAIL_SEND_FAILED"},
      {"recipient refused (550)", "", Then(LoginCheck(), refusedRecipient), "", "", true, 0, "upload/start", 1,
       {"draft/0"}, "EMAIL_SEND_FAILED"},
      {"connection dropped after the data's 250", "", Then(LoginCheck(), dropAfterData), "", "", false, 0,
       "upload/smtp", 1, {"sent/1"}, "EMAIL_SENT"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Jobs left by the case before would appear in this one's CopyJobs.
    ASSERT_FALSE(orm::Exec("DELETE FROM task"));
    // The refused password leaves the mark at 0, while the cases after it expect to find 1.
    ASSERT_FALSE(orm::Exec("UPDATE email_settings SET is_authenticated = 1 WHERE id = ?", {orm::Value(settingsId_)}));
    std::unique_ptr<smtp_test::ScriptedPeer> peer;
    int port = 0;
    // A script takes precedence over the listener name; with neither, the port is one that
    // refuses. The peer is declared outside this block so that it lives until its received lines
    // have been read.
    if (c.script) {
      peer = std::make_unique<smtp_test::ScriptedPeer>(*c.script);
      port = peer->port();
    } else {
      port = c.listener.empty() ? RefusedPort() : SmtpServer::Get().Port(c.listener);
    }
    Outgoing(port, c.username, c.password);
    const std::string messageId = "case" + std::to_string(++n) + "@x.org";
    // Taken before the send, so the server's later count covers only what arrives from here on.
    auto mark = SmtpServer::Get().Now();
    auto email = Save(messageId);

    ktl::Error err = models::SendEmailFromDraft(email);
    EXPECT_EQ(bool(err), c.failed) << err.message();
    if (peer) {
      bool sawData = false;
      for (const auto& line : peer->Received()) {
        if (line == "DATA") sawData = true;
      }
      // The scripted peer keeps no copies to count, so the DATA line shows how far the dialogue
      // got. The expectation hangs on the word "dropped" in the case's name: renaming that case,
      // or using the word in another scripted one, changes what is checked.
      EXPECT_EQ(sawData, c.name.find("dropped") != std::string::npos);
    } else {
      EXPECT_EQ(DeliveriesOf(mark, messageId), c.delivered);
    }
    EXPECT_EQ(State(email.Id), c.state);
    EXPECT_EQ(Authenticated(), c.authenticated);
    EXPECT_EQ(CopyJobs(), c.copies);
    if (!c.event.empty()) {
      EXPECT_EQ(EventsFor(email, 1), std::vector<std::string>{c.event});
    }
    auto row = models::GetKtlEmailById(email.Id);
    ASSERT_TRUE(row.ok());
    // The row must have lost its draft flag once it was delivered, and also after the refused
    // recipient. The other failures are not checked for it.
    if (c.state == "upload/smtp" || c.copies == std::vector<std::string>{"draft/0"}) {
      EXPECT_EQ(row.value.IsDraft, 0);
    }
  }
}

TEST_F(SendFromDraft, ARecordDeliveredOrSavedAsDraftIsNotSent) {
  auto mark = SmtpServer::Get().Now();
  // Delivered already: a re-run queues only the copy again.
  auto delivered = Save("again@x.org");
  // The same record goes through twice without error, and the count below is still one: the second
  // run finds the delivery already done.
  ASSERT_FALSE(models::SendEmailFromDraft(delivered));
  ASSERT_FALSE(models::SendEmailFromDraft(delivered));
  EXPECT_EQ(DeliveriesOf(mark, "again@x.org"), 1u);

  // Saved as a draft: the login is checked, nothing is sent, the Drafts
  // append (with the record update) is queued.
  ASSERT_FALSE(orm::Exec("DELETE FROM task"));
  auto draft = Save("draft@x.org", /*asDraft=*/true);
  ASSERT_FALSE(models::SendEmailFromDraft(draft));
  EXPECT_EQ(DeliveriesOf(mark, "draft@x.org"), 0u);
  // The 1 is the job's UpdateStatus, which the copy to Drafts after a refused recipient has as 0.
  EXPECT_EQ(CopyJobs(), std::vector<std::string>{"draft/1"});
  // A draft passes no SMTP step, so its state is still the one a new record has.
  EXPECT_EQ(State(draft.Id), "upload/start");

  // A draft whose login is refused is not appended either.
  ASSERT_FALSE(orm::Exec("DELETE FROM task"));
  // The same listener and wrong password that give the 535 case of the table above.
  Outgoing(SmtpServer::Get().Port("plain"), SmtpServer::kUser, "not-the-password");
  auto refused = Save("draft-refused@x.org", /*asDraft=*/true);
  EXPECT_TRUE(models::SendEmailFromDraft(refused));
  EXPECT_TRUE(CopyJobs().empty());
}

// A provider that files sent mail itself: the row moves into the local Sent
// folder, the meta goes, and the folder is reloaded 5 s later on the delay
// runner. Without a Sent folder the row stays in Drafts in "imap"/"imap".
TEST_F(SendFromDraft, ProviderFilingItselfMovesTheRowAndReloadsSentLater) {
  // The provider id alone selects this path; the server is still the ordinary test listener, so
  // nothing really files the mail.
  ASSERT_FALSE(orm::Exec("UPDATE email_settings SET email_provider = ? WHERE id = ?",
                         {orm::Value(models::GetImapDeploymentSettings().GoogleProviderId), orm::Value(settingsId_)}));
  auto email = Save("filed@x.org");
  ASSERT_FALSE(models::SendEmailFromDraft(email));
  EXPECT_EQ(State(email.Id), "settled");
  EXPECT_TRUE(CopyJobs().empty());
  auto row = models::GetKtlEmailById(email.Id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row.value.FolderId, sent_.Id);
  EXPECT_FALSE(row.value.IsLocal);
  // Nothing may be reloaded during the send itself. One job is pending, and Drain runs it without
  // the wait.
  EXPECT_TRUE(reloads_.empty());
  EXPECT_EQ(framework::DefaultDelayRunner().Pending(), 1u);
  framework::DefaultDelayRunner().Drain();
  EXPECT_EQ(reloads_, std::vector<std::string>{std::to_string(account_.Id) + ":Sent"});

  // The first half's reload is dropped so that the last check can expect an empty list.
  reloads_.clear();
  ASSERT_FALSE(orm::Exec("DELETE FROM folder WHERE id = ?", {orm::Value(sent_.Id)}));
  auto unfiled = Save("unfiled@x.org");
  ASSERT_FALSE(models::SendEmailFromDraft(unfiled));
  EXPECT_EQ(State(unfiled.Id), "imap/imap");
  auto stays = models::GetKtlEmailById(unfiled.Id);
  ASSERT_TRUE(stays.ok());
  EXPECT_EQ(stays.value.FolderId, drafts_.Id);
  EXPECT_TRUE(stays.value.IsLocal);
  // Drained although no job is expected: a reload queued by mistake would only show once it had
  // run.
  framework::DefaultDelayRunner().Drain();
  EXPECT_TRUE(reloads_.empty());
}

}  // namespace
}  // namespace sending_test
