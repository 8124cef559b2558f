/*
 * Tests key rings, detached signatures, encrypted messages and clear-signed text, largely through
 * tables of cases run against the shared keys from Keys(). Where a test must choose dates,
 * lifetimes, hashes or several signers, helpers drive RNP directly in a Library context and wrap
 * the resulting packets in the types under test. Those go to VerifyDetached, Decrypt or
 * DecryptAndVerify, and the outcome is compared with an expected flag or exact error text. Time
 * matters twice: the context's clock must be set before a key is made or used, and the check time
 * handed to the ring decides how signature dates are judged.
 */
#include <gtest/gtest.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <optional>
#include <string>

#include "fixtures.h"
#include "ktlpgp/armor/armor.h"
#include "ktlpgp/crypto/clock.h"
#include "ktlpgp/crypto/keyring.h"

namespace {

using namespace ktlpgp_test;
using ktlpgp::crypto::Key;
using ktlpgp::crypto::KeyRing;
using ktlpgp::crypto::PGPSignature;
using ktlpgp::crypto::PlainMessage;

// An error object converts to true when something failed, hence EXPECT_FALSE. The check is
// non-fatal because gtest's ASSERT macros cannot be used in a function that returns a value, so
// after a failed add the test goes on with a smaller ring.
KeyRing Ring(std::initializer_list<const Key*> keys) {
  KeyRing ring;
  for (const Key* k : keys) EXPECT_FALSE(ring.AddKey(*k)) << "adding " << k->FingerPrint();
  return ring;
}

// The flag marks the content as text; the binary message in SeveralRecipientsAndAltered passes
// false instead.
PlainMessage Text(const std::string& s) { return PlainMessage{B(s), true}; }

// A detached signature made directly with the OpenPGP library, with the
// creation time, lifetime and hash chosen by the test.
std::optional<PGPSignature> SignAt(const Key& unlocked, const std::string& data, int64_t created, uint32_t lifetime,
                                   const char* hash = "SHA512") {
  Library lib;
  // Each call works in a fresh context, so the signing key has to be carried over in serialized
  // form with its secret part unlocked.
  if (!lib.Import(unlocked.Serialize().value)) return std::nullopt;
  // The key must already exist at the signature's creation time.
  rnp_set_timestamp(lib.ffi(), static_cast<uint64_t>(created));
  auto key = lib.Find(unlocked.FingerPrint());
  ktlpgp::internal::RnpInput in({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  ktlpgp::internal::RnpOutput out(ktlpgp::internal::Secrecy::Public);
  // Declared after the input and output so that it is destroyed before them, since the operation
  // refers to both.
  ktlpgp::internal::RnpOpSign op;
  rnp_op_sign_detached_create(op.out(), lib.ffi(), in.get(), out.get());
  rnp_op_sign_add_signature(op.get(), key.get(), nullptr);
  rnp_op_sign_set_hash(op.get(), hash);
  // OpenPGP stores signature times as 32-bit seconds, hence the narrowing.
  rnp_op_sign_set_creation_time(op.get(), static_cast<uint32_t>(created));
  // A lifetime of 0 leaves the expiry out, so the signature does not lapse. Other values count
  // from the creation time: created at T - 2 days with a lifetime of one day, it ends at T - 1
  // day.
  if (lifetime) rnp_op_sign_set_expiration_time(op.get(), lifetime);
  // Callers assert on the optional, so a signature that could not be made shows up as a setup
  // failure and is not mistaken for one that the ring rejected.
  if (rnp_op_sign_execute(op.get()) != RNP_SUCCESS) return std::nullopt;
  return PGPSignature{out.Take()};
}

// The builder returns a ring and an error together, and both are checked for every row, because an
// error does not mean that the ring is empty.
TEST(KeyRingBuild, FromKeys) {
  const auto& k = Keys();
  struct Case {
    const char* name;
    std::vector<std::optional<Key>> keys;
    size_t size;
    // The expected error follows the last key present, not the first failure. A locked alice
    // followed by bob gives one key and no error; bob followed by a locked alice gives the same
    // one key with an error. Absent entries count for nothing, even at the end.
    std::string error;
  } cases[] = {
      {"empty list", {}, 0, "No keys found"},
      {"only a locked key", {k.alice.locked}, 0, "ktlpgp: unable to add locked key to a keyring"},
      {"locked first, unlocked last", {k.alice.locked, k.bob.unlocked}, 1, ""},
      {"unlocked first, locked last", {k.bob.unlocked, k.alice.locked}, 1, "ktlpgp: unable to add locked key to a keyring"},
      {"absent entries skipped", {std::nullopt, k.alice.pub, std::nullopt}, 1, ""},
      {"public and unlocked", {k.alice.pub, k.carol.unlocked}, 2, ""},
  };
  for (const auto& c : cases) {
    auto ring = ktlpgp::crypto::NewKeyRingWithMultipleKeys(c.keys);
    // Without an error the message is empty, so one comparison covers success and failure alike.
    EXPECT_EQ(ring.err.message(), c.error) << c.name;
    EXPECT_EQ(ring.value.entities().size(), c.size) << c.name;
  }
}

TEST(KeyRingSign, UsesTheFirstUnlockedPrivateKey) {
  const auto& k = Keys();
  // Two public keys come first, and bob appears again unlocked after alice. Signing must pass over
  // the entries that have no private part and then stop at alice, the first one that can sign.
  KeyRing signer = Ring({&k.bob.pub, &k.carol.pub, &k.alice.unlocked, &k.bob.unlocked});
  auto sig = signer.SignDetached(Text("signed text"));
  ASSERT_FALSE(sig.err) << sig.err.message();
  // Verifying against one-key rings shows who signed: alice's key accepts the signature and bob's
  // does not, although bob's unlocked key was in the signing ring too.
  EXPECT_FALSE(Ring({&k.alice.pub}).VerifyDetached(Text("signed text"), sig.value, 0));
  EXPECT_EQ(Ring({&k.bob.pub}).VerifyDetached(Text("signed text"), sig.value, 0).message(), "Invalid signature");

  const std::string noSigner = "ktlpgp: cannot sign message, unable to unlock signer key";
  KeyRing publicOnly = Ring({&k.alice.pub, &k.bob.pub});
  EXPECT_EQ(publicOnly.SignDetached(Text("x")).err.message(), noSigner);
  EXPECT_EQ(KeyRing().SignDetached(Text("x")).err.message(), noSigner);
  // A signer ring that holds only public keys makes Encrypt fail. An empty signer ring does not:
  // EncryptDecryptAndSignatureStates uses one to get an unsigned message.
  EXPECT_EQ(Ring({&k.bob.pub}).Encrypt(Text("x"), &publicOnly).err.message(), noSigner);
}

// Changed data, a missing signer and a weak hash must all give the same "Invalid signature" text.
// Bytes that are no signature at all need only give some error.
TEST(KeyRingVerify, RejectsWrongDataSignerAndWeakHashes) {
  const auto& k = Keys();
  const int64_t now = ktlpgp::crypto::GetUnixTime();
  auto sig = Ring({&k.carol.unlocked}).SignDetached(Text("original"));
  ASSERT_FALSE(sig.err);
  KeyRing carol = Ring({&k.carol.pub});
  EXPECT_FALSE(carol.VerifyDetached(Text("original"), sig.value, now));
  EXPECT_EQ(carol.VerifyDetached(Text("Original"), sig.value, now).message(), "Invalid signature");
  EXPECT_EQ(Ring({&k.alice.pub, &k.bob.pub}).VerifyDetached(Text("original"), sig.value, now).message(),
            "Invalid signature");
  EXPECT_TRUE(carol.VerifyDetached(Text("original"), PGPSignature{B("garbage")}, now));

  // Data signatures over SHA-1 or MD5 are not trusted (the library makes
  // them; back-dated ones made by gpg are in gpg_fixtures_test).
  for (const char* hash : {"SHA1", "MD5"}) {
    // Dated now and without a lifetime, so the hash is the only reason left for the ring to refuse
    // it.
    auto weak = SignAt(k.carol.unlocked, "weak", now, 0, hash);
    ASSERT_TRUE(weak) << "no " << hash << " signature was made to check";
    EXPECT_EQ(carol.VerifyDetached(Text("weak"), *weak, now).message(), "Invalid signature") << hash;
    // A check time of 0 relaxes the date rules but must not let a weak hash through.
    EXPECT_EQ(carol.VerifyDetached(Text("weak"), *weak, 0).message(), "Invalid signature") << hash;
  }
}

// A key whose self-signature and subkey binding were made with SHA-1 on the
// given date (as gpg did for years), unlocked.
Key Sha1CertifiedKey(int64_t created) {
  Library lib;
  // The context's clock dates the key and its self-signatures, so it has to be set before either
  // generate operation runs.
  rnp_set_timestamp(lib.ffi(), static_cast<uint64_t>(created));
  ktlpgp::internal::RnpOpGenerate op;
  rnp_op_generate_create(op.out(), lib.ffi(), "EDDSA");
  rnp_op_generate_set_userid(op.get(), "Old Timer <old@example.org>");
  // The hash is set per operation. This one covers the primary key's self-signature; the subkey's
  // operation needs its own call for the binding signature.
  rnp_op_generate_set_hash(op.get(), "SHA1");
  // 0 means no expiry. The key is given an old creation date and still has to be usable when the
  // test runs.
  rnp_op_generate_set_expiration(op.get(), 0);
  EXPECT_EQ(rnp_op_generate_execute(op.get()), RNP_SUCCESS);
  ktlpgp::internal::RnpKey primary;
  rnp_op_generate_get_key(op.get(), primary.out());
  ktlpgp::internal::RnpOpGenerate sub;
  rnp_op_generate_subkey_create(sub.out(), lib.ffi(), primary.get(), "ECDH");
  rnp_op_generate_set_curve(sub.get(), "Curve25519");
  rnp_op_generate_set_hash(sub.get(), "SHA1");
  rnp_op_generate_set_expiration(sub.get(), 0);
  EXPECT_EQ(rnp_op_generate_execute(sub.get()), RNP_SUCCESS);
  // With true the export includes the secret part, which the caller needs for signing and
  // decrypting; History::Public passes false to get the public key alone.
  auto packets = ktlpgp::internal::ExportKey(primary.get(), true);
  EXPECT_FALSE(packets.err);
  auto key = ktlpgp::crypto::NewKey(packets.value);
  EXPECT_FALSE(key.err) << key.err.message();
  return key.value;
}

// The refusal of SHA-1 is for data signatures only: a key certified with
// SHA-1 before the library's cut-off still reads, takes messages and makes
// signatures that verify.
TEST(KeyRingVerify, KeysCertifiedWithSha1StillServe) {
  const int64_t created2015 = 1420070400;
  const Key old = Sha1CertifiedKey(created2015);
  // The later steps sign and decrypt with this key, so a key that came back public-only should
  // stop the test here.
  ASSERT_TRUE(old.IsPrivate());
  const std::string publicArmored = old.GetArmoredPublicKey().value;
  // The public key goes through its armored form and is parsed again, so the SHA-1 certifications
  // are judged on reading, as they would be for a key received from someone else.
  auto pub = ktlpgp::crypto::NewKeyFromArmored(publicArmored);
  ASSERT_FALSE(pub.err) << pub.err.message();
  EXPECT_FALSE(pub.value.IsExpired()) << "its SHA-1 subkey binding counts";

  auto sig = Ring({&old}).SignDetached(Text("still mine"));
  ASSERT_FALSE(sig.err) << sig.err.message();
  EXPECT_FALSE(Ring({&pub.value}).VerifyDetached(Text("still mine"), sig.value, ktlpgp::crypto::GetUnixTime()));

  const auto& k = Keys();
  KeyRing aliceSigns = Ring({&k.alice.unlocked});
  // Encrypting needs the old key's subkey, so this fails if its SHA-1 binding is not accepted.
  auto message = Ring({&pub.value}).Encrypt(Text("to the old key"), &aliceSigns);
  ASSERT_FALSE(message.err) << message.err.message();
  auto opened = Ring({&old}).DecryptAndVerify(message.value, nullptr, 0);
  ASSERT_FALSE(opened.err) << opened.err.message();
  EXPECT_EQ(opened.value["Message"], "to the old key");

  KeyRing oldSigns = Ring({&old});
  auto fromOld = Ring({&k.bob.pub}).Encrypt(Text("from the old key"), &oldSigns);
  ASSERT_FALSE(fromOld.err) << fromOld.err.message();
  KeyRing senders = Ring({&pub.value});
  // The reverse direction: the old key signs, bob reads, and the re-read public key serves as the
  // sender list that must recognise the signature.
  auto verified = Ring({&k.bob.unlocked}).DecryptAndVerify(fromOld.value, &senders, 0);
  ASSERT_FALSE(verified.err) << verified.err.message();
  EXPECT_EQ(verified.value["HasVerifiedSignature"], true);
}

// One detached signature made by several signers, in the given order.
// One detached signature packet per signer, over SHA-512 unless the signer's
// entry of weak says SHA-1.
PGPSignature SignByEach(std::initializer_list<const Key*> signers, const std::string& data,
                        std::vector<bool> weak = {}) {
  Library lib;
  // All signers share one context, because a single operation makes all the signatures and looks
  // up each key there by fingerprint.
  for (const Key* k : signers) EXPECT_TRUE(lib.Import(k->Serialize().value));
  ktlpgp::internal::RnpInput in({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  ktlpgp::internal::RnpOutput out(ktlpgp::internal::Secrecy::Public);
  ktlpgp::internal::RnpOpSign op;
  rnp_op_sign_detached_create(op.out(), lib.ffi(), in.get(), out.get());
  // Default for the whole operation; the loop overrides it for single signers.
  rnp_op_sign_set_hash(op.get(), "SHA512");
  size_t i = 0;
  for (const Key* k : signers) {
    // The handle belongs to the operation and is not released here, which is why it is a plain
    // pointer.
    rnp_op_sign_signature_t sig = nullptr;
    rnp_op_sign_add_signature(op.get(), lib.Find(k->FingerPrint()).get(), &sig);
    // The list may be shorter than the signers, and missing entries mean SHA-512. With signers
    // alice and bob, {true, false} gives alice a SHA-1 signature and bob a SHA-512 one, while an
    // empty list makes both strong.
    if (i < weak.size() && weak[i]) {
      EXPECT_EQ(rnp_op_sign_signature_set_hash(sig, "SHA1"), RNP_SUCCESS);
    }
    ++i;
  }
  EXPECT_EQ(rnp_op_sign_execute(op.get()), RNP_SUCCESS);
  return PGPSignature{out.Take()};
}

// A signature block with several packets is accepted when at least one packet is good and comes
// from a key in the ring. Packets by strangers and weak packets neither help nor spoil it, and
// their order must not matter.
TEST(KeyRingVerify, SeveralSignersTheRingKeyDecides) {
  const auto& k = Keys();
  const int64_t now = ktlpgp::crypto::GetUnixTime();
  struct Case {
    const char* name;
    PGPSignature sig;
    std::vector<const Key*> ring;
    std::string data;
    std::string error;  // empty: accepted
  } cases[] = {
      {"ring key signed second", SignByEach({&k.bob.unlocked, &k.alice.unlocked}, "both"), {&k.alice.pub}, "both", ""},
      {"ring key signed first", SignByEach({&k.alice.unlocked, &k.bob.unlocked}, "both"), {&k.alice.pub}, "both", ""},
      {"no signer in the ring", SignByEach({&k.bob.unlocked, &k.alice.unlocked}, "both"), {&k.carol.pub}, "both",
       "Invalid signature"},
      {"other data", SignByEach({&k.bob.unlocked, &k.alice.unlocked}, "both"), {&k.alice.pub}, "other",
       "Invalid signature"},
      // Any good signature by a ring key holds, whichever comes first.
      {"weak by one ring key, then good by another",
       SignByEach({&k.alice.unlocked, &k.bob.unlocked}, "both", {true, false}), {&k.alice.pub, &k.bob.pub}, "both",
       ""},
      {"good by one ring key, then weak by another",
       SignByEach({&k.bob.unlocked, &k.alice.unlocked}, "both", {false, true}), {&k.alice.pub, &k.bob.pub}, "both",
       ""},
      {"weak by the only ring key", SignByEach({&k.alice.unlocked, &k.bob.unlocked}, "both", {true, false}),
       {&k.alice.pub}, "both", "Invalid signature"},
  };
  for (const auto& c : cases) {
    KeyRing ring;
    // The ring is filled by hand because Ring takes an initializer list and the table holds a
    // vector.
    for (const Key* key : c.ring) ASSERT_FALSE(ring.AddKey(*key));
    // Each case must give the same answer with and without a check time. The cast gives both list
    // elements the same type, which the deduction of the loop's range needs.
    for (int64_t at : {now, int64_t(0)}) {
      EXPECT_EQ(ring.VerifyDetached(Text(c.data), c.sig, at).message(), c.error) << c.name << " at " << at;
    }
  }
}

// Each row places a signature's creation and end relative to a fixed check time T and states
// whether the ring accepts it. With a check time of 0, neither a far later creation nor a lifetime
// long over is held against the signature.
TEST(KeyRingVerify, CreationTimeAllowance) {
  const auto& k = Keys();
  // Check times lie well after the keys' creation so every signature below is
  // made by a key that already existed.
  const int64_t T = ktlpgp::crypto::GetUnixTime() + 30 * 86400;
  const int64_t day = 86400;
  // Two days in seconds, inclusive: a signature created at T + 172800 passes and one created 60
  // seconds later fails. The allowance covers early creation only. A signature from T - 2 days
  // with a lifetime of one day ended at T - 1 day and is refused, though that is less than two
  // days ago.
  const int64_t allowance = 172800;
  struct Case {
    const char* name;
    int64_t created;
    uint32_t lifetime;
    int64_t checkTime;
    bool accepted;
  } cases[] = {
      {"created at the check time", T, 0, T, true},
      {"created a day after the check time", T + day, 0, T, true},
      {"created just inside the allowance", T + allowance - 60, 0, T, true},
      {"created exactly at the allowance's end", T + allowance, 0, T, true},
      {"created just outside the allowance", T + allowance + 60, 0, T, false},
      {"created a week later", T + 7 * day, 0, T, false},
      {"created before, lifetime ends after the check time", T - day, 2 * day, T, true},
      {"created before, lifetime ends inside the allowance only", T - 2 * day, 2 * day + 3600, T, true},
      {"created before, lifetime ended before the check time", T - 2 * day, day, T, false},
      {"no check time, created far later", T + 30 * day, 0, 0, true},
      {"no check time, lifetime long over", T - 20 * day, 60, 0, true},
  };
  KeyRing ring = Ring({&k.alice.pub});
  for (const auto& c : cases) {
    auto sig = SignAt(k.alice.unlocked, "allowance", c.created, c.lifetime);
    ASSERT_TRUE(sig) << c.name;
    ktl::Error err = ring.VerifyDetached(Text("allowance"), *sig, c.checkTime);
    EXPECT_EQ(!err, c.accepted) << c.name << ": " << err.message();
    if (!c.accepted) {
      // A refusal because of dates must be told apart from an unknown signer or changed data, so
      // its text has to differ from "Invalid signature".
      EXPECT_NE(err.message(), "Invalid signature") << c.name << ": the signer was found";
    }
  }
}

// Compares the two ways to read a message. DecryptAndVerify reports the signature state in its
// result map, while Decrypt reports a failed verification as an error. Both still hand over the
// text.
TEST(KeyRingMessage, EncryptDecryptAndSignatureStates) {
  const auto& k = Keys();
  KeyRing toBob = Ring({&k.bob.pub});
  KeyRing aliceSigns = Ring({&k.alice.unlocked});
  auto signedMsg = toBob.Encrypt(Text("to bob, signed"), &aliceSigns);
  ASSERT_FALSE(signedMsg.err) << signedMsg.err.message();
  KeyRing empty;
  // An empty signer ring is allowed and gives an unsigned message, as a null signer does.
  auto unsignedMsg = toBob.Encrypt(Text("to bob"), &empty);
  ASSERT_FALSE(unsignedMsg.err);

  KeyRing bob = Ring({&k.bob.unlocked});
  KeyRing alicePub = Ring({&k.alice.pub});
  KeyRing carolPub = Ring({&k.carol.pub});
  struct Case {
    const char* name;
    const ktlpgp::crypto::PGPMessage* msg;
    const KeyRing* verifier;
    bool isSigned, verified;
  } cases[] = {
      {"signed, no verifier", &signedMsg.value, nullptr, true, false},
      {"signed, verifier lacks the signer", &signedMsg.value, &carolPub, true, false},
      {"signed, verifier has the signer", &signedMsg.value, &alicePub, true, true},
      {"signed, empty verifier", &signedMsg.value, &empty, true, false},
      {"unsigned, verifier", &unsignedMsg.value, &alicePub, false, false},
      {"unsigned, no verifier", &unsignedMsg.value, nullptr, false, false},
  };
  const std::string noMatch = "Signature Verification Error: No matching signature";
  for (const auto& c : cases) {
    auto result = bob.DecryptAndVerify(*c.msg, c.verifier, 0);
    ASSERT_FALSE(result.err) << c.name << ": " << result.err.message();
    EXPECT_EQ(result.value["IsSigned"], c.isSigned) << c.name;
    EXPECT_EQ(result.value["HasVerifiedSignature"], c.verified) << c.name;
    // The message is told apart by address, so the table must point at these two results and not
    // at copies.
    const std::string expected = c.msg == &signedMsg.value ? "to bob, signed" : "to bob";
    EXPECT_EQ(result.value["Message"], expected) << c.name;

    auto plain = bob.Decrypt(*c.msg, c.verifier, 0);
    // The text is compared before the error is looked at, because a verification error comes
    // together with the decrypted text.
    EXPECT_EQ(plain.value.GetString(), expected) << c.name;
    // The text flag does not survive encryption: both messages were built with it set, yet it
    // comes back false.
    EXPECT_FALSE(plain.value.TextType);
    // Without a verifier no signature is demanded and there is no error. With one, anything but a
    // verified signature is an error, and that includes a message that was not signed at all.
    if (!c.verifier || c.verified) {
      EXPECT_FALSE(plain.err) << c.name << ": " << plain.err.message();
    } else {
      EXPECT_EQ(plain.err.message(), noMatch) << c.name;
    }
  }

  // A key the message was not encrypted to cannot read it; neither can a
  // ring of public keys.
  for (const KeyRing* wrong : {&aliceSigns, &alicePub}) {
    auto r = wrong->DecryptAndVerify(signedMsg.value, nullptr, 0);
    EXPECT_TRUE(r.err);
    // When decryption itself fails no data is returned, unlike a verification failure, where the
    // text is still there.
    EXPECT_TRUE(wrong->Decrypt(signedMsg.value, nullptr, 0).value.Data.empty());
  }
  EXPECT_TRUE(bob.DecryptAndVerify(ktlpgp::crypto::PGPMessage{B("not a message")}, nullptr, 0).err);
}

// Keys made at chosen times in a bare library context, and messages they
// sign with chosen dates: the histories a sender's key can have.
class History {
 public:
  // An Ed25519 key with a Curve25519 subkey, made at `created`, valid for
  // `lifetime` seconds (0: forever); answers its fingerprint.
  std::string Make(const char* uid, int64_t created, uint32_t lifetime) {
    // The clock stays at this date after the method returns, until another method of the class
    // sets it again.
    rnp_set_timestamp(lib_.ffi(), static_cast<uint64_t>(created));
    ktlpgp::internal::RnpOpGenerate op;
    rnp_op_generate_create(op.out(), lib_.ffi(), "EDDSA");
    rnp_op_generate_set_userid(op.get(), uid);
    rnp_op_generate_set_expiration(op.get(), lifetime);
    EXPECT_EQ(rnp_op_generate_execute(op.get()), RNP_SUCCESS) << uid;
    ktlpgp::internal::RnpKey primary;
    rnp_op_generate_get_key(op.get(), primary.out());
    ktlpgp::internal::RnpOpGenerate sub;
    rnp_op_generate_subkey_create(sub.out(), lib_.ffi(), primary.get(), "ECDH");
    rnp_op_generate_set_curve(sub.get(), "Curve25519");
    // The subkey gets the same lifetime as the primary, so both lapse together.
    rnp_op_generate_set_expiration(sub.get(), lifetime);
    EXPECT_EQ(rnp_op_generate_execute(sub.get()), RNP_SUCCESS) << uid;
    return Library::Text([&](char** fp) { return rnp_key_get_fprint(primary.get(), fp); });
  }
  void Revoke(const std::string& fp, int64_t at, const char* reason) {
    // The revocation carries the date `at`, which lets a test place it after signatures that
    // already exist. The reason matters too: the cases below expect "retired" to spare earlier
    // signatures and "compromised" to void them.
    rnp_set_timestamp(lib_.ffi(), static_cast<uint64_t>(at));
    EXPECT_EQ(rnp_key_revoke(lib_.Find(fp).get(), 0, "SHA256", reason, ""), RNP_SUCCESS) << reason;
  }
  // Must be called before SignedTo, which looks the recipient up in this context.
  void Know(const Key& recipient) { EXPECT_TRUE(lib_.Import(recipient.Serialize().value)); }
  // Its public key as it stands now (revocations included).
  Key Public(const std::string& fp) {
    // The export is a snapshot: a copy taken before Revoke does not carry the revocation.
    auto packets = ktlpgp::internal::ExportKey(lib_.Find(fp).get(), false);
    return ktlpgp::crypto::NewKey(packets.value).value;
  }
  struct Signature {
    std::string by;
    int64_t created;
    uint32_t lifetime;
  };
  ktlpgp::crypto::PGPMessage SignedTo(const Key& recipient, const std::vector<Signature>& signatures) {
    const std::string text = "signed text";
    ktlpgp::internal::RnpInput in({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    ktlpgp::internal::RnpOutput out(ktlpgp::internal::Secrecy::Public);
    ktlpgp::internal::RnpOpEncrypt op;
    rnp_op_encrypt_create(op.out(), lib_.ffi(), in.get(), out.get());
    rnp_op_encrypt_add_recipient(op.get(), lib_.Find(recipient.FingerPrint()).get());
    // Signatures are added in the given order, each with its own key and dates, so a bad one can
    // stand before a good one in the same message.
    for (const auto& s : signatures) {
      rnp_op_sign_signature_t sig = nullptr;
      EXPECT_EQ(rnp_op_encrypt_add_signature(op.get(), lib_.Find(s.by).get(), &sig), RNP_SUCCESS);
      rnp_op_sign_signature_set_creation_time(sig, static_cast<uint32_t>(s.created));
      if (s.lifetime) rnp_op_sign_signature_set_expiration_time(sig, s.lifetime);
    }
    // Make and Revoke leave the clock at their own dates. 0 returns it to the system time, so the
    // encryption runs in the present and only the signatures carry chosen dates.
    rnp_set_timestamp(lib_.ffi(), 0);
    EXPECT_EQ(rnp_op_encrypt_execute(op.get()), RNP_SUCCESS);
    return ktlpgp::crypto::PGPMessage{out.Take()};
  }

 private:
  Library lib_;
};

// Whether a decrypted message verifies: only a signature that holds now, by
// a key of the sender list that was valid when it signed.
TEST(KeyRingMessage, WhichSignaturesVerifyADecryptedMessage) {
  const auto& k = Keys();
  const int64_t now = ktlpgp::crypto::GetUnixTime();
  const int64_t day = 86400;
  History h;
  // This has to come before the table, whose rows already encrypt to bob while they are being
  // initialised.
  h.Know(k.bob.pub);
  const std::string good = h.Make("Good <good@example.org>", now - 400 * day, 0);
  const std::string other = h.Make("Other <other@example.org>", now - 400 * day, 0);
  // Valid from 400 to 390 days ago. Its signature from 395 days ago therefore counts, although the
  // key has lapsed since, and the one from 100 days ago does not.
  const std::string lapsed = h.Make("Lapsed <lapsed@example.org>", now - 400 * day, 10 * day);
  const std::string stolen = h.Make("Stolen <stolen@example.org>", now - 400 * day, 0);
  const std::string retired = h.Make("Retired <retired@example.org>", now - 400 * day, 0);
  using S = History::Signature;
  struct Case {
    const char* name;
    ktlpgp::crypto::PGPMessage message;
    // Fingerprints, not keys, because the public keys are exported only after the revocations
    // below.
    std::vector<std::string> senders;
    bool verified;
  } cases[] = {
      {"a good signature", h.SignedTo(k.bob.pub, {S{good, now - day, 0}}), {good}, true},
      {"its lifetime is over", h.SignedTo(k.bob.pub, {S{good, now - 5 * day, day}}), {good}, false},
      {"dated three days ahead", h.SignedTo(k.bob.pub, {S{good, now + 3 * day, 0}}), {good}, false},
      {"dated before the key was made", h.SignedTo(k.bob.pub, {S{good, now - 500 * day, 0}}), {good}, false},
      {"made while the key was valid, which it no longer is",
       h.SignedTo(k.bob.pub, {S{lapsed, now - 395 * day, 0}}), {lapsed}, true},
      {"made after the key had expired", h.SignedTo(k.bob.pub, {S{lapsed, now - 100 * day, 0}}), {lapsed}, false},
      {"by a key revoked as compromised", h.SignedTo(k.bob.pub, {S{stolen, now - day, 0}}), {stolen}, false},
      {"before its key was retired", h.SignedTo(k.bob.pub, {S{retired, now - day, 0}}), {retired}, true},
      {"a bad one by a sender, a good one by a stranger",
       h.SignedTo(k.bob.pub, {S{good, now - 5 * day, day}, S{other, now - day, 0}}), {good}, false},
      {"a bad one by a sender, a good one by another sender",
       h.SignedTo(k.bob.pub, {S{good, now - 5 * day, day}, S{other, now - day, 0}}), {good, other}, true},
  };
  // Revoked after the table is built, so both keys were still valid when they signed, and before
  // the loop exports them, so the sender list sees the revocations. The signatures are a day old
  // and the revocations an hour old, so both signatures predate them.
  h.Revoke(stolen, now - 3600, "compromised");
  h.Revoke(retired, now - 3600, "retired");
  KeyRing bob = Ring({&k.bob.unlocked});
  for (const auto& c : cases) {
    std::vector<Key> keys;
    for (const std::string& fp : c.senders) keys.push_back(h.Public(fp));
    KeyRing senders;
    for (const Key& key : keys) ASSERT_FALSE(senders.AddKey(key)) << c.name;
    // The check time is 0, yet a lapsed signature must still fail here: one made five days ago
    // with a lifetime of one day ended four days ago. VerifyDetached with 0 accepts such a
    // signature.
    auto result = bob.DecryptAndVerify(c.message, &senders, 0);
    ASSERT_FALSE(result.err) << c.name << ": " << result.err.message();
    EXPECT_EQ(result.value["Message"], "signed text") << c.name;
    // A signature that fails to verify still counts as present.
    EXPECT_EQ(result.value["IsSigned"], true) << c.name;
    EXPECT_EQ(result.value["HasVerifiedSignature"], c.verified) << c.name;
    auto plain = bob.Decrypt(c.message, &senders, 0);
    EXPECT_EQ(!plain.err, c.verified) << c.name << ": " << plain.err.message();
  }
}

TEST(KeyRingMessage, SeveralRecipientsAndAltered) {
  const auto& k = Keys();
  // The explicit length of 8 keeps the leading zero byte; without it the string would end there
  // and be empty. The null signer leaves the message unsigned.
  auto msg = Ring({&k.alice.pub, &k.carol.pub}).Encrypt(PlainMessage{B(std::string("\0binary\xff", 8)), false}, nullptr);
  ASSERT_FALSE(msg.err) << msg.err.message();
  // Each recipient must be able to read the message alone, without the other's key.
  for (const Key* reader : {&k.alice.unlocked, &k.carol.unlocked}) {
    auto plain = Ring({reader}).Decrypt(msg.value, nullptr, 0);
    ASSERT_FALSE(plain.err) << plain.err.message();
    EXPECT_EQ(plain.value.Data, B(std::string("\0binary\xff", 8)));
  }
  EXPECT_TRUE(Ring({&k.bob.unlocked}).Decrypt(msg.value, nullptr, 0).err);

  // Any change to the ciphertext is caught by the integrity check.
  auto altered = msg.value;
  // One flipped bit near the end is enough. The change is made in a copy, because the intact
  // message is armored further down.
  altered.Data[altered.Data.size() - 5] ^= 0x01;
  EXPECT_TRUE(Ring({&k.alice.unlocked}).DecryptAndVerify(altered, nullptr, 0).err);

  auto armored = msg.value.GetArmored();
  ASSERT_FALSE(armored.err);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(armored.value.rfind("-----BEGIN PGP MESSAGE-----\n", 0), 0u);
  auto back = ktlpgp::crypto::NewPGPMessageFromArmored(armored.value);
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.value.Data, msg.value.Data);
}

TEST(ClearText, ArmoredFormAndReadingBack) {
  const auto& k = Keys();
  // Covers a line starting with a dash, a plain line, a line that already looks escaped, and a
  // last line without a line break.
  const std::string text = "-dash first\r\nplain line\r\n- already dashed\r\nlast";
  auto sig = Ring({&k.alice.unlocked}).SignDetached(Text(text));
  ASSERT_FALSE(sig.err);
  ktlpgp::crypto::ClearTextMessage clear{B(text), sig.value.Data};
  auto armored = clear.GetArmored();
  ASSERT_FALSE(armored.err);
  // The hash header is written with a blank after its colon: without it gpg
  // rejects the header and cannot check the signature.
  const std::string prefix = "-----BEGIN PGP SIGNED MESSAGE-----\r\nHash: SHA512\r\n\r\n";
  EXPECT_EQ(armored.value.rfind(prefix, 0), 0u);
  // Every line that starts with a dash gets "- " put before it, even one that already has it, so
  // "- already dashed" becomes "- - already dashed". A line break is also added after the last
  // line to set off the signature block.
  EXPECT_NE(armored.value.find("\r\n- -dash first\r\nplain line\r\n- - already dashed\r\nlast\r\n-----BEGIN PGP SIGNATURE-----\n"),
            std::string::npos)
      << armored.value;

  auto back = ktlpgp::crypto::NewClearTextMessageFromArmored(armored.value);
  ASSERT_FALSE(back.err) << back.err.message();
  // Reading back must undo exactly what armoring added, the escapes and the final line break. The
  // signature covers the original text, so any leftover would make the verification below fail.
  EXPECT_EQ(back.value.GetString(), text);
  EXPECT_EQ(back.value.Signature, sig.value.Data);
  EXPECT_FALSE(Ring({&k.alice.pub}).VerifyDetached(Text(back.value.GetString()), PGPSignature{back.value.Signature}, 0));

  auto only = clear.GetArmoredSignatureOnly();
  EXPECT_EQ(only.value.rfind("-----BEGIN PGP SIGNATURE-----\n", 0), 0u);
  EXPECT_NE(only.value.find("Version: Kestrelle Version 1.3.0"), std::string::npos);
}

TEST(ClearText, RejectsMissingOrTrailingText) {
  const auto& k = Keys();
  auto sig = Ring({&k.alice.unlocked}).SignDetached(Text("x"));
  const std::string armored = ktlpgp::crypto::ClearTextMessage{B("x"), sig.value.Data}.GetArmored().value;
  const std::string sigOnly = ktlpgp::armor::ArmorWithType(sig.value.Data, "PGP SIGNATURE").value;
  // The table expects this same text for every rejected input, whatever is wrong with it, so it
  // does not tell the causes apart.
  const std::string error = "ktlpgp: extra data after modulus";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"whole message", armored, true},
      {"whole message with final line break", armored + "\r\n", true},
      {"empty text", "", false},
      {"trailing text", armored + "\nmore text", false},
      {"a second block after it", armored + "\n" + armored, false},
      {"signature block alone", sigOnly, false},
      {"no signature block", "-----BEGIN PGP SIGNED MESSAGE-----\r\n\r\nbody only\r\n", false},
      {"leading text is skipped", "preamble\n" + armored, true},
  };
  for (const auto& c : cases) {
    auto r = ktlpgp::crypto::NewClearTextMessageFromArmored(c.text);
    if (c.ok) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.message();
      // Line breaks after the block and text before it must not leak into the message.
      EXPECT_EQ(r.value.GetString(), "x") << c.name;
    } else {
      EXPECT_EQ(r.err.message(), error) << c.name;
    }
  }
  std::string damaged = armored;
  // The end marker takes 27 characters, so the character 40 from the end lies before it, within
  // the signature block. Choosing B when it is already A makes sure that the text really changes.
  damaged[damaged.size() - 40] = damaged[damaged.size() - 40] == 'A' ? 'B' : 'A';
  auto r = ktlpgp::crypto::NewClearTextMessageFromArmored(damaged);
  EXPECT_TRUE(r.err);
}

}  // namespace
