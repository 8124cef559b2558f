#pragma once
// Keys generated once for the whole test binary and shared by every case.
#include <string>

#include "ktlpgp/crypto/key.h"
#include "ktlpgp/helper/helper.h"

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

}  // namespace ktlpgp_test
