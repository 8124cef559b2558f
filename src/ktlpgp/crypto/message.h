#pragma once
// Plain, encrypted and signed message records and their armored forms.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace ktlpgp::crypto {

using Bytes = std::vector<uint8_t>;

struct PlainMessage {
  Bytes Data;
  bool TextType = false;

  const Bytes& GetBinary() const { return Data; }
  std::string GetString() const { return std::string(Data.begin(), Data.end()); }
  bool IsBinary() const { return !TextType; }
};

struct PGPMessage {
  Bytes Data;  // binary packets of an encrypted message

  const Bytes& GetBinary() const { return Data; }
  // "PGP MESSAGE" block with the package's armor headers.
  ktl::Result<std::string> GetArmored() const;
};

struct PGPSignature {
  Bytes Data;  // binary detached signature

  const Bytes& GetBinary() const { return Data; }
};

// A cleartext-signed text: Data is the canonical signed text (CRLF line ends,
// no line break after the last line, no dash-escapes), Signature the binary
// detached signature.
struct ClearTextMessage {
  Bytes Data;
  Bytes Signature;

  const Bytes& GetBinary() const { return Data; }
  std::string GetString() const { return std::string(Data.begin(), Data.end()); }
  const Bytes& GetBinarySignature() const { return Signature; }
  // The whole cleartext-signed message.
  ktl::Result<std::string> GetArmored() const;
  // The signature alone as a "PGP SIGNATURE" block.
  ktl::Result<std::string> GetArmoredSignatureOnly() const;
};

// The failed signature check of a decrypted message.
struct SignatureVerificationError {
  int Status = 0;
  std::string Message;

  std::string Error() const { return "Signature Verification Error: " + Message; }
};

inline constexpr int kSignatureNoVerifier = 2;

ktl::Result<PGPMessage> NewPGPMessageFromArmored(const std::string& armored);
ktl::Result<ClearTextMessage> NewClearTextMessageFromArmored(const std::string& text);

}  // namespace ktlpgp::crypto
