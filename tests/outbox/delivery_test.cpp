// Send and copy jobs end to end, with the test kit's delivery (the gate, the
// rebuild and SendMail) as the SMTP sender: aiosmtpd as the outgoing server,
// the scripted peer where a server must refuse the data, the in-memory IMAP
// server for the copies.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "framework/delay_runner.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/mail/folder_sync.h"
#include "models/outbox/jobs.h"
#include "models/outbox/outbox_ports.h"
#include "orm/db.h"
#include "outbox/outbox_fixture.h"
#include "support/fake_imap/fake_imap.h"
#include "support/outbox_delivery/outbox_delivery.h"
#include "support/scripted_peer/scripted_peer.h"
#include "support/smtp/smtp_server.h"
#include "tasker/core.h"

namespace outbox_test {
namespace {

using kestrelle_test::SmtpServer;

class Delivery : public OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    ASSERT_EQ(SmtpServer::Get().error(), "");
    models::KtlUser me;
    me.KtlId = kUser;
    ASSERT_TRUE(models::AddKtlUser(me).ok());
    models::OauthAccessToken token;
    token.Id = 1;
    token.ResourceOwnerId = kUser;
    models::SetCurrentAccessToken(token);
    models::EmailSettings s;
    s.EmailAccountId = account_.Id;
    s.IsAuthenticated = 1;
    s.OutgoingServerHost = "127.0.0.1";
    s.OutgoingServerPort = SmtpServer::Get().Port("noauth");
    s.OutgoingSecurityType = "None";
    auto added = models::AddEmailSettings(s);
    ASSERT_TRUE(added.ok());
    settingsId_ = added.value;
    imap_ = std::make_shared<fake_imap::Server>();
    for (const char* name : {"INBOX", "Sent", "Drafts"}) {
      fake_imap::Mailbox box;
      box.Name = name;
      imap_->AddMailbox(std::move(box));
    }
    models::SetImapStoreOpener(fake_imap::Opener(imap_));
    framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>(nullptr, /*startThread=*/false));
    models::OutboxOperations ops;
    ops.SendEmailFromDraft = &kestrelle_test::DeliverOutboxRecord;
    ops.ReloadEmailbox = [](int64_t, const std::string&) {};
    models::SetOutboxOperations(ops);
  }
  void TearDown() override {
    ASSERT_TRUE(tasker::WaitForQuiet(std::chrono::minutes(1)));
    models::SetOutboxOperations({});
    models::SetImapStoreOpener(nullptr);
    framework::ReplaceDefaultDelayRunner(std::make_unique<framework::DelayRunner>());
    models::ClearCurrentAccessToken();
    OutboxTest::TearDown();
  }
  void OutgoingPort(int port) {
    ASSERT_FALSE(orm::Exec("UPDATE email_settings SET outgoing_server_port = ? WHERE id = ?",
                           {orm::Value(int64_t{port}), orm::Value(settingsId_)}));
  }
  template <typename Kind>
  static void Pass() {
    ASSERT_FALSE(tasker::MsgQConsume(std::make_shared<Kind>()));
    ASSERT_TRUE(tasker::WaitForQuiet(std::chrono::minutes(1)));
  }
  size_t DeliveriesOf(const SmtpServer::Mark& mark, const std::string& messageId) {
    size_t n = 0;
    for (const auto& d : SmtpServer::Get().DeliveriesSince(mark))
      if (d.data.find("Message-ID: <" + messageId + ">") != std::string::npos) ++n;
    return n;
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
    auto saved = models::SaveEmailAsLocalDraft(account_, Request(), "regular", m, nullptr);
    EXPECT_TRUE(saved.ok()) << saved.err.message();
    return saved.value;
  }
  std::string State(int64_t emailId) {
    auto meta = models::GetKtlEmailMetaByEmailId(emailId);
    return meta.ok() ? meta.value.Status + "/" + meta.value.State : "settled";
  }

  int64_t settingsId_ = 0;
  std::shared_ptr<fake_imap::Server> imap_;
};

TEST_F(Delivery, ARerunAfterDeliveryQueuesOnlyTheCopy) {
  auto mark = SmtpServer::Get().Now();
  auto email = Save("deliver-once@x.org");
  ASSERT_FALSE(models::ScheduleUploadedEmailsTask(email.Id));
  Pass<models::UploadedEmailsTask>();
  EXPECT_EQ(DeliveriesOf(mark, "deliver-once@x.org"), 1u);
  EXPECT_EQ(State(email.Id), "upload/smtp");
  EXPECT_EQ(Count("task", "topic = 'CopyToImapFolderTask' AND status = 'pending'"), 1);

  // The send job again (a restart put it back, or the user sent again): no
  // second message reaches the server, the copy stays queued once.
  ASSERT_FALSE(models::ScheduleUploadedEmailsTask(email.Id));
  Pass<models::UploadedEmailsTask>();
  EXPECT_EQ(DeliveriesOf(mark, "deliver-once@x.org"), 1u);
  EXPECT_EQ(Count("task", "topic = 'CopyToImapFolderTask'"), 1);

  Pass<models::CopyToImapFolderTask>();
  EXPECT_EQ(In("Sent"), 1u);
  EXPECT_EQ(State(email.Id), "settled");
}

TEST_F(Delivery, RefusedDataLeavesTheRecordWaitingAndTheNextRunDeliversOnce) {
  using smtp_test::Step;
  smtp_test::ScriptedPeer refusing({{Step::Send, "220 peer ready\r\n"},
                                    {Step::Line, ""},
                                    {Step::Send, "250 peer\r\n"},
                                    {Step::Line, ""},
                                    {Step::Send, "250 ok\r\n"},
                                    {Step::Line, ""},
                                    {Step::Send, "250 ok\r\n"},
                                    {Step::Line, ""},
                                    {Step::Send, "354 go on\r\n"},
                                    {Step::Data, ""},
                                    {Step::Send, "554 refused by policy\r\n"},
                                    {Step::Line, ""},
                                    {Step::Send, "221 bye\r\n"},
                                    {Step::Close, ""}});
  OutgoingPort(refusing.port());
  auto mark = SmtpServer::Get().Now();
  auto email = Save("refused@x.org");
  ASSERT_FALSE(models::ScheduleUploadedEmailsTask(email.Id));
  Pass<models::UploadedEmailsTask>();
  EXPECT_EQ(State(email.Id), "upload/start");
  EXPECT_EQ(Count("task", "topic = 'UploadedEmailsTask' AND status = 'retry'"), 1);
  // The failed send files a draft copy, and leaves the record as it was.
  Pass<models::CopyToImapFolderTask>();
  EXPECT_EQ(In("Drafts"), 1u);
  EXPECT_EQ(State(email.Id), "upload/start");

  // The next run reaches a server that takes it: delivered once, filed once.
  OutgoingPort(SmtpServer::Get().Port("noauth"));
  Pass<models::UploadedEmailsTask>();
  EXPECT_EQ(DeliveriesOf(mark, "refused@x.org"), 1u);
  EXPECT_EQ(State(email.Id), "upload/smtp");
  Pass<models::CopyToImapFolderTask>();
  EXPECT_EQ(In("Sent"), 1u);
  EXPECT_EQ(In("Drafts"), 1u);
  EXPECT_EQ(State(email.Id), "settled");
}

}  // namespace
}  // namespace outbox_test
