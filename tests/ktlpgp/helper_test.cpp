/*
 * Exercises the string-level helper functions with the fixture keys: text canonicalization,
 * signatures over cleartext, encryption and decryption, key handling, and telling a wrong
 * passphrase from other failures. Messages and keys made by one helper are fed to another, so a
 * result is judged by whether its counterpart accepts it. Tests with many variants build a table
 * of named cases and loop over it, printing the name on failure. Errors are compared whole where
 * the text is fixed, and by prefix where a deeper cause may follow. The tests share the key set
 * from Keys() but build their own messages, so they need no order among themselves.
 */
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "ktlpgp/crypto/clock.h"
#include "ktlpgp/armor/armor.h"
#include "ktlpgp/helper/helper.h"

namespace {

using namespace ktlpgp_test;
namespace helper = ktlpgp::helper;

// Matches may overlap, because each search resumes one character after the last hit: "aa" is
// counted twice in "aaa".
int CountOf(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Blanks go only when a bare LF or the end of the text directly follows them. In "keep \r\nx" the
// CR stands between blank and LF, so the blank stays, while "a  \n" becomes "a\r\n". An existing
// CRLF is not doubled, and a lone CR does not count as a line end.
TEST(Canonical, TrimsAndUsesCrlf) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a  \nb\t\nc", "a\r\nb\r\nc"},
      {"a\r\nb", "a\r\nb"},
      {"keep \r\nx", "keep \r\nx"},
      {"end blanks  ", "end blanks"},
      {"lone\rcr", "lone\rcr"},
      {"\n\n", "\r\n\r\n"},
      {"", ""},
  };
  // The brackets in the failure text make trailing blanks in the input visible.
  for (const auto& c : cases) EXPECT_EQ(helper::canonicalizeAndTrim(c.in), c.out) << "[" << c.in << "]";
}

// The signature covers the canonical text, so variants that canonicalize alike verify and others
// fail. "line one  \nline two\t\n" is signed as "line one\r\nline two\r\n"; a text with "line one
// \r\n" keeps its blank and no longer matches.
TEST(CleartextSignature, SignAndVerifyVariants) {
  const auto& k = Keys();
  const std::string alice = KeyList({k.alice.publicArmored});
  auto sig = helper::SignCleartextMessageArmored(k.alice.lockedArmored, B(kAlicePass), "line one  \nline two\t\n");
  ASSERT_FALSE(sig.err) << sig.err.message();
  // rfind with position 0 can match only at the very start, which makes this a starts-with test.
  // The error prefixes further down are checked the same way.
  EXPECT_EQ(sig.value.rfind("-----BEGIN PGP SIGNATURE-----\n", 0), 0u);
  // A single BEGIN line shows that the result is the bare signature block, without the signed text
  // in front of it.
  EXPECT_EQ(CountOf(sig.value, "-----BEGIN "), 1);
  EXPECT_NE(sig.value.find("\nVersion: Kestrelle Version 1.3.0\n"), std::string::npos);
  EXPECT_NE(sig.value.find("\nComment: "), std::string::npos);

  // The body says "ignored text" while the case passes the real lines, so success shows that only
  // the signature is taken from this block and the text comes from its own argument.
  const std::string clearSigned = "-----BEGIN PGP SIGNED MESSAGE-----\r\nHash: SHA512\r\n\r\nignored text\r\n" + sig.value;
  struct Case {
    const char* name;
    std::string keys, text, signature;
    bool ok;
  } cases[] = {
      {"same text", alice, "line one  \nline two\t\n", sig.value, true},
      {"CRLF and no blanks", alice, "line one\r\nline two\r\n", sig.value, true},
      {"signature inside a cleartext message", alice, "line one\nline two\n", clearSigned, true},
      {"blank before CRLF is part of the text", alice, "line one \r\nline two\r\n", sig.value, false},
      {"other text", alice, "line one\nline 2\n", sig.value, false},
      {"signer not in the list", KeyList({k.bob.publicArmored}), "line one\nline two\n", sig.value, false},
      {"signature followed by text", alice, "line one\nline two\n", sig.value + "\ntrailing", false},
  };
  for (const auto& c : cases) {
    auto ok = helper::VerifyCleartextMessageArmored(c.keys, c.text, c.signature);
    EXPECT_EQ(ok.value, c.ok) << c.name << ": " << ok.err.message();
    // Value and error must agree, so that a caller may test either one.
    EXPECT_EQ(static_cast<bool>(ok.err), !c.ok) << c.name;
  }

  // These messages are compared in full. An empty signature and one with text after it give the
  // same error, and a list without the signer's key reads as an invalid signature, not as a
  // missing key.
  struct ErrCase {
    const char* name;
    std::string keys, signature, error;
  } errors[] = {
      {"empty key list", "[]", sig.value, "No keys found"},
      {"signer not in the list", KeyList({k.bob.publicArmored}), sig.value, "Invalid signature"},
      {"text after the signature", alice, sig.value + "\nmore", "ktlpgp: extra data after modulus"},
      {"no signature", alice, "", "ktlpgp: extra data after modulus"},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(helper::VerifyCleartextMessageArmored(e.keys, "line one\nline two\n", e.signature).err.message(), e.error)
        << e.name;
  }
  // Only the presence of an error matters here: the first list does not parse as JSON, the second
  // parses but its entry is no key.
  EXPECT_TRUE(helper::VerifyCleartextMessageArmored("{not json", "x", sig.value).err);
  EXPECT_TRUE(helper::VerifyCleartextMessageArmored("[\"not base64 of a key\"]", "x", sig.value).err);

  // The call below takes a ready key ring and an explicit verification time in place of a JSON key
  // list.
  ktlpgp::crypto::KeyRing ring;
  ASSERT_FALSE(ring.AddKey(k.alice.pub));
  auto canonical = helper::VerifyCleartextMessageSeparately(ring, "line one\nline two\n", sig.value,
                                                            ktlpgp::crypto::GetUnixTime());
  ASSERT_FALSE(canonical.err);
  // LF text goes in and CRLF text comes out: the caller gets the form that the signature covers,
  // not its own input.
  EXPECT_EQ(canonical.value, "line one\r\nline two\r\n");
}

// One usable key anywhere in the list is enough. When none works, the error of the last key is the
// one reported, which the two "last key's error" cases show by swapping the same two entries.
TEST(HelperEncrypt, DecryptWithSeveralKeys) {
  const auto& k = Keys();
  auto msg = helper::EncryptSignMessageArmored(KeyList({k.bob.publicArmored}), k.alice.lockedArmored, B(kAlicePass),
                                               "for bob");
  ASSERT_FALSE(msg.err) << msg.err.message();
  // A second key list entry with another passphrase, to see whose error wins.
  auto carolAsBobPass = k.carol.locked.Unlock(B(kCarolPass)).value.Lock(B(kBobPass)).value.Armor().value;
  // A JSON array with one entry, which two cases below extend as text: dropping its first
  // character removes "[" so that "AAAA" can go in front, dropping its last removes "]" so that it
  // can follow.
  const std::string aliceKey = KeyList({k.alice.lockedArmored});
  struct Case {
    const char* name;
    std::string keys;
    // An empty string asks for no sender check, whereas "[]" is a list without keys and fails with
    // "No keys found".
    std::string senders;
    std::string pass;
    std::string message;
    std::string error;  // empty: success
    // Compared in the success cases only; the error rows just leave it false.
    bool verified;
  } cases[] = {
      {"only the second key decrypts", KeyList({k.carol.lockedArmored, k.bob.lockedArmored}), "", kBobPass, msg.value, "",
       false},
      {"sender verified", KeyList({k.bob.lockedArmored}), KeyList({k.alice.publicArmored}), kBobPass, msg.value, "", true},
      {"sender list without the signer", KeyList({k.bob.lockedArmored}), KeyList({k.carol.publicArmored}), kBobPass,
       msg.value, "", false},
      {"present but empty sender list", KeyList({k.bob.lockedArmored}), "[]", kBobPass, msg.value, "No keys found", false},
      {"wrong passphrase for every key", KeyList({k.bob.lockedArmored, k.alice.lockedArmored}), "", "wrong", msg.value,
       "ktlpgp: error in unlocking key", false},
      {"last key's error: unreadable then wrong passphrase", "[\"AAAA\", " + aliceKey.substr(1), "", "wrong", msg.value,
       "ktlpgp: error in unlocking key", false},
      {"last key's error: wrong passphrase then unreadable", aliceKey.substr(0, aliceKey.size() - 1) + ", \"AAAA\"]", "",
       "wrong", msg.value, "openpgp: armor:", false},
      {"unreadable message fails at once", KeyList({k.bob.lockedArmored, carolAsBobPass}), "", kBobPass, "garbage",
       "openpgp: armor:", false},
      {"no keys at all", "[]", "", kBobPass, msg.value, "No keys found", false},
      {"key list not JSON", "nope", "", kBobPass, msg.value, "json:", false},
  };
  for (const auto& c : cases) {
    auto r = helper::DecryptMessageArmored(c.keys, c.senders, B(c.pass), c.message);
    // The branch is needed because an empty prefix matches every message, so an unexpected error
    // would slip through the comparison in the else part.
    if (c.error.empty()) {
      ASSERT_FALSE(r.err) << c.name << ": " << r.err.message();
      EXPECT_EQ(r.value["Message"], "for bob") << c.name;
      // Alice signed the message, so this holds even without a sender list or with the wrong one;
      // only the verified flag depends on the senders.
      EXPECT_EQ(r.value["IsSigned"], true) << c.name;
      EXPECT_EQ(r.value["HasVerifiedSignature"], c.verified) << c.name;
    } else {
      EXPECT_EQ(r.err.message().rfind(c.error, 0), 0u) << c.name << ": " << r.err.message();
    }
  }
}

// A wrong passphrase gives a fixed sentence on this path, unlike decryption above, which returns
// the unlock error itself.
TEST(HelperEncrypt, SignedEncryptionErrors) {
  const auto& k = Keys();
  const std::string bob = KeyList({k.bob.publicArmored});
  struct Case {
    const char* name;
    std::string keys, privateKey, pass, error;
  } cases[] = {
      {"wrong passphrase", bob, k.alice.lockedArmored, "wrong", "Your passphrase might be wrong"},
      {"no recipients", "[]", k.alice.lockedArmored, kAlicePass, "No keys found"},
      {"public key as signer", bob, k.alice.publicArmored, kAlicePass, "ktlpgp: a public key cannot be locked"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper::EncryptSignMessageArmored(c.keys, c.privateKey, B(c.pass), "x").err.message(), c.error) << c.name;
  }
  EXPECT_EQ(helper::EncryptMessageArmored("[]", "x").err.message(), "No keys found");
  // JSON null counts as an empty list and not as malformed input.
  EXPECT_EQ(helper::EncryptMessageArmored("null", "x").err.message(), "No keys found");
}

TEST(HelperDecrypt, SingleKey) {
  const auto& k = Keys();
  auto msg = helper::EncryptMessageArmored(KeyList({k.carol.publicArmored}), "for carol");
  ASSERT_FALSE(msg.err);
  auto r = helper::DecryptString(msg.value, k.carol.lockedArmored, B(kCarolPass));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value["Message"], "for carol");
  // EncryptMessageArmored takes no signing key, so there is no signature to report.
  EXPECT_EQ(r.value["IsSigned"], false);
  EXPECT_EQ(helper::DecryptString(msg.value, k.carol.lockedArmored, B("bad")).err.message().rfind(
                "ktlpgp: error in unlocking key", 0),
            0u);
  // The passphrase is right for Alice's key, but the message was encrypted to Carol alone, so this
  // failure does not come from unlocking.
  EXPECT_TRUE(helper::DecryptString(msg.value, k.alice.lockedArmored, B(kAlicePass)).err);
}

// The second identity spells its fields "name" and "email", so both spellings must be accepted for
// three addresses to come back.
TEST(HelperKeys, GenerateImportChange) {
  auto three = helper::GenerateKey(
      R"([{"Name":"One","Email":"one@example.org"},{"name":"Two","email":"two@example.org"},{"Name":"Three","Comment":"c","Email":"three@example.org"}])",
      B("gen pass"), "x25519", 0);
  ASSERT_FALSE(three.err) << three.err.message();
  auto emails = nlohmann::json::parse(three.value.at("UidEmails")).get<std::vector<std::string>>();
  // Sorting keeps the check independent of the order in which the addresses are listed.
  std::sort(emails.begin(), emails.end());
  EXPECT_EQ(emails, (std::vector<std::string>{"one@example.org", "three@example.org", "two@example.org"}));
  // Pins the number of entries, so that one added to or dropped from the result is noticed here.
  EXPECT_EQ(three.value.size(), 5u);

  auto imported = helper::ImportPrivateKey(three.value.at("PrivateKey"), B("gen pass"));
  ASSERT_FALSE(imported.err) << imported.err.message();
  // Importing does not hand the private key back, although generating does.
  EXPECT_EQ(imported.value.count("PrivateKey"), 0u);
  EXPECT_EQ(imported.value.at("Fingerprint"), three.value.at("Fingerprint"));
  EXPECT_EQ(imported.value.at("PublicKey"), three.value.at("PublicKey"));

  auto changed = helper::ChangePassphrase(three.value.at("PrivateKey"), "gen pass", "");
  ASSERT_FALSE(changed.err) << changed.err.message();
  // The new, empty passphrase must open the key and the old one must fail; together they show that
  // the protection was replaced.
  EXPECT_FALSE(helper::ImportPrivateKey(changed.value.at("PrivateKey"), B("")).err);
  EXPECT_TRUE(helper::ImportPrivateKey(changed.value.at("PrivateKey"), B("gen pass")).err);

  auto one = helper::GenerateKey(R"([{"Name":"Solo","Email":"solo@example.org"}])", B(""), "x25519", 0);
  ASSERT_FALSE(one.err);
  // With a single address there is no order to settle, so the JSON text can be compared directly.
  EXPECT_EQ(one.value.at("UidEmails"), "[\"solo@example.org\"]");
  EXPECT_FALSE(helper::ImportPrivateKey(one.value.at("PrivateKey"), B("")).err);

  auto pub = helper::VerifyPublicKey(one.value.at("PublicKey"));
  ASSERT_FALSE(pub.err);
  // Unlike after an import, the entry exists here and is empty; at() would throw if it were
  // missing.
  EXPECT_EQ(pub.value.at("PrivateKey"), "");
  EXPECT_EQ(pub.value.at("KeyId"), one.value.at("KeyId"));
}

// A key whose primary key opens with "primary pass" and whose encryption
// subkey opens with "subkey pass" (made by another program).
std::string KeyWithTwoPassphrases(const ktlpgp::crypto::Key& unlocked) {
  Library lib;
  // EXPECT and not ASSERT, because gtest's fatal checks compile only in functions that return
  // void.
  EXPECT_TRUE(lib.Import(unlocked.Serialize().value));
  auto primary = lib.Find(unlocked.FingerPrint());
  // Protecting the primary key leaves the subkey as it was, so each needs its own call. Both must
  // come before the export, which writes the packets with the protection they have by then.
  EXPECT_EQ(rnp_key_protect(primary.get(), "primary pass", "AES256", "CFB", "SHA256", 65536), RNP_SUCCESS);
  EXPECT_EQ(rnp_key_protect(Library::Subkey(primary, 0).get(), "subkey pass", "AES256", "CFB", "SHA256", 65536),
            RNP_SUCCESS);
  auto packets = ktlpgp::internal::ExportKey(primary.get(), true);
  EXPECT_FALSE(packets.err);
  return ktlpgp::armor::ArmorWithType(packets.value, "PGP PRIVATE KEY BLOCK").value;
}

TEST(WrongPassphrase, PartsWithPassphrasesOfTheirOwn) {
  const auto& k = Keys();
  const std::string key = KeyWithTwoPassphrases(k.alice.unlocked);
  const std::string message = helper::EncryptMessageArmored(KeyList({k.alice.publicArmored}), "two").value;
  // The two prefixes part at "sub", so neither can match the other's message.
  const std::string subkeyFails = "ktlpgp: error in unlocking sub key: ";
  const std::string primaryFails = "ktlpgp: error in unlocking key: ";
  // The helpers run while the table is being filled; the loop only compares the errors they left.
  struct Case {
    const char* name;
    ktl::Error err;
    std::string error;  // prefix; empty: success
  } cases[] = {
      // A check of the whole key tells which part did not open.
      {"import with the primary's passphrase", helper::ImportPrivateKey(key, B("primary pass")).err, subkeyFails},
      {"import with the subkey's passphrase", helper::ImportPrivateKey(key, B("subkey pass")).err, primaryFails},
      // Decrypting opens the subkey only, signing the primary key only; when
      // the part fails, the primary key decides which failure it is.
      {"decrypt with the primary's passphrase", helper::DecryptString(message, key, B("primary pass")).err,
       subkeyFails},
      {"decrypt with a wrong passphrase", helper::DecryptString(message, key, B("neither")).err, primaryFails},
      {"decrypt with the subkey's passphrase", helper::DecryptString(message, key, B("subkey pass")).err, ""},
      {"sign with the primary's passphrase", helper::SignCleartextMessageArmored(key, B("primary pass"), "x").err, ""},
      {"sign with the subkey's passphrase", helper::SignCleartextMessageArmored(key, B("subkey pass"), "x").err,
       primaryFails},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_FALSE(c.err) << c.name << ": " << c.err.message();
    } else {
      EXPECT_EQ(c.err.message().rfind(c.error, 0), 0u) << c.name << ": " << c.err.message();
    }
    // Only a failure of the primary key counts as a wrong passphrase. A subkey failure does not,
    // nor does success, where c.error is empty.
    EXPECT_EQ(helper::IsWrongPassphraseError(c.err), c.error == primaryFails) << c.name;
  }
}

// The kind travels with the error object and survives Wrap, which changes the text. An error built
// from the same words alone is therefore not recognised, and neither is a default one that stands
// for success.
TEST(WrongPassphrase, RecognisedByKindNotByText) {
  const auto& k = Keys();
  struct Case {
    const char* name;
    ktl::Error err;
    bool wrong;
  } cases[] = {
      {"unlock with a wrong passphrase", k.alice.locked.Unlock(B("not it")).err, true},
      {"signing with a wrong passphrase",
       helper::EncryptSignMessageArmored(KeyList({k.bob.publicArmored}), k.alice.lockedArmored, B("not it"), "x").err,
       true},
      {"the unlock text without its kind", ktl::Error("ktlpgp: error in unlocking key: openpgp: bad password"), false},
      {"a wrapped wrong passphrase", ktl::Error::Wrap("decrypt", k.alice.locked.Unlock(B("no")).err), true},
      {"unreadable key", helper::EncryptSignMessageArmored(KeyList({k.bob.publicArmored}), "AAAA", B("x"), "x").err,
       false},
      {"no error", ktl::Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(helper::IsWrongPassphraseError(c.err), c.wrong) << c.name;
}

}  // namespace
