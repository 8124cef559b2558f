// The tables of the foundation: names the stored files rely on, constraints,
// the by-key lookups, and the template database the build writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <set>
#include <map>
#include <string>
#include <vector>

#include "conf/config.h"
#include "models/accounts/account_settings.h"
#include "models/contacts/general_settings.h"
#include "models/accounts/installation.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/oauth_access_token.h"
#include "models/register_all.h"
#include "models/update/version.h"
#include "orm/db.h"
#include "orm/init.h"
#include "orm/json.h"
#include "orm/schema.h"
#include "support/models/models_db.h"
#include "support/kit/log_capture.h"
#include "support/kit/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class ModelsTest : public models_test::ModelsDbTest {
 protected:
  // Gives the names in declaration order, thanks to the sort by cid. SQLite answers an unknown
  // table with no rows rather than an error, so a missing table shows up as an empty list in the
  // comparison.
  static std::vector<std::string> Columns(const std::string& table) {
    std::vector<std::string> out;
    auto rows = orm::Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {orm::Value(table)});
    for (const auto& r : rows.value) out.push_back(orm::detail::ToText(r[0]));
    return out;
  }
};

// Stored files and other parts of the program name these tables and columns.
const std::map<std::string, std::vector<std::string>>& ExpectedTables() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The order inside each list counts: it is compared with the column order of the table,
  // and a test that needs another order sorts its own copy.
  static const std::map<std::string, std::vector<std::string>> tables = {
      {"oauth_access_tokens",
       {"id", "resource_owner_id", "server_token", "client_token", "client_refresh_token", "server_refresh_token",
        "expires_in", "created_at"}},
      {"ktl_user",
       {"id", "ktl_id", "first_name", "last_name", "primary_email_address", "avatar_file_name", "avatar_url",
        "medium_avatar_url", "is_ktl_user", "primary_email_id", "active_public_key_id", "active_private_key_id",
        "fully_trusted_by", "partially_trusts", "fully_trusts", "ktl_user_status", "otp"}},
      {"account_settings",
       {"id", "ktl_account_id", "encrypt_email", "verify_email", "remember_passphrase_duration",
        "passphrase_file_name", "encrypted_passphrase", "passphrase_expires_in", "check_for_new_email_interval",
        "signature", "invite_accept_notification", "invite_request_notification", "last_notification_sync_time",
        "global_font", "signature_type", "theme"}},
      {"general_settings", {"id", "contact_permission_allowed"}},
      {"installation",
       {"id", "ktl_user_id", "device_id", "app_identifier", "app_name", "app_version", "device_type", "device_token",
        "locale_identifier", "api_version", "time_zone", "channels", "server_id", "os", "os_version"}},
      {"version",
       {"id", "app_version", "latest_version", "latest_version_type", "latest_version_path", "last_checked",
        "notified", "update_available"}},
  };
  return tables;
}

TEST_F(ModelsTest, TablesAndColumnsCarryTheirNames) {
  // EXPECT lets the loop go on after a mismatch, so one run reports every table that differs, each
  // under its name.
  for (const auto& [table, columns] : ExpectedTables()) EXPECT_EQ(Columns(table), columns) << table;
}

// Declared kinds and sizes, the one column default, and the unique indexes:
// the template and every database synchronised from these models carry them.
TEST_F(ModelsTest, ColumnKindsSizesDefaultsAndUniqueIndexes) {
  // Lower case, because the reported types are lowered before they are compared. Each list below
  // has one entry per column in the order of ExpectedTables: for version, the last entry B belongs
  // to update_available.
  const std::string I = "integer", B = "bool", V = "varchar(128)";
  struct Case {
    std::string table;
    std::vector<std::string> types;                 // in column order
    // The outer set ignores the order in which SQLite lists the indexes, but the inner vector
    // keeps the order of the columns: (server_token, client_token) is not the same index as
    // (client_token, server_token).
    std::set<std::vector<std::string>> uniques;     // columns of each unique index
  };
  std::vector<Case> cases = {
      {"oauth_access_tokens", {I, I, "varchar(64)", V, V, V, I, I}, {{"server_token"}, {"server_token", "client_token"}}},
      // One row per person and one settings row per user.
      {"ktl_user", {I, I, V, V, V, V, V, V, I, I, I, I, I, I, I, V, B}, {{"ktl_id"}}},
      {"account_settings", {I, I, I, I, V, V, V, I, I, V, I, I, V, V, V, V}, {{"ktl_account_id"}}},
      {"general_settings", {I, I}, {}},
      {"installation", {I, I, V, V, V, V, V, V, V, V, V, V, I, V, V}, {}},
      {"version", {I, V, V, V, V, I, I, B}, {}},
  };
  std::set<std::string> defaults;  // columns whose default is not the zero of their kind
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto info = orm::Query("SELECT name, type, pk, dflt_value FROM pragma_table_info(?) ORDER BY cid",
                           {orm::Value(c.table)});
    ASSERT_TRUE(info.ok()) << info.err.message();
    std::vector<std::string> types;
    for (const auto& r : info.value) {
      std::string type = orm::detail::ToText(r[1]);  // SQLite reports some kinds in capitals
      // The lambda takes unsigned char because std::tolower is undefined for negative values of a
      // plain char.
      std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return std::tolower(ch); });
      types.push_back(type);
      std::string def = orm::detail::ToText(r[3]);
      // SQLite reports a default as SQL text, so an empty text default arrives as two quote marks
      // and not as an empty string. The default of theme passes all three comparisons and is
      // recorded as account_settings.theme='light', quotes included.
      if (def != "0" && def != "''" && def != "") defaults.insert(c.table + "." + orm::detail::ToText(r[0]) + "=" + def);
    }
    EXPECT_EQ(types, c.types);
    // The checks on the first row below index into the result, so an empty one must end the test
    // here; the EXPECT above would let it run on.
    ASSERT_FALSE(info.value.empty());
    EXPECT_EQ(orm::detail::ToText(info.value[0][0]), "id");
    // The pk column gives the position within the primary key, counted from 1, and is 0 for a
    // column outside it.
    EXPECT_EQ(orm::detail::ToInt(info.value[0][2]), 1);  // the primary key

    std::set<std::vector<std::string>> uniques;
    // The word unique is quoted because it is an SQL keyword. Plain indexes are filtered out, and
    // the id column never appears, since an integer primary key is the row id itself and has no
    // index of its own.
    auto indexes = orm::Query("SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1", {orm::Value(c.table)});
    ASSERT_TRUE(indexes.ok());
    for (const auto& ix : indexes.value) {
      // Sorted by rank within the index, so that a two-column index is compared in its true column
      // order.
      auto cols = orm::Query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {ix[0]});
      std::vector<std::string> names;
      for (const auto& col : cols.value) names.push_back(orm::detail::ToText(col[0]));
      uniques.insert(names);
    }
    EXPECT_EQ(uniques, c.uniques);
  }
  // Gathered over all the tables and compared once: a second default that is not zero fails here
  // wherever it is added, and so does the loss of this one.
  EXPECT_EQ(defaults, (std::set<std::string>{"account_settings.theme='light'"}));
}

// The settings row is written as JSON under its column names.
TEST_F(ModelsTest, AccountSettingsJsonKeysAreTheColumnNames) {
  models::AccountSettings s;
  s.KtlAccountId = 3;
  s.RememberPassphraseDuration = "3600";
  json j = s;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // A copy, sorted because the JSON library keeps object keys in alphabetical order while the
  // expected list is in column order.
  std::vector<std::string> columns = ExpectedTables().at("account_settings");
  std::sort(columns.begin(), columns.end());
  EXPECT_EQ(keys, columns);
  EXPECT_EQ(j["ktl_account_id"], 3);
  EXPECT_EQ(j["remember_passphrase_duration"], "3600");
}

// Read back through the JSON library, a record answers a value of the wrong
// kind with the library's type error, as for the values the library reads
// itself, instead of a half-read record.
TEST_F(ModelsTest, RecordsReadFromJsonRefuseValuesOfTheWrongKind) {
  struct Case {
    const char* what;
    json in;
    // The record type is a template argument of get, so it cannot be stored as data; each case
    // brings its own reader instead.
    std::function<void(const json&)> read;
  };
  // The last case shows that one bad element fails the whole list: its first row is well formed,
  // and its second has the number 2 where text is expected.
  const std::vector<Case> cases = {
      {"text for a number", {{"ktl_account_id", "three"}}, [](const json& j) { (void)j.get<models::AccountSettings>(); }},
      {"a number for text", {{"remember_passphrase_duration", 3600}},
       [](const json& j) { (void)j.get<models::AccountSettings>(); }},
      {"not an object", json::array({1, 2}), [](const json& j) { (void)j.get<models::KtlUser>(); }},
      {"a list of rows with one bad row", json::array({{{"app_version", "2.0.0"}}, {{"app_version", 2}}}),
       [](const json& j) { (void)j.get<std::vector<models::Version>>(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Another exception of the library, such as its out_of_range, does not satisfy this check.
    EXPECT_THROW(c.read(c.in), json::type_error);
  }
  // What reads is read.
  auto read = json{{"ktl_account_id", 3}, {"remember_passphrase_duration", "3600"}}.get<models::AccountSettings>();
  // The input gave only two of the sixteen keys. An absent key is no error; only a value of the
  // wrong kind is.
  EXPECT_EQ(read.KtlAccountId, 3);
  EXPECT_EQ(read.RememberPassphraseDuration, "3600");
}

// Each table's list function hands its arguments to the list query in their
// places: offset before limit, fields, sort fields and orders.
TEST_F(ModelsTest, ListFunctionsPassTheirArgumentsInPlace) {
  using Fn = std::function<ktl::Result<std::vector<int64_t>>(const std::vector<std::string>& fields,
                                                             const std::vector<std::string>& sortby,
                                                             const std::vector<std::string>& order, int64_t offset,
                                                             int64_t limit)>;
  // Reduces the three models' different list types to plain ids, so that one table of calls serves
  // them all. An error is handed on before the value is looked at.
  auto ids = [](const auto& got) -> ktl::Result<std::vector<int64_t>> {
    if (!got.ok()) return got.err;
    std::vector<int64_t> out;
    // A call that names fields answers with maps keyed by field name, hence Id and not the column
    // name id; a call without fields answers with full records. The template keyword is needed
    // because the type of m depends on the lambda's auto parameter.
    if (got.value.projected) {
      for (const auto& m : got.value.maps) out.push_back(m.at("Id").template get<int64_t>());
    } else {
      for (const auto& r : got.value.rows) out.push_back(r.Id);
    }
    return out;
  };
  struct Table {
    std::string name;
    // Returns void because a failed ASSERT_TRUE expands to a plain return. Such a failure leaves
    // only the lambda, not the test that called it.
    std::function<void(int)> add;  // inserts row number n
    Fn list;
  };
  std::vector<Table> tables = {
      {"oauth_access_tokens",
       [](int n) {
         models::OauthAccessToken t;
         // The column server_token has a unique index, so each row needs its own text: s1, s2, s3.
         t.ServerToken = "s" + std::to_string(n);
         ASSERT_TRUE(models::AddOauthAccessToken(t).ok());
       },
       [&](auto& f, auto& s, auto& o, int64_t off, int64_t lim) {
         // Offset and limit have the same type, so a swap would compile without a word; the calls
         // below are there to notice it.
         return ids(models::GetAllOauthAccessToken({}, f, s, o, off, lim));
       }},
      {"general_settings",
       [](int n) {
         models::GeneralSettings g;
         g.ContactPermissionAllowed = n % 2;
         ASSERT_TRUE(models::AddGeneralSettings(g).ok());
       },
       [&](auto& f, auto& s, auto& o, int64_t off, int64_t lim) {
         return ids(models::GetAllGeneralSettings({}, f, s, o, off, lim));
       }},
      {"version",
       [](int n) {
         models::Version v;
         v.AppVersion = "2.2." + std::to_string(n);
         ASSERT_TRUE(models::AddVersion(v).ok());
       },
       [&](auto& f, auto& s, auto& o, int64_t off, int64_t lim) {
         return ids(models::GetAllVersion({}, f, s, o, off, lim));
       }},
  };
  struct Call {
    std::string name;
    std::vector<std::string> fields, sortby, order;
    int64_t offset, limit;
    std::vector<int64_t> want;  // ids; empty with an error
    std::string error;
  };
  // With three rows, offset 2 and limit -1 leave only id 3. Offset and limit 1, 1 cannot reveal a
  // swap, but the descending call can: offset 0 with limit 2 gives {3, 2}, where offset 2 with
  // limit 0 would give {1}. The size error comes from two sort fields against three orders.
  std::vector<Call> calls = {
      {"offset 1, limit 1", {}, {}, {}, 1, 1, {2}, ""},
      {"limit 0: every row up to the cap", {}, {}, {}, 0, 0, {1, 2, 3}, ""},
      {"limit -1 from offset 2", {}, {}, {}, 2, -1, {3}, ""},
      {"descending by id", {}, {"Id"}, {"desc"}, 0, 2, {3, 2}, ""},
      {"fields: maps of the named fields", {"Id"}, {}, {}, 0, 0, {1, 2, 3}, ""},
      {"order without sortby", {}, {}, {"asc"}, 0, 0, {}, orm::kErrUnusedOrder},
      {"sizes mismatch", {}, {"Id", "Id"}, {"asc", "asc", "asc"}, 0, 0, {}, orm::kErrOrderSize},
      {"order in capitals", {}, {"Id"}, {"DESC"}, 0, 0, {}, orm::kErrInvalidOrder},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    // The tables number their rows separately, so each one holds exactly ids 1, 2 and 3 when the
    // calls run.
    for (int n = 1; n <= 3; ++n) t.add(n);
    for (const auto& c : calls) {
      SCOPED_TRACE(c.name);
      auto got = t.list(c.fields, c.sortby, c.order, c.offset, c.limit);
      if (!c.error.empty()) {
        EXPECT_EQ(got.err.message(), c.error);
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.err.message();
      EXPECT_EQ(got.value, c.want);
    }
  }
}

TEST_F(ModelsTest, TokenRowsAreUniqueByServerToken) {
  models::OauthAccessToken a;
  a.ResourceOwnerId = 7;
  a.ServerToken = "server-1";
  a.ClientToken = "client-1";
  ASSERT_TRUE(models::AddOauthAccessToken(a).ok());
  // Add writes the id assigned by the database back into the record it was given.
  EXPECT_GT(a.Id, 0);

  models::OauthAccessToken sameServer = a;
  sameServer.Id = 0;
  // A new client token makes the pair of tokens new as well, so only the index on server_token
  // alone can refuse this row.
  sameServer.ClientToken = "client-2";
  auto dup = models::AddOauthAccessToken(sameServer);
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.err.message().find("UNIQUE constraint failed"), std::string::npos) << dup.err.message();
  // Limit 0 with no conditions lists the table; the refused insert must have left no row behind.
  auto all = models::GetAllOauthAccessToken({}, {}, {}, {}, 0, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value.rows.size(), 1u);
}

TEST_F(ModelsTest, TokenLookupsAndColumnUpdates) {
  models::OauthAccessToken t;
  t.ResourceOwnerId = 42;
  t.ServerToken = "srv";
  t.ClientToken = "cli";
  t.ClientRefreshToken = "refresh";
  t.ServerRefreshToken = "srv-refresh";
  t.ExpiresIn = 3600;
  t.CreatedAt = 1000;
  ASSERT_TRUE(models::AddOauthAccessToken(t).ok());

  auto byRefresh = models::GetOauthAccessTokenByRefreshToken("refresh");
  ASSERT_TRUE(byRefresh.ok());
  EXPECT_EQ(byRefresh.value.Id, t.Id);
  // The lookup compares exactly. A LIKE comparison would find the row both for the capitals here
  // and for the percent sign on the next line.
  EXPECT_TRUE(orm::IsNoRows(models::GetOauthAccessTokenByRefreshToken("REFRESH").err));
  EXPECT_TRUE(orm::IsNoRows(models::GetOauthAccessTokenByRefreshToken("refresh%").err));
  ASSERT_TRUE(models::GetOauthAccessTokenByKtlUserId(42).ok());
  EXPECT_TRUE(orm::IsNoRows(models::GetOauthAccessTokenByKtlUserId(43).err));

  // Renewed service tokens are written alone: a stale copy of the row does not
  // bring back old values of the other columns.
  models::OauthAccessToken renewed = t;
  renewed.ServerToken = "srv-2";
  renewed.ServerRefreshToken = "srv-refresh-2";
  renewed.ExpiresIn = 1;  // stale value that must not be written
  // An error object tests true when it holds an error, so ASSERT_FALSE means the update succeeded.
  // Only the two named fields are written, which is why ExpiresIn is still 3600 below and not 1.
  ASSERT_FALSE(models::UpdateOauthAccessTokenColumnsById(renewed, {"ServerToken", "ServerRefreshToken"}));
  auto stored = models::GetOauthAccessTokenByKtlUserId(42).value;
  EXPECT_EQ(stored.ServerToken, "srv-2");
  EXPECT_EQ(stored.ServerRefreshToken, "srv-refresh-2");
  EXPECT_EQ(stored.ExpiresIn, 3600);
  // An empty column list is an error, neither a silent success nor a write of the whole row.
  EXPECT_TRUE(models::UpdateOauthAccessTokenColumnsById(renewed, {}));

  kestrelle_test::LogCapture deleted;
  EXPECT_FALSE(models::DeleteOauthAccessToken(t.Id));
  EXPECT_TRUE(orm::IsNoRows(models::DeleteOauthAccessToken(t.Id)));
  // Two deletes but one line: the second finds no row, returns the no-rows error and prints
  // nothing.
  EXPECT_EQ(deleted.All(), "Number of records deleted in database: 1\n");
}

TEST_F(ModelsTest, KtlUserByServiceId) {
  models::KtlUser u;
  u.KtlId = 501;
  u.FirstName = "Ada";
  u.Otp = true;
  ASSERT_TRUE(models::AddKtlUser(u).ok());
  auto got = models::GetKtlUserByKtlId(501);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.Id, u.Id);
  EXPECT_TRUE(got.value.Otp);
  EXPECT_TRUE(orm::IsNoRows(models::GetKtlUserByKtlId(502).err));
  // The JSON library does not treat the number 1 as equal to true, so this also checks that the
  // flag leaves the database as a boolean.
  EXPECT_EQ(json(got.value)["otp"], true);
  EXPECT_EQ(json(got.value)["ktl_id"], 501);

  u.LastName = "Lovelace";
  ASSERT_FALSE(models::UpdateKtlUserById(u));
  EXPECT_EQ(models::GetKtlUserById(u.Id).value.LastName, "Lovelace");
  models::KtlUser missing;
  missing.Id = 999;
  // Updating an id that does not exist is reported as no rows, so a caller can tell it from a
  // successful write.
  EXPECT_TRUE(orm::IsNoRows(models::UpdateKtlUserById(missing)));
  EXPECT_EQ(models::GetKtlUserByKtlId(0).err.message(), orm::kNoRowsText);
}

TEST_F(ModelsTest, AccountSettingsByUserAndThemeDefault) {
  models::AccountSettings s;
  s.KtlAccountId = 9;
  s.RememberPassphraseDuration = "reboot";
  ASSERT_TRUE(models::AddAccountSettings(s).ok());
  auto got = models::GetAccountSettingsByKtlUserId(9);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.RememberPassphraseDuration, "reboot");
  EXPECT_TRUE(orm::IsNoRows(models::GetAccountSettingsByKtlUserId(10).err));

  // Two writers of different settings keep each other's change.
  models::AccountSettings api = got.value, job = got.value;
  api.Theme = "dark";
  job.LastNotificationSyncTime = "2026-01-01T00:00:00Z";
  ASSERT_FALSE(models::UpdateAccountSettingsColumnsById(api, {"theme"}));
  // This copy still holds the theme as it was before the first update, so writing the whole row
  // here would undo "dark". The two calls also show that a column may be given by its column name
  // or by its field name.
  ASSERT_FALSE(models::UpdateAccountSettingsColumnsById(job, {"LastNotificationSyncTime"}));
  auto both = models::GetAccountSettingsByKtlUserId(9).value;
  EXPECT_EQ(both.Theme, "dark");
  EXPECT_EQ(both.LastNotificationSyncTime, "2026-01-01T00:00:00Z");

  // The declared size is not a bound: an armored passphrase is stored whole.
  models::AccountSettings armored = both;
  // Over 2000 characters go into a column declared varchar(128). SQLite keeps the declared length
  // but does not enforce it.
  armored.EncryptedPassphrase = "-----BEGIN PGP MESSAGE-----\n" + std::string(2000, 'Q') + "\n-----END PGP MESSAGE-----";
  ASSERT_FALSE(models::UpdateAccountSettingsById(armored));
  EXPECT_EQ(models::GetAccountSettingsByKtlUserId(9).value.EncryptedPassphrase, armored.EncryptedPassphrase);

  // A row written by another client without a theme gets the column default.
  ASSERT_FALSE(orm::Exec("INSERT INTO account_settings (ktl_account_id) VALUES (11)"));
  // The raw INSERT leaves theme out, so the schema's default applies. The model's Add names the
  // column and writes whatever the record holds.
  EXPECT_EQ(models::GetAccountSettingsByKtlUserId(11).value.Theme, "light");
}

TEST_F(ModelsTest, CurrentInstallationFallsBackToTheAnonymousRow) {
  EXPECT_TRUE(orm::IsNoRows(models::GetCurrentInstallation(5).err));
  models::Installation anon;
  anon.DeviceId = "device-0";
  ASSERT_TRUE(models::AddInstallation(anon).ok());
  // User 5 has no row yet, so the lookup answers with the row whose KtlUserId was left at 0.
  EXPECT_EQ(models::GetCurrentInstallation(5).value.DeviceId, "device-0");

  models::Installation mine;
  mine.KtlUserId = 5;
  mine.DeviceId = "device-5";
  ASSERT_TRUE(models::AddInstallation(mine).ok());
  // Once user 5 has a row it wins, although the anonymous row is older and has the lower id. The
  // anonymous row stays and is found under 0.
  EXPECT_EQ(models::GetCurrentInstallation(5).value.DeviceId, "device-5");
  EXPECT_EQ(models::GetInstallationByKtlId(0).value.DeviceId, "device-0");
}

TEST_F(ModelsTest, GeneralSettingsAndVersionListQueries) {
  models::GeneralSettings g;
  g.ContactPermissionAllowed = 1;
  ASSERT_TRUE(models::AddGeneralSettings(g).ok());
  auto first = models::GetAllGeneralSettings({}, {}, {}, {}, 0, 1);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first.value.rows.size(), 1u);
  EXPECT_EQ(first.value.rows[0].ContactPermissionAllowed, 1);
  EXPECT_EQ(models::GetAllGeneralSettings({}, {}, {}, {"asc"}, 0, 1).err.message(), orm::kErrUnusedOrder);

  models::Version v;
  v.AppVersion = "2.1.0";
  v.LatestVersion = "2.1.0";
  ASSERT_TRUE(models::AddVersion(v).ok());
  v.AppVersion = "2.2.2";
  v.UpdateAvailable = true;
  // Add has put the id into v, so this rewrites the same row. LatestVersion was not touched and
  // must still read 2.1.0.
  ASSERT_FALSE(models::UpdateVersionById(v));
  auto rows = models::GetAllVersion({}, {}, {}, {}, 0, 1);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value.rows.size(), 1u);
  // Comparing the whole object catches a missing or an extra key as well as a wrong value. The
  // inner parentheses keep the macro from splitting its argument at the commas between the braces.
  EXPECT_EQ(json(rows.value.rows[0]),
            (json{{"id", v.Id}, {"app_version", "2.2.2"}, {"latest_version", "2.1.0"}, {"latest_version_type", ""},
                  {"latest_version_path", ""}, {"last_checked", 0}, {"notified", 0}, {"update_available", true}}));
  models::Version missing;
  missing.Id = v.Id + 1;
  EXPECT_TRUE(orm::IsNoRows(models::UpdateVersionById(missing)));
}

TEST(NewDatabase, WithoutATemplateStartsWithThisVersion) {
  kestrelle_test::TempDir folder("new");
  const std::string dir = folder.str();
  orm::ResetRegistry();
  models::RegisterAll();
  // The seed function supplies the single version row that is checked next.
  ASSERT_FALSE(orm::InitDatabaseAt({dir + "/database", "", models::SeedNewDatabase}));
  auto rows = models::GetAllVersion({}, {}, {}, {}, 0, -1);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value.rows.size(), 1u);
  EXPECT_EQ(rows.value.rows[0].AppVersion, "2.2.2");
  EXPECT_EQ(rows.value.rows[0].LatestVersion, "2.2.2");

  // An existing database is never seeded again, whatever its rows say.
  models::Version v = rows.value.rows[0];
  // A value the seed would not write marks the row. Seeding again would show either as a second
  // row or as 2.2.2 coming back.
  v.AppVersion = "2.0.9";
  ASSERT_FALSE(models::UpdateVersionById(v));
  orm::CloseDatabase();
  ASSERT_FALSE(orm::InitDatabaseAt({dir + "/database", "", models::SeedNewDatabase}));
  rows = models::GetAllVersion({}, {}, {}, {}, 0, -1);
  ASSERT_EQ(rows.value.rows.size(), 1u);
  EXPECT_EQ(rows.value.rows[0].AppVersion, "2.0.9");
  // No fixture does this here: the next test must find neither an open database nor registered
  // models.
  orm::CloseDatabase();
  orm::ResetRegistry();
}

TEST(TemplateDatabase, FirstStartFindsEveryTableAndThisVersion) {
  // The directory is set when the test is compiled. The template must have been built there before
  // this test can pass.
  const std::string tmpl = std::string(KESTRELLE_STAGE_DIR) + "/Resources/database/ktl_db_structure.sqlite";
  ASSERT_TRUE(fs::exists(tmpl)) << tmpl;
  kestrelle_test::TempDir folder("template");
  const std::string dir = folder.str();
  orm::ResetRegistry();
  models::RegisterAll();
  // The seed is for databases made without a template: the template's own row stays alone.
  ASSERT_FALSE(orm::InitDatabaseAt({dir + "/database", tmpl, models::SeedNewDatabase}));

  auto rows = models::GetAllVersion({}, {}, {}, {}, 0, -1);
  ASSERT_TRUE(rows.ok()) << rows.err.message();
  ASSERT_EQ(rows.value.rows.size(), 1u);
  // The first check ties the template to the configuration, the second ties both to a fixed
  // number. Raising the version means changing this text and the ones in the NewDatabase test.
  EXPECT_EQ(rows.value.rows[0].AppVersion, conf::DefaultConfiguration().Version);
  EXPECT_EQ(rows.value.rows[0].AppVersion, "2.2.2");
  // Goes through every registered model, not only those in ExpectedTables. Only the number of
  // columns is compared; a table missing from the database counts 0.
  for (const auto& table : orm::RegisteredTables()) {
    auto info = orm::Query("SELECT count(*) FROM pragma_table_info(?)", {orm::Value(table.name)});
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(orm::detail::ToInt(info.value[0][0]), static_cast<int64_t>(table.columns.size())) << table.name;
  }
  orm::CloseDatabase();
  orm::ResetRegistry();
}

}  // namespace
