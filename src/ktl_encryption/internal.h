#pragma once
// Building blocks of the sealed format, exposed for tests and tools that need
// to write or take apart a binary form by hand.
#include <string>

#include "base/error.h"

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
ktl::Result<std::string> decryptWithArmor(const std::string& armored, const std::string& password);

// RFC 4880 armor with an arbitrary block type and no headers.
std::string ArmorWithType(const std::string& binary, const std::string& type);
// Decodes the first armored block of `text` (any block type; headers ignored).
ktl::Result<std::string> Unarmor(const std::string& text);

// Unpadded standard Base64, strict on decoding: no padding, no stray
// characters, zero spare bits in the last group.
std::string RawBase64Encode(const std::string& data);
ktl::Result<std::string> RawBase64DecodeStrict(const std::string& text);

}  // namespace ktl_encryption::internal
