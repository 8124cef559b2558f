#include "ktlpgp/crypto/unlocked_keys.h"

#include <botan/auto_rng.h>
#include <botan/mac.h>
#include <botan/mem_ops.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <vector>

namespace ktlpgp::crypto::unlocked_keys {

struct Entry {
  std::string holder;
  std::string mac;  // HMAC of the passphrase the key was opened with
  Key key;          // declared before ws: the workspace goes first
  std::unique_ptr<Workspace> ws;
  std::mutex use;  // one operation at a time
  bool openSign = false;
  bool openEncrypt = false;
  std::atomic<bool> dropped{false};
};

namespace {

// The MAC key lives as long as the process and never leaves it: the digests
// it makes are only compared within this process.
const Botan::secure_vector<uint8_t>& MacKey() {
  static const Botan::secure_vector<uint8_t> key = [] {
    Botan::AutoSeeded_RNG rng;
    return rng.random_vec(32);
  }();
  return key;
}

std::string Mac(const Bytes& passphrase) {
  auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
  mac->set_key(MacKey());
  mac->update(passphrase.data(), passphrase.size());
  const Botan::secure_vector<uint8_t> d = mac->final();
  return std::string(d.begin(), d.end());
}

bool SameMac(const std::string& a, const std::string& b) {
  return a.size() == b.size() && Botan::constant_time_compare(reinterpret_cast<const uint8_t*>(a.data()),
                                                              reinterpret_cast<const uint8_t*>(b.data()), a.size());
}

bool Matches(const Entry& e, const std::string& holder, const Key& key, const std::string& mac) {
  return e.holder == holder && e.key.FingerPrint() == key.FingerPrint() && SameMac(e.mac, mac) &&
         e.key.entity.packets == key.entity.packets;
}

std::atomic<uint64_t> openings{0};

class Cache {
 public:
  ~Cache() { DropIf([](const Entry&) { return true; }); }

  std::shared_ptr<Entry> Find(const std::string& holder, const Key& key, const std::string& mac) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      if (!Matches(**it, holder, key, mac)) continue;
      order_.splice(order_.begin(), order_, it);
      return order_.front();
    }
    return nullptr;
  }

  void Insert(std::shared_ptr<Entry> entry) {
    std::vector<std::shared_ptr<Entry>> gone;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // An entry made meanwhile by another operation for the same key is
      // replaced by this one.
      for (auto it = order_.begin(); it != order_.end();) {
        if (Matches(**it, entry->holder, entry->key, entry->mac)) {
          gone.push_back(Unlink(it++));
        } else {
          ++it;
        }
      }
      order_.push_front(entry);
      size_t ofHolder = 0;
      for (auto it = order_.begin(); it != order_.end();) {
        if ((*it)->holder == entry->holder && ++ofHolder > kMaxKeysPerHolder) {
          gone.push_back(Unlink(it++));
        } else {
          ++it;
        }
      }
      while (order_.size() > kMaxKeys) gone.push_back(Unlink(std::prev(order_.end())));
    }
    // The dropped entries are freed (and their keys locked) outside the
    // lock, or later by the operation still using one.
  }

  void Remove(const std::shared_ptr<Entry>& entry) {
    DropIf([&entry](const Entry& e) { return &e == entry.get(); });
  }

  template <typename Pred>
  void DropIf(Pred pred) {
    std::vector<std::shared_ptr<Entry>> gone;
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = order_.begin(); it != order_.end();) {
      if (pred(**it)) {
        gone.push_back(Unlink(it++));
      } else {
        ++it;
      }
    }
    // gone is freed after the lock is released (declared before it).
  }

  size_t Size(const std::string* holder) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!holder) return order_.size();
    return static_cast<size_t>(
        std::count_if(order_.begin(), order_.end(), [holder](const auto& e) { return e->holder == *holder; }));
  }

 private:
  using List = std::list<std::shared_ptr<Entry>>;

  std::shared_ptr<Entry> Unlink(List::iterator it) {
    std::shared_ptr<Entry> e = std::move(*it);
    e->dropped = true;
    order_.erase(it);
    return e;
  }

  std::mutex mu_;
  List order_;  // most recently used first
};

Cache& Instance() {
  static Cache cache;
  return cache;
}

bool& OpenFlag(Entry& e, Usage usage) { return usage == Usage::Sign ? e.openSign : e.openEncrypt; }

}  // namespace

Lease::Lease(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) { entry_->use.lock(); }

Lease::~Lease() {
  const bool intact = entry_->ws->Release();
  entry_->use.unlock();
  if (!intact) Instance().Remove(entry_);
}

Workspace& Lease::workspace() { return *entry_->ws; }

const Key& Lease::key() const { return entry_->key; }

ktl::Result<std::unique_ptr<Lease>> Acquire(const std::string& holder, const Key& locked, const Bytes& passphrase,
                                            Usage usage) {
  if (holder.empty() || usage == Usage::None) {
    return ktl::Error(ktl::ErrorKind::BadInput, "ktlpgp: no holder for an unlocked key");
  }
  const std::string mac = Mac(passphrase);
  if (std::shared_ptr<Entry> found = Instance().Find(holder, locked, mac)) {
    auto lease = std::make_unique<Lease>(found);
    if (!found->dropped) {
      if (OpenFlag(*found, usage)) return lease;
      // The digest matched, so this is the passphrase the key opened with.
      if (auto err = found->ws->Unlock(found->key, passphrase, usage)) {
        lease.reset();
        Instance().Remove(found);
        return err;
      }
      OpenFlag(*found, usage) = true;
      return lease;
    }
    // Dropped while this operation waited for it: opened afresh below, for
    // a holder who may hold the passphrase again by now.
  }

  auto entry = std::make_shared<Entry>();
  entry->holder = holder;
  entry->mac = mac;
  entry->key = locked;
  entry->ws = std::make_unique<Workspace>();
  if (auto err = entry->ws->Unlock(entry->key, passphrase, usage)) return err;
  openings.fetch_add(1);
  OpenFlag(*entry, usage) = true;
  entry->ws->Seal();
  auto lease = std::make_unique<Lease>(entry);
  Instance().Insert(entry);
  return lease;
}

void Drop(const std::string& holder) {
  Instance().DropIf([&holder](const Entry& e) { return e.holder == holder; });
}

void Retain(const std::string& holder, const Bytes& passphrase) {
  const std::string mac = Mac(passphrase);
  Instance().DropIf([&](const Entry& e) { return e.holder == holder && !SameMac(e.mac, mac); });
}

void DropAll() {
  Instance().DropIf([](const Entry&) { return true; });
}

size_t Size() { return Instance().Size(nullptr); }

size_t Size(const std::string& holder) { return Instance().Size(&holder); }

uint64_t Openings() { return openings.load(); }

}  // namespace ktlpgp::crypto::unlocked_keys
