// The endpoints of messages held encrypted by the service, and notifications.
#include <gtest/gtest.h>

#include "endpoint_cases.h"

namespace sdk_test {
namespace {

using fake_service::Answer;
using fake_service::Json;
using fake_service::RecordedRequest;

class EncryptedEmailEndpointsTest : public ServiceTest {};

const std::string& A(const SignedIn& u) { return u.Tokens.AccessToken; }
const std::string& R(const SignedIn& u) { return u.Tokens.RefreshToken; }

request::EncryptedEmail Message(const SignedIn& from, const std::string& to) {
  request::EncryptedEmail m;
  m.From = from.Email;
  m.Recipients.To = {{to, "To Person"}};
  m.Recipients.Verified.Bcc = {"hidden@example.net"};
  m.Message.Subject = "Hello";
  m.Message.Body = "-----BEGIN PGP MESSAGE-----\nabc\n-----END PGP MESSAGE-----";
  m.Message.Attachments = {{"a.txt", "aGVsbG8=", "f_abc", false}};
  m.Passphrase = "";
  m.PassphraseHint = "the usual";
  m.ExpirationTime = "2026-12-31T00:00:00+01:00";
  m.MessageType = "encrypted_plus";
  return m;
}

TEST_F(EncryptedEmailEndpointsTest, SendEncodesTheRecordInOrderAndMapsTheReply) {
  SignedIn to = NewUser("to");
  Service().ClearRequests();
  int status = 0;
  testing::internal::CaptureStdout();
  auto r = api::SendEncryptedEmail(A(user), R(user), Message(user, to.Email), status);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 202);
  ASSERT_TRUE(r.Is<response::EncryptedEmailSend>());
  const auto& sent = r.As<response::EncryptedEmailSend>();
  EXPECT_EQ(sent.Subject, "Hello");
  EXPECT_EQ(sent.SerialNum.size(), 12u);
  EXPECT_EQ(sent.Recipients, 1);
  EXPECT_EQ(sent.Status, "sent");
  EXPECT_TRUE(sent.HasAttachment);
  EXPECT_EQ(TraceLines(out), std::vector<std::string>{"SendEncryptedEmail returned"});
  auto req = OnlyRequest("POST", "encrypted_emails");
  EXPECT_EQ(req.Target, "/encrypted_emails");
  EXPECT_EQ(req.Header("Authorization").value_or(""), "Bearer " + A(user));
  EXPECT_EQ(req.Body,
            R"({"from":")" + user.Email + R"(","recipients":{"to":[{"email":")" + to.Email +
                R"(","name":"To Person"}],"cc":[],"bcc":[],"verified":{"to":[],"cc":[],"bcc":["hidden@example.net"]}},)"
                R"("message":{"subject":"Hello","body":"-----BEGIN PGP MESSAGE-----\nabc\n-----END PGP MESSAGE-----",)"
                R"("attachments":[{"filename":"a.txt","content":"aGVsbG8=","identifier":"f_abc","is_password":false}]},)"
                R"("passphrase":"","passphrase_hint":"the usual","expiration_time":"2026-12-31T00:00:00+01:00",)"
                R"("message_type":"encrypted_plus"})");
}

TEST_F(EncryptedEmailEndpointsTest, RecipientListsReadsAndAcknowledges) {
  SignedIn to = NewUser("to");
  int status = 0;
  testing::internal::CaptureStdout();
  auto sent = api::SendEncryptedEmail(A(user), R(user), Message(user, to.Email), status);
  ASSERT_TRUE(sent.Is<response::EncryptedEmailSend>());
  std::string serial = sent.As<response::EncryptedEmailSend>().SerialNum;
  Service().ClearRequests();

  auto list = api::GetEncryptedEmails(A(to), R(to), status);
  EXPECT_EQ(status, 200);
  ASSERT_TRUE((list.Is<std::vector<response::EncryptedEmailListItem>>()));
  const auto& items = list.As<std::vector<response::EncryptedEmailListItem>>();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].SerialNum, serial);
  EXPECT_EQ(items[0].Subject, "Hello");
  EXPECT_EQ(items[0].Mailbox.Email, to.Email);
  EXPECT_EQ(items[0].Sender.Email, user.Email);
  EXPECT_EQ(items[0].Sender.Name, "Ann Lee");
  ASSERT_EQ(items[0].Recipients.To.size(), 1u);
  EXPECT_EQ(items[0].Recipients.To[0].Email, to.Email);
  EXPECT_TRUE(items[0].HasAttachment);
  EXPECT_FALSE(items[0].TimeSent.empty());

  auto details = api::GetEncryptedEmail(A(to), R(to), serial, status);
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(details.Is<response::EncryptedEmailDetails>());
  const auto& d = details.As<response::EncryptedEmailDetails>();
  EXPECT_EQ(d.SerialNum, serial);
  EXPECT_FALSE(d.TimeSent.IsZero());
  EXPECT_GT(d.TimeSent.Unix, 1700000000);
  EXPECT_EQ(d.Message.Body, "-----BEGIN PGP MESSAGE-----\nabc\n-----END PGP MESSAGE-----");
  EXPECT_EQ(d.Message.Attachments, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(d.Message.Attachment.is_null());

  auto ack = api::UpdateEncryptedEmail(A(to), R(to), serial, to.Email);
  EXPECT_TRUE(ack.Ok);
  auto after = api::GetEncryptedEmails(A(to), R(to), status);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE((after.Is<std::vector<response::EncryptedEmailListItem>>()));
  EXPECT_TRUE(after.As<std::vector<response::EncryptedEmailListItem>>().empty());

  auto requests = Service().Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Target, "/encrypted_emails");
  EXPECT_EQ(requests[0].Body, "{}");
  EXPECT_EQ(requests[1].Target, "/encrypted_emails/" + serial);
  EXPECT_EQ(requests[2].Method, "PUT");
  EXPECT_EQ(requests[2].Target, "/encrypted_emails/" + serial + "?email=" + ktl_api_sdk::QueryEscape(to.Email));
  EXPECT_EQ(requests[2].Body, "{}");
  EXPECT_EQ(TraceLines(out)[0], "SendEncryptedEmail returned");
}

TEST_F(EncryptedEmailEndpointsTest, ReplyEncodesTheRelationshipWithHyphenatedKeys) {
  SignedIn to = NewUser("to");
  int status = 0;
  testing::internal::CaptureStdout();
  auto sent = api::SendEncryptedEmail(A(to), R(to), Message(to, user.Email), status);
  ASSERT_TRUE(sent.Is<response::EncryptedEmailSend>());
  std::string serial = sent.As<response::EncryptedEmailSend>().SerialNum;
  Service().ClearRequests();

  request::EncryptedEmailReply reply;
  reply.From = user.Email;
  reply.Recipients.To = {{to.Email, ""}};
  reply.Message.Subject = "Re: Hello";
  reply.Message.EncryptedBody = "CIPHER";
  reply.Relationships.ReplyTo.Data = {"encrypted-emails", serial};
  auto r = api::SendEncryptedEmailReply(A(user), R(user), reply, status);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 201);
  ASSERT_TRUE(r.Is<response::EncryptedEmailSend>());
  EXPECT_EQ(r.As<response::EncryptedEmailSend>().Subject, "Re: Hello");
  auto req = OnlyRequest("POST", "encrypted_replies");
  EXPECT_EQ(req.Body, R"({"from":")" + user.Email + R"(","recipients":{"to":[{"email":")" + to.Email +
                          R"(","name":""}],"cc":[],"bcc":[],"verified":{"to":[],"cc":[],"bcc":[]}},)"
                          R"("message":{"subject":"Re: Hello","encrypted-body":"CIPHER","encrypted-attachments":[]},)"
                          R"("relationships":{"reply-to":{"data":{"type":"encrypted-emails","serial_num":")" +
                          serial + R"("}}}})");
  EXPECT_NE(out.find("SendEncryptedEmailReply returned"), std::string::npos);
}

TEST_F(EncryptedEmailEndpointsTest, SuccessStatusDiffersBetweenMessageAndReply) {
  struct Row {
    std::string name, pattern;
    int status;
    bool success;
    bool reply;
  };
  std::vector<Row> rows = {
      {"message answered 202", "encrypted_emails", 202, true, false},
      {"message answered 201", "encrypted_emails", 201, false, false},
      {"reply answered 201", "encrypted_replies", 201, true, true},
      {"reply answered 202", "encrypted_replies", 202, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Service().ClearScripts();
    Service().Script("POST", row.pattern, Answer::Json(row.status, {{"serial_num", "s1"}, {"error", "e"}}));
    int status = 0;
    testing::internal::CaptureStdout();
    Norm n = row.reply ? Normalize(api::SendEncryptedEmailReply(A(user), R(user), {}, status))
                       : Normalize(api::SendEncryptedEmail(A(user), R(user), {}, status));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(n.success, row.success);
    if (!row.success) {
      ASSERT_TRUE(n.common);
      EXPECT_EQ(*n.common, (error::CommonError{"e", ""}));
    }
  }
}

TEST_F(EncryptedEmailEndpointsTest, FailureForms) {
  std::vector<FailureCase> cases = {
      {"SendEncryptedEmail", "POST", "encrypted_emails", Form::Wrapped,
       [](const SignedIn& u, int& s) { return Normalize(api::SendEncryptedEmail(A(u), R(u), {}, s)); }},
      {"SendEncryptedEmailReply", "POST", "encrypted_replies", Form::Wrapped,
       [](const SignedIn& u, int& s) { return Normalize(api::SendEncryptedEmailReply(A(u), R(u), {}, s)); }},
      {"GetEncryptedEmails", "GET", "encrypted_emails", Form::Bare,
       [](const SignedIn& u, int& s) { return Normalize(api::GetEncryptedEmails(A(u), R(u), s)); }},
      {"GetEncryptedEmail", "GET", "encrypted_emails/*", Form::Bare,
       [](const SignedIn& u, int& s) { return Normalize(api::GetEncryptedEmail(A(u), R(u), "abc", s)); }},
      {"GetNotifications", "GET", "notifications/*", Form::Bare,
       [](const SignedIn& u, int& s) { return Normalize(api::GetNotifications(A(u), R(u), "", "dev", s)); }},
  };
  RunFailureCases(cases);
}

TEST_F(EncryptedEmailEndpointsTest, AcknowledgementHasNoStatusButKeepsTheRenewedPair) {
  struct Row {
    std::string name;
    int answer;
    bool ok;
  };
  for (const auto& row : std::vector<Row>{{"204", 204, true}, {"200", 200, false}, {"404", 404, false}}) {
    SCOPED_TRACE(row.name);
    SignedIn u = NewUser("ack");
    Service().ClearScripts();
    Service().ExpireAccessToken(A(u));
    auto a = Answer::Empty(row.answer);
    a.OnlyAuthorized = true;
    Service().Script("PUT", "encrypted_emails/*", a);
    testing::internal::CaptureStdout();
    auto r = api::UpdateEncryptedEmail(A(u), R(u), "s 1/2", "a+b@example.net");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.Ok, row.ok);
    EXPECT_TRUE(r.NewAccessToken);
    auto lines = TraceLines(out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "UpdateEncryptedEmail returned");
    EXPECT_EQ(Service().RequestsTo("PUT", "encrypted_emails/*").back().Target,
              "/encrypted_emails/s%201%2F2?email=a%2Bb%40example.net");
  }
}

TEST_F(EncryptedEmailEndpointsTest, NotificationsSinceTheLastSynchronisation) {
  Service().AddNotification(user.UserId, Json{{"sender_id", 5},
                                              {"receiver_id", user.UserId},
                                              {"channel", "friendship_requested"},
                                              {"alert", "Bo invited you"},
                                              {"priority", "high"},
                                              {"data", {{"type", "invite"}, {"name", "Bo"}, {"friend_id", 5}}}});
  int status = 0;
  testing::internal::CaptureStdout();
  auto first = api::GetNotifications(A(user), R(user), "", "device 1", status);
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(first.Is<response::NotificationResponse>());
  const auto& n = first.As<response::NotificationResponse>();
  ASSERT_EQ(n.Notifications.size(), 1u);
  EXPECT_EQ(n.Notifications[0].Channel, "friendship_requested");
  EXPECT_EQ(n.Notifications[0].SenderId, 5);
  EXPECT_EQ(n.Notifications[0].Data, (response::NotificationData{"invite", "Bo", 5}));
  // The service writes its sync time with a "+" zone; it must come back as "+".
  ASSERT_NE(n.LastSyncTime.find('+'), std::string::npos);

  auto second = api::GetNotifications(A(user), R(user), n.LastSyncTime, "device 1", status);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 304);
  EXPECT_TRUE(second.Is<api::NotModified>());
  EXPECT_EQ(TraceLines(out),
            (std::vector<std::string>{"GetNotifications returned", "GetNotifications returned"}));

  auto requests = Service().RequestsTo("GET", "notifications/*");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Target, "/notifications/device%201?last_sync_time=");
  EXPECT_EQ(requests[0].Body, "{}");
  EXPECT_EQ(requests[1].QueryParam("last_sync_time").value_or(""), n.LastSyncTime);
  EXPECT_NE(requests[1].Target.find("%2B00%3A00"), std::string::npos) << requests[1].Target;
}

TEST_F(EncryptedEmailEndpointsTest, NotModifiedAfterACuredRefreshKeepsTheRenewedPair) {
  Service().ExpireAccessToken(A(user));
  auto a = Answer::Empty(304);
  a.OnlyAuthorized = true;
  Service().Script("GET", "notifications/*", a);
  int status = 0;
  testing::internal::CaptureStdout();
  auto r = api::GetNotifications(A(user), R(user), "2026-01-01T00:00:00+00:00", "d", status);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 304);
  EXPECT_TRUE(r.Is<api::NotModified>());
  ASSERT_TRUE(r.NewAccessToken);
}

TEST_F(EncryptedEmailEndpointsTest, RecordsThatCannotBeEncodedAreNotSent) {
  int status = 5;
  request::EncryptedEmail m;
  m.Message.Subject = "\xe2\x28\xa1";
  auto r = api::SendEncryptedEmail(A(user), R(user), m, status);
  request::EncryptedEmailReply reply;
  reply.From = "\xc0";
  auto r2 = api::SendEncryptedEmailReply(A(user), R(user), reply, status);
  EXPECT_EQ(status, 5);
  ASSERT_TRUE(r.Is<error::CommonError>());
  EXPECT_EQ(r.As<error::CommonError>(), error::CommonError::Encoding());
  ASSERT_TRUE(r2.Is<error::CommonError>());
  EXPECT_EQ(r2.As<error::CommonError>(), error::CommonError::Encoding());
  EXPECT_TRUE(Service().Requests().empty());
}

TEST(EncryptedEmailRecords, VerifiedRecipientsOnlyCountTheVerifiedLists) {
  struct Row {
    std::string name;
    std::function<void(request::EncryptedEmailRecipients&)> fill;
    bool expected;
  };
  std::vector<Row> rows = {
      {"nothing", [](auto&) {}, false},
      {"plain lists full, verified empty",
       [](auto& r) {
         r.To = {{"a@x", ""}};
         r.Cc = {{"b@x", ""}};
         r.Bcc = {{"c@x", ""}};
       },
       false},
      {"verified to", [](auto& r) { r.Verified.To = {"a@x"}; }, true},
      {"verified cc", [](auto& r) { r.Verified.Cc = {"a@x"}; }, true},
      {"only verified bcc", [](auto& r) { r.Verified.Bcc = {"a@x"}; }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    request::EncryptedEmail m;
    request::EncryptedEmailReply reply;
    row.fill(m.Recipients);
    row.fill(reply.Recipients);
    EXPECT_EQ(m.HasVerifiedRecipient(), row.expected);
    EXPECT_EQ(reply.HasVerifiedRecipient(), row.expected);
  }
}

TEST(EncryptedEmailRecords, Base64DecodedContent) {
  struct Row {
    std::string content, expected;
  };
  std::vector<Row> rows = {
      {"aGVsbG8=", "hello"},
      {"aGVsbG8gd29ybGQ=", "hello world"},
      {"aGk=", "hi"},
      {"", ""},
      {"aGVsbG8", ""},          // padding missing
      {"-_-_", ""},             // URL-safe alphabet
      {"aGVs bG8=", ""},        // blank inside
      {"aGVs\nbG8=", "hello"},  // line breaks are skipped
      {"aG=sbG8=", ""},         // padding in the middle
  };
  for (const auto& row : rows) {
    request::EncryptedEmailAttachment a;
    a.Content = row.content;
    EXPECT_EQ(a.Base64DecodedContent(), row.expected) << row.content;
  }
}

TEST(EncryptedEmailRecords, DetailsTimesAreReadOnlyInRfc3339Form) {
  struct Row {
    std::string text;
    bool read;
    int64_t unix;
  };
  std::vector<Row> rows = {
      {"2026-03-04T05:06:07Z", true, 1772600767},
      {"2026-03-04T05:06:07+01:00", true, 1772597167},
      {"2026-03-04T05:06:07.250-02:30", true, 1772609767},
      {"2026-03-04 05:06:07", false, 0},
      {"2026-03-04T05:06:07", false, 0},
      {"04/03/2026", false, 0},
      {"2026-02-30T00:00:00Z", false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto d = ktl_api_sdk::json::Decode<response::EncryptedEmailDetails>(
        Json{{"time_sent", row.text}, {"subject", "s"}, {"id", 4}}.dump());
    EXPECT_EQ(!d.TimeSent.IsZero(), row.read);
    EXPECT_EQ(d.TimeSent.Unix, row.unix);
    EXPECT_EQ(d.Subject, "s");
    EXPECT_EQ(d.Id, 4);
  }
}

}  // namespace
}  // namespace sdk_test
