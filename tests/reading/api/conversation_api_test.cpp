// GET /api/conversations/:id through the program's server with a real bearer
// token: an encrypted thread opened with no, a wrong and the right
// passphrase (remembered only after the right one, and never logged),
// another user's account or conversation, and an unknown folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "ktlpgp/ktlpgp.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/email_account.h"
#include "models/accounts/ktl_user.h"
#include "models/keys/pgp_key.h"
#include "models/mail/folder.h"
#include "models/mail/folder_sync.h"
#include "models/reading/detail_views.h"
#include "models/reading/list_rows.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_conversation.h"
#include "models/store/ktl_email_data.h"
#include "models/store/store_ports.h"
#include "support/accounts_env/accounts_env.h"
#include "support/kit/log_capture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps the key's bytes as they are on disk. A file that can't be opened gives an
// empty string and no error, so a wrong path shows up only in the assertions that use the result.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Built from the source directory given at compile time, so the tests do not depend on the working
// directory. The public half of the key encrypts the test message and the secret half is stored as
// the user's own key.
const fs::path kKeys = fs::path(KESTRELLE_SOURCE_DIR) / "tests/corpora/pgp-mime/keys";
// Unlocks the secret key. Requests carry it with %20 for the spaces, while the stored value and
// the log are compared with this decoded form.
const std::string kRight = "bob corpus passphrase";
// One counter for runtime directories, user names, message ids and file names. The numbers within
// one kind may skip, but none repeats.
int serial = 0;

// Each test starts with a signed-in user who owns an account, an inbox, one encrypted thread and
// the private key that opens it. Tests pick how long a passphrase is kept with Settings, request a
// thread with Open, and then look with Remembered at what the store holds. The reply and the
// stored settings are checked apart, because a thread can open without its passphrase being kept.
class ConversationApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads the current ports, changes two and writes them back, so the others keep what the
    // environment installed.
    models::StorePorts ports = models::GetStorePorts();
    ports.FormatKtlEmail = &models::FormatKtlEmail;
    ports.FormatKtlEmailConversation = &models::FormatKtlEmailConversation;
    models::SetStorePorts(ports);
    env().ResetDatabase();
    // A new directory for each test, so nothing left in it by one test can help the next. That
    // matters here, as several tests check that a passphrase was not kept.
    runtime_ = env().Root() / ("runtime" + std::to_string(++serial));
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);

    user_ = env().SignIn("reader" + std::to_string(serial));
    // Adds the user record only when signing in did not already leave one, which avoids a second
    // row for the same id.
    if (!models::GetKtlUserByKtlId(user_.KtlId).ok()) {
      models::KtlUser me;
      me.KtlId = user_.KtlId;
      me.PrimaryEmailAddress = user_.Email;
      ASSERT_TRUE(models::AddKtlUser(me).ok());
    }
    account_ = Account(user_.KtlId, user_.Email);
    inbox_ = Inbox(account_);
    conversation_ = EncryptedThread(account_, inbox_);
    // Stored still locked by its passphrase. With this key present, a failed opening can be put
    // down to the passphrase and not to a missing key.
    models::PgpKey key;
    key.PgpKeyKtlUserId = user_.KtlId;
    key.KeyType = "private";
    key.Purpose = "email";
    key.IsActive = 1;
    key.Content = Slurp(kKeys / "bob.sec.asc");
    ASSERT_TRUE(models::AddPgpKey(key).ok());
  }
  // Read marking has to finish before the variable is removed and before the next SetUp resets the
  // database under it.
  void TearDown() override {
    models::WaitForReadMarking();
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  static accounts_env::Env& env() { return accounts_env::Env::Get(); }

  static models::EmailAccount Account(int64_t owner, const std::string& email) {
    models::EmailAccount a;
    a.EmailAccountKtlUserId = owner;
    a.EmailAccountEmail = email;
    a.EmailAccountEnabled = 1;
    a.EmailAccountIsPrimary = 1;
    a.ConversationViewEnabled = true;
    EXPECT_TRUE(models::AddEmailAccount(a).ok());
    return a;
  }
  // Name and type are the same for every account; only the identifier, as in "inbox-7", carries
  // the account id. Tests with two users depend on that difference.
  static models::EmailFolder Inbox(const models::EmailAccount& account) {
    models::EmailFolder f;
    f.Name = "INBOX";
    f.FullName = "INBOX";
    f.Identifier = "inbox-" + std::to_string(account.Id);
    f.FolderType = "inbox";
    f.FolderEmailAccountId = account.Id;
    f.KtlUserId = account.EmailAccountKtlUserId;
    EXPECT_TRUE(models::AddEmailFolder(f).ok());
    return f;
  }
  // One encrypted message to the corpus key, in a thread of its own.
  models::KtlEmailConversation EncryptedThread(const models::EmailAccount& account, const models::EmailFolder& folder) {
    auto conv = models::NewKtlEmailConversation(account.Id, "Secret");
    EXPECT_TRUE(models::AddKtlEmailConversation(conv).ok());
    // The recipient list is passed as the text of a JSON array whose entries are Base64 of whole
    // armored keys, so even a single key has to be wrapped this way.
    const std::string keys = json::array({base::codec::Base64Encode(Slurp(kKeys / "bob.pub.asc"))}).dump();
    // The plain text is a small MIME part of its own: a content type header, an empty line, then
    // the HTML. The first test looks for the words of this body in the decrypted view.
    const std::string armored =
        ktlpgp::EncryptString("Content-Type: text/html\r\n\r\n<p>the secret body</p>\r\n", keys).value.Message;
    // Ties the two records together: the email row and the data row below carry the same message
    // id and account.
    const std::string mid = "enc" + std::to_string(++serial) + "@example.org";
    models::KtlEmail e;
    e.EmailAccountId = account.Id;
    e.FolderId = folder.Id;
    e.MessageId = mid;
    e.UniqueIdentifier = "1";
    e.TimeSent = 5000;
    e.ConversationID = conv.Id;
    e.KtlUserId = account.EmailAccountKtlUserId;
    e.Identifier = "x" + std::to_string(serial);
    e.IsDownloaded = 1;
    EXPECT_TRUE(models::AddKtlEmail(e).ok());
    models::KtlEmailData d;
    d.EmailAccountId = account.Id;
    d.MessageId = mid;
    d.Identifier = "d" + std::to_string(serial);
    d.TimeSent = 5000;
    d.FromEmailAddress = "alice@example.org";
    d.KtlUserId = account.EmailAccountKtlUserId;
    const fs::path file = env().Root() / ("enc" + std::to_string(serial) + ".asc");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path goes into the data row. The row holds only the path, never the encrypted text.
    std::ofstream(file, std::ios::binary) << armored;
    d.EncryptedDataFileName = file.string();
    EXPECT_TRUE(models::AddKtlEmailData(d).ok());
    // Places the thread in the folder, with the time of its one message as the latest. The call
    // returns an error that tests false when all went well, hence EXPECT_FALSE.
    models::KtlEmailConversationFolder link;
    link.ConversationID = conv.Id;
    link.EmailAccountId = account.Id;
    link.FolderId = folder.Id;
    link.LatestTimeSent = 5000;
    EXPECT_FALSE(models::CreateOrUpdateKtlEmailConversationFolder(link));
    return conv;
  }
  // Call this before the first Open of a test that cares about remembering. It inserts a new row
  // each time, so it is meant to be called once per test.
  void Settings(const std::string& duration) {
    models::AccountSettings s;
    s.KtlAccountId = user_.KtlId;
    s.RememberPassphraseDuration = duration;
    ASSERT_TRUE(models::AddAccountSettings(s).ok());
  }
  // Lets background fetches end, then reads the settings from the store instead of trusting a
  // reply. A user without settings and a user with no kept passphrase both give an empty string.
  std::string Remembered() {
    models::WaitForFolderFetches();
    auto s = models::GetAccountSettingsByKtlUserId(user_.KtlId);
    return s.ok() ? s.value.GetPassphraseValue() : "";
  }
  // Extra parameters must begin with "&", since the folder already follows the "?". The folder is
  // the user's own inbox whatever thread is passed, and no account is named, which is how one test
  // asks for a foreign thread through this account.
  kestrelle_test::HttpReply Open(const std::string& query, const models::KtlEmailConversation& conv) {
    return env().Call("GET", "/api/conversations/" + conv.ConversationID + "?folder=" + inbox_.Identifier + query, user_);
  }

  fs::path runtime_;
  accounts_env::User user_;
  models::EmailAccount account_;
  models::EmailFolder inbox_;
  models::KtlEmailConversation conversation_;
};

// The order of the three openings matters. The wrong passphrase goes first, while nothing is
// stored; the right one then stores itself; the last request, which has none, can succeed only
// through what was stored.
TEST_F(ConversationApi, PassphraseRememberedOnlyAfterARightOneAndNeverLogged) {
  Settings("forever");
  // Created before the first request so that it covers all the openings checked at the end.
  kestrelle_test::LogCapture log;
  auto reply = Open("&passphrase=wrong-words-77", conversation_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  json view = json::parse(reply.body)["conversation"];
  // A wrong passphrase is no HTTP failure: the status stays 200 and the view carries the message.
  // no_privateKey being false tells this case from one where the user has no key.
  EXPECT_EQ(view["error"], "Could not decrypt email");
  EXPECT_EQ(view["no_privateKey"], false);
  EXPECT_EQ(Remembered(), "");

  reply = Open("&passphrase=" + std::string("bob%20corpus%20passphrase"), conversation_);
  ASSERT_EQ(reply.status, 200);
  view = json::parse(reply.body)["conversation"];
  EXPECT_EQ(view["error"], false);
  EXPECT_NE(view["emails"][0]["detailed_content"].get<std::string>().find("the secret body"), std::string::npos);
  // The stored value has spaces where the request had %20, so it was decoded before it was kept.
  EXPECT_EQ(Remembered(), kRight);

  // Without a passphrase the remembered one opens it.
  reply = Open("", conversation_);
  view = json::parse(reply.body)["conversation"];
  EXPECT_EQ(view["error"], false);

  // Looks for the wrong passphrase, the right one in decoded form, and its percent-encoded start,
  // which is what a logged request line would show.
  EXPECT_FALSE(log.Contains("wrong-words-77"));
  EXPECT_FALSE(log.Contains(kRight));
  EXPECT_FALSE(log.Contains("bob%20corpus"));
}

// The right passphrase opens the thread once, and the next request without one fails again. That
// second failure shows the passphrase was not carried over by any route, not just that the
// settings are empty.
TEST_F(ConversationApi, NeverRememberingKeepsNothing) {
  Settings("never");
  auto reply = Open("&passphrase=bob%20corpus%20passphrase", conversation_);
  EXPECT_EQ(json::parse(reply.body)["conversation"]["error"], false);
  EXPECT_EQ(Remembered(), "");
  reply = Open("", conversation_);
  EXPECT_EQ(json::parse(reply.body)["conversation"]["error"], "Could not decrypt email");
}

TEST_F(ConversationApi, DisabledAccountStillOpensAndAnUnlockedThreadRemembersNothing) {
  Settings("forever");
  // A plain thread: no encrypted message, so a passphrase is not remembered.
  auto plain = models::NewKtlEmailConversation(account_.Id, "Plain");
  ASSERT_TRUE(models::AddKtlEmailConversation(plain).ok());
  models::KtlEmail e;
  e.EmailAccountId = account_.Id;
  e.FolderId = inbox_.Id;
  e.MessageId = "plain@example.org";
  e.TimeSent = 6000;
  e.ConversationID = plain.Id;
  e.KtlUserId = user_.KtlId;
  e.Identifier = "plain1";
  e.IsDownloaded = 1;
  e.IsRead = 1;
  ASSERT_TRUE(models::AddKtlEmail(e).ok());
  // Unlike the data row of the encrypted thread, this one names no encrypted file, which is what
  // makes the thread plain.
  models::KtlEmailData d;
  d.EmailAccountId = account_.Id;
  d.MessageId = e.MessageId;
  d.KtlUserId = user_.KtlId;
  ASSERT_TRUE(models::AddKtlEmailData(d).ok());
  models::KtlEmailConversationFolder link;
  link.ConversationID = plain.Id;
  link.EmailAccountId = account_.Id;
  link.FolderId = inbox_.Id;
  link.LatestTimeSent = 6000;
  ASSERT_FALSE(models::CreateOrUpdateKtlEmailConversationFolder(link));

  // Switched off only after the thread is complete, through the same object, so the update finds
  // the row by its Id.
  account_.EmailAccountEnabled = 0;
  ASSERT_FALSE(models::UpdateEmailAccountById(account_));
  auto reply = Open("&passphrase=bob%20corpus%20passphrase", plain);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body)["conversation"]["error"], false);
  // The duration is "forever" and the passphrase is the right one, so neither explains the empty
  // result; the lack of an encrypted message does.
  EXPECT_EQ(Remembered(), "");
}

TEST_F(ConversationApi, OtherUsersAndMissingRecords) {
  auto other = env().SignIn("stranger" + std::to_string(++serial));
  auto theirs = Account(other.KtlId, other.Email);
  auto theirInbox = Inbox(theirs);
  // A complete thread in a real folder of the other user, so the 404s that follow come from
  // ownership and not from missing rows.
  auto theirThread = EncryptedThread(theirs, theirInbox);

  // Their conversation through my account, and through theirs.
  EXPECT_EQ(Open("", theirThread).status, 404);
  // Here account, folder and thread all fit together and differ only in their owner. The answer is
  // still 404, the same as for a thread that does not exist.
  EXPECT_EQ(env()
                .Call("GET",
                      "/api/conversations/" + theirThread.ConversationID + "?folder=" + theirInbox.Identifier +
                          "&email_account_id=" + std::to_string(theirs.Id),
                      user_)
                .status,
            404);
  EXPECT_EQ(env().Call("GET", "/api/conversations/no-such-thread?folder=" + inbox_.Identifier, user_).status, 404);
  auto reply = env().Call("GET", "/api/conversations/" + conversation_.ConversationID + "?folder=nope", user_);
  EXPECT_EQ(reply.status, 404);
  // Even with status 404 the body is JSON with an empty list of emails, unlike the folder lookups
  // of the conversation actions, which send no body.
  EXPECT_EQ(json::parse(reply.body)["emails"], json::array());
  // The encrypted view finds the folder of the newest message itself.
  reply = env().Call("GET", "/api/conversations/" + conversation_.ConversationID + "?is_encrypted_folder=1", user_);
  EXPECT_EQ(reply.status, 200) << reply.body;
}

}  // namespace
