// Synchronising person rows from account records the fake service answers.
#include <gtest/gtest.h>

#include <thread>

#include "ktl_api_sdk/api/account.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/contacts/friendship.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/ktl_user_sync.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/accounts/social_media.h"
#include "orm/db.h"
#include "support/accounts_env/accounts_env.h"
#include "support/accounts_env/test_keys.h"
#include "support/kit/log_capture.h"

namespace {

using accounts_env::Env;
using Json = fake_service::Json;

// The account record of a user as the service answers it.
ktl_api_sdk::models::KtlUser Fetch(const accounts_env::User& user) {
  int status = 0;
  auto reply = ktl_api_sdk::api::GetAccountInfo(user.ServiceTokens.AccessToken, user.ServiceTokens.RefreshToken,
                                                status);
  // A non-fatal check, because gtest's fatal assertions need a void function. On any other reply
  // type the caller gets an empty record, and its own checks then fail on the blank fields.
  EXPECT_EQ(status, 200);
  return reply.Is<ktl_api_sdk::models::KtlUser>() ? reply.As<ktl_api_sdk::models::KtlUser>()
                                                  : ktl_api_sdk::models::KtlUser{};
}

// Changes the fake's data of a user.
void Edit(int64_t id, const std::function<void(fake_service::UserData&)>& change) {
  // The result of FindUser is dereferenced unchecked, so the id must belong to a user the fake
  // knows, such as one SignIn returned. An edit reaches a test only through a later Fetch; a
  // record fetched earlier keeps its old values.
  Env::Get().Service().WithData([&](fake_service::ServiceData& d) { change(*d.FindUser(id)); });
}

// The username is derived from the id, so a test can tell which server record was stored: id 7
// gives "login-7".
Json Server(int64_t id, const std::string& type, const std::string& host, const std::string& ssl, int port) {
  return Json{{"id", id}, {"email", ""}, {"server_type", type}, {"hostname", host},
              {"ssl_level", ssl}, {"port", port}, {"username", "login-" + std::to_string(id)}};
}

// Without servers the address carries an empty list, which is the case that must not create a
// settings row.
Json Address(int64_t id, const std::string& address, bool primary, Json servers = Json::array()) {
  return Json{{"id", id}, {"primary", primary}, {"address", address}, {"personal", "P " + address},
              {"email_servers", servers}};
}

// The owner is the service's user id (KtlId), not the local row id, because email accounts are
// keyed by the former.
std::vector<models::EmailAccount> AccountsOf(int64_t owner) {
  return models::GetAllEmailAccount({{"EmailAccountKtlUserId", std::to_string(owner)}}, {}, {}, {}, 0, -1).value.rows;
}

// A failed query gives -1, which no expected count equals, so a missing table can't pass for an
// empty one. The table name is pasted into the SQL unquoted, so pass only fixed names.
int64_t Count(const std::string& table) {
  auto rows = orm::Query("SELECT count(*) FROM " + table);
  return rows.ok() ? orm::detail::ToInt(rows.value.at(0).at(0)) : -1;
}

class KtlUserSyncTest : public ::testing::Test {
 protected:
  // The tests compare counts of whole tables, so rows left by an earlier test would break them.
  void SetUp() override { Env::Get().ResetDatabase(); }
};

// The first sync creates the user row, the default settings row and the mirrored address. A second
// sync of an equal record must return the same id and add nothing, which the counts of 1 check.
TEST_F(KtlUserSyncTest, TheSignedInUserFromItsAccountRecord) {
  auto user = Env::Get().SignIn("sync", "Ann", "Lee");
  // The edit comes before Fetch, since the record is a copy of what the service held at that
  // moment.
  Edit(user.KtlId, [](fake_service::UserData& u) {
    u.Otp = true;
    u.Status = "verified";
    u.HasAccount = false;
    // Three different numbers, so that two swapped trust columns would show.
    u.TrustedOverride = fake_service::Json{{"fully_trusted_by", 3}, {"partially_trusts", 4}, {"fully_trusts", 5}};
  });
  auto record = Fetch(user);
  const int64_t id = models::SyncKtlUser(record);
  ASSERT_GT(id, 0);
  EXPECT_EQ(models::SyncKtlUser(Fetch(user)), id);  // a repeat finds the same row
  EXPECT_EQ(Count("ktl_user"), 1);
  auto row = models::GetKtlUserByKtlId(user.KtlId).value;
  EXPECT_EQ(row.Id, id);
  EXPECT_EQ(row.FirstName, "Ann");
  EXPECT_EQ(row.LastName, "Lee");
  EXPECT_EQ(row.PrimaryEmailAddress, user.Email);
  EXPECT_EQ(row.AvatarUrl, record.Avatar.Original);
  EXPECT_EQ(row.MediumAvatarUrl, record.Avatar.Medium);
  EXPECT_EQ(row.KtlUserStatus, "verified");
  // HasAccount was set to false above and arrives here as 0.
  EXPECT_EQ(row.IsKtlUser, 0);
  EXPECT_EQ(row.FullyTrustedBy, 3);
  EXPECT_EQ(row.PartiallyTrusts, 4);
  EXPECT_EQ(row.FullyTrusts, 5);
  // Otp is stored because this is SyncKtlUser; the contact upsert leaves it false for the same
  // kind of record.
  EXPECT_TRUE(row.Otp);
  // The default settings row, once.
  auto settings = models::GetAccountSettingsByKtlUserId(user.KtlId);
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings.value.RememberPassphraseDuration, "reboot");
  EXPECT_EQ(settings.value.EncryptEmail, 1);
  EXPECT_EQ(settings.value.VerifyEmail, 1);
  EXPECT_EQ(settings.value.CheckForNewEmailInterval, 15);
  EXPECT_EQ(settings.value.InviteAcceptNotification, 1);
  EXPECT_EQ(settings.value.InviteRequestNotification, 1);
  EXPECT_EQ(settings.value.GlobalFont, "sans-serif");
  EXPECT_EQ(Count("account_settings"), 1);
  // The primary address of the sign-up is mirrored.
  auto accounts = AccountsOf(user.KtlId);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].EmailAccountEmail, user.Email);
  EXPECT_EQ(accounts[0].EmailAccountIsPrimary, 1);
  EXPECT_EQ(accounts[0].EmailAccountEnabled, 1);
  EXPECT_TRUE(accounts[0].ConversationViewEnabled);
}

// Values the user changed locally must outlive a sync. Both rows are changed after a first sync to
// values that differ from what that sync wrote, so a second sync that rewrote them would be
// noticed.
TEST_F(KtlUserSyncTest, ExistingSettingsAndActiveKeyIdsSurviveASync) {
  auto user = Env::Get().SignIn("keep");
  models::SyncKtlUser(Fetch(user));
  auto row = models::GetKtlUserByKtlId(user.KtlId).value;
  row.ActivePrivateKeyId = 77;
  // Only the named column is written. As elsewhere in these tests, the call returns an error
  // value, so false means success.
  EXPECT_FALSE(models::UpdateKtlUserColumnsById(row, {"ActivePrivateKeyId"}));
  auto settings = models::GetAccountSettingsByKtlUserId(user.KtlId).value;
  // The default is 15, so finding 15 after the second sync would mean the defaults had been
  // written again.
  settings.CheckForNewEmailInterval = 60;
  settings.RememberPassphraseDuration = "never";
  EXPECT_FALSE(models::UpdateAccountSettingsById(settings));
  models::SyncKtlUser(Fetch(user));
  EXPECT_EQ(models::GetKtlUserByKtlId(user.KtlId).value.ActivePrivateKeyId, 77);
  EXPECT_EQ(models::GetAccountSettingsByKtlUserId(user.KtlId).value.CheckForNewEmailInterval, 60);
  EXPECT_EQ(models::GetAccountSettingsByKtlUserId(user.KtlId).value.RememberPassphraseDuration, "never");
}

// Each case adds one extra address with its own server list, synchronises, and compares the
// settings row built from that list. At most one server per direction ends up in the row.
TEST_F(KtlUserSyncTest, AddressesAndTheirServerRecords) {
  struct Case {
    std::string name;
    bool signedInOwner;          // the person synchronised is the signed-in user
    // When true, the loop first mirrors the address without settings and then adds a row by hand,
    // so the sync meets a row it did not create.
    bool settingsBefore;         // the address has a settings row before the sync
    Json servers;
    // expected settings row (none when `settings` is false)
    bool settings;
    // 0 means that no server was chosen for that side.
    int64_t incomingId, outgoingId;
    // Labels as stored. Known legacy ones are translated, so "IMAP" becomes "Incoming" and
    // "ssl_accept_all" becomes "SSL/TLS (Accept all certificates)"; others keep the spelling the
    // service sent.
    std::string incomingType, incomingSsl, outgoingType, outgoingSsl;
  };
  // In the first case the incoming candidates are ids 3 and 7, so 7 wins with its STARTTLS label,
  // and 5 is the sole outgoing one. Types match in any letter case, and "Incoming" is stored as
  // sent. Security labels are matched exactly: "starttls" is translated, while "SSL" in capitals
  // stays. With id 0 as the only server a settings row is still created, but both sides stay
  // blank.
  const std::vector<Case> cases = {
      {"highest id of each side", true, false,
       Json::array({Server(3, "incoming", "in3", "SSL/TLS", 993), Server(7, "Incoming", "in7", "STARTTLS", 143),
                    Server(5, "outgoing", "out5", "None", 587)}),
       true, 7, 5, "Incoming", "STARTTLS", "outgoing", "None"},
      {"legacy labels", true, false,
       Json::array({Server(11, "IMAP", "in", "ssl_accept_all", 993), Server(12, "smtp", "out", "starttls", 587)}),
       true, 11, 12, "Incoming", "SSL/TLS (Accept all certificates)", "Outgoing", "STARTTLS"},
      {"legacy-looking labels in capitals stay", true, false,
       Json::array({Server(13, "imap", "in", "SSL", 993)}), true, 13, 0, "Incoming", "SSL", "", ""},
      {"equal ids: the first listed", true, false,
       Json::array({Server(9, "incoming", "first", "SSL/TLS", 993), Server(9, "incoming", "second", "None", 143)}),
       true, 9, 0, "incoming", "SSL/TLS", "", ""},
      {"id 0 is never chosen", true, false, Json::array({Server(0, "incoming", "zero", "SSL/TLS", 993)}), true, 0, 0,
       "", "", "", ""},
      {"a contact's servers are not stored", false, false, Json::array({Server(21, "incoming", "in", "SSL/TLS", 993)}),
       false, 0, 0, "", "", "", ""},
      {"an existing settings row is not changed", true, true,
       Json::array({Server(22, "incoming", "in", "SSL/TLS", 993)}), true, 0, 0, "kept", "", "", ""},
      {"no servers, no settings", true, false, Json::array(), false, 0, 0, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run inside one test, so SetUp alone would not separate them.
    Env::Get().ResetDatabase();
    auto user = Env::Get().SignIn("servers");
    const std::string extra = "extra-" + user.Email;
    // The address is appended behind the one from the sign-up, so the checks below look it up by
    // its text and not by position.
    Edit(user.KtlId, [&](fake_service::UserData& u) { u.Emails.push_back(Address(4242, extra, false, c.servers)); });
    // Without a current token the person counts as a contact. Fetch still works, because it uses
    // the tokens held in the user object.
    if (!c.signedInOwner) models::ClearCurrentAccessToken();
    auto record = Fetch(user);
    if (c.settingsBefore) {
      // The user row is added by hand because SyncEmails is called directly here, without the sync
      // that would otherwise have created it.
      models::KtlUser row;
      row.KtlId = user.KtlId;
      EXPECT_TRUE(models::AddKtlUser(row).ok());
      models::ClearCurrentAccessToken();  // mirrored as a contact's: no settings yet
      row.SyncEmails(record.Emails);
      // The token must be back before the sync under test. Otherwise the person would still count
      // as a contact, and the row would stay unchanged for the wrong reason.
      models::SetCurrentAccessToken(user.Token);
      auto account = models::GetAllEmailAccountWithSettings(user.KtlId, extra).at(0);
      // Proves the starting point: the address is mirrored and has no settings yet, so the row
      // added next is the only one.
      ASSERT_FALSE(models::GetEmailSettingsByEmailAccountId(account.Id).ok());
      models::EmailSettings kept;
      kept.EmailAccountId = account.Id;
      // A marker the service never sends. If the sync overwrote the row, the type would read
      // "incoming" and the incoming id 22 instead of "kept" and 0.
      kept.IncomingServerType = "kept";
      ASSERT_TRUE(models::AddEmailSettings(kept).ok());
    }
    if (c.signedInOwner) {
      models::SyncKtlUser(record);
    } else {
      // The contact path has its own entry point; it mirrors the address too, but must leave the
      // servers out.
      ASSERT_TRUE(models::InsertOrUpdateKtlUser(record).ok());
    }
    auto accounts = models::GetAllEmailAccountWithSettings(user.KtlId, extra);
    // The address is expected in every case, also where no settings are, so a missing settings row
    // can't be explained by a missing account.
    ASSERT_EQ(accounts.size(), 1u);
    auto settings = models::GetEmailSettingsByEmailAccountId(accounts[0].Id);
    ASSERT_EQ(settings.ok(), c.settings);
    // The remaining checks read the settings row, which this case does not have.
    if (!c.settings) continue;
    EXPECT_EQ(settings.value.KtlIncomingId, c.incomingId);
    EXPECT_EQ(settings.value.KtlOutgoingId, c.outgoingId);
    EXPECT_EQ(settings.value.IncomingServerType, c.incomingType);
    EXPECT_EQ(settings.value.IncomingSecurityType, c.incomingSsl);
    EXPECT_EQ(settings.value.OutgoingServerType, c.outgoingType);
    EXPECT_EQ(settings.value.OutgoingSecurityType, c.outgoingSsl);
    EXPECT_EQ(settings.value.IncomingPassword, "");
    // Server data from the service does not count as a login: the new row starts unauthenticated.
    EXPECT_EQ(settings.value.IsAuthenticated, 0);
    // Only the first case picks id 7. Its host, port and username must all come from that one
    // record, not be mixed with those of id 3.
    if (c.incomingId == 7) {
      EXPECT_EQ(settings.value.IncomingServerHost, "in7");
      EXPECT_EQ(settings.value.IncomingServerPort, 143);
      EXPECT_EQ(settings.value.IncomingUsername, "login-7");
      EXPECT_EQ(settings.value.OutgoingServerHost, "out5");
      EXPECT_EQ(settings.value.EmailAddress, extra);
    }
    // Both servers have id 9, so the id can't tell them apart; the host can. A later server
    // replaces the choice only with a higher id.
    if (c.name == "equal ids: the first listed") {
      EXPECT_EQ(settings.value.IncomingServerHost, "first");
    }
  }
}

// The service's list is the authority for the accounts of a person. The same user is synchronised
// four times, with the list growing, changing, shrinking and finally empty, and each step builds
// on the rows of the one before.
TEST_F(KtlUserSyncTest, TheAddressListDecidesWhichAccountsStay) {
  auto user = Env::Get().SignIn("list");
  Edit(user.KtlId, [&](fake_service::UserData& u) {
    u.Emails.push_back(Address(5001, "two-" + user.Email, false,
                               Json::array({Server(31, "incoming", "in", "SSL/TLS", 993)})));
  });
  models::SyncKtlUser(Fetch(user));
  ASSERT_EQ(AccountsOf(user.KtlId).size(), 2u);
  // Two accounts but one settings row, as only the second address was given a server here.
  EXPECT_EQ(Count("email_settings"), 1);
  // The local row id is kept to prove later that the row was updated and not deleted and inserted
  // again.
  auto secondId = models::GetAllEmailAccountWithSettings(user.KtlId, "two-" + user.Email).at(0).Id;

  // A new service id for a known address keeps its row; the primary flag moves.
  Edit(user.KtlId, [&](fake_service::UserData& u) {
    // Index 1 is the address added above and index 0 the one from the sign-up. Both primary flags
    // change, so the service never lists two primaries.
    u.Emails[1]["id"] = 5002;
    u.Emails[1]["primary"] = true;
    u.Emails[0]["primary"] = false;
  });
  models::SyncKtlUser(Fetch(user));
  // Looked up by the old local id: matching on the service's id 5001 would have lost this row,
  // while matching on the address text keeps it.
  auto second = models::GetEmailAccountById(secondId);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Count("email_settings"), 1);  // its server settings stay
  EXPECT_EQ(second.value.EmailAccountKtlEmailAccountId, 5002);
  EXPECT_EQ(second.value.EmailAccountIsPrimary, 1);

  // An address the service no longer lists goes, primary or not, with its settings.
  Edit(user.KtlId, [&](fake_service::UserData& u) { u.Emails.erase(u.Emails.begin() + 1); });
  models::SyncKtlUser(Fetch(user));
  EXPECT_EQ(AccountsOf(user.KtlId).size(), 1u);
  // The removed account owned the only settings row, so the count drops from 1 to 0.
  EXPECT_EQ(Count("email_settings"), 0);

  // An empty list deletes every account of the person.
  Edit(user.KtlId, [&](fake_service::UserData& u) { u.Emails = Json::array(); });
  models::SyncKtlUser(Fetch(user));
  EXPECT_TRUE(AccountsOf(user.KtlId).empty());
}

// One failing delete must not end the whole sync. A trigger makes the database refuse it, while
// the same record also carries a change for the account that stays.
TEST_F(KtlUserSyncTest, AnAccountThatCannotBeDeletedIsLoggedAndTheSyncGoesOn) {
  auto user = Env::Get().SignIn("undeletable");
  Edit(user.KtlId, [&](fake_service::UserData& u) { u.Emails.push_back(Address(5101, "gone-" + user.Email, false)); });
  models::SyncKtlUser(Fetch(user));
  ASSERT_EQ(AccountsOf(user.KtlId).size(), 2u);
  // Taken while the address is still listed; the expected log line below contains this id.
  const int64_t goneId = models::GetAllEmailAccountWithSettings(user.KtlId, "gone-" + user.Email).at(0).Id;

  // Both changes go into one edit, so a single sync has to face the refused delete and the rename
  // together.
  Edit(user.KtlId, [&](fake_service::UserData& u) {
    u.Emails.erase(u.Emails.begin() + 1);
    u.Emails[0]["personal"] = "Renamed";
  });
  // SQLite passes the text given to RAISE on as the error message, which is why "delete refused"
  // can be expected in the log.
  ASSERT_FALSE(orm::Exec("CREATE TRIGGER keep_accounts BEFORE DELETE ON email_account "
                         "BEGIN SELECT RAISE(ABORT, 'delete refused'); END"));
  // Must exist before the sync whose lines it is to catch.
  kestrelle_test::LogCapture logs;
  models::SyncKtlUser(Fetch(user));
  EXPECT_TRUE(logs.Contains("[E] SyncEmails: email account " + std::to_string(goneId) + " not deleted: delete refused"))
      << logs.Log();
  EXPECT_TRUE(models::GetEmailAccountById(goneId).ok());
  for (const auto& account : AccountsOf(user.KtlId)) {
    if (account.Id != goneId) {
      // The rename shows that the other account was updated although the delete failed.
      EXPECT_EQ(account.EmailAccountPersonalString, "Renamed");
    }
  }
  // The trigger belongs to the database and not to this test's rows; left in place it would refuse
  // later deletes from email_account.
  ASSERT_FALSE(orm::Exec("DROP TRIGGER keep_accounts"));
}

// The same record goes through both entry points, so the differing Otp comes from the path taken
// and not from the data. A current token alone is not enough: the contact upsert leaves the flag
// false even while this user is signed in.
TEST_F(KtlUserSyncTest, OtpIsTheSignedInUsersOnly) {
  auto user = Env::Get().SignIn("otp");
  Edit(user.KtlId, [](fake_service::UserData& u) { u.Otp = true; });
  auto record = Fetch(user);
  auto contact = models::InsertOrUpdateKtlUser(record);
  ASSERT_TRUE(contact.ok());
  EXPECT_FALSE(models::GetKtlUserByKtlId(user.KtlId).value.Otp);
  EXPECT_FALSE(models::GetAccountSettingsByKtlUserId(user.KtlId).ok());  // not for contacts
  models::SyncKtlUser(record);
  EXPECT_TRUE(models::GetKtlUserByKtlId(user.KtlId).value.Otp);
}

// Changed covers only some columns, yet the others are written all the same. Each case inserts a
// contact, alters one field of a copy and upserts again.
TEST_F(KtlUserSyncTest, ContactUpsertReportsChangesOfTheShownColumns) {
  auto user = Env::Get().SignIn("contact");
  models::ClearCurrentAccessToken();
  auto base = Fetch(user);
  struct Case {
    std::string name;
    std::function<void(ktl_api_sdk::models::KtlUser&)> change;
    bool changed;
    // "stored" means that the address from the first upsert must remain, and the test then
    // compares with the user's own email.
    std::string primaryAfter;  // "" : the record's own
  };
  // First name, medium avatar and the ktl_user flag count. An empty primary address also reports a
  // change, although the stored address is kept. A status of "deleted" reports none, but is in the
  // row afterwards.
  const std::vector<Case> cases = {
      {"nothing differs", [](auto&) {}, false, ""},
      {"first name", [](auto& r) { r.FirstName = "Other"; }, true, ""},
      {"medium avatar", [](auto& r) { r.Avatar.Medium = "https://x/m.png"; }, true, ""},
      {"ktl_user flag", [](auto& r) { r.KtlUser_ = !r.KtlUser_; }, true, ""},
      {"original avatar does not count", [](auto& r) { r.Avatar.Original = "https://x/o.png"; }, false, ""},
      {"trust counters do not count", [](auto& r) { r.Trusted.FullyTrusts = 9; }, false, ""},
      {"status does not count", [](auto& r) { r.Status = "deleted"; }, false, ""},
      {"an empty primary address keeps the stored one", [](auto& r) { r.PrimaryEmailAddress = ""; }, true, "stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env::Get().ResetDatabase();
    auto inserted = models::InsertOrUpdateKtlUser(base);
    ASSERT_TRUE(inserted.ok());
    EXPECT_FALSE(inserted.value.Changed);  // a new contact is not "changed"
    // A fresh copy for each case, so one case's change does not leak into the next.
    auto record = base;
    c.change(record);
    auto updated = models::InsertOrUpdateKtlUser(record);
    ASSERT_TRUE(updated.ok());
    EXPECT_EQ(updated.value.Changed, c.changed);
    // The same row id shows that the second call updated the contact instead of adding another.
    EXPECT_EQ(updated.value.Row.Id, inserted.value.Row.Id);
    auto row = models::GetKtlUserByKtlId(user.KtlId).value;
    EXPECT_EQ(row.PrimaryEmailAddress, c.primaryAfter == "stored" ? user.Email : record.PrimaryEmailAddress);
    // Checked in every case, including those with Changed false: the flag says what to report, not
    // what was saved.
    EXPECT_EQ(row.AvatarUrl, record.Avatar.Original);
    EXPECT_EQ(row.KtlUserStatus, record.Status);
    EXPECT_EQ(Count("ktl_user"), 1);
  }
}

// The links arrive with the contact's record and are mirrored by the same upsert, so no separate
// call is needed.
TEST_F(KtlUserSyncTest, AContactsSocialLinksAreMirrored) {
  auto user = Env::Get().SignIn("links");
  models::ClearCurrentAccessToken();
  Edit(user.KtlId, [](fake_service::UserData& u) {
    u.Sites = Json::array({{{"id", 61}, {"site_type", "twitter"}, {"profile_url", "https://t/x"}}});
  });
  ASSERT_TRUE(models::InsertOrUpdateKtlUser(Fetch(user)).ok());
  auto links = models::GetAllSocialMediaByKtlId(user.KtlId);
  ASSERT_EQ(links.size(), 1u);
  // The service's id 61 is kept in ServerId, apart from the local row id.
  EXPECT_EQ(links[0].ServerId, 61);
  EXPECT_EQ(links[0].ProfileUrl, "https://t/x");
}

// Four threads synchronise the same new user at once. Each could find no row and insert its own,
// so the counts show whether the lookup and the insert hold together.
TEST_F(KtlUserSyncTest, OverlappingSyncsLeaveOneRow) {
  auto user = Env::Get().SignIn("overlap");
  Edit(user.KtlId, [&](fake_service::UserData& u) {
    u.Emails.push_back(Address(7001, "b-" + user.Email, false, Json::array({Server(41, "incoming", "h", "None", 1)})));
  });
  auto record = Fetch(user);
  // A race need not show in a single run, so the contest is repeated, each time from an empty
  // database.
  for (int round = 0; round < 5; ++round) {
    Env::Get().ResetDatabase();
    // The user must count as signed in again after the reset, since settings and server records
    // are stored for that user only.
    models::SetCurrentAccessToken(user.Token);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<int64_t> ids(4);
    // The index is captured by value; by reference, a thread could read it after the loop had
    // moved on.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { ids[i] = models::SyncKtlUser(record); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(Count("ktl_user"), 1);
    EXPECT_EQ(Count("account_settings"), 1);
    // The address from the sign-up plus the added one; only the added one has a server, hence one
    // settings row below.
    EXPECT_EQ(Count("email_account"), 2);
    EXPECT_EQ(Count("email_settings"), 1);
    for (int64_t id : ids) EXPECT_EQ(id, ids[0]);
  }
}

// Deletion of everything that belongs to one person, checked against a second person whose rows
// must stay.
class CleanUpTest : public KtlUserSyncTest {
 protected:
  // Creates small versions of the message tables with just the columns the seed uses. Without
  // notifications, a table left by an earlier case is dropped, so it is really absent.
  void CreateMessageTables(bool withNotifications) {
    EXPECT_FALSE(orm::Exec("CREATE TABLE IF NOT EXISTS email (id integer primary key, message_id text, ktl_user_id integer)"));
    EXPECT_FALSE(orm::Exec("CREATE TABLE IF NOT EXISTS recipient_email (id integer primary key, message_id text)"));
    if (withNotifications) {
      EXPECT_FALSE(orm::Exec(
          "CREATE TABLE IF NOT EXISTS notifications (id integer primary key, resource_type text, resource_id integer)"));
    } else {
      EXPECT_FALSE(orm::Exec("DROP TABLE IF EXISTS notifications"));
    }
  }
  void TearDown() override {
    // The reduced tables must not stay behind for tests that expect other columns.
    for (const char* t : {"email", "recipient_email", "notifications"}) EXPECT_FALSE(orm::Exec(std::string("DROP TABLE IF EXISTS ") + t));
  }
  // Rows of one person (P: local 1, service 100) and of someone else (local 2, service 200).
  void Seed() {
    // Local and service ids differ on purpose, so a delete that used the wrong kind would miss its
    // rows and the counts would show it.
    for (auto [local, ktl] : {std::pair<int64_t, int64_t>{1, 100}, {2, 200}}) {
      const auto L = orm::Value(local), K = orm::Value(ktl);
      EXPECT_FALSE(orm::Exec("INSERT INTO account_settings (ktl_account_id) VALUES (?)", {K}));
      EXPECT_FALSE(orm::Exec("INSERT INTO social_media (ktl_user_id) VALUES (?)", {K}));
      EXPECT_FALSE(orm::Exec("INSERT INTO pgp_key (pgp_key_ktl_user_id) VALUES (?)", {K}));
      // One row for each direction of the friendship with local user 3, because a person can stand
      // on either side.
      EXPECT_FALSE(orm::Exec("INSERT INTO friendship (user_id, friend_user_id) VALUES (?, 3)", {L}));
      EXPECT_FALSE(orm::Exec("INSERT INTO friendship (user_id, friend_user_id) VALUES (3, ?)", {L}));
      EXPECT_FALSE(orm::Exec("INSERT INTO email_account (email_account_ktl_user_id) VALUES (?)", {K}));
      // Ties the settings to the account inserted just before, so no other insert may come between
      // the two statements.
      EXPECT_FALSE(orm::Exec("INSERT INTO email_settings (email_account_id) VALUES (last_insert_rowid())"));
      EXPECT_FALSE(orm::Exec("INSERT INTO email_attachment (ktl_user_id) VALUES (?)", {K}));
      EXPECT_FALSE(orm::Exec("INSERT INTO folder (ktl_user_id) VALUES (?)", {K}));
      // A case may have dropped these tables on purpose: their rows are then
      // not there to seed.
      const auto message = orm::Value("m" + std::to_string(ktl));
      (void)orm::Exec("INSERT INTO email (message_id, ktl_user_id) VALUES (?, ?)", {message, K});
      (void)orm::Exec("INSERT INTO recipient_email (message_id) VALUES (?)", {message});
      (void)orm::Exec("INSERT INTO notifications (resource_type, resource_id) VALUES ('KtlUser', ?)", {K});
      (void)orm::Exec("INSERT INTO notifications (resource_type, resource_id) VALUES ('Other', ?)", {K});
    }
  }
};

TEST_F(CleanUpTest, AfterDeleteKtlUserRemovesThePersonsRowsOnly) {
  CreateMessageTables(true);
  Seed();
  // The local id is needed for the friendships, the service id for the other tables.
  models::AfterDeleteKtlUser(1, 100);
  // Rows left for the second person. Friendship goes from 4 to 2, as both directions are removed.
  // Notifications go from 4 to 3: only the 'KtlUser' row of 100 is the person's, while the 'Other'
  // row with the same number refers to something else.
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"account_settings", 1}, {"social_media", 1}, {"pgp_key", 1},   {"friendship", 2},
      {"email_account", 1},    {"email_settings", 1}, {"email_attachment", 1}, {"email", 1},
      {"recipient_email", 1},  {"folder", 1},         {"notifications", 3}};
  for (const auto& [table, n] : expected) EXPECT_EQ(Count(table), n) << table;
  // A count of 1 does not tell whose row is left, so the owner is read as well.
  auto left = orm::Query("SELECT email_account_ktl_user_id FROM email_account");
  EXPECT_EQ(orm::detail::ToInt(left.value.at(0).at(0)), 200);
  // A recipient row holds no owner, only a message id, so it can be tied to a person only through
  // the email table. "m100" must be gone and "m200" left.
  auto msg = orm::Query("SELECT message_id FROM recipient_email");
  EXPECT_EQ(orm::detail::ToText(msg.value.at(0).at(0)), "m200");
}

// The clean-up is a series of separate statements, and one that fails is logged and passed over.
// Here both email and notifications are missing when it runs.
TEST_F(CleanUpTest, AMissingTableDoesNotStopTheRest) {
  CreateMessageTables(false);
  EXPECT_FALSE(orm::Exec("DROP TABLE IF EXISTS email"));
  EXPECT_FALSE(orm::Exec("CREATE TABLE IF NOT EXISTS notifications (id integer primary key, resource_type text, resource_id integer)"));
  Seed();  // the inserts into email fail: the table is gone
  // Dropped only after the seed, so this delete too fails on a missing table.
  EXPECT_FALSE(orm::Exec("DROP TABLE notifications"));
  kestrelle_test::LogCapture logs;
  models::AfterDeleteKtlUser(1, 100);
  // Part of SQLite's own error text for a statement on an absent table.
  EXPECT_TRUE(logs.Contains("no such table")) << logs.All();
  EXPECT_EQ(Count("folder"), 1);          // after the failing statements
  // Two accounts were seeded, so 1 means that the delete ran in spite of the failures.
  EXPECT_EQ(Count("email_account"), 1);
  EXPECT_EQ(Count("account_settings"), 1);
}

// A lookup searches the accounts of the given user and of that user's friends, and nobody else's.
// Finding no one is a successful result with an empty value, not an error.
TEST_F(KtlUserSyncTest, LookupByAddressAmongTheUserAndFriends) {
  auto addUser = [](int64_t ktl) {
    models::KtlUser u;
    u.KtlId = ktl;
    EXPECT_TRUE(models::AddKtlUser(u).ok());
    // Returned after the insert because the friendship below needs the row's local Id, which the
    // insert fills in.
    return u;
  };
  auto addAccount = [](int64_t owner, const std::string& address) {
    models::EmailAccount a;
    a.EmailAccountKtlUserId = owner;
    a.EmailAccountEmail = address;
    EXPECT_TRUE(models::AddEmailAccount(a).ok());
  };
  auto me = addUser(10), friendRow = addUser(20), stranger = addUser(30);
  addAccount(10, "me@example.org");
  addAccount(20, "friend@example.org");
  addAccount(30, "stranger@example.org");
  models::Friendship f;
  // Friendships join local row ids, whereas the accounts above are keyed by the service ids 10, 20
  // and 30. Only the direction from the user to the friend is stored.
  f.UserId = me.Id;
  f.FriendUserId = friendRow.Id;
  EXPECT_TRUE(models::AddFriendship(f).ok());
  struct Case {
    std::string address;
    int64_t expectedKtlId;  // 0: none
  };
  const std::vector<Case> cases = {{"me@example.org", 10},         {"  me@example.org  ", 10},
                                   {"friend@example.org", 20},     {" friend@example.org", 20},
                                   {"Friend@Example.org", 20},     {"ME@EXAMPLE.ORG", 10},
                                   {"Stranger@example.org", 0},    {"stranger@example.org", 0},
                                   {"\tme@example.org", 0},        {"nobody@example.org", 0},
                                   {"' OR 1=1 --", 0}};
  for (const auto& c : cases) {
    auto found = models::LookupKtlUserByEmail(me, c.address);
    ASSERT_TRUE(found.ok()) << c.address;
    EXPECT_EQ(found.value ? found.value->KtlId : 0, c.expectedKtlId) << "'" << c.address << "'";
  }
  // From the friend's side, the user is no friend (no reverse row).
  EXPECT_FALSE(models::LookupKtlUserByEmail(friendRow, "me@example.org").value);
  (void)stranger;
}

}  // namespace
