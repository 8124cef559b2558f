/*
 * Fills both key rings from armored files on the first call of Rings, aborting if a key fails to
 * load, unlock or join its ring.
 */
#include "pgp_keys.h"

#include <string>

#include "fuzz_support.h"
#include "ktlpgp/crypto/key.h"

namespace fuzz {
namespace {

ktlpgp::crypto::Key Load(const std::string& file) {
  auto key = ktlpgp::crypto::NewKeyFromArmored(SourceFile("tests/corpora/pgp-mime/keys/" + file));
  FUZZ_CHECK(!key.err);
  return key.value;
}

PgpRings Make() {
  PgpRings rings;
  const std::string pass = "bob corpus passphrase";
  auto bob = Load("bob.sec.asc").Unlock(ktlpgp::crypto::Bytes(pass.begin(), pass.end()));
  FUZZ_CHECK(!bob.err);
  FUZZ_CHECK(!rings.bob.AddKey(bob.value));
  FUZZ_CHECK(!rings.alice.AddKey(Load("alice.pub.asc")));
  return rings;
}

}  // namespace

const PgpRings& Rings() {
  // Initialised under the language's guard, so concurrent first callers wait for one Make and
  // share its result.
  static const PgpRings rings = Make();
  return rings;
}

}  // namespace fuzz
