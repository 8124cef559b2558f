// Passphrases arrive as text and are copied on their way to the OpenPGP
// library, and keys are opened with them for the length of a call: no copy
// of ours may go back to the heap still holding the passphrase or the
// secret numbers of an opened key. The test binary's operator delete looks
// at every block freed while a call runs. The library itself keeps an
// unwiped copy of the passphrase while it protects a key (librnp 0.16,
// rnp_key_protect): blocks it frees are told apart by the caller of
// operator delete and not counted.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.h"
#include "ktlpgp/ktlpgp.h"

namespace {

// Long enough that no string keeps it inside its own object.
const std::string kMarkedPass = "passphrase-that-must-not-linger-7Qx9";

std::atomic<bool> watching{false};
std::atomic<int> freedWithSecret{0};
// Further secrets looked for (set before watching starts).
std::vector<std::string> secrets;

// Whether the block is freed by the OpenPGP library's own code: the caller
// of operator delete lies in the library (a callback of ours that the
// library runs does not count as the library).
bool FreedByTheLibrary() {
  void* frames[8];
  const int count = backtrace(frames, 8);
  for (int i = 0; i + 1 < count; ++i) {
    Dl_info self{};
    if (!dladdr(frames[i], &self) || !self.dli_sname) continue;
    const std::string_view name = self.dli_sname;
    if (!name.starts_with("_Zdl") && !name.starts_with("_Zda")) continue;
    Dl_info caller{};
    return dladdr(frames[i + 1], &caller) && caller.dli_fname &&
           std::string_view(caller.dli_fname).find("librnp") != std::string_view::npos;
  }
  return false;
}

void Inspect(void* block) {
  if (!block || !watching.load(std::memory_order_relaxed)) return;
  const std::string_view bytes(static_cast<const char*>(block), malloc_usable_size(block));
  bool holds = bytes.find(kMarkedPass) != std::string_view::npos;
  for (const std::string& secret : secrets) holds = holds || bytes.find(secret) != std::string_view::npos;
  if (!holds) return;
  watching = false;  // backtrace may allocate and free
  if (!FreedByTheLibrary()) ++freedWithSecret;
  watching = true;
}

}  // namespace

namespace {

// A block handed out is cleared to its usable end. malloc gives back memory
// the library freed (holding the passphrase, which it may): bytes such a
// block never had written over would be found at its free and blamed on
// whoever took the block next, depending on how the heap happened to be
// laid out by then.
void Clear(void* p) noexcept {
  if (p) std::memset(p, 0, malloc_usable_size(p));
}

}  // namespace

// The deletes below hand blocks back with free, so the news take them from
// malloc (as the default ones do, but visibly to the compiler).
void* operator new(std::size_t n) {
  void* p = std::malloc(n != 0 ? n : 1);
  if (!p) throw std::bad_alloc();
  Clear(p);
  return p;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
// The library also takes blocks with the nothrow forms; left to the run-time
// (a sanitizer's, say) they would come from another allocator than the free
// below.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n != 0 ? n : 1);
  Clear(p);
  return p;
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return ::operator new(n, std::nothrow); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete[](p); }

// The news above are malloc with a clearing after it; where the compiler
// no longer sees through one it takes the free below for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Inspect(p);
  std::free(p);
}

namespace {

using namespace ktlpgp_test;
using ktlpgp::crypto::Bytes;

// The bodies of the packets of a binary key, in order.
std::vector<Bytes> PacketBodies(const Bytes& data) {
  std::vector<Bytes> out;
  size_t at = 0;
  while (at < data.size()) {
    const uint8_t tag = data[at];
    size_t head = 1;
    size_t len = 0;
    if (tag & 0x40) {  // new format
      const uint8_t first = data[at + 1];
      if (first < 192) {
        head = 2, len = first;
      } else if (first < 224) {
        head = 3, len = ((first - 192) << 8) + data[at + 2] + 192;
      } else {
        head = 6;
        for (size_t i = 2; i < 6; ++i) len = (len << 8) | data[at + i];
      }
    } else {  // old format
      const size_t n = (tag & 3) == 0 ? 1 : (tag & 3) == 1 ? 2 : 4;
      head = 1 + n;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | data[at + 1 + i];
    }
    out.emplace_back(data.begin() + at + head, data.begin() + at + head + len);
    at += head + len;
  }
  return out;
}

// Bytes of the secret numbers of each part (primary key, subkey) of an
// unlocked key: an unprotected secret key packet is its public packet, a
// zero, a two-byte bit count, then the secret number.
std::vector<std::string> OpenedSecrets(const ktlpgp::crypto::Key& unlocked) {
  const auto secret = PacketBodies(unlocked.entity.packets);
  const auto open = PacketBodies(unlocked.entity.publicPackets);
  std::vector<std::string> out;
  for (size_t part : {size_t{0}, size_t{3}}) {  // key, user id, its signature, subkey, its binding
    const Bytes& body = secret.at(part);
    const size_t at = open.at(part).size();
    EXPECT_EQ(body.at(at), 0) << "part " << part << " is not unprotected";
    out.emplace_back(reinterpret_cast<const char*>(body.data()) + at + 3, 24);
  }
  return out;
}

TEST(SecretMemory, NoFreedBlockHoldsThePassphraseOrAnOpenedKey) {
  const auto& k = Keys();
  secrets = OpenedSecrets(k.alice.unlocked);
  const std::string key = ktlpgp::ChangePassphrase(k.alice.lockedArmored, kAlicePass, kMarkedPass).value.PrivateKey;
  ASSERT_FALSE(key.empty());
  const std::string message = ktlpgp::EncryptString("hi", KeyList({k.alice.publicArmored})).value.Message;
  const std::string uids = R"([{"Name":"Work","Email":"alice@work.example"}])";
  struct Case {
    const char* name;
    std::function<ktl::Error()> call;
  } cases[] = {
      {"ImportPrivateKey", [&] { return ktlpgp::ImportPrivateKey(key, kMarkedPass).err; }},
      {"DecryptString", [&] { return ktlpgp::DecryptString(message, key, kMarkedPass).err; }},
      {"DecryptStringWithMultipleKeys",
       [&] { return ktlpgp::DecryptStringWithMultipleKeys(message, KeyList({key}), "", kMarkedPass).err; }},
      {"EncryptAndSignString",
       [&] { return ktlpgp::EncryptAndSignString("hi", KeyList({k.bob.publicArmored}), key, kMarkedPass).err; }},
      {"SignMessage", [&] { return ktlpgp::SignMessage(key, kMarkedPass, "hi").err; }},
      {"AddUids", [&] { return ktlpgp::AddUids(key, kMarkedPass, uids).err; }},
      {"RemoveUids", [&] { return ktlpgp::RemoveUids(key, kMarkedPass, "[]").err; }},
      {"SyncUids", [&] { return ktlpgp::SyncUids(key, kMarkedPass, uids, "[]").err; }},
      {"ChangePassphrase from it", [&] { return ktlpgp::ChangePassphrase(key, kMarkedPass, "next").err; }},
      {"ChangePassphrase to it",
       [&] { return ktlpgp::ChangePassphrase(k.alice.lockedArmored, kAlicePass, kMarkedPass).err; }},
      {"a wrong passphrase", [&] { return ktlpgp::ImportPrivateKey(k.alice.lockedArmored, kMarkedPass).err; }},
  };
  for (const auto& c : cases) {
    freedWithSecret = 0;
    watching = true;
    const ktl::Error err = c.call();
    watching = false;
    EXPECT_EQ(err.ok(), std::string_view(c.name) != "a wrong passphrase") << c.name << ": " << err.message();
    EXPECT_EQ(freedWithSecret.load(), 0) << c.name << ": a copy of the passphrase or of an opened key was freed unwiped";
  }
  // The watch itself: a copy of the opened key freed as it is is seen.
  freedWithSecret = 0;
  watching = true;
  {
    const Bytes copy = k.alice.unlocked.entity.packets;
    EXPECT_EQ(copy.size(), k.alice.unlocked.entity.packets.size());
  }
  watching = false;
  EXPECT_EQ(freedWithSecret.load(), 1);

  // Nor is a block that only took over memory someone else freed holding the
  // passphrase (the library, which frees its copy unwiped): what it never
  // wrote is not its copy. malloc hands the last freed chunk of a size
  // straight back.
  freedWithSecret = 0;
  {
    const std::size_t size = 200;
    char* theirs = static_cast<char*>(std::malloc(size));
    ASSERT_NE(theirs, nullptr);
    std::memset(theirs, 'x', size);
    std::memcpy(theirs + 64, kMarkedPass.data(), kMarkedPass.size());
    asm volatile("" : : "r"(theirs) : "memory");  // the writes must happen
    std::free(theirs);
    watching = true;
    char* ours = new char[size];
    ours[0] = 'o';
    delete[] ours;
    watching = false;
  }
  EXPECT_EQ(freedWithSecret.load(), 0) << "memory freed by another was blamed on the block that reused it";
  secrets.clear();
}

}  // namespace
