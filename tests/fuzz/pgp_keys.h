#pragma once
// The keys of the OpenPGP targets: those the mail corpus was made with
// (tests/corpora/pgp-mime/keys), Bob's unlocked to decrypt and Alice's
// public key to verify. Read once per process.
#include "ktlpgp/crypto/keyring.h"

namespace fuzz {

struct PgpRings {
  ktlpgp::crypto::KeyRing bob;    // decrypts
  ktlpgp::crypto::KeyRing alice;  // verifies
};
const PgpRings& Rings();

}  // namespace fuzz
