#pragma once
// Private keys kept unlocked while their owner's passphrase is held.
//
// Opening an RSA-4096 key costs far more than using it: the library derives
// the key from the passphrase and then re-checks the secret numbers (their
// primality) the first time the opened key is used, about 170 ms, while a
// key kept open decrypts a short message in a few milliseconds. A folder of
// encrypted mail would pay that on every message. So while the program holds
// a user's passphrase, the key opened with it stays open here, in a library
// context of its own, and later operations run in that context.
//
// An entry belongs to a holder (the user the passphrase is held for) and is
// found by the key's fingerprint, its exact packets and a keyed digest of the
// passphrase (HMAC-SHA-256 under a random key made at start; the passphrase
// itself is never kept). A passphrase that does not match the digest never
// reaches the entry: the key is opened the ordinary way, and a wrong
// passphrase fails there as it always does. Nothing here is written
// anywhere; a dropped entry locks its keys again, which wipes the opened
// secret material, and frees its context. The holders of passphrases drop
// a user's entries when the passphrase goes (sign-out, expiry, "never", a
// new passphrase), and everything is dropped at exit.
//
// Bounded: a few keys per holder and a few holders' worth in all; past
// either bound the entry used longest ago goes. One operation at a time
// uses an entry (the library's contexts are not shared between threads);
// other operations on the same key wait for it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "ktlpgp/crypto/key.h"
#include "ktlpgp/crypto/workspace.h"

namespace ktlpgp::crypto::unlocked_keys {

inline constexpr size_t kMaxKeysPerHolder = 4;
inline constexpr size_t kMaxKeys = 32;

struct Entry;

// The use of one entry by one operation: the entry's workspace with the key
// opened in it. Keys the operation loads besides are removed when the lease
// ends; if they changed the entry's key, the entry is dropped.
class Lease {
 public:
  explicit Lease(std::shared_ptr<Entry> entry);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Workspace& workspace();
  // The key as the entry holds it (loaded in the workspace).
  const Key& key() const;

 private:
  std::shared_ptr<Entry> entry_;
};

// The entry of this holder for the locked key and passphrase, with the
// parts `usage` needs opened; made (and the key opened) when there is none.
// Answers what Workspace::Unlock answers when the key does not open, and
// then keeps nothing. An empty holder is refused (nothing is kept for no
// one).
ktl::Result<std::unique_ptr<Lease>> Acquire(const std::string& holder, const Key& locked, const Bytes& passphrase,
                                            Usage usage);

// Drops every entry of the holder.
void Drop(const std::string& holder);
// Drops the holder's entries opened with another passphrase than this one.
void Retain(const std::string& holder, const Bytes& passphrase);
// Drops every entry (sign-out, exit).
void DropAll();

// For tests and benchmarks.
size_t Size();
size_t Size(const std::string& holder);
// How many times a key was opened the ordinary way to make an entry.
uint64_t Openings();

}  // namespace ktlpgp::crypto::unlocked_keys
