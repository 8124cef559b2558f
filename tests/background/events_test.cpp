// The interface events as a real websocket client of the real server
// receives them, for stored fixtures: names, values and JSON types.
#include <gtest/gtest.h>

#include "support/background/background_env.h"
#include "models/jobs/broadcast.h"
#include "models/store/conversation_list.h"
#include "models/accounts/email_account.h"
#include "models/store/email_group.h"
#include "models/mail/folder.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_conversation.h"
#include "models/store/ktl_email_data.h"
#include "models/jobs/ktl_notification.h"
#include "orm/db.h"
#include "support/kit/log_capture.h"
#include "support/mail/recording_ports.h"

namespace background_test {
namespace {

using Json = nlohmann::json;

// The service id of the mailbox's owner; the test's interface is signed in as them.
constexpr int64_t kOwner = 7;

// A mailbox of one account: an inbox with 7 messages in 3 conversations
// (3, 2 and 2 messages) and an archive holding a second copy from the first.
class EventsTest : public BackgroundTest {
 protected:
  void SetUp() override {
    BackgroundTest::SetUp();
    models::EmailAccount account;
    account.EmailAccountEmail = "ann@example.org";
    account.EmailAccountKtlUserId = 7;
    ASSERT_FALSE(models::AddEmailAccount(account).err);
    accountId = account.Id;
    // The inbox has to exist before the first message, because Message compares folder ids with it
    // to decide whether to add a data row.
    inbox = Folder("INBOX", "inbox");
    archive = Folder("Archive", "archive");
    // Numbers run on across conversations: the first has messages 1 to 3, the second 4 and 5, the
    // third 6 and 7. Message n is therefore emails[n - 1], and the archive copy added last is
    // emails[7].
    int n = 0;
    for (int sizes : {3, 2, 2}) {
      auto conversation = models::NewKtlEmailConversation(accountId, "Subject " + std::to_string(n));
      ASSERT_FALSE(models::AddKtlEmailConversation(conversation).err);
      conversations.push_back(conversation);
      for (int i = 0; i < sizes; ++i) emails.push_back(Message(conversation.Id, inbox, ++n));
    }
    emails.push_back(Message(conversations[0].Id, archive, 1));  // the first message's second copy
  }

  models::EmailFolder Folder(const std::string& name, const std::string& type) {
    models::EmailFolder f;
    f.Name = f.FullName = name;
    f.Identifier = "id-" + name;
    f.FolderEmailAccountId = accountId;
    f.KtlUserId = 7;
    f.FolderType = type;
    // Deliberately wrong for both folders: the inbox has 3 conversations and 7 messages. A test
    // can thus tell a count worked out for the event from this stored one.
    f.MailCount = 99;
    f.Unseen = 4;
    EXPECT_FALSE(models::AddEmailFolder(f).err);
    return f;
  }

  models::KtlEmail Message(int64_t conversation, const models::EmailFolder& folder, int n) {
    const std::string messageId = "m" + std::to_string(n) + "@example.org";
    // Data belongs to the message and not to a copy, so the archive copy shares the row made for
    // the inbox copy. Adding another would duplicate the message id. Message 1 alone is signed and
    // has attachments.
    if (folder.Id == inbox.Id) {
      models::KtlEmailData data;
      data.EmailAccountId = accountId;
      data.MessageId = messageId;
      data.Identifier = "data-" + std::to_string(n);
      data.HasAttachments = n == 1;
      data.IsSigned = n == 1;
      EXPECT_FALSE(models::AddKtlEmailData(data).err);
    }
    models::KtlEmail e;
    e.ConversationID = conversation;
    // Both copies of message 1 have the same message id and UID 101, so the folder id is what
    // keeps their identifiers apart.
    e.Identifier = "e" + std::to_string(n) + "-" + std::to_string(folder.Id);
    e.UniqueIdentifier = std::to_string(100 + n);
    e.FolderId = folder.Id;
    e.EmailAccountId = accountId;
    // Send times rise with n, so the newest message of a conversation is the one added last; for
    // the second conversation that is message 5, emails[4].
    e.TimeSent = 1700000000 + n;
    e.KtlUserId = 7;
    e.MessageId = messageId;
    e.IsDownloaded = 1;
    EXPECT_FALSE(models::AddKtlEmail(e).err);
    models::KtlEmailConversationFolder link;
    link.ConversationID = conversation;
    link.EmailAccountId = accountId;
    link.FolderId = folder.Id;
    link.LatestTimeSent = e.TimeSent;
    // Runs once per message, so the first conversation's inbox link is written three times and
    // ends with the time of message 3, 1700000003. A plain insert would not do for the repeats.
    EXPECT_FALSE(models::CreateOrUpdateKtlEmailConversationFolder(link));
    return e;
  }

  // What the client receives after the call, or "nothing" when the next
  // event is the sentinel sent after it.
  Json After(WsClient& client, const std::function<void()>& call) {
    call();
    // The sentinel spares the test from waiting for a timeout to prove silence: if it arrives
    // first, the call sent nothing. Its rising number keeps one round's sentinel from being taken
    // for another's.
    models::BroadcastEmails(kOwner, Json{{"sentinel", ++sentinels}});
    Json first = client.Next();
    if (first == Json{{"type", "EMAILS"}, {"data", {{"sentinel", sentinels}}}}) return "nothing";
    Json sentinel = client.Next();
    // The event must be followed directly by the sentinel. Anything else means the call sent a
    // second event.
    EXPECT_EQ(sentinel["data"]["sentinel"], sentinels) << "more than one event came";
    return first;
  }

  int64_t accountId = 0;
  models::EmailFolder inbox, archive;
  std::vector<models::KtlEmailConversation> conversations;
  std::vector<models::KtlEmail> emails;
  int sentinels = 0;
};

TEST_F(EventsTest, MessageAndFolderEventsCarryTheirPayloadsKeyForKey) {
  kestrelle_test::mail::RecordingPorts formatters;  // the reading package's formatters
  models::InstallEventPorts();
  WsClient client(kOwner);

  Json folder = inbox;
  folder["mail_count"] = 3;  // conversations, not messages
  // These copies are changed in memory and never saved, so the status events must be built from
  // the arguments. IsDeleted 1 turns the event into EMAIL_REMOVE, while 2 still gives an
  // EMAIL_UPDATE, here with has_uid 0 because the UID is empty.
  models::KtlEmail deleted = emails[1];
  deleted.IsDeleted = 1;
  models::KtlEmail noUid = emails[2];
  noUid.UniqueIdentifier.clear();
  noUid.IsDeleted = 2;
  noUid.IsRead = 1;
  models::KtlEmailData locked = models::GetKtlEmailDataByMessageId(accountId, emails[0].MessageId).value;
  // A file name for encrypted data is what makes is_locked 1 in the expected event. The signature
  // and attachment flags come from the stored data of message 1.
  locked.EncryptedDataFileName = "x.enc";
  auto meta = models::GetKtlEmailConversationMeta(accountId, conversations[0].Id).value;
  // The conversation has four stored copies but three messages, since the archive copy is not
  // counted again. The other expected flags are taken from this same aggregate, so the case checks
  // how they are passed on, not how they are computed.
  ASSERT_EQ(meta.NumMessages, 3);

  struct Case {
    std::string name;
    std::function<void()> call;
    Json expected;
  };
  // JSON comparison also checks types: true does not equal 1, so the status flags of a message
  // must be sent as numbers. Folders are expected with Archive before INBOX, although the inbox
  // was created first.
  const std::vector<Case> cases = {
      {"folder with its conversation count",
       [&] { models::BroadcastEmailFolderWithConversationTotal(inbox, accountId); },
       {{"type", "FOLDER_UPDATE"}, {"data", {{"folder", folder}}}}},
      {"status of a copy", [&] { models::BroadcastEmailStatusNotification(emails[0], locked); },
       {{"type", "EMAIL_UPDATE"},
        {"data",
         {{"identifier", emails[0].Identifier}, {"is_read", 0}, {"is_flagged", 0}, {"is_signed", 1},
          {"is_verified", 0}, {"has_attachment", 1}, {"is_locked", 1}, {"has_uid", 1}}}}},
      {"status of a copy without UID, IsDeleted 2",
       [&] { models::BroadcastEmailStatusNotification(noUid, models::KtlEmailData{}); },
       {{"type", "EMAIL_UPDATE"},
        {"data",
         {{"identifier", noUid.Identifier}, {"is_read", 1}, {"is_flagged", 0}, {"is_signed", 0}, {"is_verified", 0},
          {"has_attachment", 0}, {"is_locked", 0}, {"has_uid", 0}}}}},
      {"removal: a bare identifier", [&] { models::BroadcastEmailStatusNotification(deleted, {}); },
       {{"type", "EMAIL_REMOVE"}, {"data", deleted.Identifier}}},
      {"conversation status", [&] { models::BroadcastEmailConversationStatusNotification(conversations[0].Id); },
       {{"type", "CONVERSATION_UPDATE"},
        {"data",
         {{"identifier", conversations[0].ConversationID},
          {"has_attachments", meta.HasAttachments},
          {"is_locked", meta.IsLocked},
          {"is_signed", meta.IsSigned},
          {"is_verified", meta.IsVerified},
          {"num_messages", 3},
          {"num_messages_trashed", meta.NumMessagesTrashed},
          {"is_read", meta.IsRead},
          {"is_flagged", meta.IsFlagged},
          {"has_uid", meta.HasUid},
          {"is_draft", meta.IsDraft},
          {"folders", Json::array({Json(archive), Json(inbox)})}}}}},
      {"missing conversation", [] { models::BroadcastEmailConversationStatusNotification(999999); }, "nothing"},
      {"one message", [&] { models::BroadcastSingleEmail(emails[3].Id); },
       {{"type", "EMAIL"}, {"data", {{"identifier", emails[3].Identifier}, {"folder", inbox.Id}}}}},
      {"one conversation", [&] { models::BroadcastSingleConversation(conversations[1].Id, inbox.Id); },
       {{"type", "CONVERSATION"},
        {"data", {{"conversation", conversations[1].ConversationID}, {"identifier", emails[4].Identifier}}}}},
      {"a conversation not in the folder", [&] { models::BroadcastSingleConversation(conversations[1].Id, archive.Id); },
       "nothing"},
      {"a conversation in a missing folder", [&] { models::BroadcastSingleConversation(conversations[1].Id, 999999); },
       "nothing"},
      {"emails payload", [] { models::BroadcastEmails(kOwner, Json{{"emails", Json::array()}, {"meta", {{"total", 0}}}}); },
       {{"type", "EMAILS"}, {"data", {{"emails", Json::array()}, {"meta", {{"total", 0}}}}}}},
      {"conversations payload", [] { models::BroadcastConversations(kOwner, Json{{"conversations", Json::array({1})}}); },
       {{"type", "CONVERSATIONS"}, {"data", {{"conversations", Json::array({1})}}}}},
      {"unread count: never sent", [] { models::BroadcastUnreadEmailNotification(); }, "nothing"},
  };
  // One client serves all cases in turn, so an event left over from one would show up as a wrong
  // result in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(After(client, c.call), c.expected);
  }
  // The stored folder keeps its own count.
  EXPECT_EQ(models::GetEmailFolderById(inbox.Id).value.MailCount, 99u);
  // The formatter was given the inbox's three conversations as its count, not the stored 99.
  EXPECT_EQ(formatters.FormattedConversations().back().folderCount, 3u);

  // A deleted message, or one whose folder is gone, is not sent.
  ASSERT_FALSE(orm::Exec("UPDATE email SET is_deleted = 1 WHERE id = ?", {orm::Value(emails[3].Id)}));
  // The same message was sent in the table above, so its changed deletion mark is the one reason
  // for the silence now.
  EXPECT_EQ(After(client, [&] { models::BroadcastSingleEmail(emails[3].Id); }), "nothing");
  ASSERT_FALSE(orm::Exec("DELETE FROM folder WHERE id = ?", {orm::Value(archive.Id)}));
  EXPECT_EQ(After(client, [&] { models::BroadcastSingleEmail(emails[7].Id); }), "nothing");
}

TEST_F(EventsTest, AConversationWhoseAggregateFailsIsSentWithItsIdentifierAndFoldersOnly) {
  WsClient client(kOwner);
  kestrelle_test::LogCapture logs;
  // With the email table renamed, the aggregate query fails while the conversation and its folders
  // can still be read. The name is put back right after the call, before the results are compared.
  ASSERT_FALSE(orm::Exec("ALTER TABLE email RENAME TO email_away"));
  Json got = After(client, [&] { models::BroadcastEmailConversationStatusNotification(conversations[0].Id); });
  ASSERT_FALSE(orm::Exec("ALTER TABLE email_away RENAME TO email"));
  // The flags and counts are absent and not 0; zeros would tell the interface that the
  // conversation is empty, unread and unlocked.
  EXPECT_EQ(got, (Json{{"type", "CONVERSATION_UPDATE"},
                       {"data", {{"identifier", conversations[0].ConversationID},
                                 {"folders", Json::array({Json(archive), Json(inbox)})}}}}));
  EXPECT_TRUE(logs.Contains("GetKtlEmailConversationMeta error"));
}

TEST_F(EventsTest, TheStoresFlagChangesReachTheInterface) {
  // The test calls no broadcast function itself, so the event below has to come from the store
  // through these ports.
  models::InstallEventPorts();
  WsClient client(kOwner);
  // A flag the server reports for UID 101 of the inbox (the first message).
  models::UpdateKtlEmailFlags(accountId, inbox.Id, 7, 1, 1, 101);
  Json got = client.Next();
  EXPECT_EQ(got["type"], "EMAIL_UPDATE");
  EXPECT_EQ(got["data"]["identifier"], emails[0].Identifier);
  EXPECT_EQ(got["data"]["is_read"], 1);
  EXPECT_EQ(got["data"]["is_flagged"], 1);
  // The call passes only flags and a UID, so the attachment mark shows that the event was
  // completed from the stored data of message 1.
  EXPECT_EQ(got["data"]["has_attachment"], 1);
}

TEST_F(EventsTest, NotificationEventsCountVisibleAndUnreadRowsOfTheOwner) {
  WsClient client(kOwner);
  models::KtlNotification newest;
  // Status 0 counts as unread and 1 as read, while -1 is left out of both numbers: two plus three
  // give a total of 5, with 2 unread.
  for (int status : {0, 0, 1, 1, 1, -1}) {
    models::KtlNotification n;
    n.Title = "t" + std::to_string(status);
    n.KtlUserId = 7;
    n.Status = status;
    n.NotificationType = "version_check";
    n.ResourceType = "Version";
    n.Action = "/settings/about";
    n.Params = R"({"ktlUserId":7,"event":"version_check"})";
    ASSERT_FALSE(models::AddKtlNotification(n).err);
    // Ends as the last row added, the one with status -1. The event still carries it, although the
    // counts beside it leave it out.
    newest = n;
  }
  models::KtlNotification other;
  other.KtlUserId = 8;
  ASSERT_FALSE(models::AddKtlNotification(other).err);
  Json got = After(client, [&] { models::BroadcastVersionUpdateNotification(newest); });
  EXPECT_EQ(got, (Json{{"type", "NOTIFICATIONS"},
                       {"data", {{"notification", Json::array({Json(newest)})}, {"meta", {{"total", 5}, {"unread_count", 2}}}}}}));
  // Twenty characters fit a form such as 2026-01-01T00:00:00Z, without fractions of a second; a
  // numeric offset like +00:00 would make it 25.
  EXPECT_TRUE(got["data"]["notification"][0]["created_at"].get<std::string>().size() == 20);
}

TEST_F(EventsTest, ContactEventsUseTheContactQueriesWhenTheyExist) {
  WsClient client(kOwner);
  // The broadcast accepts a type with just these two members. The id given here must not appear in
  // the event, whose contact comes from the combined query.
  struct Entry {
    std::string PrimaryEmail = "bob@example.org";
    Json UserContactCombined() const { return {{"id", "address_book_contact-3"}, {"email", PrimaryEmail}}; }
  } entry;
  // Address book events carry zero totals, and the list of questions at the end confirms that no
  // trust totals were asked for them.
  const Json zeros = {{"fully_trusted", 0}, {"mostly_trusted", 0}, {"requested", 0}};

  // No user: an address book is nobody's to see.
  EXPECT_EQ(After(client, [&] { models::BroadcastAddressBookContactResponse(0, entry); }), "nothing");

  models::KtlUser me;
  me.KtlId = kOwner;
  ASSERT_FALSE(models::AddKtlUser(me).err);
  models::KtlUser bob;
  bob.KtlId = 55;
  bob.KtlUserStatus = "friend";
  // Without the contacts package nothing is sent.
  EXPECT_EQ(After(client, [&] { models::BroadcastContactResponse(kOwner, bob); }), "nothing");
  EXPECT_EQ(After(client, [&] { models::BroadcastAddressBookContactResponse(kOwner, entry); }), "nothing");

  // Collects the arguments in call order, so the final comparison checks which queries ran, with
  // what, and in which sequence. The query for requested contacts is not recorded; its result 1
  // shows up in the event.
  std::vector<std::string> asked;
  models::ContactEventQueries q;
  q.GetTrustedContactsTotal = [&](const auto& filter, const std::string& level) -> ktl::Result<int64_t> {
    asked.push_back("trusted " + level + " user_id=" + filter.at("user_id"));
    // Different answers for "full" and the other level reveal a mix-up of fully_trusted and
    // mostly_trusted.
    return level == "full" ? 4 : 2;
  };
  q.GetRequestedContactsTotal = [&](int64_t, const auto&) -> ktl::Result<int64_t> { return 1; };
  q.GetUserContactsByType = [&](int64_t row, const std::string& type, const auto& filter) -> ktl::Result<Json> {
    asked.push_back("contacts " + std::to_string(row) + " " + type + " ktl_id=" + filter.at("ktl_id"));
    return Json::array({{{"ktl_id", 55}}});
  };
  q.GetContactsIncludingAddressBook = [&](int64_t, int64_t ktlId, const auto& filter) -> ktl::Result<Json> {
    asked.push_back("combined " + std::to_string(ktlId) + " " + filter.at("email") + " limit " + filter.at("limit"));
    return Json::array({{{"id", "contact-55"}}});
  };
  models::SetContactEventQueries(q);
  EXPECT_EQ(After(client, [&] { models::BroadcastContactResponse(kOwner, bob); }),
            (Json{{"type", "CONTACTS"},
                  {"data", {{"contacts", Json::array({{{"ktl_id", 55}}})},
                            {"meta", {{"fully_trusted", 4}, {"mostly_trusted", 2}, {"requested", 1}}}}}}));
  EXPECT_EQ(After(client, [&] { models::BroadcastAddressBookContactResponse(kOwner, entry); }),
            (Json{{"type", "CONTACTS"}, {"data", {{"contacts", Json::array({{{"id", "contact-55"}}})}, {"meta", zeros}}}}));
  // The trust and contact queries are given the local row id, but the combined one gets the
  // service id 7. The row id is looked up because the table assigns it.
  const std::string row = std::to_string(models::GetKtlUserByKtlId(7).value.Id);
  EXPECT_EQ(asked, (std::vector<std::string>{"trusted full user_id=" + row, "trusted partial user_id=" + row,
                                             "contacts " + row + " friend ktl_id=55", "combined 7 bob@example.org limit 1"}));
}

}  // namespace
}  // namespace background_test
