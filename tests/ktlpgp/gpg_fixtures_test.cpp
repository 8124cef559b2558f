// Messages and signatures made by gpg and checked in (tests/ktlpgp/data):
// the cases a peer can send us that our own writer never makes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "fixtures.h"
#include "ktlpgp/armor/armor.h"
#include "ktlpgp/crypto/keyring.h"
#include "ktlpgp/crypto/message.h"
#include "ktlpgp/crypto/workspace.h"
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

namespace {

// Lowers the bound on decrypted text for the length of a test.
class DecryptedBound {
 public:
  explicit DecryptedBound(size_t bytes) : before_(ktlpgp::crypto::SetMaxDecryptedBytes(bytes)) {}
  ~DecryptedBound() { ktlpgp::crypto::SetMaxDecryptedBytes(before_); }
  DecryptedBound(const DecryptedBound&) = delete;
  DecryptedBound& operator=(const DecryptedBound&) = delete;

 private:
  size_t before_;
};

// An armored message of `size` repeated bytes to the recipient, compressed as
// much as the library can: a few kilobytes that inflate a thousandfold.
std::string CompressedTo(const ktlpgp::crypto::Key& recipient, size_t size) {
  Library lib;
  EXPECT_TRUE(lib.Import(recipient.Serialize().value));
  const std::string text(size, 'z');
  ktlpgp::internal::RnpInput in({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  ktlpgp::internal::RnpOutput out(ktlpgp::internal::Secrecy::Public);
  ktlpgp::internal::RnpOpEncrypt op;
  EXPECT_EQ(rnp_op_encrypt_create(op.out(), lib.ffi(), in.get(), out.get()), RNP_SUCCESS);
  EXPECT_EQ(rnp_op_encrypt_add_recipient(op.get(), lib.Find(recipient.FingerPrint()).get()), RNP_SUCCESS);
  rnp_op_encrypt_set_compression(op.get(), "ZLIB", 9);
  rnp_op_encrypt_set_armor(op.get(), true);
  EXPECT_EQ(rnp_op_encrypt_execute(op.get()), RNP_SUCCESS);
  auto armored = out.View();
  return std::string(armored.begin(), armored.end());
}

long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(HostileMessages, DecryptedTextIsBounded) {
  const auto& k = Keys();
  constexpr size_t kBound = 1 << 20;
  DecryptedBound bound(kBound);
  const std::string tooLarge = "ktlpgp: decrypted message is too large";
  struct Case {
    const char* name;
    size_t size;
    bool fits;
  } cases[] = {
      {"well inside", 1000, true},
      {"exactly the bound", kBound, true},
      {"one byte past it", kBound + 1, false},
      {"a thousand times the message", 64 * kBound, false},
  };
  for (const auto& c : cases) {
    const std::string message = CompressedTo(k.alice.pub, c.size);
    ASSERT_LT(message.size(), 256u * 1024) << c.name << ": the message is small, its text is not";
    auto inRing = ktlpgp::crypto::NewPGPMessageFromArmored(message);
    ASSERT_FALSE(inRing.err) << c.name;
    auto ring = ktlpgp::crypto::NewKeyRingWithMultipleKeys({k.alice.unlocked});
    auto single = ktlpgp::DecryptString(message, k.alice.lockedArmored, kAlicePass);
    auto multiple = ktlpgp::DecryptStringWithMultipleKeys(message, KeyList({k.alice.lockedArmored}),
                                                          KeyList({k.bob.publicArmored}), kAlicePass);
    auto plain = ring.value.Decrypt(inRing.value, nullptr, 0);
    auto verified = ring.value.DecryptAndVerify(inRing.value, nullptr, 0);
    struct Call {
      const char* name;
      ktl::Error err;
      size_t size;
    } calls[] = {
        {"DecryptString", single.err, single.value.Message.size()},
        {"DecryptStringWithMultipleKeys", multiple.err, multiple.value.Message.size()},
        {"Decrypt", plain.err, plain.value.Data.size()},
        {"DecryptAndVerify", verified.err, verified.err ? 0 : verified.value["Message"].get<std::string>().size()},
    };
    for (const auto& call : calls) {
      if (c.fits) {
        EXPECT_FALSE(call.err) << c.name << ", " << call.name << ": " << call.err.message();
        EXPECT_EQ(call.size, c.size) << c.name << ", " << call.name;
      } else {
        EXPECT_EQ(call.err.message(), tooLarge) << c.name << ", " << call.name;
        EXPECT_TRUE(call.err.Is(ktl::ErrorKind::BadInput)) << c.name << ", " << call.name;
        EXPECT_EQ(call.size, 0u) << c.name << ", " << call.name << ": no text comes with the refusal";
      }
    }
  }
}

// 2.5 KB of nested compressed packets around a literal packet of 1 GiB of
// zeros, with no encryption layer (see data/README.md): refused as not
// encrypted once the bound is met, never inflated whole.
TEST(HostileMessages, CompressionBombWithoutEncryptionIsNotInflated) {
  const auto& g = GpgMade();
  DecryptedBound bound(1 << 20);
  const std::string bomb = DataFile("compressed-bomb.asc");
  const long before = PeakResidentKiB();
  auto single = ktlpgp::DecryptString(bomb, g.geeSecret, kGeePass);
  auto multiple = ktlpgp::DecryptStringWithMultipleKeys(bomb, KeyList({g.geeSecret}), KeyList({g.geePublic}), kGeePass);
  EXPECT_EQ(single.err.message(), "ktlpgp: message is not encrypted");
  EXPECT_EQ(multiple.err.message(), "ktlpgp: message is not encrypted");
  EXPECT_TRUE(single.err.Is(ktl::ErrorKind::BadInput));
  EXPECT_LT(PeakResidentKiB() - before, 128 * 1024) << "the bomb's text was held in memory";
}


// The signature part of a signed mail comes from its sender and may carry
// any text before the signature block; reading it must cost memory in
// proportion to its size, not to its number of lines.
TEST(HostileMessages, ManyLinesBeforeASignatureAreNotHeldLineByLine) {
  const auto& k = Keys();
  const std::string text = "line one\nline two\n";
  auto sig = ktlpgp::SignMessage(k.alice.lockedArmored, kAlicePass, text);
  ASSERT_FALSE(sig.err) << sig.err.message();
  ktlpgp::crypto::KeyRing ring;
  ASSERT_FALSE(ring.AddKey(k.alice.pub));
  // 8 MiB of empty lines: a line costs far more to hold than its one byte.
  const std::string lead(8u << 20, '\n');
  const long before = PeakResidentKiB();
  auto verified = ktlpgp::helper::VerifyCleartextMessageSeparately(ring, text, lead + sig.value, 0);
  EXPECT_FALSE(verified.err) << verified.err.message();
  EXPECT_LT(PeakResidentKiB() - before, 128 * 1024) << "the lines were held one by one";
}

// Armor headers are read from the sender's text too: a block with a
// million of them must not cost memory many times its size.
TEST(HostileMessages, ManyArmorHeadersAreNotAllKept) {
  const auto& k = Keys();
  const std::string message = ktlpgp::EncryptString("hi", KeyList({k.alice.publicArmored})).value.Message;
  std::string headers;
  headers.reserve(17u << 20);
  for (size_t i = 0; headers.size() < (16u << 20); ++i) headers += "h" + std::to_string(i) + ": v\n";
  const std::string hostile = message.substr(0, message.find('\n') + 1) + headers + message.substr(message.find('\n') + 1);
  const long before = PeakResidentKiB();
  auto decrypted = ktlpgp::DecryptString(hostile, k.alice.lockedArmored, kAlicePass);
  EXPECT_FALSE(decrypted.err) << decrypted.err.message();
  EXPECT_EQ(decrypted.value.Message, "hi");
  EXPECT_LT(PeakResidentKiB() - before, 32 * 1024) << "every header was kept";
}

// A key text that does not read as it is goes through the layout repair,
// which must not hold it line by line either.
TEST(HostileMessages, ALongDamagedKeyTextIsNotHeldLineByLine) {
  const auto& k = Keys();
  std::string lines;
  lines.reserve(8u << 20);
  while (lines.size() < (8u << 20)) lines += "a\n";
  const std::string& armored = k.alice.publicArmored;
  const size_t body = armored.find('\n') + 1;
  const std::string hostile = armored.substr(0, body) + "Version: x\nComment: y\n" + lines + armored.substr(body);
  const long before = PeakResidentKiB();
  auto key = ktlpgp::VerifyPublicKey(hostile);
  EXPECT_TRUE(key.err);
  EXPECT_LT(PeakResidentKiB() - before, 48 * 1024) << "the lines were held one by one";
}

// Each encrypted session key addressed to the reader's key costs a private
// key operation (milliseconds for RSA). A message of a few hundred kilobytes
// could carry thousands of them, none of which opens, before the real one.
TEST(HostileMessages, ManySessionKeysForTheReadersKeyAreRefused) {
  const auto& k = Keys();
  const std::string error = "ktlpgp: message has too many session keys for the decrypting key";
  const auto packets = [](const std::string& armored) {
    return ktlpgp::crypto::NewPGPMessageFromArmored(armored).value.Data;
  };
  // The first packet of a message to one recipient is its session key; a
  // changed copy of it never opens.
  const auto forCarol = packets(ktlpgp::EncryptString("hi", KeyList({k.carol.publicArmored})).value.Message);
  ASSERT_EQ(forCarol.at(0), 0xC1) << "a session-key packet with a one-byte length";
  const std::vector<uint8_t> sessionKey(forCarol.begin(), forCarol.begin() + 2 + forCarol.at(1));
  // A marker packet ("PGP"), which readers skip, may stand in front.
  const std::vector<uint8_t> marker = {0xCA, 0x03, 'P', 'G', 'P'};
  auto withBadCopies = [&](size_t copies, const std::vector<uint8_t>& message, bool marked = false) {
    std::vector<uint8_t> out;
    if (marked) out = marker;
    for (size_t i = 0; i < copies; ++i) {
      std::vector<uint8_t> bad = sessionKey;
      bad[bad.size() - 5] ^= 0x55;
      out.insert(out.end(), bad.begin(), bad.end());
    }
    out.insert(out.end(), message.begin(), message.end());
    return ktlpgp::armor::ArmorWithHeaders(out, "PGP MESSAGE", {});
  };
  const std::string toMany =
      ktlpgp::EncryptString("hi", KeyList({k.alice.publicArmored, k.bob.publicArmored, k.carol.publicArmored}))
          .value.Message;
  struct Case {
    const char* name;
    std::string message;
    bool opens;
  } cases[] = {
      {"one session key", withBadCopies(0, forCarol), true},
      {"session keys for others beside it", toMany, true},
      {"a few that do not open before it", withBadCopies(3, forCarol), true},
      {"a thousand that do not open before it", withBadCopies(1000, forCarol), false},
      {"a marker packet before one session key", withBadCopies(0, forCarol, true), true},
      {"a marker packet before a thousand", withBadCopies(1000, forCarol, true), false},
  };
  for (const auto& c : cases) {
    auto single = ktlpgp::DecryptString(c.message, k.carol.lockedArmored, kCarolPass);
    auto multiple = ktlpgp::DecryptStringWithMultipleKeys(c.message, KeyList({k.carol.lockedArmored}), "", kCarolPass);
    for (const auto* r : {&single, &multiple}) {
      if (c.opens) {
        EXPECT_FALSE(r->err) << c.name << ": " << r->err.message();
        EXPECT_EQ(r->value.Message, "hi") << c.name;
      } else {
        EXPECT_EQ(r->err.message(), error) << c.name;
        EXPECT_TRUE(r->err.Is(ktl::ErrorKind::BadInput)) << c.name;
      }
    }
  }
}

}  // namespace
