#include <gtest/gtest.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cctype>
#include <map>
#include <string>

#include "fixtures.h"
#include "ktlpgp/armor/armor.h"
#include "ktlpgp/crypto/clock.h"
#include "ktlpgp/crypto/key.h"
#include "ktlpgp/helper/helper.h"
#include "ktlpgp/internal/armor_headers.h"
#include "ktlpgp/ktlpgp.h"

namespace {

using namespace ktlpgp_test;
using ktlpgp::crypto::Key;
using ktlpgp::models::PGPKeyUid;

std::string Join(const std::vector<std::string>& lines, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? sep : "") + lines[i];
  return out;
}

std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

bool IsUpperHex(const std::string& s) {
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

// What the OpenPGP library reads from a key's packets in a fresh context.
struct Protection {
  std::string cipher, mode, hash;
  size_t iterations = 0;
  bool isProtected = false;
};

Protection ProtectionOf(const std::vector<uint8_t>& packets, bool subkey) {
  Protection p;
  Library lib;
  EXPECT_TRUE(lib.Import(packets));
  auto key = ktlpgp::crypto::NewKey(packets);
  if (key.err) return p;
  auto primary = lib.Find(key.value.FingerPrint());
  auto part = subkey ? Library::Subkey(primary, 0) : std::move(primary);
  if (!part) return p;
  p.cipher = Library::Text([&](char** out) { return rnp_key_get_protection_cipher(part.get(), out); });
  p.mode = Library::Text([&](char** out) { return rnp_key_get_protection_mode(part.get(), out); });
  p.hash = Library::Text([&](char** out) { return rnp_key_get_protection_hash(part.get(), out); });
  rnp_key_get_protection_iterations(part.get(), &p.iterations);
  rnp_key_is_protected(part.get(), &p.isProtected);
  return p;
}

TEST(KeyRead, CountsEntities) {
  const auto& k = Keys();
  std::vector<uint8_t> two = k.alice.pub.Serialize().value;
  auto bob = k.bob.pub.Serialize().value;
  two.insert(two.end(), bob.begin(), bob.end());
  auto twoArmored = ktlpgp::armor::ArmorWithType(two, "PGP PUBLIC KEY BLOCK").value;
  auto emptyArmored = ktlpgp::armor::ArmorWithType({}, "PGP PUBLIC KEY BLOCK").value;
  struct Case {
    const char* name;
    ktl::Result<Key> result;
    std::string error;
  } cases[] = {
      {"two keys binary", ktlpgp::crypto::NewKey(two), "ktlpgp: the key contains too many entities"},
      {"two keys armored", ktlpgp::crypto::NewKeyFromArmored(twoArmored), "ktlpgp: the key contains too many entities"},
      {"empty binary", ktlpgp::crypto::NewKey({}), "ktlpgp: the key does not contain any entity"},
      {"empty armored block", ktlpgp::crypto::NewKeyFromArmored(emptyArmored),
       "ktlpgp: the key does not contain any entity"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result.err.message(), c.error) << c.name;

  for (const char* garbage : {"not armored at all", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n!!!!\n-----END PGP PUBLIC KEY BLOCK-----"}) {
    auto r = ktlpgp::crypto::NewKeyFromArmored(garbage);
    EXPECT_TRUE(r.err) << garbage;
  }
  EXPECT_TRUE(ktlpgp::crypto::NewKeyFromBase64Armored("%%% not base64").err);
}

TEST(KeyRead, Base64ArmoredWithLineBreaks) {
  const auto& k = Keys();
  std::string b64 = nlohmann::json::parse(KeyList({k.alice.publicArmored}))[0];
  std::string wrapped;
  for (size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
  auto key = ktlpgp::crypto::NewKeyFromBase64Armored(wrapped);
  ASSERT_FALSE(key.err) << key.err.message();
  EXPECT_EQ(key.value.FingerPrint(), k.alice.pub.FingerPrint());
}

TEST(KeyRead, RepairsDamagedLayout) {
  const auto& k = Keys();
  const std::string armored = k.alice.lockedArmored;  // carries Version and Comment
  auto lines = SplitLines(armored);
  std::vector<std::string> nonEmpty;
  for (const auto& l : lines) {
    if (!l.empty()) nonEmpty.push_back(l);
  }
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty line after headers lost", Join(nonEmpty, "\n")},
      {"CR line ends", Join(lines, "\r")},
      {"CRLF line ends", Join(lines, "\r\n")},
      {"blank lines in between", Join(nonEmpty, "\n\n")},
      {"lost empty line with CR ends", Join(nonEmpty, "\r")},
      {"outer line breaks", "\r\n\n" + armored + "\n\r\n"},
  };
  for (const auto& c : cases) {
    auto key = ktlpgp::crypto::NewKeyFromArmored(c.text);
    ASSERT_FALSE(key.err) << c.name << ": " << key.err.message();
    EXPECT_EQ(key.value.FingerPrint(), k.alice.locked.FingerPrint()) << c.name;
    EXPECT_EQ(key.value.Serialize().value, k.alice.locked.Serialize().value) << c.name;
  }
}

TEST(KeyRead, AValidKeyWithAFurtherHeaderStillReads) {
  const auto& k = Keys();
  std::string text = k.alice.lockedArmored;
  text.insert(text.find("Version:"), "Charset: UTF-8\n");
  auto key = ktlpgp::crypto::NewKeyFromArmored(text);
  ASSERT_FALSE(key.err) << key.err.message();
  EXPECT_EQ(key.value.FingerPrint(), k.alice.locked.FingerPrint());
}

TEST(FormatInvalidArmoredKey, Repairs) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"lost empty line after two headers",
       "-----BEGIN X-----\nVersion: v\nComment: c\nAAAA\nBBBB\n=CCCC\n-----END X-----",
       "-----BEGIN X-----\nVersion: v\nComment: c\n\nAAAA\nBBBB\n=CCCC\n-----END X-----"},
      {"one header, CRLF and blank lines", "\r\n-----BEGIN X-----\r\n\r\nversion: v\r\n\r\nAAAA\r\nBBBB\r\n-----END X-----\r\n",
       "-----BEGIN X-----\nversion: v\n\nAAAA\nBBBB\n-----END X-----"},
      {"no header: only line ends normalised", "-----BEGIN X-----\r\rAAAA\rBBBB\r\nCCCC\r-----END X-----\n",
       "-----BEGIN X-----\n\nAAAA\nBBBB\nCCCC\n-----END X-----"},
      {"four lines or fewer", "\n-----BEGIN X-----\r\nComment: c\r\nAAAA\r\n-----END X-----\n",
       "-----BEGIN X-----\nComment: c\nAAAA\n-----END X-----"},
      {"further header lands in the body",
       "-----BEGIN X-----\nComment: c\nHash: h\n\nAAAA\n-----END X-----",
       "-----BEGIN X-----\nComment: c\n\nHash: h\nAAAA\n-----END X-----"},
  };
  for (const auto& c : cases) EXPECT_EQ(ktlpgp::crypto::FormatInvalidArmoredKey(c.in), c.out) << c.name;
}

TEST(KeyLock, ProtectsWithAes256CfbSha256And65536Iterations) {
  const auto& k = Keys();
  for (bool subkey : {false, true}) {
    for (const Key* key : {&k.alice.locked, &k.carol.locked}) {
      Protection p = ProtectionOf(key->Serialize().value, subkey);
      EXPECT_TRUE(p.isProtected);
      EXPECT_EQ(p.cipher, "AES256");
      EXPECT_EQ(p.mode, "CFB");
      EXPECT_EQ(p.hash, "SHA256");
      EXPECT_EQ(p.iterations, 65536u);
    }
  }
  EXPECT_FALSE(ProtectionOf(k.alice.unlocked.Serialize().value, false).isProtected);
}

TEST(KeyLock, ErrorsByState) {
  const auto& k = Keys();
  const auto good = B(kAlicePass);
  std::vector<PGPKeyUid> ids{{"Al", "", "al@example.org"}};
  struct Case {
    const char* name;
    ktl::Error err;
    std::string expected;
    bool prefixOnly;
  } cases[] = {
      {"lock public", k.alice.pub.Lock(good).err, "ktlpgp: a public key cannot be unlocked", false},
      {"unlock public", k.alice.pub.Unlock(good).err, "ktlpgp: a public key cannot be locked", false},
      {"lock locked", k.alice.locked.Lock(good).err, "ktlpgp: key is not unlocked", false},
      {"unlock unlocked", k.alice.unlocked.Unlock(good).err, "ktlpgp: key is not locked", false},
      {"add ids to unlocked", k.alice.unlocked.AddUids(good, ids).err, "ktlpgp: key is not locked", false},
      {"remove ids from public", k.alice.pub.RemoveUids(good, ids).err, "ktlpgp: a public key cannot be locked", false},
      {"unlock with wrong passphrase", k.alice.locked.Unlock(B("wrong")).err, "ktlpgp: error in unlocking key: ", true},
      {"unlock RSA with wrong passphrase", k.carol.locked.Unlock(B("")).err, "ktlpgp: error in unlocking key: ", true},
      {"add ids with wrong passphrase", k.alice.locked.AddUids(B("wrong"), ids).err, "ktlpgp: error in unlocking key: ",
       true},
  };
  for (const auto& c : cases) {
    if (c.prefixOnly) {
      EXPECT_EQ(c.err.message().rfind(c.expected, 0), 0u) << c.name << ": " << c.err.message();
      EXPECT_GT(c.err.message().size(), c.expected.size()) << c.name;
    } else {
      EXPECT_EQ(c.err.message(), c.expected) << c.name;
    }
  }
}

TEST(KeyLock, StatesAndRoundTrip) {
  const auto& k = Keys();
  struct Case {
    const char* name;
    const Key* key;
    bool locked, unlocked, publicKey;
  } cases[] = {
      {"locked", &k.alice.locked, true, false, false},
      {"unlocked", &k.alice.unlocked, false, true, false},
      {"public", &k.alice.pub, true, true, true},
  };
  for (const auto& c : cases) {
    auto l = c.key->IsLocked();
    auto u = c.key->IsUnlocked();
    EXPECT_EQ(l.value, c.locked) << c.name;
    EXPECT_EQ(u.value, c.unlocked) << c.name;
    EXPECT_EQ(static_cast<bool>(l.err), c.publicKey) << c.name;
    EXPECT_EQ(static_cast<bool>(u.err), c.publicKey) << c.name;
    EXPECT_EQ(c.key->IsPrivate(), !c.publicKey) << c.name;
  }

  const auto before = k.carol.locked.Serialize().value;
  auto unlocked = k.carol.locked.Unlock(B(kCarolPass));
  ASSERT_FALSE(unlocked.err) << unlocked.err.message();
  EXPECT_TRUE(unlocked.value.IsUnlocked().value);
  auto relocked = unlocked.value.Lock(B("another"));
  ASSERT_FALSE(relocked.err);
  EXPECT_TRUE(relocked.value.Unlock(B("another")).ok());
  EXPECT_TRUE(relocked.value.Unlock(B(kCarolPass)).err);
  EXPECT_EQ(k.carol.locked.Serialize().value, before);
  EXPECT_TRUE(k.carol.locked.IsLocked().value);

  // An empty passphrase is a passphrase like any other.
  auto emptyLocked = unlocked.value.Lock(B(""));
  ASSERT_FALSE(emptyLocked.err) << emptyLocked.err.message();
  EXPECT_TRUE(emptyLocked.value.IsLocked().value);
  EXPECT_TRUE(emptyLocked.value.Unlock(B("")).ok());
  EXPECT_TRUE(emptyLocked.value.Unlock(B("x")).err);
}

TEST(KeyIds, FingerprintAndKeyId) {
  const auto& k = Keys();
  for (const Key* key : {&k.alice.locked, &k.bob.pub, &k.carol.unlocked}) {
    const std::string fp = key->FingerPrint();
    EXPECT_EQ(fp.size(), 40u);
    EXPECT_TRUE(IsUpperHex(fp)) << fp;
    EXPECT_EQ(key->KeyIdString(), fp.substr(24));
  }
  EXPECT_EQ(k.alice.locked.FingerPrint(), k.alice.pub.FingerPrint());
  EXPECT_NE(k.alice.locked.FingerPrint(), k.bob.locked.FingerPrint());
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(KeyUids, AddRemoveSync) {
  const auto& k = Keys();
  const auto pass = B(kAlicePass);
  const auto before = k.alice.locked.Serialize().value;
  auto extra = k.alice.locked.AddUids(pass, {{"Other", "x", "a2@example.org"}, {"Up", "", "ALICE@example.org"}});
  ASSERT_FALSE(extra.err) << extra.err.message();
  struct Case {
    const char* name;
    const Key* base;
    std::vector<PGPKeyUid> add;
    std::vector<PGPKeyUid> remove;
    std::vector<std::string> emails;  // sorted
  } cases[] = {
      {"add two", &k.alice.locked, {{"Al", "work", "al@work.example"}, {"", "", "solo@example.org"}}, {},
       {"al@work.example", "alice@example.org", "solo@example.org"}},
      {"same text replaces", &k.alice.locked, {{"Alice", "", "alice@example.org"}}, {}, {"alice@example.org"}},
      {"remove unknown e-mail changes nothing", &k.alice.locked, {}, {{"", "", "nobody@example.org"}},
       {"alice@example.org"}},
      {"remove ignores name and comment", &extra.value, {}, {{"Whatever", "y", "a2@example.org"}},
       {"ALICE@example.org", "alice@example.org"}},
      {"letter case counts", &extra.value, {}, {{"", "", "alice@example.org"}}, {"ALICE@example.org", "a2@example.org"}},
      {"sync removes then adds", &k.alice.locked, {{"New Alice", "", "alice@example.org"}},
       {{"", "", "alice@example.org"}}, {"alice@example.org"}},
  };
  for (const auto& c : cases) {
    auto changed = c.base->SyncUids(pass, c.add, c.remove);
    ASSERT_FALSE(changed.err) << c.name << ": " << changed.err.message();
    EXPECT_EQ(Sorted(changed.value.GetUidEmails()), c.emails) << c.name;
    EXPECT_TRUE(changed.value.IsLocked().value) << c.name;
    EXPECT_FALSE(changed.value.IsLocked().err) << c.name;
    // The result reads back from its own packets and still opens.
    auto reread = ktlpgp::crypto::NewKey(changed.value.Serialize().value);
    ASSERT_FALSE(reread.err) << c.name;
    EXPECT_EQ(Sorted(reread.value.GetUidEmails()), c.emails) << c.name;
    EXPECT_TRUE(reread.value.Unlock(pass).ok()) << c.name;
  }
  auto synced = k.alice.locked.SyncUids(pass, {{"New Alice", "", "alice@example.org"}}, {{"", "", "alice@example.org"}});
  ASSERT_EQ(synced.value.entity.identities.size(), 1u);
  EXPECT_EQ(synced.value.entity.identities[0].UserId, "New Alice <alice@example.org>");

  auto withComment = k.alice.locked.AddUids(pass, {{"Al", "work", "al@work.example"}});
  bool found = false;
  for (const auto& id : withComment.value.entity.identities) {
    if (id.UserId == "Al (work) <al@work.example>") {
      found = true;
      EXPECT_EQ(id.Name, "Al");
      EXPECT_EQ(id.Comment, "work");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(k.alice.locked.Serialize().value, before);
}

TEST(KeyUids, Refusals) {
  const auto& k = Keys();
  const auto pass = B(kAlicePass);
  struct Case {
    const char* name;
    std::vector<PGPKeyUid> add;
    std::vector<PGPKeyUid> remove;
    std::string error;
  } cases[] = {
      {"angle bracket in name", {{"A<b", "", "x@example.org"}}, {}, "user id field contained invalid characters"},
      {"parenthesis in comment", {{"A", "(c)", "x@example.org"}}, {}, "user id field contained invalid characters"},
      {"bracket in e-mail", {{"A", "", "x>@example.org"}}, {}, "user id field contained invalid characters"},
      {"NUL in name", {{std::string("A\0B", 3), "", "x@example.org"}}, {}, "user id field contained invalid characters"},
      {"removing the last user id", {}, {{"", "", "alice@example.org"}}, "ktlpgp: a key must keep at least one user id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(k.alice.locked.SyncUids(pass, c.add, c.remove).err.message(), c.error) << c.name;
  }
}

// A key made by another program: one user id and a photo id (a user
// attribute), locked with "photo passphrase".
const char* kPhotoKey =
    "-----BEGIN PGP PRIVATE KEY BLOCK-----\n"
    "\n"
    "lIYEayNBOBYJKwYBBAHaRw8BAQdAcVXZ/bGqd3GDQ8++01wi0CCkW+9M83+ArFHf\n"
    "HxUtuUn+BwMCMscMUUg+czT/zH1wzJdjbTE5bfFwemMv7hDuCixpEDDDfTjxOky2\n"
    "EEItCDXjM2jGaPL0sV2KnyUGkKKOr0I8ZsOw0dS7EufWPS7zVYYq9LQgUGhvdG8g\n"
    "UGVyc29uIDxwaG90b0BleGFtcGxlLm9yZz6IkAQTFggAOBYhBNDJhtqMnLqFsRrh\n"
    "uZQ45G9I1u0nBQJrI0E4AhsDBQsJCAcCBhUKCQgLAgQWAgMBAh4BAheAAAoJEJQ4\n"
    "5G9I1u0nmm0BAJXIUrBFA1wjeS2LdpXZQNxPTf9lR44erwYSJegRed/tAQCtvz3z\n"
    "6vkBgeN+42ISXcwNK1GR3CabHmRh5B54BYzzBdEoJwEQAAEBAAAAAAAAAAAAAAAA\n"
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2YiQBBMWCAA4FiEE0MmG2oycuoWxGuG5lDjk\n"
    "b0jW7ScFAmsjQTkCGwMFCwkIBwIGFQoJCAsCBBYCAwECHgECF4AACgkQlDjkb0jW\n"
    "7Sd9IQD6A5pbYh7qgZuRl8mF6sr99hYd4aEK7Ipu0KafG6OkuYUBAMqimkVOsLAB\n"
    "BvVzuD6XaGlw06EN37nFps6nOxr0HKMD\n"
    "=J7F1\n"
    "-----END PGP PRIVATE KEY BLOCK-----";

// How many user attributes the library sees on a key.
size_t UserAttributeCount(const Key& key) {
  Library lib;
  EXPECT_TRUE(lib.Import(key.Serialize().value));
  auto primary = lib.Find(key.FingerPrint());
  size_t count = 0, attributes = 0;
  rnp_key_get_uid_count(primary.get(), &count);
  for (size_t i = 0; i < count; ++i) {
    ktlpgp::internal::RnpUid uid;
    uint32_t type = 0;
    rnp_key_get_uid_handle_at(primary.get(), i, uid.out());
    if (rnp_uid_get_type(uid.get(), &type) == RNP_SUCCESS && type == RNP_USER_ATTR) ++attributes;
  }
  return attributes;
}

TEST(KeyUids, PhotoIdsAreNotUserIds) {
  auto photo = ktlpgp::crypto::NewKeyFromArmored(kPhotoKey);
  ASSERT_FALSE(photo.err) << photo.err.message();
  ASSERT_EQ(UserAttributeCount(photo.value), 1u);
  EXPECT_EQ(photo.value.GetUidEmails(), std::vector<std::string>{"photo@example.org"});
  EXPECT_EQ(photo.value.GetPGPKeyPairMap().value.at("UidEmails"), "[\"photo@example.org\"]");

  const auto pass = B("photo passphrase");
  struct Case {
    const char* name;
    std::vector<PGPKeyUid> add;
    std::vector<PGPKeyUid> remove;
    std::string error;                // empty: success
    std::vector<std::string> emails;  // sorted
  } cases[] = {
      {"removing the only user id is refused though a photo id stays", {}, {{"", "", "photo@example.org"}},
       "ktlpgp: a key must keep at least one user id", {}},
      {"removing ids without e-mail leaves the photo id", {}, {{"", "", ""}}, "", {"photo@example.org"}},
      {"adding a user id keeps the photo id", {{"Second", "", "second@example.org"}}, {}, "",
       {"photo@example.org", "second@example.org"}},
      {"replacing the user id", {{"Photo", "", "new@example.org"}}, {{"", "", "photo@example.org"}}, "",
       {"new@example.org"}},
  };
  for (const auto& c : cases) {
    auto changed = photo.value.SyncUids(pass, c.add, c.remove);
    if (!c.error.empty()) {
      EXPECT_EQ(changed.err.message(), c.error) << c.name;
      continue;
    }
    ASSERT_FALSE(changed.err) << c.name << ": " << changed.err.message();
    EXPECT_EQ(Sorted(changed.value.GetUidEmails()), c.emails) << c.name;
    EXPECT_EQ(UserAttributeCount(changed.value), 1u) << c.name;
  }
}

TEST(KeyGenerate, AlgorithmByKeyType) {
  struct Case {
    std::string type;
    int bits;
    std::string primaryAlg, subkeyAlg;
  } cases[] = {
      {"x25519", 0, "EDDSA", "ECDH"},
      {"X25519", 1024, "RSA", "RSA"},
      {"rsa", 1024, "RSA", "RSA"},
  };
  for (const auto& c : cases) {
    auto key = ktlpgp::crypto::generateKey("Gen", "gen@example.org", c.type, c.bits);
    ASSERT_FALSE(key.err) << c.type << ": " << key.err.message();
    EXPECT_TRUE(key.value.IsUnlocked().value) << c.type;
    EXPECT_FALSE(key.value.IsExpired()) << c.type;
    EXPECT_EQ(key.value.GetUidEmails(), std::vector<std::string>{"gen@example.org"});
    EXPECT_EQ(key.value.entity.identities.at(0).UserId, "Gen <gen@example.org>");

    Library lib;
    ASSERT_TRUE(lib.Import(key.value.Serialize().value));
    auto primary = lib.Find(key.value.FingerPrint());
    auto sub = Library::Subkey(primary, 0);
    EXPECT_EQ(Library::Text([&](char** out) { return rnp_key_get_alg(primary.get(), out); }), c.primaryAlg) << c.type;
    EXPECT_EQ(Library::Text([&](char** out) { return rnp_key_get_alg(sub.get(), out); }), c.subkeyAlg) << c.type;
    if (c.primaryAlg == "RSA") {
      uint32_t bits = 0;
      rnp_key_get_bits(primary.get(), &bits);
      EXPECT_EQ(bits, 1024u);
    }
    uint64_t till = 0;
    rnp_key_valid_till64(primary.get(), &till);
    EXPECT_EQ(till, UINT64_MAX) << c.type << " never expires";
    bool sign = false, certify = false, encrypt = true;
    rnp_key_allows_usage(primary.get(), "sign", &sign);
    rnp_key_allows_usage(primary.get(), "certify", &certify);
    rnp_key_allows_usage(primary.get(), "encrypt", &encrypt);
    EXPECT_TRUE(sign && certify && !encrypt) << c.type;
    rnp_key_allows_usage(sub.get(), "encrypt", &encrypt);
    EXPECT_TRUE(encrypt) << c.type;
  }
  EXPECT_EQ(ktlpgp::crypto::generateKey("A(b)", "x@example.org", "x25519", 0).err.message(),
            "user id field contained invalid characters");
}

// The hashed subpackets of the user-id self-signature in a key's public
// packets, by subpacket type, as the OpenPGP library reads them.
std::map<int, nlohmann::json> SelfSignatureSubpackets(const std::vector<uint8_t>& packets) {
  ktlpgp::internal::RnpInput in(packets);
  const std::string dump = Library::Text([&](char** out) { return rnp_dump_packets_to_json(in.get(), 0, out); });
  std::map<int, nlohmann::json> out;
  for (const auto& packet : nlohmann::json::parse(dump.empty() ? "[]" : dump)) {
    if (packet["header"]["tag"] != 2 || packet.value("type", 0) != 0x13) continue;
    for (const auto& sub : packet["subpackets"]) out[sub["type"].get<int>()] = sub;
  }
  return out;
}

TEST(KeyGenerate, SelfSignatureAdvertisesFlagsAndPreferences) {
  auto key = ktlpgp::crypto::generateKey("Gen", "gen@example.org", "x25519", 0);
  ASSERT_FALSE(key.err) << key.err.message();
  auto subs = SelfSignatureSubpackets(key.value.entity.publicPackets);
  EXPECT_EQ(subs[27]["flags"], 0x03) << "certify and sign";
  EXPECT_EQ(subs[11]["algorithms"], nlohmann::json::array({9})) << "AES-256 only";
  EXPECT_EQ(subs[21]["algorithms"], nlohmann::json::array({8})) << "SHA-256 only";
}

TEST(KeyGenerate, UserIdFromNameAndEmail) {
  struct Case {
    std::string name, email;
    std::string userId;  // empty: refused
  } cases[] = {
      {"Gen", "gen@example.org", "Gen <gen@example.org>"},
      {"Only Name", "", "Only Name"},
      {"", "only@example.org", "<only@example.org>"},
      // The empty user id cannot be written; the library would invent one.
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto key = ktlpgp::crypto::generateKey(c.name, c.email, "x25519", 0);
    if (c.userId.empty()) {
      EXPECT_EQ(key.err.message(), "ktlpgp: invalid uid format") << "[" << c.name << "] [" << c.email << "]";
      EXPECT_TRUE(key.err.Is(ktl::ErrorKind::BadInput));
      continue;
    }
    ASSERT_FALSE(key.err) << key.err.message();
    ASSERT_EQ(key.value.entity.identities.size(), 1u);
    EXPECT_EQ(key.value.entity.identities[0].UserId, c.userId);
  }
  EXPECT_EQ(ktlpgp::GenerateKeyPairWithUids(R"([{"Name":"","Email":""}])", "p").err.message(),
            "ktlpgp: invalid uid format");
}

TEST(KeyClear, WipesSecretParts) {
  const auto& k = Keys();
  Key pub = k.carol.pub;
  EXPECT_FALSE(pub.ClearPrivateParams());

  for (const Key* source : {&k.carol.unlocked, &k.alice.locked}) {
    Key key = *source;
    EXPECT_TRUE(key.ClearPrivateParams());
    EXPECT_FALSE(key.IsPrivate());
    EXPECT_EQ(key.IsLocked().err.message(), "ktlpgp: a public key cannot be locked");
    EXPECT_EQ(key.IsUnlocked().err.message(), "ktlpgp: a public key cannot be unlocked");
    EXPECT_EQ(key.Serialize().value, source->entity.publicPackets);
    auto reread = ktlpgp::crypto::NewKey(key.Serialize().value);
    ASSERT_FALSE(reread.err);
    EXPECT_FALSE(reread.value.IsPrivate());
    EXPECT_EQ(reread.value.FingerPrint(), source->FingerPrint());
    EXPECT_TRUE(source->IsPrivate());
  }
}

TEST(KeySummary, FiveEntries) {
  const auto& k = Keys();
  auto map = k.alice.locked.GetPGPKeyPairMap();
  ASSERT_FALSE(map.err);
  EXPECT_EQ(map.value.size(), 5u);
  EXPECT_EQ(map.value.at("KeyId"), k.alice.locked.KeyIdString());
  EXPECT_EQ(map.value.at("Fingerprint"), k.alice.locked.FingerPrint());
  EXPECT_EQ(map.value.at("UidEmails"), "[\"alice@example.org\"]");
  EXPECT_EQ(map.value.at("PrivateKey").rfind("-----BEGIN PGP PRIVATE KEY BLOCK-----\n", 0), 0u);
  // The public block carries no headers at all.
  EXPECT_EQ(map.value.at("PublicKey").rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n", 0), 0u);
  auto pub = ktlpgp::crypto::NewKeyFromArmored(map.value.at("PublicKey"));
  ASSERT_FALSE(pub.err);
  EXPECT_FALSE(pub.value.IsPrivate());
  auto priv = ktlpgp::crypto::NewKeyFromArmored(map.value.at("PrivateKey"));
  ASSERT_FALSE(priv.err);
  EXPECT_TRUE(priv.value.IsLocked().value);
}

TEST(KeySummary, UidEmailsTextOfForeignUserIds) {
  const auto& k = Keys();
  const auto pass = B(kAlicePass);
  struct Case {
    const char* name;
    std::string email;
    std::string expected;  // UidEmails, in the order the user ids stand
  } cases[] = {
      {"UTF-8 e-mail kept as it is", "j\xc3\xb6rg@example.de", "[\"alice@example.org\",\"j\xc3\xb6rg@example.de\"]"},
      // Old keys carry Latin-1 user ids: such bytes become U+FFFD, the
      // summary is still made.
      {"Latin-1 e-mail", "j\xf6rg@example.de", "[\"alice@example.org\",\"j\xef\xbf\xbdrg@example.de\"]"},
  };
  for (const auto& c : cases) {
    auto key = k.alice.locked.AddUids(pass, {{"J", "", c.email}});
    ASSERT_FALSE(key.err) << c.name << ": " << key.err.message();
    auto map = key.value.GetPGPKeyPairMap();
    ASSERT_FALSE(map.err) << c.name;
    EXPECT_EQ(map.value.at("UidEmails"), c.expected) << c.name;
    auto pub = ktlpgp::helper::VerifyPublicKey(key.value.GetArmoredPublicKey().value);
    ASSERT_FALSE(pub.err) << c.name << ": " << pub.err.message();
    EXPECT_EQ(pub.value.at("UidEmails"), c.expected) << c.name;
  }
}

TEST(KeyCopy, IsIndependent) {
  const auto& k = Keys();
  auto copy = k.bob.unlocked.Copy();
  ASSERT_FALSE(copy.err);
  EXPECT_EQ(copy.value.Serialize().value, k.bob.unlocked.Serialize().value);
  copy.value.ClearPrivateParams();
  EXPECT_TRUE(k.bob.unlocked.IsPrivate());
}

}  // namespace

namespace {

// A key whose encryption subkey expired: made directly with the library at a
// time in the past.
ktlpgp::crypto::Bytes ExpiredKeyPackets(uint32_t primaryLifetime, uint32_t subkeyLifetime) {
  Library lib;
  rnp_set_timestamp(lib.ffi(), static_cast<uint64_t>(ktlpgp::crypto::GetUnixTime() - 30 * 86400));
  ktlpgp::internal::RnpOpGenerate op;
  rnp_op_generate_create(op.out(), lib.ffi(), "EDDSA");
  rnp_op_generate_set_userid(op.get(), "Old <old@example.org>");
  rnp_op_generate_set_expiration(op.get(), primaryLifetime);
  rnp_op_generate_execute(op.get());
  ktlpgp::internal::RnpKey primary;
  rnp_op_generate_get_key(op.get(), primary.out());
  rnp_op_generate_subkey_create(op.out(), lib.ffi(), primary.get(), "ECDH");
  rnp_op_generate_set_curve(op.get(), "Curve25519");
  rnp_op_generate_set_expiration(op.get(), subkeyLifetime);
  rnp_op_generate_execute(op.get());
  auto packets = ktlpgp::internal::ExportKey(primary.get(), false);
  EXPECT_FALSE(packets.err) << packets.err.message();
  return packets.value;
}

TEST(KeyExpiry, NoValidEncryptionKey) {
  struct Case {
    const char* name;
    uint32_t primaryLifetime, subkeyLifetime;
    bool expired;
  } cases[] = {
      {"never expires", 0, 0, false},
      {"subkey expired", 0, 86400, true},
      {"primary expired", 86400, 0, true},
      {"both still valid", 90 * 86400, 60 * 86400, false},
  };
  for (const auto& c : cases) {
    auto key = ktlpgp::crypto::NewKey(ExpiredKeyPackets(c.primaryLifetime, c.subkeyLifetime));
    ASSERT_FALSE(key.err) << c.name << ": " << key.err.message();
    EXPECT_EQ(key.value.IsExpired(), c.expired) << c.name;
  }
  EXPECT_FALSE(Keys().alice.pub.IsExpired());
}

}  // namespace
