// The message view and the thread view over a real store and part files:
// ownership, the empty and missing results, inline images mapped to their
// download routes, reply addresses, encrypted mail without a key, with a
// wrong and with the right passphrase, the outgoing state, the JSON types,
// and a thread of 120 messages (the newest 100, the newest in full and
// marked read in the background), trash and the copy chosen per Message-ID.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "ktlpgp/ktlpgp.h"
#include "base/settings.h"
#include "models/accounts/ktl_user.h"
#include "models/contacts/friendship.h"
#include "models/accounts/oauth_access_token.h"
#include "models/keys/pgp_key.h"
#include "models/reading/detail_views.h"
#include "models/reading/list_rows.h"
#include "models/reading/reading_ports.h"
#include "models/store/conversation_list.h"
#include "models/store/ktl_email_meta.h"
#include "models/store/store_ports.h"
#include "support/models/store_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const fs::path kKeys = fs::path(KESTRELLE_SOURCE_DIR) / "tests/corpora/pgp-mime/keys";

// The signed-in user owns one account with an inbox, a sent and a trash folder. Message files a
// copy there and View builds its detail JSON. Marking as read runs in the background and ends in
// two lambdas that write into updates_ and marked_, so the tests wait for it before they look at
// those.
class DetailViews : public models_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    runtime_ = dir_.MakeDir("runtime");
    ::chmod(runtime_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    auto token = std::make_shared<models::OauthAccessToken>();
    // This owner is who as_ acts for; copies and accounts of another user id get no view.
    token->ResourceOwnerId = kUser;
    as_ = std::make_unique<models::ServiceUser>(token);
    models::KtlUser me;
    me.KtlId = kUser;
    me.PrimaryEmailAddress = "me@example.net";
    me.IsKtlUser = 1;
    ASSERT_TRUE(models::AddKtlUser(me).ok());
    account_ = Account("me@example.net", 1, true, 1);
    inbox_ = Folder(account_.Id, "inbox", "INBOX");
    sent_ = Folder(account_.Id, "sent", "Sent");
    trash_ = Folder(account_.Id, "trash", "Trash");
    // Starts from the ports already set and changes two of them, so the others stay as they are.
    models::StorePorts ports = models::GetStorePorts();
    ports.FormatKtlEmail = &models::FormatKtlEmail;
    ports.BroadcastEmailConversationStatusNotification = [this](int64_t id) {
      std::lock_guard<std::mutex> lock(mu_);
      updates_.push_back(id);
    };
    models::SetStorePorts(ports);
    models::ReadingPorts reading;
    // Records the mode and the id, joined by a colon, in place of changing a mailbox, and returns
    // an empty error, which counts as success.
    reading.ReadUnreadEmails = [this](const models::EmailAccount&, const std::vector<std::string>& ids,
                                      const std::string& mode) -> ktl::Error {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& id : ids) marked_.push_back(mode + ":" + id);
      return {};
    };
    models::SetReadingPorts(reading);
  }
  void TearDown() override {
    // The lambdas set above use this fixture's mutex and vectors, so marking still under way has
    // to end before the ports are reset and the fixture is destroyed.
    models::WaitForReadMarking();
    models::SetStorePorts({});
    ::unsetenv("XDG_RUNTIME_DIR");
    StoreTest::TearDown();
  }

  // The copy counts as downloaded, without which no view is built. The HTML goes into a part file
  // named in the message's data record; with empty html that record gets no body file here, and a
  // test can add an encrypted or signed one instead.
  models::KtlEmail Message(const std::string& mid, int64_t folder, const std::string& from, const std::string& html,
                           int64_t time = 1000, int64_t conversation = 0) {
    Msg m;
    m.account = account_.Id;
    m.folder = folder;
    m.messageId = mid;
    m.uid = std::to_string(++lastUid_);  // a folder holds a UID once
    m.from = from;
    m.time = time;
    m.conversation = conversation;
    models::KtlEmail copy = Copy(m);
    copy.IsDownloaded = 1;
    EXPECT_FALSE(models::UpdateKtlEmailById(copy));
    if (!html.empty()) {
      // The data record is found by account and Message-ID, not by folder, so copies of one
      // message in two folders share it.
      auto data = models::GetKtlEmailDataByMessageId(account_.Id, mid);
      data.value.HtmlMessageFileName = dir_.WriteFile(mid + ".html.txt", html).string();
      EXPECT_FALSE(models::UpdateKtlEmailDataById(data.value));
    }
    return copy;
  }
  // A missing view is reported, and null is returned so that the test need not open an empty
  // optional. Null differs from the empty object that stands for a message without data.
  json View(const models::KtlEmail& copy, const std::string& passphrase = "") {
    auto view = models::FormatKtlEmailDetail(*as_, copy, passphrase, "", 0);
    EXPECT_TRUE(view.has_value());
    return view ? *view : json();
  }

  fs::path runtime_;
  std::unique_ptr<models::ServiceUser> as_;
  models::EmailAccount account_;
  models::EmailFolder inbox_, sent_, trash_;
  int lastUid_ = 8;
  std::mutex mu_;
  std::vector<int64_t> updates_;
  std::vector<std::string> marked_;
};

TEST_F(DetailViews, EmptyMissingAndOtherUsersCopies) {
  Msg m;
  m.account = account_.Id;
  m.folder = inbox_.Id;
  m.messageId = "nodata";
  m.withData = false;
  auto noData = Copy(m);
  noData.IsDownloaded = 1;
  // No data record gives an empty object, while the missing folder, the foreign owner and the
  // undownloaded body below give no view.
  EXPECT_EQ(View(noData), json::object());

  auto orphan = Message("orphan", 999999, "a@example.org", "<p>x</p>");  // no such folder
  EXPECT_FALSE(models::FormatKtlEmailDetail(*as_, orphan, "", "", 0).has_value());

  auto theirs = Message("theirs", inbox_.Id, "a@example.org", "<p>x</p>");
  // Changed in memory alone: the owner is taken from the copy handed in, not read again from the
  // store.
  theirs.KtlUserId = kUser + 1;
  EXPECT_FALSE(models::FormatKtlEmailDetail(*as_, theirs, "", "", 0).has_value());

  // A header-only copy waits for the body download, not built here.
  auto headerOnly = Message("hdr", inbox_.Id, "a@example.org", "");
  headerOnly.IsDownloaded = 0;
  EXPECT_FALSE(models::FormatKtlEmailDetail(*as_, headerOnly, "", "", 0).has_value());
}

TEST_F(DetailViews, KeysTypesAndOutgoingState) {
  auto copy = Message("t1", inbox_.Id, "a@example.org", "<p>Hello <script>x()</script>there</p>");
  json v = View(copy);
  // JSON readers see 0 and false as different types. The library's is_number_integer is false for
  // a boolean, so a field that changes from int to bool fails here even if its truth stays the
  // same.
  for (const char* key : {"id", "time_sent", "is_read", "is_flagged", "is_deleted", "is_locked", "is_signed",
                          "is_draft", "conversation_id", "has_attachment", "has_uid", "is_encrypted_folder",
                          "is_verified", "expires_at"})
    EXPECT_TRUE(v[key].is_number_integer()) << key;
  for (const char* key : {"is_local", "lock_composer", "no_privateKey", "can_reply_encrypted_email",
                          "can_reply_all_encrypted_email", "error"})
    EXPECT_TRUE(v[key].is_boolean()) << key;
  // The field is the boolean false when the view succeeds, and a text when decryption fails.
  EXPECT_EQ(v["error"], false);
  EXPECT_EQ(v["email_type"], "regular");
  EXPECT_EQ(v["email_state"], "upload");
  EXPECT_EQ(v["email_status"], "start");
  EXPECT_EQ(v["inline_content"], "Hello there");
  EXPECT_EQ(v["detailed_content"].get<std::string>().find("script"), std::string::npos);
  EXPECT_TRUE(v["previous_id"].is_boolean() || v["previous_id"].is_string());

  // Without such a row the state is regular, upload and start, as above. The row makes the message
  // an outgoing one, and in this state its composer is locked.
  models::KtlEmailMeta meta;
  meta.EmailId = copy.Id;
  meta.EmailType = "ktl_api_encrypted";
  meta.Status = "upload";
  meta.State = "ktlapi";
  ASSERT_TRUE(models::AddKtlEmailMeta(meta).ok());
  v = View(copy);
  EXPECT_EQ(v["lock_composer"], true);
  EXPECT_EQ(v["email_type"], "ktl_api_encrypted");
}

TEST_F(DetailViews, InlineImageGoesToItsDownloadRoute) {
  auto copy = Message("cid1", inbox_.Id, "a@example.org", "<p><img src=\"cid:logo@x\"> and <img src=\"cid:other\"></p>");
  auto data = models::GetKtlEmailDataByMessageId(account_.Id, "cid1");
  data.value.HasAttachments = 1;
  ASSERT_FALSE(models::UpdateKtlEmailDataById(data.value));
  models::EmailAttachment a;
  a.EmailId = copy.Id;
  a.MessageId = "cid1";
  a.FileName = "logo.png";
  a.KtlUserId = kUser;
  // Equals the text after cid: in the first image; that match leads from the image to this row.
  // The second image has no row, yet its cid: must not stay in the body either.
  a.XAttachmentId = "logo@x";
  a.Inline = 1;
  a.AttachmentPath = dir_.WriteFile("logo.png", "12345").string();
  ASSERT_TRUE(models::AddEmailAttachment(a).ok());
  models::EmailAttachment gone = a;
  // AddEmailAttachment has put the new row's id into a, which the route check below uses; the copy
  // needs 0 to become a row of its own.
  gone.Id = 0;
  gone.XAttachmentId = "";
  gone.Inline = 0;
  gone.FileName = "gone.pdf";
  // No file has this path. The attachment is still listed, with size 0, instead of spoiling the
  // view.
  gone.AttachmentPath = (dir_.path() / "missing.pdf").string();
  ASSERT_TRUE(models::AddEmailAttachment(gone).ok());

  json v = View(copy);
  const std::string body = v["detailed_content"];
  EXPECT_NE(body.find("/attachment/download/" + std::to_string(a.Id)), std::string::npos) << body;
  EXPECT_EQ(body.find("cid:"), std::string::npos) << body;
  ASSERT_EQ(v["attachments"].size(), 2u);
  EXPECT_EQ(v["attachments"][0]["inline"], 1);
  EXPECT_EQ(v["attachments"][0]["filesize"], 5);
  EXPECT_EQ(v["attachments"][1]["filesize"], 0);
  EXPECT_EQ(v["has_attachment"], 1);
}

TEST_F(DetailViews, ReplyAddressesTable) {
  struct Case {
    const char* name;
    std::string from;
    int64_t folder;
    std::vector<std::pair<std::string, std::string>> recipients;
    std::string replyTo, replyCc, replyBcc;
  };
  const std::vector<Case> cases = {
      {"own message in sent", "me@example.net", sent_.Id,
       {{"t1@example.org", "To"}, {"t2@example.org", "To"}, {"c1@example.org", "Cc"}, {"b1@example.org", "Bcc"}},
       "t1@example.org,t2@example.org", "c1@example.org", "b1@example.org"},
      {"own message elsewhere", "me@example.net", inbox_.Id,
       {{"t1@example.org", "To"}, {"c1@example.org", "Cc"}}, "me@example.net", "c1@example.org", ""},
      {"received", "s@example.org", inbox_.Id,
       {{"me@example.net", "To"}, {"v@example.org", "To"}, {"w@example.org", "Cc"}, {"r@example.org", "Reply-To"},
        {"s@example.org", "From"}},
       "s@example.org", "v@example.org,w@example.org", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Recipients hang on the Message-ID and the cases share one database, so each needs an id of
    // its own.
    const std::string mid = "reply" + std::to_string(++n);
    auto copy = Message(mid, c.folder, c.from, "<p>x</p>");
    for (const auto& [address, type] : c.recipients) Recipient(mid, address, type);
    json v = View(copy);
    EXPECT_EQ(v["reply_to"], c.replyTo) << c.name;
    EXPECT_EQ(v["reply_cc"], c.replyCc) << c.name;
    EXPECT_EQ(v["reply_bcc"], c.replyBcc) << c.name;
    EXPECT_EQ(v["can_reply_encrypted_email"], false) << c.name;
  }
}

TEST_F(DetailViews, EncryptedMessageWithoutKeyWrongAndRightPassphrase) {
  const std::string bobPub = Slurp(kKeys / "bob.pub.asc");
  const std::string bobSec = Slurp(kKeys / "bob.sec.asc");
  const std::string mime = "Content-Type: text/html; charset=utf-8\r\n\r\n<p>secret body</p>\r\n";
  const std::string keys = json::array({base::codec::Base64Encode(bobPub)}).dump();
  const std::string armored = ktlpgp::EncryptString(mime, keys).value.Message;
  ASSERT_FALSE(armored.empty());
  auto copy = Message("enc1", inbox_.Id, "alice@example.org", "");
  auto data = models::GetKtlEmailDataByMessageId(account_.Id, "enc1");
  data.value.EncryptedDataFileName = dir_.WriteFile("enc1.asc", armored).string();
  ASSERT_FALSE(models::UpdateKtlEmailDataById(data.value));

  // The order matters: the first view needs a user without a private key, and the key added
  // afterwards serves the other two.
  json v = View(copy);
  EXPECT_EQ(v["error"], "Could not decrypt email");
  EXPECT_EQ(v["no_privateKey"], true);
  // Not locked, because no passphrase could help without a key. Once the key exists and the
  // passphrase is wrong, is_locked becomes 1 and no_privateKey false, so a caller can tell whether
  // asking again makes sense.
  EXPECT_EQ(v["is_locked"], 0);
  EXPECT_EQ(v["inline_content"], "");
  EXPECT_EQ(v["detailed_content"], "");

  models::PgpKey k;
  k.PgpKeyKtlUserId = kUser;
  k.KeyType = "private";
  k.Purpose = "email";
  k.Content = bobSec;
  k.IsActive = 1;
  ASSERT_TRUE(models::AddPgpKey(k).ok());
  v = View(copy, "wrong passphrase");
  EXPECT_EQ(v["error"], "Could not decrypt email");
  EXPECT_EQ(v["no_privateKey"], false);
  EXPECT_EQ(v["is_locked"], 1);
  EXPECT_EQ(v["inline_content"], "Encrypted by Kestrelle");
  EXPECT_EQ(v["detailed_content"], "");

  v = View(copy, "bob corpus passphrase");
  EXPECT_EQ(v["error"], false);
  EXPECT_NE(v["detailed_content"].get<std::string>().find("secret body"), std::string::npos);
  EXPECT_EQ(v["email_type"], "regular_encrypted");
}

TEST_F(DetailViews, ThreadShowsTheNewest100OldestFirstAndMarksTheNewestRead) {
  auto conv = Conversation(account_.Id, "Long thread");
  // Times run from 1000 to 1119. The newest 100 of the 120 start at 1000 + 20 = 1020, which is
  // what the first shown message must carry.
  for (int i = 0; i < 120; ++i) Message("th" + std::to_string(i), inbox_.Id, "a@example.org", "<p>m</p>", 1000 + i, conv.Id);
  models::KtlEmailConversationFolder link;
  link.ConversationID = conv.Id;
  link.EmailAccountId = account_.Id;
  link.FolderId = inbox_.Id;
  link.LatestTimeSent = 1119;
  ASSERT_FALSE(models::CreateOrUpdateKtlEmailConversationFolder(link));

  auto view = models::FormatKtlEmailConversationDetail(*as_, conv, account_, link, "", "", 0, inbox_);
  ASSERT_TRUE(view.has_value());
  const json& emails = (*view)["emails"];
  ASSERT_EQ(emails.size(), 100u);
  EXPECT_EQ(emails[0]["time_sent"], 1020);   // the oldest shown
  EXPECT_EQ(emails[99]["time_sent"], 1119);  // the newest, in full
  EXPECT_NE(emails[99]["detailed_content"], "");
  EXPECT_EQ(emails[0]["detailed_content"], "");
  EXPECT_TRUE((*view)["id"].is_string());
  EXPECT_EQ((*view)["num_messages"], 120);
  EXPECT_EQ((*view)["num_unread"], 0);
  EXPECT_EQ((*view)["current_folder"]["mail_count"], 1);
  // This is the one thread in the folder, so it has no neighbour on either side; that is false
  // here, and null in the encrypted view further down.
  EXPECT_EQ((*view)["previous_id"], false);
  EXPECT_EQ((*view)["next_id"], false);
  // Waits before taking the lock: the marking needs mu_ to record its work and could not finish
  // while this thread held it.
  models::WaitForReadMarking();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // One entry, though 100 messages are shown: opening a thread marks the newest alone.
    EXPECT_EQ(marked_, std::vector<std::string>{"read:" + emails[99]["identifier"].get<std::string>()});
    EXPECT_EQ(updates_, std::vector<int64_t>{conv.Id});
  }
  // Encrypted view without links to any folder: null navigation.
  ASSERT_FALSE(orm::Exec("DELETE FROM ktl_email_conversation_folders"));
  view = models::FormatKtlEmailConversationDetail(*as_, conv, account_, link, "", "", 1, inbox_);
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE((*view)["previous_id"].is_null());
  EXPECT_TRUE((*view)["next_id"].is_null());
}

TEST_F(DetailViews, ThreadCopiesTrashAndNoMessage) {
  auto conv = Conversation(account_.Id, "Copies");
  Msg second;  // the same message, filed in the trash first (the lower id)
  second.account = account_.Id;
  second.folder = trash_.Id;
  second.messageId = "c1";
  second.time = 1000;
  second.conversation = conv.Id;
  auto inTrash = Copy(second);
  // The same Message-ID as the trash copy, with a higher id. Picking by lowest id would show the
  // trash copy in the inbox view, which the check further down rules out.
  auto inInbox = Message("c1", inbox_.Id, "a@example.org", "<p>one</p>", 1000, conv.Id);
  auto newest = Message("c2", inbox_.Id, "a@example.org", "<p>two</p>", 2000, conv.Id);
  // Copy(second) did not go through Message, so it is set as downloaded here. With the rows marked
  // read, opening the thread has nothing to mark. The structs in memory keep their old values; the
  // checks use just their Identifier.
  ASSERT_FALSE(orm::Exec("UPDATE email SET is_read = 1, is_downloaded = 1"));
  models::KtlEmailConversationFolder link;
  link.ConversationID = conv.Id;
  link.EmailAccountId = account_.Id;
  link.FolderId = inbox_.Id;
  link.LatestTimeSent = 2000;
  ASSERT_FALSE(models::CreateOrUpdateKtlEmailConversationFolder(link));
  models::KtlEmailConversationFolder trashLink = link;
  trashLink.FolderId = trash_.Id;
  trashLink.LatestTimeSent = 1000;
  ASSERT_FALSE(models::CreateOrUpdateKtlEmailConversationFolder(trashLink));

  // The link is the inbox's and the folder argument the trash: the folder decides which copies are
  // shown.
  auto fromTrash = models::FormatKtlEmailConversationDetail(*as_, conv, account_, link, "", "", 0, trash_);
  ASSERT_TRUE(fromTrash.has_value());
  ASSERT_EQ((*fromTrash)["emails"].size(), 1u);
  EXPECT_EQ((*fromTrash)["emails"][0]["identifier"], inTrash.Identifier);
  EXPECT_EQ((*fromTrash)["folders"].size(), 1u);
  EXPECT_EQ((*fromTrash)["num_messages_trashed"], 1);

  auto fromInbox = models::FormatKtlEmailConversationDetail(*as_, conv, account_, link, "", "", 0, inbox_);
  ASSERT_TRUE(fromInbox.has_value());
  ASSERT_EQ((*fromInbox)["emails"].size(), 2u);
  EXPECT_EQ((*fromInbox)["emails"][0]["identifier"], inInbox.Identifier);  // the current folder's copy
  EXPECT_EQ((*fromInbox)["emails"][1]["identifier"], newest.Identifier);
  models::WaitForReadMarking();
  EXPECT_TRUE(marked_.empty());  // the newest was read already

  auto empty = Conversation(account_.Id, "Empty");
  auto none = models::FormatKtlEmailConversationDetail(*as_, empty, account_, link, "", "", 0, inbox_);
  ASSERT_TRUE(none.has_value());
  // A thread without messages is still a view, marked by no_email, unlike a foreign account, which
  // gives none.
  EXPECT_EQ((*none)["no_email"], true);
  EXPECT_FALSE(none->contains("emails"));

  // Another user's account: nothing.
  auto theirs = Account("them@example.net", 1, true, 0, kUser + 1);
  EXPECT_FALSE(models::FormatKtlEmailConversationDetail(*as_, conv, theirs, link, "", "", 0, inbox_).has_value());
}

}  // namespace

namespace {

TEST_F(DetailViews, DetachedSignatureOfAKnownSenderIsVerifiedOnceAndStored) {
  const std::string alicePub = Slurp(kKeys / "alice.pub.asc");
  const std::string aliceSec = Slurp(kKeys / "alice.sec.asc");
  // Alice: a contact of mine with her account and active public key.
  models::PgpKey pub;
  // 55 is Alice's KtlId and ties key, user and account together. The friendship further down takes
  // the row ids of both users instead.
  pub.PgpKeyKtlUserId = 55;
  pub.KeyType = "public";
  pub.Purpose = "email";
  pub.Content = alicePub;
  pub.IsActive = 1;
  ASSERT_TRUE(models::AddPgpKey(pub).ok());
  models::KtlUser alice;
  alice.KtlId = 55;
  alice.PrimaryEmailAddress = "alice@example.org";
  // Filled in by AddPgpKey, so the key has to be added before the user.
  alice.ActivePublicKeyId = pub.Id;
  ASSERT_TRUE(models::AddKtlUser(alice).ok());
  Account("alice@example.org", 1, true, 1, 55);
  auto me = models::GetKtlUserByKtlId(kUser);
  ASSERT_TRUE(me.ok());
  models::Friendship f;
  f.UserId = me.value.Id;
  f.FriendUserId = alice.Id;
  f.TrustLevel = "full";
  ASSERT_TRUE(models::AddFriendship(f).ok());

  // One string is both signed and stored, since a changed word would break the signature.
  const std::string text = "Signed words.\r\n";
  auto signature = ktlpgp::SignMessage(aliceSec, "alice corpus passphrase", text);
  ASSERT_TRUE(signature.ok()) << signature.err.message();
  auto copy = Message("signed1", inbox_.Id, "alice@example.org", "");
  auto data = models::GetKtlEmailDataByMessageId(account_.Id, "signed1");
  data.value.PlainTextMessageFileName = dir_.WriteFile("signed1.text.txt", text).string();
  data.value.SignatureDataFileName = dir_.WriteFile("signed1.sig.asc", signature.value).string();
  ASSERT_FALSE(models::UpdateKtlEmailDataById(data.value));

  json v = View(copy);
  EXPECT_EQ(v["is_signed"], 1);
  EXPECT_EQ(v["is_verified"], 1);
  // Read back to show that the verdict was saved and not just shown.
  auto stored = models::GetKtlEmailDataByMessageId(account_.Id, "signed1");
  EXPECT_EQ(stored.value.IsVerified, 1);
  EXPECT_EQ(v["inline_content"], "Signed words.\n");  // the parser writes line ends as LF
}

TEST_F(DetailViews, ReplySerialOnlyFromARequestFileInTheAccountsFolder) {
  const fs::path mail = dir_.MakeDir("mail");
  // The settings outlive this test, hence the reset at its end. The account's folder lies below
  // this directory.
  base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = mail.string(); });
  const std::string request = R"({"relationships":{"reply-to":{"data":{"serial_num":"SER-42"}}}})";
  const fs::path inside = mail / account_.GetEmailDir() / "1.request.json";
  // An output stream creates a file but not its directory, and would fail here without a word.
  fs::create_directories(inside.parent_path());
  std::ofstream(inside) << request;
  // The same content as the file inside, so an empty serial can come from the place alone.
  const fs::path outside = dir_.WriteFile("2.request.json", request);
  struct Case {
    const char* what;
    fs::path file;
    std::string want;
  };
  // The last path begins with the account's folder as text and leaves it through the two .. steps,
  // so it has to be resolved before it is compared.
  const std::vector<Case> cases = {
      {"inside the account's folder", inside, "SER-42"},
      {"elsewhere", outside, ""},
      {"climbing out of the folder", mail / account_.GetEmailDir() / ".." / ".." / "2.request.json", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto copy = Message("draft" + std::to_string(++n), inbox_.Id, "me@example.net", "<p>x</p>");
    models::KtlEmailMeta meta;
    meta.EmailId = copy.Id;
    meta.EmailType = "ktl_api_encrypted_reply";
    meta.Status = "upload";
    meta.State = "start";
    meta.RequestDataFilePath = c.file.string();
    ASSERT_TRUE(models::AddKtlEmailMeta(meta).ok());
    EXPECT_EQ(View(copy)["ktl_message_id"], c.want) << c.what;
  }
  base::ResetSettings();
}

}  // namespace
