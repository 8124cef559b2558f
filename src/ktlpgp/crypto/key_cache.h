#pragma once
// Keys read from text, remembered so that a key seen before is not parsed,
// checked and described again: a mail client meets the same few keys on
// every message.
//
// An entry is found by the SHA-256 of the exact text it was read from (with
// its form: armored, or the Base64 of armored), so two keys never share an
// entry, even with the same key id or fingerprint, and one key written in
// two forms has two entries. Only public keys and private keys locked in
// every part are kept: an unlocked secret never outlives the call that read
// it. The cache holds at most a fixed number of entries and drops the one
// used longest ago; it is shared by all threads.
#include <cstddef>
#include <optional>
#include <string_view>

#include "ktlpgp/crypto/key.h"

namespace ktlpgp::crypto::key_cache {

enum class Form { Armored, Base64Armored };

// The key read earlier from exactly this text, if it is still held.
std::optional<Key> Find(Form form, std::string_view text);
// Remembers a key read from this text (ignored for a key that is not
// public or fully locked, or too large to keep).
void Remember(Form form, std::string_view text, const Key& key);

struct Stats {
  size_t entries = 0;
  size_t capacity = 0;
  size_t hits = 0;
  size_t misses = 0;
  bool onlyPublicOrLocked = true;  // every entry held is public or fully locked
};
Stats GetStats();

// For tests: empties the cache and sets how many entries it may hold.
void Reset(size_t capacity);
inline constexpr size_t kDefaultCapacity = 64;

}  // namespace ktlpgp::crypto::key_cache
