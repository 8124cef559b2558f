/*
 * Keeps parsed keys in one process-wide store, looked up by a digest of their source text. A list
 * holds the entries in order of use, and a hash map leads from each digest to its list node; one
 * mutex guards both, along with the counters. Hashing and key copying happen outside that lock.
 * The store itself accepts whatever it is given, so the free Remember must filter keys first.
 */
#include "ktlpgp/crypto/key_cache.h"

#include <botan/hash.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ktlpgp::crypto::key_cache {

namespace {

// A key larger than this (photo ids, many certifications) is read each time.
constexpr size_t kMaxKeyBytes = 256 * 1024;

// The public case comes first because IsLocked answers a public-only key with an error, and an
// error here counts as not locked.
bool PublicOrLocked(const Key& key) {
  if (!key.IsPrivate()) return true;
  auto locked = key.IsLocked();
  return !locked.err && locked.value;
}

struct Entry {
  std::string digest;
  std::shared_ptr<const Key> key;
};

class Cache {
 public:
  std::shared_ptr<const Key> Find(const std::string& digest) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(digest);
    if (it == index_.end()) {
      ++misses_;
      return nullptr;
    }
    ++hits_;
    // Splicing relinks the node without invalidating iterators, so index_ needs no update.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->key;
  }

  void Remember(const std::string& digest, std::shared_ptr<const Key> key) {
    std::lock_guard<std::mutex> lock(mu_);
    if (capacity_ == 0) return;
    auto it = index_.find(digest);
    // Two threads can miss on the same text and both remember it; the first key stays and is only
    // moved to the front.
    if (it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.push_front(Entry{digest, std::move(key)});
    index_[digest] = order_.begin();
    while (order_.size() > capacity_) {
      // The index goes first, since its digest is read from the node that pop_back destroys.
      index_.erase(order_.back().digest);
      order_.pop_back();
    }
  }

  Stats GetStats() {
    std::lock_guard<std::mutex> lock(mu_);
    Stats s{order_.size(), capacity_, hits_, misses_, true};
    for (const Entry& e : order_) s.onlyPublicOrLocked = s.onlyPublicOrLocked && PublicOrLocked(*e.key);
    return s;
  }

  void Reset(size_t capacity) {
    std::lock_guard<std::mutex> lock(mu_);
    index_.clear();
    order_.clear();
    hits_ = misses_ = 0;
    capacity_ = capacity;
  }

 private:
  std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  size_t capacity_ = kDefaultCapacity;
  size_t hits_ = 0;
  size_t misses_ = 0;
};

Cache& Instance() {
  static Cache cache;
  return cache;
}

std::string Digest(Form form, std::string_view text) {
  auto sha = Botan::HashFunction::create_or_throw("SHA-256");
  // The tag is hashed before the text, so equal text in two forms gives different digests.
  const uint8_t tag = form == Form::Armored ? 'a' : 'b';
  sha->update(&tag, 1);
  sha->update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  Botan::secure_vector<uint8_t> d = sha->final();
  return std::string(d.begin(), d.end());
}

}  // namespace

std::optional<Key> Find(Form form, std::string_view text) {
  auto key = Instance().Find(Digest(form, text));
  if (!key) return std::nullopt;
  // The shared pointer keeps the key alive during this copy, even if another thread evicts the
  // entry.
  return *key;
}

void Remember(Form form, std::string_view text, const Key& key) {
  // Both packet forms count towards the limit: 200 KiB plus 100 KiB exceeds 256 KiB, so that key
  // is not kept.
  if (!PublicOrLocked(key) || key.entity.packets.size() + key.entity.publicPackets.size() > kMaxKeyBytes) return;
  Instance().Remember(Digest(form, text), std::make_shared<const Key>(key));
}

Stats GetStats() { return Instance().GetStats(); }

void Reset(size_t capacity) { Instance().Reset(capacity); }

}  // namespace ktlpgp::crypto::key_cache
