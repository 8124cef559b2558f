// The key table's own operations: look-ups, deactivation, a user's list, the
// e-mail-password pair and the new-private-key notice.
#include <gtest/gtest.h>

#include <thread>

#include "ktl_api_sdk/client.h"
#include "ktlpgp/crypto/key.h"
#include "ktlpgp/ktlpgp.h"
#include "models/accounts/ktl_user.h"
#include "models/keys/pgp_key_ops.h"
#include "models/keys/sealed_secret.h"
#include "models/accounts/unix_clock.h"
#include "orm/db.h"
#include "platform/secret_store.h"
#include "support/accounts_env/accounts_env.h"
#include "support/accounts_env/test_keys.h"

namespace {

using accounts_env::Env;

// Adds a row and returns the Id that AddPgpKey put into it. The content is plain text and not a
// key, so such rows suit only tests that never encrypt or decrypt with them. The check is an
// EXPECT because ASSERT cannot be used in a function that returns a value.
int64_t AddKey(int64_t owner, const std::string& type, const std::string& purpose, int64_t active,
               const std::string& keyId = "", int64_t revokedAt = 0) {
  models::PgpKey k;
  k.PgpKeyKtlUserId = owner;
  k.KeyType = type;
  k.Purpose = purpose;
  k.IsActive = active;
  k.KeyId = keyId;
  k.RevokedAt = revokedAt;
  k.Content = "content of " + type;
  EXPECT_TRUE(models::AddPgpKey(k).ok());
  return k.Id;
}

// The error of the query is not looked at here, so callers should check the number of rows before
// they index into the result.
std::vector<models::PgpKey> Rows(int64_t owner) {
  return models::GetAllPgpKey({{"PgpKeyKtlUserId", std::to_string(owner)}}, {}, {}, {}, 0, -2).value.rows;
}

void AddUser(int64_t ktlId, const std::string& first, const std::string& last, const std::string& email) {
  models::KtlUser u;
  u.KtlId = ktlId;
  u.FirstName = first;
  u.LastName = last;
  u.PrimaryEmailAddress = email;
  // A failed ASSERT leaves only this function; the calling test goes on without the user.
  ASSERT_TRUE(models::AddKtlUser(u).ok());
}

class PgpKeyOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { Env::Get().ResetDatabase(); }
  // The clock override is process-wide, so it is taken back even for tests that never set it.
  void TearDown() override { models::SetUnixClockForTesting(nullptr); }
};

TEST_F(PgpKeyOpsTest, LookupsByKeyIdAreTheOwners) {
  // Two rows of owner 1 share the key id. The look-up without a type is expected to give this
  // public one, and the type is needed to reach the private one.
  AddKey(1, "public", "email", 1, "AAAA");
  const int64_t priv = AddKey(1, "private", "email", 1, "AAAA");
  AddKey(2, "private", "email", 1, "BBBB");
  EXPECT_EQ(models::GetKtlUserPgpKeyByKeyId(1, "AAAA").value.KeyType, "public");
  EXPECT_EQ(models::GetKtlUserPgpKeyByKeyIdAndType(1, "AAAA", "private").value.Id, priv);
  // The key id exists, but under owner 2: a row of another owner has to look the same as no row at
  // all.
  EXPECT_TRUE(orm::IsNoRows(models::GetKtlUserPgpKeyByKeyId(1, "BBBB").err));
  EXPECT_TRUE(orm::IsNoRows(models::GetKtlUserPgpKeyByKeyIdAndType(2, "BBBB", "public").err));
}

TEST_F(PgpKeyOpsTest, DeactivationByKeyType) {
  struct Case {
    std::string keyType;
    std::vector<std::string> stillActive;  // "type/purpose" of owner 1's rows still active
  };
  const std::vector<Case> cases = {
      {"public", {"private/email", "private/password"}},
      {"private", {"public/email", "public/password"}},
      {"", {}},
      {"Public", {}},  // not exactly a type: every row of the owner
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.keyType + "'");
    Env::Get().ResetDatabase();
    // A fixed time makes the new stamps recognisable: 5000 can come only from this run, while 1234
    // marks the row that was revoked earlier.
    models::SetUnixClockForTesting([] { return int64_t{5000}; });
    for (const char* type : {"public", "private"})
      for (const char* purpose : {"email", "password"}) AddKey(1, type, purpose, 1);
    // This row is already inactive and shows whether the update also touches rows that have
    // nothing left to switch off. For "public" its stamp goes from 1234 to 5000; for "private" it
    // stays at 1234.
    const int64_t oldInactive = AddKey(1, "public", "email", 0, "", 1234);
    AddKey(2, "public", "email", 1);
    ASSERT_FALSE(models::DisableAllActivePgpKeys(1, c.keyType));
    std::vector<std::string> active;
    for (const auto& r : Rows(1)) {
      if (r.IsActive) {
        active.push_back(r.KeyType + "/" + r.Purpose);
        EXPECT_EQ(r.RevokedAt, 0);
      } else if (r.Id == oldInactive && !c.keyType.empty() && c.keyType != "public" && c.keyType != "Public") {
        EXPECT_EQ(r.RevokedAt, 1234);  // another type: untouched
      } else {
        EXPECT_EQ(r.RevokedAt, 5000) << r.Id;  // inactive rows are stamped again
      }
    }
    // The comparison includes the order, so it relies on Rows returning the rows as they were
    // inserted: email before password within a type.
    EXPECT_EQ(active, c.stillActive);
    EXPECT_EQ(Rows(2).at(0).IsActive, 1);
  }
}

TEST_F(PgpKeyOpsTest, AUsersListActiveFirstWithinTheStoresPage) {
  AddKey(1, "private", "email", 0, "old1");
  AddKey(1, "private", "password", 1, "pw");
  AddKey(1, "private", "email", 1, "new");
  AddKey(1, "public", "email", 1, "pub");
  AddKey(2, "private", "email", 1, "other");
  // An empty purpose means any purpose, so the password row is included. "old1" was added first
  // but comes last, because inactive rows follow the active ones.
  auto all = models::GetAllPGPKeysByKtlUserId(1, "private", "");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].IsActive, 1);
  EXPECT_EQ(all[1].IsActive, 1);
  EXPECT_EQ(all[2].KeyId, "old1");
  auto email = models::GetAllPGPKeysByKtlUserId(1, "private", "email");
  // With a purpose given the password row drops out, leaving "new" and then the inactive "old1".
  ASSERT_EQ(email.size(), 2u);
  EXPECT_EQ(email[0].KeyId, "new");
  // At most the store's page of 1000 rows.
  ASSERT_FALSE(orm::Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
                         "INSERT INTO pgp_key (pgp_key_ktl_user_id, key_type, purpose) SELECT 3, 'private', 'email' FROM n"));
  // The statement above made 1005 rows for owner 3, so five of them are cut off without any sign
  // to the caller.
  EXPECT_EQ(models::GetAllPGPKeysByKtlUserId(3, "private", "email").size(), 1000u);
}

TEST_F(PgpKeyOpsTest, ThePasswordPairIsMadeOnceAndNeverOpensWithTheEmptyPassphrase) {
  AddUser(77, "Ann", "Lee", "ann@example.org");
  // Both results exist before the threads start and each thread writes only its own element, so
  // the test itself needs no lock.
  std::vector<ktl::Result<std::string>> sealed(2);
  // Neither call finds a pair, so both may want to create one. Without mutual exclusion there
  // could be four rows, or a message sealed for a pair that is no longer the one in use.
  std::thread a([&] { sealed[0] = models::EncryptEmailPassword(77, "imap password 1"); });
  std::thread b([&] { sealed[1] = models::EncryptEmailPassword(77, "imap password 2"); });
  a.join();
  b.join();
  auto rows = Rows(77);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].KeyType, "public");
  EXPECT_EQ(rows[1].KeyType, "private");
  for (const auto& r : rows) {
    EXPECT_EQ(r.Purpose, "password");
    EXPECT_EQ(r.IsActive, 1);
    // Equal fingerprints show that the public and the private row belong to one key and were not
    // taken from two racing generations.
    EXPECT_EQ(r.Fingerprint, rows[0].Fingerprint);
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sealed[i].ok()) << sealed[i].err.message();
    EXPECT_NE(sealed[i].value.find("BEGIN PGP MESSAGE"), std::string::npos);
    EXPECT_EQ(sealed[i].value.find("imap password"), std::string::npos);
    auto plain = models::DecryptEmailPassword(77, sealed[i].value);
    ASSERT_TRUE(plain.ok()) << plain.err.message();
    EXPECT_EQ(plain.value, "imap password " + std::to_string(i + 1));
  }
  EXPECT_EQ(Rows(77).size(), 2u);  // later calls make nothing
  // rows[1] is the private row, as checked above. The failure must be of the bad passphrase kind,
  // which tells a locked key from a damaged one.
  auto withEmpty = ktlpgp::DecryptString(sealed[0].value, rows[1].Content, "");
  EXPECT_FALSE(withEmpty.ok());
  EXPECT_TRUE(withEmpty.err.Is(ktl::ErrorKind::BadPassphrase));
  kestrelle_test::Gpg gpg;
  // The packet listing from gpg is a second witness, independent of the library that locked the
  // key, that the stored secret key is protected.
  const std::string packets = gpg.ListPackets(rows[1].Content);
  EXPECT_NE(packets.find("protect"), std::string::npos) << packets;

  // An inactive public row still counts: nothing new is made, and it is used.
  EXPECT_FALSE(models::DisableAllActivePgpKeys(77, ""));
  auto again = models::EncryptEmailPassword(77, "x");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Rows(77).size(), 2u);
  // The empty type above has switched off the private row as well, so decryption must also accept
  // an inactive row. Otherwise passwords sealed earlier would become unreadable.
  EXPECT_EQ(models::DecryptEmailPassword(77, again.value).value, "x");
}

TEST_F(PgpKeyOpsTest, APairOfAnOlderVersionIsReadAndLockedWithTheInstallationSecret) {
  // Older versions locked the pair with the empty passphrase; a pair without
  // any protection is read the same way.
  auto generated = ktlpgp::crypto::generateKey("Old Pair", "old@example.org", "x25519", 0);
  ASSERT_FALSE(generated.err);
  // Locking with an empty passphrase still gives a locked key, which is a different stored form
  // from the unprotected one; hence the two cases.
  auto emptyLocked = generated.value.Lock({});
  ASSERT_FALSE(emptyLocked.err) << emptyLocked.err.message();
  struct Case {
    std::string name, privateKey, publicKey;
  };
  const std::vector<Case> cases = {
      {"locked with the empty passphrase", emptyLocked.value.Armor().value,
       emptyLocked.value.GetArmoredPublicKey().value},
      {"unprotected", generated.value.Armor().value, generated.value.GetArmoredPublicKey().value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env::Get().ResetDatabase();
    AddUser(78, "Old", "Pair", "old@example.org");
    // Public goes in before private, the same order in which the program's own pair is stored.
    for (const auto& [type, content] :
         {std::pair<std::string, std::string>{"public", c.publicKey}, {"private", c.privateKey}}) {
      models::PgpKey k;
      k.PgpKeyKtlUserId = 78;
      k.KeyType = type;
      k.Purpose = "password";
      k.IsActive = 1;
      k.Content = content;
      ASSERT_TRUE(models::AddPgpKey(k).ok());
    }
    auto sealed = models::EncryptEmailPassword(78, "kept secret");
    ASSERT_TRUE(sealed.ok());
    auto plain = models::DecryptEmailPassword(78, sealed.value);
    ASSERT_TRUE(plain.ok()) << plain.err.message();
    EXPECT_EQ(plain.value, "kept secret");
    auto priv = models::GetAllPGPKeysByKtlUserId(78, "private", "password").at(0);
    // By now the stored private key has been rewritten, so its text must differ from the one
    // inserted above.
    EXPECT_NE(priv.Content, c.privateKey);
    EXPECT_FALSE(ktlpgp::DecryptString(sealed.value, priv.Content, "").ok());
    // The first decryption started from the old form; this one has to open the rewritten row,
    // which proves that the new lock can be undone again.
    EXPECT_EQ(models::DecryptEmailPassword(78, sealed.value).value, "kept secret");
    // The key was replaced within its row: a rewrite that added a row would give three.
    EXPECT_EQ(Rows(78).size(), 2u);
  }
}

TEST_F(PgpKeyOpsTest, TheInstallationSecretIsMadeOnceAndRestsSealed) {
  std::vector<ktl::Result<std::string>> got(4);
  std::vector<std::thread> threads;
  // Each thread holds a reference to one element of got, which is why the vector has its full size
  // beforehand and must not grow while they run.
  for (auto& g : got) threads.emplace_back([&g] { g = models::InstallationSecret("test secret"); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g.ok()) << g.err.message();
    // All four callers must get the same secret. If one kept a value that lost the race, whatever
    // it locked could not be opened later.
    EXPECT_EQ(g.value, got[0].value);
  }
  EXPECT_EQ(got[0].value.size(), 64u);
  auto rows = orm::Query("SELECT sealed FROM sealed_secret WHERE name = 'test secret'");
  ASSERT_EQ(rows.value.size(), 1u);
  // The column is read directly, past InstallationSecret, to see what really rests in the
  // database.
  const std::string stored = orm::detail::ToText(rows.value[0][0]);
  EXPECT_TRUE(platform::SecretStore::IsSealed(stored));
  EXPECT_EQ(stored.find(got[0].value), std::string::npos);
  // A value no key opens is an error, not a new secret.
  EXPECT_FALSE(orm::Exec("UPDATE sealed_secret SET sealed = 'ktlsealed:1:AAAA' WHERE name = 'test secret'"));
  // Replacing an unreadable secret without a word would cut off every key locked with the old one,
  // so the call has to fail instead.
  EXPECT_FALSE(models::InstallationSecret("test secret").ok());
  // Secrets are separate by name: a new name gets its own value, and the broken row of the first
  // does not stand in its way.
  EXPECT_NE(models::InstallationSecret("another").value, got[0].value);
}

TEST_F(PgpKeyOpsTest, PasswordPairErrors) {
  EXPECT_EQ(models::EncryptEmailPassword(404, "x").err.message(), "user not found in DB.");
  // The user is looked up before a pair is made, so a failed call leaves no key rows behind.
  EXPECT_TRUE(Rows(404).empty());
  // The public row without its private row: no new pair, nothing decrypts.
  AddUser(79, "A", "B", "ab@example.org");
  AddKey(79, "public", "password", 1);
  // "anything" is not an encrypted message, yet the error speaks of the key: the private row is
  // looked for before the input is read.
  EXPECT_EQ(models::DecryptEmailPassword(79, "anything").err.message(), "No pgp key found");
  EXPECT_EQ(Rows(79).size(), 1u);
}

TEST_F(PgpKeyOpsTest, NewPrivateKeyNoticeOnlyForAKeyNotStoredHere) {
  auto user = Env::Get().SignIn("notice");
  AddUser(user.KtlId, "N", "O", user.Email);
  auto key = accounts_env::MakeKey("N O", {user.Email}, "pw");
  int64_t serverId = 0;
  // Puts the private key at the service only and keeps its id in serverId, which a later row of
  // the table needs. It must therefore run before the row that stores the key locally.
  auto seed = [&] {
    Env::Get().Service().WithData([&](fake_service::ServiceData& d) {
      serverId = d.NextId++;
      d.FindUser(user.KtlId)->Keys.push_back({{"id", serverId}, {"active", true}, {"key_type", "private"},
                                              {"purpose", "email"}, {"key_id", key.KeyId},
                                              {"content", key.Private}, {"time_to_live", 0},
                                              {"uploaded_at", "2026-03-01T10:00:00Z"}});
    });
  };
  struct Case {
    std::string name;
    std::function<void()> setup;
    size_t notices;
  };
  // The database and the service's keys are not reset between these rows. The last one works on
  // the key that the third has seeded, so their order matters.
  const std::vector<Case> cases = {
      {"none at the service", [] {}, 0},
      {"the service fails",
       [] { Env::Get().Service().Script("GET", "keys/private_key", fake_service::Answer::Json(500, {{"error", "x"}})); },
       0},
      {"a key not stored here", seed, 1},
      {"the key is stored here", [&] { AddKey(user.KtlId, "private", "email", 1, key.KeyId); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the scripted 500 of the second row could still answer in the third and hide the
    // seeded key.
    Env::Get().Service().ClearScripts();
    c.setup();
    if (c.name == "the key is stored here") {
      auto row = models::GetKtlUserPgpKeyByKeyIdAndType(user.KtlId, key.KeyId, "private").value;
      // AddKey does not set the service's id, so the local row is tied to the service's key here;
      // a copy stored locally carries both ids.
      row.ServerKeyId = serverId;
      EXPECT_FALSE(models::UpdatePgpKeyById(row));
    }
    // The client has to be listening before the notice is sent, or an event sent earlier could be
    // missed and the count would be 0.
    accounts_env::EventClient events(user);
    models::NotifyNewPrivateKey(user.KtlId);
    auto notices = accounts_env::OfType(events.Drain(), "SYNC_PRIVATE_KEY");
    // Only events of this one type are counted, so other events for the user do not disturb the
    // result. The ASSERT also guards the access to notices[0] below.
    ASSERT_EQ(notices.size(), c.notices);
    if (c.notices) {
      EXPECT_EQ(notices[0], (nlohmann::json{{"type", "SYNC_PRIVATE_KEY"}, {"data", {{"new_private_key", true}}}}));
    }
  }
}

}  // namespace
