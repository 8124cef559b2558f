/*
 * Builds what the tests share: three generated parties, the checked-in gpg keys and a bare RNP
 * context. Keys() and GpgMade() each fill a static on first use and then return the same object,
 * so RSA and Curve25519 generation is paid for once per process. Setup errors there are thrown,
 * not reported as test failures.
 */
#include "fixtures.h"

#include <botan/base64.h>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace ktlpgp_test {

namespace {

Party MakeParty(const std::string& name, const std::string& email, const std::string& type, int bits,
                const std::string& pass) {
  Party p;
  p.passphrase = pass;
  auto gen = ktlpgp::crypto::generateKey(name, email, type, bits);
  if (gen.err) throw std::runtime_error("generate: " + gen.err.message());
  p.unlocked = gen.value;
  auto locked = gen.value.Lock(B(pass));
  if (locked.err) throw std::runtime_error("lock: " + locked.err.message());
  p.locked = locked.value;
  p.lockedArmored = p.locked.Armor().value;
  p.publicArmored = p.locked.GetArmoredPublicKey().value;
  // Read back from the armored text, so `pub` holds just what a recipient of publicArmored would
  // have.
  auto pub = ktlpgp::crypto::NewKeyFromArmored(p.publicArmored);
  if (pub.err) throw std::runtime_error("public: " + pub.err.message());
  p.pub = pub.value;
  return p;
}

}  // namespace

const SharedKeys& Keys() {
  // A function-local static is initialised once even with several threads calling; if MakeParty
  // throws, the next call tries again.
  static const SharedKeys keys = [] {
    SharedKeys k;
    k.alice = MakeParty("Alice", "alice@example.org", "x25519", 0, kAlicePass);
    k.bob = MakeParty("Bob", "bob@example.org", "x25519", 0, kBobPass);
    k.carol = MakeParty("Carol", "carol@example.org", "rsa", 1024, kCarolPass);
    return k;
  }();
  return keys;
}

ktlpgp::helper::Bytes B(const std::string& s) { return ktlpgp::helper::Bytes(s.begin(), s.end()); }

// Each armored text is Base64-encoded once more and put in a JSON array; no keys give "[]".
std::string KeyList(const std::vector<std::string>& armored) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& a : armored) j.push_back(Botan::base64_encode(reinterpret_cast<const uint8_t*>(a.data()), a.size()));
  return j.dump();
}

std::string DataFile(const std::string& name) {
  std::ifstream f(std::string(KESTRELLE_SOURCE_DIR) + "/tests/ktlpgp/data/" + name, std::ios::binary);
  if (!f) throw std::runtime_error("missing test data file " + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

const GpgKeys& GpgMade() {
  // The order must match the fields geeSecret, geePublic, deePublic, all plain strings.
  static const GpgKeys keys{DataFile("gee.sec.asc"), DataFile("gee.pub.asc"), DataFile("dee.pub.asc")};
  return keys;
}

Library::Library() {
  rnp_ffi_create(&ffi_, "GPG", "GPG");
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Sends the library's log to /dev/null. The descriptor is closed here only if the library did
  // not take it.
  if (fd >= 0 && rnp_ffi_set_log_fd(ffi_, fd) != RNP_SUCCESS) ::close(fd);
}

Library::~Library() { rnp_ffi_destroy(ffi_); }

bool Library::Import(std::span<const uint8_t> packets) {
  ktlpgp::internal::RnpInput in(packets);
  return rnp_import_keys(ffi_, in.get(), RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, nullptr) ==
         RNP_SUCCESS;
}

ktlpgp::internal::RnpKey Library::Find(const std::string& fingerprint) const {
  ktlpgp::internal::RnpKey key;
  // The result code is not looked at: a failed lookup shows as an empty handle.
  rnp_locate_key(ffi_, "fingerprint", fingerprint.c_str(), key.out());
  return key;
}

ktlpgp::internal::RnpKey Library::Subkey(const ktlpgp::internal::RnpKey& primary, size_t i) {
  ktlpgp::internal::RnpKey sub;
  // An empty primary is skipped and yields an empty subkey, so lookups can be chained.
  if (primary) rnp_key_get_subkey_at(primary.get(), i, sub.out());
  return sub;
}

}  // namespace ktlpgp_test
