#pragma once
// Keys generated once for the whole test binary and shared by every case.
#include <string>

#include <span>

#include "ktlpgp/crypto/key.h"
#include "ktlpgp/helper/helper.h"
#include "ktlpgp/internal/rnp_session.h"

namespace ktlpgp_test {

inline const std::string kAlicePass = "alice passphrase";
inline const std::string kBobPass = "bob passphrase";
inline const std::string kCarolPass = "carol passphrase";

struct Party {
  ktlpgp::crypto::Key unlocked;
  ktlpgp::crypto::Key locked;
  ktlpgp::crypto::Key pub;
  std::string lockedArmored;  // armored private key, locked
  std::string publicArmored;  // armored public key
  std::string passphrase;
};

struct SharedKeys {
  Party alice;  // Ed25519 + Curve25519
  Party bob;    // Ed25519 + Curve25519
  Party carol;  // RSA (small, for speed)
};

const SharedKeys& Keys();

ktlpgp::helper::Bytes B(const std::string& s);
// A key-list text of the given armored keys.
std::string KeyList(const std::vector<std::string>& armored);

// A checked-in file of tests/ktlpgp/data (see its README for how each was
// made); throws when it is missing.
std::string DataFile(const std::string& name);

// The checked-in keys made by gpg: Gee (private and public) and Dee (public).
inline const std::string kGeePass = "gee passphrase";
struct GpgKeys {
  std::string geeSecret, geePublic, deePublic;
};
const GpgKeys& GpgMade();

// A bare OpenPGP library context for tests that make or inspect packets
// directly (none of the package's rules apply in it). It and every handle
// taken from it are freed on every path out of the test.
class Library {
 public:
  Library();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  rnp_ffi_t ffi() const { return ffi_; }
  // Imports binary or armored keys, public and secret; false when refused.
  bool Import(std::span<const uint8_t> packets);
  // The key with this fingerprint, or an empty handle.
  ktlpgp::internal::RnpKey Find(const std::string& fingerprint) const;
  // The i-th subkey of a primary key, or an empty handle.
  static ktlpgp::internal::RnpKey Subkey(const ktlpgp::internal::RnpKey& primary, size_t i);
  // A text the library answers through an out-parameter, or "".
  template <typename F>
  static std::string Text(F&& call) {
    ktlpgp::internal::RnpString s;
    return call(s.out()) == RNP_SUCCESS ? s.str() : std::string();
  }

 private:
  rnp_ffi_t ffi_ = nullptr;
};

}  // namespace ktlpgp_test
