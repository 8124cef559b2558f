// The person row's key operations: public keys from the service, the user
// ids of the signed-in user's private key, the private-key checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "ktl_api_sdk/models/records.h"
#include "ktlpgp/ktlpgp.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/email_account.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/keys/pgp_key.h"
#include "models/accounts/service_tokens.h"
#include "support/accounts_env/accounts_env.h"
#include "support/accounts_env/test_keys.h"
#include "support/kit/log_capture.h"

namespace {

using accounts_env::Env;
using fake_service::Answer;
using SvcKey = ktl_api_sdk::models::PgpKey;

// The key is made on the first call and kept for the whole process, so each use sees the same
// text. The comparisons by content below depend on that.
const accounts_env::TestKey& KeyA() {
  static const auto k = accounts_env::MakeKey("Key A", {"a@example.org"}, "");
  return k;
}
const accounts_env::TestKey& KeyB() {
  static const auto k = accounts_env::MakeKey("Key B", {"b@example.org"}, "");
  return k;
}

std::vector<models::PgpKey> KeysOf(int64_t owner) {
  return models::GetAllPgpKey({{"PgpKeyKtlUserId", std::to_string(owner)}}, {}, {}, {}, 0, -2).value.rows;
}

// Returns the local copy that was handed to AddKtlUser. Later changes to the stored row don't show
// in it, which the tests use to work with outdated copies.
models::KtlUser AddUser(int64_t ktlId, const std::string& first = "Ann", const std::string& last = "Lee",
                        const std::string& primary = "") {
  models::KtlUser u;
  u.KtlId = ktlId;
  u.FirstName = first;
  u.LastName = last;
  u.PrimaryEmailAddress = primary;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so can't be used
  // in a function that returns one.
  EXPECT_TRUE(models::AddKtlUser(u).ok());
  return u;
}

// Stores a key row directly, without the sync, and returns the Id found in the record after the
// insert. Fingerprint is not filled in, which lets SyncPGPKeysCases tell seeded rows from rows the
// sync has stored.
int64_t AddKeyRow(int64_t owner, const std::string& type, const std::string& content, int64_t serverId,
                  int64_t active, const std::string& uids = "") {
  models::PgpKey k;
  k.PgpKeyKtlUserId = owner;
  k.KeyType = type;
  k.Content = content;
  k.ServerKeyId = serverId;
  k.IsActive = active;
  k.Purpose = "email";
  k.Uids = uids;
  EXPECT_TRUE(models::AddPgpKey(k).ok());
  return k.Id;
}

void AddAccount(int64_t owner, const std::string& address, bool primary) {
  models::EmailAccount a;
  a.EmailAccountKtlUserId = owner;
  a.EmailAccountEmail = address;
  a.EmailAccountIsPrimary = primary ? 1 : 0;
  a.EmailAccountEnabled = 1;
  // A failure here leaves this helper only; the calling test goes on.
  ASSERT_TRUE(models::AddEmailAccount(a).ok());
}

// Builds a key record as the service would list it. The default upload time parses, so a case has
// to pass another one to be skipped for it. KeyId is made from the id, for example KEYID500, and
// does not match the key in the content.
SvcKey Svc(int64_t id, bool active, const std::string& content, const std::string& uploaded = "2026-03-01T10:00:00Z") {
  SvcKey k;
  k.Id = id;
  k.Active = active;
  k.KeyType = "public";
  k.Purpose = "email";
  k.KeyId = "KEYID" + std::to_string(id);
  k.Content = content;
  k.UploadedAt = uploaded;
  return k;
}

class KeyUserIdsTest : public ::testing::Test {
 protected:
  void SetUp() override { Env::Get().ResetDatabase(); }
};

// Runs the sync once per case and checks the person's rows, the active key and the rows of a
// second person. A record is matched first against what this person already has, by service id or
// by content, and a match adds no row.
TEST_F(KeyUserIdsTest, SyncPGPKeysCases) {
  const int64_t U = 900, OTHER = 901;
  struct Case {
    std::string name;
    std::function<void()> seed;  // rows present before
    std::vector<SvcKey> records;
    size_t ownRows;                   // rows of U afterwards
    // This follows ActivePublicKeyId of the person's row, which is separate from the IsActive
    // column of the key row: the first case ends with 500 here and also among the inactive ids.
    int64_t activeServerId;           // server id of the row ActivePublicKeyId names; -1: none set
    std::string activeContent;        // its content
    std::vector<int64_t> inactiveServerIds;  // rows of U stored with is_active 0
  };
  const std::string A = KeyA().Public, B = KeyB().Public;
  // In the first case the row for 500 holds A and the record brings B: the row keeps A and its
  // is_active 0, yet becomes the person's active key. In the second, content A is already there
  // with server id 0, so 501 adds nothing and the 0 stays. With 508 and 509, both holding A, the
  // first is stored and the inactive second changes nothing. For 510, the other person's row is no
  // match, so this person gets a row of their own.
  const std::vector<Case> cases = {
      {"a known service id is not stored again, even with other content",
       [&] { AddKeyRow(U, "public", A, 500, 0); }, {Svc(500, true, B)}, 1, 500, A, {500}},
      {"the same content for the same person", [&] { AddKeyRow(U, "public", A, 0, 0); }, {Svc(501, true, A)}, 1, 0, A,
       {0}},
      {"an empty upload time is skipped", [] {}, {Svc(502, true, A, "")}, 0, -1, "", {}},
      {"an upload time that does not parse is skipped", [] {}, {Svc(503, true, A, "yesterday")}, 0, -1, "", {}},
      {"a key that does not verify is skipped", [] {}, {Svc(504, true, "not a key")}, 0, -1, "", {}},
      {"an inactive key is stored inactive", [] {}, {Svc(505, false, A)}, 1, -1, "", {505}},
      {"of two active keys the last wins", [] {}, {Svc(506, true, A), Svc(507, true, B)}, 2, 507, B, {}},
      {"two records with the same content give one row", [] {}, {Svc(508, true, A), Svc(509, false, A)}, 1, 508, A,
       {}},
      {"another person's row with that service id is never taken",
       [&] { AddKeyRow(OTHER, "public", B, 510, 1); }, {Svc(510, true, A)}, 1, 510, A, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without rows, because the users and keys of the case before would clash
    // with the counts.
    Env::Get().ResetDatabase();
    auto user = AddUser(U);
    AddUser(OTHER, "Oz", "Other");
    c.seed();
    // Taken after seeding, so that it includes the row that the last case gives to the other
    // person.
    const auto otherBefore = KeysOf(OTHER);
    // A stale copy of the row: the sync writes only the active key id.
    auto stale = models::GetKtlUserByKtlId(U).value;
    // The name changes in the database after the stale copy was read. If the sync wrote its whole
    // row back, "Ann" would replace "Renamed".
    user.FirstName = "Renamed";
    // The update functions return an error value that tests false on success, hence EXPECT_FALSE
    // for a write that should work. The same holds for the sync and delete calls further down.
    EXPECT_FALSE(models::UpdateKtlUserColumnsById(user, {"FirstName"}));

    stale.SyncPGPKeys(c.records);

    auto rows = KeysOf(U);
    EXPECT_EQ(rows.size(), c.ownRows);
    auto after = models::GetKtlUserByKtlId(U).value;
    EXPECT_EQ(after.FirstName, "Renamed");
    // Covers the skipped records and also the inactive key 505, which is stored but must not
    // become the active one.
    if (c.activeServerId < 0) {
      EXPECT_EQ(after.ActivePublicKeyId, 0);
    } else {
      auto active = models::GetPgpKeyById(after.ActivePublicKeyId);
      ASSERT_TRUE(active.ok());
      // The owner matters in the case with id 510, where both people end up with a row under the
      // same service id.
      EXPECT_EQ(active.value.PgpKeyKtlUserId, U);
      EXPECT_EQ(active.value.ServerKeyId, c.activeServerId);
      EXPECT_EQ(active.value.Content, c.activeContent);
    }
    for (int64_t sid : c.inactiveServerIds) {
      bool found = false;
      // Both conditions must hold for one and the same row; the right id with is_active 1 doesn't
      // count.
      for (const auto& r : rows) found = found || (r.ServerKeyId == sid && r.IsActive == 0);
      EXPECT_TRUE(found) << "no inactive row with server id " << sid;
    }
    for (const auto& r : rows) {
      if (r.Content == A) {
        // Seeded rows with content A carry server id 500 or 0 and have no fingerprint, while rows
        // with A that the sync stored, such as 505 or 508, must have one. It also shows that a
        // matched row is not filled in afterwards.
        EXPECT_EQ(r.Fingerprint.empty(), r.ServerKeyId == 500 || r.ServerKeyId == 0);
      }
    }
    auto otherAfter = KeysOf(OTHER);
    // The sizes must agree before the loop below indexes both lists together.
    ASSERT_EQ(otherAfter.size(), otherBefore.size());
    for (size_t i = 0; i < otherAfter.size(); ++i) EXPECT_EQ(otherAfter[i].Content, otherBefore[i].Content);
  }
}

TEST_F(KeyUserIdsTest, UserIdStrings) {
  struct Case {
    std::string first, last, primary, address, expected;
  };
  // A given address wins over the primary one, and an empty address falls back to it. Angle
  // brackets appear only when there is both a name and an address. A last name is joined with a
  // leading space even when the first name is empty, so "Lee" alone gives " Lee".
  const std::vector<Case> cases = {
      {"Ann", "", "ann@x.org", "", "Ann <ann@x.org>"},
      {"Ann", "Lee", "ann@x.org", "other@x.org", "Ann Lee <other@x.org>"},
      {"", "", "ann@x.org", "", "ann@x.org"},
      {"", "Lee", "", "", " Lee"},
      {"Ann", "Lee", "", "", "Ann Lee"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    models::KtlUser u;
    u.FirstName = c.first;
    u.LastName = c.last;
    u.PrimaryEmailAddress = c.primary;
    EXPECT_EQ(u.GetPGPUserIdString(c.address), c.expected) << c.first << "|" << c.last << "|" << c.address;
  }
}

// A signed-in user with two accounts, a private key whose user ids (and uids
// column) are made from the two account addresses by `addresses`, and its
// public key, which the service holds too.
class UserIdSyncTest : public KeyUserIdsTest {
 protected:
  using Addresses = std::function<std::vector<std::string>(const std::string& first, const std::string& second)>;
  // Builds the starting state in an order that matters: the sign-in supplies the first address,
  // the addresses go into the key, and the stored keys supply the ids for the person's row. With
  // fillColumn false the key still has its user ids, but the Uids column of the private row stays
  // empty.
  void Prepare(const Addresses& addresses, bool fillColumn = true) {
    user_ = Env::Get().SignIn("uid");
    first_ = user_.Email;
    second_ = "second-" + user_.Email;
    AddAccount(user_.KtlId, first_, true);
    AddAccount(user_.KtlId, second_, false);
    key_ = accounts_env::MakeKey("Ann Lee", addresses(first_, second_), "right passphrase");
    // The private row gets server id 0, as the service is given the public half only.
    privateId_ = AddKeyRow(user_.KtlId, "private", key_.Private, 0, 1, fillColumn ? key_.UidEmails : "");
    Env::Get().Service().WithData([&](fake_service::ServiceData& d) {
      // The id comes from the service's own counter, so it can't collide with ids it hands out
      // later.
      serverKeyId_ = d.NextId++;
      d.FindUser(user_.KtlId)->Keys.push_back({{"id", serverKeyId_}, {"active", true}, {"key_type", "public"},
                                               {"purpose", "email"}, {"key_id", key_.KeyId},
                                               {"content", key_.Public}, {"time_to_live", 0},
                                               {"uploaded_at", "2026-03-01T10:00:00Z"}});
    });
    // Stored under the id the service has just assigned, which ties the local public row to the
    // service's copy.
    publicId_ = AddKeyRow(user_.KtlId, "public", key_.Public, serverKeyId_, 1);
    row_ = AddUser(user_.KtlId, "Ann", "Lee", first_);
    row_.ActivePrivateKeyId = privateId_;
    row_.ActivePublicKeyId = publicId_;
    // Saves the two key ids as well; AddUser stored the row before they were set.
    EXPECT_FALSE(models::UpdateKtlUserById(row_));
  }
  // Gives the content the service holds now, or an empty string if no key has the id. The user
  // must exist at the service, since the result of FindUser is used without a check.
  std::string ServiceKeyContent() {
    std::string content;
    Env::Get().Service().WithData([&](fake_service::ServiceData& d) {
      for (const auto& k : d.FindUser(user_.KtlId)->Keys)
        if (k.value("id", int64_t{0}) == serverKeyId_) content = k.value("content", "");
    });
    return content;
  }
  // Call it after Prepare, because the settings row is made for the id of the signed-in user. The
  // row is added before the passphrase is set on it.
  void Remember(const std::string& passphrase) {
    models::AccountSettings s;
    s.KtlAccountId = user_.KtlId;
    s.RememberPassphraseDuration = "forever";
    ASSERT_TRUE(models::AddAccountSettings(s).ok());
    s.SetPassphraseValue(passphrase);
  }
  // Lets lists of addresses be compared as sets: order and repeats make no difference. Sorting has
  // to come first, since std::unique drops only neighbouring duplicates.
  std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  }
  std::vector<std::string> Accounts() { return Sorted({first_, second_}); }
  // Private and Public read the row again on each call, so an assertion sees what is stored at
  // that moment, not what Prepare wrote.
  models::PgpKey Private() { return models::GetPgpKeyById(privateId_).value; }
  models::PgpKey Public() { return models::GetPgpKeyById(publicId_).value; }

  accounts_env::User user_;
  std::string first_, second_;
  accounts_env::TestKey key_;
  int64_t privateId_ = 0, publicId_ = 0, serverKeyId_ = 0;
  models::KtlUser row_;
  // Reads the user ids out of the key text itself, so the tests can check the key and its Uids
  // column separately.
  kestrelle_test::Gpg gpg_;
};

TEST_F(UserIdSyncTest, SyncMakesTheKeysUserIdsTheAccountAddresses) {
  // The key lists the first account and a third address: the second is
  // added, the third removed.
  Prepare([](const std::string& first, const std::string&) {
    return std::vector<std::string>{first, "stale@example.org"};
  });
  ASSERT_FALSE(row_.SyncUidsToOpenPGPKey(Private(), "right passphrase", *models::SignedInServiceUser()));
  auto stored = Private();
  EXPECT_EQ(Sorted(gpg_.UidEmails(stored.Content)), Accounts());
  // The column holds a JSON array of addresses and has to follow the key; CheckUidsNeedSync goes
  // by this column.
  EXPECT_EQ(Sorted(nlohmann::json::parse(stored.Uids).get<std::vector<std::string>>()), Accounts());
  auto pub = Public();
  EXPECT_NE(pub.Content, key_.Public);
  EXPECT_EQ(Sorted(gpg_.UidEmails(pub.Content)), Accounts());
  // The service must hold exactly the text of the local public row, not merely a key with the same
  // user ids.
  EXPECT_EQ(ServiceKeyContent(), pub.Content);
  // Now in step: nothing to do, and the passphrase is not even read.
  kestrelle_test::LogCapture logs;
  // Uses a freshly read person, so the answer rests on what the sync stored and not on the copy it
  // was called on.
  EXPECT_FALSE(models::GetKtlUserByKtlId(user_.KtlId).value.CheckUidsNeedSync(*models::SignedInServiceUser()));
  EXPECT_FALSE(logs.Contains("Passphrase requested"));
}

TEST_F(UserIdSyncTest, TheSameAddressesInAnotherOrderNeedNothing) {
  // The key and its column list the second address first, the reverse of the order in which the
  // accounts were added.
  Prepare([](const std::string& first, const std::string& second) {
    return std::vector<std::string>{second, first};
  });
  kestrelle_test::LogCapture logs;
  // The client is opened before the check, so that an event sent during it would be seen.
  accounts_env::EventClient events(user_);
  EXPECT_FALSE(row_.CheckUidsNeedSync(*models::SignedInServiceUser()));
  EXPECT_FALSE(logs.Contains("Passphrase requested"));
  EXPECT_TRUE(accounts_env::OfType(events.Drain(), "SYNC_UID").empty());
  EXPECT_EQ(Private().Content, key_.Private);
}

TEST_F(UserIdSyncTest, AnEmptyUidsColumnListsNothingAndARememberedPassphraseSyncs) {
  // The key does contain the first address, but with the column left empty the check treats it as
  // listing none and finds a sync necessary.
  Prepare([](const std::string& first, const std::string&) { return std::vector<std::string>{first}; }, false);
  Remember("right passphrase");
  accounts_env::EventClient events(user_);
  // True means that a sync was needed, even though it has already been carried out when the call
  // returns.
  EXPECT_TRUE(row_.CheckUidsNeedSync(*models::SignedInServiceUser()));
  // The remembered passphrase was enough, so the interface isn't asked for one.
  EXPECT_TRUE(accounts_env::OfType(events.Drain(), "SYNC_UID").empty());
  EXPECT_EQ(Sorted(gpg_.UidEmails(Private().Content)), Accounts());
  EXPECT_EQ(ServiceKeyContent(), Public().Content);
}

TEST_F(UserIdSyncTest, WithoutAUsablePassphraseTheInterfaceIsAskedOnceAndNothingChanges) {
  struct Case {
    std::string name;
    std::string remembered;  // "" : nothing remembered
  };
  // Both cases must end alike for the user: without a passphrase nothing can be tried, with a
  // wrong one the attempt fails, and either way one event asks for it.
  for (const auto& c : std::vector<Case>{{"nothing remembered", ""}, {"a wrong passphrase remembered", "wrong one"}}) {
    SCOPED_TRACE(c.name);
    // Prepare signs in and adds its rows again in each round, so the rows of the round before have
    // to go.
    Env::Get().ResetDatabase();
    Prepare([](const std::string& first, const std::string&) { return std::vector<std::string>{first}; });
    if (!c.remembered.empty()) Remember(c.remembered);
    kestrelle_test::LogCapture logs;
    accounts_env::EventClient events(user_);
    EXPECT_TRUE(row_.CheckUidsNeedSync(*models::SignedInServiceUser()));
    auto sync = accounts_env::OfType(events.Drain(), "SYNC_UID");
    // Exactly one event, also when an attempt with the remembered passphrase has failed before it.
    // The assertion stops the test before sync[0] could be read from an empty list.
    ASSERT_EQ(sync.size(), 1u);
    EXPECT_EQ(sync[0], (nlohmann::json{{"type", "SYNC_UID"}, {"data", nlohmann::json::object()}}));
    EXPECT_EQ(Private().Content, key_.Private);
    EXPECT_EQ(Private().Uids, key_.UidEmails);
    EXPECT_EQ(Public().Content, key_.Public);
    EXPECT_EQ(ServiceKeyContent(), key_.Public);
    // An attempt is logged only where there was a passphrase to try. The message names the error,
    // and the passphrase itself must not appear with it.
    if (!c.remembered.empty()) {
      EXPECT_TRUE(logs.Contains("SyncUidsToOpenPGPKey error Your passphrase might be wrong")) << logs.All();
      EXPECT_FALSE(logs.Contains(c.remembered));
    }
  }
}

TEST_F(UserIdSyncTest, AWrongPassphraseIsRefusedAndLeavesTheRows) {
  Prepare([](const std::string& first, const std::string&) { return std::vector<std::string>{first}; });
  auto err = row_.SyncUidsToOpenPGPKey(Private(), "not the passphrase", *models::SignedInServiceUser());
  EXPECT_EQ(err.message(), "Your passphrase might be wrong");
  // The kind is checked besides the text, because it tells a wrong passphrase from other failures
  // such as the Conflict further down.
  EXPECT_TRUE(err.Is(ktl::ErrorKind::BadPassphrase));
  EXPECT_EQ(Private().Content, key_.Private);
  EXPECT_EQ(Public().Content, key_.Public);
  // The refusal comes before anything is sent, so the service's copy and the local rows can't
  // drift apart.
  EXPECT_TRUE(Env::Get().Service().RequestsTo("PUT", "keys/*").empty());
}

TEST_F(UserIdSyncTest, DeletingAUserIdRemovesItFromTheKeyAndTheService) {
  Prepare([](const std::string& first, const std::string& second) {
    return std::vector<std::string>{first, second};
  });
  // The wrong passphrase is tried first, while the key still has both user ids, so the next line
  // can show that nothing was removed.
  EXPECT_EQ(row_.DeleteUserIdFromKey(second_, "wrong", *models::SignedInServiceUser()).message(), "Your passphrase might be wrong");
  EXPECT_EQ(Private().Content, key_.Private);
  // The second address still has its account row here, so the deletion goes by the address passed
  // in, not by the list of accounts.
  ASSERT_FALSE(row_.DeleteUserIdFromKey(second_, "right passphrase", *models::SignedInServiceUser()));
  // Compared without Sorted, as a single user id must remain and there is no order to even out.
  EXPECT_EQ(gpg_.UidEmails(Private().Content), std::vector<std::string>{first_});
  EXPECT_EQ(nlohmann::json::parse(Private().Uids), nlohmann::json::array({first_}));
  EXPECT_EQ(gpg_.UidEmails(ServiceKeyContent()), std::vector<std::string>{first_});
}

// A user-id change made from a copy read before the key's passphrase was
// changed must not write the older key back: the passphrase change would be
// undone, the key locked again under the passphrase the user just retired.
TEST_F(UserIdSyncTest, AKeyReLockedSinceItWasReadIsNotWrittenBack) {
  Prepare([](const std::string& first, const std::string&) { return std::vector<std::string>{first}; });
  // This copy keeps the key locked under the old passphrase while the stored row moves on.
  const models::PgpKey stale = Private();
  auto relocked = ktlpgp::ChangePassphrase(stale.Content, "right passphrase", "the new passphrase");
  ASSERT_TRUE(relocked.ok());
  models::PgpKey changed = stale;
  changed.Content = relocked.value.PrivateKey;
  // Writes Content alone, which leaves the row differing from the stale copy in just the key text.
  ASSERT_FALSE(models::UpdatePgpKeyColumnsById(changed, {"Content"}));

  // The old passphrase still opens the stale copy, so the call can't fail as a wrong passphrase.
  // It has to notice that the stored key is no longer the one it was given.
  auto err = row_.SyncUidsToOpenPGPKey(stale, "right passphrase", *models::SignedInServiceUser());
  EXPECT_TRUE(err.Is(ktl::ErrorKind::Conflict)) << err.message();
  EXPECT_EQ(Private().Content, relocked.value.PrivateKey);
  EXPECT_EQ(Private().Uids, key_.UidEmails);
  EXPECT_EQ(Public().Content, key_.Public);
  // The conflict must be found before the public half goes out; otherwise the service would have
  // user ids that the local key lacks.
  EXPECT_TRUE(Env::Get().Service().RequestsTo("PUT", "keys/*").empty());
}

// The active public key can be another key than the private one (a public
// key imported by itself, a private key downloaded from the service): its
// row must not be given the private key's public half, nor sent as it.
TEST_F(UserIdSyncTest, AnActivePublicKeyOfAnotherKeyIsLeftAlone) {
  Prepare([](const std::string& first, const std::string&) { return std::vector<std::string>{first}; });
  // The offset of 1000 gives this row a server id different from the one the service assigned to
  // the user's own key.
  const int64_t otherId = AddKeyRow(user_.KtlId, "public", KeyB().Public, serverKeyId_ + 1000, 1);
  row_.ActivePublicKeyId = otherId;
  // The new active key is set both in row_ and in the database, so it holds whichever of them the
  // sync looks at.
  ASSERT_FALSE(models::UpdateKtlUserColumnsById(row_, {"ActivePublicKeyId"}));

  // The mismatch is no error: the private key still gets its user ids, and just the public row and
  // the upload are left out.
  ASSERT_FALSE(row_.SyncUidsToOpenPGPKey(Private(), "right passphrase", *models::SignedInServiceUser()));
  EXPECT_EQ(Sorted(gpg_.UidEmails(Private().Content)), Accounts());
  EXPECT_EQ(models::GetPgpKeyById(otherId).value.Content, KeyB().Public);
  EXPECT_TRUE(Env::Get().Service().RequestsTo("PUT", "keys/*").empty());
}

// The members are public because the seed functions in the case table reach them through a
// PrivateKeyCheckTest reference. The test body belongs to a derived class, and protected access
// through a base reference would not compile there.
class PrivateKeyCheckTest : public KeyUserIdsTest {
 public:
  void SetUp() override {
    // The reset has to come first, since it would otherwise remove the user and row made below.
    KeyUserIdsTest::SetUp();
    user_ = Env::Get().SignIn("pkcheck");
    row_ = AddUser(user_.KtlId);
  }
  // Puts a private key at the service and returns its id, so a case can store a local row under
  // the same id and count as synched.
  int64_t SeedServicePrivateKey() {
    int64_t id = 0;
    Env::Get().Service().WithData([&](fake_service::ServiceData& d) {
      id = d.NextId++;
      d.FindUser(user_.KtlId)->Keys.push_back({{"id", id}, {"active", true}, {"key_type", "private"},
                                               {"purpose", "email"}, {"key_id", KeyA().KeyId},
                                               {"content", KeyA().Private}, {"time_to_live", 0},
                                               {"uploaded_at", "2026-03-01T10:00:00Z"}});
    });
    return id;
  }
  accounts_env::User user_;
  models::KtlUser row_;
};

TEST_F(PrivateKeyCheckTest, StatusByServiceAnswer) {
  struct Case {
    std::string name;
    std::function<void(PrivateKeyCheckTest&)> seed;
    bool ok;
    // Empty when the status could not be found out, which is different from both flags being
    // false: a 204 is a valid answer that says there is no key.
    std::optional<std::map<std::string, bool>> flags;
    bool download;
  };
  using Flags = std::map<std::string, bool>;
  // Found but not stored here asks for a download; found and stored doesn't. With no key at the
  // service, or a failed request, there is nothing to download.
  const std::vector<Case> cases = {
      {"200, not stored here", [](PrivateKeyCheckTest& t) { t.SeedServicePrivateKey(); }, true,
       Flags{{"key_found", true}, {"synched", false}}, true},
      {"200, stored here",
       [](PrivateKeyCheckTest& t) { AddKeyRow(t.user_.KtlId, "private", KeyA().Private, t.SeedServicePrivateKey(), 1); },
       true, Flags{{"key_found", true}, {"synched", true}}, false},
      {"204, none at the service", [](PrivateKeyCheckTest&) {}, true, Flags{{"key_found", false}, {"synched", false}},
       false},
      {"500", [](PrivateKeyCheckTest&) {
         Env::Get().Service().Script("GET", "keys/private_key", Answer::Json(500, {{"error", "x"}}, 0));
       },
       false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env::Get().ResetDatabase();
    // The reset also takes away the sign-in done in SetUp, so each case signs in and adds its row
    // again before seeding.
    user_ = Env::Get().SignIn("pkcheck");
    row_ = AddUser(user_.KtlId);
    c.seed(*this);
    auto [ok, flags] = row_.CheckPrivateKeySyncStatus(*models::SignedInServiceUser());
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(flags, c.flags);
    // Asks about the same state a second time through the other function, so the two must agree on
    // each case.
    auto [record, download] = row_.CheckPrivateKeySync(*models::SignedInServiceUser());
    EXPECT_EQ(download, c.download);
    // The record is returned whenever the service has the key, also when it is already stored here
    // and needs no download. The order of the conditions keeps at() from being reached without
    // flags.
    EXPECT_EQ(record.has_value(), c.ok && c.flags && c.flags->at("key_found"));
  }
}

// The access token is expired before each request, so the call has to renew the pair first. The
// new pair must be stored even if the request itself then ends in a 500, or the next call would
// start from the replaced tokens.
TEST_F(PrivateKeyCheckTest, RenewedServiceTokensAreKeptWhateverTheAnswer) {
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    if (status == 200) SeedServicePrivateKey();
    Answer a = Answer::Json(500, {{"error", "x"}});
    a.OnlyAuthorized = true;
    if (status == 500) Env::Get().Service().Script("GET", "keys/private_key", a);
    // Read again in each round, because the first round has already replaced the pair that the
    // sign-in gave.
    user_.ServiceTokens = Env::Get().StoredServiceTokens(user_.KtlId);
    Env::Get().ExpireServiceAccessToken(user_);
    row_.CheckPrivateKeySyncStatus(*models::SignedInServiceUser());
    Env::Get().ExpectRenewedPairStored(user_);
  }
}

// A line from the middle of an armored block: text only the key holds.
std::string BodyLine(const std::string& armored) {
  // Short lines such as the BEGIN and END lines are passed over, and lines of 60 characters or
  // more are counted. The third of these is picked, and later ones change nothing as the count has
  // moved past 3.
  std::istringstream in(armored);
  std::string line, pick;
  int n = 0;
  while (std::getline(in, line))
    if (line.size() >= 60 && ++n == 3) pick = line;
  // Empty if the block has fewer than three long lines; the caller asserts against that.
  return pick;
}

TEST_F(UserIdSyncTest, NoPassphraseSealedValueOrKeyContentReachesTheLog) {
  // Capturing starts before Prepare, so whatever is logged while the keys and rows are set up is
  // searched too.
  kestrelle_test::LogCapture logs;
  Prepare([](const std::string& first, const std::string&) { return std::vector<std::string>{first}; });
  Remember("right passphrase");
  const std::string junk = "junk-key-content-5f1e2d";
  auto row = models::GetKtlUserByKtlId(user_.KtlId).value;
  // One record is a valid key and one is not, so both the storing and the skipping path get a
  // chance to log content. Both are inactive, which leaves the active public key as Prepare set it
  // for the sync that follows.
  row.SyncPGPKeys({Svc(8801, false, KeyB().Public), Svc(8802, false, junk)});
  EXPECT_TRUE(row.CheckUidsNeedSync(*models::SignedInServiceUser()));  // syncs with the remembered passphrase
  // Only what reaches the log counts here, whatever each attempt answers.
  (void)row.DeleteUserIdFromKey(second_, "a wrong passphrase", *models::SignedInServiceUser());
  (void)row.DeleteUserIdFromKey(second_, "right passphrase", *models::SignedInServiceUser());
  // Gives the service a private key to return, so the two checks below really handle private key
  // content.
  Env::Get().Service().WithData([&](fake_service::ServiceData& d) {
    d.FindUser(user_.KtlId)->Keys.push_back({{"id", d.NextId++}, {"active", true}, {"key_type", "private"},
                                             {"purpose", "email"}, {"key_id", key_.KeyId},
                                             {"content", key_.Private}, {"time_to_live", 0},
                                             {"uploaded_at", "2026-03-01T10:00:00Z"}});
  });
  row.CheckPrivateKeySync(*models::SignedInServiceUser());
  row.CheckPrivateKeySyncStatus(*models::SignedInServiceUser());

  // Taken once all the calls are done. The reads of the rows in the list below add nothing to this
  // copy.
  const std::string all = logs.All();
  // Lines from the keys as they were made are searched for as well as lines from the rows as they
  // are now, because the sync and the deletions may have rewritten the text.
  for (const std::string& secret : {std::string("right passphrase"), std::string("a wrong passphrase"),
                                   std::string("PRIVATE KEY BLOCK"), std::string("ktlsealed"), junk,
                                   BodyLine(key_.Private), BodyLine(key_.Public), BodyLine(KeyB().Public),
                                   BodyLine(Private().Content), BodyLine(Public().Content)}) {
    // An empty string is found at position 0 of any text, so a failed BodyLine would otherwise
    // look like a leak.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
