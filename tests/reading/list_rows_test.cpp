// The list rows of messages and conversations over a real store and part
// files: previews (strip, then cut, never inside a character or an entity),
// the trash rule, the sender's avatar and trust, attachment lists of the
// owner only, the conversation aggregate, and the JSON type of every key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/accounts/ktl_user.h"
#include "models/contacts/friendship.h"
#include "models/reading/list_rows.h"
#include "models/reading/preview.h"
#include "models/store/conversation_list.h"
#include "support/models/store_fixture.h"

namespace {

using nlohmann::json;

// Repeats a whole string, which the counting constructor of std::string cannot do: it repeats a
// single char, and the Japanese test character takes three bytes.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Gives each test one account with an inbox and a trash folder, and a local user whose primary
// address is that of the account.
class ListRows : public models_test::StoreTest {
 protected:
  void SetUp() override {
    // The base set-up goes first, since the account, folders and user below are written to the
    // store.
    StoreTest::SetUp();
    account_ = Account("me@example.net", 1, true, 1);
    inbox_ = Folder(account_.Id, "inbox", "INBOX");
    trash_ = Folder(account_.Id, "trash", "Trash");
    models::KtlUser me;
    me.KtlId = kUser;
    me.PrimaryEmailAddress = "me@example.net";
    me.AvatarUrl = "/me.png";
    me.MediumAvatarUrl = "/me-medium.png";
    me.AvatarFileName = "me.png";
    ASSERT_TRUE(models::AddKtlUser(me).ok());
    // Copied after the add, because the sender test uses me_.Id as one side of each friendship.
    me_ = me;
  }

  // A message in the inbox with the given part files (written when not empty).
  models::KtlEmail Message(const std::string& mid, const std::string& plain, const std::string& html,
                           const std::string& from = "sender@example.org", int64_t folder = 0) {
    Msg m;
    m.account = account_.Id;
    // A folder id of 0, the default, stands for the inbox.
    m.folder = folder ? folder : inbox_.Id;
    m.messageId = mid;
    m.uid = std::to_string(++lastUid_);  // a folder holds a UID once
    m.from = from;
    models::KtlEmail copy = Copy(m);
    // Works in two steps: Copy creates the message with its content row, then that row is fetched
    // by Message-ID and given the names of the part files. The file names are built from mid, so a
    // test must not use the same mid for two messages.
    auto data = models::GetKtlEmailDataByMessageId(account_.Id, mid);
    EXPECT_TRUE(data.ok());
    if (!plain.empty()) data.value.PlainTextMessageFileName = dir_.WriteFile(mid + ".text.txt", plain).string();
    if (!html.empty()) data.value.HtmlMessageFileName = dir_.WriteFile(mid + ".html.txt", html).string();
    // Not fatal, because gtest's fatal checks return without a value and so do not compile in a
    // function that returns one. The update gives back an error, so false means success.
    EXPECT_FALSE(models::UpdateKtlEmailDataById(data.value));
    return copy;
  }
  // Loads the stored row, edits it and writes it back, so changes made in turn add up.
  void Change(const std::string& mid, const std::function<void(models::KtlEmailData&)>& edit) {
    auto data = models::GetKtlEmailDataByMessageId(account_.Id, mid);
    ASSERT_TRUE(data.ok());
    edit(data.value);
    ASSERT_FALSE(models::UpdateKtlEmailDataById(data.value));
  }
  // Formats anew at each call. A test can therefore call Change and then pass the same copy again
  // to see the effect on the row.
  json Row(const models::KtlEmail& copy, const models::EmailFolder& folder) {
    auto row = models::FormatKtlEmail(copy, folder);
    EXPECT_TRUE(row.ok()) << row.err.message();
    return row.value;
  }

  models::EmailAccount account_;
  models::EmailFolder inbox_, trash_;
  models::KtlUser me_;
  int lastUid_ = 3;
};

// Exercises the cutting alone, without a store or files; the next test sends similar parts through
// a stored message.
TEST(PreviewCut, StripsThenCutsWithoutSplittingCharactersOrEntities) {
  struct Case {
    const char* name;
    std::string part;
    std::string want;
  };
  // The limit counts characters after stripping, not bytes: 300 three-byte characters are 900
  // bytes and stay whole. With 499 letters before it, an ampersand becomes &amp; and would fill
  // places 500 to 504, so it is dropped whole and the result ends at 499. With 495 letters before
  // "bold", the tags take no room, and 495 + 4 leaves space for exactly one c.
  const std::vector<Case> cases = {
      {"600 ASCII letters", std::string(600, 'x'), std::string(500, 'x')},
      {"300 three-byte characters stay whole", Repeat("\xe6\x97\xa5", 300), Repeat("\xe6\x97\xa5", 300)},
      {"600 three-byte characters: 500 characters", Repeat("\xe6\x97\xa5", 600), Repeat("\xe6\x97\xa5", 500)},
      {"less-than and ampersand escaped", "a < b & c", "a &lt; b &amp; c"},
      {"an entity across the cut goes whole", std::string(499, 'a') + "&" + std::string(50, 'b'),
       std::string(499, 'a')},
      {"a tag across the cut is no text", std::string(495, 'a') + "<b>bold</b>" + std::string(50, 'c'),
       std::string(495, 'a') + "bold" + "c"},
      {"script text dropped", "<script>alert(1)</script>hello", "hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(models::StrippedPreview(c.part, 500), c.want) << c.name;
}

TEST_F(ListRows, PreviewTable) {
  struct Case {
    const char* name;
    std::string plain;
    std::string html;
    std::string want;
  };
  // The expected start is 100 full copies of "word ", so it ends in a space: the cut does not
  // trim.
  const std::string longText = Repeat("word ", 400000);  // 2 MB: read only in part
  // The first visible letter comes after 7 + 300000 + 8 = 300015 bytes of style element. A reader
  // that gave up after a first block without text would show an empty preview.
  const std::string markupFirst = "<style>" + std::string(300000, 'x') + "</style>" + std::string(600, 'y');
  // The HTML part is used when the plain part is absent, and also when stripping leaves nothing of
  // it, as with a lone image tag. With neither part the preview is an empty string and the row is
  // still produced.
  const std::vector<Case> cases = {
      {"plain 600 letters", std::string(600, 'p'), "", std::string(500, 'p')},
      {"plain markup only: the HTML part", "<div><img src=x></div>", "<p>from <b>html</b></p>", "from html"},
      {"no plain part: the HTML part", "", "<p>only html</p>", "only html"},
      {"no part at all", "", "", ""},
      {"entities", "1 < 2 & 3", "", "1 &lt; 2 &amp; 3"},
      {"a long part: its start", longText, "", longText.substr(0, 500)},
      {"markup past the first read", markupFirst, "", std::string(500, 'y')},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto copy = Message("pv" + std::to_string(++n), c.plain, c.html);
    const json row = Row(copy, inbox_);
    EXPECT_EQ(row["inline_content"], c.want) << c.name;
    EXPECT_EQ(row["is_locked"], 0) << c.name;
  }
}

// Both parts hold readable text, so any use of them would show in the preview. The encrypted file
// does not exist, which proves that its recorded name alone locks the row.
TEST_F(ListRows, EncryptedMessageShowsTheFixedTextAndReadsNoPart) {
  const auto copy = Message("enc", "plain secret", "<p>html secret</p>");
  Change("enc", [](models::KtlEmailData& d) { d.EncryptedDataFileName = "/nonexistent/encrypted.asc"; });
  const json row = Row(copy, inbox_);
  EXPECT_EQ(row["inline_content"], "Encrypted by Kestrelle");
  EXPECT_EQ(row["is_locked"], 1);
}

// withData = false stores the message without its content row. Formatting must then fail and not
// return a row of empty fields.
TEST_F(ListRows, MissingContentRowIsAnError) {
  Msg m;
  m.account = account_.Id;
  m.folder = inbox_.Id;
  m.messageId = "nodata";
  m.withData = false;
  EXPECT_FALSE(models::FormatKtlEmail(Copy(m), inbox_).ok());
}

// Clients depend on the JSON types as well as the values: flags such as is_read are integers,
// while can_reply_encrypted_email is a boolean.
TEST_F(ListRows, KeysAndJsonTypesOfBothRows) {
  const auto copy = Message("types", "hello", "");
  Change("types", [](models::KtlEmailData& d) { d.SignatureDataFileName = "/x/signature.asc"; });
  auto conv = Conversation(account_.Id, "Topic");
  // Message does not link a conversation, so the link is written straight to the table.
  ASSERT_FALSE(orm::Exec("UPDATE email SET conversation_id = ? WHERE id = ?", {orm::Value(conv.Id), orm::Value(copy.Id)}));
  models::KtlEmailConversationFolder link;
  link.ConversationID = conv.Id;
  link.EmailAccountId = account_.Id;
  link.FolderId = inbox_.Id;
  link.LatestTimeSent = 1000;
  ASSERT_FALSE(models::CreateOrUpdateKtlEmailConversationFolder(link));

  const json row = Row(copy, inbox_);
  for (const char* key : {"id", "time_sent", "is_read", "is_flagged", "is_deleted", "is_locked", "is_signed",
                          "has_attachment", "is_verified", "is_draft", "has_uid"})
    EXPECT_TRUE(row[key].is_number_integer()) << key;
  for (const char* key : {"from_name", "from_email", "subject", "recipient_email", "inline_content",
                          "detailed_content", "identifier", "sender_avatar_text", "sender_medium_avatar_url",
                          "sender_avatar_url", "sender_avatar_file_name"})
    EXPECT_TRUE(row[key].is_string()) << key;
  EXPECT_TRUE(row["can_reply_encrypted_email"].is_boolean());
  EXPECT_TRUE(row["folder"].is_object());
  EXPECT_TRUE(row["attachments"].is_array());
  EXPECT_EQ(row["id"], copy.Id);
  EXPECT_EQ(row["detailed_content"], "");
  // The recorded name is enough; no file lies at that path.
  EXPECT_EQ(row["is_signed"], 1);  // a signature file
  EXPECT_EQ(row["has_uid"], 1);
  // Left out even though the message now belongs to a conversation; the conversation row below
  // does carry the key.
  EXPECT_FALSE(row.contains("conversation_id"));

  models::KtlEmailConversationListItem item;
  item.ConversationDbId = conv.Id;
  item.ConversationIdentifier = conv.ConversationID;
  item.ConversationSubject = "Topic";
  item.EmailAccountId = account_.Id;
  // The 77 is handed through to the folder's mail_count, while num_messages is counted from the
  // store and is 1.
  auto crow = models::FormatKtlEmailConversation(item, inbox_, 77);  // Id 0: the newest message is read
  ASSERT_TRUE(crow.ok()) << crow.err.message();
  const json& c = crow.value;
  // The row's id is that of the conversation, not of the message whose text it shows.
  EXPECT_EQ(c["id"], conv.Id);
  EXPECT_TRUE(c["conversation_id"].is_string());
  EXPECT_EQ(c["conversation_id"], conv.ConversationID);
  EXPECT_EQ(c["identifier"], conv.ConversationID);
  EXPECT_EQ(c["subject"], "Topic");
  EXPECT_EQ(c["folder"]["mail_count"], 77);
  for (const char* key : {"num_messages", "has_attachments", "num_messages_trashed", "is_locked", "has_uid"})
    EXPECT_TRUE(c[key].is_number_integer()) << key;
  EXPECT_EQ(c["num_messages"], 1);
  EXPECT_EQ(c["inline_content"], "hello");
}

// The same trashed message is formatted twice, once by itself and once as the newest message of a
// conversation.
TEST_F(ListRows, TrashMarksTheMessageRowDeletedButNotTheConversationRow) {
  const auto copy = Message("tr", "x", "", "sender@example.org", trash_.Id);
  EXPECT_EQ(Row(copy, trash_)["is_deleted"], 1);
  auto conv = Conversation(account_.Id);
  ASSERT_FALSE(orm::Exec("UPDATE email SET conversation_id = ? WHERE id = ?", {orm::Value(conv.Id), orm::Value(copy.Id)}));
  models::KtlEmailConversationListItem item;
  item.ConversationDbId = conv.Id;
  item.ConversationIdentifier = conv.ConversationID;
  auto crow = models::FormatKtlEmailConversation(item.CopyKtlEmailData(copy), trash_, 1);
  ASSERT_TRUE(crow.ok());
  // The conversation row reports trash through the counter and leaves the flag at 0, even when its
  // only message is in the trash.
  EXPECT_EQ(crow.value["is_deleted"], 0);
  EXPECT_EQ(crow.value["num_messages_trashed"], 1);
}

// An avatar needs a trust level; an encrypted reply needs the status "friend" as well. The user's
// own address gets both without a friendship.
TEST_F(ListRows, SenderRuleTable) {
  // Contacts: a local user owning an account with the address, tied to me by a friendship.
  auto contact = [&](const std::string& address, const std::string& trust, const std::string& status, int64_t ktlId) {
    models::KtlUser u;
    u.KtlId = ktlId;
    u.PrimaryEmailAddress = address;
    u.AvatarUrl = "/c" + std::to_string(ktlId) + ".png";
    u.MediumAvatarUrl = "/c" + std::to_string(ktlId) + "-m.png";
    u.AvatarFileName = "c.png";
    u.KtlUserStatus = status;
    ASSERT_TRUE(models::AddKtlUser(u).ok());
    // The account ties the address to the contact's user, and the friendship then ties that user
    // to me; the sender is recognised through both.
    Account(address, 1, true, 0, ktlId);
    models::Friendship f;
    f.UserId = me_.Id;
    f.FriendUserId = u.Id;
    f.TrustLevel = trust;
    ASSERT_TRUE(models::AddFriendship(f).ok());
  };
  // The number given here also ends up in the avatar path, so "/c101.png" in a result tells which
  // contact was matched.
  contact("partial@example.com", "partial", "friend", 101);
  contact("full@example.com", "full", "invited", 102);
  contact("none@example.com", "", "friend", 103);
  contact("Me@example.net", "full", "friend", 104);

  struct Case {
    const char* from;
    std::string avatar;
    bool canReply;
  };
  // The first two rows differ only in one capital letter. The exact address gives the user's own
  // picture, the other spelling that of contact 104, so own addresses are compared with case.
  const std::vector<Case> cases = {
      {"me@example.net", "/me.png", true},          // own address, exactly
      {"Me@example.net", "/c104.png", true},        // another letter case: the contact rule
      {"partial@example.com", "/c101.png", true},   // partial trust, friend
      {"full@example.com", "/c102.png", false},     // full trust, invited
      {"none@example.com", "", false},              // no trust level
      {"stranger@example.org", "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const json row = Row(Message("s" + std::to_string(++n), "x", "", c.from), inbox_);
    EXPECT_EQ(row["sender_avatar_url"], c.avatar) << c.from;
    EXPECT_EQ(row["can_reply_encrypted_email"], c.canReply) << c.from;
  }
  // A sender who is no contact can still get a picture, here a bundled one for the service's
  // domain.
  EXPECT_EQ(Row(Message("gh", "x", "", "noreply@github.com"), inbox_)["sender_medium_avatar_url"],
            "/static/assets/images/branded_avatars/github.svg");
}

// Three attachments share one Message-ID: the owner's, another user's, and one in a second account
// of the same user. Only the first may appear.
TEST_F(ListRows, AttachmentsOfTheOwnerOnlyAndOnlyWhenTheMessageHasAny) {
  const auto copy = Message("att", "x", "");
  models::EmailAttachment mine;
  mine.EmailId = copy.Id;
  mine.MessageId = "att";
  mine.FileName = "mine.pdf";
  mine.KtlUserId = kUser;
  ASSERT_TRUE(models::AddEmailAttachment(mine).ok());
  models::EmailAttachment theirs = mine;  // another user's copy of the same Message-ID
  // The copied id is cleared so that the add makes a new record and does not reuse the first
  // one's.
  theirs.Id = 0;
  theirs.EmailId = 0;
  theirs.FileName = "theirs.pdf";
  theirs.KtlUserId = kUser + 1;
  ASSERT_TRUE(models::AddEmailAttachment(theirs).ok());
  auto other = Account("other@example.net");
  Msg m;
  m.account = other.Id;
  m.folder = Folder(other.Id, "inbox").Id;
  m.messageId = "att";
  const auto otherCopy = Copy(m);  // the same user's other account
  // Has the same user and Message-ID as the first, so only EmailId tells them apart; filtering by
  // user alone would list both.
  models::EmailAttachment otherAccount = mine;
  otherAccount.Id = 0;
  otherAccount.EmailId = otherCopy.Id;
  otherAccount.FileName = "other-account.pdf";
  ASSERT_TRUE(models::AddEmailAttachment(otherAccount).ok());

  // The attachment records already exist, but the flag on the content row is still 0 and decides
  // alone. The answer is an empty array, not null.
  EXPECT_EQ(Row(copy, inbox_)["attachments"], json::array());  // HasAttachments 0
  Change("att", [](models::KtlEmailData& d) { d.HasAttachments = 1; });
  const json list = Row(copy, inbox_)["attachments"];
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["filename"], "mine.pdf");
  EXPECT_TRUE(list[0]["id"].is_number_integer());
}

// One message has a UID and the newer one has none. The conversation counts as having a UID only
// if no message in it lacks one.
TEST_F(ListRows, ConversationWithACopyWithoutUidHasNone) {
  const auto a = Message("u1", "x", "");
  Msg m;
  m.account = account_.Id;
  m.folder = inbox_.Id;
  m.messageId = "u2";
  m.uid = "";
  m.time = 2000;
  const auto b = Copy(m);
  auto conv = Conversation(account_.Id);
  // Without a WHERE clause this moves every stored message into the conversation, which here means
  // just the two made above.
  ASSERT_FALSE(orm::Exec("UPDATE email SET conversation_id = ?", {orm::Value(conv.Id)}));
  models::KtlEmailConversationListItem item;
  item.ConversationDbId = conv.Id;
  item.ConversationIdentifier = conv.ConversationID;
  // Built from the message that does have a UID, so the 0 below must come from the other messages
  // of the conversation and not from the item itself.
  auto row = models::FormatKtlEmailConversation(item.CopyKtlEmailData(a), inbox_, 1);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row.value["has_uid"], 0);
  EXPECT_EQ(row.value["num_messages"], 2);
  EXPECT_EQ(Row(b, inbox_)["has_uid"], 0);
}

}  // namespace
