// The choice of the encrypted send form from the recipients' keys, over a
// scripted key lookup and the parent message's stored recipients.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/outbox/recipient_info.h"
#include "models/outbox/send_form.h"
#include "orm/db.h"
#include "support/models/store_fixture.h"

namespace {

using models::EmailRecipientInfo;

// Describes the message being answered, from which the test loop builds database rows. The table
// fills it by position, as in ParentSpec{true, false, true, {...}}, so reordering or inserting a
// member silently changes what the cases mean.
struct ParentSpec {
  bool symmetric = false;       // content row typed "symmetric"
  bool encryptedPair = false;   // content row names an encrypted and a password file
  // When false, the parent is stored without a content row and the two flags above have no effect,
  // because the loop applies them only to an existing row. One case sets symmetric with no content
  // row and expects "encrypted_emails".
  bool withData = true;
  // address -> key stored on the parent's recipient row ("" for none)
  std::map<std::string, std::string> recipients;
};

// One row of the table, also filled by position. An empty parent stands for a new message, and
// ChooseSendForm then receives a null pointer.
struct Case {
  const char* name;
  std::map<std::string, std::string> fields;  // "to", "cc", "bcc"
  std::map<std::string, std::string> keys;    // what the lookup answers (by trimmed address)
  // The error comes back together with whatever keys were found, so a failing lookup can still
  // verify some recipients.
  bool lookupFails = false;
  std::optional<ParentSpec> parent;
  std::string form;
  std::map<std::string, EmailRecipientInfo> expected;  // the whole recipient map
  // Order and repeats count here: "to" comes before "cc" although the fields map sorts "cc" first,
  // and an address given twice is listed twice.
  std::vector<std::string> asked;                      // the lookup list
};

class SendForm : public models_test::StoreTest {};

TEST_F(SendForm, RulesOverRecipientsAndParent) {
  const std::string kA = "KEY-A", kB = "KEY-B", kLocal = "KEY-LOCAL";
  const std::vector<Case> cases = {
      {"no recipients at all", {{"to", ""}, {"cc", ""}, {"bcc", ""}}, {}, false, std::nullopt, "regular_encryption", {}, {}},
      {"every recipient verified",
       {{"to", "a@x.org"}, {"cc", "b@x.org"}},
       {{"a@x.org", kA}, {"b@x.org", kB}},
       false,
       std::nullopt,
       "regular_encryption",
       {{"a@x.org", {true, kA, "api"}}, {"b@x.org", {true, kB, "api"}}},
       {"a@x.org", "b@x.org"}},
      {"new message, one without key",
       {{"to", "a@x.org,c@x.org"}},
       {{"a@x.org", kA}},
       false,
       std::nullopt,
       "encrypted_emails",
       {{"a@x.org", {true, kA, "api"}}, {"c@x.org", {}}},
       {"a@x.org", "c@x.org"}},
      {"reply, the unkeyed one has a key on the parent",
       {{"to", "a@x.org"}, {"bcc", "c@x.org"}},
       {{"a@x.org", kA}},
       false,
       ParentSpec{false, false, true, {{"c@x.org", kLocal}}},
       "encrypted_replies",
       {{"a@x.org", {true, kA, "api"}}, {"c@x.org", {false, kLocal, "local"}}},
       {"a@x.org", "c@x.org"}},
      {"reply to a password-protected message, all among its recipients",
       {{"to", "a@x.org"}, {"cc", "c@x.org"}},
       {{"a@x.org", kA}},
       false,
       ParentSpec{true, false, true, {{"a@x.org", ""}, {"c@x.org", ""}}},
       "symmetric_encrypted_replies",
       {{"a@x.org", {true, kA, "api"}}, {"c@x.org", {}}},
       {"a@x.org", "c@x.org"}},
      {"the same with an encrypted and a password file instead of the type",
       {{"to", "c@x.org"}},
       {},
       false,
       ParentSpec{false, true, true, {{"c@x.org", ""}}},
       "symmetric_encrypted_replies",
       {{"c@x.org", {}}},
       {"c@x.org"}},
      {"the same plus an outsider",
       {{"to", "a@x.org"}, {"cc", "c@x.org,d@x.org"}},
       {{"a@x.org", kA}},
       false,
       ParentSpec{true, false, true, {{"a@x.org", ""}, {"c@x.org", ""}}},
       "encrypted_emails",
       {{"a@x.org", {true, kA, "api"}}, {"c@x.org", {}}, {"d@x.org", {}}},
       {"a@x.org", "c@x.org", "d@x.org"}},
      {"letter case does not keep a recipient out of the parent's",
       {{"to", "C@X.org"}},
       {},
       false,
       ParentSpec{true, false, true, {{"c@x.org", ""}}},
       "symmetric_encrypted_replies",
       {{"C@X.org", {}}},
       {"C@X.org"}},
      {"reply whose parent has no content row",
       {{"to", "c@x.org"}},
       {},
       false,
       ParentSpec{true, false, false, {{"c@x.org", ""}}},
       "encrypted_emails",
       {{"c@x.org", {}}},
       {"c@x.org"}},
      {"an address twice counts twice, one entry",
       {{"to", "a@x.org"}, {"cc", "a@x.org,c@x.org"}},
       {{"a@x.org", kA}},
       false,
       std::nullopt,
       "encrypted_emails",
       {{"a@x.org", {true, kA, "api"}}, {"c@x.org", {}}},
       {"a@x.org", "a@x.org", "c@x.org"}},
      {"blanks: looked up trimmed, kept as split",
       {{"to", "a@x.org, b@x.org "}},
       {{"a@x.org", kA}, {"b@x.org", kB}},
       false,
       std::nullopt,
       "regular_encryption",
       {{"a@x.org", {true, kA, "api"}}, {" b@x.org ", {true, kB, "api"}}},
       {"a@x.org", "b@x.org"}},
      {"a failing lookup keeps what it found",
       {{"to", "a@x.org,b@x.org"}},
       {{"a@x.org", kA}},
       true,
       std::nullopt,
       "encrypted_emails",
       {{"a@x.org", {true, kA, "api"}}, {"b@x.org", {}}},
       {"a@x.org", "b@x.org"}},
      {"a failing lookup with nothing: every recipient unverified",
       {{"to", "a@x.org"}},
       {},
       true,
       ParentSpec{false, false, true, {{"a@x.org", kLocal}}},
       "encrypted_replies",
       {{"a@x.org", {false, kLocal, "local"}}},
       {"a@x.org"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case with a parent reuses the same account address and message id, so rows left from
    // an earlier case would mix into this one.
    EmptyTables();
    std::optional<models::KtlEmail> parent;
    if (c.parent) {
      auto account = Account("me@x.org");
      auto inbox = Folder(account.Id, "inbox");
      parent = Copy({.account = account.Id, .folder = inbox.Id, .messageId = "parent@x.org",
                     .withData = c.parent->withData});
      if (c.parent->withData) {
        // The content row already exists at this point, so it is read back, changed and updated by
        // id rather than inserted a second time.
        auto data = models::GetKtlEmailDataByMessageId(account.Id, "parent@x.org");
        ASSERT_TRUE(data.ok());
        if (c.parent->symmetric) data.value.KtlApiEncryptedMessageType = "symmetric";
        // The second way to mark a password-protected parent: both file names are set while the
        // type is left alone. Only the names are stored; the test writes no such files.
        if (c.parent->encryptedPair) {
          data.value.EncryptedDataFileName = "/m/e_encrypted.asc";
          data.value.PasswordDataFileName = "/m/e_password.asc";
        }
        ASSERT_FALSE(models::UpdateKtlEmailDataById(data.value));
      }
      // An empty key still creates the row. That makes the address one of the parent's recipients,
      // which the password-protected cases need, without offering a key for it.
      for (const auto& [address, key] : c.parent->recipients) {
        models::RecipientEmail r;
        r.MessageId = "parent@x.org";
        r.EmailUserId = EmailUser(address);
        r.RecipientType = "To";
        r.PublicKeyContent = key;
        ASSERT_TRUE(models::FirstOrCreateRecipientEmail(r).ok());
      }
    }
    // Fresh for each case and filled by the lookup. It stays empty if the lookup is never called,
    // so the case without recipients passes whether the call is skipped or made with an empty
    // list.
    std::vector<std::string> asked;
    auto lookup = [&](const std::vector<std::string>& addresses) {
      asked = addresses;
      models::PublicKeys out;
      // The match is exact, so an address passed with its blanks would find no key and the case on
      // blanks would fail.
      for (const auto& a : addresses)
        if (auto it = c.keys.find(a); it != c.keys.end()) out.Keys[a] = it->second;
      if (c.lookupFails) out.Err = ktl::Error(ktl::ErrorKind::Transport, "service down");
      return out;
    };
    auto choice = models::ChooseSendForm(parent ? &*parent : nullptr, c.fields, lookup);
    EXPECT_EQ(choice.Form, c.form);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(choice.Recipients, c.expected);
  }
}

// Checks the order of sources for one address: a non-empty key in the given table wins and counts
// as verified, then the key on the parent's recipient row, which stays unverified, then an empty
// result.
TEST_F(SendForm, RecipientInfoNeverReportsAStoredKeyAsVerified) {
  auto account = Account("me@x.org");
  auto inbox = Folder(account.Id, "inbox");
  auto parent = Copy({.account = account.Id, .folder = inbox.Id, .messageId = "p@x.org"});
  models::RecipientEmail r;
  r.MessageId = "p@x.org";
  r.EmailUserId = EmailUser("c@x.org");
  r.RecipientType = "Cc";
  r.PublicKeyContent = "STORED";
  ASSERT_TRUE(models::FirstOrCreateRecipientEmail(r).ok());

  // The stored row exists already, but without a parent to tie it to, the address alone does not
  // find it.
  EXPECT_EQ(models::GetEmailRecipientInfoFromEmailsPublicKeyHash(nullptr, "c@x.org", {}), EmailRecipientInfo{});
  EXPECT_EQ(models::GetEmailRecipientInfoFromEmailsPublicKeyHash(&parent, "c@x.org", {}),
            (EmailRecipientInfo{false, "STORED", "local"}));
  // An empty table entry is no key: the stored one is taken.
  EXPECT_EQ(models::GetEmailRecipientInfoFromEmailsPublicKeyHash(&parent, "c@x.org", {{"c@x.org", ""}}),
            (EmailRecipientInfo{false, "STORED", "local"}));
  // Both sources hold a key here, so this shows the table's "API" winning over "STORED".
  EXPECT_EQ(models::GetEmailRecipientInfoFromEmailsPublicKeyHash(&parent, "c@x.org", {{"c@x.org", "API"}}),
            (EmailRecipientInfo{true, "API", "api"}));
  // An address that has no recipient row on the parent gives the default value, not an error.
  EXPECT_EQ(models::GetEmailRecipientInfoForParentKtlEmail(&parent, "nobody@x.org"), EmailRecipientInfo{});
}

}  // namespace
