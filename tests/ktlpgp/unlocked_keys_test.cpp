// Keys kept open while a passphrase is held: a kept key answers what a key
// opened afresh answers, a passphrase that does not match never uses it,
// the holders' drops take it away, the bounds hold, and two users' requests
// on several threads each get their own key.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "ktlpgp/crypto/unlocked_keys.h"
#include "ktlpgp/helper/helper.h"
#include "ktlpgp/ktlpgp.h"

namespace {

using namespace ktlpgp_test;
namespace unlocked_keys = ktlpgp::crypto::unlocked_keys;
using ktlpgp::kWrongPassphrase;

const std::string kAnn = "user:1";
const std::string kBen = "user:2";

class UnlockedKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    Keys();
    ktlpgp::DropAllUnlockedKeys();
  }
  void TearDown() override { ktlpgp::DropAllUnlockedKeys(); }
};

bool Verifies(const std::string& publicArmored, const std::string& text, const std::string& signature) {
  auto ok = ktlpgp::helper::VerifyCleartextMessageArmored(KeyList({publicArmored}), text, signature);
  return !ok.err && ok.value;
}

// Each operation that opens a private key, done once with a fresh opening
// and again with the kept key: both answer the same, and only the first
// opens the key.
TEST_F(UnlockedKeys, AKeptKeyAnswersWhatAFreshOpeningAnswers) {
  const auto& k = Keys();
  struct Case {
    const char* name;
    const Party* party;
    std::function<std::string(const Party&)> run;
    std::string expected;
  };
  auto decryptOne = [&k](const Party& p) {
    const std::string sent = ktlpgp::EncryptAndSignString("to " + p.passphrase, KeyList({p.publicArmored}),
                                                          k.bob.lockedArmored, kBobPass)
                                 .value.Message;
    auto r = ktlpgp::DecryptString(sent, p.lockedArmored, p.passphrase, kAnn);
    return r.err ? "error: " + r.err.message() : r.value.Message;
  };
  auto decryptVerified = [&k](const Party& p) {
    // Signed by the reader itself: the sender list holds the reader's own
    // public key, which the kept key's context holds already.
    const std::string sent = ktlpgp::EncryptAndSignString("self", KeyList({p.publicArmored, k.bob.publicArmored}),
                                                          p.lockedArmored, p.passphrase, kAnn)
                                 .value.Message;
    auto r = ktlpgp::DecryptStringWithMultipleKeys(sent, KeyList({p.lockedArmored}),
                                                   KeyList({p.publicArmored, k.carol.publicArmored}), p.passphrase, kAnn);
    if (r.err) return "error: " + r.err.message();
    return r.value.Message + (r.value.IsSigned ? " signed" : "") + (r.value.HasVerifiedSignature ? " verified" : "");
  };
  auto sign = [](const Party& p) {
    auto sig = ktlpgp::SignMessage(p.lockedArmored, p.passphrase, "signed text", kAnn);
    if (sig.err) return "error: " + sig.err.message();
    return Verifies(p.publicArmored, "signed text", sig.value) ? std::string("verifies") : std::string("bad");
  };
  auto encryptSign = [&k](const Party& p) {
    auto sent = ktlpgp::EncryptAndSignString("both", KeyList({k.bob.publicArmored}), p.lockedArmored, p.passphrase,
                                             kAnn);
    if (sent.err) return "error: " + sent.err.message();
    auto r = ktlpgp::DecryptStringWithMultipleKeys(sent.value.Message, KeyList({k.bob.lockedArmored}),
                                                   KeyList({p.publicArmored}), kBobPass);
    return r.value.Message + (r.value.HasVerifiedSignature ? " verified" : " not verified");
  };
  const Case cases[] = {
      {"decrypt, Curve25519", &k.alice, decryptOne, "to alice passphrase"},
      {"decrypt, RSA", &k.carol, decryptOne, "to carol passphrase"},
      {"decrypt and verify own signature, Curve25519", &k.alice, decryptVerified, "self signed verified"},
      {"decrypt and verify own signature, RSA", &k.carol, decryptVerified, "self signed verified"},
      {"sign, Ed25519", &k.alice, sign, "verifies"},
      {"sign, RSA", &k.carol, sign, "verifies"},
      {"encrypt and sign, RSA", &k.carol, encryptSign, "both verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ktlpgp::DropAllUnlockedKeys();
    const std::string first = c.run(*c.party);
    const uint64_t openings = unlocked_keys::Openings();
    const std::string second = c.run(*c.party);
    EXPECT_EQ(first, c.expected);
    EXPECT_EQ(second, first);
    EXPECT_EQ(unlocked_keys::Openings(), openings) << "the second run used the kept key";
    EXPECT_EQ(ktlpgp::UnlockedKeyCount(kAnn), 1u);
  }
}

TEST_F(UnlockedKeys, APassphraseThatDoesNotMatchNeverUsesTheKeptKey) {
  const auto& k = Keys();
  const std::string sent = ktlpgp::EncryptString("secret", KeyList({k.carol.publicArmored})).value.Message;
  ASSERT_EQ(ktlpgp::DecryptString(sent, k.carol.lockedArmored, kCarolPass, kAnn).value.Message, "secret");
  ASSERT_EQ(ktlpgp::UnlockedKeyCount(kAnn), 1u);

  const std::string wrong[] = {"", "carol passphrase ", "Carol passphrase", kAlicePass, std::string("carol\0x", 7)};
  for (const std::string& pass : wrong) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(ktlpgp::DecryptString(sent, k.carol.lockedArmored, pass, kAnn).err.message(), kWrongPassphrase);
    EXPECT_EQ(ktlpgp::DecryptStringWithMultipleKeys(sent, KeyList({k.carol.lockedArmored}), "", pass, kAnn)
                  .err.message(),
              kWrongPassphrase);
    EXPECT_EQ(ktlpgp::SignMessage(k.carol.lockedArmored, pass, "x", kAnn).err.message(), kWrongPassphrase);
    EXPECT_EQ(ktlpgp::EncryptAndSignString("x", KeyList({k.bob.publicArmored}), k.carol.lockedArmored, pass, kAnn)
                  .err.message(),
              kWrongPassphrase);
  }
  // Another holder with the right passphrase opens the key for itself.
  const uint64_t openings = unlocked_keys::Openings();
  EXPECT_EQ(ktlpgp::DecryptString(sent, k.carol.lockedArmored, kCarolPass, kBen).value.Message, "secret");
  EXPECT_EQ(unlocked_keys::Openings(), openings + 1);
  EXPECT_EQ(ktlpgp::UnlockedKeyCount(kAnn), 1u);
  EXPECT_EQ(ktlpgp::UnlockedKeyCount(kBen), 1u);
  // No holder: nothing is kept.
  EXPECT_EQ(ktlpgp::DecryptString(sent, k.carol.lockedArmored, kCarolPass).value.Message, "secret");
  EXPECT_EQ(ktlpgp::UnlockedKeyCount(), 2u);
}

// The same fingerprint in other packets (re-locked with another passphrase,
// more user ids) is another entry: a kept key never answers for a key it
// was not opened from.
TEST_F(UnlockedKeys, OtherPacketsOfTheSameKeyAreKeptApart) {
  const auto& k = Keys();
  const std::string relocked = ktlpgp::ChangePassphrase(k.alice.lockedArmored, kAlicePass, "new pass").value.PrivateKey;
  const std::string moreIds =
      ktlpgp::AddUids(k.alice.lockedArmored, kAlicePass, R"([{"Name":"Work","Email":"alice@work.example"}])")
          .value.PrivateKey;
  ASSERT_FALSE(relocked.empty());
  ASSERT_FALSE(moreIds.empty());
  const std::string sent = ktlpgp::EncryptString("same id", KeyList({k.alice.publicArmored})).value.Message;

  EXPECT_EQ(ktlpgp::DecryptString(sent, k.alice.lockedArmored, kAlicePass, kAnn).value.Message, "same id");
  // The old passphrase with the re-locked packets, the new one with the old.
  EXPECT_EQ(ktlpgp::DecryptString(sent, relocked, kAlicePass, kAnn).err.message(), kWrongPassphrase);
  EXPECT_EQ(ktlpgp::DecryptString(sent, k.alice.lockedArmored, "new pass", kAnn).err.message(), kWrongPassphrase);
  EXPECT_EQ(ktlpgp::DecryptString(sent, relocked, "new pass", kAnn).value.Message, "same id");
  EXPECT_EQ(ktlpgp::DecryptString(sent, moreIds, kAlicePass, kAnn).value.Message, "same id");
  EXPECT_EQ(ktlpgp::UnlockedKeyCount(kAnn), 3u);
}

// A sender key with the reader's fingerprint but other packets is merged by
// the library into the kept key: the answer is that of a fresh opening, and
// the changed entry is not used again.
TEST_F(UnlockedKeys, ASenderKeyThatChangesTheKeptKeyEndsTheEntry) {
  const auto& k = Keys();
  const std::string moreIds =
      ktlpgp::AddUids(k.alice.lockedArmored, kAlicePass, R"([{"Name":"Work","Email":"alice@work.example"}])")
          .value.PublicKey;
  ASSERT_FALSE(moreIds.empty());
  const std::string sent = ktlpgp::EncryptAndSignString("merged", KeyList({k.alice.publicArmored}),
                                                        k.alice.lockedArmored, kAlicePass)
                               .value.Message;
  auto fresh = ktlpgp::DecryptStringWithMultipleKeys(sent, KeyList({k.alice.lockedArmored}), KeyList({moreIds}),
                                                     kAlicePass);
  ASSERT_FALSE(fresh.err);

  ASSERT_FALSE(ktlpgp::DecryptString(sent, k.alice.lockedArmored, kAlicePass, kAnn).err);
  ASSERT_EQ(ktlpgp::UnlockedKeyCount(kAnn), 1u);
  auto kept = ktlpgp::DecryptStringWithMultipleKeys(sent, KeyList({k.alice.lockedArmored}), KeyList({moreIds}),
                                                    kAlicePass, kAnn);
  EXPECT_EQ(kept.err.message(), fresh.err.message());
  EXPECT_EQ(kept.value.Message, fresh.value.Message);
  EXPECT_EQ(kept.value.HasVerifiedSignature, fresh.value.HasVerifiedSignature);
  EXPECT_EQ(ktlpgp::UnlockedKeyCount(kAnn), 0u) << "the changed entry was dropped";

  // Other senders' keys come and go without harm to the entry.
  ASSERT_FALSE(ktlpgp::DecryptString(sent, k.alice.lockedArmored, kAlicePass, kAnn).err);
  for (int i = 0; i < 2; ++i) {
    auto r = ktlpgp::DecryptStringWithMultipleKeys(sent, KeyList({k.alice.lockedArmored}),
                                                   KeyList({k.bob.publicArmored, k.carol.publicArmored}), kAlicePass,
                                                   kAnn);
    EXPECT_EQ(r.value.Message, "merged");
    EXPECT_TRUE(r.value.IsSigned);
    EXPECT_FALSE(r.value.HasVerifiedSignature) << "signed by Alice, not by the listed senders";
  }
  EXPECT_EQ(ktlpgp::UnlockedKeyCount(kAnn), 1u);
}

TEST_F(UnlockedKeys, TheHoldersDropsTakeTheKeysAway) {
  const auto& k = Keys();
  const std::string toAlice = ktlpgp::EncryptString("a", KeyList({k.alice.publicArmored})).value.Message;
  const std::string toCarol = ktlpgp::EncryptString("c", KeyList({k.carol.publicArmored})).value.Message;
  auto keep = [&] {
    ktlpgp::DropAllUnlockedKeys();
    ASSERT_FALSE(ktlpgp::DecryptString(toAlice, k.alice.lockedArmored, kAlicePass, kAnn).err);
    ASSERT_FALSE(ktlpgp::DecryptString(toCarol, k.carol.lockedArmored, kCarolPass, kAnn).err);
    ASSERT_FALSE(ktlpgp::DecryptString(toCarol, k.carol.lockedArmored, kCarolPass, kBen).err);
  };
  struct Case {
    const char* name;
    std::function<void()> drop;
    size_t ann, ben;
  };
  const Case cases[] = {
      {"passphrase gone", [] { ktlpgp::DropUnlockedKeys(kAnn); }, 0, 1},
      {"new passphrase", [] { ktlpgp::RetainUnlockedKeys(kAnn, kCarolPass); }, 1, 1},
      {"same passphrase stored again", [] { ktlpgp::RetainUnlockedKeys(kBen, kCarolPass); }, 2, 1},
      {"sign-out", [] { ktlpgp::DropAllUnlockedKeys(); }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keep();
    c.drop();
    EXPECT_EQ(ktlpgp::UnlockedKeyCount(kAnn), c.ann);
    EXPECT_EQ(ktlpgp::UnlockedKeyCount(kBen), c.ben);
  }
  // A dropped key is opened afresh on the next use.
  keep();
  ktlpgp::DropUnlockedKeys(kAnn);
  const uint64_t openings = unlocked_keys::Openings();
  EXPECT_EQ(ktlpgp::DecryptString(toCarol, k.carol.lockedArmored, kCarolPass, kAnn).value.Message, "c");
  EXPECT_EQ(unlocked_keys::Openings(), openings + 1);
}

TEST_F(UnlockedKeys, StaysWithinItsBounds) {
  const auto& k = Keys();
  const std::string sent = ktlpgp::EncryptString("bounded", KeyList({k.alice.publicArmored})).value.Message;
  std::vector<std::pair<std::string, std::string>> variants;  // key, passphrase
  for (size_t i = 0; i <= unlocked_keys::kMaxKeysPerHolder; ++i) {
    const std::string pass = "pass " + std::to_string(i);
    variants.emplace_back(ktlpgp::ChangePassphrase(k.alice.lockedArmored, kAlicePass, pass).value.PrivateKey, pass);
  }
  for (const auto& [key, pass] : variants) {
    EXPECT_EQ(ktlpgp::DecryptString(sent, key, pass, kAnn).value.Message, "bounded");
  }
  EXPECT_EQ(ktlpgp::UnlockedKeyCount(kAnn), unlocked_keys::kMaxKeysPerHolder);
  // The first variant, used longest ago, went; the last is still kept.
  uint64_t openings = unlocked_keys::Openings();
  ASSERT_FALSE(ktlpgp::DecryptString(sent, variants.back().first, variants.back().second, kAnn).err);
  EXPECT_EQ(unlocked_keys::Openings(), openings);
  ASSERT_FALSE(ktlpgp::DecryptString(sent, variants.front().first, variants.front().second, kAnn).err);
  EXPECT_EQ(unlocked_keys::Openings(), openings + 1);

  // In all, across holders.
  for (size_t h = 0; h * unlocked_keys::kMaxKeysPerHolder <= unlocked_keys::kMaxKeys; ++h) {
    const std::string holder = "user:" + std::to_string(100 + h);
    for (size_t i = 0; i < unlocked_keys::kMaxKeysPerHolder; ++i) {
      ASSERT_FALSE(ktlpgp::DecryptString(sent, variants[i].first, variants[i].second, holder).err);
    }
  }
  EXPECT_EQ(ktlpgp::UnlockedKeyCount(), unlocked_keys::kMaxKeys);
}

// Two users, each with requests on several threads, while the holders drop
// and keep keys: every answer is the right one for its user.
TEST_F(UnlockedKeys, TwoUsersOnSeveralThreads) {
  const auto& k = Keys();
  const std::string toAlice = ktlpgp::EncryptString("for ann", KeyList({k.alice.publicArmored})).value.Message;
  const std::string toCarol = ktlpgp::EncryptString("for ben", KeyList({k.carol.publicArmored})).value.Message;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const bool ann = t % 2 == 0;
      const Party& p = ann ? k.alice : k.carol;
      const std::string& holder = ann ? kAnn : kBen;
      for (int i = 0; i < 6; ++i) {
        if (t == 7 && i % 2 == 1) {
          ktlpgp::DropUnlockedKeys(kBen);  // Ben's passphrase goes now and then
          continue;
        }
        auto mine = ktlpgp::DecryptStringWithMultipleKeys(ann ? toAlice : toCarol, KeyList({p.lockedArmored}),
                                                          KeyList({p.publicArmored}), p.passphrase, holder);
        if (mine.err || mine.value.Message != (ann ? "for ann" : "for ben")) ++failures;
        // The other user's message is not for this user's key.
        auto theirs = ktlpgp::DecryptString(ann ? toCarol : toAlice, p.lockedArmored, p.passphrase, holder);
        if (!theirs.err) ++failures;
        auto sig = ktlpgp::SignMessage(p.lockedArmored, p.passphrase, "t" + std::to_string(i), holder);
        if (sig.err || !Verifies(p.publicArmored, "t" + std::to_string(i), sig.value)) ++failures;
        auto wrong = ktlpgp::DecryptString(ann ? toAlice : toCarol, p.lockedArmored, "wrong", holder);
        if (wrong.err.message() != kWrongPassphrase) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ktlpgp::UnlockedKeyCount(kAnn), 1u);
  EXPECT_LE(ktlpgp::UnlockedKeyCount(kBen), 1u);
}

}  // namespace
