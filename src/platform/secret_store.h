#pragma once
// Seals secrets that must rest on disk (passwords, tokens, remembered
// passphrases) under a master key kept outside the database. Sealed values are
// text, safe to store in a column.
//
// The master key is kept in a 0600 file under the user's config folder and,
// where the desktop offers one, in its keyring (the Secret Service) as well.
// Whichever place holds a key is used, and the other place gets a copy, so a
// run with a keyring and a run without one (or the reverse) share one key; a
// new key is made only when neither place holds one and the keyring, when
// there is a session bus, answered. Two different keys (left by an older
// version) are both kept for opening; new values are sealed under the file's,
// which every later run finds. A sealed value that no key opens is reported
// as such, in the returned error and in the log.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// Where the master key may be kept besides its file: the desktop's keyring.
class Keyring {
 public:
  enum class State {
    Found,        // the keyring holds a key
    Absent,       // the keyring answered: no key stored
    Unavailable,  // there is no keyring in this session (no bus, no Secret Service)
    Failed,       // a keyring is there but did not answer (locked, timed out, refused)
  };
  struct Lookup {
    State state = State::Unavailable;
    std::string hex;    // the key, when found
    std::string error;  // why it was not answered
  };
  virtual ~Keyring() = default;
  virtual Lookup Find() = 0;
  virtual ktl::Error Store(const std::string& hex) = 0;
};

// The Secret Service on the session bus, each call bounded in time.
std::unique_ptr<Keyring> SecretServiceKeyring();

class SecretStore {
 public:
  // A store whose master key lives in `key_file` (created 0600 when missing)
  // and, when one is given, in `keyring`.
  static std::unique_ptr<SecretStore> WithKeyFile(const std::string& key_file,
                                                  std::unique_ptr<Keyring> keyring = nullptr);

  // The process-wide store. The key file is "master.key" in the folder named
  // after the configuration's AppBundleIdentifier under $XDG_CONFIG_HOME; the
  // Secret Service is asked too, unless $KESTRELLE_SECRET_STORE is "file" or
  // no session bus is set.
  static SecretStore& Default();
  // Tests only: make Default() answer with this store (nullptr restores).
  static void SetDefaultForTests(std::unique_ptr<SecretStore> store);

  // "ktlsealed:1:" + Base64(nonce || ciphertext || tag), ChaCha20-Poly1305.
  ktl::Result<std::string> Seal(const std::string& plain);
  // Opens what Seal made. A value without the sealed prefix is refused.
  ktl::Result<std::string> Open(const std::string& sealed);
  static bool IsSealed(const std::string& value);

 private:
  SecretStore(std::string key_file, std::unique_ptr<Keyring> keyring);
  ktl::Error LoadKeys();
  ktl::Result<std::string> KeyFilePath() const;

  std::string key_file_;  // empty: from the settings, when the key is first needed
  std::unique_ptr<Keyring> keyring_;
  std::mutex mu_;
  std::vector<std::string> keys_;  // 32 bytes each once loaded; the first seals
};

}  // namespace platform
