/*
 * Makes an OpenPGP key for a test by running it through a fixed chain: generate, lock, add the
 * further user ids, unlock again if no passphrase was wanted, then export. A step that reports an
 * error throws std::runtime_error with the step's name.
 */
#include "support/accounts_env/test_keys.h"

#include <stdexcept>

#include "ktlpgp/crypto/key.h"

namespace accounts_env {
namespace {

ktlpgp::crypto::Bytes B(const std::string& s) { return ktlpgp::crypto::Bytes(s.begin(), s.end()); }

}  // namespace

TestKey MakeKey(const std::string& name, const std::vector<std::string>& emails, const std::string& passphrase) {
  // The first address goes into the generated key; at(0) throws std::out_of_range for an empty
  // list.
  auto gen = ktlpgp::crypto::generateKey(name, emails.at(0), "x25519", 0);
  if (gen.err) throw std::runtime_error("generate: " + gen.err.message());
  // User ids are added to a locked key (with its passphrase); an
  // unprotected key is unlocked again at the end.
  const std::string lockWith = passphrase.empty() ? std::string("temporary") : passphrase;
  auto locked = gen.value.Lock(B(lockWith));
  if (locked.err) throw std::runtime_error("lock: " + locked.err.message());
  ktlpgp::crypto::Key key = locked.value;
  // Starts at index 1 because generation already made the first user id: three addresses add two
  // here.
  if (emails.size() > 1) {
    std::vector<ktlpgp::models::PGPKeyUid> more;
    for (size_t i = 1; i < emails.size(); ++i) more.push_back({name, "", emails[i]});
    auto added = key.AddUids(B(lockWith), more);
    if (added.err) throw std::runtime_error("add uids: " + added.err.message());
    key = added.value;
  }
  if (passphrase.empty()) {
    auto open = key.Unlock(B(lockWith));
    if (open.err) throw std::runtime_error("unlock: " + open.err.message());
    key = open.value;
  }
  // Read only now, so the exported texts carry every user id and the final lock state.
  TestKey out;
  out.KeyId = key.KeyIdString();
  out.Fingerprint = key.FingerPrint();
  out.Private = key.Armor().value;
  out.Public = key.GetArmoredPublicKey().value;
  out.Passphrase = passphrase;
  out.UidEmails = ktlpgp::crypto::UidEmailsJson(key.GetUidEmails());
  return out;
}

}  // namespace accounts_env
