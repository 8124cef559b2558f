// The encrypted road of POST /api/emails/send through the program's server
// with real bearer tokens: the refusals in the order the handlers make them,
// the form the recipients' keys lead to, the re-queueing of a service send
// the service already accepted (the user's own records only), and an OpenPGP
// send whose encrypted part gpg opens under each recipient's key and the
// sender's, a draft under the sender's alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/keys/pgp_key.h"
#include "models/mail/folder.h"
#include "models/outbox/rebuild.h"
#include "models/sending/send_email_from_draft.h"
#include "models/store/email_user.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_data.h"
#include "models/store/ktl_email_meta.h"
#include "models/store/recipient_email.h"
#include "orm/rows.h"
#include "support/accounts_env/test_keys.h"
#include "support/background/background_env.h"
#include "support/kit/temp_dir.h"
#include "support/smtp/smtp_server.h"

namespace sending_test {
namespace {

using background_test::Call;
using background_test::Service;
using fake_service::Answer;
using Json = nlohmann::json;
using kestrelle_test::SmtpServer;

// Keys made once for the binary: the sender's (locked) and two recipients'.
struct Keys {
  // Gives -1 when the query fails, so an expected count of 0 cannot be met by a broken query. The
  // where text defaults to "1", which counts the whole table; both arguments go into the SQL as
  // they stand, so pass only text written by the test.
  accounts_env::TestKey sender = accounts_env::MakeKey("Sender", {"me@x.org"}, "sender pass");
  accounts_env::TestKey v1 = accounts_env::MakeKey("V One", {"v1@y.org"}, "");
  accounts_env::TestKey v2 = accounts_env::MakeKey("V Two", {"v2@y.org"}, "");
  // A control key: the scripted key lookup does not list it and no form addresses its owner, so it
  // must fail to open what was encrypted for the others.
  accounts_env::TestKey stranger = accounts_env::MakeKey("Stranger", {"s@y.org"}, "");
};
// The keys are made at the first call and then shared by the tests of the binary. They are const
// because one test changing them would change what the later ones see.
const Keys& TheKeys() {
  static const Keys keys;
  return keys;
}

int64_t Count(const std::string& table, const std::string& where = "1") {
  auto rows = orm::Query("SELECT count(*) FROM " + table + " WHERE " + where, {});
  return rows.ok() && !rows.value.empty() ? orm::detail::ToInt(rows.value[0][0]) : -1;
}

// What a test needs to act as somebody: the id that owns the rows, the token to send with the
// request, and the account the mail leaves from.
struct User {
  int64_t id = 0;
  std::string bearer;
  models::EmailAccount account;
};

// Each test gets its own mail directory, empty tables and a scripted key lookup. The helpers write
// rows straight through the models, so a test sets up the stored state first and then makes its
// request with Post.
class EncryptedSend : public background_test::BackgroundTest {
 protected:
  void SetUp() override {
    BackgroundTest::SetUp();
    EmptyOwnTables();  // the environment's reset leaves these
    // AddAccount takes its outgoing port from this server, so a test stops here when the server
    // did not start.
    ASSERT_EQ(SmtpServer::Get().error(), "");
    // AddLocked writes its request files below this same "mail" directory; the two paths have to
    // stay alike.
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = (dir_.path() / "mail").string(); });
    // Verified keys for v1 and v2; nobody else has one.
    Service().Script("GET", "contacts/public_keys",
                     Answer::Json(200,
                                  {{"v1@y.org", {{"content", TheKeys().v1.Public}}},
                                   {"v2@y.org", {{"content", TheKeys().v2.Public}}}},
                                  0));
  }
  void TearDown() override {
    EmptyOwnTables();
    // The directory belongs to this fixture object, so the setting must not go on pointing to it
    // once the test is over.
    base::UpdateSettings([](base::Settings& s) { s.ktl_mail_dir.clear(); });
    BackgroundTest::TearDown();
  }

  static void EmptyOwnTables() {
    for (const char* table : {"pgp_key", "email_settings", "email_meta", "recipient_email", "email_user",
                              "email_attachment"}) {
      // Exec returns an error that is false on success, hence EXPECT_FALSE. A failure names its
      // table and the loop goes on to empty the rest.
      EXPECT_FALSE(orm::Exec(std::string("DELETE FROM ") + table)) << table;
    }
  }
  // A signed-in user with one primary account; `record` false leaves out the
  // user's own record, `keys` gives them the sender's key pair.
  User NewUser(bool keys, bool record = true) {
    static int counter = 0;
    User u;
    u.id = 9100 + ++counter * 10;
    u.bearer = background_test::AddLocalToken(u.id);
    models::KtlUser row;
    row.KtlId = u.id;
    // The key rows are added before the user's record because the record refers to them by id.
    // With `record` false the keys still exist, but nothing names them as the active pair.
    if (keys) {
      row.ActivePublicKeyId = AddKey(u.id, "public", TheKeys().sender.Public);
      row.ActivePrivateKeyId = AddKey(u.id, "private", TheKeys().sender.Private);
    }
    if (record) {
      EXPECT_TRUE(models::AddKtlUser(row).ok());
    }
    u.account = AddAccount(u.id, "me" + std::to_string(counter));
    return u;
  }
  static int64_t AddKey(int64_t owner, const std::string& type, const std::string& content) {
    models::PgpKey k;
    k.PgpKeyKtlUserId = owner;
    k.Content = content;
    k.KeyType = type;
    // Only the private key's content is locked by a passphrase; the row carries no hint of it, so
    // the passphrase has to come with the request.
    k.IsActive = 1;
    k.Purpose = "email";
    auto id = models::AddPgpKey(k);
    EXPECT_TRUE(id.ok());
    return id.value;
  }
  // Stores the account, its outgoing settings and its folders, in that order: the later rows use
  // the a.Id that adding the account fills in. The returned copy carries this id too.
  models::EmailAccount AddAccount(int64_t owner, const std::string& name) {
    models::EmailAccount a;
    a.EmailAccountKtlUserId = owner;
    a.EmailAccountEmail = name + "@x.org";
    a.EmailAccountEnabled = 1;
    a.EmailAccountIsPrimary = 1;
    EXPECT_FALSE(models::AddEmailAccount(a).err);
    models::EmailSettings s;
    s.EmailAccountId = a.Id;
    s.EmailAddress = a.EmailAccountEmail;
    s.IsAuthenticated = 1;
    s.OutgoingServerHost = "127.0.0.1";
    // Points at the local test server with no transport security, so a send from this account ends
    // up where DeliveriesSince can read it.
    s.OutgoingServerPort = SmtpServer::Get().Port("noauth");
    s.OutgoingSecurityType = "None";
    EXPECT_FALSE(models::AddEmailSettings(s).err);
    for (const char* kind : {"drafts", "sent"}) {
      models::EmailFolder f;
      f.Name = kind;
      f.FullName = kind;
      // The account's id is part of the identifier, so the folders of two users in one test
      // differ: "sent-3" and "sent-4", say.
      f.Identifier = std::string(kind) + "-" + std::to_string(a.Id);
      f.FolderType = kind;
      f.FolderEmailAccountId = a.Id;
      f.KtlUserId = owner;
      EXPECT_FALSE(models::AddEmailFolder(f).err);
      folders_[a.Id] = f.Id;
    }
    return a;
  }
  // A stored message of the account.
  models::KtlEmail AddEmail(const models::EmailAccount& account, const std::string& identifier, bool local = false,
                            const std::string& ktlMessageId = "") {
    models::KtlEmail e;
    e.Identifier = identifier;
    e.EmailAccountId = account.Id;
    // The account has to come from AddAccount of the same fixture. For an unknown one operator[]
    // would quietly put in folder id 0.
    e.FolderId = folders_[account.Id];
    e.KtlUserId = account.EmailAccountKtlUserId;
    // Tests that attach recipients or message data to this e-mail link them by this value, not by
    // the row's id.
    e.MessageId = identifier + "@x.org";
    e.KtlMessageId = ktlMessageId;
    e.IsLocal = local;
    EXPECT_TRUE(models::AddKtlEmail(e).ok());
    return e;
  }
  // An outbox record of the account that the service has accepted.
  void AddLocked(const models::EmailAccount& account, const std::string& identifier, const std::string& type,
                 const std::string& requestJson) {
    // The e-mail row comes first, since the send state refers to its id. It is marked local,
    // unlike the received messages other tests store.
    auto e = AddEmail(account, identifier, true);
    models::KtlEmailMeta m;
    m.EmailId = e.Id;
    m.EmailType = type;
    // This pair of status and state is what marks the record as accepted by the service; the
    // re-queue cases depend on both.
    m.Status = "upload";
    m.State = "ktlapi";
    // An empty requestJson stands for a lost file: the record then names gone.json, which is never
    // written, so reading it must fail.
    if (!requestJson.empty()) {
      const std::filesystem::path dir = dir_.path() / "mail" / account.GetEmailDir();
      std::filesystem::create_directories(dir);
      std::ofstream(dir / (identifier + ".request.json")) << requestJson;
      m.RequestDataFilePath = (dir / (identifier + ".request.json")).string();
    } else {
      m.RequestDataFilePath = (dir_.path() / "mail" / account.GetEmailDir() / "gone.json").string();
    }
    EXPECT_TRUE(models::AddKtlEmailMeta(m).ok());
  }
  static kestrelle_test::HttpReply Post(const std::string& bearer, const std::string& form) {
    // Puts the encrypted flag in front of each form, so a caller writes only the rest, already
    // URL-encoded: "sender%20pass" for "sender pass".
    return Call("POST", "/api/emails/send", bearer, "is_encrypted=1&" + form, "application/x-www-form-urlencoded");
  }
  // The newest e-mail row.
  static models::KtlEmail Newest() {
    // Takes the highest id as the newest row, so call it right after the request in question. With
    // an empty table it reports a failure and looks up id 0.
    auto rows = orm::Query("SELECT id FROM email ORDER BY id DESC LIMIT 1", {});
    EXPECT_TRUE(rows.ok() && rows.value.size() == 1);
    auto e = models::GetKtlEmailById(rows.ok() && !rows.value.empty() ? orm::detail::ToInt(rows.value[0][0]) : 0);
    EXPECT_TRUE(e.ok());
    return e.value;
  }

  kestrelle_test::TempDir dir_{"sending-encrypted"};
  std::map<int64_t, int64_t> folders_;  // account -> its Drafts folder
};

struct Expect {
  int status;
  Json body;  // "" for an empty body
};

// An empty expected body is compared with the raw text, because empty text is not JSON. Otherwise
// the reply is parsed without exceptions: a malformed one becomes a discarded value, which equals
// nothing and fails the comparison with the text printed.
void Check(const kestrelle_test::HttpReply& r, const Expect& want) {
  EXPECT_EQ(r.status, want.status) << r.body;
  if (want.body == "") {
    EXPECT_EQ(r.body, "");
  } else {
    EXPECT_EQ(Json::parse(r.body, nullptr, false), want.body) << r.body;
  }
}

Json Refusal(const std::string& error, const std::string& text) {
  // A braced list of pairs that each start with a string becomes a JSON object, not an array, so
  // this yields an object with two members.
  return {{"error", error}, {"error_description", text}};
}

// Order is tested by forms with more than one thing wrong: the answer tells which check came
// first. A keyless user who also leaves out the password, for instance, must hear about the
// password.
TEST_F(EncryptedSend, RefusalsInOrder) {
  const User keyless = NewUser(false);
  const User keyed = NewUser(true);
  const User recordless = NewUser(true, false);
  const User other = NewUser(true);
  AddEmail(other.account, "their-message");
  // Written out instead of using Refusal because this answer has a third member, and Check
  // compares whole objects.
  const Json noKey = {{"error", "netpgp"}, {"error_description", "No active private key exist"}, {"no_privateKey", true}};
  const Json typeRefused = Refusal("validation_error", "Invalid message type");
  const std::string toU = "to=u@z.org&";  // no key: a message the service holds

  // Holds a pointer to one of the users above, which outlive the table.
  struct Case {
    std::string name;
    const User* user;
    std::string form;
    Expect want;
  };
  const std::vector<Case> cases = {
      {"another user's account", &keyed, toU + "email_account_id=" + std::to_string(other.account.Id), {403, ""}},
      {"no record of the user", &recordless, toU + "message_type=passwordless", {403, ""}},
      {"an unknown answered message", &keyed, toU + "message_parent_id=nope",
       {401, Refusal("validation_error", "Invalid reply to message.")}},
      {"another user's message answered", &keyed, toU + "message_parent_id=their-message",
       {401, Refusal("validation_error", "Invalid reply to message.")}},
      {"encrypted_plus without a password, before the key check", &keyless, toU + "message_type=encrypted_plus",
       {401, Refusal("validation_error", "Secure message passphrase is required.")}},
      {"symmetric without a password, before the key check", &keyless,
       toU + "message_type=symmetric&confirm_message_passphrase=",
       {401, Refusal("validation_error", "Secure message passphrase is required.")}},
      {"the passwords differ", &keyless,
       toU + "message_type=encrypted_plus&message_passphrase=a&confirm_message_passphrase=b",
       {401, Refusal("validation_error", "passphrase did not match.")}},
      {"passwordless with a password but no confirmation", &keyless,
       toU + "message_type=passwordless&message_passphrase=a",
       {401, Refusal("validation_error", "passphrase did not match.")}},
      {"the service's forms need a private key although unsigned", &keyless, toU + "message_type=passwordless",
       {401, noKey}},
      {"signed without any passphrase", &keyed, toU + "message_type=passwordless&is_signed=1",
       {401, Refusal("netpgp", "Passphrase is required")}},
      {"an unknown message type is told last", &keyed, toU + "message_type=bogus&is_signed=1&passphrase=p",
       {401, typeRefused}},
      {"no message type at all", &keyed, toU, {401, typeRefused}},
      {"OpenPGP signed without a private key", &keyless, "to=v1@y.org&is_signed=1", {401, noKey}},
      {"OpenPGP unsigned skips the handler's key check (the sender's own check answers)", &keyless, "to=v1@y.org",
       {401, Refusal("netpgp", "No active public key exist")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check(Post(c.user->bearer, c.form), c.want);
  }
  // No refusal wrote a message or reached the service beyond the key lookup.
  EXPECT_EQ(Count("email", "is_local = 1"), 0);
  // The message stored above for the other user is not local and has no send state, so both counts
  // start at 0 and any row comes from a refused request.
  EXPECT_EQ(Count("email_meta"), 0);
  for (const auto& r : Service().Requests()) {
    EXPECT_EQ(r.Path, "contacts/public_keys") << r.Target;
  }
}

// The stored outbox type shows which sender a form led to. The forms differ in message type or in
// the message they answer, while the user stays the same.
TEST_F(EncryptedSend, EachFormReachesItsSender) {
  const User me = NewUser(true);
  // Messages the service holds, answered: one whose recipient's key came
  // with it, one locked by a password.
  auto keyedParent = AddEmail(me.account, "keyed-parent", false, "S-1");
  auto lockedParent = AddEmail(me.account, "locked-parent", false, "S-2");
  // Both parents get one recipient linked by message id. Only the first has key content; the
  // second has an empty one and is told apart by the message data stored below.
  for (const auto* parent : {&keyedParent, &lockedParent}) {
    const std::string address = parent == &keyedParent ? "k@z.org" : "w@z.org";
    models::EmailUser eu;
    eu.EmailUserEmailAddress = address;
    ASSERT_TRUE(models::AddEmailUser(eu).ok());
    models::RecipientEmail re;
    re.EmailUserId = eu.Id;
    re.MessageId = parent->MessageId;
    re.RecipientType = "to";
    re.PublicKeyContent = parent == &keyedParent ? TheKeys().v2.Public : "";
    ASSERT_TRUE(models::AddRecipientEmail(re).ok());
  }
  models::KtlEmailData data;
  data.EmailAccountId = me.account.Id;
  data.MessageId = lockedParent.MessageId;
  // The reply to this message names no message type, so the password kind has to come from the
  // stored message.
  data.KtlApiEncryptedMessageType = "symmetric";
  ASSERT_TRUE(models::AddKtlEmailData(data).ok());

  struct Case {
    std::string name;
    std::string form;
    std::string emailType;  // of the outbox record the sender reached saves
  };
  const std::vector<Case> cases = {
      {"passwordless", "to=u@z.org&message_type=passwordless", "ktl_api_encrypted"},
      {"encrypted_plus", "to=u@z.org&message_type=encrypted_plus&message_passphrase=pw&confirm_message_passphrase=pw",
       "ktl_api_encrypted"},
      {"symmetric", "to=u@z.org&message_type=symmetric&message_passphrase=pw&confirm_message_passphrase=pw",
       "ktl_api_encrypted"},
      {"a reply whose recipients' keys came with the message", "to=k@z.org&ktl_message_id=S-1",
       "ktl_api_encrypted_reply"},
      {"a reply to a password-protected message, without a message type", "to=w@z.org&ktl_message_id=S-2",
       "ktl_api_encrypted_reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the request so that a success can be tied to a new row. Several cases expect
    // the same type, and without this a leftover row from the case before could satisfy the check.
    const int64_t before = Newest().Id;
    auto r = Post(me.bearer, c.form);
    const Json body = Json::parse(r.body, nullptr, false);
    if (r.status == 201) {
      EXPECT_EQ(body, Json("success"));
      const models::KtlEmail saved = Newest();
      ASSERT_GT(saved.Id, before);
      auto meta = models::GetKtlEmailMetaByEmailId(saved.Id);
      ASSERT_TRUE(meta.ok());
      EXPECT_EQ(meta.value.EmailType, c.emailType);
    } else {
      // A sender may refuse (a reply's parent unknown to it, say), but the
      // handler's own checks have all passed.
      ASSERT_TRUE(body.is_object()) << r.status << " " << r.body;
      EXPECT_NE(body.value("error", ""), "validation_error") << r.body;
    }
  }
  // A reply with an empty To is refused by the reply handler's own rule.
  Check(Post(me.bearer, "cc=k@z.org&ktl_message_id=S-1"), {401, Refusal("validation_error", "To Can not be empty")});
}

// Each record differs from "mine" in one respect, such as type, owner, request file or send state,
// so a different outcome can be put down to that.
TEST_F(EncryptedSend, AnAcceptedServiceSendIsQueuedAgainNotSent) {
  const User me = NewUser(true);
  const User other = NewUser(true);
  const std::string verified = R"({"recipients":{"verified":{"to":["v1@y.org"]}}})";
  AddLocked(me.account, "mine", "ktl_api_encrypted", verified);
  AddLocked(me.account, "mine-reply", "ktl_api_encrypted_reply", R"({"recipients":{"verified":{"to":[]}}})");
  AddLocked(me.account, "mine-no-file", "ktl_api_encrypted", "");
  // Has the same readable file with verified recipients as "mine", so only its type can keep a job
  // from being queued.
  AddLocked(me.account, "mine-other-type", "regular_encrypted", verified);
  AddLocked(other.account, "theirs", "ktl_api_encrypted", verified);
  AddEmail(me.account, "mine-no-meta", true);
  // The requests name a record by its identifier, but a queued job carries the row's id, so the
  // check on the job needs this translation.
  const auto id = [](const std::string& identifier) { return std::to_string(models::GetKtlEmailByIdentifier(identifier).value.Id); };

  struct Case {
    std::string name;
    std::string identifier;
    int status;
    std::string error;        // the refusal's kind; "" for 201 "success"
    std::string description;  // "" where the text is the file's error
    std::string task;         // the job queued for the record, "" for none
  };
  const std::vector<Case> cases = {
      {"the SMTP leg of verified recipients", "mine", 201, "", "", "UploadedEmailsTask"},
      {"a reply without verified recipients: the sent copy", "mine-reply", 201, "", "", "CopyToImapFolderTask"},
      {"an unreadable request file", "mine-no-file", 401, "db", "", ""},
      {"another type: nothing to do", "mine-other-type", 201, "", "", ""},
      // Not re-queued: sent as a new message, whose bogus type is refused.
      {"another user's record is no record", "theirs", 401, "validation_error", "Invalid message type", ""},
      {"a local message without send state", "mine-no-meta", 401, "validation_error", "Invalid message type", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the jobs of the case before, so that the counts below speak for this request alone.
    ASSERT_FALSE(orm::Exec("DELETE FROM task"));
    // The form's own values play no part on the re-queue path.
    auto r = Post(me.bearer, "to=u@z.org&message_type=bogus&draft_email_id=" + c.identifier);
    EXPECT_EQ(r.status, c.status) << r.body;
    const Json body = Json::parse(r.body, nullptr, false);
    if (c.error.empty()) {
      EXPECT_EQ(body, "success") << r.body;
    } else {
      EXPECT_EQ(body.value("error", ""), c.error) << r.body;
      if (!c.description.empty()) {
        EXPECT_EQ(body.value("error_description", ""), c.description) << r.body;
      }
    }
    if (c.task.empty()) {
      EXPECT_EQ(Count("task"), 0);
    } else {
      // The job's input must be exactly {"EmailId":12} or start with {"EmailId":12, for a record
      // with id 12. The closing brace or comma after the number keeps 12 from matching a job for
      // 123.
      const std::string n = id(c.identifier);
      EXPECT_EQ(Count("task", "topic = '" + c.task + "' AND (input = '{\"EmailId\":" + n +
                                  "}' OR input LIKE '{\"EmailId\":" + n + ",%')"),
                1);
    }
  }
}

// Opens the armored block of `text` in a gpg home holding `secret`.
bool OpensWith(const accounts_env::TestKey& secret, const std::string& text, std::string* opened) {
  const size_t begin = text.find("-----BEGIN PGP MESSAGE-----");
  const size_t end = text.find("-----END PGP MESSAGE-----");
  if (begin == std::string::npos || end == std::string::npos) return false;
  // The end marker is 25 characters long, so the cut takes it in whole; the newline completes the
  // last line of the armor.
  const std::string block = text.substr(begin, end + 25 - begin) + "\n";
  // A new home for each call holds just one secret key. With a shared one, a key imported for an
  // earlier check could open the text and hide a missing recipient.
  kestrelle_test::Gpg gpg;
  // The sender's public key, so that a signed message's signature checks.
  if (gpg.Import(secret.Private) != 0 || gpg.Import(TheKeys().sender.Public) != 0) return false;
  auto decrypted = gpg.Decrypt(block, secret.Passphrase);
  *opened = decrypted.Plain;
  return decrypted.Status == 0;
}

// Checks the encryption by its result: whatever was sent or stored is opened with each key that
// should fit and tried with one that should not.
TEST_F(EncryptedSend, OpenPgpPartOpensForEveryRecipientAndTheSender) {
  const User me = NewUser(true);
  const Keys& k = TheKeys();
  struct Case {
    std::string name;
    std::string form;
    std::vector<const accounts_env::TestKey*> open, closed;
  };
  const std::vector<Case> cases = {
      {"unsigned to To and Cc", "to=v1@y.org&cc=v2@y.org", {&k.v1, &k.v2, &k.sender}, {&k.stranger}},
      {"signed with the passphrase of the request", "to=v1@y.org&bcc=v2@y.org&is_signed=1&passphrase=sender%20pass",
       {&k.v1, &k.v2, &k.sender}, {&k.stranger}},
      {"a draft: the sender's key alone", "to=v1@y.org&is_draft=1", {&k.sender}, {&k.v1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The content decodes to a paragraph with "Figures 2026", while the subject is just "Figures".
    // Finding the longer text later therefore proves that the body was opened.
    auto r = Post(me.bearer, c.form + "&subject=Figures&content=%3Cp%3EFigures%202026%3C%2Fp%3E");
    ASSERT_EQ(r.status, 201) << r.body;
    const models::KtlEmail saved = Newest();
    auto meta = models::GetKtlEmailMetaByEmailId(saved.Id);
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(meta.value.EmailType, "regular_encrypted");
    std::string rendered;
    if (c.form.find("is_draft=1") != std::string::npos) {
      // A draft makes no delivery to look at, so its message is rebuilt from the stored rows and
      // the encrypted bytes are taken from there.
      auto data = models::GetKtlEmailDataByMessageId(saved.EmailAccountId, saved.MessageId);
      ASSERT_TRUE(data.ok());
      auto rebuilt = models::BuildMailMessage(saved, meta.value, data.value);
      ASSERT_TRUE(rebuilt.ok()) << rebuilt.err.message();
      rendered = rebuilt.value.Message.EncryptedBytes();
    } else {
      // The mark is taken before sending, so deliveries of an earlier case are left out. Exactly
      // one is expected even with two recipients: they share one encrypted text.
      auto mark = SmtpServer::Get().Now();
      const ktl::Error sendErr = models::SendEmailFromDraft(saved);  // the Sent copy may fail here: no IMAP
      auto deliveries = SmtpServer::Get().DeliveriesSince(mark);
      ASSERT_EQ(deliveries.size(), 1u) << sendErr.message();
      rendered = deliveries[0].data;
      EXPECT_NE(rendered.find("application/pgp-encrypted"), std::string::npos);
    }
    for (const auto* key : c.open) {
      std::string opened;
      EXPECT_TRUE(OpensWith(*key, rendered, &opened)) << key->UidEmails;
      EXPECT_NE(opened.find("Figures 2026"), std::string::npos) << opened;
    }
    // A false result could also mean there was no armored block, but the loop above has already
    // required the same text to open with other keys.
    for (const auto* key : c.closed) {
      std::string opened;
      EXPECT_FALSE(OpensWith(*key, rendered, &opened)) << key->UidEmails;
    }
  }
}

}  // namespace
}  // namespace sending_test
