// The key's user ids follow the addresses added and removed through
// /api/email_addresses: with a passphrase at hand the key is changed (gpg
// reads the new key the fake service received), without one the interface
// is asked for it (SYNC_UID).
#include <gtest/gtest.h>

#include <algorithm>

#include "models/accounts/account_settings.h"
#include "models/accounts/email_account.h"
#include "models/accounts/ktl_user.h"
#include "models/keys/pgp_key.h"
#include "support/accounts_env/accounts_env.h"
#include "support/accounts_env/test_keys.h"
#include "support/kit/log_capture.h"

namespace {

using accounts_env::Env;
using accounts_env::Form;
using Json = nlohmann::json;

// Makes a key once per address and keeps it for the life of the process, so cases with the same
// address share it. All keys are locked with "right passphrase". The returned reference stays
// valid when more keys are added, since std::map does not move its elements.
const accounts_env::TestKey& Key(const std::string& address) {
  static std::map<std::string, accounts_env::TestKey> keys;
  auto it = keys.find(address);
  if (it == keys.end()) it = keys.emplace(address, accounts_env::MakeKey("Ann Lee", {address}, "right passphrase")).first;
  return it->second;
}

// Prepare builds the whole starting state and is called once per case, not from SetUp, because the
// cases differ in key and passphrase. The helpers then read back the key as the fake service holds
// it.
class AddressKeyUidsTest : public ::testing::Test {
 protected:
  // The user with a primary address and, when `withKey`, a locked key naming it.
  void Prepare(bool withKey, const std::string& remembered) {
    // The cases share one fixture object, so the reset is what keeps rows of the previous case out
    // of the next.
    Env::Get().ResetDatabase();
    user_ = Env::Get().SignIn("uids");
    models::EmailAccount primary;
    primary.EmailAccountKtlUserId = user_.KtlId;
    primary.EmailAccountEmail = user_.Email;
    primary.EmailAccountIsPrimary = 1;
    primary.EmailAccountEnabled = 1;
    ASSERT_TRUE(models::AddEmailAccount(primary).ok());
    models::KtlUser row;
    row.KtlId = user_.KtlId;
    row.FirstName = "Ann";
    row.LastName = "Lee";
    row.PrimaryEmailAddress = user_.Email;
    if (withKey) {
      const auto& key = Key(user_.Email);
      models::PgpKey priv;
      priv.PgpKeyKtlUserId = user_.KtlId;
      priv.KeyType = "private";
      priv.Content = key.Private;
      priv.IsActive = 1;
      priv.Purpose = "email";
      priv.Uids = key.UidEmails;
      ASSERT_TRUE(models::AddPgpKey(priv).ok());
      Env::Get().Service().WithData([&](fake_service::ServiceData& d) {
        // The id is taken from the service's own counter and also stored in the local public key
        // row as ServerKeyId. That links the two copies, and ServiceKeyContent finds the key by it
        // later.
        serverKeyId_ = d.NextId++;
        d.FindUser(user_.KtlId)->Keys.push_back({{"id", serverKeyId_}, {"active", true}, {"key_type", "public"},
                                                 {"purpose", "email"}, {"key_id", key.KeyId},
                                                 {"content", key.Public}, {"time_to_live", 0},
                                                 {"uploaded_at", "2026-03-01T10:00:00Z"}});
      });
      models::PgpKey pub;
      pub.PgpKeyKtlUserId = user_.KtlId;
      pub.KeyType = "public";
      pub.Content = key.Public;
      pub.ServerKeyId = serverKeyId_;
      pub.IsActive = 1;
      pub.Purpose = "email";
      ASSERT_TRUE(models::AddPgpKey(pub).ok());
      // Both ids exist only once the key rows are inserted, which is why the user's row is added
      // last.
      row.ActivePrivateKeyId = priv.Id;
      row.ActivePublicKeyId = pub.Id;
    }
    ASSERT_TRUE(models::AddKtlUser(row).ok());
    models::AccountSettings s;
    s.KtlAccountId = user_.KtlId;
    // An empty string stands for a passphrase that was never remembered. Any other value, right or
    // wrong, is stored as remembered forever.
    s.RememberPassphraseDuration = remembered.empty() ? "never" : "forever";
    ASSERT_TRUE(models::AddAccountSettings(s).ok());
    // The value is not compared with the key here, which is how the third case gets a remembered
    // passphrase that cannot unlock it.
    if (!remembered.empty()) s.SetPassphraseValue(remembered);
  }
  // Gives the service's present copy of the key, or an empty string when no key has that id. Only
  // Prepare with a key sets serverKeyId_, so the test calls this in keyed cases only.
  std::string ServiceKeyContent() {
    std::string content;
    Env::Get().Service().WithData([&](fake_service::ServiceData& d) {
      for (const auto& k : d.FindUser(user_.KtlId)->Keys)
        if (k.value("id", int64_t{0}) == serverKeyId_) content = k.value("content", "");
    });
    return content;
  }
  // Lets two lists be compared without depending on the order in which gpg prints the user ids.
  std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  accounts_env::User user_;
  int64_t serverKeyId_ = 0;
  kestrelle_test::Gpg gpg_;
};

// Adds an address and removes it again for each case. The key either follows both steps or stays
// as it was, and SYNC_UID is expected only where a key exists but cannot be unlocked.
TEST_F(AddressKeyUidsTest, AddingThenRemovingAnAddress) {
  struct Case {
    std::string name;
    bool withKey;
    std::string remembered;
    bool keyChanged;   // gpg lists the added address, then no longer
    bool askedForIt;   // SYNC_UID published at each step
  };
  const std::vector<Case> cases = {
      {"remembered passphrase", true, "right passphrase", true, false},
      {"passphrase never remembered", true, "", false, true},
      {"a wrong remembered passphrase", true, "wrong passphrase", false, true},
      {"no private key", false, "", false, false},
  };
  static int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(c.withKey, c.remembered);
    const std::string added = "added" + std::to_string(++n) + "@nowhere.test";
    kestrelle_test::LogCapture log;
    // Connected after Prepare and before the POST, so it is listening when the request publishes
    // its events.
    accounts_env::EventClient events(user_);
    auto reply = Env::Get().Call("POST", "/api/email_addresses", user_,
                                 Form({{"email", added}, {"personal", "Ann"}, {"password", "mail password"}}));
    // Nothing in the catalogue serves the domain: the row stays unconfigured.
    ASSERT_EQ(reply.status, 203) << reply.body;
    // Draining here leaves only the events of the DELETE for the second count further down.
    auto got = events.Drain();
    auto sync = accounts_env::OfType(got, "SYNC_UID");
    EXPECT_EQ(sync.size(), c.askedForIt ? 1u : 0u);
    if (c.askedForIt) {
      EXPECT_EQ(got.back()["type"], "SYNC_UID") << "the last event before the answer";
    }
    if (c.withKey) {
      // With the right passphrase the service's key must name both addresses. In the other keyed
      // cases it must still name the primary address alone.
      EXPECT_EQ(Sorted(gpg_.UidEmails(ServiceKeyContent())),
                c.keyChanged ? Sorted({user_.Email, added}) : std::vector<std::string>{user_.Email});
    }

    const int64_t id = Json::parse(reply.body)["email_address"]["id"];
    reply = Env::Get().Call("DELETE", "/api/email_addresses/" + std::to_string(id), user_);
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(accounts_env::OfType(events.Drain(), "SYNC_UID").size(), c.askedForIt ? 1u : 0u);
    if (c.withKey) {
      // Every keyed case ends here with one user id: the added one was taken off again, or it
      // never got onto the key.
      EXPECT_EQ(gpg_.UidEmails(ServiceKeyContent()), std::vector<std::string>{user_.Email});
    }
    EXPECT_FALSE(log.Contains("mail password"));
    // Without a remembered passphrase there is no text to search for.
    if (!c.remembered.empty()) {
      EXPECT_FALSE(log.Contains(c.remembered));
    }
  }
}

}  // namespace
