/*
 * Gives store tests a fresh database and one-line builders that insert rows through the models'
 * own functions. A test normally makes an account, then folders in it, then copies of messages,
 * passing on the ids of the earlier rows. Recipients and content rows are tied to a message by its
 * message id, not by the row of one copy. The builders report a failed insert with EXPECT, so the
 * test is marked failed but keeps running.
 */
#pragma once
// A database with every table and small builders for the message store's
// rows: accounts, folders, messages (copy + content row), recipients.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/accounts/email_account.h"
#include "models/store/email_attachment.h"
#include "models/store/email_user.h"
#include "models/mail/folder.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_conversation.h"
#include "models/store/ktl_email_data.h"
#include "models/store/recipient_email.h"
#include "support/models/models_db.h"
#include "orm/db.h"

namespace models_test {

class StoreTest : public ModelsDbTest {
 protected:
  static constexpr int64_t kUser = 7;

  static int64_t Count(const std::string& table, const std::string& where = "1") {
    // The table name is quoted, but `where` is pasted in as raw SQL; the default "1" matches every
    // row.
    auto rows = orm::Query("SELECT count(*) FROM " + orm::QuoteIdent(table) + " WHERE " + where);
    EXPECT_TRUE(rows.ok()) << rows.err.message();
    // -1 cannot be a real count, so a failed query is not mistaken for an empty table.
    return rows.ok() ? orm::detail::ToInt(rows.value[0][0]) : -1;
  }

  static models::EmailAccount Account(const std::string& email, int64_t enabled = 1, bool conversationView = true,
                                      int64_t primary = 0, int64_t owner = kUser) {
    models::EmailAccount a;
    a.EmailAccountKtlUserId = owner;
    a.EmailAccountEmail = email;
    a.EmailAccountEnabled = enabled;
    a.EmailAccountIsPrimary = primary;
    a.ConversationViewEnabled = conversationView;
    EXPECT_TRUE(models::AddEmailAccount(a).ok());
    return a;
  }

  static models::EmailFolder Folder(int64_t account, const std::string& type, const std::string& name = "") {
    models::EmailFolder f;
    // Folder(id, "inbox") gives a folder whose name, full name and type are all "inbox".
    f.Name = name.empty() ? type : name;
    f.FullName = f.Name;
    f.FolderType = type;
    f.FolderEmailAccountId = account;
    // Folders and messages belong to kUser even when the account was made with another owner.
    f.KtlUserId = kUser;
    EXPECT_TRUE(models::AddEmailFolder(f).ok());
    return f;
  }

  // A copy of a message in a folder; the content row is made with the first copy.
  struct Msg {
    int64_t account = 0;
    int64_t folder = 0;
    std::string messageId = {};
    std::string uid = {};
    int64_t time = 1000;
    int read = 0;
    int flagged = 0;
    // Copy does not create a conversation; one that is wanted must be made first and its id given
    // here.
    int64_t conversation = 0;
    std::string subject = "Hello";
    std::string to = {};
    std::string from = "sender@example.org";
    std::string references = {};
    std::string encrypted = {};
    // Set to false to store a copy that has no content row.
    bool withData = true;
  };
  // Inserts the copy first, then a content row if the account has none for this message id. Two
  // copies of "m1" in one account share a row, and the second copy's `to`, `references` and
  // `encrypted` are then ignored, as those fields go only into the content row. The same message
  // id in another account gets a content row of its own.
  static models::KtlEmail Copy(const Msg& m) {
    models::KtlEmail e;
    e.EmailAccountId = m.account;
    e.FolderId = m.folder;
    e.MessageId = m.messageId;
    e.UniqueIdentifier = m.uid;
    e.TimeSent = m.time;
    e.IsRead = m.read;
    e.IsFlagged = m.flagged;
    e.ConversationID = m.conversation;
    e.Subject = m.subject;
    e.FromEmailAddress = m.from;
    e.KtlUserId = kUser;
    e.Identifier = "id-" + std::to_string(++serial_);
    EXPECT_TRUE(models::AddKtlEmail(e).ok());
    if (m.withData && !models::GetKtlEmailDataByMessageId(m.account, m.messageId).ok()) {
      models::KtlEmailData d;
      d.EmailAccountId = m.account;
      d.MessageId = m.messageId;
      // Reuses the number of the copy that brought the row about, so these numbers have gaps where
      // a copy found its content already there.
      d.Identifier = "data-" + std::to_string(serial_);
      d.TimeSent = m.time;
      d.Subject = m.subject;
      d.ToEmailAddress = m.to;
      d.FromEmailAddress = m.from;
      d.References = m.references;
      d.EncryptedDataFileName = m.encrypted;
      d.KtlUserId = kUser;
      auto added = models::AddKtlEmailData(d);
      EXPECT_TRUE(added.ok()) << added.err.message();
    }
    return e;
  }

  // An address has one row: a second participant with it reuses the first's.
  static int64_t EmailUser(const std::string& address, const std::string& name = "") {
    auto user = models::FirstOrCreateEmailUser(address, name);
    EXPECT_TRUE(user.ok()) << user.err.message();
    return user.value.Id;
  }
  static void Recipient(const std::string& messageId, const std::string& address, const std::string& role) {
    models::RecipientEmail r;
    r.MessageId = messageId;
    // Creates the address row when needed, so a test need not call EmailUser beforehand.
    r.EmailUserId = EmailUser(address);
    r.RecipientType = role;
    EXPECT_TRUE(models::FirstOrCreateRecipientEmail(r).ok());
  }
  static void Attachment(int64_t emailId, const std::string& messageId) {
    models::EmailAttachment a;
    a.EmailId = emailId;
    a.MessageId = messageId;
    a.FileName = "f";
    EXPECT_TRUE(models::AddEmailAttachment(a).ok());
  }
  static models::KtlEmailConversation Conversation(int64_t account, const std::string& subject = "Hello") {
    auto c = models::NewKtlEmailConversation(account, subject);
    EXPECT_TRUE(models::AddKtlEmailConversation(c).ok());
    return c;
  }

  // Empties every table (ids start again), for table tests that set up anew per case.
  static void EmptyTables() {
    // ASSERT leaves this function at the first failure, but the calling test carries on unless it
    // checks for that.
    for (const auto& t : orm::RegisteredTables()) ASSERT_FALSE(orm::Exec("DELETE FROM " + orm::QuoteIdent(t.name)));
    // SQLite keeps the last id of AUTOINCREMENT tables here, and deleting a table's rows does not
    // reset it.
    ASSERT_FALSE(orm::Exec("DELETE FROM sqlite_sequence"));
  }

  // Shared by all tests in the process and not reset by EmptyTables. Identifiers stay unique, but
  // a test should read them from the returned row rather than expect "id-1".
  inline static int serial_ = 0;
};

}  // namespace models_test
