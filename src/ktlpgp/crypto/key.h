#pragma once
// One OpenPGP key (primary key, user ids, subkeys, and the secret parts when
// it is private), held as its binary packets. Every operation that changes a
// key answers a new Key and leaves the one it is called on as it was.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ktlpgp/models/pgp_key_uid.h"
#include "base/error.h"

namespace ktlpgp::crypto {

using Bytes = std::vector<uint8_t>;

// One user id of a key.
struct Identity {
  std::string UserId;  // the full text
  std::string Name;
  std::string Comment;
  std::string Email;
};

// What a key holds, read from its packets.
struct Entity {
  Bytes packets;        // binary transferable key; the secret form when private
  Bytes publicPackets;  // the public form
  std::string fingerprint;  // 40 upper-case hex digits
  bool hasPrimarySecret = false;
  bool primaryEncrypted = false;
  std::vector<bool> subkeySecretEncrypted;  // one entry per subkey that has a secret part
  std::vector<Identity> identities;
  uint64_t encryptionValidTill = 0;  // 0 when the key has no usable encryption key
};

class Key {
 public:
  Key() = default;
  ~Key();
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  Key(Key&&) noexcept = default;
  Key& operator=(Key&&) noexcept = default;

  ktl::Result<Key> Copy() const;
  ktl::Result<Key> Lock(const Bytes& passphrase) const;
  ktl::Result<Key> Unlock(const Bytes& passphrase) const;
  ktl::Result<Key> AddUids(const Bytes& passphrase, const std::vector<models::PGPKeyUid>& ids) const;
  ktl::Result<Key> RemoveUids(const Bytes& passphrase, const std::vector<models::PGPKeyUid>& ids) const;
  ktl::Result<Key> SyncUids(const Bytes& passphrase, const std::vector<models::PGPKeyUid>& add,
                            const std::vector<models::PGPKeyUid>& remove) const;

  ktl::Result<Bytes> Serialize() const;
  ktl::Result<std::string> Armor() const;
  ktl::Result<std::string> GetArmoredPublicKey() const;

  bool IsExpired() const;
  bool IsPrivate() const { return entity.hasPrimarySecret; }
  // For a public-only key both answer true together with an error; callers
  // look at the error first.
  ktl::Result<bool> IsLocked() const;
  ktl::Result<bool> IsUnlocked() const;

  std::string KeyIdString() const;
  std::string FingerPrint() const { return entity.fingerprint; }
  std::vector<std::string> GetUidEmails() const;
  ktl::Result<std::map<std::string, std::string>> GetPGPKeyPairMap() const;

  // Wipes the secret parts and leaves a public-only key. True when at least
  // one secret part was wiped.
  bool ClearPrivateParams();

  Entity entity;
};

// Reads one key from binary packets.
ktl::Result<Key> NewKey(const Bytes& packets);
// Reads one key from armored text (after repairing its layout if needed). A
// text read before answers the key read then (see key_cache.h).
ktl::Result<Key> NewKeyFromArmored(const std::string& armored);
// Reads one key from the standard Base64 of its armored text.
ktl::Result<Key> NewKeyFromBase64Armored(const std::string& b64);
// The armored text held in the standard Base64 of a key-list entry.
ktl::Result<std::string> DecodeBase64Armored(const std::string& b64);
// How many secret keys every armored block of the text holds together,
// whatever each block's label says: a key file read for its first block
// alone would carry further keys unchecked. A secret subkey whose primary
// key is not in its block counts as a key of its own. A block that does not
// read as keys (damaged, or holding no key) is an error; so are more than 64
// blocks, and binary (control bytes) in the text around the blocks, where
// key packets would ride unread. Lines end at LF, CRLF or a lone CR. None is
// counted when the text has no block. A text longer than kMaxKeyFileBytes is
// refused unread.
inline constexpr size_t kMaxKeyFileBytes = 1 << 20;
ktl::Result<size_t> CountSecretKeysInBlocks(const std::string& text);
// Puts back the empty line between armor headers and body, and normalises
// line ends, of an armored key damaged on the way.
std::string FormatInvalidArmoredKey(const std::string& armored);
// Generates an unlocked key: RSA of the given size, or Ed25519 with a
// Curve25519 encryption subkey when keyType is exactly "x25519". An empty
// name and e-mail together are refused ("ktlpgp: invalid uid format").
// The self-signature carries key flags (certify, sign) and the preferences
// AES-256 and SHA-256; the OpenPGP library cannot write a Features subpacket
// (the MDC flag) or the primary-user-id flag beside preferences, and writes
// its default compression list where none is wanted.
ktl::Result<Key> generateKey(const std::string& name, const std::string& email, const std::string& keyType,
                             int bits);

// The JSON array text of user-id e-mails; "null" for none.
std::string UidEmailsJson(const std::vector<std::string>& emails);

// The user-id text formed from its parts, or the invalid-characters error.
ktl::Result<std::string> FormUserId(const std::string& name, const std::string& comment, const std::string& email);

}  // namespace ktlpgp::crypto
