#pragma once
// Building blocks of the sealed format, exposed for tests and tools that need
// to write or take apart a binary form by hand.
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace Botan {
class AEAD_Mode;
}

namespace ktl_encryption::internal {

inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kKeySize = 32;

// Argon2id, 1 pass, 64 MiB, 4 lanes, 32-byte output.
ktl::Result<std::string> DeriveKey(const std::string& password, const std::string& salt);

// Binary form <-> plain text.
ktl::Result<std::string> encrypt(const std::string& text, const std::string& password);
ktl::Result<std::string> decrypt(const std::string& binary, const std::string& password);

// Armor under "KTL MESSAGE" with no headers and no line feed after the end line.
std::string toArmor(const std::string& binary);
ktl::Result<std::string> encryptWithArmor(const std::string& text, const std::string& password);
// The same under a key already derived from `salt`.
ktl::Result<std::string> encryptWithArmor(const std::string& text, const std::string& salt, const std::string& key);
// A fresh random salt of the format's size.
ktl::Error FreshSalt(std::string& salt);
ktl::Result<std::string> decryptWithArmor(const std::string& armored, const std::string& password);

// RFC 4880 armor with an arbitrary block type and no headers.
std::string ArmorWithType(const std::string& binary, const std::string& type);
// Decodes the first armored block of `text` (any block type; headers ignored).
ktl::Result<std::string> Unarmor(const std::string& text);

// decrypt, run in the buffer that holds the binary form: the plain text
// is answered in that buffer's storage, no copy of the message is made.
ktl::Result<std::string> decryptInPlace(std::string&& binary, const std::string& password);

// ChaCha20-Poly1305 run over a buffer in place, a piece at a time.
class AeadStream {
 public:
  AeadStream();
  AeadStream(AeadStream&&) noexcept;
  AeadStream& operator=(AeadStream&&) noexcept;
  ~AeadStream();
  // For sealing (encrypting) or opening; the key is 32 bytes, the nonce 12.
  static ktl::Result<AeadStream> Start(bool sealing, const uint8_t* key, const uint8_t* nonce);
  // Process takes sizes that are multiples of this.
  static constexpr size_t kGranule = 64;
  void Process(uint8_t* data, size_t size);
  // The last bytes (fewer than kGranule). Sealing writes the tag to tag;
  // opening checks it and answers ErrInvalidDataOrPassword when it does not
  // match (what was opened in place must then be thrown away).
  ktl::Error Finish(uint8_t* data, size_t size, uint8_t* tag);

 private:
  std::unique_ptr<Botan::AEAD_Mode> mode_;
  bool sealing_ = true;
};

// Draws a fresh nonce ("couldn't read nonce: ..." when the source fails).
ktl::Error DrawNonce(uint8_t* nonce);

// Unpadded standard Base64, strict on decoding: no padding, no stray
// characters, zero spare bits in the last group.
std::string RawBase64Encode(const std::string& data);
ktl::Result<std::string> RawBase64DecodeStrict(const std::string& text);

}  // namespace ktl_encryption::internal
