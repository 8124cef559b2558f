#pragma once
// Operations on armored text: signing and verifying canonical text, encrypting
// to and decrypting with key lists, and key maintenance answering key-pair
// summaries. Each call reads its own copies of the keys.
//
// The functions that open a private key take a holder: when it is not
// empty, the passphrase is held for that holder (a signed-in user) and the
// opened key is kept for it (see crypto/unlocked_keys.h); when empty, the
// key is opened for the call alone.
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "ktlpgp/crypto/key.h"
#include "ktlpgp/crypto/keyring.h"
#include "base/error.h"

namespace ktlpgp::helper {

using Bytes = std::vector<uint8_t>;
// "KeyId", "Fingerprint", "PublicKey", "PrivateKey", "UidEmails".
using KeyPairMap = std::map<std::string, std::string>;

// The bytes of a passphrase given as text, wiped when they go: the copy must
// not be left behind in freed memory.
class SecretBytes : public Bytes {
 public:
  using Bytes::Bytes;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();
};
SecretBytes ToBytes(const std::string& s);

ktl::Result<std::string> SignCleartextMessageArmored(const std::string& privateKey, const Bytes& passphrase,
                                                     const std::string& text, const std::string& holder = {});
ktl::Result<std::string> SignCleartextMessage(const crypto::KeyRing& ring, const std::string& text);
ktl::Result<bool> VerifyCleartextMessageArmored(const std::string& publicKeysJson, const std::string& text,
                                                const std::string& signature);
ktl::Result<std::string> VerifyCleartextMessageSeparately(const crypto::KeyRing& ring, const std::string& text,
                                                          const std::string& signature, int64_t checkTime);
// Blanks before LF line ends removed, then every line end made CRLF.
std::string canonicalizeAndTrim(const std::string& text);
bool IsWrongPassphraseError(const ktl::Error& err);

ktl::Result<std::string> EncryptMessageArmored(const std::string& publicKeysJson, const std::string& plainText);
ktl::Result<std::string> EncryptSignMessageArmored(const std::string& publicKeysJson, const std::string& privateKey,
                                                   const Bytes& passphrase, const std::string& plainText,
                                                   const std::string& holder = {});
// Answers {"Message", "HasVerifiedSignature", "IsSigned"}.
ktl::Result<nlohmann::json> DecryptMessageArmored(const std::string& privateKeysJson,
                                                  const std::string& senderPublicKeysJson, const Bytes& passphrase,
                                                  const std::string& armoredMessage, const std::string& holder = {});
ktl::Result<nlohmann::json> DecryptString(const std::string& armoredMessage, const std::string& privateKey,
                                          const Bytes& passphrase, const std::string& holder = {});

ktl::Result<KeyPairMap> GenerateKey(const std::string& uidsJson, const Bytes& passphrase, const std::string& keyType,
                                    int bits);
ktl::Result<KeyPairMap> ImportPrivateKey(const std::string& privateKey, const Bytes& passphrase);
ktl::Result<KeyPairMap> VerifyPublicKey(const std::string& publicKey);
ktl::Result<KeyPairMap> ChangePassphrase(const std::string& privateKey, const std::string& oldPassphrase,
                                         const std::string& newPassphrase);
ktl::Result<KeyPairMap> AddUids(const std::string& privateKey, const Bytes& passphrase, const std::string& uidsJson);
ktl::Result<KeyPairMap> RemoveUids(const std::string& privateKey, const Bytes& passphrase,
                                   const std::string& uidsJson);
ktl::Result<KeyPairMap> SyncUids(const std::string& privateKey, const Bytes& passphrase,
                                 const std::string& addUidsJson, const std::string& removeUidsJson);

// Reads a key-list text (JSON array of Base64 armored keys).
ktl::Result<std::vector<crypto::Key>> ReadKeyList(const std::string& keysJson);

}  // namespace ktlpgp::helper
