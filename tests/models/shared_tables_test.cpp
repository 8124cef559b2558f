// The tables other areas build on: their stored shape, their JSON keys, and
// the few lookups declared with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/accounts/email_account.h"
#include "models/store/email_attachment.h"
#include "models/accounts/email_settings.h"
#include "models/store/email_user.h"
#include "models/mail/folder.h"
#include "models/contacts/friendship.h"
#include "models/keys/pgp_key.h"
#include "models/contacts/user_contact.h"
#include "support/models/models_db.h"
#include "orm/db.h"
#include "orm/json.h"
#include "platform/secret_store.h"
#include "support/kit/log_capture.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Checks the mail account, settings, key, folder, address, attachment and friendship models on a
// new database per test. The first tests compare the stored columns with written lists, and the
// JSON keys with the columns SQLite reports; the later ones write rows through the models and
// follow them through lookups, lists, updates and deletes. Account and Settings insert a
// ready-made row and return it with its id, so an account has to be added before the settings that
// refer to it. The test of the old server types and levels needs no database and runs outside the
// fixture.
class SharedTablesTest : public models_test::ModelsDbTest {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The same address
  // may be added for several owners, as no index forbids it.
  static models::EmailAccount Account(int64_t owner, const std::string& email, int64_t primary) {
    models::EmailAccount a;
    a.EmailAccountKtlUserId = owner;
    a.EmailAccountEmail = email;
    a.EmailAccountIsPrimary = primary;
    a.EmailAccountEnabled = 1;
    EXPECT_TRUE(models::AddEmailAccount(a).ok());
    return a;
  }
  // Sets the sign-in flag and the service name to values other than the defaults, so that an
  // account with settings can be told from one without.
  static models::EmailSettings Settings(int64_t accountId, const std::string& provider) {
    models::EmailSettings s;
    s.EmailAccountId = accountId;
    s.IsAuthenticated = 1;
    s.OauthServiceProvider = "google";
    s.EmailProvider = provider;
    EXPECT_TRUE(models::AddEmailSettings(s).ok());
    return s;
  }
  // Gives -1 when the query fails, which no real count can equal. The table name is quoted into
  // the text because SQL has no bound parameters for identifiers.
  static int64_t Count(const std::string& table) {
    auto rows = orm::Query("SELECT count(*) FROM " + orm::QuoteIdent(table));
    return rows.ok() ? orm::detail::ToInt(rows.value[0][0]) : -1;
  }
};

// Column name, declared kind (with its size) and, where it is not the zero of
// its kind, the default: what the template database and every synchronised
// database carry. None of these tables has an index besides its key, but for
// the message store's lookups of attachment rows by copy and by Message-ID.
TEST_F(SharedTablesTest, TablesCarryTheirColumnsKindsAndDefaults) {
  const std::string I = "integer", V = "varchar(128)", T = "text";
  // Each entry is the line the loop below builds: name, type and, only for a default that is not
  // zero, an equals sign with its text. For example, conversation_view_enabled gives
  // "conversation_view_enabled bool =1".
  std::map<std::string, std::vector<std::string>> want = {
      {"email_account",
       {"id " + I, "email_account_ktl_email_account_id " + I, "email_account_email " + V,
        "email_account_ktl_user_id " + I, "email_account_personal_string " + V, "email_account_is_primary " + I,
        "email_account_enabled " + I, "signature " + V, "conversation_view_enabled bool =1"}},
      {"email_settings",
       {"id " + I, "email_account_id " + I, "ktl_incoming_id " + I, "ktl_outgoing_id " + I, "email_address " + V,
        "incoming_username " + V, "incoming_password " + V, "incoming_server_type " + V,
        "incoming_server_host " + V, "incoming_server_port " + I, "incoming_security_type " + T,
        "outgoing_username " + V, "outgoing_password " + V, "outgoing_server_type " + V,
        "outgoing_server_host " + V, "outgoing_server_port " + I, "outgoing_security_type " + T,
        "is_authenticated " + I, "use_oauth " + I, "access_token " + V, "refresh_token " + V,
        "token_expires_at " + I, "oauth_service_provider " + V, "failed_login_attempt " + I,
        "same_incoming_outgoing_password " + I, "email_provider " + V}},
      {"pgp_key",
       {"id " + I, "pgp_key_ktl_user_id " + I, "server_key_id " + I, "pgp_key_email " + V, "fingerprint " + V,
        "content " + V, "key_id " + V, "algorithm " + V, "key_type " + V, "time_to_live " + I, "uploaded_at " + I,
        "exported_at " + I, "pgp_key_expires_at " + I, "revoked_at " + I, "is_active " + I, "is_synced " + I,
        "purpose " + V, "uids " + V}},
      {"folder",
       {"id " + I, "name " + V, "full_name " + V, "identifier " + V, "visible " + I, "restricted " + I,
        "folder_email_account_id " + I, "email_account_server_id " + I, "parent_id " + I, "parent_name " + V,
        "folder_level " + I, "last_uid " + I, "mail_count " + I, "unseen " + I, "type " + I, "extra " + V,
        "ktl_user_id " + I, "ordering " + I, "folder_type varchar(255)", "delimeter varchar(255)",
        "expanded " + I + " =1"}},
      {"email_user", {"id " + I, "email_user_email_address " + V, "email_user_personal_string " + V}},
      {"email_attachment",
       {"id " + I, "email_id " + I, "file_name " + V, "message_id " + V, "attachment_path " + V,
        "ktl_user_id " + I, "x_attachment_id " + V, "inline " + I}},
      {"friendship",
       {"id " + I, "user_id " + I, "friend_user_id " + I, "server_friend_user_id " + I, "invited_at " + I,
        "friendship_expires_at " + I, "accepted_at " + I, "ended_at " + I, "trust_level " + T,
        "blocked_at " + I, "requested_at " + I, "friendship_status " + T, "num_mutual_contacts " + I}},
  };
  for (const auto& [table, columns] : want) {
    SCOPED_TRACE(table);
    auto info = orm::Query("SELECT name, type, dflt_value, pk FROM pragma_table_info(?) ORDER BY cid",
                           {orm::Value(table)});
    ASSERT_TRUE(info.ok()) << info.err.message();
    std::vector<std::string> got;
    for (const auto& r : info.value) {
      std::string type = orm::detail::ToText(r[1]);
      std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string line = orm::detail::ToText(r[0]) + " " + type;
      std::string def = orm::detail::ToText(r[2]);
      // A zero default, in number or quoted form, adds nothing to the line, so the lists above
      // name only the defaults that matter.
      if (def != "0" && def != "''" && !def.empty()) line += " =" + def;
      got.push_back(line);
    }
    EXPECT_EQ(got, columns);
    ASSERT_FALSE(info.value.empty());
    EXPECT_EQ(orm::detail::ToInt(info.value[0][3]), 1) << "id is the primary key";
    auto indexes = orm::Query(
        "SELECT group_concat(info.name) FROM pragma_index_list(?) AS list, pragma_index_info(list.name) AS info "
        "GROUP BY list.name ORDER BY 1",
        {orm::Value(table)});
    ASSERT_TRUE(indexes.ok()) << indexes.err.message();
    std::vector<std::string> indexed;
    for (const auto& r : indexes.value) indexed.push_back(orm::detail::ToText(r[0]));
    // The addresses of email_user are unique: racing synchronisations make one
    // row; one friendship row per pair of people.
    const std::vector<std::string> wantIndexed =
        table == "email_attachment" ? std::vector<std::string>{"email_id", "message_id"}
        : table == "email_user"     ? std::vector<std::string>{"email_user_email_address"}
        : table == "friendship"     ? std::vector<std::string>{"user_id,friend_user_id"}
                                    : std::vector<std::string>{};
    EXPECT_EQ(indexed, wantIndexed);
  }
}

// A value of the declared kind under every JSON key of T's model, each one
// different, read into a record and written out again.
template <typename T>
std::pair<json, json> RoundTrip(const json& extra = json::object()) {
  json in = json::object();
  int n = 0;
  // The keys come from the model itself, so a misnamed key would survive the trip unnoticed. The
  // caller's comparison with the database columns is what catches it.
  for (const auto& c : orm::ModelFor<T>().Def().columns) {
    ++n;
    switch (c.type) {
      // The offset keeps the numbers away from 0 and 1, and the counter makes each differ: an
      // integer in third place gets 1003. Two fields swapped on the way cannot go unseen.
      case orm::ColumnType::Integer: in[c.json] = 1000 + n; break;
      case orm::ColumnType::Real: in[c.json] = n + 0.5; break;
      // A boolean cannot be made distinct, so it gets the value that a field left unread would not
      // have.
      case orm::ColumnType::Boolean: in[c.json] = true; break;
      case orm::ColumnType::Text: in[c.json] = "value-" + std::to_string(n); break;
    }
  }
  // Adds the keys that are no columns of the model, such as the two lists of a contact.
  in.update(extra);
  T record{};
  // The record starts out value-initialised, so a key that is not read leaves a zero or empty
  // field and shows up as a difference in the output.
  from_json(in, record);
  json out = record;
  return {in, out};
}

// Each record's JSON carries exactly the interface's keys (misspellings
// included) and reads back into the same record.
TEST_F(SharedTablesTest, JsonKeysAndRoundTrip) {
  auto keysOf = [](const std::string& table) {
    std::set<std::string> out;
    auto info = orm::Query("SELECT name FROM pragma_table_info(?)", {orm::Value(table)});
    for (const auto& r : info.value) out.insert(orm::detail::ToText(r[0]));
    return out;
  };
  std::set<std::string> pgp = keysOf("pgp_key");
  // For this one field the JSON key is spelled differently from its column, so the set taken from
  // the table is adjusted. Correcting the key in the model would break the interface.
  pgp.erase("fingerprint");
  pgp.insert("fingerpritn");
  const json contactLists = {{"emails", json::array({{{"email_address", "a@b.example"}, {"domain", "other"}}})},
                             {"social_medias", json::array({{{"id", 3}, {"site_type", "twitter"}}})}};
  struct Case {
    std::string record;
    std::set<std::string> keys;  // the keys the interface reads
    std::pair<json, json> trip;  // (what was read, what was written back)
  };
  // The round trips run while this list is being built, before the loop starts. The keys of
  // UserContact are written out by hand instead of being read from a table.
  std::vector<Case> cases = {
      {"EmailAccount", keysOf("email_account"), RoundTrip<models::EmailAccount>()},
      {"EmailSettings", keysOf("email_settings"), RoundTrip<models::EmailSettings>()},
      {"PgpKey", pgp, RoundTrip<models::PgpKey>()},
      {"EmailFolder", keysOf("folder"), RoundTrip<models::EmailFolder>()},
      {"EmailUser", keysOf("email_user"), RoundTrip<models::EmailUser>()},
      {"EmailAttachment", keysOf("email_attachment"), RoundTrip<models::EmailAttachment>()},
      {"Friendship", keysOf("friendship"), RoundTrip<models::Friendship>()},
      {"UserContact",
       {"id", "ktl_id", "first_name", "last_name", "primary_email_address", "avatar_file_name", "avatar_url",
        "medium_avatar_url", "is_ktl_user", "primary_email_id", "ktl_user_status", "fully_trusted_by",
        "partially_trusts", "fully_trusts", "user_id", "friend_user_id", "server_friend_id", "invited_at",
        "friendship_expires_at", "accepted_at", "ended_at", "trust_level", "blocked_at", "requested_at",
        "friendship_status", "num_mutual_contacts", "emails", "social_medias"},
       RoundTrip<models::UserContact>(contactLists)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const auto& [read, written] = c.trip;
    std::set<std::string> keys;
    for (const auto& [k, v] : written.items()) keys.insert(k);
    EXPECT_EQ(keys, c.keys);
    // Equality of the whole objects means that no key was dropped or added and no value changed.
    EXPECT_EQ(written, read);
  }

  // The list row of the accounts: the account's keys and five of its own.
  models::EmailAccountWithSettings row;
  // Apart from this entry the row holds only defaults, so the check also shows that a key is
  // written even when its field is empty.
  row.SignatureAttachments.push_back(json{{"Id", 4}});
  const json rowJson = row;
  std::set<std::string> keys;
  for (const auto& [k, v] : rowJson.items()) keys.insert(k);
  std::set<std::string> want = keysOf("email_account");
  want.insert({"domain", "is_authenticated", "oauth_service_provider", "email_provider", "signature_attachments"});
  EXPECT_EQ(keys, want);

  models::PgpKey key;
  key.Fingerprint = "0123456789ABCDEF0123456789ABCDEF01234567";
  EXPECT_EQ(json(key)["fingerpritn"], key.Fingerprint);
  // The record must write the odd spelling alone, not both.
  EXPECT_FALSE(json(key).contains("fingerprint"));
}

TEST_F(SharedTablesTest, AccountListPutsThePrimaryFirstWithItsSettings) {
  auto a = Account(7, "first@example.org", 0);
  auto b = Account(7, "main@gmail.com", 1);
  auto c = Account(7, "third@outlook.com", 0);
  // Same address as an account of owner 7, so the list has to select by owner and not by address.
  Account(8, "main@gmail.com", 1);  // another owner
  Settings(b.Id, "provider-gmail");

  auto rows = models::GetAllEmailAccountWithSettings(7, "");
  std::vector<int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.Id);
  // The accounts were added in the order a, b, c. The primary one, b, moves to the front and the
  // others keep their order by id.
  EXPECT_EQ(ids, (std::vector<int64_t>{b.Id, a.Id, c.Id}));
  ASSERT_EQ(rows.size(), 3u);
  // The domain is derived from the address: gmail.com gives gmail, outlook.com gives outlook, and
  // example.org falls under other.
  EXPECT_EQ(rows[0].Domain, "gmail");
  EXPECT_EQ(rows[0].IsAuthenticated, 1);
  EXPECT_EQ(rows[0].OauthServiceProvider, "google");
  EXPECT_EQ(rows[0].EmailProvider, "provider-gmail");
  EXPECT_EQ(rows[1].Domain, "other");
  EXPECT_EQ(rows[1].IsAuthenticated, 0);  // no settings row: the defaults
  EXPECT_EQ(rows[1].OauthServiceProvider, "");
  EXPECT_EQ(rows[2].Domain, "outlook");

  json row = rows[0];
  EXPECT_EQ(row["email_account_email"], "main@gmail.com");
  EXPECT_EQ(row["domain"], "gmail");
  EXPECT_EQ(row["is_authenticated"], 1);
  EXPECT_EQ(row["email_provider"], "provider-gmail");
  EXPECT_EQ(row["signature_attachments"], json::array());
  // The column's default is 1, but an insert through the model writes the record's own value,
  // which was left at false.
  EXPECT_EQ(row["conversation_view_enabled"], false);

  // With an address: only that exact address of that owner.
  struct Case {
    std::string address;
    std::vector<int64_t> want;
  };
  // Different case or a trailing space is already another address. The last text would match every
  // row if it were pasted into the SQL; compared as a value, it matches none.
  for (const Case& k : std::vector<Case>{{"first@example.org", {a.Id}},
                                         {"FIRST@example.org", {}},
                                         {"first@example.org ", {}},
                                         {"nobody@example.org", {}},
                                         {"x' OR '1'='1", {}}}) {
    SCOPED_TRACE(k.address);
    std::vector<int64_t> got;
    for (const auto& r : models::GetAllEmailAccountWithSettings(7, k.address)) got.push_back(r.Id);
    EXPECT_EQ(got, k.want);
  }
  // The function returns a plain list, so an owner without accounts gives an empty one and not a
  // no-rows error.
  EXPECT_TRUE(models::GetAllEmailAccountWithSettings(9, "").empty());
}

TEST_F(SharedTablesTest, DeletingAnAccountTakesItsSettingsAllOrNothing) {
  auto a = Account(7, "a@example.org", 1);
  auto b = Account(7, "b@example.org", 0);
  Settings(a.Id, "");
  auto keep = Settings(b.Id, "");

  {
    kestrelle_test::LogCapture capture;
    EXPECT_FALSE(models::DeleteEmailAccount(a.Id));
    // One line for the settings row and one for the account row.
    EXPECT_EQ(capture.Console(), "Number of records deleted in database: 1\nNumber of records deleted in database: 1\n");
  }
  EXPECT_TRUE(orm::IsNoRows(models::GetEmailAccountById(a.Id).err));
  EXPECT_TRUE(orm::IsNoRows(models::GetEmailSettingsByEmailAccountId(a.Id).err));
  // The settings of the other account must survive: the delete goes by account id.
  EXPECT_EQ(models::GetEmailSettingsByEmailAccountId(b.Id).value.Id, keep.Id);

  {
    kestrelle_test::LogCapture capture;
    auto err = models::DeleteEmailAccount(a.Id);
    EXPECT_TRUE(orm::IsNoRows(err)) << err.message();
    // With no account row to delete, the call ends in the no-rows error and reports no deletion.
    EXPECT_EQ(capture.Console(), "");
  }

  // The settings cannot be deleted: the account stays too, and nothing is printed.
  ASSERT_FALSE(orm::Exec("CREATE TRIGGER keep_settings BEFORE DELETE ON email_settings "
                         "BEGIN SELECT RAISE(ABORT, 'settings are pinned'); END"));
  {
    kestrelle_test::LogCapture capture;
    auto err = models::DeleteEmailAccount(b.Id);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("settings are pinned"), std::string::npos) << err.message();
    // The trigger makes the settings delete fail, which undoes the whole operation. A line printed
    // by then would report a deletion that did not last.
    EXPECT_EQ(capture.Console(), "");
  }
  EXPECT_TRUE(models::GetEmailAccountById(b.Id).ok());
  EXPECT_TRUE(models::GetEmailSettingsByEmailAccountId(b.Id).ok());
  ASSERT_FALSE(orm::Exec("DROP TRIGGER keep_settings"));

  // An account with no settings row is deleted alone.
  auto c = Account(7, "c@example.org", 0);
  // Missing settings are no error, whereas a missing account is one, as the second delete of a
  // showed.
  EXPECT_FALSE(models::DeleteEmailAccount(c.Id));
  // Accounts a and c are gone and b is left, with its settings.
  EXPECT_EQ(Count("email_account"), 1);
  EXPECT_EQ(Count("email_settings"), 1);
}

// The row windows of the list queries that read limit -1 their own way:
// keys and attachments give the default page from the first row, folders
// every row from the first.
TEST_F(SharedTablesTest, ListWindowsOfKeysAttachmentsAndFolders) {
  // Five rows more than the default page of 1000, so a list cut at the page size can be told from
  // a complete one.
  constexpr int kRows = 1005;
  // One transaction for all 3015 inserts spares a commit for each of them. The first error is
  // returned from the lambda and makes the assertion fail.
  ASSERT_FALSE(orm::Transaction([]() -> ktl::Error {
    for (int i = 0; i < kRows; ++i) {
      models::PgpKey k;
      k.KeyId = "K" + std::to_string(i);
      models::EmailAttachment a;
      a.FileName = "f" + std::to_string(i);
      models::EmailFolder f;
      f.Name = "n" + std::to_string(i);
      if (auto r = models::AddPgpKey(k); !r.ok()) return r.err;
      if (auto r = models::AddEmailAttachment(a); !r.ok()) return r.err;
      if (auto r = models::AddEmailFolder(f); !r.ok()) return r.err;
    }
    return {};
  }));
  struct Window {
    int64_t offset, limit;
    size_t keys, keysFirst, attachments, attachmentsFirst, folders, foldersFirst;  // count and first id
  };
  // Offset 5 with limit -1 gives keys 1 to 1000 but all 1005 folders. GetAllVersion differs, as
  // its -1 keeps the offset. With limit 0 the offset counts again: ids 6 to 1005 are exactly one
  // page. Any other negative limit means no limit at all, so offset 0 with limit -7 gives 1005
  // rows.
  std::vector<Window> windows = {
      {5, -1, 1000, 1, 1000, 1, kRows, 1},  // -1: the offset is ignored everywhere
      {5, 0, 1000, 6, 1000, 6, 1000, 6},    // 0: the default page after the offset
      {5, -2, kRows - 5, 6, kRows - 5, 6, kRows - 5, 6},
      {0, -7, kRows, 1, kRows, 1, kRows, 1},
      {2, 3, 3, 3, 3, 3, 3, 3},
  };
  auto summary = [](const auto& list) {
    // An empty list gives 0 as its first id, which no row has. The cast makes both halves of the
    // pair size_t, so that it can be compared with the pairs built from the window.
    return std::make_pair(list.value.rows.size(), list.value.rows.empty() ? 0 : size_t(list.value.rows[0].Id));
  };
  for (const auto& w : windows) {
    SCOPED_TRACE("offset " + std::to_string(w.offset) + " limit " + std::to_string(w.limit));
    auto keys = models::GetAllPgpKey({}, {}, {}, {}, w.offset, w.limit);
    auto attachments = models::GetAllEmailAttachment({}, {}, {}, {}, w.offset, w.limit);
    auto folders = models::GetAllEmailFolder({}, {}, {}, {}, w.offset, w.limit);
    ASSERT_TRUE(keys.ok() && attachments.ok() && folders.ok());
    EXPECT_EQ(summary(keys), std::make_pair(w.keys, w.keysFirst));
    EXPECT_EQ(summary(attachments), std::make_pair(w.attachments, w.attachmentsFirst));
    EXPECT_EQ(summary(folders), std::make_pair(w.folders, w.foldersFirst));
  }

  // Conditions, projection and the sort errors as every list query has them.
  auto one = models::GetAllPgpKey({{"key_id", "K7"}}, {"Id", "KeyId"}, {}, {}, 0, -1);
  ASSERT_TRUE(one.ok());
  // Fields were named, so the result is in maps and not in rows.
  ASSERT_EQ(one.value.maps.size(), 1u);
  // The key texts count from 0 and the ids from 1, so K7 has id 8. The condition uses the column
  // name key_id, while the fields and the answer use the field name KeyId.
  EXPECT_EQ(one.value.maps[0], (json{{"Id", 8}, {"KeyId", "K7"}}));
  EXPECT_EQ(models::GetAllPgpKey({}, {}, {"IsActive"}, {"up"}, 0, 0).err.message(), orm::kErrInvalidOrder);
  // An unknown column in a condition is an error instead of being ignored, and so is an unknown
  // field on the next line.
  EXPECT_FALSE(models::GetAllPgpKey({{"no_such_column", "1"}}, {}, {}, {}, 0, 0).ok());
  EXPECT_FALSE(models::GetAllPgpKey({}, {"NoSuchField"}, {}, {}, 0, 0).ok());
}

TEST_F(SharedTablesTest, KeysAreStoredWholeAndFoundByServerId) {
  models::PgpKey k;
  k.PgpKeyKtlUserId = 7;
  k.ServerKeyId = 41;
  k.KeyType = "public";
  // About 8000 characters in a column declared varchar(128): a cut at the declared size would show
  // in the comparison below.
  k.Content = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n" + std::string(8000, 'm') + "\n-----END PGP PUBLIC KEY BLOCK-----\n";
  // The column holds a list as JSON text in one string, and the second entry alone is longer than
  // the declared size.
  k.Uids = json::array({"ann@example.org", std::string(300, 'u') + "@example.org"}).dump();
  k.Id = 999;  // ignored: the database assigns it
  ASSERT_TRUE(models::AddPgpKey(k).ok());
  EXPECT_NE(k.Id, 999);
  // The copy keeps the server id 41, so two rows share it. No index forbids that, and a public and
  // a private key may both be stored under the same number.
  models::PgpKey twin = k;
  twin.KeyType = "private";
  ASSERT_TRUE(models::AddPgpKey(twin).ok());

  auto got = models::GetPgpKeyByServerId(41);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.Id, k.Id);  // the first row of that server id
  EXPECT_EQ(got.value.Content, k.Content);
  EXPECT_EQ(got.value.Uids, k.Uids);
  EXPECT_TRUE(orm::IsNoRows(models::GetPgpKeyByServerId(42).err));
  EXPECT_TRUE(orm::IsNoRows(models::GetPgpKeyById(twin.Id + 1).err));

  got.value.IsActive = 1;
  got.value.Content += "tail";
  // Writes every column of the record, so it must start from a complete row such as the one just
  // read.
  ASSERT_FALSE(models::UpdatePgpKeyById(got.value));
  EXPECT_EQ(models::GetPgpKeyById(k.Id).value.Content, k.Content + "tail");
  models::PgpKey missing;
  missing.Id = twin.Id + 1;
  EXPECT_TRUE(orm::IsNoRows(models::UpdatePgpKeyById(missing)));
  // The failed update above must not have inserted a row for the unknown id.
  EXPECT_EQ(Count("pgp_key"), 2);
}

TEST_F(SharedTablesTest, IdleFoldersAreTheAccountsInboxes) {
  // Returns the id the database assigned, so that the expected list below can be built from it.
  auto folder = [](int64_t account, const std::string& name, const std::string& type) {
    models::EmailFolder f;
    f.FolderEmailAccountId = account;
    f.Name = f.FullName = name;
    f.FolderType = type;
    // This is 2^32 - 1, too large for a signed 32-bit integer, which would turn it into -1. The
    // value has to survive the record, the column and the JSON.
    f.LastUid = 4294967295u;  // the largest UIDNEXT a server can report
    EXPECT_TRUE(models::AddEmailFolder(f).ok());
    return f.Id;
  };
  int64_t inbox = folder(3, "INBOX", "inbox");
  folder(3, "Sent", "sent");
  folder(3, "Inbox-like", "Inbox");  // the type is compared exactly
  int64_t second = folder(3, "Other/INBOX", "inbox");
  folder(4, "INBOX", "inbox");

  std::vector<int64_t> ids;
  for (const auto& f : models::GetImapIdleFolders(3)) ids.push_back(f.Id);
  // The folder type decides, not the name: "Other/INBOX" has type inbox and is included, while
  // "Inbox-like" has type "Inbox" and is not. The result is in order of id.
  EXPECT_EQ(ids, (std::vector<int64_t>{inbox, second}));
  EXPECT_TRUE(models::GetImapIdleFolders(5).empty());

  auto got = models::GetEmailFolderById(inbox);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.LastUid, 4294967295u);
  EXPECT_EQ(json(got.value)["last_uid"], 4294967295u);
  EXPECT_TRUE(got.value.IsInbox());
  EXPECT_FALSE(got.value.IsTrash());
  EXPECT_EQ(got.value.Expanded, 0);  // inserts write the record's value
  EXPECT_TRUE(orm::IsNoRows(models::GetEmailFolderById(inbox + 100).err));

  // A row written without the flag unfolds by default.
  ASSERT_FALSE(orm::Exec("INSERT INTO folder (name) VALUES ('raw')"));
  // The name is the only thing known about a row inserted by hand, so it is found through a
  // condition on it.
  auto raw = models::GetAllEmailFolder({{"name", "raw"}}, {}, {}, {}, 0, -1);
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw.value.rows.size(), 1u);
  EXPECT_EQ(raw.value.rows[0].Expanded, 1);
}

TEST(FixEmailServerLegacyData, MapsTheOldTypesAndLevelsOnly) {
  struct Case {
    std::string type, level, wantType, wantLevel;
  };
  // Type and level are converted separately: IMAP with SSL becomes Incoming, but the level stays
  // SSL. A text that matches no old name is kept as it is, including one with a space around it,
  // and a pair already in the new form comes back unchanged.
  std::vector<Case> cases = {
      {"imap", "ssl", "Incoming", "SSL/TLS"},
      {"IMAP", "SSL", "Incoming", "SSL"},  // types in any case, levels exactly
      {"Smtp", "starttls", "Outgoing", "STARTTLS"},
      {"smtp", "ssl_accept_all", "Outgoing", "SSL/TLS (Accept all certificates)"},
      {"imap", "starttls_accept_all", "Incoming", "STARTTLS (Accept all certificates)"},
      {"imap", "plain", "Incoming", "None"},
      {"Incoming", "SSL/TLS", "Incoming", "SSL/TLS"},
      {"pop3", "Plain", "pop3", "Plain"},
      {"", "", "", ""},
      {" imap", "ssl ", " imap", "ssl "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "|" + c.level);
    ktl_api_sdk::response::EmailServer in;
    in.Id = 12;
    in.Email = "ann@example.org";
    in.ServerType = c.type;
    in.Hostname = "imap.example.org";
    in.SslLevel = c.level;
    in.Port = 993;
    in.Username = "ann";
    auto out = models::FixEmailServerLegacyData(in);
    EXPECT_EQ(out.ServerType, c.wantType);
    EXPECT_EQ(out.SslLevel, c.wantLevel);
    // Putting the two converted fields back lets one comparison cover the rest of the record. The
    // id, address, host, port and user name were all filled in above, so a field that got lost
    // would show.
    out.ServerType = in.ServerType;
    out.SslLevel = in.SslLevel;
    EXPECT_EQ(out, in);  // nothing else changes
  }
}

std::string ReadAll(const fs::path& p) {
  // Binary mode, so that the bytes are compared as they are stored and no line ends are
  // translated.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SharedTablesTest, OauthTokensRestSealed) {
  const std::string access = "ya29.access-token-that-must-not-rest-in-the-clear";
  const std::string refresh = "1//refresh-token-that-must-not-rest-in-the-clear";
  auto account = Account(7, "ann@gmail.com", 1);
  models::EmailSettings s;
  s.EmailAccountId = account.Id;
  s.UseOauth = 1;
  // Sealing and opening are steps of the caller: the record goes into the table with sealed text
  // and comes out the same way, to be opened after the lookup.
  auto sealedAccess = models::SealOauthToken(access);
  auto sealedRefresh = models::SealOauthToken(refresh);
  ASSERT_TRUE(sealedAccess.ok() && sealedRefresh.ok());
  s.AccessToken = sealedAccess.value;
  s.RefreshToken = sealedRefresh.value;
  ASSERT_TRUE(models::AddEmailSettings(s).ok());

  auto stored = models::GetEmailSettingsByEmailAccountId(account.Id);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(models::OpenOauthToken(stored.value.AccessToken).value, access);
  EXPECT_EQ(models::OpenOauthToken(stored.value.RefreshToken).value, refresh);
  EXPECT_EQ(models::SealOauthToken("").value, "");
  EXPECT_EQ(models::OpenOauthToken("").value, "");
  EXPECT_TRUE(models::OpenOauthToken("").ok());

  // Neither the database file nor its journal holds the tokens' bytes.
  orm::CloseDatabase();
  // The database was closed first, so that what SQLite still held open has reached its files
  // before they are read.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    // With start position 0, rfind works as a test for a prefix. It accepts the database and the
    // files SQLite names after it by adding a suffix, and skips the key file in the same folder.
    if (entry.path().filename().string().rfind("ktl_db.sqlite", 0) != 0) continue;
    std::string bytes = ReadAll(entry.path());
    SCOPED_TRACE(entry.path().string());
    // A piece from the middle of the token is enough to find it, even if its beginning were stored
    // apart.
    EXPECT_EQ(bytes.find("access-token-that"), std::string::npos);
    EXPECT_EQ(bytes.find("refresh-token-that"), std::string::npos);
  }
  ASSERT_FALSE(orm::OpenDatabaseFile((dir_ / "ktl_db.sqlite").string()));

  // Under another master key the stored value does not open: an error, logged,
  // and never an empty token.
  platform::SecretStore::SetDefaultForTests(platform::SecretStore::WithKeyFile((dir_ / "other.key").string()));
  struct Bad {
    std::string name, stored;
  };
  // The three ways to fail are a sound value under the wrong key, plain text that was never
  // sealed, and a sealed value cut to its first 20 characters.
  for (const auto& b : std::vector<Bad>{{"sealed under another key", stored.value.AccessToken},
                                        {"not sealed at all", access},
                                        {"cut short", stored.value.AccessToken.substr(0, 20)}}) {
    SCOPED_TRACE(b.name);
    // A new capture for each case, so that the message of one cannot satisfy the check of the
    // next.
    kestrelle_test::LogCapture capture;
    auto opened = models::OpenOauthToken(b.stored);
    EXPECT_FALSE(opened.ok());
    EXPECT_EQ(opened.value, "");
    EXPECT_TRUE(capture.Contains("OAuth token of an e-mail account cannot be opened")) << capture.All();
    // The log has to name the problem without quoting the token. In the second case the text
    // passed in is the token itself.
    EXPECT_FALSE(capture.Contains("access-token-that"));
  }
}

TEST_F(SharedTablesTest, SettingsLookupsAndColumnUpdates) {
  auto account = Account(7, "ann@example.org", 1);
  // An account exists but has no settings yet: the lookup reports no rows instead of giving an
  // empty record.
  EXPECT_TRUE(orm::IsNoRows(models::GetEmailSettingsByEmailAccountId(account.Id).err));
  auto s = Settings(account.Id, "");
  // Two writers of different columns keep each other's change.
  models::EmailSettings tokens = s, logins = s;
  // Both copies come from the same read, and each changes one field the other does not know about.
  tokens.TokenExpiresAt = 1800000000;
  logins.FailedLoginAttempt = 2;
  ASSERT_FALSE(models::UpdateEmailSettingsColumnsById(tokens, {"TokenExpiresAt"}));
  // This copy still has the old expiry time, so a write of the whole row would undo the update
  // just made. The column is given by its column name here and by its field name in the call
  // above.
  ASSERT_FALSE(models::UpdateEmailSettingsColumnsById(logins, {"failed_login_attempt"}));
  auto got = models::GetEmailSettingsById(s.Id).value;
  EXPECT_EQ(got.TokenExpiresAt, 1800000000);
  EXPECT_EQ(got.FailedLoginAttempt, 2);
  // Neither an empty list nor an unknown column passes as a successful update that wrote nothing.
  EXPECT_TRUE(models::UpdateEmailSettingsColumnsById(tokens, {}));
  EXPECT_TRUE(models::UpdateEmailSettingsColumnsById(tokens, {"no_such_column"}));

  // An armored password is stored whole, whatever the declared size.
  got.IncomingPassword = "-----BEGIN PGP MESSAGE-----\n" + std::string(3000, 'p') + "\n-----END PGP MESSAGE-----";
  // In contrast to the column updates, this writes the whole record, so it uses the row read back
  // after both of them.
  ASSERT_FALSE(models::UpdateEmailSettingsById(got));
  EXPECT_EQ(models::GetEmailSettingsById(s.Id).value.IncomingPassword, got.IncomingPassword);

  kestrelle_test::LogCapture capture;
  EXPECT_FALSE(models::DeleteEmailSettings(s.Id));
  EXPECT_TRUE(orm::IsNoRows(models::DeleteEmailSettings(s.Id)));
  // The second delete found no row and printed nothing, so one line stands for the two calls.
  EXPECT_EQ(capture.Console(), "Number of records deleted in database: 1\n");
}

}  // namespace
