// The cache of keys read from text: a key seen before gives the answers a
// fresh read gives, two keys never share an entry, the cache stays within
// its bound, and no unlocked secret is ever kept in it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "ktlpgp/crypto/key_cache.h"
#include "ktlpgp/ktlpgp.h"

namespace {

using namespace ktlpgp_test;
namespace key_cache = ktlpgp::crypto::key_cache;
using ktlpgp::kWrongPassphrase;

class KeyCache : public ::testing::Test {
 protected:
  void SetUp() override {
    Keys();  // the shared keys are made (and read) before the cache is emptied
    key_cache::Reset(key_cache::kDefaultCapacity);
  }
  void TearDown() override { key_cache::Reset(key_cache::kDefaultCapacity); }
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Everything the string API answers for one private key, read twice.
struct Answers {
  std::string fingerprint, uidEmails, publicKey, decrypted, error;
  bool operator==(const Answers&) const = default;
};

Answers AnswersFor(const std::string& privateKey, const std::string& pass, const std::string& message) {
  Answers a;
  auto imported = ktlpgp::ImportPrivateKey(privateKey, pass);
  auto decrypted = ktlpgp::DecryptString(message, privateKey, pass);
  a.fingerprint = imported.value.Fingerprint;
  a.uidEmails = imported.value.UidEmails;
  a.publicKey = imported.value.PublicKey;
  a.decrypted = decrypted.value.Message;
  a.error = imported.err.message() + "|" + decrypted.err.message();
  return a;
}

TEST_F(KeyCache, TheSameKeyInAnotherArmorFormAnswersTheSame) {
  const auto& k = Keys();
  const std::string message = ktlpgp::EncryptString("for alice", KeyList({k.alice.publicArmored})).value.Message;
  const std::string armored = k.alice.lockedArmored;
  std::string lostEmptyLine = armored;
  lostEmptyLine.erase(lostEmptyLine.find("\n\n"), 1);
  std::string extraHeader = armored;
  extraHeader.insert(extraHeader.find("Version:"), "Charset: UTF-8\n");
  const std::string forms[] = {armored, Replace(armored, "\n", "\r\n"), lostEmptyLine, extraHeader,
                               "\n\n" + armored + "\n"};

  const size_t before = key_cache::GetStats().entries;
  const Answers expected = AnswersFor(armored, kAlicePass, message);
  ASSERT_EQ(expected.error, "|");
  EXPECT_EQ(expected.decrypted, "for alice");
  for (const std::string& form : forms) {
    // Read once (into the cache or from it) and once more from the cache.
    EXPECT_EQ(AnswersFor(form, kAlicePass, message), expected) << form.substr(0, 80);
    EXPECT_EQ(AnswersFor(form, kAlicePass, message), expected) << form.substr(0, 80);
  }
  EXPECT_EQ(key_cache::GetStats().entries - before, std::size(forms)) << "one entry per form";

  // The key-list form (Base64 of armored) of the same key.
  auto viaList = ktlpgp::DecryptStringWithMultipleKeys(message, KeyList({armored}), "", kAlicePass);
  auto viaListAgain = ktlpgp::DecryptStringWithMultipleKeys(message, KeyList({armored}), "", kAlicePass);
  EXPECT_EQ(viaList.value.Message, "for alice");
  EXPECT_EQ(viaListAgain.value.Message, "for alice");
  EXPECT_GT(key_cache::GetStats().hits, 0u);
}

TEST_F(KeyCache, NeverMixesKeysWithTheSameId) {
  const auto& k = Keys();
  // Three private keys with Alice's fingerprint, and her public key.
  const std::string original = k.alice.lockedArmored;
  const std::string otherPass = ktlpgp::ChangePassphrase(original, kAlicePass, "other pass").value.PrivateKey;
  const std::string moreIds =
      ktlpgp::AddUids(original, kAlicePass, R"([{"Name":"Work","Email":"alice@work.example"}])").value.PrivateKey;
  ASSERT_FALSE(otherPass.empty());
  ASSERT_FALSE(moreIds.empty());
  const std::string message = ktlpgp::EncryptString("same id", KeyList({k.alice.publicArmored})).value.Message;

  for (int round = 0; round < 2; ++round) {  // the second round reads every key from the cache
    SCOPED_TRACE(round == 0 ? "first read" : "read again");
    EXPECT_FALSE(ktlpgp::ImportPrivateKey(original, kAlicePass).err);
    EXPECT_EQ(ktlpgp::ImportPrivateKey(otherPass, kAlicePass).err.message(), kWrongPassphrase);
    EXPECT_FALSE(ktlpgp::ImportPrivateKey(otherPass, "other pass").err);
    EXPECT_EQ(ktlpgp::ImportPrivateKey(original, "other pass").err.message(), kWrongPassphrase);
    EXPECT_EQ(ktlpgp::ImportPrivateKey(original, kAlicePass).value.UidEmails, "[\"alice@example.org\"]");
    EXPECT_EQ(ktlpgp::ImportPrivateKey(moreIds, kAlicePass).value.UidEmails,
              "[\"alice@example.org\",\"alice@work.example\"]");
    EXPECT_EQ(ktlpgp::DecryptString(message, otherPass, "other pass").value.Message, "same id");
    EXPECT_EQ(ktlpgp::DecryptString(message, original, "other pass").err.message(), kWrongPassphrase);
    EXPECT_FALSE(ktlpgp::VerifyPublicKey(k.alice.publicArmored).err);
    EXPECT_EQ(ktlpgp::VerifyPublicKey(original).err.message(), "Not a public key");
  }
}

TEST_F(KeyCache, DropsTheEntryUsedLongestAgoPastItsBound) {
  const auto& k = Keys();
  key_cache::Reset(2);
  auto read = [](const std::string& armored) { return ktlpgp::VerifyPublicKey(armored).err; };
  ASSERT_FALSE(read(k.alice.publicArmored));
  ASSERT_FALSE(read(k.bob.publicArmored));
  ASSERT_FALSE(read(k.alice.publicArmored));  // Alice used last, Bob longest ago
  ASSERT_FALSE(read(k.carol.publicArmored));
  auto stats = key_cache::GetStats();
  EXPECT_EQ(stats.entries, 2u);
  EXPECT_EQ(stats.hits, 1u);
  EXPECT_EQ(stats.misses, 3u);

  ASSERT_FALSE(read(k.alice.publicArmored));
  EXPECT_EQ(key_cache::GetStats().hits, 2u) << "Alice is still held";
  ASSERT_FALSE(read(k.bob.publicArmored));
  EXPECT_EQ(key_cache::GetStats().misses, 4u) << "Bob was dropped";
  EXPECT_EQ(key_cache::GetStats().entries, 2u);

  key_cache::Reset(0);
  ASSERT_FALSE(read(k.alice.publicArmored));
  EXPECT_EQ(key_cache::GetStats().entries, 0u) << "a cache of no entries keeps none";
}

TEST_F(KeyCache, KeepsNoUnlockedSecretEvenUnderConcurrentUse) {
  const auto& k = Keys();
  const std::string unlockedAlice = k.alice.unlocked.Armor().value;
  const std::string unlockedList = KeyList({k.bob.unlocked.Armor().value});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        if (t % 2 == 0) {
          // Locked keys: every call must still work from the cache.
          auto enc = ktlpgp::EncryptAndSignString("x", KeyList({k.bob.publicArmored}), k.alice.lockedArmored, kAlicePass);
          auto dec = ktlpgp::DecryptStringWithMultipleKeys(enc.value.Message, KeyList({k.bob.lockedArmored}),
                                                           KeyList({k.alice.publicArmored}), kBobPass);
          if (enc.err || dec.err || !dec.value.HasVerifiedSignature) ++failures;
        } else {
          // Unlocked private keys are read, used where the API allows, and
          // never kept.
          if (!ktlpgp::crypto::NewKeyFromArmored(unlockedAlice).ok()) ++failures;
          if (ktlpgp::AddUids(unlockedAlice, kAlicePass, "[]").err.message() != "ktlpgp: key is not locked") ++failures;
          if (!ktlpgp::EncryptString("x", unlockedList).err.ok()) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto stats = key_cache::GetStats();
  EXPECT_TRUE(stats.onlyPublicOrLocked);
  EXPECT_EQ(stats.entries, 4u) << "Alice locked, Bob locked, Bob's and Alice's public keys";
}

}  // namespace
