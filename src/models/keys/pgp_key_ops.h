#pragma once
// Operations on the key table beyond its family: look-ups by key id, the
// mass deactivation, a user's key list, the e-mail-password key pair and the
// notice that the service holds a private key not stored here.
//
// The e-mail-password pair (purpose "password") protects what the program
// must store and read back without asking the user: mail-server passwords
// and the like. Its private key is locked with a secret of this installation,
// never with an empty passphrase;
// a pair made by an older version under the empty passphrase is still read
// and is locked with the installation's secret on its first use. The secret
// is random, made once, and rests sealed with the secret store (table
// sealed_secret).
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/keys/pgp_key.h"

namespace models {

// The first row of the owner with that key id (any type); the missing-row
// error when there is none.
ktl::Result<PgpKey> GetKtlUserPgpKeyByKeyId(int64_t owner, const std::string& keyId);
// The same, of one key type.
ktl::Result<PgpKey> GetKtlUserPgpKeyByKeyIdAndType(int64_t owner, const std::string& keyId,
                                                   const std::string& keyType);

// Marks the owner's rows of the key type ("public" or "private"; any other
// text: every row of the owner) inactive, with RevokedAt now, rows already
// inactive included. One statement; callers in a transaction look at the
// error, others may ignore it.
ktl::Error DisableAllActivePgpKeys(int64_t owner, const std::string& keyType);

// The owner's rows of the key type (and purpose, when not empty), active
// first, at most 1000; empty when the query fails.
std::vector<PgpKey> GetAllPGPKeysByKtlUserId(int64_t owner, const std::string& keyType, const std::string& purpose);

// Makes the owner's e-mail-password pair when the owner has none ("user not
// found in DB." without a user row, "Password generation failed." when the
// key cannot be made). Two callers for one owner make one pair.
ktl::Error GeneratePgpKeyForPassword(int64_t owner);
// Encrypts a secret for storage with the owner's e-mail-password key (made
// on first use); answers the armored message.
ktl::Result<std::string> EncryptEmailPassword(int64_t owner, const std::string& plainText);
// Decrypts what EncryptEmailPassword made ("No pgp key found" without the
// pair's private row).
ktl::Result<std::string> DecryptEmailPassword(int64_t owner, const std::string& armored);

// Asks the service whether it holds a private key of the owner that no row
// here carries; when so, tells the interface ("SYNC_PRIVATE_KEY").
void NotifyNewPrivateKey(int64_t owner);

// The name of the installation's secret that locks the e-mail-password keys.
inline constexpr const char* kEmailPasswordKeySecret = "email_password_key";

}  // namespace models
