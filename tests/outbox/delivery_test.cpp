// Send and copy jobs end to end with the program's SMTP sender: aiosmtpd as
// the outgoing server, the scripted peer where a server must refuse or cut
// the data, the in-memory IMAP server for the copies, and the interface's
// websocket for what it hears of a failed send.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "framework/delay_runner.h"
#include "models/mail/folder_sync.h"
#include "models/outbox/jobs.h"
#include "models/outbox/outbox_ports.h"
#include "models/sending/send_email_from_draft.h"
#include "orm/db.h"
#include "outbox/outbox_fixture.h"
#include "support/events/event_client.h"
#include "support/fake_imap/fake_imap.h"
#include "support/outbox_delivery/outbox_delivery.h"
#include "support/scripted_peer/scripted_peer.h"
#include "support/smtp/smtp_server.h"
#include "tasker/core.h"

namespace outbox_test {
namespace {

using kestrelle_test::OutboxDelivery;
using kestrelle_test::SmtpServer;

class Delivery : public OutboxTest {
 protected:
  static void SetUpTestSuite() { websocket_ = std::make_unique<kestrelle_test::WebsocketServer>(); }
  static void TearDownTestSuite() { websocket_.reset(); }

  void SetUp() override {
    OutboxTest::SetUp();
    delivery_.SetUp(account_);
    imap_ = std::make_shared<fake_imap::Server>();
    for (const char* name : {"INBOX", "Sent", "Drafts"}) {
      fake_imap::Mailbox box;
      box.Name = name;
      imap_->AddMailbox(std::move(box));
    }
    models::SetImapStoreOpener(fake_imap::Opener(imap_));
    framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>(nullptr, /*startThread=*/false));
    models::OutboxOperations ops;
    ops.SendEmailFromDraft = &models::SendEmailFromDraft;
    ops.ReloadEmailbox = [](int64_t, int64_t, const std::string&) {};
    models::SetOutboxOperations(ops);
    events_ = std::make_unique<kestrelle_test::EventClient>(websocket_->Port(), std::chrono::seconds(20),
                                                            kestrelle_test::SignedInSessionCookie(kUser));
  }
  void TearDown() override {
    ASSERT_TRUE(tasker::WaitForQuiet(std::chrono::minutes(1)));
    events_.reset();
    models::SetOutboxOperations({});
    models::SetImapStoreOpener(nullptr);
    framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>());
    delivery_.TearDown();
    OutboxTest::TearDown();
  }
  template <typename Kind>
  static void Pass() {
    ASSERT_FALSE(tasker::MsgQConsume(std::make_shared<Kind>()));
    ASSERT_TRUE(tasker::WaitForQuiet(std::chrono::minutes(1)));
  }
  size_t In(const std::string& box) {
    for (const auto& b : imap_->Mailboxes())
      if (b.Name == box) return b.Messages.size();
    return 0;
  }
  models::KtlEmail Save(const std::string& messageId) {
    smtp::Message m = PlainMessage(messageId);
    m.Cc.clear();
    m.Bcc.clear();
    m.To = {"a@y.org"};
    auto request = Request();
    request.To = "a@y.org";
    request.Cc.clear();
    request.Bcc.clear();
    auto saved = models::SaveEmailAsLocalDraft(account_, request, "regular", m, nullptr);
    EXPECT_TRUE(saved.ok()) << saved.err.message();
    return saved.value;
  }
  // The outcome events the interface heard for the record, in order.
  std::vector<std::string> Heard(const models::KtlEmail& email) {
    std::vector<std::string> out;
    for (const auto& e : events_->Drain()) {
      if (e.contains("data") && e["data"].is_object() && e["data"].value("identifier", "") == email.Identifier)
        out.push_back(e.value("type", ""));
    }
    return out;
  }

  OutboxDelivery delivery_;
  std::shared_ptr<fake_imap::Server> imap_;
  std::unique_ptr<kestrelle_test::EventClient> events_;
  static inline std::unique_ptr<kestrelle_test::WebsocketServer> websocket_;
};

TEST_F(Delivery, ARerunAfterDeliveryQueuesOnlyTheCopy) {
  auto mark = SmtpServer::Get().Now();
  auto email = Save("deliver-once@x.org");
  ASSERT_FALSE(models::ScheduleUploadedEmailsTask(email.Id));
  Pass<models::UploadedEmailsTask>();
  EXPECT_EQ(OutboxDelivery::DeliveriesOf(mark, "deliver-once@x.org"), 1u);
  EXPECT_EQ(OutboxDelivery::State(email.Id), "upload/smtp");
  EXPECT_EQ(Count("task", "topic = 'CopyToImapFolderTask' AND status = 'pending'"), 1);
  EXPECT_EQ(Heard(email), std::vector<std::string>{"EMAIL_SENT"});

  // The send job again (a restart put it back, or the user sent again): no
  // second message reaches the server, the copy stays queued once.
  ASSERT_FALSE(models::ScheduleUploadedEmailsTask(email.Id));
  Pass<models::UploadedEmailsTask>();
  EXPECT_EQ(OutboxDelivery::DeliveriesOf(mark, "deliver-once@x.org"), 1u);
  EXPECT_EQ(Count("task", "topic = 'CopyToImapFolderTask'"), 1);
  EXPECT_TRUE(Heard(email).empty());

  Pass<models::CopyToImapFolderTask>();
  EXPECT_EQ(In("Sent"), 1u);
  EXPECT_EQ(OutboxDelivery::State(email.Id), "settled");
}

// A server that refuses the data, or a connection cut while the data goes:
// the interface hears EMAIL_SEND_FAILED, the record waits as it was with one
// Drafts copy, and the next run reaches a server that takes it: delivered
// once, filed once.
TEST_F(Delivery, AFailedDeliveryLeavesTheRecordWaitingAndTheNextRunDeliversOnce) {
  using smtp_test::Step;
  const std::vector<Step> toData = {{Step::Send, "220 peer ready\r\n"}, {Step::Line, ""}, {Step::Send, "250 peer\r\n"},
                                    {Step::Line, ""},                   {Step::Send, "250 ok\r\n"},
                                    {Step::Line, ""},                   {Step::Send, "250 ok\r\n"},
                                    {Step::Line, ""},                   {Step::Send, "354 go on\r\n"}};
  struct Case {
    std::string name;
    std::vector<Step> rest;  // after the 354
  };
  const std::vector<Case> cases = {
      {"554 after the data",
       {{Step::Data, ""}, {Step::Send, "554 refused by policy\r\n"}, {Step::Line, ""}, {Step::Send, "221 bye\r\n"},
        {Step::Close, ""}}},
      {"cut in the middle of the data", {{Step::Line, ""}, {Step::Close, ""}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(orm::Exec("DELETE FROM task"));
    for (const char* box : {"Sent", "Drafts"}) imap_->Recreate(box);
    smtp_test::ScriptedPeer peer(kestrelle_test::Then(kestrelle_test::LoginCheck(), kestrelle_test::Then(toData, c.rest)));
    delivery_.Outgoing(peer.port());
    const std::string messageId = "failed" + std::to_string(++n) + "@x.org";
    auto mark = SmtpServer::Get().Now();
    auto email = Save(messageId);
    (void)Heard(email);  // what came before the send
    ASSERT_FALSE(models::ScheduleUploadedEmailsTask(email.Id));
    Pass<models::UploadedEmailsTask>();
    EXPECT_EQ(Heard(email), std::vector<std::string>{"EMAIL_SEND_FAILED"});
    EXPECT_EQ(OutboxDelivery::State(email.Id), "upload/start");
    EXPECT_EQ(Count("task", "topic = 'UploadedEmailsTask' AND status = 'retry'"), 1);
    // The failed send files a draft copy, and leaves the record as it was.
    Pass<models::CopyToImapFolderTask>();
    EXPECT_EQ(In("Drafts"), 1u);
    EXPECT_EQ(OutboxDelivery::State(email.Id), "upload/start");

    delivery_.Outgoing(SmtpServer::Get().Port("noauth"));
    Pass<models::UploadedEmailsTask>();
    EXPECT_EQ(OutboxDelivery::DeliveriesOf(mark, messageId), 1u);
    EXPECT_EQ(OutboxDelivery::State(email.Id), "upload/smtp");
    EXPECT_EQ(Heard(email), std::vector<std::string>{"EMAIL_SENT"});
    Pass<models::CopyToImapFolderTask>();
    EXPECT_EQ(In("Sent"), 1u);
    EXPECT_EQ(In("Drafts"), 1u);
    EXPECT_EQ(OutboxDelivery::State(email.Id), "settled");
  }
}

}  // namespace
}  // namespace outbox_test
