// The message store's tables as stored: column names, kinds and defaults that
// stored files and other packages rely on, and the indexes its queries need.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "models/store/email_attachment.h"
#include "models/store/ktl_email.h"
#include "orm/db.h"
#include "orm/schema.h"
#include "support/models/store_fixture.h"

namespace {

using models_test::StoreTest;

// "name type default" per column, in table order.
std::vector<std::string> Columns(const std::string& table) {
  std::vector<std::string> out;
  auto rows = orm::Query("SELECT name, type, dflt_value, pk FROM pragma_table_info(?) ORDER BY cid", {orm::Value(table)});
  for (const auto& r : rows.value) {
    std::string type = orm::detail::ToText(r[1]);
    // Types are compared in lower case, so the case used in the schema does not matter. The cast
    // to unsigned char is needed because tolower is undefined for negative values.
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string col = orm::detail::ToText(r[0]) + " " + type;
    // The default is the SQL text as declared, so an empty string shows as two quotes: "subject
    // varchar(128) ''", and a number as "folder_id integer 0". For a key column "pk" stands in
    // place of the default, as in "id integer pk".
    if (orm::detail::ToInt(r[3])) col += " pk";
    else col += " " + orm::detail::ToText(r[2]);
    out.push_back(col);
  }
  return out;
}

// "[unique ](col, col)[ where ...]" per index, expressions written as stored.
std::set<std::string> Indexes(const std::string& table) {
  std::set<std::string> out;
  // The column name unique is quoted because it is an SQL keyword.
  auto list = orm::Query("SELECT name, \"unique\", partial FROM pragma_index_list(?)", {orm::Value(table)});
  for (const auto& r : list.value) {
    std::string name = orm::detail::ToText(r[0]);
    auto sql = orm::Query("SELECT sql FROM sqlite_master WHERE name = ?", {orm::Value(name)});
    std::string text = sql.value.empty() ? "" : orm::detail::ToText(sql.value[0][0]);
    std::string desc = orm::detail::ToInt(r[1]) ? "unique (" : "(";
    auto cols = orm::Query("SELECT name, cid FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno", {orm::Value(name)});
    for (size_t i = 0; i < cols.value.size(); ++i) {
      const auto& c = cols.value[i];
      // SQLite reports -2 as the column number of an expression and gives it no name, so a fixed
      // mark is shown in its place.
      std::string col = orm::detail::ToInt(c[1]) == -2 ? "<expr>" : orm::detail::ToText(c[0]);
      desc += (i ? ", " : "") + col;
    }
    desc += ")";
    size_t where = text.find(" WHERE ");
    // The offset 6 skips the blank and the word WHERE but keeps the blank after it: " WHERE
    // is_read = 0" becomes " where is_read = 0". The search is for upper case, so the schema has
    // to write the keyword that way.
    if (orm::detail::ToInt(r[2]) && where != std::string::npos) desc += " where" + text.substr(where + 6);
    // Being a set, the result does not depend on the order in which indexes were made, and two
    // indexes with the same description count as one.
    out.insert(desc);
  }
  return out;
}

// The lists are compared whole and in table order, so a column that is added, dropped, moved or
// given another type or default fails here. The difference between bool and integer counts as
// well, although SQLite stores both as numbers.
TEST_F(StoreTest, TablesHaveTheColumnsKindsAndDefaultsOtherCodeReadsByName) {
  const std::map<std::string, std::vector<std::string>> tables = {
      {"email",
       {"id integer pk", "conversation_id integer 0", "identifier varchar(128) ''", "unique_identifier varchar(128) ''",
        "from_email_address varchar(128) ''", "from_personal_string varchar(128) ''", "folder_id integer 0",
        "email_account_id integer 0", "time_sent integer 0", "expires_at integer 0", "is_read integer 0",
        "is_flagged integer 0", "is_deleted integer 0", "is_draft integer 0", "is_downloaded integer 0",
        "subject varchar(128) ''", "ktl_user_id integer 0", "message_id varchar(128) ''",
        "ktl_message_id varchar(128) ''", "imap_synch_id integer 0", "non_ktl_status varchar(128) ''",
        "synched_with_api integer 0", "is_local bool 0", "in_reply_to_message_id varchar(128) ''"}},
      {"ktl_email_data",
       {"id integer pk", "email_account_id integer 0", "identifier varchar(128) ''", "message_id varchar(128) ''",
        "in_reply_to_message_id varchar(128) ''", "from_email_address varchar(128) ''",
        "from_personal_string varchar(128) ''", "from_user_id integer 0", "time_sent integer 0", "expires_at integer 0",
        "content_type varchar(128) ''", "has_attachments integer 0", "plain_text_message_file_name varchar(128) ''",
        "html_message_file_name varchar(128) ''", "encrypted_data_file_name varchar(128) ''",
        "password_data_file_name varchar(128) ''", "to_email_address varchar(128) ''", "subject varchar(128) ''",
        "signature_data_file_name varchar(128) ''", "ktl_verification_code varchar(128) ''", "is_verified integer 0",
        "is_signed integer 0", "verification_retried integer 0", "is_downloaded integer 0",
        "ktl_message_id varchar(128) ''", "ktl_user_id integer 0", "references varchar(128) ''",
        "ktl_api_encrypted_message_type varchar(128) ''"}},
      {"email_meta",
       {"id integer pk", "email_id integer 0", "email_type varchar(128) ''", "draft_email_identifier varchar(128) ''",
        "status varchar(128) ''", "state varchar(128) ''", "request_data_file_path varchar(128) ''", "is_draft bool 0"}},
      {"recipient_email",
       {"id integer pk", "email_user_id integer 0", "message_id varchar(128) ''", "recipient_type text ''",
        "public_key_content text ''"}},
      {"ktl_email_conversations",
       {"id integer pk", "email_account_id integer 0", "conversation_id varchar(128) ''", "num_messages integer 0",
        "subject varchar(128) ''", "has_encrypted_email bool 0"}},
      {"ktl_email_conversation_folders",
       {"id integer pk", "conversation_id integer 0", "email_account_id integer 0", "folder_id integer 0",
        "latest_time_sent integer 0"}},
      {"ktl_email_data_reference",
       {"id integer pk", "ktl_email_data_id integer 0", "email_account_id integer 0", "reference varchar(128) ''"}},
  };
  for (const auto& [table, columns] : tables) EXPECT_EQ(Columns(table), columns) << table;
}

// The sets must be equal, so an index too many fails just like a missing one, and a new index has
// to be entered here. On ktl_email_data the plain index and the two partial ones share their
// columns and differ only in condition and uniqueness.
TEST_F(StoreTest, IndexesCoverTheLookupKeysAndJoins) {
  const std::map<std::string, std::set<std::string>> indexes = {
      {"email",
       {"(identifier)", "(ktl_message_id)", "(message_id, email_account_id)", "(folder_id, unique_identifier)",
        "(conversation_id, folder_id, time_sent)", "(folder_id, time_sent)", "(<expr>, email_account_id)",
        "(email_account_id, time_sent, message_id) where message_id != ''",
        "(email_account_id, in_reply_to_message_id) where in_reply_to_message_id != ''",
        "unique (folder_id, unique_identifier) where unique_identifier != ''",
        "(folder_id, email_account_id, message_id, is_read, is_deleted) where is_read = 0 AND is_deleted = 0",
        "(folder_id, ktl_user_id, email_account_id, is_deleted)"}},
      {"ktl_email_data",
       {"unique (email_account_id, message_id) where message_id != ''", "(email_account_id, message_id)",
        "(email_account_id, message_id) where encrypted_data_file_name != ''"}},
      {"email_meta", {"(email_id)"}},
      {"recipient_email", {"(message_id, email_user_id, recipient_type)"}},
      {"ktl_email_conversations", {"(conversation_id)"}},
      {"ktl_email_conversation_folders",
       {"unique (conversation_id, folder_id, email_account_id)", "(folder_id, latest_time_sent, conversation_id)",
        "(email_account_id, latest_time_sent)", "(folder_id, email_account_id)",
        "(folder_id, email_account_id, latest_time_sent, conversation_id)"}},
      {"ktl_email_data_reference", {"(ktl_email_data_id)", "(email_account_id, reference)"}},
  };
  for (const auto& [table, want] : indexes) EXPECT_EQ(Indexes(table), want) << table;
  // One trigger must sit on the content table, neither none nor two.
  auto trigger = orm::Query("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'ktl_email_data'");
  EXPECT_EQ(orm::detail::ToInt(trigger.value[0][0]), 1);
}

TEST_F(StoreTest, ContentRowsAreUniquePerAccountAndNonEmptyMessageId) {
  // Returns the whole result and not just the id, because the test looks at the error of the
  // refused row as well.
  auto add = [](int64_t account, const std::string& messageId) {
    models::KtlEmailData d;
    d.EmailAccountId = account;
    d.MessageId = messageId;
    return models::AddKtlEmailData(d);
  };
  EXPECT_TRUE(add(1, "m@x").ok());
  EXPECT_TRUE(add(2, "m@x").ok());  // another account holds its own
  auto dup = add(1, "m@x");
  ASSERT_TRUE(dup.err);
  // The word comes from SQLite's own message, so this shows that the key refused the row and not
  // some other failure.
  EXPECT_NE(dup.err.message().find("UNIQUE"), std::string::npos);
  // The unique index holds only rows whose message_id is not empty, so these two rows never meet
  // in it.
  EXPECT_TRUE(add(1, "").ok());  // messages without Message-ID keep a row each
  EXPECT_TRUE(add(1, "").ok());
  // Values longer than the declared size are stored whole.
  std::string longRefs(5000, 'r');
  models::KtlEmailData d;
  d.EmailAccountId = 3;
  d.MessageId = "long@x";
  d.References = longRefs;
  ASSERT_TRUE(models::AddKtlEmailData(d).ok());
  // The column is declared varchar(128), but SQLite does not enforce that length, so all 5000
  // characters must come back.
  EXPECT_EQ(models::GetKtlEmailDataByMessageId(3, "long@x").value.References, longRefs);
}

TEST_F(StoreTest, AFolderHoldsEachUidOnce) {
  struct Case {
    const char* what;
    int64_t folder;
    std::string uid;
    bool stored;
  };
  // The cases run in this order on one database and build on each other: the second is refused
  // only because the first was stored. Rows with an empty UID lie outside the unique index, so a
  // folder can hold several of them.
  const Case cases[] = {
      {"a first UID", 1, "7", true},
      {"the same UID in the same folder", 1, "7", false},
      {"the same UID in another folder", 2, "7", true},
      {"a copy without a UID yet", 1, "", true},
      {"another copy without a UID", 1, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    models::KtlEmail e;
    e.FolderId = c.folder;
    e.EmailAccountId = 1;
    e.UniqueIdentifier = c.uid;
    auto id = models::AddKtlEmail(e);
    EXPECT_EQ(id.ok(), c.stored);
    if (!c.stored) {
      // The violation must arrive as a Conflict, so that a caller can tell a UID already stored
      // from other database errors.
      EXPECT_TRUE(id.err.Is(ktl::ErrorKind::Conflict)) << id.err.message();
    }
  }
}

// A database written before the key may hold a UID twice in a folder: the
// schema step keeps one row of each pair (the downloaded one, else the
// oldest) and their attachment rows, and leaves every other row alone.
TEST_F(StoreTest, RowsHoldingAUidTwiceAreMendedBeforeTheKey) {
  // As such a database is: without the key.
  auto key = orm::Query(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'email' AND sql LIKE 'CREATE UNIQUE%'");
  ASSERT_TRUE(key.ok());
  // Exactly one unique index is expected on email. With a second one, dropping the first found
  // might leave the real key in place, and the rows below could not be stored.
  ASSERT_EQ(key.value.size(), 1u);
  // The name is looked up and not written out, so the test does not depend on how the schema names
  // its indexes.
  ASSERT_FALSE(orm::Exec("DROP INDEX " + orm::QuoteIdent(orm::detail::ToText(key.value[0][0]))));
  ASSERT_EQ(Indexes("email").count("unique (folder_id, unique_identifier) where unique_identifier != ''"), 0u);
  struct Row {
    const char* name;
    int64_t folder;
    const char* uid;
    int downloaded;
    bool kept;
  };
  // In folder 1, UID 5 has two header-only rows, so the older stays. UID 6 has three: the
  // header-only one goes although it is the oldest, and of the two downloaded ones the older
  // stays. The remaining rows share no UID within their folder, or have none, and must all
  // survive.
  const Row rows[] = {
      {"first of two header-only", 1, "5", 0, true},   {"second of two header-only", 1, "5", 0, false},
      {"header-only before", 1, "6", 0, false},        {"the downloaded one", 1, "6", 1, true},
      {"downloaded later too", 1, "6", 1, false},      {"alone", 1, "8", 0, true},
      {"same UID elsewhere", 2, "5", 0, true},         {"no UID", 1, "", 0, true},
      {"no UID again", 1, "", 0, true},
  };
  // The pointers refer to the array above, which outlives the map. Rows are added in array order,
  // so the earlier entry of a pair is the older row.
  std::map<int64_t, const Row*> byId;
  for (const auto& r : rows) {
    models::KtlEmail e;
    e.Identifier = r.name;
    e.FolderId = r.folder;
    e.EmailAccountId = 1;
    e.UniqueIdentifier = r.uid;
    e.IsDownloaded = r.downloaded;
    auto id = models::AddKtlEmail(e);
    ASSERT_TRUE(id.ok()) << r.name;
    byId[id.value] = &r;
    // Each row gets one attachment, so the count at the end shows whether attachments went along
    // with their row: one for a kept row, none for a removed one.
    models::EmailAttachment a;
    a.EmailId = id.value;
    a.FileName = r.name;
    ASSERT_TRUE(models::AddEmailAttachment(a).ok());
  }
  // SQLite refuses to create a unique index while duplicates exist, so this step succeeds only if
  // the rows are mended before the key is made again.
  ASSERT_FALSE(orm::SyncSchema());
  ASSERT_FALSE(orm::SyncSchema());  // nothing left to mend: it changes nothing
  for (const auto& [id, r] : byId) {
    SCOPED_TRACE(r->name);
    EXPECT_EQ(models::GetKtlEmailById(id).ok(), r->kept);
    auto atts = orm::Query("SELECT COUNT(*) FROM email_attachment WHERE email_id = ?", {orm::Value(id)});
    EXPECT_EQ(orm::detail::ToInt(atts.value.at(0).at(0)), r->kept ? 1 : 0);
  }
  // The key must be back as well, since mended rows without it could be doubled again.
  EXPECT_EQ(Indexes("email").count("unique (folder_id, unique_identifier) where unique_identifier != ''"), 1u);
}

}  // namespace
