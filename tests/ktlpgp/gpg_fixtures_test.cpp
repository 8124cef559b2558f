// Messages and signatures made by gpg and checked in (tests/ktlpgp/data):
// the cases a peer can send us that our own writer never makes.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "ktlpgp/crypto/keyring.h"
#include "ktlpgp/helper/helper.h"
#include "ktlpgp/ktlpgp.h"

namespace {

using namespace ktlpgp_test;

const std::string kSignedText = "line one\nline two\n";

TEST(GpgMadeSignatures, WeakHashesNeverVerifyWhateverTheirDate) {
  const auto& g = GpgMade();
  struct Case {
    const char* file;
    bool verified;
  } cases[] = {
      // The library's own rules would accept these two: SHA-1 before 2019,
      // MD5 before 2012, by the date the signer wrote into the signature.
      {"sha1-2018.sig", false},
      {"md5-2011.sig", false},
      // The same signer, text and dates with a strong hash.
      {"sha256-2018.sig", true},
      {"sha256-2011.sig", true},
  };
  auto key = ktlpgp::crypto::NewKeyFromArmored(g.geePublic);
  ASSERT_FALSE(key.err) << key.err.message();
  ktlpgp::crypto::KeyRing ring;
  ASSERT_FALSE(ring.AddKey(key.value));
  for (const auto& c : cases) {
    const std::string signature = DataFile(c.file);
    auto ok = ktlpgp::helper::VerifyCleartextMessageArmored(KeyList({g.geePublic}), kSignedText, signature);
    EXPECT_EQ(ok.value, c.verified) << c.file << ": " << ok.err.message();
    EXPECT_EQ(static_cast<bool>(ok.err), !c.verified) << c.file;
    // Without a check time every date is accepted: the hash alone decides.
    auto anyTime = ktlpgp::helper::VerifyCleartextMessageSeparately(ring, kSignedText, signature, 0);
    EXPECT_EQ(!anyTime.err, c.verified) << c.file << ": " << anyTime.err.message();
  }
}

TEST(GpgMadeMessages, WeakHashSignatureOfAnEncryptedMessageIsNotVerified) {
  const auto& g = GpgMade();
  struct Case {
    const char* file;
    bool verified;
  } cases[] = {
      {"sha1-2018-signed-encrypted.asc", false},
      {"sha256-2018-signed-encrypted.asc", true},
  };
  for (const auto& c : cases) {
    auto dec = ktlpgp::DecryptStringWithMultipleKeys(DataFile(c.file), KeyList({g.geeSecret}), KeyList({g.geePublic}),
                                                     kGeePass);
    ASSERT_FALSE(dec.err) << c.file << ": " << dec.err.message();
    EXPECT_EQ(dec.value.Message, kSignedText) << c.file;
    EXPECT_TRUE(dec.value.IsSigned) << c.file;
    EXPECT_EQ(dec.value.HasVerifiedSignature, c.verified) << c.file;
  }
}

TEST(GpgMadeMessages, NoEncryptionLayerIsNotDecrypted) {
  const auto& g = GpgMade();
  const std::string error = "ktlpgp: message is not encrypted";
  for (const char* file : {"stored.asc", "signed-only.asc"}) {
    const std::string message = DataFile(file);
    struct Call {
      const char* name;
      ktl::Result<ktlpgp::DecryptedMessage> result;
    } calls[] = {
        {"DecryptString", ktlpgp::DecryptString(message, g.geeSecret, kGeePass)},
        {"with the signer as sender",
         ktlpgp::DecryptStringWithMultipleKeys(message, KeyList({g.geeSecret}), KeyList({g.geePublic}), kGeePass)},
        {"without senders", ktlpgp::DecryptStringWithMultipleKeys(message, KeyList({g.geeSecret}), "", kGeePass)},
    };
    for (const auto& call : calls) {
      EXPECT_EQ(call.result.err.message(), error) << file << ", " << call.name;
      EXPECT_TRUE(call.result.err.Is(ktl::ErrorKind::BadInput)) << file << ", " << call.name;
      EXPECT_EQ(call.result.value.Message, "") << file << ", " << call.name;
      EXPECT_FALSE(call.result.value.HasVerifiedSignature) << file << ", " << call.name;
    }
  }
}

TEST(GpgMadeMessages, AnyGoodSignatureByASenderVerifies) {
  const auto& g = GpgMade();
  const auto& k = Keys();
  // Signed by Gee first and Dee second, encrypted to Gee.
  const std::string message = DataFile("two-signers.asc");
  struct Case {
    const char* name;
    std::vector<std::string> senders;
    bool verified;
  } cases[] = {
      {"the second signer", {g.deePublic}, true},
      {"the first signer", {g.geePublic}, true},
      {"both", {g.deePublic, g.geePublic}, true},
      {"a stranger, then the second signer", {k.alice.publicArmored, g.deePublic}, true},
      {"neither", {k.alice.publicArmored}, false},
  };
  for (const auto& c : cases) {
    auto dec = ktlpgp::DecryptStringWithMultipleKeys(message, KeyList({g.geeSecret}), KeyList(c.senders), kGeePass);
    ASSERT_FALSE(dec.err) << c.name << ": " << dec.err.message();
    EXPECT_EQ(dec.value.Message, kSignedText) << c.name;
    EXPECT_TRUE(dec.value.IsSigned) << c.name;
    EXPECT_EQ(dec.value.HasVerifiedSignature, c.verified) << c.name;
  }
}

// Old mail must stay readable: messages encrypted with the ciphers of older
// programs open.
TEST(GpgMadeMessages, OlderCiphersStayReadable) {
  const auto& g = GpgMade();
  for (const char* file : {"cast5.asc", "3des.asc"}) {
    auto dec = ktlpgp::DecryptString(DataFile(file), g.geeSecret, kGeePass);
    ASSERT_FALSE(dec.err) << file << ": " << dec.err.message();
    EXPECT_EQ(dec.value.Message, kSignedText) << file;
  }
}

}  // namespace
