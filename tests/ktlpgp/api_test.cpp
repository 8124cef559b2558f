/*
 * Drives the library's string interface from end to end: encrypting, signing, decrypting, editing
 * user ids, generating keys and counting secret keys. Cases take their parties from Keys(), wrap
 * armored keys with KeyList() where a call wants a list, and look at the err and value that come
 * back. Several tests run their calls while filling a table and compare in a loop afterwards, so
 * one wrong row does not hide the others. The last part builds unusual key files out of raw
 * packets and relabelled armor, to pin down what the secret-key count accepts and what it refuses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>

#include "fixtures.h"
#include "ktlpgp/armor/armor.h"
#include "ktlpgp/helper/helper.h"
#include "ktlpgp/ktlpgp.h"

namespace {

using namespace ktlpgp_test;

// True for exactly `size` characters out of 0-9 and A-F. Lower-case hex fails, which pins the
// letter case in which ids are printed.
bool IsUpperHex(const std::string& s, size_t size) {
  if (s.size() != size) return false;
  for (char c : s) {
    // The cast matters because std::isdigit is undefined for negative char values.
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

// Nine calls that have to unlock a key get a passphrase that does not fit it, and all must answer
// with the same text, so a caller can match on one message.
TEST(StringApi, WrongPassphraseIsOneMessage) {
  const auto& k = Keys();
  // Alice's key has no such user id, so the RemoveUids row also shows that the passphrase error is
  // the one reported, not a complaint about the id.
  const std::string ids = R"([{"Name":"N","Email":"n@example.org"}])";
  // Encrypted to Alice's own key, so in the two decryption rows the passphrase is the only thing
  // that is wrong.
  auto msg = ktlpgp::EncryptString("secret", KeyList({k.alice.publicArmored})).value.Message;
  const std::string wrong = "not the passphrase";
  // The calls run while the table is being built; the loop below only compares the errors they
  // left.
  struct Case {
    const char* name;
    ktl::Error err;
  } cases[] = {
      {"AddUids", ktlpgp::AddUids(k.alice.lockedArmored, wrong, ids).err},
      {"RemoveUids", ktlpgp::RemoveUids(k.alice.lockedArmored, wrong, ids).err},
      {"SyncUids", ktlpgp::SyncUids(k.alice.lockedArmored, wrong, ids, "[]").err},
      {"ChangePassphrase", ktlpgp::ChangePassphrase(k.alice.lockedArmored, wrong, "new").err},
      {"DecryptString", ktlpgp::DecryptString(msg, k.alice.lockedArmored, wrong).err},
      {"DecryptStringWithMultipleKeys",
       ktlpgp::DecryptStringWithMultipleKeys(msg, KeyList({k.alice.lockedArmored}), "", wrong).err},
      {"EncryptAndSignString",
       ktlpgp::EncryptAndSignString("x", KeyList({k.bob.publicArmored}), k.alice.lockedArmored, wrong).err},
      {"ImportPrivateKey", ktlpgp::ImportPrivateKey(k.carol.lockedArmored, wrong).err},
      {"SignMessage", ktlpgp::SignMessage(k.carol.lockedArmored, wrong, "x").err},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), "Your passphrase might be wrong") << c.name;
}

// The error texts of key maintenance and of empty key lists, at the layer
// of armored-text helpers and at the string API, which passes them on as
// they are (only the wrong passphrase is reworded there).
TEST(ErrorTexts, AtTheHelperAndStringApiLayers) {
  const auto& k = Keys();
  namespace helper = ktlpgp::helper;
  // Well-formed ids, so the helper rows for public keys fail because of the key and not the list.
  // The API rows pass "[]" instead and still expect the key error.
  const std::string ids = R"([{"Name":"X","Email":"x@example.org"}])";
  // Used by the empty sender list row alone. Alice can open it, so "No keys found" there comes
  // from the "[]" given as senders. An empty text in that place is accepted, as
  // EncryptAndSignThenVerify shows.
  auto msg = ktlpgp::EncryptString("x", KeyList({k.alice.publicArmored})).value.Message;
  struct Case {
    const char* layer;
    const char* name;
    ktl::Error err;
    // The whole expected text, compared exactly; `layer` and `name` only label a failure.
    std::string error;
  } cases[] = {
      {"helper", "import a public key", helper::ImportPrivateKey(k.alice.publicArmored, B(kAlicePass)).err,
       "Not a private key"},
      {"api", "import a public key", ktlpgp::ImportPrivateKey(k.alice.publicArmored, kAlicePass).err,
       "Not a private key"},
      {"helper", "verify a private key", helper::VerifyPublicKey(k.alice.lockedArmored).err, "Not a public key"},
      {"api", "verify a private key", ktlpgp::VerifyPublicKey(k.alice.lockedArmored).err, "Not a public key"},
      {"helper", "change passphrase of a public key",
       helper::ChangePassphrase(k.alice.publicArmored, kAlicePass, "n").err, "Not a private key"},
      {"api", "change passphrase of a public key", ktlpgp::ChangePassphrase(k.alice.publicArmored, kAlicePass, "n").err,
       "Not a private key"},
      {"helper", "add ids to a public key", helper::AddUids(k.alice.publicArmored, B(kAlicePass), ids).err,
       "Not a private key"},
      {"api", "add ids to a public key", ktlpgp::AddUids(k.alice.publicArmored, kAlicePass, "[]").err,
       "Not a private key"},
      {"helper", "remove ids from a public key", helper::RemoveUids(k.alice.publicArmored, B(kAlicePass), ids).err,
       "Not a private key"},
      {"api", "remove ids from a public key", ktlpgp::RemoveUids(k.alice.publicArmored, kAlicePass, "[]").err,
       "Not a private key"},
      {"helper", "sync ids of a public key", helper::SyncUids(k.alice.publicArmored, B(kAlicePass), ids, ids).err,
       "Not a private key"},
      {"api", "sync ids of a public key", ktlpgp::SyncUids(k.alice.publicArmored, kAlicePass, "[]", "[]").err,
       "Not a private key"},
      {"helper", "generate without ids", helper::GenerateKey("[]", B("p"), "x25519", 0).err,
       "ktlpgp: invalid uid format"},
      {"api", "generate without ids", ktlpgp::GenerateKeyPairWithUids("[]", "p").err, "ktlpgp: invalid uid format"},
      {"helper", "generate with null ids", helper::GenerateKey("null", B("p"), "x25519", 0).err,
       "ktlpgp: invalid uid format"},
      {"helper", "add ids to an unlocked key", helper::AddUids(k.alice.unlocked.Armor().value, B(kAlicePass), ids).err,
       "ktlpgp: key is not locked"},
      {"api", "encrypt to nobody", ktlpgp::EncryptString("x", "[]").err, "No keys found"},
      {"api", "encrypt and sign to nobody", ktlpgp::EncryptAndSignString("x", "[]", k.alice.lockedArmored, kAlicePass).err,
       "No keys found"},
      {"api", "empty sender list",
       ktlpgp::DecryptStringWithMultipleKeys(msg, KeyList({k.alice.lockedArmored}), "[]", kAlicePass).err,
       "No keys found"},
      {"api", "remove the only user id",
       ktlpgp::RemoveUids(k.alice.lockedArmored, kAlicePass, R"([{"Email":"alice@example.org"}])").err,
       "ktlpgp: a key must keep at least one user id"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.error) << c.layer << ": " << c.name;
  // Ids that parse as JSON but have the wrong shape, here an object in place of a list and below a
  // number as a name, must fail; the wording is left open.
  EXPECT_TRUE(helper::AddUids(k.alice.lockedArmored, B(kAlicePass), "{\"Name\":1}").err);
  EXPECT_TRUE(helper::GenerateKey("[{\"Name\": 5}]", B("p"), "x25519", 0).err);
  // A failure of another kind is not turned into the passphrase message.
  EXPECT_NE(ktlpgp::EncryptString("x", "{broken").err.message(), "Your passphrase might be wrong");
  // The inequality above would also hold if the call succeeded, so the failure itself is checked
  // here.
  EXPECT_TRUE(ktlpgp::EncryptString("x", "{broken").err);
}

// One message goes to two recipients with different kinds of key, Curve25519 and RSA, and each
// opens it with their own locked key and passphrase.
TEST(StringApi, EncryptToTwoDecryptWithEither) {
  const auto& k = Keys();
  auto enc = ktlpgp::EncryptString("hello both\n", KeyList({k.alice.publicArmored, k.carol.publicArmored}));
  ASSERT_FALSE(enc.err) << enc.err.message();
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(enc.value.Message.rfind("-----BEGIN PGP MESSAGE-----\n", 0), 0u);
  for (const Party* p : {&k.alice, &k.carol}) {
    auto dec = ktlpgp::DecryptString(enc.value.Message, p->lockedArmored, p->passphrase);
    ASSERT_FALSE(dec.err) << dec.err.message();
    EXPECT_EQ(dec.value.Message, "hello both\n");
    // IsSigned tells whether a signature is present, HasVerifiedSignature whether one was
    // confirmed against a given sender. Nothing was signed here, so both stay false.
    EXPECT_FALSE(dec.value.IsSigned);
    EXPECT_FALSE(dec.value.HasVerifiedSignature);
  }
  // Bob's passphrase is right for his key, yet he is not a recipient, so this must fail.
  EXPECT_TRUE(ktlpgp::DecryptString(enc.value.Message, k.bob.lockedArmored, kBobPass).err);
}

TEST(StringApi, EncryptAndSignThenVerify) {
  const auto& k = Keys();
  // Non-ASCII letters, a CRLF, a bare LF and trailing blanks: any clean-up of line ends or blanks
  // would alter this text, while the round trip has to return it byte for byte.
  const std::string text = "Grüße, with ünïcode and\r\nCRLF lines  \n";
  auto enc = ktlpgp::EncryptAndSignString(text, KeyList({k.bob.publicArmored}), k.alice.lockedArmored, kAlicePass);
  ASSERT_FALSE(enc.err) << enc.err.message();
  // An empty sender text means there is nobody to check against and still decrypts. In the first
  // row Carol stands before Alice, so finding the signer must not depend on the first entry.
  struct Case {
    const char* name;
    std::string senders;
    bool verified;
  } cases[] = {
      {"signer in the sender list", KeyList({k.carol.publicArmored, k.alice.publicArmored}), true},
      {"empty sender text", "", false},
      {"sender list without the signer", KeyList({k.carol.publicArmored}), false},
  };
  for (const auto& c : cases) {
    auto dec = ktlpgp::DecryptStringWithMultipleKeys(enc.value.Message, KeyList({k.bob.lockedArmored}), c.senders, kBobPass);
    ASSERT_FALSE(dec.err) << c.name << ": " << dec.err.message();
    EXPECT_EQ(dec.value.Message, text) << c.name;
    // True in each row: a missing or unrelated sender changes only the verified flag, and neither
    // makes decryption fail.
    EXPECT_TRUE(dec.value.IsSigned) << c.name;
    EXPECT_EQ(dec.value.HasVerifiedSignature, c.verified) << c.name;
  }
  // DecryptString takes no senders, so it can report that a signature is there but has no key to
  // confirm it with.
  auto single = ktlpgp::DecryptString(enc.value.Message, k.bob.lockedArmored, kBobPass);
  ASSERT_FALSE(single.err);
  EXPECT_TRUE(single.value.IsSigned);
  EXPECT_FALSE(single.value.HasVerifiedSignature);
}

// The answer is a detached signature: it opens with the signature header and holds no clear-signed
// copy of the text.
TEST(StringApi, SignMessageAnswersOneSignatureBlock) {
  const auto& k = Keys();
  auto sig = ktlpgp::SignMessage(k.alice.lockedArmored, kAlicePass, "text to sign");
  ASSERT_FALSE(sig.err) << sig.err.message();
  EXPECT_EQ(sig.value.rfind("-----BEGIN PGP SIGNATURE-----\n", 0), 0u);
  EXPECT_EQ(sig.value.find("SIGNED MESSAGE"), std::string::npos);
  // The END line is 5 + 17 + 5 = 27 characters long, so equality here also rules out a newline
  // after it.
  EXPECT_EQ(sig.value.substr(sig.value.size() - 27), "-----END PGP SIGNATURE-----");
}

// One key goes through a chain of edits. Each step works on the PrivateKey text returned by the
// step before, so the ASSERTs stop the test before a failed step hands on an unusable key.
TEST(StringApi, KeyMaintenance) {
  const auto& k = Keys();
  // Lower-case field names are accepted here; the removal below uses the capitalised "Email".
  auto added = ktlpgp::AddUids(k.alice.lockedArmored, kAlicePass, R"([{"name":"Work","email":"alice@work.example"}])");
  ASSERT_FALSE(added.err) << added.err.message();
  auto emails = nlohmann::json::parse(added.value.UidEmails).get<std::vector<std::string>>();
  // Sorted because the order in which user ids are listed is not part of what is tested.
  std::sort(emails.begin(), emails.end());
  EXPECT_EQ(emails, (std::vector<std::string>{"alice@example.org", "alice@work.example"}));
  // A v4 fingerprint is computed over the primary key packet and not over user ids, so adding one
  // must leave it unchanged.
  EXPECT_EQ(added.value.Fingerprint, k.alice.locked.FingerPrint());
  EXPECT_FALSE(added.value.IsSubKey);

  // An email alone is enough to pick the user id to remove. One id is left, so there is no order
  // to allow for and the JSON text is compared as it stands.
  auto removed = ktlpgp::RemoveUids(added.value.PrivateKey, kAlicePass, R"([{"Email":"alice@example.org"}])");
  ASSERT_FALSE(removed.err) << removed.err.message();
  EXPECT_EQ(removed.value.UidEmails, "[\"alice@work.example\"]");

  auto synced = ktlpgp::SyncUids(removed.value.PrivateKey, kAlicePass, R"([{"Name":"Back","Email":"alice@example.org"}])",
                                 R"([{"Email":"alice@work.example"}])");
  ASSERT_FALSE(synced.err) << synced.err.message();
  EXPECT_EQ(synced.value.UidEmails, "[\"alice@example.org\"]");

  auto changed = ktlpgp::ChangePassphrase(synced.value.PrivateKey, kAlicePass, "fresh");
  ASSERT_FALSE(changed.err);
  // Both directions are needed: the new passphrase opens the key and, on the next line, the old
  // one no longer does.
  EXPECT_FALSE(ktlpgp::ImportPrivateKey(changed.value.PrivateKey, "fresh").err);
  EXPECT_EQ(ktlpgp::ImportPrivateKey(changed.value.PrivateKey, kAlicePass).err.message(), "Your passphrase might be wrong");

  auto imported = ktlpgp::ImportPrivateKey(k.bob.lockedArmored, kBobPass);
  ASSERT_FALSE(imported.err);
  // Import reports on the key without handing the private text back, so a caller has to keep the
  // text it passed in.
  EXPECT_EQ(imported.value.PrivateKey, "");
  EXPECT_EQ(imported.value.KeyId, k.bob.locked.KeyIdString());

  auto pub = ktlpgp::VerifyPublicKey(k.bob.publicArmored);
  ASSERT_FALSE(pub.err);
  EXPECT_EQ(pub.value.PrivateKey, "");
  EXPECT_EQ(pub.value.UidEmails, "[\"bob@example.org\"]");
  // 16 hex digits hold the 64-bit key id, and 40 hold the 160-bit v4 fingerprint.
  EXPECT_TRUE(IsUpperHex(pub.value.KeyId, 16));
  EXPECT_TRUE(IsUpperHex(pub.value.Fingerprint, 40));

  // Goes through the type's own conversion to JSON; the loop pins the field names it writes,
  // capitals included.
  nlohmann::json j = pub.value;
  for (const char* key : {"KeyId", "Fingerprint", "PublicKey", "PrivateKey", "UidEmails", "IsSubKey"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
}

// The two entries spell their field names differently, "Name" and "name", and both ids must arrive
// in the key.
TEST(StringApi, GenerateKeyPairWithTwoUids) {
  auto pair = ktlpgp::GenerateKeyPairWithUids(
      R"([{"Name":"Dana","Email":"dana@example.org"},{"name":"Dana Work","email":"dana@work.example"}])", "dana pass");
  ASSERT_FALSE(pair.err) << pair.err.message();
  EXPECT_TRUE(IsUpperHex(pair.value.KeyId, 16));
  EXPECT_TRUE(IsUpperHex(pair.value.Fingerprint, 40));
  // A v4 key id is the last 64 bits of the fingerprint: skipping 40 - 16 = 24 digits leaves the 16
  // that must equal it.
  EXPECT_EQ(pair.value.Fingerprint.substr(24), pair.value.KeyId);
  EXPECT_FALSE(pair.value.IsSubKey);
  auto emails = nlohmann::json::parse(pair.value.UidEmails).get<std::vector<std::string>>();
  std::sort(emails.begin(), emails.end());
  EXPECT_EQ(emails, (std::vector<std::string>{"dana@example.org", "dana@work.example"}));
  EXPECT_FALSE(ktlpgp::ImportPrivateKey(pair.value.PrivateKey, "dana pass").err);
  auto key = ktlpgp::crypto::NewKeyFromArmored(pair.value.PrivateKey);
  ASSERT_FALSE(key.err);
  // The private key text must come out already locked, not merely be openable with the passphrase.
  EXPECT_TRUE(key.value.IsLocked().value);
  // Encrypting to the public text and opening with the private one shows that the two belong
  // together and that the key can encrypt, which the id checks above do not.
  auto roundTrip = ktlpgp::EncryptString("to dana", KeyList({pair.value.PublicKey}));
  ASSERT_FALSE(roundTrip.err);
  EXPECT_EQ(ktlpgp::DecryptString(roundTrip.value.Message, pair.value.PrivateKey, "dana pass").value.Message, "to dana");
}

// Eight threads make three trips each, 24 rounds of sign, encrypt, decrypt and verify over the
// same shared key texts. One bad trip fails the test.
TEST(StringApi, CallsFromManyThreads) {
  // Fetched before the threads start, so key generation is finished by then.
  const auto& k = Keys();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs. The
    // rest is captured by reference, which holds because the threads are joined before `failures`
    // and `k` go out of scope.
    threads.emplace_back([&, t] {
      const std::string text = "thread " + std::to_string(t);
      for (int i = 0; i < 3; ++i) {
        auto enc = ktlpgp::EncryptAndSignString(text, KeyList({k.bob.publicArmored}), k.alice.lockedArmored, kAlicePass);
        auto dec = ktlpgp::DecryptStringWithMultipleKeys(enc.value.Message, KeyList({k.bob.lockedArmored}),
                                                         KeyList({k.alice.publicArmored}), kBobPass);
        // Each thread has its own text, so a result mixed up between threads would be counted too.
        if (enc.err || dec.err || dec.value.Message != text || !dec.value.HasVerifiedSignature) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

namespace ktlpgp_test {
namespace {

// Replaces each occurrence of `from`, which must not be empty. The search resumes behind the
// inserted text: turning "\n" into "\r\n" in "a\nb" finds position 1 and goes on at 3. Resuming at
// 1 would find the same newline again without end.
std::string Relabelled(std::string armored, const std::string& from, const std::string& to) {
  for (size_t at = armored.find(from); at != std::string::npos; at = armored.find(from, at + to.size()))
    armored.replace(at, from.size(), to);
  return armored;
}

// One OpenPGP packet with a new-format header (bodies under 8384 bytes).
std::vector<uint8_t> Packet(uint8_t tag, const std::vector<uint8_t>& body) {
  // The two top bits mark a new-format header and the low six hold the tag: tag 13 gives 0xCD, tag
  // 8 gives 0xC8.
  std::vector<uint8_t> out{static_cast<uint8_t>(0xC0 | tag)};
  if (body.size() < 192) {
    out.push_back(static_cast<uint8_t>(body.size()));
  } else {
    // Two-byte length. A body of 1000 bytes gives n = 808, written as 3 + 192 = 195 and 40; a
    // reader gets back 3 * 256 + 40 + 192 = 1000. The first byte has to stay below 224, which is
    // where the limit of 8383 bytes comes from.
    const size_t n = body.size() - 192;
    out.push_back(static_cast<uint8_t>((n >> 8) + 192));
    out.push_back(static_cast<uint8_t>(n & 0xFF));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Takes `a` by value, so the caller's packets stay unchanged and can be used in several cases.
std::vector<uint8_t> Joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A key file's secret keys are those of every block as the package reads
// it, the labels aside: a file is judged by what it would hand on.
TEST(StringApi, CountSecretKeysReadsEveryBlockWhateverItsLabel) {
  const auto& k = Keys();
  // Two serialised keys end to end, to be armored as one block: counting BEGIN lines would give 1,
  // while the expected count is 2.
  auto both = k.alice.locked.Serialize().value;
  auto bob = k.bob.locked.Serialize().value;
  both.insert(both.end(), bob.begin(), bob.end());
  const std::string oneBlockTwoKeys = ktlpgp::armor::ArmorWithType(both, "PGP PRIVATE KEY BLOCK").value;
  // gpg imports an unprotected secret key put before the block in binary,
  // the armored text riding in a user id packet of that key (a line of its
  // own after the packet's header), and a key inside a compressed packet
  // (algorithm 0, stored) of a block.
  const auto unprotected = k.bob.unlocked.Serialize().value;
  const std::string uidText = "\n" + k.alice.lockedArmored;
  const std::vector<uint8_t> uid(uidText.begin(), uidText.end());
  // Bob's unprotected key, then a user id packet whose body is Alice's armored key. A search for
  // armor finds one proper block, while Bob's secret sits in the bytes before it.
  const auto smuggled = Joined(unprotected, Packet(13, uid));
  // Built from iterators because binary packets can hold zero bytes, at which a C-string
  // constructor would stop.
  const std::string binaryBefore(smuggled.begin(), smuggled.end());
  const std::string binaryAfter = k.alice.lockedArmored + "\n" + std::string(unprotected.begin(), unprotected.end());
  const std::string compressed = ktlpgp::armor::ArmorWithType(
      Joined(k.alice.locked.Serialize().value, Packet(8, Joined({0}, unprotected))), "PGP PRIVATE KEY BLOCK").value;
  // Public keys only, so the refusal of this text cannot be put down to a secret key.
  std::string manyBlocks;
  for (int i = 0; i < 65; ++i) manyBlocks += k.alice.publicArmored + "\n";
  struct Case {
    std::string name, text;
    // Compared only when `refused` is false; refused rows carry 0 as a filler.
    size_t secrets;
    bool refused;
  };
  // The relabelled rows change the BEGIN and END lines alike and leave the body and checksum
  // alone, so the block still reads and the count must follow its packets.
  const std::vector<Case> cases = {
      {"one private key", k.alice.lockedArmored, 1, false},
      {"a public key", k.alice.publicArmored, 0, false},
      {"a key's private and public blocks", k.alice.lockedArmored + "\n" + k.alice.publicArmored, 1, false},
      {"two private keys", k.alice.lockedArmored + "\n" + k.bob.lockedArmored, 2, false},
      {"the second labelled a public key",
       k.alice.lockedArmored + "\n" + Relabelled(k.bob.lockedArmored, "PRIVATE KEY", "PUBLIC KEY"), 2, false},
      {"the second labelled a message",
       k.alice.lockedArmored + "\n" + Relabelled(k.bob.lockedArmored, "PRIVATE KEY BLOCK", "MESSAGE"), 2, false},
      {"two keys in one block", oneBlockTwoKeys, 2, false},
      {"CRLF line ends", Relabelled(k.alice.lockedArmored + "\n" + k.bob.lockedArmored, "\n", "\r\n"), 2, false},
      {"CR line ends", Relabelled(k.alice.lockedArmored + "\n" + k.bob.lockedArmored, "\n", "\r"), 2, false},
      {"no block at all", "just some text\n", 0, false},
      {"a further block that does not read",
       k.alice.lockedArmored + "\n-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nbm90IGEga2V5\n-----END PGP PUBLIC KEY BLOCK-----\n",
       0, true},
      {"a further block without its end line",
       k.alice.lockedArmored + "\n" + k.bob.lockedArmored.substr(0, k.bob.lockedArmored.find("-----END")), 0, true},
      {"more blocks than a key file holds", manyBlocks, 0, true},
      // Reading takes about a second per MiB of keys (and some 40 MB of
      // memory per MiB in one block): the count reads no more than a key file.
      {"more text than a key file holds", k.alice.lockedArmored + std::string(ktlpgp::crypto::kMaxKeyFileBytes, '\n'),
       0, true},
      {"a secret key in binary before the block", binaryBefore, 0, true},
      {"a secret key in binary after the block", binaryAfter, 0, true},
      {"a secret key compressed inside the block", compressed, 0, true},
      // A clear-signed text holding a key, as it is or dash-escaped: such a
      // block does not read as keys.
      {"a key as the text of a clear-signed block",
       k.alice.lockedArmored + "\n-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n" + k.bob.lockedArmored +
           "\n-----BEGIN PGP SIGNATURE-----\n\niHUEARYIAB0WIQ==\n-----END PGP SIGNATURE-----\n",
       0, true},
      {"a dash-escaped key in a clear-signed block",
       k.alice.lockedArmored + "\n-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n" +
           Relabelled("\n" + k.bob.lockedArmored, "\n-", "\n- -") +
           "\n-----BEGIN PGP SIGNATURE-----\n\niHUEARYIAB0WIQ==\n-----END PGP SIGNATURE-----\n",
       0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto count = ktlpgp::CountSecretKeys(c.text);
    // The operator is called by name to get a plain bool for EXPECT_EQ.
    EXPECT_EQ(count.err.operator bool(), c.refused) << count.err.message();
    if (!c.refused) {
      EXPECT_EQ(count.value, c.secrets);
    }
  }
}

}  // namespace
}  // namespace ktlpgp_test

