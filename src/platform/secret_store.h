#pragma once
// Seals secrets that must rest on disk (passwords, tokens, remembered
// passphrases) under a master key kept outside the database: in the Secret
// Service when one answers on the session bus, else in a 0600 file under the
// user's config folder. Sealed values are text, safe to store in a column.
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace platform {

class SecretStore {
 public:
  // A store whose master key lives in `key_file` (created 0600 when missing).
  // No Secret Service is consulted; tests use this form.
  static std::unique_ptr<SecretStore> WithKeyFile(const std::string& key_file);

  // The process-wide store. The master key is looked up in the Secret Service
  // (unless $KESTRELLE_SECRET_STORE is "file" or no session bus is set), else
  // in $XDG_CONFIG_HOME/<bundle id>/master.key.
  static SecretStore& Default();
  // Tests only: make Default() answer with this store (nullptr restores).
  static void SetDefaultForTests(std::unique_ptr<SecretStore> store);

  // "ktlsealed:1:" + Base64(nonce || ciphertext || tag), ChaCha20-Poly1305.
  ktl::Result<std::string> Seal(const std::string& plain);
  // Opens what Seal made. A value without the sealed prefix is refused.
  ktl::Result<std::string> Open(const std::string& sealed);
  static bool IsSealed(const std::string& value);

 private:
  explicit SecretStore(std::string key_file, bool use_keyring);
  ktl::Error LoadKey();

  std::string key_file_;
  bool use_keyring_;
  std::mutex mu_;
  std::string key_;  // 32 bytes once loaded
};

}  // namespace platform
