// The queued send and copy jobs on the test's SQLite file: duplicates (a row
// waiting for its retry included), runs that drop their job, three failures,
// a row left running by a killed process, and the send-state gate.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "models/accounts/oauth_access_token_auth.h"
#include "models/outbox/jobs.h"
#include "models/outbox/outbox_ports.h"
#include "models/outbox/send_gate.h"
#include "orm/db.h"
#include "outbox/outbox_fixture.h"
#include "tasker/core.h"
#include "tasker/msgq.h"

namespace outbox_test {
namespace {

class OutboxJobs : public OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    models::OauthAccessToken token;
    token.Id = 1;
    token.ResourceOwnerId = kUser;
    models::SetCurrentAccessToken(token);
  }
  void TearDown() override {
    ASSERT_TRUE(tasker::WaitForQuiet(std::chrono::minutes(1)));
    models::SetOutboxOperations({});
    models::ClearCurrentAccessToken();
    OutboxTest::TearDown();
  }
  static int64_t Rows(const std::string& where) { return Count("task", where); }
  template <typename Kind>
  static void Pass() {
    auto kind = std::make_shared<Kind>();
    auto passed = tasker::MsgQConsume(kind);
    ASSERT_FALSE(passed) << passed.message();
    ASSERT_TRUE(tasker::WaitForQuiet(std::chrono::minutes(1)));
  }
};

TEST_F(OutboxJobs, ScheduleKeepsOneRowPerIdenticalJob) {
  ASSERT_FALSE(models::ScheduleUploadedEmailsTask(5));
  ASSERT_FALSE(models::ScheduleUploadedEmailsTask(5));
  EXPECT_EQ(Rows("topic = 'UploadedEmailsTask'"), 1);
  EXPECT_EQ(Rows("topic = 'UploadedEmailsTask' AND input = '{\"EmailId\":5}' AND timeout = 900000000 AND retry = 3"), 1);

  ASSERT_FALSE(models::ScheduleCopyToImapFolderTask(5, "draft", 0));
  ASSERT_FALSE(models::ScheduleCopyToImapFolderTask(5, "sent", 1));
  ASSERT_FALSE(models::ScheduleCopyToImapFolderTask(5, "sent", 1));
  EXPECT_EQ(Rows("topic = 'CopyToImapFolderTask'"), 2);
  EXPECT_EQ(Rows("input = '{\"EmailId\":5,\"Folder\":\"sent\",\"UpdateStatus\":1}'"), 1);

  ASSERT_FALSE(models::ScheduleSendKtlEncryptedEmailTask(6));
  EXPECT_EQ(Rows("topic = 'SendKtlEncryptedEmailTask' AND timeout = 600000000"), 1);

  // A row waiting for its retry, or running, is a duplicate too; a finished one is not.
  for (const char* status : {"retry", "running", "failed", "success"}) {
    SCOPED_TRACE(status);
    ASSERT_FALSE(orm::Exec("DELETE FROM task"));
    ASSERT_FALSE(models::ScheduleUploadedEmailsTask(7));
    ASSERT_FALSE(orm::Exec(std::string("UPDATE task SET status = '") + status + "'"));
    ASSERT_FALSE(models::ScheduleUploadedEmailsTask(7));
    const bool finished = std::string(status) == "failed" || std::string(status) == "success";
    EXPECT_EQ(Rows("topic = 'UploadedEmailsTask'"), finished ? 2 : 1);
  }
}

TEST_F(OutboxJobs, RunsWithNothingToDoEndInSuccess) {
  int sends = 0;
  models::OutboxOperations ops;
  ops.SendEmailFromDraft = [&](const models::KtlEmail&) -> ktl::Error {
    ++sends;
    return {};
  };
  models::SetOutboxOperations(ops);
  struct Case {
    const char* name;
    int64_t emailId;
    bool token;
  };
  auto email = Copy({.account = account_.Id, .folder = drafts_.Id, .messageId = "j@x.org"});
  const int64_t deleted = email.Id + 100;
  for (const auto& c : std::vector<Case>{{"id 0 (the row of start-up)", 0, true},
                                         {"deleted e-mail", deleted, true},
                                         {"nobody signed in", email.Id, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(orm::Exec("DELETE FROM task"));
    if (c.token) {
      models::OauthAccessToken token;
      token.Id = 1;
      token.ResourceOwnerId = kUser;
      models::SetCurrentAccessToken(token);
    } else {
      models::ClearCurrentAccessToken();
    }
    ASSERT_FALSE(models::ScheduleUploadedEmailsTask(c.emailId));
    Pass<models::UploadedEmailsTask>();
    EXPECT_EQ(Rows("status = 'success'"), 1);
    EXPECT_EQ(sends, 0);
  }
}

TEST_F(OutboxJobs, ThreeFailuresEndFailedWithThreeLines) {
  // The sender is not built: every run fails, and never reports success.
  auto email = Copy({.account = account_.Id, .folder = drafts_.Id, .messageId = "f@x.org"});
  ASSERT_FALSE(models::ScheduleUploadedEmailsTask(email.Id));
  for (int run = 0; run < 3; ++run) Pass<models::UploadedEmailsTask>();
  auto rows = orm::Query("SELECT status, log FROM task");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rows.value[0][0]), "failed");
  const std::string log = std::get<std::string>(rows.value[0][1]);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  EXPECT_NE(log.find("SendEmailFromDraft is not built yet"), std::string::npos) << log;
  Pass<models::UploadedEmailsTask>();  // nothing left to claim
  EXPECT_EQ(Rows("status = 'failed'"), 1);
}

TEST_F(OutboxJobs, ARowLeftRunningRunsAtTheFirstTickAfterARestart) {
  int copies = 0;
  auto email = Copy({.account = account_.Id, .folder = drafts_.Id, .messageId = "k@x.org"});
  models::OutboxOperations ops;
  ops.SendEmailFromDraft = [&](const models::KtlEmail& e) -> ktl::Error {
    EXPECT_EQ(e.Id, email.Id);
    ++copies;
    return {};
  };
  models::SetOutboxOperations(ops);
  // Earlier starts left their first rows (no record) unrun, ahead in line.
  for (int start = 0; start < 3; ++start) ASSERT_FALSE(tasker::MsgQPublish(models::UploadedEmailsTask()));
  ASSERT_FALSE(tasker::MsgQPublish(models::CopyToImapFolderTask()));
  ASSERT_FALSE(models::ScheduleUploadedEmailsTask(email.Id));
  const std::string mine = "input = '{\"EmailId\":" + std::to_string(email.Id) + "}'";
  // The process that claimed it was killed: the row stays "running", and its
  // stored time-out (250 hours) keeps the queue's own stale test away.
  ASSERT_FALSE(orm::Exec("UPDATE task SET status = 'running', worker_id = 42 WHERE " + mine));
  Pass<models::UploadedEmailsTask>();
  EXPECT_EQ(copies, 0);

  // The start drops the first rows left over, so the record's row runs at
  // the first tick, not after one tick per earlier start.
  auto moved = models::ResetInterruptedOutboxJobs();
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.value, 1);
  EXPECT_EQ(Rows("input LIKE '{\"EmailId\":0%' AND status != 'success'"), 0);
  Pass<models::UploadedEmailsTask>();
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(Rows("status = 'success' AND " + mine), 1);
}

TEST_F(OutboxJobs, DeliveredMeansDelivered) {
  auto email = Copy({.account = account_.Id, .folder = drafts_.Id, .messageId = "g@x.org"});
  models::KtlEmailMeta meta;
  meta.EmailId = email.Id;
  meta.EmailType = "regular";
  meta.Status = "upload";
  meta.State = "start";
  ASSERT_TRUE(models::AddKtlEmailMeta(meta).ok());

  struct Case {
    std::string status, state;
    models::SendGate gate;
    bool markable;
  };
  for (const auto& c : std::vector<Case>{{"upload", "start", models::SendGate::Deliver, true},
                                         {"upload", "ktlapi", models::SendGate::Deliver, true},
                                         {"upload", "smtp", models::SendGate::Delivered, false},
                                         {"upload", "imap", models::SendGate::Skip, false},
                                         {"imap", "imap", models::SendGate::Skip, false}}) {
    SCOPED_TRACE(c.status + "/" + c.state);
    ASSERT_FALSE(orm::Exec("DELETE FROM task"));
    meta.Status = c.status;
    meta.State = c.state;
    ASSERT_FALSE(models::UpdateKtlEmailMetaById(meta));
    auto gate = models::CheckSendGate(email);
    ASSERT_TRUE(gate.ok());
    EXPECT_EQ(gate.value, c.gate);
    // A re-run of a delivered record only queues its copy again, once.
    auto again = models::CheckSendGate(email);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(Rows("topic = 'CopyToImapFolderTask'"), c.gate == models::SendGate::Delivered ? 1 : 0);
    ktl::Error marked = models::MarkDelivered(meta.Id);
    EXPECT_EQ(!marked, c.markable) << marked.message();
    if (marked) {
      EXPECT_TRUE(marked.Is(ktl::ErrorKind::Conflict));
    }
    if (c.markable) {
      EXPECT_EQ(models::GetKtlEmailMetaByEmailId(email.Id).value.State, "smtp");
      EXPECT_TRUE(models::MarkDelivered(meta.Id).Is(ktl::ErrorKind::Conflict));  // never twice
    }
  }
  // Without a send state there is nothing to deliver.
  ASSERT_FALSE(orm::Exec("DELETE FROM email_meta"));
  EXPECT_EQ(models::CheckSendGate(email).value, models::SendGate::Skip);
}

TEST_F(OutboxJobs, AStartQueuesTheCopyOfADeliveredRecordNotFiledYet) {
  auto email = Copy({.account = account_.Id, .folder = drafts_.Id, .messageId = "u@x.org"});
  models::KtlEmailMeta meta;
  meta.EmailId = email.Id;
  meta.EmailType = "regular";
  meta.Status = "upload";
  meta.State = "smtp";
  ASSERT_TRUE(models::AddKtlEmailMeta(meta).ok());
  const std::string sentCopy =
      "topic = 'CopyToImapFolderTask' AND input = '{\"EmailId\":" + std::to_string(email.Id) +
      ",\"Folder\":\"sent\",\"UpdateStatus\":1}'";

  struct Case {
    std::string status, state;
    std::string copyJob;  // the record's "sent" copy row before the start ("" for none)
    int64_t waiting;      // its pending, running or retry rows after
  };
  for (const auto& c : std::vector<Case>{
           {"upload", "smtp", "", 1},          // the process died before queueing it
           {"upload", "smtp", "failed", 1},    // its runs all failed
           {"upload", "smtp", "success", 1},   // filed, but the settling was lost
           {"upload", "smtp", "pending", 1},   // still queued: stays single
           {"upload", "smtp", "retry", 1},
           {"upload", "start", "", 0},         // not delivered: its send job files it
           {"upload", "ktlapi", "failed", 0},
           {"upload", "imap", "", 0},          // filed already
           {"imap", "imap", "", 0}}) {
    SCOPED_TRACE(c.status + "/" + c.state + " with " + (c.copyJob.empty() ? "no copy row" : c.copyJob));
    ASSERT_FALSE(orm::Exec("DELETE FROM task"));
    meta.Status = c.status;
    meta.State = c.state;
    ASSERT_FALSE(models::UpdateKtlEmailMetaById(meta));
    if (!c.copyJob.empty()) {
      ASSERT_FALSE(models::ScheduleCopyToImapFolderTask(email.Id, "sent", 1));
      ASSERT_FALSE(orm::Exec("UPDATE task SET status = ?", {orm::Value(c.copyJob)}));
    }
    auto looked = models::RequeueUnfiledDeliveries();
    ASSERT_TRUE(looked.ok()) << looked.err.message();
    EXPECT_EQ(Rows(sentCopy + " AND status IN ('pending', 'running', 'retry')"), c.waiting);
    EXPECT_EQ(Rows("1 = 1"), Rows(sentCopy)) << "no other job queued";
  }

  // A meta row whose e-mail is gone queues nothing.
  ASSERT_FALSE(orm::Exec("DELETE FROM task"));
  meta.Status = "upload";
  meta.State = "smtp";
  ASSERT_FALSE(models::UpdateKtlEmailMetaById(meta));
  ASSERT_FALSE(orm::Exec("DELETE FROM email WHERE id = ?", {orm::Value(email.Id)}));
  auto looked = models::RequeueUnfiledDeliveries();
  ASSERT_TRUE(looked.ok());
  EXPECT_EQ(looked.value, 0);
  EXPECT_EQ(Rows("1 = 1"), 0);
}

}  // namespace
}  // namespace outbox_test
