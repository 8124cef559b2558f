#pragma once
// Password-protected message bodies: a text sealed with a password-derived key
// (Argon2id, then ChaCha20-Poly1305) and wrapped in a "KTL MESSAGE" armor block.
//
// Binary form: version line ("<web domain>/v1\n"), the 16-byte salt as unpadded
// standard Base64 and "\n", the 12-byte nonce, the ciphertext, the 16-byte tag.
// Every party that writes or reads the format must use the same web domain.
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ktl_encryption {

// The single error reported for a wrong password or a damaged sealed body
// (the two cannot be told apart); its kind is BadPassphrase, as for a secret
// key that does not open.
inline const ktl::Error ErrInvalidDataOrPassword{ktl::ErrorKind::BadPassphrase, "invalid data or password"};

// The product's web domain written into (and expected in) the version line.
// Defaults to the shipped build's domain; the application sets it once at
// start-up from its configuration, before any message is sealed or opened.
inline constexpr std::string_view kDefaultProductWebDomain = "www.kestrelle.com";
void SetProductWebDomain(std::string domain);
std::string ProductWebDomain();
// "<domain>/v1\n"
std::string VersionLine();

// Seals `text` with `password`; answers the armored block (bytes in a string).
// An empty password is refused (BadInput).
ktl::Result<std::string> EncryptStringToArmor(const std::string& text, const std::string& password);

// A sealing's fresh salt and the key derived from it under a password, made
// ahead of the sealing: the derivation (Argon2id) takes 64 MiB while it
// runs, so a sender that seals a large text derives its keys before it
// holds the text, and the two never add up. One per sealing (a salt is never
// used twice); the key is wiped when it goes.
class SealingKey {
 public:
  SealingKey() = default;
  SealingKey(SealingKey&& other) noexcept;
  SealingKey& operator=(SealingKey&& other) noexcept;
  SealingKey(const SealingKey&) = delete;
  SealingKey& operator=(const SealingKey&) = delete;
  ~SealingKey();
  bool ready() const { return !key_.empty(); }

 private:
  friend ktl::Result<SealingKey> PrepareSealing(const std::string& password);
  friend ktl::Result<std::string> EncryptStringToArmor(const std::string& text, SealingKey key);
  void Wipe();
  std::string salt_;
  std::string key_;
};

// A fresh salt and its key; an empty password is refused (BadInput).
ktl::Result<SealingKey> PrepareSealing(const std::string& password);
// Seals `text` with a prepared key, which it uses up; the same armored block
// as sealing with the password.
ktl::Result<std::string> EncryptStringToArmor(const std::string& text, SealingKey key);

// Opens the first armored block of `armored` with `password`; answers the plain bytes.
ktl::Result<std::string> DecryptArmorToBinary(const std::string& armored, const std::string& password);

// One ChaCha20-Poly1305 key (RFC 8439: 12-byte nonce, 16-byte tag, no
// associated data). Stateless apart from the key: any thread may use it.
class ChaCha20Poly1305 {
 public:
  ChaCha20Poly1305() = default;

  // Nonce (fresh random) followed by ciphertext and tag.
  ktl::Result<std::string> Encrypt(const std::string& plain) const;
  // Takes nonce followed by ciphertext and tag; answers the plain bytes.
  ktl::Result<std::string> Decrypt(const std::string& sealed) const;
  // Read the whole stream, then behave as Encrypt / Decrypt.
  ktl::Result<std::unique_ptr<std::istream>> EncryptReader(std::istream& in) const;
  ktl::Result<std::unique_ptr<std::istream>> DecryptReader(std::istream& in) const;

 private:
  friend ktl::Result<ChaCha20Poly1305> NewChaCha20Poly1305(const std::string& key);
  std::shared_ptr<const std::string> aead_;  // the key; wiped when the last copy goes
};

// Fails for a key that is not 32 bytes.
ktl::Result<ChaCha20Poly1305> NewChaCha20Poly1305(const std::string& key);

}  // namespace ktl_encryption
