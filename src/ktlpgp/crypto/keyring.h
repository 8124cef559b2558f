#pragma once
// The keys taking part in one operation, and the operations on them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ktlpgp/crypto/key.h"
#include "ktlpgp/crypto/message.h"
#include "base/error.h"

namespace ktlpgp::crypto {

class KeyRing {
 public:
  // Adds a public key or an unlocked private key; a locked private key is
  // refused.
  ktl::Error AddKey(const Key& key);

  // Encrypts to every key of this ring; signs with the first unlocked private
  // key of signer when it is given and not empty.
  ktl::Result<PGPMessage> Encrypt(const PlainMessage& message, const KeyRing* signer) const;
  // Decrypts with the keys of this ring. With a verifier ring the signature
  // must verify against it, else the plain message comes with an error.
  ktl::Result<PlainMessage> Decrypt(const PGPMessage& message, const KeyRing* verifier, int64_t checkTime) const;
  // Decrypts and answers {"Message", "HasVerifiedSignature", "IsSigned"}.
  ktl::Result<nlohmann::json> DecryptAndVerify(const PGPMessage& message, const KeyRing* verifier,
                                               int64_t checkTime) const;
  ktl::Result<PGPSignature> SignDetached(const PlainMessage& message) const;
  // Checks a detached signature at checkTime (0: any time), allowing a
  // creation time up to kCreationTimeOffset after it.
  ktl::Error VerifyDetached(const PlainMessage& message, const PGPSignature& signature, int64_t checkTime) const;

  const std::vector<Key>& entities() const { return entities_; }

 private:
  std::vector<Key> entities_;
};

// Builds a ring from keys in order, skipping absent ones. The error is that of
// the last AddKey call; an empty list is "No keys found".
ktl::Result<KeyRing> NewKeyRingWithMultipleKeys(const std::vector<std::optional<Key>>& keys);

}  // namespace ktlpgp::crypto
