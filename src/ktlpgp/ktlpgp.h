#pragma once
// The OpenPGP functions the rest of the program calls. Keys travel as armored
// text; lists of keys as JSON arrays of the standard Base64 of armored keys;
// lists of user ids as JSON arrays of {"Name", "Comment", "Email"}.
// Every function is safe to call from any thread.
//
// Decisions that hold for the whole package:
// - Decryption needs an encryption layer: a bare literal packet or a
//   signed-only message is refused as not encrypted, and encrypted data
//   without an integrity check is refused too.
// - MD5 and SHA-1 data signatures never count as verified, whatever date they
//   carry (the signer chooses it). Key signatures follow the library's rules.
// - A decrypted message verifies when any of its signatures is a good one by
//   a key of the sender list.
// - Decrypted text is bounded (256 MiB, the largest mail the program
//   fetches): a small message whose compressed text inflates past it is
//   refused as too large, and one without encryption as not encrypted.
// - A message with more than 64 session keys addressed to the reading key
//   (or to any key) is refused: each costs a private-key operation.
// - Functions that open a private key take `heldFor`: the holder (a
//   signed-in user) the passphrase is held for. When given, the opened key
//   stays open in memory for that holder, found again by fingerprint, key
//   and a keyed digest of the passphrase, until DropUnlockedKeys: opening
//   an RSA-4096 key costs about 170 ms, using an open one a few. A
//   passphrase that does not match is checked the ordinary way. Callers
//   give it only while the passphrase is held, and the holders drop the
//   keys when it goes.
// - Messages encrypted with older ciphers (3DES, CAST5, ...) stay readable:
//   old mail must open. We never write them: our messages use AES-256.
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace ktlpgp {

// The text every function with a passphrase answers when the passphrase does
// not unlock the key.
inline constexpr const char* kWrongPassphrase = "Your passphrase might be wrong";

struct PGPKeyPair {
  std::string KeyId;        // 16 upper-case hex digits
  std::string Fingerprint;  // 40 upper-case hex digits
  std::string PublicKey;    // armored public key
  std::string PrivateKey;   // armored private key, locked; empty where the function says so
  std::string UidEmails;    // JSON array text of the user ids' e-mail addresses
  bool IsSubKey = false;
};

struct DecryptedMessage {
  std::string Message;
  bool HasVerifiedSignature = false;
  bool IsSigned = false;
};

struct EncryptMessage {
  std::string Message;  // armored "PGP MESSAGE" block
};

// Sets the value of the "Comment" header that every armored block carries
// (the product's web address; a deployment setting). Call it at start-up.
void SetArmorComment(const std::string& comment);

// JSON keys are the field names.
void to_json(nlohmann::json& j, const PGPKeyPair& v);
void from_json(const nlohmann::json& j, PGPKeyPair& v);
void to_json(nlohmann::json& j, const DecryptedMessage& v);
void from_json(const nlohmann::json& j, DecryptedMessage& v);
void to_json(nlohmann::json& j, const EncryptMessage& v);
void from_json(const nlohmann::json& j, EncryptMessage& v);

// Adds user ids to a locked private key; answers it locked with the same passphrase.
ktl::Result<PGPKeyPair> AddUids(const std::string& privateKey, const std::string& passphrase,
                                const std::string& uidsJson);
// Removes every user id whose e-mail is one of the listed ones.
ktl::Result<PGPKeyPair> RemoveUids(const std::string& privateKey, const std::string& passphrase,
                                   const std::string& uidsJson);
// Removes, then adds, user ids in one step.
ktl::Result<PGPKeyPair> SyncUids(const std::string& privateKey, const std::string& passphrase,
                                 const std::string& addUidsJson, const std::string& removeUidsJson);
// Re-locks a private key with a new passphrase.
ktl::Result<PGPKeyPair> ChangePassphrase(const std::string& privateKey, const std::string& oldPassphrase,
                                         const std::string& newPassphrase);
// Decrypts with one private key (no signature check).
ktl::Result<DecryptedMessage> DecryptString(const std::string& armoredMessage, const std::string& privateKey,
                                            const std::string& passphrase, const std::string& heldFor = {});
// Decrypts with the first private key of the list that works; checks the
// signature against the sender keys when that list text is not empty.
ktl::Result<DecryptedMessage> DecryptStringWithMultipleKeys(const std::string& armoredMessage,
                                                            const std::string& privateKeysJson,
                                                            const std::string& senderPublicKeysJson,
                                                            const std::string& passphrase,
                                                            const std::string& heldFor = {});
// Encrypts to the listed public keys and signs with the private key.
ktl::Result<EncryptMessage> EncryptAndSignString(const std::string& plainText, const std::string& publicKeysJson,
                                                 const std::string& privateKey, const std::string& passphrase,
                                                 const std::string& heldFor = {});
// Encrypts to the listed public keys.
ktl::Result<EncryptMessage> EncryptString(const std::string& plainText, const std::string& publicKeysJson);
// Generates an RSA-4096 key for the user ids, locked with the passphrase.
ktl::Result<PGPKeyPair> GenerateKeyPairWithUids(const std::string& uidsJson, const std::string& passphrase);
// The secret keys that every armored block of a key file holds together,
// whatever the blocks' labels (see crypto::CountSecretKeysInBlocks).
ktl::Result<size_t> CountSecretKeys(const std::string& keyFile);
// Checks that a private key opens with the passphrase; PrivateKey stays empty.
ktl::Result<PGPKeyPair> ImportPrivateKey(const std::string& privateKey, const std::string& passphrase);
// Answers an armored detached "PGP SIGNATURE" over the canonical form of text.
ktl::Result<std::string> SignMessage(const std::string& privateKey, const std::string& passphrase,
                                     const std::string& text, const std::string& heldFor = {});
// Checks that an armored key is a public key; PrivateKey is empty.
ktl::Result<PGPKeyPair> VerifyPublicKey(const std::string& publicKey);

// The keys kept open for a holder go (wiped): its passphrase is no longer
// held. Retain keeps only those opened with this passphrase (a new one
// replaced the old). DropAllUnlockedKeys: sign-out and exit.
void DropUnlockedKeys(const std::string& heldFor);
void RetainUnlockedKeys(const std::string& heldFor, const std::string& passphrase);
void DropAllUnlockedKeys();
// How many keys are kept open for the holder (all holders when empty).
size_t UnlockedKeyCount(const std::string& heldFor = {});

}  // namespace ktlpgp
