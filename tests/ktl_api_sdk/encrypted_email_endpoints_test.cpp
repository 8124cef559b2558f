// The endpoints of messages held encrypted by the service, and notifications.
#include <gtest/gtest.h>

#include "endpoint_cases.h"

namespace sdk_test {
namespace {

using fake_service::Answer;
using fake_service::Json;
using fake_service::RecordedRequest;

// Covers messages the service holds encrypted, the replies to them, and notifications. Message and
// SeedHeldMessage supply the input: one builds a record to send, the other puts a message into the
// service's data as if it had been sent. Table tests hand their rows to shared runners or loop
// over them. Two tests depend on the order of their calls: a message is sent, listed, read and
// acknowledged, and the sync time from one notification answer is passed to the next request. The
// last three tests work on the records alone, without the service.
class EncryptedEmailEndpointsTest : public ServiceTest {};

// Fills only some of the lists on purpose for the encoding test: Cc, Bcc and the verified To and
// Cc are never touched and must appear as null. Changing a value here changes the body expected
// there, and the reading test relies on the subject, body and attachment too.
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

// A message held for `to`, as if someone had sent it; answers its serial number.
std::string SeedHeldMessage(const std::string& to) {
  static int counter = 0;
  std::string serial = "seeded" + std::to_string(++counter);
  Service().WithData([&](fake_service::ServiceData& d) {
    // The id is drawn from the service's own counter, so it cannot collide with one given out
    // later. The lists are written as Json::array() because `{}` would become null. The recipient
    // is recorded by address in "_owners", and the sender is 0 instead of a real account.
    d.EncryptedEmails.push_back({{"id", d.NextId++},
                                 {"subject", "Hello"},
                                 {"serial_num", serial},
                                 {"recipients", {{"to", Json::array()}, {"cc", Json::array()}, {"bcc", Json::array()}}},
                                 {"message", {{"body", "b"}}},
                                 {"_owners", Json::array({to})},
                                 {"_sender", 0},
                                 {"_synced", Json::array()}});
  });
  return serial;
}

TEST_F(EncryptedEmailEndpointsTest, RequestsAndRecordMapping) {
  // Static, so that the captureless lambdas of the reply row can share it: the call stores the
  // serial number and the body check reads it afterwards.
  static std::string repliedTo;
  std::vector<WireCase> cases = {
      {"SendEncryptedEmail encodes the record in order, unfilled lists as null, and maps the reply",
       [](const SignedIn& u, int& status) {
         auto r = api::SendEncryptedEmail(A(u), R(u), Message(u, "to-person@example.net"), status);
         ASSERT_TRUE(r.Is<response::EncryptedEmailSend>());
         const auto& sent = r.As<response::EncryptedEmailSend>();
         EXPECT_EQ(sent.Subject, "Hello");
         EXPECT_EQ(sent.SerialNum.size(), 12u);
         // The record names one person in To and another in the verified Bcc list, yet the count
         // is 1: the verified entry is not added to it.
         EXPECT_EQ(sent.Recipients, 1);
         EXPECT_EQ(sent.Status, "sent");
         EXPECT_TRUE(sent.HasAttachment);
       },
       "POST", Target("/encrypted_emails"),
       [](const SignedIn& u, const RecordedRequest& r) {
         // Compares the whole text, so the order of the members counts as well as their values. In
         // a raw literal "\n" is a backslash and an n, which is just how JSON writes the line
         // breaks of the body.
         EXPECT_EQ(r.Body,
                   R"({"from":")" + u.Email +
                       R"(","recipients":{"to":[{"email":"to-person@example.net","name":"To Person"}],"cc":null,"bcc":null,)"
                       R"("verified":{"to":null,"cc":null,"bcc":["hidden@example.net"]}},)"
                       R"("message":{"subject":"Hello","body":"-----BEGIN PGP MESSAGE-----\nabc\n-----END PGP MESSAGE-----",)"
                       R"("attachments":[{"filename":"a.txt","content":"aGVsbG8=","identifier":"f_abc","is_password":false}]},)"
                       R"("passphrase":"","passphrase_hint":"the usual","expiration_time":"2026-12-31T00:00:00+01:00",)"
                       R"("message_type":"encrypted_plus"})");
       },
       true, "application/json", 202, {"SendEncryptedEmail returned"}},
      {"SendEncryptedEmailReply encodes the relationship with hyphenated keys",
       [](const SignedIn& u, int& status) {
         // The reply refers to a held message by serial number, so one addressed to this user is
         // put in place first.
         repliedTo = SeedHeldMessage(u.Email);
         request::EncryptedEmailReply reply;
         reply.From = u.Email;
         reply.Recipients.To = {{"sender@example.net", ""}};
         // Cc is filled with nothing and Bcc is left alone, so one body shows both encodings: []
         // for the first and null for the second.
         reply.Recipients.Cc = request::List<request::EncryptedEmailRecipient>::Empty();
         reply.Message.Subject = "Re: Hello";
         reply.Message.EncryptedBody = "CIPHER";
         reply.Message.EncryptedAttachments = request::List<request::EncryptedEmailAttachment>::Empty();
         reply.Relationships.ReplyTo.Data = {"encrypted-emails", repliedTo};
         auto r = api::SendEncryptedEmailReply(A(u), R(u), reply, status);
         ASSERT_TRUE(r.Is<response::EncryptedEmailSend>());
         EXPECT_EQ(r.As<response::EncryptedEmailSend>().Subject, "Re: Hello");
       },
       "POST", Target("/encrypted_replies"),
       [](const SignedIn& u, const RecordedRequest& r) {
         // The key styles are mixed and must stay so: "encrypted-body" and "reply-to" have
         // hyphens, while "serial_num" inside the relationship keeps its underscore.
         EXPECT_EQ(r.Body, R"({"from":")" + u.Email +
                               R"(","recipients":{"to":[{"email":"sender@example.net","name":""}],"cc":[],"bcc":null,)"
                               R"("verified":{"to":null,"cc":null,"bcc":null}},)"
                               R"("message":{"subject":"Re: Hello","encrypted-body":"CIPHER","encrypted-attachments":[]},)"
                               R"("relationships":{"reply-to":{"data":{"type":"encrypted-emails","serial_num":")" +
                               repliedTo + R"("}}}})");
       },
       true, "application/json", 201, {"SendEncryptedEmailReply returned"}},
  };
  RunWireCases(cases);
}

TEST_F(EncryptedEmailEndpointsTest, RecipientListsReadsAndAcknowledges) {
  SignedIn to = NewUser("to");
  int status = 0;
  testing::internal::CaptureStdout();
  auto sent = api::SendEncryptedEmail(A(user), R(user), Message(user, to.Email), status);
  ASSERT_TRUE(sent.Is<response::EncryptedEmailSend>());
  std::string serial = sent.As<response::EncryptedEmailSend>().SerialNum;
  // Drops the send from the request log, so that the indexes checked at the end start with the
  // first listing.
  Service().ClearRequests();

  // From here on the recipient makes the calls, with their own tokens; the list shows what is held
  // for the account that asks.
  auto list = api::GetEncryptedEmails(A(to), R(to), status);
  EXPECT_EQ(status, 200);
  ASSERT_TRUE((list.Is<std::vector<response::EncryptedEmailListItem>>()));
  const auto& items = list.As<std::vector<response::EncryptedEmailListItem>>();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].SerialNum, serial);
  EXPECT_EQ(items[0].Subject, "Hello");
  EXPECT_EQ(items[0].Mailbox.Email, to.Email);
  EXPECT_EQ(items[0].Sender.Email, user.Email);
  // Message gives only the sender's address, so the name must have been added by the service from
  // the account.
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
  // The list item has its time as text, but the details hold a parsed time, so a form that cannot
  // be read would show up here as zero.
  EXPECT_FALSE(d.TimeSent.IsZero());
  // Only a lower bound in Unix seconds, because the moment of sending differs from run to run.
  EXPECT_GT(d.TimeSent.Unix, 1700000000);
  EXPECT_EQ(d.Message.Body, "-----BEGIN PGP MESSAGE-----\nabc\n-----END PGP MESSAGE-----");
  // The details give the file names alone; the content sent with the attachment is not part of
  // this list.
  EXPECT_EQ(d.Message.Attachments, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(d.Message.Attachment.is_null());

  // This call has no status out-parameter, so Ok is its only sign of success. The address says for
  // which recipient the message is acknowledged.
  auto ack = api::UpdateEncryptedEmail(A(to), R(to), serial, to.Email);
  EXPECT_TRUE(ack.Ok);
  // The same listing as before, now expected to be empty: an acknowledged message is no longer
  // offered to this recipient.
  auto after = api::GetEncryptedEmails(A(to), R(to), status);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE((after.Is<std::vector<response::EncryptedEmailListItem>>()));
  EXPECT_TRUE(after.As<std::vector<response::EncryptedEmailListItem>>().empty());

  auto requests = Service().Requests();
  // List, details, acknowledgement and second list, in that order. The count is asserted first
  // because the lines below index into the log.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Target, "/encrypted_emails");
  EXPECT_EQ(requests[0].Body, "{}");
  EXPECT_EQ(requests[1].Target, "/encrypted_emails/" + serial);
  EXPECT_EQ(requests[2].Method, "PUT");
  EXPECT_EQ(requests[2].Target, "/encrypted_emails/" + serial + "?email=" + ktl_api_sdk::QueryEscape(to.Email));
  EXPECT_EQ(requests[2].Body, "{}");
  // Clearing the request log did not touch the captured output, so the send is still the first
  // trace line.
  EXPECT_EQ(TraceLines(out)[0], "SendEncryptedEmail returned");
}

// The two calls have swapped success codes: 202 is right for a message and wrong for a reply, and
// 201 the other way round. A check for any 2xx status would let both wrong rows pass.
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
    // Two rows share each pattern, so the script of the row before has to go, or it could answer
    // in place of this one.
    Service().ClearScripts();
    // The body carries both a serial number and an error, so it can be read either way and only
    // the status decides which result the caller gets.
    Service().Script("POST", row.pattern, Answer::Json(row.status, {{"serial_num", "s1"}, {"error", "e"}}));
    int status = 0;
    testing::internal::CaptureStdout();
    Norm n = row.reply ? Normalize(api::SendEncryptedEmailReply(A(user), R(user), {}, status))
                       : Normalize(api::SendEncryptedEmail(A(user), R(user), {}, status));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(n.success, row.success);
    if (!row.success) {
      // Stops before the dereference below if there is no common error. Its second member is
      // expected to be empty, as the scripted body holds nothing but the error text for it.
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

TEST_F(EncryptedEmailEndpointsTest, AfterACuredRefreshTheRenewedPairComesBack) {
  // The acknowledgement has no status out-parameter: the status stays as it was.
  auto acknowledge = [](const SignedIn& u, int&) {
    // Both arguments contain characters with a meaning of their own in a URL. Escaped, the blank
    // becomes %20, the slash %2F, the plus %2B and the @ %40; an unescaped slash would split the
    // serial number into two path segments.
    return Normalize(api::UpdateEncryptedEmail(A(u), R(u), "s 1/2", "a+b@example.net"));
  };
  auto acknowledged = [](const SignedIn&, const Norm&, const std::string& out) {
    auto lines = TraceLines(out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "UpdateEncryptedEmail returned");
    // Takes the last of the matching requests, which is the repeat made after the refresh, so the
    // escaping is checked on that one.
    EXPECT_EQ(Service().RequestsTo("PUT", "encrypted_emails/*").back().Target,
              "/encrypted_emails/s%201%2F2?email=a%2Bb%40example.net");
  };
  // In the acknowledgement rows -1 stands for a status nobody wrote. Of the three answers only 204
  // counts as success, not even 200, but the renewed pair is expected in every row. The 304 row is
  // no success either, though it is a result of its own and not an error.
  std::vector<CuredRefreshCase> cases = {
      {"acknowledgement answered 204", "PUT", "encrypted_emails/*", Answer::Empty(204), acknowledge, -1, true, true,
       acknowledged},
      {"acknowledgement answered 200", "PUT", "encrypted_emails/*", Answer::Empty(200), acknowledge, -1, false, true,
       acknowledged},
      {"acknowledgement answered 404", "PUT", "encrypted_emails/*", Answer::Empty(404), acknowledge, -1, false, true,
       acknowledged},
      {"notifications answered 304: no record, the renewed pair", "GET", "notifications/*", Answer::Empty(304),
       [](const SignedIn& u, int& s) {
         return Normalize(api::GetNotifications(A(u), R(u), "2026-01-01T00:00:00+00:00", "d", s));
       },
       304, false, true, [](const SignedIn&, const Norm& n, const std::string&) { EXPECT_EQ(n.kind, 1u); }},
  };
  RunCuredRefreshCases(cases);
}

TEST_F(EncryptedEmailEndpointsTest, NotificationsSinceTheLastSynchronisation) {
  // The device must be registered for this user before the first request, otherwise the answer
  // would be 404. The blank in its name is there to be escaped as %20 in the path.
  Service().AddInstallation("device 1", user.UserId);
  Service().AddNotification(user.UserId, Json{{"sender_id", 5},
                                              {"receiver_id", user.UserId},
                                              {"channel", "friendship_requested"},
                                              {"alert", "Bo invited you"},
                                              {"priority", "high"},
                                              {"data", {{"type", "invite"}, {"name", "Bo"}, {"friend_id", 5}}}});
  int status = 0;
  testing::internal::CaptureStdout();
  // With no earlier sync time the argument is empty. The parameter is still sent, as the target
  // "?last_sync_time=" further down shows, and everything waiting is returned.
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

  // Passing back the time just received leaves nothing newer to report, hence 304 and the
  // NotModified result in place of an empty list.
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
  // Checks the decoded value, and the next line the raw one. Both are needed: a bare "+" in a
  // query is commonly read as a blank, so the zone "+00:00" has to travel as "%2B00%3A00".
  EXPECT_EQ(requests[1].QueryParam("last_sync_time").value_or(""), n.LastSyncTime);
  EXPECT_NE(requests[1].Target.find("%2B00%3A00"), std::string::npos) << requests[1].Target;
}

// Notifications go to an installation of the user: an unknown device, or one
// registered for someone else, gets none.
TEST_F(EncryptedEmailEndpointsTest, NotificationsNeedTheUsersInstallation) {
  SignedIn other = NewUser("other");
  // Registered without a user, as a device is before anyone signs in on it. Such an installation
  // is served too; only one that belongs to somebody else is refused.
  Service().AddInstallation("mine-before-sign-in");
  Service().AddInstallation("mine", user.UserId);
  Service().AddInstallation("theirs", other.UserId);
  struct Row {
    std::string device;
    int status;
  };
  for (const auto& row : std::vector<Row>{{"mine", 200}, {"mine-before-sign-in", 200}, {"theirs", 404}, {"unknown", 404}}) {
    SCOPED_TRACE(row.device);
    int status = 0;
    testing::internal::CaptureStdout();
    auto r = api::GetNotifications(A(user), R(user), "", row.device, status);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, row.status);
    // Ties the kind of result to the status, so a 404 that still came with a notification record
    // would fail.
    EXPECT_EQ(r.Is<response::NotificationResponse>(), row.status == 200);
  }
}

TEST(EncryptedEmailRecords, VerifiedRecipientsOnlyCountTheVerifiedLists) {
  struct Row {
    std::string name;
    std::function<void(request::EncryptedEmailRecipients&)> fill;
    bool expected;
  };
  // Both ways of making a list empty are tried, Empty() and assigning an empty vector, and neither
  // counts. Plain recipients do not count however many there are, while one entry in any verified
  // list is enough.
  std::vector<Row> rows = {
      {"nothing", [](auto&) {}, false},
      {"verified lists filled with nothing", [](auto& r) {
         r.Verified.To = request::List<std::string>::Empty();
         r.Verified.Bcc = std::vector<std::string>{};
       }, false},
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
    // Message and reply use the same recipients type, so one function fills both and the two
    // HasVerifiedRecipient methods are held to the same answers.
    row.fill(m.Recipients);
    row.fill(reply.Recipients);
    EXPECT_EQ(m.HasVerifiedRecipient(), row.expected);
    EXPECT_EQ(reply.HasVerifiedRecipient(), row.expected);
  }
}

// Malformed content gives an empty string, the same as empty content, so a caller cannot tell the
// two apart from the result. For "aGk=" the four characters stand for three bytes less one for the
// padding, which leaves "hi". "aGVsbG8" has seven characters, no multiple of four, and is refused,
// while a line break is dropped before decoding.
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
  // The offset is taken off to reach UTC: 05:06:07+01:00 is 04:06:07Z, 3600 seconds less than the
  // first row, and -02:30 adds 9000. The fraction .250 is dropped. Refused are a blank in place of
  // the T, a missing zone, another order of the date, and a day the month does not have.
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
    // A refused time leaves the member at zero without failing the record: the subject and id are
    // expected in every row, whether or not the time could be read.
    EXPECT_EQ(!d.TimeSent.IsZero(), row.read);
    EXPECT_EQ(d.TimeSent.Unix, row.unix);
    EXPECT_EQ(d.Subject, "s");
    EXPECT_EQ(d.Id, 4);
  }
}

}  // namespace
}  // namespace sdk_test
