#pragma once
// One library context for one operation, and the operations run in it.
//
// Each key taking part is loaded into the context once; a locked private key
// is opened there with its passphrase, and only the parts the operation uses
// stay open. Everything opened is locked again and the context freed when the
// workspace goes, at the end of the call: no unlocked key outlives it. Inputs
// are read where they lie; only outputs holding secrets are wiped.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ktlpgp/crypto/key.h"
#include "ktlpgp/internal/rnp_session.h"

namespace ktlpgp::crypto {

// The part of a key an operation works with.
enum class Usage { None, Sign, Encrypt };

class Workspace {
 public:
  Workspace();
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // Non-empty when the context could not be opened.
  const ktl::Error& status() const { return session_.status(); }
  rnp_ffi_t ffi() const { return session_.ffi(); }
  internal::RnpKey Locate(const std::string& fingerprint) const { return session_.Locate(fingerprint); }

  // Loads a key's packets (a key object already loaded is skipped).
  ktl::Error Load(const Key& key);
  // Loads a locked private key and opens with the passphrase the parts whose
  // usage allows `keep`, until the workspace goes; with Usage::None (or when
  // no part allows it) every part is checked and none stays open. A wrong
  // passphrase answers what Key::Unlock answers for it; a part not opened is
  // not checked.
  ktl::Error Unlock(const Key& locked, const Bytes& passphrase, Usage keep);

  // For a workspace kept across operations (the unlocked keys of a held
  // passphrase): the keys loaded so far become resident, and keys loaded
  // afterwards are temporary, removed again by Release. A temporary key
  // whose packets equal a resident key's (secret or public form) is not
  // loaded again: it adds nothing.
  void Seal();
  // Removes the temporary keys. False when a temporary key met a resident
  // one (the same primary or subkey with other packets, which the library
  // merges): the resident keys may have changed, so the workspace must not
  // serve another operation.
  [[nodiscard]] bool Release();

 private:
  // Fingerprints of every key and subkey the library holds, sorted.
  std::vector<std::string> AllFingerprints() const;

  internal::RnpSession session_;
  std::vector<const Key*> loaded_;
  std::vector<std::string> opened_;  // fingerprints of the parts left open
  bool sealed_ = false;
  size_t resident_ = 0;                     // loaded_[0, resident_) stay at Release
  std::vector<std::string> residentPrints_;  // AllFingerprints() when sealed
  bool disturbed_ = false;
};

// Encrypts data to the recipients (keys loaded in the workspace or loadable
// there), signed by signer when given (an unlocked key, or one opened in the
// workspace); the binary packets go to out.
ktl::Error EncryptIn(Workspace& ws, const std::vector<const Key*>& recipients, const Key* signer,
                     std::span<const uint8_t> data, internal::RnpOutput& out);

// Decrypted text is bounded: a message of a few kilobytes can hold
// compressed data that inflates a millionfold. The bound is that of the
// largest mail the program fetches (256 MiB); a message whose text would
// pass it is refused as too large. Answers the bound it replaces (for tests).
inline constexpr size_t kMaxDecryptedBytes = size_t{256} << 20;
size_t SetMaxDecryptedBytes(size_t bytes);

// What decryption found besides the plain text.
struct DecryptOutcome {
  bool isSigned = false;
  ktl::Error signatureError;  // only meaningful with verifiers
};

// The decryption result map: {"Message", "HasVerifiedSignature", "IsSigned"};
// verified only with verifiers and a good signature by one of them.
nlohmann::json DecryptionResult(std::string message, const DecryptOutcome& outcome, bool withVerifiers);

// Decrypts the message with the keys of the workspace; the plain text goes to
// out. With verifiers, a good signature by any of them clears signatureError.
ktl::Result<DecryptOutcome> DecryptIn(Workspace& ws, const std::vector<const Key*>& decryptors,
                                      const std::vector<const Key*>* verifiers, std::span<const uint8_t> message,
                                      internal::RnpOutput& out);

// A detached signature of data by the signer (SHA-512, binary document).
ktl::Error SignDetachedIn(Workspace& ws, const Key& signer, std::span<const uint8_t> data, internal::RnpOutput& out);

}  // namespace ktlpgp::crypto
